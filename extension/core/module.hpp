// Pieces of the module frame that live in their own sources.
#pragma once

#include "binding/binding.hpp"

namespace kavlo::ext {

// The `version` function owned by `module`, or null with an error set.
Ref make_version_function(PyObject* module, PyObject* module_name);

}  // namespace kavlo::ext
