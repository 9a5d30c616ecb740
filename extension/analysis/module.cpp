// The module definition of kavlo._analysis: the Analyzer class (analyzer.cpp).
#include "binding/binding.hpp"

namespace kavlo::ext::analysis {

PyObject* analyzer_class();

namespace {

Status exec_body(PyObject* module) {
    if (Status s = open_module(module); !s.ok()) return s;
    return add_class(module, "Analyzer", analyzer_class());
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

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_analysis",
    "The native session and order analysis of kavlo.analysis.",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace kavlo::ext::analysis

// PyMODINIT_FUNC is extern "C" and exported: default visibility, or dllexport on Windows.
PyMODINIT_FUNC PyInit__analysis() {
    return PyModuleDef_Init(&kavlo::ext::analysis::module_def);
}
