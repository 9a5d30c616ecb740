// Test-build hooks that reach the guard's internal-failure paths; compiled only with KAVLO_TEST_HOOKS.
#ifdef KAVLO_TEST_HOOKS

#include "binding/binding.hpp"
#include "classes.hpp"

namespace kavlo::ext {

namespace {

// The lambda has no return statement, so it relies on fail_internal never returning.
PyObject* raise_internal(PyObject*, PyObject*) {
    return guard([]() -> Result<Ref> { kavlo::message::fail_internal("test hook: broken invariant"); });
}

// The exception has to be caught by the guard, since the C frames of the interpreter that called
// this hook cannot handle a C++ exception.
PyObject* raise_bad_alloc(PyObject*, PyObject*) {
    return guard([]() -> Result<Ref> { throw std::bad_alloc(); });
}

// Error::pending() claims that a Python exception is set, but none is here, so the guard meets a
// failure with nothing to report.
PyObject* null_without_error(PyObject*, PyObject*) {
    return guard([]() -> Result<Ref> { return Error::pending(); });
}

PyObject* null_object_created(PyObject*, PyObject*) {
    return guard([]() -> Result<Ref> {
        // Parsing this text in base 10 fails with a ValueError, so created() receives null where
        // it normally gets a new object.
        return created(PyLong_FromString("not a number", nullptr, 10));
    });
}

// Instances whose deallocation fails an internal check.
PyObject* failing_dealloc_new(PyObject*, PyObject*);

void failing_dealloc(PyObject* self) {
    guard_dealloc([] { kavlo::message::fail_internal("test hook: failure during deallocation"); });
    // Kept outside the guarded lambda, so the failure raised inside does not itself skip the
    // release of the instance.
    free_instance(self);
}

PyType_Slot failing_slots[] = {{Py_tp_dealloc, as_slot<void*>(&failing_dealloc)}, {0, nullptr}};
PyType_Spec failing_layout = {"kavlo._core.FailingDealloc", sizeof(PyObject), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                            failing_slots};
ClassSlot failing_slot{"FailingDealloc", &failing_layout};

// The instance is made normally; the failure comes later, when the test drops its last reference
// and failing_dealloc runs.
PyObject* failing_dealloc_new(PyObject*, PyObject*) {
    return guard([]() -> Result<Ref> {
        PyObject* cls = failing_slot.get();
        if (cls == nullptr) return Error::pending();
        // The class refuses creation from Python, so the instance comes straight from the type's
        // allocator.
        auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(reinterpret_cast<PyTypeObject*>(cls), Py_tp_alloc));
        return Ref::steal(alloc(reinterpret_cast<PyTypeObject*>(cls), 0));
    });
}

// A class whose creation fails: its PyType_Spec names a slot that does not exist.
PyType_Slot broken_slots[] = {{1 << 20, nullptr}, {0, nullptr}};
PyType_Spec broken_layout = {"kavlo._core.Broken", sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT, broken_slots};
ClassSlot broken_slot{"Broken", &broken_layout};

PyObject* broken_class(PyObject*, PyObject*) {
    return guard([]() -> Result<Ref> {
        PyObject* cls = broken_slot.get();
        // The expected way out, with the error from the failed class creation still set.
        if (cls == nullptr) return Error::pending();
        return Ref::borrow(cls);
    });
}

// The interpreter keeps pointers into this table for as long as the functions live, so it must
// stay static. The entry "failing_dealloc" calls failing_dealloc_new, not the deallocator.
PyMethodDef hooks[] = {
    {"broken_class", as_slot<PyCFunction>(&broken_class), METH_NOARGS, nullptr},
    {"raise_internal", as_slot<PyCFunction>(&raise_internal), METH_NOARGS, nullptr},
    {"raise_bad_alloc", as_slot<PyCFunction>(&raise_bad_alloc), METH_NOARGS, nullptr},
    {"null_without_error", as_slot<PyCFunction>(&null_without_error), METH_NOARGS, nullptr},
    {"null_object_created", as_slot<PyCFunction>(&null_object_created), METH_NOARGS, nullptr},
    {"failing_dealloc", as_slot<PyCFunction>(&failing_dealloc_new), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Returns a new reference that exec_body takes over, or null with an error set; a module whose
// functions could not be added is dropped by its Ref.
PyObject* make_test_hooks() {
    Ref module = Ref::steal(PyModule_New("kavlo._core._test_hooks"));
    if (!module) return nullptr;
    if (PyModule_AddFunctions(module.get(), hooks) < 0) return nullptr;
    return module.release();
}

}  // namespace kavlo::ext

#endif
