// What the class sources offer each other and the module: class objects and native constructors.
#pragma once

#include <Python.h>

#include "binding/binding.hpp"
#include "binding/raw_message_object.hpp"
#include "kavlo/message/message.hpp"
#include "kavlo/message/tokenizer.hpp"

namespace kavlo::ext {

// Each returns the process-wide class object (borrowed), created on first use, or null with
// RuntimeError "An error occurred while initializing class <name>" set.
PyObject* garble_class();          // stream.cpp
PyObject* message_stream_class();  // stream.cpp
PyObject* tokenizer_class();       // tokenizer.cpp

extern ClassSlot raw_message_slot;  // message.cpp
inline PyObject* raw_message_class() { return raw_message_slot.get(); }

// A Python RawMessage taking over `message`, made with new_instance (the class refuses creation
// from Python), or null with the error set; on failure `message` is left as it was. Inline, as
// a stream and a tokenizer make one per call.
inline PyObject* new_raw_message(kavlo::message::RawMessage&& message) {
    PyObject* cls = raw_message_class();
    if (cls == nullptr) [[unlikely]] return nullptr;
    PyObject* self = new_instance(cls);
    if (self == nullptr) [[unlikely]] return nullptr;
    new (&reinterpret_cast<RawMessageObject*>(self)->message) kavlo::message::RawMessage(std::move(message));
    return self;
}

// The same as a Result.
inline Result<Ref> make_raw_message(kavlo::message::RawMessage&& message) {
    PyObject* self = new_raw_message(std::move(message));
    if (self == nullptr) [[unlikely]] return Error::pending();
    return Ref::steal(self);
}

// The core Tokenizer for a constructor's `extra_length_tags` slot (null when omitted): a
// sequence of ints in 0 to 4294967295, not a str. Errors carry the note
// "while processing 'extra_length_tags'".
Result<kavlo::message::Tokenizer> tokenizer_from_argument(PyObject* extra_length_tags);

#ifdef KAVLO_TEST_HOOKS
// The `_test_hooks` namespace of the test build (a new reference, or null with an error set).
PyObject* make_test_hooks();
#endif

}  // namespace kavlo::ext
