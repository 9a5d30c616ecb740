// The module definition of kavlo._logs: native helpers of the log reader and the command line.
#include "binding.hpp"
#include "logs.hpp"

namespace kavlo::ext::logs {

CachedClass RAW_MESSAGE{"kavlo._core", "RawMessage"};

namespace {
OnceSlot bytes_name_slot;
}  // namespace

PyObject* bytes_name() {
    return bytes_name_slot.get([] { return PyUnicode_InternFromString("bytes"); });
}

namespace {

Status exec_body(PyObject* module) {
    // Before any process-wide object is touched.
    if (Status s = refuse_subinterpreters(module); !s.ok()) return s;
    PyObject* reader = reader_class();
    if (reader == nullptr || PyModule_AddObjectRef(module, "Reader", reader) < 0) return Error::pending();
    return Done{};
}

int exec(PyObject* module) {
    return guard([&] { return exec_body(module); });
}

PyMethodDef module_methods[] = {
    {"json_lines", as_slot<PyCFunction>(&json_lines), METH_FASTCALL | METH_KEYWORDS,
     "json_lines($module, records, message_class, extra_length_tags, selected, /)\n--\n\n"
     "The JSON lines of a list of log records, and how many of them are garble."},
    {"regular_records", as_slot<PyCFunction>(&regular_records), METH_FASTCALL | METH_KEYWORDS,
     "regular_records($module, out, items, start, stop, position, message_class, window, window_start, /)\n--\n\n"
     "Append to `out` the LogMessage records of items[start:stop], a stretch of stream items between two\n"
     "messages whose every garble is a line break and a prefix, and return the input offset past them;\n"
     "return None, appending nothing, for any other stretch.\n"
     "`window` holds the input from offset `window_start` on."},
    {"summary_counts", as_slot<PyCFunction>(&summary_counts), METH_FASTCALL | METH_KEYWORDS,
     "summary_counts($module, records, message_class, msg_types, /)\n--\n\n"
     "Count the messages of a list of log records into msg_types (MsgType value or None -> count), and\n"
     "return how many there are, their bytes, their prefixes' bytes, and the other records."},
    {nullptr, nullptr, 0, nullptr},
};

// Runs in the main interpreter only, as every module of the package (binding.hpp).
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, as_slot<void*>(&exec)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_logs",
    "Native helpers of kavlo.logs and the command line.",
    0,
    module_methods,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace kavlo::ext::logs

// PyMODINIT_FUNC is extern "C" and exported: default visibility, or dllexport on Windows.
PyMODINIT_FUNC PyInit__logs() {
    return PyModuleDef_Init(&kavlo::ext::logs::module_def);
}
