// The arguments that describe columns, and a batch's Arrow-layout buffers as Python bytes objects.
#include "python.hpp"

#include <cstring>
#include <initializer_list>
#include <utility>

#include "kavlo/logs/column_pool.hpp"

namespace kavlo::ext::columns {

namespace {

// The copies that the CopyOut of this thread puts off until run() (none when there is none).
thread_local std::vector<CopyOut::Copy>* pending_copies = nullptr;

// A buffer of at least this many bytes is copied by CopyOut::run() (when one is active) rather
// than under the interpreter lock; smaller ones are not worth the bookkeeping.
constexpr std::size_t DEFERRED_COPY_BYTES = std::size_t{1} << 14;

// `values` must outlive the active CopyOut's run(): a batch's own vectors do, a local one does not
// (hand that over with owned_buffer).
template <class T>
Ref bytes_of_vector(const std::vector<T>& values) {
    const ByteView bytes(reinterpret_cast<const std::uint8_t*>(values.data()), values.size() * sizeof(T));
    if (pending_copies == nullptr || bytes.size() < DEFERRED_COPY_BYTES) return bytes_from(bytes);
    // A new bytes object is the caller's alone until it is handed out, so it may be filled later.
    Ref out = created(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(bytes.size())));
    pending_copies->push_back({reinterpret_cast<std::uint8_t*>(PyBytes_AsString(out.get())), bytes});
    return out;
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

// A column that took no value is (None, None, None): the caller makes its nulls once.
Ref column_buffers(const kavlo::columns::ColumnBuilder& column) {
    if (column.all_null()) {
        Ref none = Ref::borrow(Py_None), also = Ref::borrow(Py_None), again = Ref::borrow(Py_None);
        return tuple_of({&none, &also, &again});
    }
    Ref validity = bitmap_or_none(column.validity());
    Ref value_offsets = column.offsets().empty() ? Ref::borrow(Py_None) : bytes_of_vector(column.offsets());
    Ref data = bytes_of_vector(column.data());
    return tuple_of({&validity, &value_offsets, &data});
}

// A batch's large buffers go to Python without a copy: an OwnedBuffer holds the vector itself
// and shows its bytes, read-only, through the buffer protocol, which pa.py_buffer takes; the
// vector is freed with the last Arrow buffer that views it.
struct OwnedBufferObject {
    PyObject_HEAD
    void* storage;  // the vector, deleted by `release`
    void (*release)(void*);
    void* data;
    Py_ssize_t size;
};

int owned_getbuffer(PyObject* self, Py_buffer* view, int flags) {
    return guard([&]() -> Status {
        auto* owned = reinterpret_cast<OwnedBufferObject*>(self);
        if (PyBuffer_FillInfo(view, self, owned->data, owned->size, 1, flags) < 0) return Error::pending();
        return Done{};
    });
}

void owned_dealloc(PyObject* self) {
    guard_dealloc([&] {
        auto* owned = reinterpret_cast<OwnedBufferObject*>(self);
        if (owned->storage != nullptr) owned->release(owned->storage);
        owned->storage = nullptr;
    });
    free_instance(self);
}

PyType_Slot owned_slots[] = {
    {Py_tp_doc, const_cast<char*>("Bytes of a table batch, read in place (see kavlo._tables).")},
    {Py_bf_getbuffer, as_slot<void*>(&owned_getbuffer)},
    {Py_tp_dealloc, as_slot<void*>(&owned_dealloc)},
    {0, nullptr},
};

PyType_Spec owned_spec = {
    "kavlo._columns.OwnedBuffer",
    sizeof(OwnedBufferObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    owned_slots,
};

ClassSlot owned_slot{"OwnedBuffer", &owned_spec};

// The vector as an OwnedBuffer (empty: as b""); `type` is owned_slot's class.
template <class T>
Ref owned_buffer(PyObject* type, std::vector<T>&& values) {
    if (values.empty()) return bytes_of_vector(values);
    Ref object = created(PyType_GenericAlloc(reinterpret_cast<PyTypeObject*>(type), 0));
    auto* owned = reinterpret_cast<OwnedBufferObject*>(object.get());
    auto* held = new std::vector<T>(std::move(values));
    owned->storage = held;
    // The vector goes back to the pool, for the batches a reader still fills (see column_pool.hpp).
    owned->release = [](void* storage) {
        auto* kept = static_cast<std::vector<T>*>(storage);
        kavlo::columns::give_back(std::move(*kept));
        delete kept;
    };
    owned->data = held->data();
    owned->size = static_cast<Py_ssize_t>(held->size() * sizeof(T));
    return object;
}

// A column's buffers as column_buffers gives them, the offsets and data taken from the column.
Ref taken_column_buffers(PyObject* type, kavlo::columns::ColumnBuilder& column) {
    if (column.all_null()) return column_buffers(column);
    Ref validity = bitmap_or_none(column.validity());
    Ref value_offsets = column.offsets().empty() ? Ref::borrow(Py_None) : owned_buffer(type, column.take_offsets());
    Ref data = owned_buffer(type, column.take_data());
    return tuple_of({&validity, &value_offsets, &data});
}

// (entry, lists, mismatches, missing_delimiters): entry is (validity, data) or None, each list
// (validity, offsets, entries, [child buffers], [child failures]); a batch without groups has no such item.
Result<Ref> groups_tuple(const kavlo::columns::GroupColumns& groups) {
    if (!groups.any()) return Ref::borrow(Py_None);
    Ref entry = Ref::borrow(Py_None);
    if (groups.exploded) {
        Ref validity = bitmap_or_none(groups.entry.validity);
        Ref data = bytes_of_vector(groups.entry.values);
        entry = tuple_of({&validity, &data});
    }
    Ref lists = created(PyList_New(static_cast<Py_ssize_t>(groups.lists.size())));
    for (std::size_t i = 0; i < groups.lists.size(); ++i) {
        const kavlo::columns::ListColumn& list = groups.lists[i];
        Ref children = created(PyList_New(static_cast<Py_ssize_t>(list.children.size())));
        Ref failures = created(PyList_New(static_cast<Py_ssize_t>(list.children.size())));
        for (std::size_t c = 0; c < list.children.size(); ++c) {
            if (list.children[c].overflowed()) {
                PyErr_SetString(PyExc_OverflowError, "a string or binary column of this batch holds more than 2 GiB");
                return Error::pending();
            }
            PyList_SetItem(children.get(), static_cast<Py_ssize_t>(c), column_buffers(list.children[c]).release());
            PyList_SetItem(failures.get(), static_cast<Py_ssize_t>(c),
                           created(PyLong_FromUnsignedLongLong(list.children[c].failures())).release());
        }
        Ref validity = bitmap_or_none(list.validity);
        Ref offsets = bytes_of_vector(list.offsets);
        Ref entries = created(PyLong_FromSize_t(list.entries()));
        PyList_SetItem(lists.get(), static_cast<Py_ssize_t>(i),
                       tuple_of({&validity, &offsets, &entries, &children, &failures}).release());
    }
    Ref mismatches = created(PyLong_FromUnsignedLongLong(groups.problems.mismatches));
    Ref missing = created(PyLong_FromUnsignedLongLong(groups.problems.missing_delimiters));
    return tuple_of({&entry, &lists, &mismatches, &missing});
}

}  // namespace

CopyOut::CopyOut() noexcept : outer_(pending_copies) { pending_copies = &copies_; }

CopyOut::~CopyOut() { detach(); }

void CopyOut::detach() noexcept { pending_copies = outer_; }

void CopyOut::copy_all() const noexcept {
    for (const Copy& copy : copies_) std::memcpy(copy.target, copy.source.data(), copy.source.size());
}

Result<std::vector<std::uint32_t>> tag_list_argument(PyObject* value, bool unique, const char* what) {
    if (!PySequence_Check(value) || PyUnicode_Check(value) || PyBytes_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be a sequence of ints", what);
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
        if (unique) {
            for (std::uint32_t seen : tags) {
                if (seen == tag.value()) {
                    PyErr_Format(PyExc_ValueError, "tag %lu is requested twice", static_cast<unsigned long>(seen));
                    return Error::pending();
                }
            }
        }
        tags.push_back(tag.value());
    }
    return tags;
}

Result<std::vector<Kind>> kinds_argument(PyObject* value, std::size_t tags) {
    Result<ByteView> letters = bytes_argument(value);
    if (!letters.ok()) return std::move(letters.error());
    if (letters.value().size() != tags) {
        PyErr_SetString(PyExc_ValueError, "kinds must hold one letter per tag");
        return Error::pending();
    }
    std::vector<Kind> kinds;
    kinds.reserve(tags);
    for (std::uint8_t letter : letters.value()) {
        std::optional<Kind> kind = kavlo::columns::kind_of(letter);
        if (!kind) {
            PyErr_Format(PyExc_ValueError, "%c is not a column kind", letter);
            return Error::pending();
        }
        kinds.push_back(*kind);
    }
    return kinds;
}

Result<std::optional<PrefixFormat>> prefix_format_argument(PyObject* value) {
    if (value == nullptr) return std::optional<PrefixFormat>(PrefixFormat::Auto);
    if (value == Py_None) return std::optional<PrefixFormat>();
    Result<ByteView> letter = bytes_argument(value);
    if (!letter.ok()) return std::move(letter.error());
    std::optional<PrefixFormat> format;
    if (letter.value().size() == 1) format = kavlo::logs::prefix_format_of(letter.value()[0]);
    if (!format) {
        PyErr_SetString(PyExc_ValueError, "prefix must be None or one prefix format letter");
        return Error::pending();
    }
    return std::optional<PrefixFormat>(format);
}

Result<PrefixColumns> prefix_columns_argument(PyObject* value) {
    if (value == nullptr) return PrefixColumns{};
    Result<ByteView> letters = bytes_argument(value);
    if (!letters.ok()) return std::move(letters.error());
    PrefixColumns columns{false, false, false, false};
    for (std::uint8_t letter : letters.value()) {
        switch (letter) {
            case 't': columns.time = true; break;
            case 'd': columns.direction = true; break;
            case 'r': columns.raw = true; break;
            case 'z': columns.naive = true; break;
            default:
                PyErr_Format(PyExc_ValueError, "%c is not a prefix column", letter);
                return Error::pending();
        }
    }
    return columns;
}

Result<std::int64_t> int64_argument(PyObject* value, std::int64_t fallback) {
    if (value == nullptr) return fallback;
    const long long number = PyLong_AsLongLong(value);
    if (number == -1 && PyErr_Occurred() != nullptr) return Error::pending();
    return static_cast<std::int64_t>(number);
}

Result<Ref> batch_tuple(Batch& batch) {
    PyObject* owned_type = owned_slot.get();
    if (owned_type == nullptr) return Error::pending();
    std::vector<kavlo::columns::ColumnBuilder>& columns = batch.columns();
    Ref column_list = created(PyList_New(static_cast<Py_ssize_t>(columns.size())));
    Ref failure_list = created(PyList_New(static_cast<Py_ssize_t>(columns.size())));
    for (std::size_t i = 0; i < columns.size(); ++i) {
        kavlo::columns::ColumnBuilder& column = columns[i];
        if (column.overflowed()) {
            PyErr_SetString(PyExc_OverflowError, "a string or binary column of this batch holds more than 2 GiB");
            return Error::pending();
        }
        PyList_SetItem(failure_list.get(), static_cast<Py_ssize_t>(i),
                       created(PyLong_FromUnsignedLongLong(column.failures())).release());
        PyList_SetItem(column_list.get(), static_cast<Py_ssize_t>(i), taken_column_buffers(owned_type, column).release());
    }
    Ref rows = created(PyLong_FromSize_t(batch.rows()));
    Ref garble_count = created(PyLong_FromUnsignedLongLong(batch.garbles()));
    Ref offset_data = owned_buffer(owned_type, std::move(batch.offsets().values));
    kavlo::columns::PrefixBuffers& buffers = batch.prefix();
    if (buffers.raw.overflowed()) {
        PyErr_SetString(PyExc_OverflowError, "the prefix column of this batch holds more than 2 GiB");
        return Error::pending();
    }
    Ref time_validity = bitmap_or_none(buffers.times.validity);
    Ref time_data = owned_buffer(owned_type, std::move(buffers.times.values));
    // The directions as dictionary indices into ("in", "out"), with a validity bitmap when one is unknown.
    std::vector<std::uint8_t> indices(buffers.directions.size());
    std::vector<std::uint8_t> known;
    for (std::size_t row = 0; row < indices.size(); ++row) {
        const std::uint8_t direction = buffers.directions[row];
        indices[row] = direction == 0 ? 0 : static_cast<std::uint8_t>(direction - 1);
        if (direction == 0 && known.empty()) {
            known.assign((indices.size() + 7) / 8, 0);
            for (std::size_t earlier = 0; earlier < row; ++earlier) known[earlier / 8] |= static_cast<std::uint8_t>(1u << (earlier % 8));
        }
        if (direction != 0 && !known.empty()) known[row / 8] |= static_cast<std::uint8_t>(1u << (row % 8));
    }
    // Both vectors are this function's own: they go whole into owned buffers, since a copy put off
    // until CopyOut::run would read them after they are gone.
    Ref direction_validity = known.empty() ? Ref::borrow(Py_None) : owned_buffer(owned_type, std::move(known));
    Ref direction_data = owned_buffer(owned_type, std::move(indices));
    Ref raw = Ref::borrow(Py_None);
    if (batch.prefix_columns().raw) {
        Ref raw_validity = bitmap_or_none(buffers.raw.validity());
        Ref raw_offsets = bytes_of_vector(buffers.raw.offsets());
        Ref raw_data = bytes_of_vector(buffers.raw.data());
        raw = tuple_of({&raw_validity, &raw_offsets, &raw_data});
    }
    Ref naive = batch.prefix_columns().naive ? bytes_of_vector(buffers.naive) : Ref::borrow(Py_None);
    Ref unmatched = created(PyLong_FromUnsignedLongLong(buffers.unmatched));
    Ref bad_times = created(PyLong_FromUnsignedLongLong(buffers.bad_times));
    Ref prefix = tuple_of({&time_validity, &time_data, &direction_validity, &direction_data, &raw, &naive,
                           &unmatched, &bad_times});
    Ref text_count = created(PyLong_FromUnsignedLongLong(batch.texts()));
    Ref repaired_count = created(PyLong_FromUnsignedLongLong(batch.repaired()));
    if (!batch.groups().any()) {
        return tuple_of({&rows, &garble_count, &offset_data, &prefix, &column_list, &failure_list, &text_count,
                         &repaired_count});
    }
    Result<Ref> groups = groups_tuple(batch.groups());
    if (!groups.ok()) return groups;
    Ref group_parts = std::move(groups.value());
    return tuple_of({&rows, &garble_count, &offset_data, &prefix, &column_list, &failure_list, &text_count,
                     &repaired_count, &group_parts});
}

}  // namespace kavlo::ext::columns
