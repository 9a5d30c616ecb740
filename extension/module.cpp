// placeholder module definition: replaced by the real module frame.
#include <Python.h>
static PyModuleDef_Slot kSlots[] = {{0, nullptr}};
static PyModuleDef kDef = {PyModuleDef_HEAD_INIT, "_core", "", 0, nullptr, kSlots, nullptr, nullptr, nullptr};
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__core() { return PyModuleDef_Init(&kDef); }
