// The build stamp: the modules of one build find each other's, so a module from another build refuses to import.
//
// _logs and _columns make kavlo._core's RawMessage objects in place, with the core's C++ types
// as they were compiled here, and _core frees them with its own copy of that code. So all three
// must come from one build: CMake stamps each with a hash of the sources that fix that layout
// (extension/CMakeLists.txt). _core leaves its stamp in the interpreter's dict for extension
// state when it runs its execution step (no attribute of the module), and the others compare.
#include "binding.hpp"

#include <cstring>

#ifndef KAVLO_BUILD_STAMP
#error "KAVLO_BUILD_STAMP must be defined by the build"
#endif

namespace kavlo::ext {

namespace {

constexpr const char* STAMP_KEY = "kavlo._core.build_stamp";

}  // namespace

Status publish_build_stamp() {
    PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (state == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "the interpreter keeps no state for extension modules");
        return Error::pending();
    }
    Ref stamp = created(PyUnicode_FromString(KAVLO_BUILD_STAMP));
    if (PyDict_SetItemString(state, STAMP_KEY, stamp.get()) < 0) return Error::pending();
    return Done{};
}

Status check_build_stamp(PyObject* module) {
    Ref core = Ref::steal(PyImport_ImportModule("kavlo._core"));
    if (!core) return Error::pending();
    PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());
    PyObject* stamp = state != nullptr ? PyDict_GetItemString(state, STAMP_KEY) : nullptr;  // borrowed
    const char* found = nullptr;
    if (stamp != nullptr && PyUnicode_Check(stamp)) found = PyUnicode_AsUTF8AndSize(stamp, nullptr);
    if (found != nullptr && std::strcmp(found, KAVLO_BUILD_STAMP) == 0) return Done{};
    PyErr_Clear();
    const char* name = PyModule_GetName(module);
    if (name == nullptr) return Error::pending();
    PyErr_Format(PyExc_ImportError,
                 "%s (build %s) and kavlo._core (build %s) come from different builds of kavlo; "
                 "reinstall kavlo so that its native modules match",
                 name, KAVLO_BUILD_STAMP, found != nullptr ? found : "unknown");
    return Error::pending();
}

}  // namespace kavlo::ext
