// Fuzz target for the Python layer: an embedded interpreter runs Tokenizer, MessageStream, get,
// entries and Garble.reason on each input; any unexpected exception aborts.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// Runs with the interpreter's own checks; an AssertionError or the internal-error exception
// (derived from BaseException) escapes `one` and ends the run.
constexpr const char* HARNESS = R"PY(
import kavlo._core as core

try:
    import kavlo.errors as errors
    EXPECTED = (errors.GarbledError, errors.IncompleteError,
                errors.TrailingBytesError, errors.TooLargeToIndexError)
    HAVE_REASON = True
except ImportError:
    EXPECTED = (Exception,)
    HAVE_REASON = False

LIMIT = 1048576
TAGS = (8, 9, 10, 35, 0, 96, 9000, 4294967295)

def check_message(message, tokenizer):
    frame = message.bytes
    assert type(frame) is bytes and frame.startswith(b"8=FIX")
    entries = message.entries()
    first = {}
    for tag, value in entries:
        assert type(tag) is int and type(value) is bytes
        assert value in frame
        first.setdefault(tag, value)
    for tag in TAGS:
        assert message.get(tag) == first.get(tag)
    for tag, value in first.items():
        assert message.get(tag=tag) == value
    assert tokenizer.tokenize(frame).entries() == entries

def one(data):
    extra = [9000, 96] if data[:1] and data[0] & 1 else []
    tokenizer = core.Tokenizer(extra_length_tags=extra)
    try:
        message = tokenizer.tokenize(data)
    except EXPECTED:
        pass
    else:
        assert message.bytes == data
        check_message(message, tokenizer)

    stream = core.MessageStream(extra_length_tags=extra)
    step = 1 + (data[-1] if data else 0) % 97
    items = []
    fed = 0
    while fed < len(data):
        stream.feed(data[fed:fed + step])
        fed += step
        while (item := stream.next_message()) is not None:
            items.append(item)
    assert stream.next_message() is None
    del stream  # items outlive their stream

    out = bytearray()
    starts = set()  # where messages start, and where bytes inside one lie
    inside = set()
    for item in items:
        if type(item) is core.RawMessage:
            check_message(item, tokenizer)
            starts.add(len(out))
            inside.update(range(len(out) + 1, len(out) + len(item.bytes)))
        else:
            assert type(item) is core.Garble and item.bytes
            # No garble passes the start of a later "8=FIX".
            assert b"8=FIX" not in item.bytes[1:]
            if HAVE_REASON:
                assert item.reason is not None
        out += item.bytes
    assert data.startswith(out)
    assert len(data) - len(out) < LIMIT
    # Every valid frame outside an accepted message came out as one; frames behind the point
    # reached wait behind a frame whose declared end the input never reached.
    at = data.find(b"8=FIX")
    while at != -1:
        if at not in inside and at <= len(out) and is_frame_start(tokenizer, data[at:]):
            assert at in starts and at < len(out), at
        at = data.find(b"8=FIX", at + 1)

def is_frame_start(tokenizer, rest):
    try:
        tokenizer.tokenize(rest[:LIMIT])
        return True
    except EXPECTED as error:
        return HAVE_REASON and type(error) is errors.TrailingBytesError
)PY";

// Borrowed reference to the harness function `one`. LLVMFuzzerInitialize must set it before the
// first input is run, and it must not be released here, because the globals dictionary owns the
// function.
PyObject* one_input = nullptr;

// Prints the pending Python exception with its traceback, then aborts, so that the fuzzer sees a
// crash tied to the current input rather than a normal return.
[[noreturn]] void fail_with_python_error() {
    PyErr_Print();
    std::fflush(stderr);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every object goes through malloc, so ASan sees each Python allocation.
    PyPreConfig preconfig;
    // The allocator has to be chosen before the interpreter creates any object, since memory taken
    // from one allocator cannot be given back to another. That is why pre-initialization comes
    // ahead of every other Python call; the defaults are filled in first and only the allocator is
    // then replaced.
    PyPreConfig_InitPythonConfig(&preconfig);
    // Python's usual small-object allocator packs objects into large arenas, where an overrun
    // lands in a neighbouring object and goes unnoticed.
    preconfig.allocator = PYMEM_ALLOCATOR_MALLOC;
    if (PyStatus status = Py_PreInitialize(&preconfig); PyStatus_Exception(status)) Py_ExitStatusException(status);
    // The argument 0 leaves Python's signal handlers uninstalled, so signals stay with the fuzzer.
    Py_InitializeEx(0);

    // The environment variable, when set, takes precedence over the directory compiled in.
    const char* stage = std::getenv("KAVLO_FUZZ_STAGE");
    if (stage == nullptr) stage = KAVLO_FUZZ_STAGE_DIR;
    PyObject* path = PySys_GetObject("path");  // borrowed
    PyObject* entry = PyUnicode_FromString(stage);
    // Index 0 puts this directory ahead of the other import locations, so a `kavlo` installed
    // elsewhere is not picked up instead. This has to precede running the harness, whose first
    // statement imports `kavlo._core`.
    if (path == nullptr || entry == nullptr || PyList_Insert(path, 0, entry) != 0) fail_with_python_error();
    // PyList_Insert took its own reference, so this one is given up.
    Py_DECREF(entry);

    PyObject* globals = PyDict_New();
    // The harness finds `len`, `type` and the import machinery through `__builtins__`, which a
    // bare new dictionary does not have.
    if (globals == nullptr || PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins()) != 0) {
        fail_with_python_error();
    }
    // One dictionary serves as both globals and locals, so top-level definitions land where
    // functions look up their names. With separate locals, `one` would not find `check_message` or
    // `is_frame_start` when called. This runs the imports and definitions once; no input is
    // examined yet.
    PyObject* result = PyRun_String(HARNESS, Py_file_input, globals, globals);
    if (result == nullptr) fail_with_python_error();
    Py_DECREF(result);
    one_input = PyDict_GetItemString(globals, "one");  // borrowed; `globals` lives forever
    if (one_input == nullptr) fail_with_python_error();
    return 0;
}

// Passes one input to `one`; the interpreter and the harness globals persist from input to input.
// Empty input is valid: `one` then picks no extra tags and a step of 1, and its feeding loop does
// not run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A bytes object is its own exact-size copy of the input.
    PyObject* input = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data), static_cast<Py_ssize_t>(size));
    if (input == nullptr) fail_with_python_error();
    // The input is released before the result is examined, so both outcomes drop the reference.
    PyObject* result = PyObject_CallOneArg(one_input, input);
    Py_DECREF(input);
    // Expected rejections are caught inside `one`, so a null result means a failed assertion or an
    // exception that nobody planned for.
    if (result == nullptr) fail_with_python_error();
    Py_DECREF(result);
    return 0;
}
