// The module kavlo._columns: log records into Arrow-layout column buffers.
//
// Reader (columns_reader.cpp) runs the log engine over input chunks and fills batches straight
// from its records. extract(records, message_class, tags, kinds, base=0, start=..., end=...) walks a list of
// records once. A record whose type is exactly `message_class` is a message: its offset,
// prefix and RawMessage are read by index (a tuple subclass) or by attribute; any other record
// is garble. Only records whose offset plus `base` lies in [start, end) count (the byte ranges
// of one file). For each message it takes the first occurrence of every requested tag, in one pass over its fields,
// and reads the value as its column's kind (a letter of `kinds`, see columns_builder.hpp). The
// result is the tuple
//
//   (rows, garble_records, offsets, (prefix_validity, prefix_times),
//    [(validity, offsets, data), ...], [failures, ...], text_records)
//
// of ints and bytes objects (a validity or offsets entry is None when the column needs none),
// laid out as Arrow buffers for pyarrow to adopt without copying. No Python object is made per
// value.
#include <array>
#include <limits>
#include <vector>

#include "python.hpp"
#include "binding/raw_message_object.hpp"
#include "kavlo/logs/column_pool.hpp"

namespace kavlo::ext::columns {

namespace {

using kavlo::columns::TagIndex;
using kavlo::message::RawMessage;

CachedClass RAW_MESSAGE{"kavlo._core", "RawMessage"};
OnceSlot offset_name_slot;
OnceSlot prefix_name_slot;
OnceSlot message_name_slot;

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
constexpr KeywordOnly EXTRACT_KEYWORDS[] = {{"prefix", false}, {"prefix_columns", false}};
constexpr CallSignature EXTRACT{nullptr, "extract", EXTRACT_POSITIONAL, 4, EXTRACT_KEYWORDS};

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
    Result<std::vector<std::uint32_t>> tags = tag_list_argument(slots[2], true, "tags");
    if (!tags.ok()) return note_argument_error("tags");
    Result<std::vector<Kind>> kinds = kinds_argument(slots[3], tags.value().size());
    if (!kinds.ok()) return note_argument_error("kinds");
    Result<std::int64_t> base = int64_argument(slots[4], 0);
    if (!base.ok()) return note_argument_error("base");
    Result<std::int64_t> start = int64_argument(slots[5], std::numeric_limits<std::int64_t>::min());
    if (!start.ok()) return note_argument_error("start");
    Result<std::int64_t> end = int64_argument(slots[6], std::numeric_limits<std::int64_t>::max());
    if (!end.ok()) return note_argument_error("end");
    Result<std::optional<PrefixFormat>> prefix_format = prefix_format_argument(slots[7]);
    if (!prefix_format.ok()) return note_argument_error("prefix");
    Result<PrefixColumns> prefix_columns = prefix_columns_argument(slots[8]);
    if (!prefix_columns.ok()) return note_argument_error("prefix_columns");
    kavlo::logs::PrefixParser parser(prefix_format.value().value_or(PrefixFormat::Auto));
    kavlo::logs::PrefixParser* parse = prefix_format.value() ? &parser : nullptr;
    // Records are counted only when their offset (plus base) lies in [start, end).
    const bool windowed = start.value() > 0 || end.value() < std::numeric_limits<std::int64_t>::max();
    PyObject* raw_message_type = RAW_MESSAGE.get();
    if (raw_message_type == nullptr) return Error::pending();

    Batch batch(kinds.value(), static_cast<std::size_t>(PyList_Size(records)), prefix_columns.value());
    TagIndex index(tags.value());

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
            batch.add_garble();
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
        ByteView prefix{};
        if (PyBytes_Check(parts.prefix)) {
            Result<ByteView> text = bytes_argument(parts.prefix);
            if (!text.ok()) return Error::pending();
            prefix = text.value();
        } else if (parts.prefix != Py_None) {
            return type_mismatch(parts.prefix, reinterpret_cast<PyObject*>(&PyBytes_Type));
        }
        const RawMessage& message = reinterpret_cast<RawMessageObject*>(parts.message)->message;
        index.match(message);
        batch.add_message(offset, prefix, message, index, parse);
    }
    batch.close();
    return batch_tuple(batch);
}

PyObject* extract(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] { return extract_body(args, nargs, kwnames); });
}

constexpr const char* PARSE_PREFIX_POSITIONAL[] = {"prefix", "format"};
constexpr CallSignature PARSE_PREFIX{nullptr, "parse_prefix", PARSE_PREFIX_POSITIONAL, 2, {}};

// One prefix read by one format: (matched, time_ns or None, direction 0/1/2, naive, format),
// the last the letter of the format used (Auto's choice for this prefix alone).
Result<Ref> parse_prefix_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::array<PyObject*, PARSE_PREFIX.slot_count()> slots;
    if (!parse_arguments(PARSE_PREFIX, args, nargs, kwnames, slots)) return Error::pending();
    Result<ByteView> prefix = bytes_argument(slots[0]);
    if (!prefix.ok()) return note_argument_error("prefix");
    Result<std::optional<PrefixFormat>> format = prefix_format_argument(slots[1]);
    if (!format.ok()) return note_argument_error("format");
    if (!format.value()) {
        PyErr_SetString(PyExc_ValueError, "format must be a prefix format letter");
        return note_argument_error("format");
    }
    kavlo::logs::PrefixParser parser(*format.value());
    const kavlo::logs::PrefixFields fields = parser.parse(prefix.value());
    const int letter = static_cast<int>(parser.format());
    if (fields.time_ns) {
        return created(Py_BuildValue("(OLiOC)", fields.matched ? Py_True : Py_False,
                                     static_cast<long long>(*fields.time_ns), static_cast<int>(fields.direction),
                                     parser.naive() ? Py_True : Py_False, letter));
    }
    return created(Py_BuildValue("(OOiOC)", fields.matched ? Py_True : Py_False, Py_None,
                                 static_cast<int>(fields.direction), Py_False, letter));
}

PyObject* parse_prefix(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] { return parse_prefix_body(args, nargs, kwnames); });
}

// hold_buffers(True) keeps the column vectors that batches give back between one reader and
// the next, until a matching hold_buffers(False) (see kavlo-logs' column_pool.hpp).
PyObject* hold_buffers(PyObject*, PyObject* flag) {
    return guard([&]() -> Result<Ref> {
        const int on = PyObject_IsTrue(flag);
        if (on < 0) return Error::pending();
        if (on != 0) {
            kavlo::columns::hold_pool();
        } else {
            kavlo::columns::release_pool();
        }
        return Ref::borrow(Py_None);
    });
}

PyMethodDef methods[] = {
    {"hold_buffers", as_slot<PyCFunction>(&hold_buffers), METH_O,
     "hold_buffers(keep, /)\n--\n\n"
     "Keep (True) or stop keeping (False) the batches' given-back column vectors between readers."},
    {"extract", as_slot<PyCFunction>(&extract), METH_FASTCALL | METH_KEYWORDS,
     "extract(records, message_class, tags, kinds, base=0, start=..., end=..., *, prefix=b'a', "
     "prefix_columns=b't')\n--\n\n"
     "One batch of log records as Arrow-layout buffers (see kavlo._tables)."},
    {"parse_prefix", as_slot<PyCFunction>(&parse_prefix), METH_FASTCALL | METH_KEYWORDS,
     "parse_prefix(prefix, format)\n--\n\n"
     "One line prefix read by a prefix format: (matched, time_ns, direction, naive, format)."},
    {nullptr, nullptr, 0, nullptr},
};

Status exec_body(PyObject* module) {
    if (Status s = open_module(module); !s.ok()) return s;
    return add_class(module, "Reader", reader_class());
}

int exec(PyObject* module) {
    return guard([&] { return exec_body(module); });
}

// Runs in the main interpreter only, as every module of the package (binding.hpp).
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, as_slot<void*>(&exec)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_columns", "Columnar extraction of FIX log records for kavlo's tables.",
    0, methods, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace kavlo::ext::columns

PyMODINIT_FUNC PyInit__columns() {
    return PyModuleDef_Init(&kavlo::ext::columns::module_def);
}
