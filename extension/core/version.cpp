// The module function `version`, made by the execution step from its static definition.
#include "binding/binding.hpp"
#include "module.hpp"

#ifndef KAVLO_VERSION
#error "KAVLO_VERSION comes from the build (kavlo/__init__.py)"
#endif

namespace kavlo::ext {

namespace {

PyObject* version(PyObject*, PyObject*) {
    return guard([]() -> Result<Ref> { return created(PyUnicode_FromString(KAVLO_VERSION)); });
}

// Static: the body receives no self, and __self__ reads None. A module method table refuses
// METH_STATIC, so the function is made with PyCFunction_NewEx instead.
PyMethodDef version_def = {"version", as_slot<PyCFunction>(&version), METH_NOARGS | METH_STATIC, "version()\n--\n\n"};

}  // namespace

Ref make_version_function(PyObject* module, PyObject* module_name) {
    return Ref::steal(PyCFunction_NewEx(&version_def, module, module_name));
}

}  // namespace kavlo::ext
