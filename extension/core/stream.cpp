// The Python MessageStream and Garble classes: a core stream behind an exclusive-use flag, and its garble.
#include <atomic>
#include <cstdint>
#include <new>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "binding/binding.hpp"
#include "classes.hpp"
#include "kavlo/message/stream.hpp"

namespace kavlo::ext {

namespace {

namespace core = kavlo::message;

// ---- Garble ---------------------------------------------------------------------------------

struct GarbleObject {
    PyObject_HEAD
    core::SharedBytes bytes;  // never empty; shares the stream's storage
    core::GarbledReason reason;
};

GarbleObject* garble_of(PyObject* self) noexcept { return reinterpret_cast<GarbleObject*>(self); }

// A Python Garble sharing `garble`'s bytes, made with new_instance (the class refuses creation
// from Python). On failure nothing is taken from `garble`.
Result<Ref> make_garble(const core::StreamGarble& garble) {
    PyObject* cls = garble_class();
    if (cls == nullptr) return Error::pending();
    PyObject* self = new_instance(cls);
    if (self == nullptr) return Error::pending();
    new (&garble_of(self)->bytes) core::SharedBytes(garble.bytes);
    garble_of(self)->reason = garble.reason;
    return Ref::steal(self);
}

PyObject* garble_bytes(PyObject* self, void*) {
    return guard([&]() -> Result<Ref> { return bytes_from(garble_of(self)->bytes.view()); });
}

OnceSlot errors_module_name;
OnceSlot garbled_reason_name;

// kavlo.errors is imported on every read (the interpreter's module cache answers after the first),
// so a replaced or repaired module is seen at once; its errors reach the caller unchanged.
Result<Ref> reason_body(PyObject* self) {
    PyObject* module_name = errors_module_name.get([] { return PyUnicode_InternFromString("kavlo.errors"); });
    if (module_name == nullptr) return Error::pending();
    PyObject* attribute = garbled_reason_name.get([] { return PyUnicode_InternFromString("GarbledReason"); });
    if (attribute == nullptr) return Error::pending();

    Ref module = Ref::steal(PyImport_Import(module_name));
    if (!module) return Error::pending();
    Ref garbled_reason = Ref::steal(PyObject_GetAttr(module.get(), attribute));
    if (!garbled_reason) return Error::pending();
    const std::string_view name = core::reason_name(garble_of(self)->reason);
    Ref text = created(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    PyObject* call_args[] = {nullptr, text.get()};
    Ref reason = Ref::steal(
        PyObject_Vectorcall(garbled_reason.get(), call_args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!reason) return Error::pending();
    return reason;
}

PyObject* garble_reason(PyObject* self, void*) {
    return guard([&] { return reason_body(self); });
}

void garble_dealloc(PyObject* self) {
    guard_dealloc([&] { garble_of(self)->bytes.~SharedBytes(); });
    free_instance(self);
}

PyGetSetDef garble_getters[] = {
    {"bytes", &garble_bytes, nullptr, nullptr, nullptr},
    {"reason", &garble_reason, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot garble_slots[] = {
    {Py_tp_doc, const_cast<char*>("Bytes between messages that cannot begin one.")},
    {Py_tp_dealloc, as_slot<void*>(&garble_dealloc)},
    {Py_tp_getset, garble_getters},
    {0, nullptr},
};

PyType_Spec garble_spec = {
    "kavlo._core.Garble",
    sizeof(GarbleObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    garble_slots,
};

ClassSlot garble_slot{"Garble", &garble_spec};

// ---- MessageStream --------------------------------------------------------------------------

constexpr std::uintptr_t FREE = 0;
constexpr std::uintptr_t TAKEN = ~std::uintptr_t{0};

struct MessageStreamObject {
    PyObject_HEAD
    core::MessageStream stream;
    std::atomic<std::uintptr_t> flag;  // FREE, or TAKEN while one of the methods runs
};

MessageStreamObject* stream_of(PyObject* self) noexcept { return reinterpret_cast<MessageStreamObject*>(self); }

// Holds a stream's exclusive-use flag for one call and gives it back on every way out. Taking it
// never waits: with the interpreter lock held throughout, only a re-entrant call can find it taken.
// The same lock orders every access to the flag, and nothing between the test and the set can
// let it go (neither runs Python code), so a plain load and store take it: no locked
// read-modify-write instruction on every call.
class Borrow {
public:
    explicit Borrow(std::atomic<std::uintptr_t>& flag) noexcept : flag_(flag) {
        taken_ = flag_.load(std::memory_order_acquire) == FREE;
        if (taken_) [[likely]] flag_.store(TAKEN, std::memory_order_relaxed);
    }
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;
    ~Borrow() {
        if (taken_) flag_.store(FREE, std::memory_order_release);
    }
    bool taken() const noexcept { return taken_; }

private:
    std::atomic<std::uintptr_t>& flag_;
    bool taken_;
};

KAVLO_COLD Error takes_no_arguments(Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "MessageStream.next_message() takes no arguments (%zd given)", given);
    return Error::pending();
}

KAVLO_COLD Error already_borrowed() {
    PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
    return Error::pending();
}

constexpr KeywordOnly NEW_KEYWORDS[] = {{"extra_length_tags", false}};
constexpr CallSignature NEW{"MessageStream", "__new__", {}, 0, NEW_KEYWORDS};

Result<Ref> new_body(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    std::array<PyObject*, NEW.slot_count()> slots;
    if (!parse_tuple_and_dict(NEW, args, kwargs, slots)) return Error::pending();
    Result<core::Tokenizer> tokenizer = tokenizer_from_argument(slots[0]);
    if (!tokenizer.ok()) return std::move(tokenizer.error());
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (self == nullptr) return Error::pending();  // the tag list goes with `tokenizer`
    new (&stream_of(self)->stream) core::MessageStream(std::move(tokenizer.value()));
    new (&stream_of(self)->flag) std::atomic<std::uintptr_t>(FREE);
    return Ref::steal(self);
}

PyObject* message_stream_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard([&] { return new_body(type, args, kwargs); });
}

constexpr const char* FEED_POSITIONAL[] = {"data"};
constexpr CallSignature FEED{"MessageStream", "feed", FEED_POSITIONAL, 1, {}};

// Arguments are bound before the flag is taken, so a parser error never touches it.
Result<Ref> feed_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::array<PyObject*, FEED.slot_count()> slots;
    if (!parse_arguments(FEED, args, nargs, kwnames, slots)) return Error::pending();
    Borrow borrow(stream_of(self)->flag);
    if (!borrow.taken()) [[unlikely]] return already_borrowed();
    Result<ByteView> data = bytes_argument(slots[0]);
    if (!data.ok()) return note_argument_error("data");
    stream_of(self)->stream.feed(data.value());  // copies; on std::bad_alloc nothing was appended
    return Ref::borrow(Py_None);
}

PyObject* feed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] { return feed_body(self, args, nargs, kwnames); });
}

// Every step that can fail (scan, field split, the Python object) comes before the item leaves
// the buffer: a failed allocation loses nothing, and the next call yields the same item. A
// message, the common item, goes straight into its Python object, with no Result between.
Result<Ref> next_message_body(PyObject* self, Py_ssize_t nargs) {
    if (nargs != 0) [[unlikely]] return takes_no_arguments(nargs);
    Borrow borrow(stream_of(self)->flag);
    if (!borrow.taken()) [[unlikely]] return already_borrowed();
    core::MessageStream& stream = stream_of(self)->stream;
    PyObject* object = nullptr;
    const core::MessageStream::Take took = stream.take_message([&](core::RawMessage&& message) {
        object = new_raw_message(std::move(message));
        return object != nullptr;
    });
    if (took == core::MessageStream::Take::taken) [[likely]] return Ref::steal(object);
    if (took == core::MessageStream::Take::refused) return Error::pending();
    std::optional<core::MessageStream::Pending> pending = stream.peek_declined();
    if (!pending) return Ref::borrow(Py_None);
    if (auto* message = std::get_if<core::RawMessage>(&pending->item)) {  // a frame the scanner took
        object = new_raw_message(std::move(*message));
        if (object == nullptr) [[unlikely]] return Error::pending();
        stream.commit(*pending);
        return Ref::steal(object);
    }
    Result<Ref> garble = make_garble(*std::get_if<core::StreamGarble>(&pending->item));
    if (garble.ok()) stream.commit(*pending);
    return garble;
}

// A fast call without keywords, so that the interpreter's specialised call of a built-in
// reaches it directly; it refuses arguments itself, in the words the interpreter uses for a
// method that takes none (keywords the interpreter refuses before the call).
PyObject* next_message(PyObject* self, PyObject* const*, Py_ssize_t nargs) {
    return guard([&] { return next_message_body(self, nargs); });
}

#ifdef KAVLO_TEST_HOOKS
// Test builds only: calls `callable()` while holding the flag, so tests can re-enter the stream.
PyObject* while_borrowed(PyObject* self, PyObject* callable) {
    return guard([&]() -> Result<Ref> {
        Borrow borrow(stream_of(self)->flag);
        if (!borrow.taken()) return already_borrowed();
        Ref result = Ref::steal(PyObject_CallNoArgs(callable));
        if (!result) return Error::pending();
        return result;
    });
}
#endif

void message_stream_dealloc(PyObject* self) {
    guard_dealloc([&] { stream_of(self)->stream.~MessageStream(); });
    free_instance(self);
}

PyMethodDef message_stream_methods[] = {
    {"feed", as_slot<PyCFunction>(&feed), METH_FASTCALL | METH_KEYWORDS, "feed($self, data)\n--\n\n"},
    {"next_message", as_slot<PyCFunction>(&next_message), METH_FASTCALL, "next_message($self)\n--\n\n"},
#ifdef KAVLO_TEST_HOOKS
    {"_while_borrowed", as_slot<PyCFunction>(&while_borrowed), METH_O, nullptr},
#endif
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot message_stream_slots[] = {
    {Py_tp_doc, const_cast<char*>("MessageStream(*, extra_length_tags=...)\n--\n\n")},
    {Py_tp_new, as_slot<void*>(&message_stream_new)},
    {Py_tp_dealloc, as_slot<void*>(&message_stream_dealloc)},
    {Py_tp_methods, message_stream_methods},
    {0, nullptr},
};

PyType_Spec message_stream_spec = {
    "kavlo._core.MessageStream",
    sizeof(MessageStreamObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    message_stream_slots,
};

ClassSlot message_stream_slot{"MessageStream", &message_stream_spec};

}  // namespace

PyObject* garble_class() { return garble_slot.get(); }
PyObject* message_stream_class() { return message_stream_slot.get(); }

}  // namespace kavlo::ext
