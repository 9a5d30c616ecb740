// The memory layout of a Python RawMessage, shared by the modules built from this directory.
#pragma once

#include <Python.h>

#include "kavlo/message/message.hpp"

namespace kavlo::ext {

// kavlo._core owns these objects. Other modules of the package read the message in place
// (after checking the object's type is exactly kavlo._core.RawMessage) instead of copying its
// values out through get(); they are built from the same sources in the same build, so the
// layout always agrees.
struct RawMessageObject {
    PyObject_HEAD
    kavlo::message::RawMessage message;
};

}  // namespace kavlo::ext
