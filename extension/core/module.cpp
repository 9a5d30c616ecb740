// The module definition of kavlo._core and its one execution step.
#include "binding/binding.hpp"
#include "classes.hpp"
#include "module.hpp"

namespace kavlo::ext {

namespace {

// Appends `name` to the module's __all__ (made when missing), then sets the attribute.
Status add(PyObject* module, PyObject* name, PyObject* value) {
    // A null value is taken as a failed call that has set its error, so exec_body can pass a class
    // getter's result straight in and test only the returned Status.
    if (value == nullptr) return Error::pending();
    PyObject* all_name = name_all();
    if (all_name == nullptr) return Error::pending();
    Ref all = Ref::steal(PyObject_GetAttr(module, all_name));
    if (!all) {
        // Only a missing __all__ leads to a fresh list; any other failure of the lookup goes to
        // the importer unchanged.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return Error::pending();
        PyErr_Clear();
        all = created(PyList_New(0));
        // The list is attached while still empty. The append below changes that same object, so it
        // needs no second store.
        if (PyObject_SetAttr(module, all_name, all.get()) < 0) return Error::pending();
    }
    if (PyList_Append(all.get(), name) < 0) return Error::pending();
    if (PyObject_SetAttr(module, name, value) < 0) return Error::pending();
    return Done{};
}

// For names known at compile time; the interned str it makes serves as both the __all__ entry and
// the attribute name.
Status add(PyObject* module, const char* name, PyObject* value) {
    if (value == nullptr) return Error::pending();
    Ref text = created(PyUnicode_InternFromString(name));
    return add(module, text.get(), value);
}

Status exec_body(PyObject* module) {
    // Before any process-wide object is touched.
    if (Status s = refuse_subinterpreters(module); !s.ok()) return s;
    if (Status s = publish_build_stamp(); !s.ok()) return s;
    PyObject* name_attribute = name_name();
    if (name_attribute == nullptr) return Error::pending();
    Ref module_name = Ref::steal(PyObject_GetAttr(module, name_attribute));
    if (!module_name) return Error::pending();
    Ref version = make_version_function(module, module_name.get());
    if (!version) return Error::pending();
    // The name is read back from the function's own __name__, so the attribute and the __all__
    // entry follow version_def and cannot drift from it.
    Ref version_name = Ref::steal(PyObject_GetAttr(version.get(), name_attribute));
    if (!version_name) return Error::pending();

    if (Status s = add(module, version_name.get(), version.get()); !s.ok()) return s;
    if (Status s = add(module, "Garble", garble_class()); !s.ok()) return s;
    if (Status s = add(module, "MessageStream", message_stream_class()); !s.ok()) return s;
    if (Status s = add(module, "RawMessage", raw_message_class()); !s.ok()) return s;
    if (Status s = add(module, "Tokenizer", tokenizer_class()); !s.ok()) return s;
    Ref malformed_tag = created(PyLong_FromUnsignedLong(kavlo::message::MALFORMED_TAG));
    if (Status s = add(module, "MALFORMED_TAG", malformed_tag.get()); !s.ok()) return s;
#ifdef KAVLO_TEST_HOOKS
    // Test builds only: never in __all__, never in a shipped build.
    Ref hooks = Ref::steal(make_test_hooks());
    if (!hooks || PyObject_SetAttrString(module, "_test_hooks", hooks.get()) < 0) return Error::pending();
#endif
    return Done{};
}

int exec(PyObject* module) {
    return guard([&] { return exec_body(module); });
}

// The interpreter creates the module first and then runs exec on it, so exec fills an existing,
// empty module.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, as_slot<void*>(&exec)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

// The size of 0 means no per-module state: the classes come from process-wide slots, which is why
// subinterpreters are refused.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_core",
    "",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace kavlo::ext

// PyMODINIT_FUNC is extern "C" and exported: default visibility, or dllexport on Windows.
PyMODINIT_FUNC PyInit__core() {
    // This returns the definition, not a module; the import system builds the module from it and
    // runs the slots.
    return PyModuleDef_Init(&kavlo::ext::module_def);
}
