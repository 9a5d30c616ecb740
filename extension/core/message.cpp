// The Python RawMessage class: one tokenized message, read through get, entries and bytes.
#include <new>
#include <utility>
#include <vector>

#include "binding/binding.hpp"
#include "classes.hpp"
#include "binding/raw_message_object.hpp"

namespace kavlo::ext {

namespace {

using kavlo::message::FieldArray;
using kavlo::message::RawField;
using kavlo::message::RawMessage;

const RawMessage& message_of(PyObject* self) noexcept { return reinterpret_cast<RawMessageObject*>(self)->message; }

constexpr const char* GET_POSITIONAL[] = {"tag"};
constexpr CallSignature GET{"RawMessage", "get", GET_POSITIONAL, 1, {}};

KAVLO_ALWAYS_INLINE Result<Ref> value_of(PyObject* self, std::uint32_t tag) {
    const std::optional<ByteView> value = message_of(self).get(tag);
    if (!value) return Ref::borrow(Py_None);
    return bytes_from(*value);
}

// Every call that is not get(<int in range>): the argument parser and extract_u32, whose errors
// are the ones callers see.
KAVLO_COLD KAVLO_NOINLINE Result<Ref> get_general(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::array<PyObject*, GET.slot_count()> slots;
    if (!parse_arguments(GET, args, nargs, kwnames, slots)) return Error::pending();
    Result<std::uint32_t> tag = extract_u32(slots[0]);
    if (!tag.ok()) return note_argument_error("tag");
    return value_of(self, tag.value());
}

// get(35): one positional argument, an exact int (no subclass such as bool, so no __index__ to
// call) in 0 to 4294967295, is read directly. Anything else, a negative or too large int too,
// takes the general path, which raises exactly what it always has.
Result<Ref> get_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (nargs == 1 && kwnames == nullptr && PyLong_CheckExact(args[0])) [[likely]] {
        int overflow = 0;
        const long tag = PyLong_AsLongAndOverflow(args[0], &overflow);
        if (overflow == 0 && tag >= 0 && static_cast<unsigned long>(tag) <= 0xFFFFFFFFul) [[likely]] {
            return value_of(self, static_cast<std::uint32_t>(tag));
        }
    }
    return get_general(self, args, nargs, kwnames);
}

PyObject* get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] { return get_body(self, args, nargs, kwnames); });
}

Result<Ref> entries_body(PyObject* self) {
    const RawMessage& message = message_of(self);
    const FieldArray& fields = message.fields();
    // Every value is copied before the list exists; the list is made at its final length.
    std::vector<std::pair<std::uint32_t, Ref>> values;
    values.reserve(fields.size());
    for (const RawField& field : fields) values.emplace_back(field.tag, bytes_from(message.slice(field)));

    Ref list = created(PyList_New(static_cast<Py_ssize_t>(values.size())));
    for (std::size_t i = 0; i < values.size(); ++i) {
        Ref tag = created(PyLong_FromUnsignedLong(values[i].first));
        Ref pair = created(PyTuple_New(2));
        PyTuple_SetItem(pair.get(), 0, tag.release());  // SetItem steals
        PyTuple_SetItem(pair.get(), 1, values[i].second.release());
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), pair.release());
    }
    return list;
}

PyObject* entries(PyObject* self, PyObject*) {
    return guard([&] { return entries_body(self); });
}

PyObject* bytes_getter(PyObject* self, void*) {
    return guard([&]() -> Result<Ref> { return bytes_from(message_of(self).bytes().view()); });
}

// Instances may come from other modules of the package too (the class's tp_alloc, then the
// message constructed in place), so nothing here depends on how one was made. The class cannot
// be subclassed: its free routine is the same for every instance and is looked up once.
// A freed instance goes to the spares while there is room (new_raw_message takes them again).
void dealloc(PyObject* self) {
    guard_dealloc([&] { reinterpret_cast<RawMessageObject*>(self)->message.~RawMessage(); });
    SpareRawMessages& spares = spare_raw_messages;
    if (spares.count < SpareRawMessages::MOST) [[likely]] {
        PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(self));
        spares.objects[spares.count++] = self;
        Py_DECREF(type);
        return;
    }
    static const freefunc free_block = reinterpret_cast<freefunc>(PyType_GetSlot(Py_TYPE(self), Py_tp_free));
    free_instance(self, free_block);
}

PyMethodDef methods[] = {
    {"get", as_slot<PyCFunction>(&get), METH_FASTCALL | METH_KEYWORDS, "get($self, tag)\n--\n\n"},
    {"entries", as_slot<PyCFunction>(&entries), METH_NOARGS, "entries($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getters[] = {
    {"bytes", &bytes_getter, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_dealloc, as_slot<void*>(&dealloc)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getters},
    {0, nullptr},
};

PyType_Spec type_layout = {
    "kavlo._core.RawMessage",
    sizeof(RawMessageObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    slots,
};

}  // namespace

ClassSlot raw_message_slot{"RawMessage", &type_layout};
SpareRawMessages spare_raw_messages;

}  // namespace kavlo::ext
