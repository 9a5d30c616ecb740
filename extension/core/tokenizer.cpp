// The Python Tokenizer class: checks that a bytes object is exactly one frame and splits it.
#include <algorithm>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/binding.hpp"
#include "classes.hpp"

namespace kavlo::ext {

using kavlo::message::Tokenizer;

namespace {

namespace core = kavlo::message;

// The allocator gives raw memory to C++: new_body constructs `tokenizer` in place and dealloc
// destroys it by hand, so nothing may fail between allocation and construction.
struct TokenizerObject {
    PyObject_HEAD
    Tokenizer tokenizer;
};

// A length hint larger than this only sizes the first allocation; the list still grows.
constexpr std::size_t MAX_RESERVED_TAGS = 4096;

// Reads the tags through the iterator protocol, keeping their order and any duplicates: [95, 96,
// 95] gives three elements. The first item that is not a 32-bit unsigned int ends the conversion,
// and the tags gathered so far are dropped.
Result<std::vector<std::uint32_t>> convert_tags(PyObject* value) {
    if (PyType_GetFlags(Py_TYPE(value)) & Py_TPFLAGS_UNICODE_SUBCLASS) {
        // A str passes the sequence check below, so it is refused first.
        PyErr_SetString(PyExc_TypeError, "a 'str' object cannot be taken as a list of tags");
        return Error::pending();
    }
    // This check wants indexing by position, so a set, a generator or a dict is refused although
    // each could be iterated.
    if (!PySequence_Check(value)) {
        PyObject* sequence = SEQUENCE.get();
        if (sequence == nullptr) {
            // The lookup's own error is reported here, because fail_internal leaves the function
            // with a different failure.
            PyErr_WriteUnraisable(nullptr);
            core::fail_internal("collections.abc.Sequence is not available");
        }
        return type_mismatch(value, sequence);
    }
    std::vector<std::uint32_t> tags;
    const Py_ssize_t length = PyObject_Size(value);
    if (length < 0) {
        PyErr_Clear();  // the length only sizes the result
    } else {
        // A length of 10 reserves 10 places and one of 1,000,000 reserves 4096, so a false __len__
        // cannot force a huge allocation. The cast is sound because negative lengths took the
        // other branch.
        tags.reserve(std::min(static_cast<std::size_t>(length), MAX_RESERVED_TAGS));
    }
    Ref iterator = Ref::steal(PyObject_GetIter(value));
    if (!iterator) return Error::pending();
    // PyIter_Next gives null both at the end and on an error, so the loop stops alike for both and
    // the PyErr_Occurred test after it tells them apart.
    while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
        Result<std::uint32_t> tag = extract_u32(item.get());
        if (!tag.ok()) return Error::pending();
        tags.push_back(tag.value());
        item.reset();  // the caller's objects may run Python code as they go
    }
    if (PyErr_Occurred() != nullptr) return Error::pending();
    iterator.reset();
    return tags;
}

constexpr KeywordOnly NEW_KEYWORDS[] = {{"extra_length_tags", false}};
// There are no positional parameters, so slot 0 is extra_length_tags, null when the caller leaves
// it out.
constexpr CallSignature NEW{"Tokenizer", "__new__", {}, 0, NEW_KEYWORDS};

Result<Ref> new_body(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    std::array<PyObject*, NEW.slot_count()> slots;
    if (!parse_tuple_and_dict(NEW, args, kwargs, slots)) return Error::pending();
    // The tokenizer is complete before the instance is allocated. A bad tag therefore never leaves
    // an instance whose dealloc would destroy a member that was not constructed.
    Result<Tokenizer> tokenizer = tokenizer_from_argument(slots[0]);
    if (!tokenizer.ok()) return std::move(tokenizer.error());
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (self == nullptr) return Error::pending();
    new (&reinterpret_cast<TokenizerObject*>(self)->tokenizer) Tokenizer(std::move(tokenizer.value()));
    return Ref::steal(self);
}

PyObject* tokenizer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard([&] { return new_body(type, args, kwargs); });
}

constexpr const char* TOKENIZE_POSITIONAL[] = {"data"};
constexpr CallSignature TOKENIZE{"Tokenizer", "tokenize", TOKENIZE_POSITIONAL, 1, {}};

// The exception for a core TokenizeError, raised by the guard from its kavlo.errors class.
KAVLO_COLD Error tokenize_error(const core::TokenizeError& error) {
    // One overload for each kind of error: std::visit does not compile if the variant gains an
    // alternative that no overload accepts.
    struct Visitor {
        Error operator()(const core::TokenizeGarbled& garbled) const {
            const std::string_view name = core::reason_name(garbled.reason);
            Ref text = created(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
            return Error::raise(GARBLED_ERROR, created(PyTuple_Pack(1, text.get())));
        }
        Error operator()(const core::TokenizeIncomplete&) const { return Error::raise(INCOMPLETE_ERROR); }
        Error operator()(const core::TrailingBytes& trailing) const {
            // The frame length travels as a one-element tuple of exception arguments, so a length
            // of 120 becomes (120,).
            Ref length = created(PyLong_FromUnsignedLongLong(trailing.frame_length));
            return Error::raise(TRAILING_BYTES_ERROR, created(PyTuple_Pack(1, length.get())));
        }
        Error operator()(const core::TooLargeToIndex&) const { return Error::raise(TOO_LARGE_TO_INDEX_ERROR); }
    };
    return std::visit(Visitor{}, error);
}

Result<Ref> tokenize_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::array<PyObject*, TOKENIZE.slot_count()> slots;
    if (!parse_arguments(TOKENIZE, args, nargs, kwnames, slots)) return Error::pending();
    Result<ByteView> data = bytes_argument(slots[0]);
    if (!data.ok()) return note_argument_error("data");
    // The tokenizer is only read, through a const reference, so calls need no exclusive-use flag
    // like the one MessageStream holds.
    const Tokenizer& tokenizer = reinterpret_cast<TokenizerObject*>(self)->tokenizer;
    // The message is split from a copy of the argument's bytes, so it does not depend on the
    // caller's object staying alive.
    auto outcome = tokenizer.tokenize(core::SharedBytes::copy_of(data.value()));
    if (auto* message = std::get_if<core::RawMessage>(&outcome)) [[likely]] return make_raw_message(std::move(*message));
    // The outcome holds either a message or an error, so once the message test fails this pointer
    // cannot be null.
    return tokenize_error(*std::get_if<core::TokenizeError>(&outcome));
}

PyObject* tokenize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] { return tokenize_body(self, args, nargs, kwnames); });
}

void dealloc(PyObject* self) {
    // The destructor must run before free_instance, which gives back the memory the tokenizer
    // lives in.
    guard_dealloc([&] { reinterpret_cast<TokenizerObject*>(self)->tokenizer.~Tokenizer(); });
    free_instance(self);
}

PyMethodDef methods[] = {
    {"tokenize", as_slot<PyCFunction>(&tokenize), METH_FASTCALL | METH_KEYWORDS, "tokenize($self, data)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("Tokenizer(*, extra_length_tags=...)\n--\n\n")},
    {Py_tp_new, as_slot<void*>(&tokenizer_new)},
    {Py_tp_dealloc, as_slot<void*>(&dealloc)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE Python code cannot subclass it, so the type passed to new_body is
// this class itself.
PyType_Spec type_layout = {
    "kavlo._core.Tokenizer",
    sizeof(TokenizerObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    slots,
};

ClassSlot tokenizer_slot{"Tokenizer", &type_layout};

}  // namespace

PyObject* tokenizer_class() { return tokenizer_slot.get(); }

// Shared by the constructors of Tokenizer and MessageStream, so both accept the same tags. An
// omitted argument and an empty list both mean no extra tags, while None is not null and is
// refused by convert_tags as a non-sequence.
Result<Tokenizer> tokenizer_from_argument(PyObject* extra_length_tags) {
    if (extra_length_tags == nullptr) return Tokenizer::with_extra_length_tags({});
    Result<std::vector<std::uint32_t>> tags = convert_tags(extra_length_tags);
    if (!tags.ok()) return note_argument_error("extra_length_tags");
    return Tokenizer::with_extra_length_tags(tags.value());
}

}  // namespace kavlo::ext
