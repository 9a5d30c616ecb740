// The binding layer between the core and CPython: references, the entry guard, arguments, lookups.
//
// Writing an entry point (every Python-callable body goes through `guard`):
//
//   constexpr const char* FEED_POSITIONAL[] = {"data"};
//   constexpr CallSignature FEED{"MessageStream", "feed", FEED_POSITIONAL, 1, {}};
//
//   Result<Ref> feed_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
//       std::array<PyObject*, FEED.slot_count()> slots;      // borrowed, null when not given
//       if (!parse_arguments(FEED, args, nargs, kwnames, slots)) return Error::pending();
//       Result<ByteView> data = bytes_argument(slots[0]);     // or extract_u32 and friends
//       if (!data.ok()) return note_argument_error("data");   // adds "while processing 'data'"
//       ... call the core; make results with `created(PyBytes_From...(...))` ...
//       return Error::raise(INCOMPLETE_ERROR);               // a kavlo.errors class, raised by the guard
//   }
//   PyObject* feed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
//       return guard([&] { return feed_body(self, args, nargs, kwnames); });
//   }
//
// A body returns a value or an Error: either a Python exception already set (Error::pending) or
// a kavlo.errors class to raise with stored arguments (Error::raise). Broken invariants throw
// kavlo::message::InternalError, which the guard turns into the internal-error exception;
// std::bad_alloc becomes MemoryError. Raw PyObject* are borrowed; owned references are Ref.
// Deallocation bodies run in guard_dealloc, which reports failures to sys.unraisablehook.
//
// Daemon threads at interpreter exit: a thread that takes the interpreter lock back once the
// interpreter is finalizing is ended by pthread_exit, which unwinds its stack with a forced
// unwind (abi::__forced_unwind). Any call that may run Python code (calls, imports, raising,
// even an allocation that starts a collection) is such a point. So entry points and the
// functions they reach are not noexcept (a noexcept frame turns that unwind into
// std::terminate), the guards rethrow it untouched, and nothing that runs during it calls into
// the interpreter: the thread no longer holds the lock, so Ref lets go of nothing once the
// interpreter is finalizing.
#pragma once

#include <Python.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "kavlo/message/bytes.hpp"
#include "kavlo/message/internal_error.hpp"
#include "kavlo/portability.hpp"
#if KAVLO_HAS_FORCED_UNWIND
#include <cxxabi.h>
#endif

namespace kavlo::ext {

// What a catch-all handler must let pass: the unwind of a thread that is being ended. Where the
// C++ runtime has no such unwind, a type that nothing throws keeps one spelling of the guards.
#if KAVLO_HAS_FORCED_UNWIND
using ForcedUnwind = abi::__forced_unwind;
#else
struct ForcedUnwind {};
#endif

using kavlo::message::ByteView;

// An owned (strong) reference. A raw PyObject* anywhere else in this layer is borrowed.
class Ref {
public:
    Ref() noexcept = default;
    static Ref steal(PyObject* object) noexcept { return Ref(object); }
    static Ref borrow(PyObject* object) noexcept {
        Py_XINCREF(object);
        return Ref(object);
    }
    Ref(Ref&& other) noexcept : object_(other.release()) {}
    Ref& operator=(Ref&& other) noexcept {
        Ref old(std::exchange(object_, other.release()));
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    // From the moment the interpreter is finalizing, a thread here may be unwinding without the
    // lock: the reference is left, as the interpreter itself leaves what remains at exit.
    ~Ref() {
        if (object_ != nullptr && Py_IsInitialized()) [[likely]] Py_DECREF(object_);
    }
    // Lets go now, on the ordinary path: for objects whose release may run Python code (a
    // caller's iterator or items), so that a forced unwind starting there meets no noexcept frame.
    void reset() {
        if (PyObject* object = std::exchange(object_, nullptr)) Py_DECREF(object);
    }

    PyObject* get() const noexcept { return object_; }
    PyObject* release() noexcept { return std::exchange(object_, nullptr); }
    explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    explicit Ref(PyObject* object) noexcept : object_(object) {}
    PyObject* object_ = nullptr;
};

// The null-object rule for calls that create a Python object (bytes, str, int, list, tuple):
// a null result sends the pending error to sys.unraisablehook and throws the internal failure
// "PyObject pointer is null".
[[noreturn]] void null_object();
inline Ref created(PyObject* object) {
    if (object == nullptr) [[unlikely]] null_object();
    return Ref::steal(object);
}
inline Ref bytes_from(ByteView bytes) {
    return created(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<Py_ssize_t>(bytes.size())));
}

// A process-wide object made on first use and kept for the life of the process. Waiting for
// another thread's fill happens with the interpreter lock released; the filling thread takes
// the lock back before it runs Python code. A failed fill leaves the slot empty for a retry,
// and a thread that re-enters its own fill (say, through the import it runs) fills again
// without waiting on itself.
class OnceSlot {
public:
    constexpr OnceSlot() noexcept = default;

    // The object (borrowed), or null with an exception set. `fill` returns a new reference or
    // null with an exception set.
    template <class Fill>
    PyObject* get(Fill&& fill) {
        PyObject* value = value_.load(std::memory_order_acquire);
        if (value != nullptr) [[likely]] return value;
        return fill_slow(
            [](void* context) -> PyObject* { return (*static_cast<std::remove_reference_t<Fill>*>(context))(); },
            &fill);
    }

private:
    PyObject* fill_slow(PyObject* (*fill)(void*), void* context);

    std::atomic<PyObject*> value_{nullptr};
    std::atomic<std::thread::id> filler_{};
    std::mutex mutex_;
};

// A class from another module, imported and checked on first use, then never refreshed.
class CachedClass {
public:
    constexpr CachedClass(const char* module, const char* attribute) noexcept
        : module_(module), attribute_(attribute) {}

    // The class (borrowed), or null with the lookup's error set.
    PyObject* get();

private:
    const char* module_;
    const char* attribute_;
    OnceSlot slot_;
};

// The kavlo.errors classes raised through the guard, and collections.abc.Sequence.
extern CachedClass GARBLED_ERROR;
extern CachedClass INCOMPLETE_ERROR;
extern CachedClass TRAILING_BYTES_ERROR;
extern CachedClass TOO_LARGE_TO_INDEX_ERROR;
extern CachedClass SEQUENCE;

// Interned attribute names (borrowed; null with an exception set).
PyObject* name_all();
PyObject* name_name();
PyObject* name_add_note();

// A new instance of `cls` whose own fields the caller then constructs in place, for classes of
// fixed size that the cyclic collector does not track and that hold no Python references. Such
// an instance is one PyObject_Malloc block with its header set (which takes a reference to the
// class): what the class's tp_alloc (PyType_GenericAlloc) hands out too, less the zero fill and
// the generic new-object path around it. A stream makes one for every message, so the shorter
// path counts. Either way the class's tp_free gives the block back, so deallocation never needs
// to know which of the two made an instance. Null with MemoryError set.
inline PyObject* new_instance(PyObject* cls) {
    return PyObject_New(PyObject, reinterpret_cast<PyTypeObject*>(cls));
}

// A failure that is not internal, on its way to the guard.
class Error {
public:
    // A Python exception is already set.
    static Error pending() noexcept { return Error(nullptr, Ref()); }
    // Raise `cls` with positional `args` (a tuple, or empty for none) when the guard runs.
    static Error raise(CachedClass& cls, Ref args = Ref()) noexcept { return Error(&cls, std::move(args)); }

    // Makes this the interpreter's current exception.
    void set();

private:
    Error(CachedClass* cls, Ref args) noexcept : cls_(cls), args_(std::move(args)) {}
    CachedClass* cls_;
    Ref args_;
};

struct Done {};

// A value or an Error.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) noexcept(std::is_nothrow_move_constructible_v<T>) : state_(std::move(value)) {}
    Result(Error error) noexcept : state_(std::move(error)) {}

    bool ok() const noexcept { return state_.index() == 0; }
    T& value() noexcept { return *std::get_if<0>(&state_); }
    Error& error() noexcept { return *std::get_if<1>(&state_); }

private:
    std::variant<T, Error> state_;
};

using Status = Result<Done>;

// Cold paths of the guard: set the exception and return the failure value.
KAVLO_COLD KAVLO_NOINLINE void fail(Error& error);
KAVLO_COLD KAVLO_NOINLINE void fail_exception();  // inside a catch handler
KAVLO_COLD KAVLO_NOINLINE void fail_pending();     // SystemError when none is set

// The entry guard. The body returns Result<Ref> (functions, methods, getters, constructors;
// gives PyObject*) or Status (the module's execution step; gives 0 or -1). A forced unwind
// passes through untouched: the thread is ending and holds no lock to report anything with.
template <class Body>
auto guard(Body&& body) {
    using Out = decltype(body());
    if constexpr (std::is_same_v<Out, Status>) {
        try {
            Status status = body();
            if (status.ok()) [[likely]] return 0;
            fail(status.error());
        } catch (ForcedUnwind&) {
            throw;
        } catch (...) {
            fail_exception();
        }
        return -1;
    } else {
        static_assert(std::is_same_v<Out, Result<Ref>>, "a body returns Result<Ref> or Status");
        try {
            Result<Ref> result = body();
            if (result.ok()) [[likely]] {
                if (PyObject* object = result.value().release()) [[likely]] return object;
                fail_pending();
            } else {
                fail(result.error());
            }
        } catch (ForcedUnwind&) {
            throw;
        } catch (...) {
            fail_exception();
        }
        return static_cast<PyObject*>(nullptr);
    }
}

// The deallocation variant: a failure goes to sys.unraisablehook; an exception that was already
// pending when deallocation began is kept. A forced unwind passes, as in `guard`.
KAVLO_COLD KAVLO_NOINLINE void fail_unraisable();
template <class Body>
void guard_dealloc(Body&& body) {
    try {
        body();
    } catch (ForcedUnwind&) {
        throw;
    } catch (...) {
        fail_unraisable();
    }
}

// The last steps of every deallocation, after the core object is destroyed: the type's free
// routine, then the instance's reference to its heap type.
void free_instance(PyObject* self) noexcept;
// The same with the free routine already at hand: for a class that cannot be subclassed, every
// instance's type is the class itself, so its Py_tp_free slot can be looked up once.
inline void free_instance(PyObject* self, freefunc free) noexcept {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(self));
    free(self);
    Py_DECREF(type);
}

// Class objects, cached classes and one-time slots are process-wide: a second interpreter would
// share the main one's, or leave them pointing into itself once it is gone. So every module of
// the package runs in the main interpreter only. Its slots declare
// Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED, which refuses isolated subinterpreters, and its
// execution step starts with refuse_subinterpreters, since legacy ones (Py_NewInterpreter, as
// embedders such as mod_wsgi make them) skip that check: ImportError "<module> runs in the main
// interpreter only, ..." anywhere but the main interpreter.
Status refuse_subinterpreters(PyObject* module);
// The execution step of a module that has nothing else to do at import.
int exec_refusing_subinterpreters(PyObject* module);

// kavlo._core's execution step leaves its build stamp for the other modules (build_stamp.cpp);
// theirs imports kavlo._core and refuses, with ImportError, one from another build.
Status publish_build_stamp();
Status check_build_stamp(PyObject* module);

// The opening of every module's execution step but _core's: refuse_subinterpreters, then
// check_build_stamp.
Status open_module(PyObject* module);
// Sets the module's `name` to `value`, a class a slot made (null when making it failed, with the
// error set).
Status add_class(PyObject* module, const char* name, PyObject* value);

// The internal-error exception class (borrowed), or null with an exception set. One class for
// every module of the package: the first module to need it makes it and leaves it in the
// interpreter's dict for extension state, where the others find it.
PyObject* internal_error_class();

// A process-wide heap type, created on first use with the interpreter lock held. Should that
// creation let another thread in and race, only the first published object is ever seen.
class ClassSlot {
public:
    constexpr ClassSlot(const char* name, PyType_Spec* layout) noexcept : name_(name), layout_(layout) {}

    // The class (borrowed), or null with RuntimeError "An error occurred while initializing
    // class <name>" set, its __cause__ the underlying error.
    PyObject* get() {
        PyObject* value = value_.load(std::memory_order_acquire);
        if (value != nullptr) [[likely]] return value;
        return create();
    }

private:
    PyObject* create();

    const char* name_;
    PyType_Spec* layout_;
    std::atomic<PyObject*> value_{nullptr};
};

// Parameters of one entry point, for the argument parser.
struct KeywordOnly {
    const char* name;
    bool required;
};
struct CallSignature {
    const char* owner;  // null for module functions
    const char* name;
    std::span<const char* const> positional;
    std::size_t required_positional;
    std::span<const KeywordOnly> keyword_only;

    constexpr std::size_t slot_count() const noexcept { return positional.size() + keyword_only.size(); }
};

bool parse_vectorcall_slow(const CallSignature& signature, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames, std::span<PyObject*> slots);

// Binds a vectorcall to one borrowed slot per parameter (positional, then keyword-only; null
// when not given). False with the parser's TypeError set. Calls with positional arguments only
// never look at keyword matching.
template <std::size_t N>
[[nodiscard]] inline bool parse_arguments(const CallSignature& signature, PyObject* const* args,
                                          Py_ssize_t nargs, PyObject* kwnames, std::array<PyObject*, N>& slots) {
    const std::size_t given = static_cast<std::size_t>(nargs);
    if (kwnames == nullptr && N == signature.positional.size() && given >= signature.required_positional &&
        given <= N) [[likely]] {
        for (std::size_t i = 0; i < N; ++i) slots[i] = i < given ? args[i] : nullptr;
        return true;
    }
    return parse_vectorcall_slow(signature, args, nargs, kwnames, slots);
}

// The same for a constructor's argument tuple and keyword dictionary (either may be null).
[[nodiscard]] bool parse_tuple_and_dict(const CallSignature& signature, PyObject* args, PyObject* kwargs,
                                        std::span<PyObject*> slots);

// An int in 0 to 4294967295 through __index__; other errors are the interpreter's, a value out
// of range is OverflowError "out of range integral type conversion attempted".
KAVLO_COLD Result<std::uint32_t> u32_out_of_range();
inline Result<std::uint32_t> extract_u32(PyObject* object) {
    const long value = PyLong_AsLong(object);
    if (value == -1 && PyErr_Occurred() != nullptr) [[unlikely]] return Error::pending();
    if (value < 0 || static_cast<unsigned long>(value) > 0xFFFFFFFFul) [[unlikely]] return u32_out_of_range();
    return static_cast<std::uint32_t>(value);
}

// An argument read for its truth, as `if value:` reads it; `omitted` when the slot is empty.
inline Result<bool> flag_argument(PyObject* value, bool omitted) {
    if (value == nullptr) return omitted;
    const int truth = PyObject_IsTrue(value);
    if (truth < 0) [[unlikely]] return Error::pending();
    return truth != 0;
}

// Adds the note "while processing '<name>'" to the pending exception (a failing add_note is
// discarded) and returns it as the error. The interpreter lock stays held throughout.
KAVLO_COLD Error note_argument_error(const char* name);

// Sets TypeError "'<type>' object is not an instance of '<expected>'" ("'None' is not an
// instance of ..." for None); several expected classes are joined by " | ".
KAVLO_COLD Error type_mismatch(PyObject* object, std::span<PyObject* const> expected);
KAVLO_COLD inline Error type_mismatch(PyObject* object, PyObject* expected) {
    return type_mismatch(object, std::span<PyObject* const>(&expected, 1));
}

// Runs `work` with the interpreter lock released, so that other threads run meanwhile, and takes
// the lock back however `work` ends; gives what `work` gives. `work` must touch no Python object
// and call no Python API (pure C++ over buffers it owns or views it was given), and what it works
// on must be kept from other threads first, by a busy flag set while the lock is held. The lock
// is taken back in plain code and in a handler, never in a destructor: at interpreter exit,
// taking it back ends a daemon thread with a forced unwind, which a destructor (noexcept) would
// turn into std::terminate.
// The lock is taken back outside the handler's try block: a forced unwind that starts there must
// not reach the handler, which would take the lock back a second time (a second forced unwind
// while the first is caught: the C++ runtime aborts with "exception not rethrown").
template <class Work>
auto without_gil(Work&& work) -> std::invoke_result_t<Work&> {
    using Out = std::invoke_result_t<Work&>;
    static_assert(!std::is_reference_v<Out>, "without_gil gives values");
    PyThreadState* thread = PyEval_SaveThread();
    if constexpr (std::is_void_v<Out>) {
        try {
            work();
        } catch (...) {
            PyEval_RestoreThread(thread);
            throw;
        }
        PyEval_RestoreThread(thread);
    } else {
        std::optional<Out> result;
        try {
            result.emplace(work());
        } catch (...) {
            PyEval_RestoreThread(thread);
            throw;
        }
        PyEval_RestoreThread(thread);
        return std::move(*result);
    }
}

// The bytes of a `bytes` object or an instance of a bytes subclass (borrowed view, valid while
// the object lives); anything else is the type-mismatch error naming 'bytes'.
inline Result<ByteView> bytes_argument(PyObject* object) {
    if (PyBytes_Check(object)) [[likely]] {
        char* data = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(object, &data, &size) < 0) [[unlikely]] return Error::pending();
        return ByteView(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size));
    }
    return type_mismatch(object, reinterpret_cast<PyObject*>(&PyBytes_Type));
}

// The stand-in for SOH that a log reader's `delimiter` names: None (or the slot empty) and
// b"\x01" give an empty view, for SOH itself; other bytes must be non-empty and hold no SOH
// (ValueError otherwise). The view borrows the object, as bytes_argument does.
inline Result<ByteView> delimiter_argument(PyObject* value) {
    if (value == nullptr || value == Py_None) return ByteView{};
    Result<ByteView> bytes = bytes_argument(value);
    if (!bytes.ok()) return bytes;
    const ByteView text = bytes.value();
    if (text.size() == 1 && text[0] == 0x01) return ByteView{};
    for (const std::uint8_t b : text) {
        if (b == 0x01) [[unlikely]] {
            PyErr_SetString(PyExc_ValueError, "a delimiter that stands for SOH must not contain SOH");
            return Error::pending();
        }
    }
    if (text.empty()) [[unlikely]] {
        PyErr_SetString(PyExc_ValueError, "delimiter must not be empty");
        return Error::pending();
    }
    return text;
}

// Casts a C function of any entry-point signature to the slot/method pointer type.
template <class Target, class Function>
Target as_slot(Function* function) noexcept {
    return reinterpret_cast<Target>(reinterpret_cast<void (*)(void)>(function));
}

}  // namespace kavlo::ext
