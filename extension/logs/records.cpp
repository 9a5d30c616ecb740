// Log records as Python objects: instances of the record classes (tuple subclasses), made in place.
#include "binding/binding.hpp"
#include "logs.hpp"

namespace kavlo::ext::logs {

// Fills a new record without calling the class's own constructor, so cls must be a class that
// tuple_allocator has accepted. Each reference moves out of its Ref into the tuple, and the
// caller's Refs are empty afterwards. PyTuple_SetItem also needs the record to have a single
// owner, which holds because nothing else has seen it yet.
Ref record_of(PyObject* cls, allocfunc alloc, std::initializer_list<Ref*> items) {
    const auto size = static_cast<Py_ssize_t>(items.size());
    Ref record = created(alloc(reinterpret_cast<PyTypeObject*>(cls), size));
    Py_ssize_t i = 0;
    for (Ref* item : items) {
        // PyTuple_SetItem steals the reference, even when it fails.
        if (PyTuple_SetItem(record.get(), i++, item->release()) < 0) [[unlikely]] null_object();
    }
    return record;
}

// Checks that instances of cls can be filled as plain tuples. A subclass that adds storage of its
// own has a larger __basicsize__ and is refused with a TypeError. On failure alloc is left
// unchanged.
Status tuple_allocator(PyObject* cls, allocfunc& alloc) {
    if (!PyType_Check(cls) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls), &PyTuple_Type)) {
        return type_mismatch(cls, reinterpret_cast<PyObject*>(&PyTuple_Type));
    }
    for (const char* size : {"__basicsize__", "__itemsize__"}) {
        Ref mine = Ref::steal(PyObject_GetAttrString(cls, size));
        Ref tuples = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyTuple_Type), size));
        if (!mine || !tuples) return Error::pending();
        const int same = PyObject_RichCompareBool(mine.get(), tuples.get(), Py_EQ);
        if (same < 0) return Error::pending();
        if (same == 0) {
            PyErr_SetString(PyExc_TypeError, "the record class must be laid out as a tuple");
            return Error::pending();
        }
    }
    alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(reinterpret_cast<PyTypeObject*>(cls), Py_tp_alloc));
    return Done{};
}

// Takes tuples only, so a list is refused. Order and duplicates are kept, an empty tuple gives an
// empty vector, and one bad element fails the whole call.
Result<std::vector<std::uint32_t>> tag_list(PyObject* sequence) {
    std::vector<std::uint32_t> tags;
    if (!PyTuple_Check(sequence)) return type_mismatch(sequence, reinterpret_cast<PyObject*>(&PyTuple_Type));
    const Py_ssize_t size = PyTuple_Size(sequence);
    for (Py_ssize_t i = 0; i < size; ++i) {
        Result<std::uint32_t> tag = extract_u32(PyTuple_GetItem(sequence, i));
        if (!tag.ok()) return std::move(tag.error());
        tags.push_back(tag.value());
    }
    return tags;
}

}  // namespace kavlo::ext::logs
