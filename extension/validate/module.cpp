// The module kavlo._validate: the class Validator over kavlo-logs' validation, fed compiled blocks.
//
// Validator(router) takes the compiled router (kavlo/_validation.py); load(index, unit) a unit's
// compiled dictionary, when routing first asks for it. check(message) and check_records(records,
// message_class, start) give problems as tuples
//
//   (record index, kind, section, tag, position, group, entry, declared, found, unit)
//
// (position -1 for a missing field; the index is 0 for check), with the unit to load first when
// routing needs one that is not loaded: check gives (need, problems), check_records
// (resume index, need, packed, messages with a problem), need being -1 when all was checked. `packed` holds the same ten
// numbers a problem as native 32-bit words (NONE, 4294967295, for a missing position or unit),
// so that a log with many problems makes no Python object per problem. A record of check_records
// counts when its type is exactly `message_class`: its message is item 2 of the tuple.
// screened_clean(message) says whether the screening alone settled that the message is clean
// (for the tests that hold it to the full walk).
#include <array>
#include <string>
#include <vector>

#include "binding/binding.hpp"
#include "binding/raw_message_object.hpp"
#include "kavlo/logs/validation.hpp"

namespace kavlo::ext::validate {

namespace {

using kavlo::validation::NONE;
using kavlo::validation::Problem;
using kavlo::validation::Validator;

// Looked up through get() by each method that takes messages; a null result there means a Python
// exception is pending.
CachedClass RAW_MESSAGE{"kavlo._core", "RawMessage"};
// The row width of the packed output: ten 32-bit words, so 40 bytes a problem. It has to agree
// with the items listed in problem_tuple and in check_records_body.
constexpr std::size_t PROBLEM_WORDS = 10;

// The Python object behind Validator. It owns the C++ validator through a plain pointer, since the
// type's allocator runs no C++ constructors: new_body fills the pointer in and validator_dealloc
// deletes it. The object head must stay first for the casts from PyObject* to hold.
struct ValidatorObject {
    PyObject_HEAD
    Validator* validator;
};

// Needs no null check: new_body sets the pointer before the object reaches Python code, and it
// stays set until deallocation.
Validator& validator_of(PyObject* self) { return *reinterpret_cast<ValidatorObject*>(self)->validator; }

// Turns the validator's own text for a refused router or unit into a ValueError.
KAVLO_COLD Error invalid(const std::string& why) {
    PyErr_SetString(PyExc_ValueError, why.c_str());
    return Error::pending();
}

// Builds the tuple form of a problem, used by check. The order of the items is the contract with
// Python and must match the words packed by check_records_body.
Result<Ref> problem_tuple(std::size_t index, const Problem& p) {
    Ref tuple = created(PyTuple_New(10));
    // Widened to 64 bits so that -1 can stand for NONE in position and unit without clashing with
    // a real 32-bit value.
    const long long items[10] = {static_cast<long long>(index),
                                static_cast<long long>(p.kind),
                                p.section,
                                p.tag,
                                p.position == NONE ? -1 : static_cast<long long>(p.position),
                                p.group,
                                p.entry,
                                p.declared,
                                p.found,
                                p.unit == NONE ? -1 : static_cast<long long>(p.unit)};
    // If a number cannot be made, the tuple is released with its later slots still null, which
    // tuple deallocation allows.
    for (Py_ssize_t i = 0; i < 10; ++i) {
        PyObject* item = PyLong_FromLongLong(items[i]);
        if (item == nullptr) return Error::pending();
        PyTuple_SetItem(tuple.get(), i, item);  // steals
    }
    return tuple;
}

// The list takes its own reference to each tuple. On failure it may hold part of the problems, so
// the caller has to drop it, as check_body does.
Status append_problems(PyObject* list, std::size_t index, const std::vector<Problem>& problems) {
    for (const Problem& p : problems) {
        Result<Ref> tuple = problem_tuple(index, p);
        if (!tuple.ok()) return std::move(tuple.error());
        if (PyList_Append(list, tuple.value().get()) < 0) return Error::pending();
    }
    return Done{};
}

// An unchecked cast: the caller must have compared the type with RawMessage first. The reference
// is good only while the Python object lives.
const kavlo::message::RawMessage& message_of(PyObject* object) {
    return reinterpret_cast<RawMessageObject*>(object)->message;
}

// A view, not a copy, so it must not outlive the message it was taken from.
ByteView frame_of(const kavlo::message::RawMessage& message) {
    return ByteView{message.bytes().data(), message.bytes().size()};
}

constexpr const char* NEW_POSITIONAL[] = {"router"};
constexpr CallSignature NEW{"Validator", "__new__", NEW_POSITIONAL, 1, {}};

// Does everything that can refuse the router before allocating the Python object, so a bad router
// leaves no half-built Validator for validator_dealloc to meet. Until the release at the end, the
// unique_ptr frees the validator on each early return.
Result<Ref> new_body(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    std::array<PyObject*, NEW.slot_count()> slots{};
    if (!parse_tuple_and_dict(NEW, args, kwargs, slots)) return Error::pending();
    Result<ByteView> router = bytes_argument(slots[0]);
    if (!router.ok()) return note_argument_error("router");
    auto validator = std::make_unique<Validator>();
    std::string error;
    if (!validator->set_router(router.value(), error)) return invalid(error);
    // The type's own allocator, fetched by slot so that the code does not depend on the layout of
    // PyTypeObject.
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (self == nullptr) return Error::pending();
    // Ownership passes to the object here, with no step that can fail between the successful
    // allocation and this line.
    reinterpret_cast<ValidatorObject*>(self)->validator = validator.release();
    return Ref::steal(self);
}

PyObject* validator_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard([&] { return new_body(type, args, kwargs); });
}

// The validator goes first, because the pointer to it lies in the memory that free_instance gives
// back.
void validator_dealloc(PyObject* self) {
    guard_dealloc([&] { delete reinterpret_cast<ValidatorObject*>(self)->validator; });
    free_instance(self);
}

constexpr const char* LOAD_POSITIONAL[] = {"index", "unit"};
constexpr CallSignature LOAD{"Validator", "load", LOAD_POSITIONAL, 2, {}};

// The other half of the exchange with check and check_records: they report the index of a unit
// they need, the caller passes its compiled dictionary here and then asks again. A block the
// validator refuses raises ValueError.
Result<Ref> load_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::array<PyObject*, LOAD.slot_count()> slots;
    if (!parse_arguments(LOAD, args, nargs, kwnames, slots)) return Error::pending();
    Result<std::uint32_t> index = extract_u32(slots[0]);
    if (!index.ok()) return note_argument_error("index");
    Result<ByteView> unit = bytes_argument(slots[1]);
    if (!unit.ok()) return note_argument_error("unit");
    std::string error;
    if (!validator_of(self).load(index.value(), unit.value(), error)) return invalid(error);
    return Ref::borrow(Py_None);
}

PyObject* load(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] { return load_body(self, args, nargs, kwnames); });
}

// Unit 0 is a real index, so "nothing needed" has to be -1 rather than 0: a need of 0 gives 0,
// NONE gives -1.
Result<Ref> need_value(std::uint32_t need) { return created(PyLong_FromLongLong(need == NONE ? -1 : static_cast<long long>(need))); }

constexpr const char* CHECK_POSITIONAL[] = {"message"};
constexpr CallSignature CHECK{"Validator", "check", CHECK_POSITIONAL, 1, {}};
// Shares the parameter names of CHECK, as both methods take a single message; only the method name
// differs.
constexpr CallSignature SCREENED{"Validator", "screened_clean", CHECK_POSITIONAL, 1, {}};

// Checks one message and gives (need, problems). When need is not -1, the caller is to load that
// unit and check the same message again, since routing could not finish without it.
Result<Ref> check_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::array<PyObject*, CHECK.slot_count()> slots;
    if (!parse_arguments(CHECK, args, nargs, kwnames, slots)) return Error::pending();
    PyObject* raw_message_type = RAW_MESSAGE.get();
    if (raw_message_type == nullptr) return Error::pending();
    // This comparison is what makes the cast in message_of valid. The result of type_mismatch is
    // dropped because the exception it raises stays pending, and note_argument_error then returns
    // it for the named argument.
    if (Py_TYPE(slots[0]) != reinterpret_cast<PyTypeObject*>(raw_message_type)) {
        type_mismatch(slots[0], raw_message_type);
        return note_argument_error("message");
    }
    const kavlo::message::RawMessage& message = message_of(slots[0]);
    std::vector<Problem> problems;
    std::uint32_t need = NONE;
    validator_of(self).check(frame_of(message), message.fields().span(), problems, need);
    Ref list = created(PyList_New(0));
    if (Status s = append_problems(list.get(), 0, problems); !s.ok()) return std::move(s.error());
    Result<Ref> needed = need_value(need);
    if (!needed.ok()) return std::move(needed.error());
    Ref pair = created(PyTuple_New(2));
    // PyTuple_SetItem steals its reference, so both Refs must let go with release(); otherwise the
    // items would be released twice.
    PyTuple_SetItem(pair.get(), 0, needed.value().release());
    PyTuple_SetItem(pair.get(), 1, list.release());
    return pair;
}

PyObject* check(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] { return check_body(self, args, nargs, kwnames); });
}

// Asks for the screening alone, so there is no need value and no problem list to return. The type
// check guards the cast just as in check_body.
Result<Ref> screened_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::array<PyObject*, SCREENED.slot_count()> slots;
    if (!parse_arguments(SCREENED, args, nargs, kwnames, slots)) return Error::pending();
    PyObject* raw_message_type = RAW_MESSAGE.get();
    if (raw_message_type == nullptr) return Error::pending();
    if (Py_TYPE(slots[0]) != reinterpret_cast<PyTypeObject*>(raw_message_type)) {
        type_mismatch(slots[0], raw_message_type);
        return note_argument_error("message");
    }
    const kavlo::message::RawMessage& message = message_of(slots[0]);
    return Ref::borrow(validator_of(self).screened_clean(frame_of(message), message.fields().span()) ? Py_True : Py_False);
}

PyObject* screened(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] { return screened_body(self, args, nargs, kwnames); });
}

constexpr const char* RECORDS_POSITIONAL[] = {"records", "message_class", "start"};
constexpr CallSignature RECORDS{"Validator", "check_records", RECORDS_POSITIONAL, 3, {}};

// Walks the list until it ends or a message needs a unit that is not loaded. With five message
// records where record 2 needs unit 1, the first call gives resume 2, need 1 and the results of
// records 0 and 1. After load(1, ...), a call with start 2 goes on from there. Each call reports
// only its own stretch, so the caller joins the packed bytes and adds up the counts.
Result<Ref> check_records_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::array<PyObject*, RECORDS.slot_count()> slots;
    if (!parse_arguments(RECORDS, args, nargs, kwnames, slots)) return Error::pending();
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
    // -1 is both a legal value and the error mark, hence the look at the pending exception.
    const Py_ssize_t start = PyLong_AsSsize_t(slots[2]);
    if (start == -1 && PyErr_Occurred() != nullptr) return note_argument_error("start");
    PyObject* raw_message_type = RAW_MESSAGE.get();
    if (raw_message_type == nullptr) return Error::pending();
    const Validator& validator = validator_of(self);
    std::vector<Problem> problems;
    std::vector<std::uint32_t> packed;  // PROBLEM_WORDS words a problem
    std::uint32_t need = NONE;
    std::size_t invalid = 0;  // messages with a problem
    // A negative start means the beginning, not a place counted from the end as in a Python slice.
    // A start at or past the end checks nothing and comes back as the resume index.
    Py_ssize_t i = start < 0 ? 0 : start;
    // Nothing here runs Python code, so the list keeps its length meanwhile.
    for (; i < PyList_Size(records); ++i) {
        // Borrowed, like the message below: the list keeps the record alive and the record keeps
        // its message, which holds as long as no Python code runs in this loop. Add a call that
        // may run some, and both need to be held.
        PyObject* record = PyList_GetItem(records, i);
        // Skipped records still advance `i`, so the index packed with a problem is the place in
        // the whole list, not a count of messages or a distance from `start`.
        if (Py_TYPE(record) != reinterpret_cast<PyTypeObject*>(message_class)) continue;
        // `message_class` may be any type at all, so an exact match does not yet prove a tuple.
        // Longer tuples pass, as only item 2 is read.
        if (!PyTuple_Check(record) || PyTuple_Size(record) < 3) {
            PyErr_SetString(PyExc_TypeError, "a message record must be a tuple holding offset, prefix and message");
            return Error::pending();
        }
        PyObject* message = PyTuple_GetItem(record, 2);
        if (Py_TYPE(message) != reinterpret_cast<PyTypeObject*>(raw_message_type)) return type_mismatch(message, raw_message_type);
        const kavlo::message::RawMessage& raw = message_of(message);
        // Emptied for each message, or the problems of the one before would be counted and packed
        // again; the vector keeps its capacity.
        problems.clear();
        validator.check(frame_of(raw), raw.fields().span(), problems, need);
        // Leaves before anything of this message is counted or packed, so `i` still points at it
        // and the next call checks it from the start without counting it twice.
        if (need != NONE) break;
        // Counts messages, not problems: one with three problems adds 1 here and 30 words to
        // `packed`.
        invalid += problems.empty() ? 0 : 1;
        for (const Problem& p : problems) {
            // The same order as in problem_tuple, but NONE is kept as it is, since an unsigned
            // word has no -1.
            const std::uint32_t words[PROBLEM_WORDS] = {static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(p.kind), p.section, p.tag,
                                                       p.position, p.group, p.entry, p.declared, p.found, p.unit};
            packed.insert(packed.end(), words, words + PROBLEM_WORDS);
        }
    }
    // Equal to the list's length when all was checked from a start within the list.
    Ref resume = created(PyLong_FromSsize_t(i));
    Result<Ref> needed = need_value(need);
    if (!needed.ok()) return std::move(needed.error());
    // The words are copied out as raw bytes in the machine's own byte order, so three problems
    // give 120 bytes and the reader must use native 32-bit words.
    Ref data = bytes_from(ByteView(reinterpret_cast<const std::uint8_t*>(packed.data()), packed.size() * sizeof(std::uint32_t)));
    Ref invalid_count = created(PyLong_FromSize_t(invalid));
    // Every item is made before the tuple, so filling it is only a handover of references.
    Ref result = created(PyTuple_New(4));
    PyTuple_SetItem(result.get(), 0, resume.release());
    PyTuple_SetItem(result.get(), 1, needed.value().release());
    PyTuple_SetItem(result.get(), 2, data.release());
    PyTuple_SetItem(result.get(), 3, invalid_count.release());
    return result;
}

PyObject* check_records(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] { return check_records_body(self, args, nargs, kwnames); });
}

// The flags must match the real signatures behind as_slot: with METH_FASTCALL and METH_KEYWORDS,
// Python passes an argument array, a count and the keyword names. The null entry ends the table.
PyMethodDef methods[] = {
    {"load", as_slot<PyCFunction>(&load), METH_FASTCALL | METH_KEYWORDS,
     "load($self, index, unit, /)\n--\n\nLoad the compiled dictionary of unit `index`."},
    {"check", as_slot<PyCFunction>(&check), METH_FASTCALL | METH_KEYWORDS,
     "check($self, message, /)\n--\n\nThe problems of one RawMessage: (need, problems)."},
    {"screened_clean", as_slot<PyCFunction>(&screened), METH_FASTCALL | METH_KEYWORDS,
     "screened_clean($self, message, /)\n--\n\n"
     "Whether the screening that runs before the full walk settles that the message has no problem "
     "(False also when it leaves the message to the walk, or its unit is not loaded)."},
    {"check_records", as_slot<PyCFunction>(&check_records), METH_FASTCALL | METH_KEYWORDS,
     "check_records($self, records, message_class, start, /)\n--\n\n"
     "The problems of the message records from `start` on: (resume, need, packed problems, messages with one)."},
    {nullptr, nullptr, 0, nullptr},
};

// There is no init slot, as validator_new does all the construction, and no traverse slot, as the
// object holds a C++ pointer and no Python references for the cycle collector to follow.
PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("Validator(router, /)\n--\n\nMessages checked against compiled FIX dictionaries.")},
    {Py_tp_new, as_slot<void*>(&validator_new)},
    {Py_tp_dealloc, as_slot<void*>(&validator_dealloc)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

// Without the base type flag Python code cannot subclass Validator, and the immutable flag keeps
// its attributes from being replaced.
PyType_Spec layout = {
    "kavlo._validate.Validator",
    sizeof(ValidatorObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    slots,
};

// Ties the class to its spec; exec_body fetches the class from here.
ClassSlot validator_slot{"Validator", &layout};

// The class is fetched and added only once open_module has succeeded; a failure of either step
// fails the import.
Status exec_body(PyObject* module) {
    if (Status s = open_module(module); !s.ok()) return s;
    return add_class(module, "Validator", validator_slot.get());
}

int exec(PyObject* module) {
    return guard([&] { return exec_body(module); });
}

// The class and the cached RawMessage sit in process-wide statics, which separate interpreters
// would share, so import into a subinterpreter is declared unsupported.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, as_slot<void*>(&exec)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

// The state size is 0 because nothing is kept per module, and the method table is null because all
// the functions belong to Validator.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_validate", "Messages checked against compiled FIX dictionaries.", 0, nullptr, module_slots,
    nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace kavlo::ext::validate

// Multi-phase initialization: this returns the definition, and the import system then creates the
// module and runs exec on it.
PyMODINIT_FUNC PyInit__validate() {
    return PyModuleDef_Init(&kavlo::ext::validate::module_def);
}
