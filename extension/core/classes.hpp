// What the class sources offer each other and the module: class objects and native constructors.
#pragma once

#include <Python.h>

#include "binding/binding.hpp"
#include "kavlo/message/message.hpp"
#include "kavlo/message/tokenizer.hpp"

namespace kavlo::ext {

// Each returns the process-wide class object (borrowed), created on first use, or null with
// RuntimeError "An error occurred while initializing class <name>" set.
PyObject* garble_class();          // stream.cpp
PyObject* message_stream_class();  // stream.cpp
PyObject* raw_message_class();     // message.cpp
PyObject* tokenizer_class();       // tokenizer.cpp

// A Python RawMessage taking over `message`, made with new_instance (the class refuses creation
// from Python). On failure `message` is left as it was.
Result<Ref> make_raw_message(kavlo::message::RawMessage&& message);

// The core Tokenizer for a constructor's `extra_length_tags` slot (null when omitted): a
// sequence of ints in 0 to 4294967295, not a str. Errors carry the note
// "while processing 'extra_length_tags'".
Result<kavlo::message::Tokenizer> tokenizer_from_argument(PyObject* extra_length_tags);

#ifdef KAVLO_TEST_HOOKS
// The `_test_hooks` namespace of the test build (a new reference, or null with an error set).
PyObject* make_test_hooks();
#endif

}  // namespace kavlo::ext
