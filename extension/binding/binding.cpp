// The cold half of the binding layer: error translation, one-time slots, the argument parser.
#include "binding.hpp"

#include <new>
#include <string>
#include <string_view>

namespace kavlo::ext {

namespace {

// Fallback for an exception that carries no usable text: set_internal_error uses it when the text
// is null or empty, and fail_exception passes null for anything not derived from std::exception.
constexpr const char* GENERIC_INTERNAL_TEXT = "internal failure in kavlo._core";

// Raises the internal-error exception with `text`. If the class itself cannot be made, that
// failure is what the caller sees.
void set_internal_error(const char* text) {
    PyObject* cls = internal_error_class();
    if (cls == nullptr) return;
    PyErr_SetString(cls, text != nullptr && *text != '\0' ? text : GENERIC_INTERNAL_TEXT);
}

}  // namespace

// An error already pending is reported as unraisable first, which also clears it, so that it is
// not left set beneath the internal failure raised next.
void null_object() {
    if (PyErr_Occurred() != nullptr) PyErr_WriteUnraisable(nullptr);
    kavlo::message::fail_internal("PyObject pointer is null");
}

// ---- the guard's cold paths -------------------------------------------------------------

void fail_pending() {
    // A caller that signals failure with no exception set would confuse the interpreter, so a
    // SystemError fills the gap. An exception that is already set stays untouched.
    if (PyErr_Occurred() == nullptr) {
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
}

// Turns the stored error into the interpreter's pending exception. A null cls_ means that the
// exception was raised earlier and is still pending, so there is nothing to build.
void Error::set() {
    if (cls_ == nullptr) {
        fail_pending();
        return;
    }
    PyObject* cls = cls_->get();
    if (cls == nullptr) return;  // the lookup's error stands in for the one to raise
    if (!PyExceptionClass_Check(cls)) {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
        return;
    }
    // A tuple value makes the interpreter call the class with its items as positional arguments.
    PyErr_SetObject(cls, args_.get());
}

void fail(Error& error) { error.set(); }

// Must be called from inside a catch handler: the bare throw rethrows the exception being handled
// so that the clauses below can sort it by type, and with none active it would end the process.
// Whichever clause runs, a Python exception is pending afterwards.
void fail_exception() {
    try {
        throw;
    } catch (const kavlo::message::InternalError& failure) {
        set_internal_error(failure.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& failure) {
        set_internal_error(failure.what());
    } catch (...) {
        set_internal_error(nullptr);
    }
}

void fail_unraisable() {
    // Deallocation may run while another exception is on its way; keep it.
    PyObject* pending = PyErr_GetRaisedException();
    // Translates the C++ exception in flight, so this function too must run inside a catch
    // handler. WriteUnraisable then consumes the result, and restoring a null `pending` simply
    // leaves no error set.
    fail_exception();
    PyErr_WriteUnraisable(nullptr);
    PyErr_SetRaisedException(pending);
}

// Instances of heap types own a reference to their type. The type is read before the memory is
// released, because `self` is gone after free, and its reference is dropped last, because that may
// destroy the type.
void free_instance(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free(self);
    Py_DECREF(reinterpret_cast<PyObject*>(type));
}

// ---- one-time slots ---------------------------------------------------------------------

PyObject* OnceSlot::fill_slow(PyObject* (*fill)(void*), void* context) {
    const std::thread::id self = std::this_thread::get_id();
    // Relaxed order is enough: a thread can find its own id here only if it stored it itself, and
    // any other value just sends it on to the mutex.
    if (filler_.load(std::memory_order_relaxed) == self) {
        // Re-entered from our own fill: waiting would wait on ourselves, so fill here too.
        PyObject* value = fill(context);
        if (value == nullptr) return nullptr;
        // A still deeper re-entry may have filled the slot during this fill. On a failed exchange
        // `expected` holds the winner's object, so the surplus one is dropped and all callers see
        // the same object.
        PyObject* expected = nullptr;
        if (!value_.compare_exchange_strong(expected, value, std::memory_order_acq_rel)) {
            Py_DECREF(value);
            return expected;
        }
        return value;
    }

    // The lock is held by `hold` before the interpreter lock is taken back: a thread ended
    // there at exit (a forced unwind out of PyEval_RestoreThread) still gives the slot back.
    std::unique_lock<std::mutex> hold(mutex_, std::defer_lock);
    // The interpreter lock is given up before waiting on the mutex. The thread that holds the
    // mutex may need the interpreter lock to finish its fill, so waiting with it held would
    // deadlock both.
    PyThreadState* thread = PyEval_SaveThread();
    try {
        hold.lock();
    } catch (...) {
        // Locking a mutex can throw. The interpreter lock must be back before the exception
        // leaves, since the code that handles it calls into Python.
        PyEval_RestoreThread(thread);
        throw;
    }
    PyEval_RestoreThread(thread);

    PyObject* value = value_.load(std::memory_order_acquire);
    if (value != nullptr) return value;  // another thread filled it while we waited

    // The fill runs Python code; however it ends, the slot names no filler afterwards.
    struct Filling {
        std::atomic<std::thread::id>& filler;
        ~Filling() { filler.store(std::thread::id(), std::memory_order_relaxed); }
    } filling{filler_};
    filler_.store(self, std::memory_order_relaxed);
    PyObject* made = fill(context);
    if (made == nullptr) return nullptr;

    PyObject* expected = nullptr;
    if (!value_.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
        Py_DECREF(made);  // a re-entrant fill of our own got there first
        return expected;
    }
    return made;
}

// Imports the module and looks up the attribute on first use, then serves the class from the slot.
// The import can run Python code that comes back to this same slot, the case fill_slow handles by
// filling again. A failed import, a missing attribute or a value that is not a type leaves the
// slot empty and the error pending.
PyObject* CachedClass::get() {
    return slot_.get([this]() -> PyObject* {
        Ref module_name = Ref::steal(PyUnicode_FromString(module_));
        if (!module_name) return nullptr;
        Ref module = Ref::steal(PyImport_Import(module_name.get()));
        if (!module) return nullptr;
        Ref value = Ref::steal(PyObject_GetAttrString(module.get(), attribute_));
        if (!value) return nullptr;
        if (!PyType_Check(value.get())) {
            type_mismatch(value.get(), reinterpret_cast<PyObject*>(&PyType_Type));
            return nullptr;
        }
        // Hands the owned reference to the slot; without the release, Ref would drop it on return.
        return value.release();
    });
}

CachedClass GARBLED_ERROR{"kavlo.errors", "GarbledError"};
CachedClass INCOMPLETE_ERROR{"kavlo.errors", "IncompleteError"};
CachedClass TRAILING_BYTES_ERROR{"kavlo.errors", "TrailingBytesError"};
CachedClass TOO_LARGE_TO_INDEX_ERROR{"kavlo.errors", "TooLargeToIndexError"};
CachedClass SEQUENCE{"collections.abc", "Sequence"};

namespace {

// Each slot holds one interned string or class, created at first use. The accessors below return
// borrowed references, so callers must not decrement them.
OnceSlot all_slot;
OnceSlot name_slot;
OnceSlot add_note_slot;
OnceSlot internal_error_slot;

}  // namespace

PyObject* name_all() {
    return all_slot.get([] { return PyUnicode_InternFromString("__all__"); });
}
PyObject* name_name() {
    return name_slot.get([] { return PyUnicode_InternFromString("__name__"); });
}
PyObject* name_add_note() {
    return add_note_slot.get([] { return PyUnicode_InternFromString("add_note"); });
}

PyObject* internal_error_class() {
    // Derived directly from BaseException so that `except Exception` lets it through.
    return internal_error_slot.get([]() -> PyObject* {
        constexpr const char* KEY = "kavlo._core.InternalError";
        // The interpreter's own dict acts as a registry, so that a second slot asking under the
        // same key finds this class instead of making a namesake that `except` would not match.
        // Without a dict the class is made for this slot alone.
        PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());
        if (state == nullptr) return PyErr_NewException("kavlo._core.InternalError", PyExc_BaseException, nullptr);
        // The dict lends its reference while the slot expects to own one, hence the new reference.
        if (PyObject* known = PyDict_GetItemString(state, KEY)) return Py_NewRef(known);
        PyObject* made = PyErr_NewException("kavlo._core.InternalError", PyExc_BaseException, nullptr);
        if (made == nullptr) return nullptr;
        // Made while nothing else could run Python code, unless the collector ran a finalizer.
        if (PyObject* known = PyDict_GetItemString(state, KEY)) {
            Py_DECREF(made);
            return Py_NewRef(known);
        }
        // The dict takes its own reference, leaving the one from creation for the slot. If storing
        // fails, the class is dropped, so no unregistered class gets cached.
        if (PyDict_SetItemString(state, KEY, made) < 0) {
            Py_DECREF(made);
            return nullptr;
        }
        return made;
    });
}

// Builds the type from its spec without a lock. Two creators may both get this far; the exchange
// picks one, the loser's type is released by `made`, and both return the winner.
PyObject* ClassSlot::create() {
    Ref made = Ref::steal(PyType_FromSpec(layout_));
    if (!made) {
        // The original error is taken out first, because PyErr_Format would replace it. It then
        // becomes the cause of the RuntimeError, so the traceback shows both.
        PyObject* cause = PyErr_GetRaisedException();
        PyErr_Format(PyExc_RuntimeError, "An error occurred while initializing class %s", name_);
        PyObject* error = PyErr_GetRaisedException();
        PyException_SetCause(error, cause);  // steals `cause`
        PyErr_SetRaisedException(error);
        return nullptr;
    }
    PyObject* expected = nullptr;
    if (!value_.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) return expected;
    return made.release();  // lives for the process
}

// ---- arguments --------------------------------------------------------------------------

namespace {

// With owner "Box" and name "put" this gives "Box.put()"; with no owner, "put()".
std::string display_name(const CallSignature& signature) {
    std::string text;
    if (signature.owner != nullptr) {
        text += signature.owner;
        text += '.';
    }
    text += signature.name;
    text += "()";
    return text;
}

// For two positional parameters and three arguments: "f() takes 2 positional arguments but 3 were
// given". Like the helpers below it returns false, so a parser can raise and leave in one
// statement.
bool too_many_positional(const CallSignature& signature, std::size_t given) {
    const std::string text = display_name(signature) + " takes " + std::to_string(signature.positional.size()) +
                             " positional arguments but " + std::to_string(given) + " " +
                             (given == 1 ? "was" : "were") + " given";
    PyErr_SetString(PyExc_TypeError, text.c_str());
    return false;
}

bool unexpected_keyword(const CallSignature& signature, PyObject* keyword) {
    // The display name becomes part of the format string, so owner and name must contain no
    // percent sign. The keyword itself is filled in by %U.
    const std::string text = display_name(signature) + " got an unexpected keyword argument '%U'";
    PyErr_Format(PyExc_TypeError, text.c_str(), keyword);
    return false;
}

bool multiple_values(const CallSignature& signature, const char* parameter) {
    const std::string text = display_name(signature) + " got multiple values for argument '" + parameter + "'";
    PyErr_SetString(PyExc_TypeError, text.c_str());
    return false;
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
std::string quoted_list(std::span<const char* const> names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // For three names the separators are ", " before the second and ", and " before the third;
        // for two names it is " and " alone.
        if (i > 0) text += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        text += '\'';
        text += names[i];
        text += '\'';
    }
    return text;
}

bool missing(const CallSignature& signature, const char* kind, std::span<const char* const> names) {
    const std::string text = display_name(signature) + " missing " + std::to_string(names.size()) + " required " +
                             kind + " " + (names.size() == 1 ? "argument" : "arguments") + ": " +
                             quoted_list(names);
    PyErr_SetString(PyExc_TypeError, text.c_str());
    return false;
}

// Index of the slot a keyword names (keyword-only first, then positional), or -1. Matched by
// UTF-8 text, so keyword names need not be interned.
std::ptrdiff_t keyword_slot(const CallSignature& signature, PyObject* keyword) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(keyword, &size);
    if (utf8 == nullptr) {
        PyErr_Clear();  // not encodable, so it names no parameter of ours
        return -1;
    }
    const std::string_view text(utf8, static_cast<std::size_t>(size));
    const std::size_t positional = signature.positional.size();
    for (std::size_t i = 0; i < signature.keyword_only.size(); ++i) {
        // Slots are laid out with the positional parameters first and the keyword-only ones after
        // them. With two positional parameters, the first keyword-only one is slot 2.
        if (text == signature.keyword_only[i].name) return static_cast<std::ptrdiff_t>(positional + i);
    }
    for (std::size_t i = 0; i < positional; ++i) {
        if (text == signature.positional[i]) return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
}

const char* slot_name(const CallSignature& signature, std::size_t slot) {
    const std::size_t positional = signature.positional.size();
    return slot < positional ? signature.positional[slot] : signature.keyword_only[slot - positional].name;
}

bool bind_keyword(const CallSignature& signature, PyObject* keyword, PyObject* value, std::span<PyObject*> slots) {
    const std::ptrdiff_t slot = keyword_slot(signature, keyword);
    if (slot < 0) return unexpected_keyword(signature, keyword);
    const auto index = static_cast<std::size_t>(slot);
    // A filled slot means that a positional argument or an earlier keyword already supplied this
    // parameter, as in f(1, a=1) where `a` comes first.
    if (slots[index] != nullptr) return multiple_values(signature, slot_name(signature, index));
    // The reference is borrowed from the caller's arguments, so the slots are valid only as long
    // as those are.
    slots[index] = value;
    return true;
}

// Prepares the slots but copies no arguments; the parsers do that once this succeeds. The count
// check is what keeps their copy loops within the positional slots. Null marks a parameter that
// was not given.
bool bind_positional(const CallSignature& signature, std::size_t given, std::span<PyObject*> slots) {
    if (slots.size() != signature.slot_count()) kavlo::message::fail_internal("argument slots do not match signature");
    for (PyObject*& slot : slots) slot = nullptr;
    if (given > signature.positional.size()) return too_many_positional(signature, given);
    return true;
}

bool check_required(const CallSignature& signature, std::span<PyObject*> slots) {
    // Collects up to sixteen names, which bounds both the count and the list in the message.
    // Missing positional parameters are reported first, and keyword-only ones are looked at when
    // no positional one is missing, so the array can serve both loops.
    const char* names[16];
    std::size_t count = 0;
    for (std::size_t i = 0; i < signature.required_positional && count < std::size(names); ++i) {
        if (slots[i] == nullptr) names[count++] = signature.positional[i];
    }
    if (count > 0) return missing(signature, "positional", {names, count});
    const std::size_t positional = signature.positional.size();
    for (std::size_t i = 0; i < signature.keyword_only.size() && count < std::size(names); ++i) {
        if (signature.keyword_only[i].required && slots[positional + i] == nullptr) {
            names[count++] = signature.keyword_only[i].name;
        }
    }
    if (count > 0) return missing(signature, "keyword-only", {names, count});
    return true;
}

}  // namespace

// Parses the vectorcall layout, in which keyword values follow the positional ones in `args`. With
// nargs 2 and kwnames ("c",), the value of `c` is args[2]. `nargs` must be the plain count,
// without the vectorcall offset flag.
bool parse_vectorcall_slow(const CallSignature& signature, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames, std::span<PyObject*> slots) {
    const auto given = static_cast<std::size_t>(nargs);
    if (!bind_positional(signature, given, slots)) return false;
    for (std::size_t i = 0; i < given; ++i) slots[i] = args[i];
    if (kwnames != nullptr) {
        const Py_ssize_t count = PyTuple_Size(kwnames);
        for (Py_ssize_t i = 0; i < count; ++i) {
            if (!bind_keyword(signature, PyTuple_GetItem(kwnames, i), args[nargs + i], slots)) return false;
        }
    }
    return check_required(signature, slots);
}

// The same binding for the classic tuple and dict convention. Either container may be null,
// meaning no arguments of that kind.
bool parse_tuple_and_dict(const CallSignature& signature, PyObject* args, PyObject* kwargs,
                          std::span<PyObject*> slots) {
    const std::size_t given = args == nullptr ? 0 : static_cast<std::size_t>(PyTuple_Size(args));
    if (!bind_positional(signature, given, slots)) return false;
    for (std::size_t i = 0; i < given; ++i) slots[i] = PyTuple_GetItem(args, static_cast<Py_ssize_t>(i));
    if (kwargs != nullptr) {
        Py_ssize_t position = 0;
        PyObject* keyword = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &position, &keyword, &value)) {
            if (!bind_keyword(signature, keyword, value, slots)) return false;
        }
    }
    return check_required(signature, slots);
}

Result<std::uint32_t> u32_out_of_range() {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return Error::pending();
}

Error note_argument_error(const char* name) {
    // Since 3.12 the pending error is already an exception object, so there is no
    // normalisation to wait for; keeping the lock also keeps other threads out of the call.
    PyObject* error = PyErr_GetRaisedException();
    if (error == nullptr) return Error::pending();
    PyObject* add_note = name_add_note();
    Ref note = Ref::steal(PyUnicode_FromFormat("while processing '%s'", name));
    if (add_note != nullptr && note) {
        PyObject* call_args[] = {error, note.get()};
        // The count of two includes the receiver, `error`. The flag permits the callee to
        // overwrite the first array element for a while, which is harmless because `error` is also
        // held in its own variable.
        Ref result = Ref::steal(PyObject_VectorcallMethod(
            add_note, call_args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    }
    PyErr_Clear();  // a failing add_note (or note) is discarded
    PyErr_SetRaisedException(error);
    return Error::pending();
}

// Produces texts such as "'str' object is not an instance of 'int | bytes'", joining the expected
// names with bars. The items of `expected` must be type objects, as they are cast unchecked. If a
// name cannot be read, that lookup's error is left pending instead. The handler on the whole
// function turns a failed string allocation into MemoryError.
Error type_mismatch(PyObject* object, std::span<PyObject* const> expected) try {
    std::string expected_text;
    for (PyObject* cls : expected) {
        Ref name = Ref::steal(PyType_GetQualName(reinterpret_cast<PyTypeObject*>(cls)));
        Py_ssize_t size = 0;
        const char* utf8 = name ? PyUnicode_AsUTF8AndSize(name.get(), &size) : nullptr;
        if (utf8 == nullptr) return Error::pending();
        if (!expected_text.empty()) expected_text += " | ";
        expected_text.append(utf8, static_cast<std::size_t>(size));
    }
    if (object == Py_None) {
        PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected_text.c_str());
        return Error::pending();
    }
    Ref type_name = Ref::steal(PyType_GetQualName(Py_TYPE(object)));
    if (!type_name) return Error::pending();
    PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", type_name.get(), expected_text.c_str());
    return Error::pending();
} catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return Error::pending();
}

Status refuse_subinterpreters(PyObject* module) {
    // The main interpreter has id 0. The slots in this layer are process-wide, so a second
    // interpreter would otherwise share Python objects made in the first.
    if (PyInterpreterState_GetID(PyInterpreterState_Get()) == 0) [[likely]] return Done{};
    const char* name = PyModule_GetName(module);
    if (name == nullptr) return Error::pending();
    PyErr_Format(PyExc_ImportError,
                 "%s runs in the main interpreter only, not in a subinterpreter "
                 "(under mod_wsgi, use WSGIApplicationGroup %%{GLOBAL})",
                 name);
    return Error::pending();
}

Status open_module(PyObject* module) {
    // Before any process-wide object is touched.
    if (Status s = refuse_subinterpreters(module); !s.ok()) return s;
    return check_build_stamp(module);
}

Status add_class(PyObject* module, const char* name, PyObject* value) {
    // A null value means that creating the class failed and left its error pending, so it is
    // passed on. AddObjectRef takes its own reference and leaves the caller's intact, which
    // matters for classes owned by a slot.
    if (value == nullptr || PyModule_AddObjectRef(module, name, value) < 0) return Error::pending();
    return Done{};
}

// An exec function for the interpreter check alone, without the build stamp check that open_module
// adds.
int exec_refusing_subinterpreters(PyObject* module) {
    return guard([&] { return refuse_subinterpreters(module); });
}

}  // namespace kavlo::ext
