// The module kavlo._group_access: the entries of one group of one message, found by the table walker.
//
// GroupAccess(layout, group_class, entry_class, undecided) parses a group layout of
// kavlo._group_layout.access_layout (one exploded group, no columns) once. walk(message) walks one
// RawMessage by it and gives the group as a new instance of `group_class` (kavlo._groups.Group:
// tag, delimiter, count, entries, problems set, nothing else run), its entries instances of
// `entry_class` (GroupEntry, a subclass of EntrySlice) holding only the message and the index
// range of their fields, or None when kavlo._groups must walk the message itself: no rule of
// the layout matches it, its rule is one from `undecided` on, or the entries hold a nested group or
// a count or delimiter problem (whose texts the Python walk words). A group the rule's layouts
// define but the message lacks has no entries and count None.
//
// GroupSlice is the base of kavlo._groups.Group: its five attributes in the instance (so walk sets
// them without an attribute lookup), iteration over and the length of `entries`.
//
// EntrySlice is the base of GroupEntry: its message (None for an entry the Python walk filled),
// _start and _end, and get(tag), which finds an int tag's first value in that range as find does,
// and leaves anything else (a field name, an entry without a message) to the subclass's
// _get_walked(tag).
//
// find(message, start, end, tag) gives the value of the first field of `tag` among fields
// start to end - 1 (clamped to the message), or None: GroupEntry.get over its own range, with
// no value copied but the one asked for.
#include <array>
#include <memory>
#include <optional>

#include "binding/binding.hpp"
#include "binding/raw_message_object.hpp"
#include "kavlo/logs/group_walk.hpp"

namespace kavlo::ext::group_access {

namespace {

using kavlo::columns::GroupLayouts;
using kavlo::columns::GroupProblems;
using kavlo::columns::GroupRule;
using kavlo::columns::GroupWalker;
using kavlo::columns::TagTable;

CachedClass RAW_MESSAGE{"kavlo._core", "RawMessage"};

// A group: its count tag, the tag that opens each entry, the count (None when not a number), the
// entries (a list) and the problems (a list of texts). Each slot is owned, or null until set.
struct GroupObject {
    PyObject_HEAD
    PyObject* tag;
    PyObject* delimiter;
    PyObject* count;
    PyObject* entries;
    PyObject* problems;
};

int group_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* group = reinterpret_cast<GroupObject*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(group->tag);
    Py_VISIT(group->delimiter);
    Py_VISIT(group->count);
    Py_VISIT(group->entries);
    Py_VISIT(group->problems);
    return 0;
}

int group_clear(PyObject* self) {
    auto* group = reinterpret_cast<GroupObject*>(self);
    Py_CLEAR(group->tag);
    Py_CLEAR(group->delimiter);
    Py_CLEAR(group->count);
    Py_CLEAR(group->entries);
    Py_CLEAR(group->problems);
    return 0;
}

void group_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    guard_dealloc([&] { group_clear(self); });
    free_instance(self);
}

// The entries list, or the AttributeError that reading an unset `entries` gives.
PyObject* entries_of(PyObject* self) {
    PyObject* entries = reinterpret_cast<GroupObject*>(self)->entries;
    if (entries == nullptr) PyErr_SetString(PyExc_AttributeError, "the group's entries are not set");
    return entries;
}

PyObject* group_iter(PyObject* self) {
    PyObject* entries = entries_of(self);
    return entries != nullptr ? PyObject_GetIter(entries) : nullptr;
}

Py_ssize_t group_length(PyObject* self) {
    PyObject* entries = entries_of(self);
    return entries != nullptr ? PyObject_Length(entries) : -1;
}

PyMemberDef group_members[] = {
    {"tag", Py_T_OBJECT_EX, offsetof(GroupObject, tag), 0, "The count tag."},
    {"delimiter", Py_T_OBJECT_EX, offsetof(GroupObject, delimiter), 0, "The tag that opens each entry."},
    {"count", Py_T_OBJECT_EX, offsetof(GroupObject, count), 0, "The count field's value as a number, None when it is none."},
    {"entries", Py_T_OBJECT_EX, offsetof(GroupObject, entries), 0, "The entries, in order."},
    {"problems", Py_T_OBJECT_EX, offsetof(GroupObject, problems), 0, "Where the entries disagree with the count or the layout."},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot group_slots[] = {
    {Py_tp_doc, const_cast<char*>("A repeating group's five attributes, iteration and length (the base of Group).")},
    {Py_tp_dealloc, as_slot<void*>(&group_dealloc)},
    {Py_tp_traverse, as_slot<void*>(&group_traverse)},
    {Py_tp_clear, as_slot<void*>(&group_clear)},
    {Py_tp_iter, as_slot<void*>(&group_iter)},
    {Py_sq_length, as_slot<void*>(&group_length)},
    {Py_mp_length, as_slot<void*>(&group_length)},
    {Py_tp_members, group_members},
    {0, nullptr},
};

PyType_Spec group_layout = {
    "kavlo._group_access.GroupSlice",
    sizeof(GroupObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC,
    group_slots,
};

ClassSlot group_slot{"GroupSlice", &group_layout};

struct EntryObject {
    PyObject_HEAD
    PyObject* message;  // owned; null for an entry the Python walk filled
    std::uint32_t start;
    std::uint32_t end;
};

OnceSlot get_walked_name;

// The value of the first field of `tag` among fields [start, end) of a message, or None.
Ref value_in(const kavlo::message::RawMessage& message, std::uint64_t start, std::uint64_t end, std::uint64_t tag) {
    const kavlo::message::FieldArray& fields = message.fields();
    const std::uint64_t stop = std::min<std::uint64_t>(end, fields.size());
    if (tag <= 0xFFFFFFFFu) {
        for (std::uint64_t i = start; i < stop; ++i) {
            if (fields[i].tag == tag) return bytes_from(message.slice(fields[i]));
        }
    }
    return Ref::borrow(Py_None);
}

Result<Ref> entry_get_body(PyObject* self, PyObject* tag) {
    auto* entry = reinterpret_cast<EntryObject*>(self);
    if (entry->message != nullptr && PyLong_CheckExact(tag)) [[likely]] {
        const long long number = PyLong_AsLongLong(tag);
        if (number == -1 && PyErr_Occurred() != nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return Error::pending();
            PyErr_Clear();
            return Ref::borrow(Py_None);
        }
        if (number < 0) return Ref::borrow(Py_None);
        return value_in(reinterpret_cast<RawMessageObject*>(entry->message)->message, entry->start, entry->end,
                        static_cast<std::uint64_t>(number));
    }
    PyObject* name = get_walked_name.get([] { return PyUnicode_InternFromString("_get_walked"); });
    if (name == nullptr) return Error::pending();
    return Ref::steal(PyObject_CallMethodObjArgs(self, name, tag, nullptr));
}

PyObject* entry_get(PyObject* self, PyObject* tag) {
    return guard([&] { return entry_get_body(self, tag); });
}

PyObject* entry_message(PyObject* self, void*) {
    PyObject* message = reinterpret_cast<EntryObject*>(self)->message;
    return Py_NewRef(message != nullptr ? message : Py_None);
}

PyObject* entry_start(PyObject* self, void*) {
    return PyLong_FromUnsignedLong(reinterpret_cast<EntryObject*>(self)->start);
}

PyObject* entry_end(PyObject* self, void*) {
    return PyLong_FromUnsignedLong(reinterpret_cast<EntryObject*>(self)->end);
}

void entry_dealloc(PyObject* self) {
    guard_dealloc([&] { Py_CLEAR(reinterpret_cast<EntryObject*>(self)->message); });
    free_instance(self);
}

PyMethodDef entry_methods[] = {
    {"get", as_slot<PyCFunction>(&entry_get), METH_O,
     "get($self, tag, /)\n--\n\nThe value of the first field with this tag (a number or a field name), or None."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef entry_getset[] = {
    {"_message", &entry_message, nullptr, "The message of a natively found entry, else None.", nullptr},
    {"_start", &entry_start, nullptr, "The index of the entry's first field.", nullptr},
    {"_end", &entry_end, nullptr, "One past the index of the entry's last field.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot entry_slots[] = {
    {Py_tp_doc, const_cast<char*>("The fields of one group entry by their index range in a message (the base of GroupEntry).")},
    {Py_tp_dealloc, as_slot<void*>(&entry_dealloc)},
    {Py_tp_methods, entry_methods},
    {Py_tp_getset, entry_getset},
    {0, nullptr},
};

PyType_Spec entry_layout = {
    "kavlo._group_access.EntrySlice",
    sizeof(EntryObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE,
    entry_slots,
};

ClassSlot entry_slot{"EntrySlice", &entry_layout};

struct Access {
    explicit Access(GroupLayouts layouts) : walker(std::move(layouts)) {}
    GroupWalker walker;
    // Set while walk reads the walker's results: the objects it makes meanwhile may start a
    // collection whose finalizers call groups() again (or let another thread in), and such a
    // walk, which would overwrite those results, is left to the Python walk instead.
    bool busy = false;
    std::size_t undecided = 0;
    Ref group_class;
    Ref entry_class;
};

struct AccessObject {
    PyObject_HEAD
    Access* access;
};

// The message of a RawMessage argument (exactly that class), or the type error noted with `name`.
Result<const kavlo::message::RawMessage*> message_argument(PyObject* object) {
    PyObject* raw_message_type = RAW_MESSAGE.get();
    if (raw_message_type == nullptr) return Error::pending();
    if (Py_TYPE(object) != reinterpret_cast<PyTypeObject*>(raw_message_type)) [[unlikely]] {
        type_mismatch(object, raw_message_type);
        return note_argument_error("message");
    }
    return &reinterpret_cast<RawMessageObject*>(object)->message;
}

constexpr const char* NEW_POSITIONAL[] = {"layout", "group_class", "entry_class", "undecided"};
constexpr CallSignature NEW{"GroupAccess", "__new__", NEW_POSITIONAL, 1, {}};

Result<Ref> new_body(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    std::array<PyObject*, NEW.slot_count()> slots{};
    if (!parse_tuple_and_dict(NEW, args, kwargs, slots)) return Error::pending();
    Result<ByteView> layout = bytes_argument(slots[0]);
    if (!layout.ok()) return note_argument_error("layout");
    for (int i = 1; i < 3; ++i) {
        if (!PyType_Check(slots[i])) {
            type_mismatch(slots[i], reinterpret_cast<PyObject*>(&PyType_Type));
            return note_argument_error(NEW_POSITIONAL[i]);
        }
        PyObject* base = (i == 1 ? group_slot : entry_slot).get();
        if (base == nullptr) return Error::pending();
        if (!PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(slots[i]), reinterpret_cast<PyTypeObject*>(base))) {
            PyErr_SetString(PyExc_TypeError, i == 1 ? "group_class must be a subclass of GroupSlice" : "entry_class must be a subclass of EntrySlice");
            return note_argument_error(NEW_POSITIONAL[i]);
        }
    }
    Result<std::uint32_t> undecided = extract_u32(slots[3]);
    if (!undecided.ok()) return note_argument_error("undecided");
    std::optional<GroupLayouts> layouts = GroupLayouts::parse(layout.value());
    if (!layouts || !layouts->exploded() || !layouts->nested().empty() || !layouts->exploded()->tags.empty()) {
        PyErr_SetString(PyExc_ValueError, "the group layout is malformed, or asks for more than one group without columns");
        return Error::pending();
    }
    auto access = std::make_unique<Access>(std::move(*layouts));
    access->walker.keep_starts(true);
    access->undecided = undecided.value();
    access->group_class = Ref::borrow(slots[1]);
    access->entry_class = Ref::borrow(slots[2]);
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (self == nullptr) return Error::pending();
    reinterpret_cast<AccessObject*>(self)->access = access.release();
    return Ref::steal(self);
}

PyObject* access_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard([&] { return new_body(type, args, kwargs); });
}

void access_dealloc(PyObject* self) {
    guard_dealloc([&] { delete reinterpret_cast<AccessObject*>(self)->access; });
    free_instance(self);
}

Result<Ref> walk_body(PyObject* self, PyObject* message_object) {
    Result<const kavlo::message::RawMessage*> message = message_argument(message_object);
    if (!message.ok()) return std::move(message.error());
    Access& access = *reinterpret_cast<AccessObject*>(self)->access;
    if (access.busy) return Ref::borrow(Py_None);
    struct Busy {
        bool& flag;
        explicit Busy(bool& set) : flag(set) { flag = true; }
        ~Busy() { flag = false; }
        Busy(const Busy&) = delete;
        Busy& operator=(const Busy&) = delete;
    } busy(access.busy);
    GroupWalker& walker = access.walker;
    GroupProblems problems;
    if (!walker.walk(*message.value(), problems)) return Ref::borrow(Py_None);
    const GroupLayouts& layouts = walker.layouts();
    const GroupRule* rule = walker.rule();
    if (static_cast<std::size_t>(rule - layouts.rules().data()) >= access.undecided) return Ref::borrow(Py_None);
    const auto& found = walker.found().front();
    if (found.present && (found.nested || problems.mismatches != 0 || problems.missing_delimiters != 0)) {
        return Ref::borrow(Py_None);
    }
    const std::uint32_t tag = layouts.exploded()->tag;
    // The layout holds a rule only where the group is a member of the rule's header, trailer or body.
    const std::int32_t member = rule->member_of(tag);
    if (member <= 0) kavlo::message::fail_internal("a rule of the group layout lacks its group");
    const std::size_t entries = found.present ? found.starts.size() : 0;
    Ref list = created(PyList_New(static_cast<Py_ssize_t>(entries)));
    auto* entry_type = reinterpret_cast<PyTypeObject*>(access.entry_class.get());
    auto entry_alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(entry_type, Py_tp_alloc));
    for (std::size_t i = 0; i < entries; ++i) {
        PyObject* made = entry_alloc(entry_type, 0);  // zeroed: the subclass's slots are unset
        if (made == nullptr) return Error::pending();
        auto* entry = reinterpret_cast<EntryObject*>(made);
        entry->message = Py_NewRef(message_object);
        entry->start = found.starts[i];
        entry->end = i + 1 < entries ? found.starts[i + 1] : found.end;
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), made);  // steals
    }
    // Made as object.__new__ makes it (no __init__ runs), its slots filled in place.
    Ref values[5] = {created(PyLong_FromUnsignedLong(tag)),
                     created(PyLong_FromUnsignedLong(layouts.scopes()[static_cast<std::size_t>(member - 1)].delimiter)),
                     found.present ? created(PyLong_FromSize_t(entries)) : Ref::borrow(Py_None), std::move(list),
                     created(PyList_New(0))};
    auto* group_type = reinterpret_cast<PyTypeObject*>(access.group_class.get());
    auto group_alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(group_type, Py_tp_alloc));
    Ref made = Ref::steal(group_alloc(group_type, 0));
    if (!made) return Error::pending();
    auto* group = reinterpret_cast<GroupObject*>(made.get());
    group->tag = values[0].release();
    group->delimiter = values[1].release();
    group->count = values[2].release();
    group->entries = values[3].release();
    group->problems = values[4].release();
    return made;
}

PyObject* walk(PyObject* self, PyObject* message) {
    return guard([&] { return walk_body(self, message); });
}

constexpr const char* FIND_POSITIONAL[] = {"message", "start", "end", "tag"};
constexpr CallSignature FIND{nullptr, "find", FIND_POSITIONAL, 4, {}};

// A field index or tag argument: any int; values past 32 bits are clamped (no field has them).
Result<std::uint64_t> index_argument(PyObject* value, const char* name) {
    const long long number = PyLong_AsLongLong(value);
    if (number == -1 && PyErr_Occurred() != nullptr) [[unlikely]] {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return note_argument_error(name);
        PyErr_Clear();
        return std::uint64_t{1} << 33;  // out of reach either way (a negative overflow too)
    }
    return number < 0 ? std::uint64_t{1} << 33 : static_cast<std::uint64_t>(number);
}

Result<Ref> find_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::array<PyObject*, FIND.slot_count()> slots;
    if (!parse_arguments(FIND, args, nargs, kwnames, slots)) return Error::pending();
    Result<const kavlo::message::RawMessage*> message = message_argument(slots[0]);
    if (!message.ok()) return std::move(message.error());
    Result<std::uint64_t> start = index_argument(slots[1], "start");
    if (!start.ok()) return std::move(start.error());
    Result<std::uint64_t> end = index_argument(slots[2], "end");
    if (!end.ok()) return std::move(end.error());
    Result<std::uint64_t> tag = index_argument(slots[3], "tag");
    if (!tag.ok()) return std::move(tag.error());
    return value_in(*message.value(), start.value(), end.value(), tag.value());
}

PyObject* find(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] { return find_body(args, nargs, kwnames); });
}

PyMethodDef access_methods[] = {
    {"walk", as_slot<PyCFunction>(&walk), METH_O,
     "walk($self, message, /)\n--\n\nThe layout's group in one RawMessage, or None for the Python walk."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot access_slots[] = {
    {Py_tp_doc, const_cast<char*>("GroupAccess(layout, group_class, entry_class, undecided, /)\n--\n\nOne group's entries in messages, by a group layout.")},
    {Py_tp_new, as_slot<void*>(&access_new)},
    {Py_tp_dealloc, as_slot<void*>(&access_dealloc)},
    {Py_tp_methods, access_methods},
    {0, nullptr},
};

PyType_Spec access_layout = {
    "kavlo._group_access.GroupAccess",
    sizeof(AccessObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    access_slots,
};

ClassSlot access_slot{"GroupAccess", &access_layout};

PyMethodDef methods[] = {
    {"find", as_slot<PyCFunction>(&find), METH_FASTCALL | METH_KEYWORDS,
     "find(message, start, end, tag, /)\n--\n\nThe value of the first field of `tag` among fields start to end - 1, or None."},
    {nullptr, nullptr, 0, nullptr},
};

Status exec_body(PyObject* module) {
    if (Status s = open_module(module); !s.ok()) return s;
    if (Status s = add_class(module, "GroupAccess", access_slot.get()); !s.ok()) return s;
    if (Status s = add_class(module, "EntrySlice", entry_slot.get()); !s.ok()) return s;
    return add_class(module, "GroupSlice", group_slot.get());
}

int exec(PyObject* module) {
    return guard([&] { return exec_body(module); });
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, as_slot<void*>(&exec)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_group_access", "One message's group entries by a group layout, for kavlo._groups.", 0,
    methods, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace kavlo::ext::group_access

PyMODINIT_FUNC PyInit__group_access() {
    return PyModuleDef_Init(&kavlo::ext::group_access::module_def);
}
