// The module definition of kavlo._logs: the log reader's Reader class.
#include "binding/binding.hpp"
#include "logs.hpp"

namespace kavlo::ext::logs {

CachedClass RAW_MESSAGE{"kavlo._core", "RawMessage"};

namespace {

Status exec_body(PyObject* module) {
    if (Status s = open_module(module); !s.ok()) return s;
    return add_class(module, "Reader", reader_class());
}

int exec(PyObject* module) {
    return guard([&] { return exec_body(module); });
}

// Runs in the main interpreter only, as every module of the package (binding.hpp).
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, as_slot<void*>(&exec)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

PyMethodDef module_methods[] = {
    {"repaired_message", as_slot<PyCFunction>(&repaired_message), METH_FASTCALL | METH_KEYWORDS,
     "repaired_message(frame, *, extra_length_tags=())\n--\n\n"
     "The RawMessage of a frame repaired for its BodyLength, as written (what its pickle holds)."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_logs",
    "The native log reader of kavlo.logs and the command line.",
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
