// The module kavlo._columns: one batch of log records into Arrow-layout column buffers.
//
// extract(records, message_class, tags, kinds, base=0, start=..., end=...) walks a list of
// records once. A record whose type is exactly `message_class` is a message: its offset,
// prefix and RawMessage are read by index (a tuple subclass) or by attribute; any other record
// is garble. Only records whose offset plus `base` lies in [start, end) count (the byte ranges
// of one file). For each message it takes the first occurrence of every requested tag, in one pass over its fields,
// and reads the value as its column's kind (a letter of `kinds`, see columns_builder.hpp). The
// result is the tuple
//
//   (rows, garble_records, offsets, (prefix_validity, prefix_times),
//    [(validity, offsets, data), ...], [failures, ...])
//
// of ints and bytes objects (a validity or offsets entry is None when the column needs none),
// laid out as Arrow buffers for pyarrow to adopt without copying. No Python object is made per
// value.
#include <array>
#include <limits>
#include <vector>

#include "binding.hpp"
#include "columns_builder.hpp"
#include "columns_values.hpp"
#include "raw_message_object.hpp"

namespace kavlo::ext {

namespace {

using kavlo::columns::ColumnBuilder;
using kavlo::columns::Int64Column;
using kavlo::columns::Kind;
using kavlo::message::RawField;
using kavlo::message::RawMessage;

CachedClass RAW_MESSAGE{"kavlo._core", "RawMessage"};
OnceSlot offset_name_slot;
OnceSlot prefix_name_slot;
OnceSlot message_name_slot;

// Tags below this are found through a direct table; larger ones by a scan of the few requested.
constexpr std::uint32_t TABLE_TAGS = 1u << 14;

template <class T>
Ref bytes_of_vector(const std::vector<T>& values) {
    return bytes_from(ByteView(reinterpret_cast<const std::uint8_t*>(values.data()), values.size() * sizeof(T)));
}

Ref bitmap_or_none(const std::vector<std::uint8_t>& bits) {
    if (bits.empty()) return Ref::borrow(Py_None);
    return bytes_of_vector(bits);
}

Ref tuple_of(std::initializer_list<Ref*> items) {
    Ref tuple = created(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (Ref* item : items) PyTuple_SetItem(tuple.get(), i++, item->release());  // steals
    return tuple;
}

// Where each requested tag's column is, and the fields of one message matched to columns.
class TagIndex {
public:
    explicit TagIndex(const std::vector<std::uint32_t>& tags) : tags_(tags) {
        for (std::size_t column = 0; column < tags.size(); ++column) {
            if (tags[column] < TABLE_TAGS) {
                if (table_.size() <= tags[column]) table_.resize(tags[column] + 1, -1);
                table_[tags[column]] = static_cast<std::int32_t>(column);
            } else {
                large_.push_back(column);
            }
        }
        hits_.resize(tags.size());
    }

    // The first field of each requested tag in `message`, or null (valid until the next call).
    const std::vector<const RawField*>& match(const RawMessage& message) {
        std::fill(hits_.begin(), hits_.end(), nullptr);
        std::size_t found = 0;
        const std::size_t wanted = hits_.size();
        const std::size_t table_size = table_.size();
        for (const RawField& field : message.fields()) {
            std::int32_t column = -1;
            if (field.tag < table_size) {
                column = table_[field.tag];
            } else if (!large_.empty()) {
                for (std::size_t candidate : large_) {
                    if (tags_[candidate] == field.tag) column = static_cast<std::int32_t>(candidate);
                }
            }
            if (column < 0 || hits_[static_cast<std::size_t>(column)] != nullptr) continue;
            hits_[static_cast<std::size_t>(column)] = &field;
            if (++found == wanted) break;
        }
        return hits_;
    }

private:
    const std::vector<std::uint32_t>& tags_;
    std::vector<std::int32_t> table_;
    std::vector<std::size_t> large_;
    std::vector<const RawField*> hits_;
};

Result<std::vector<std::uint32_t>> tags_argument(PyObject* value) {
    if (!PySequence_Check(value) || PyUnicode_Check(value) || PyBytes_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "tags must be a sequence of ints");
        return Error::pending();
    }
    const Py_ssize_t count = PySequence_Size(value);
    if (count < 0) return Error::pending();
    std::vector<std::uint32_t> tags;
    tags.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        Ref item = Ref::steal(PySequence_GetItem(value, i));
        if (!item) return Error::pending();
        Result<std::uint32_t> tag = extract_u32(item.get());
        if (!tag.ok()) return Error::pending();
        for (std::uint32_t seen : tags) {
            if (seen == tag.value()) {
                PyErr_Format(PyExc_ValueError, "tag %lu is requested twice", static_cast<unsigned long>(seen));
                return Error::pending();
            }
        }
        tags.push_back(tag.value());
    }
    return tags;
}

// One message record's parts (borrowed), or an error.
struct MessageParts {
    PyObject* offset;
    PyObject* prefix;
    PyObject* message;
    Ref owned[3];  // keeps attribute results alive
};

Status parts_of(PyObject* record, MessageParts& parts) {
    if (PyTuple_Check(record)) {
        if (PyTuple_Size(record) < 3) {
            PyErr_SetString(PyExc_TypeError, "a message record must hold offset, prefix and message");
            return Error::pending();
        }
        parts.offset = PyTuple_GetItem(record, 0);
        parts.prefix = PyTuple_GetItem(record, 1);
        parts.message = PyTuple_GetItem(record, 2);
        return Done{};
    }
    OnceSlot* slots[] = {&offset_name_slot, &prefix_name_slot, &message_name_slot};
    const char* names[] = {"offset", "prefix", "message"};
    PyObject** targets[] = {&parts.offset, &parts.prefix, &parts.message};
    for (int i = 0; i < 3; ++i) {
        const char* name = names[i];
        PyObject* interned = slots[i]->get([name] { return PyUnicode_InternFromString(name); });
        if (interned == nullptr) return Error::pending();
        parts.owned[i] = Ref::steal(PyObject_GetAttr(record, interned));
        if (!parts.owned[i]) return Error::pending();
        *targets[i] = parts.owned[i].get();
    }
    return Done{};
}

constexpr const char* EXTRACT_POSITIONAL[] = {"records", "message_class", "tags", "kinds", "base", "start", "end"};
constexpr CallSignature EXTRACT{nullptr, "extract", EXTRACT_POSITIONAL, 4, {}};

// An optional int64 argument (null when not given).
Result<std::int64_t> int64_argument(PyObject* value, std::int64_t fallback) {
    if (value == nullptr) return fallback;
    const long long number = PyLong_AsLongLong(value);
    if (number == -1 && PyErr_Occurred() != nullptr) return Error::pending();
    return static_cast<std::int64_t>(number);
}

// The offset of a garble record, read only when a window needs it.
Result<std::int64_t> garble_offset(PyObject* record) {
    Ref offset;
    if (PyTuple_Check(record) && PyTuple_Size(record) > 0) {
        offset = Ref::borrow(PyTuple_GetItem(record, 0));
    } else {
        PyObject* name = offset_name_slot.get([] { return PyUnicode_InternFromString("offset"); });
        if (name == nullptr) return Error::pending();
        offset = Ref::steal(PyObject_GetAttr(record, name));
    }
    if (!offset) return Error::pending();
    return int64_argument(offset.get(), 0);
}

Result<Ref> extract_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::array<PyObject*, EXTRACT.slot_count()> slots;
    if (!parse_arguments(EXTRACT, args, nargs, kwnames, slots)) return Error::pending();
    PyObject* records = slots[0];
    PyObject* message_class = slots[1];
    if (!PyList_Check(records)) {
        type_mismatch(records, reinterpret_cast<PyObject*>(&PyList_Type));
        return note_argument_error("records");
    }
    if (!PyType_Check(message_class)) {
        type_mismatch(message_class, reinterpret_cast<PyObject*>(&PyType_Type));
        return note_argument_error("message_class");
    }
    Result<std::vector<std::uint32_t>> tags = tags_argument(slots[2]);
    if (!tags.ok()) return note_argument_error("tags");
    Result<ByteView> kinds = bytes_argument(slots[3]);
    if (!kinds.ok()) return note_argument_error("kinds");
    if (kinds.value().size() != tags.value().size()) {
        PyErr_SetString(PyExc_ValueError, "kinds must hold one letter per tag");
        return note_argument_error("kinds");
    }
    Result<std::int64_t> base = int64_argument(slots[4], 0);
    if (!base.ok()) return note_argument_error("base");
    Result<std::int64_t> start = int64_argument(slots[5], std::numeric_limits<std::int64_t>::min());
    if (!start.ok()) return note_argument_error("start");
    Result<std::int64_t> end = int64_argument(slots[6], std::numeric_limits<std::int64_t>::max());
    if (!end.ok()) return note_argument_error("end");
    // Records are counted only when their offset (plus base) lies in [start, end).
    const bool windowed = start.value() > 0 || end.value() < std::numeric_limits<std::int64_t>::max();
    PyObject* raw_message_type = RAW_MESSAGE.get();
    if (raw_message_type == nullptr) return Error::pending();

    const Py_ssize_t count = PyList_Size(records);
    const std::size_t expected = static_cast<std::size_t>(count);
    std::vector<ColumnBuilder> columns;
    columns.reserve(tags.value().size());
    for (std::uint8_t letter : kinds.value()) {
        std::optional<Kind> kind = kavlo::columns::kind_of(letter);
        if (!kind) {
            PyErr_Format(PyExc_ValueError, "%c is not a column kind", letter);
            return note_argument_error("kinds");
        }
        columns.emplace_back(*kind, expected);
    }
    TagIndex index(tags.value());
    Int64Column offsets;
    Int64Column prefix_times;
    offsets.values.reserve(expected);
    prefix_times.values.reserve(expected);
    std::uint64_t garbles = 0;

    // The list is read by index on every step: a record's attribute lookup may run Python code.
    for (Py_ssize_t i = 0; i < PyList_Size(records); ++i) {
        PyObject* record = PyList_GetItem(records, i);
        if (record == nullptr) return Error::pending();
        if (Py_TYPE(record) != reinterpret_cast<PyTypeObject*>(message_class)) {
            if (windowed) {
                Ref held = Ref::borrow(record);
                Result<std::int64_t> at = garble_offset(record);
                if (!at.ok()) return Error::pending();
                const std::int64_t absolute = at.value() + base.value();
                if (absolute < start.value() || absolute >= end.value()) continue;
            }
            ++garbles;
            continue;
        }
        Ref held = Ref::borrow(record);
        MessageParts parts{};
        if (Status s = parts_of(record, parts); !s.ok()) return std::move(s.error());
        if (Py_TYPE(parts.message) != reinterpret_cast<PyTypeObject*>(raw_message_type)) {
            return type_mismatch(parts.message, raw_message_type);
        }
        const long long relative = PyLong_AsLongLong(parts.offset);
        if (relative == -1 && PyErr_Occurred() != nullptr) return Error::pending();
        const std::int64_t offset = relative + base.value();
        if (offset < start.value() || offset >= end.value()) continue;
        std::optional<std::int64_t> time;
        if (PyBytes_Check(parts.prefix)) {
            char* data = nullptr;
            Py_ssize_t size = 0;
            if (PyBytes_AsStringAndSize(parts.prefix, &data, &size) < 0) return Error::pending();
            if (size > 0) {
                time = kavlo::columns::parse_prefix_time(
                    ByteView(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size)));
            }
        } else if (parts.prefix != Py_None) {
            return type_mismatch(parts.prefix, reinterpret_cast<PyObject*>(&PyBytes_Type));
        }

        const RawMessage& message = reinterpret_cast<RawMessageObject*>(parts.message)->message;
        offsets.add(offset);
        if (time) {
            prefix_times.add(*time);
        } else {
            prefix_times.add_null();
        }
        const std::vector<const RawField*>& hits = index.match(message);
        for (std::size_t column = 0; column < columns.size(); ++column) {
            if (hits[column] != nullptr) {
                columns[column].add(message.slice(*hits[column]));
            } else {
                columns[column].add_null();
            }
        }
    }

    Ref column_list = created(PyList_New(static_cast<Py_ssize_t>(columns.size())));
    Ref failure_list = created(PyList_New(static_cast<Py_ssize_t>(columns.size())));
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const ColumnBuilder& column = columns[i];
        if (column.overflowed()) {
            PyErr_SetString(PyExc_OverflowError, "a string or binary column of this batch holds more than 2 GiB");
            return Error::pending();
        }
        Ref validity = bitmap_or_none(column.validity());
        Ref value_offsets = column.offsets().empty() ? Ref::borrow(Py_None) : bytes_of_vector(column.offsets());
        Ref data = bytes_of_vector(column.data());
        PyList_SetItem(column_list.get(), static_cast<Py_ssize_t>(i), tuple_of({&validity, &value_offsets, &data}).release());
        PyList_SetItem(failure_list.get(), static_cast<Py_ssize_t>(i),
                       created(PyLong_FromUnsignedLongLong(column.failures())).release());
    }
    Ref rows = created(PyLong_FromSize_t(offsets.rows));
    Ref garble_count = created(PyLong_FromUnsignedLongLong(garbles));
    Ref offset_data = bytes_of_vector(offsets.values);
    Ref prefix_validity = bitmap_or_none(prefix_times.validity);
    Ref prefix_data = bytes_of_vector(prefix_times.values);
    Ref prefix = tuple_of({&prefix_validity, &prefix_data});
    return tuple_of({&rows, &garble_count, &offset_data, &prefix, &column_list, &failure_list});
}

PyObject* extract(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] { return extract_body(args, nargs, kwnames); });
}

PyMethodDef methods[] = {
    {"extract", as_slot<PyCFunction>(&extract), METH_FASTCALL | METH_KEYWORDS,
     "extract(records, message_class, tags, kinds, base=0, start=..., end=...)\n--\n\n"
     "One batch of log records as Arrow-layout buffers (see kavlo._tables)."},
    {nullptr, nullptr, 0, nullptr},
};

// Runs in the main interpreter only, as every module of the package (binding.hpp).
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, as_slot<void*>(&exec_refusing_subinterpreters)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_columns", "Columnar extraction of FIX log records for kavlo's tables.",
    0, methods, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace kavlo::ext

PyMODINIT_FUNC PyInit__columns() {
    return PyModuleDef_Init(&kavlo::ext::module_def);
}
