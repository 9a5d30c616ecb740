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

// A few RawMessage instances freed whole, for the next ones made here: a loop that drops each
// message before the next skips the object allocator (its free and malloc, and the thread-state
// lookups in them). Their message is destroyed; only the object's memory, from the allocator
// that every instance's comes from (the class's tp_alloc and PyObject_New both use it), is kept.
// The interpreter lock orders every use (the module runs in the main interpreter only).
struct SpareRawMessages {
    static constexpr int MOST = 8;
    PyObject* objects[MOST];
    int count = 0;
};
extern SpareRawMessages spare_raw_messages;  // message.cpp

// A Python RawMessage taking over `message`, made with new_instance (the class refuses creation
// from Python) or from a spare instance, or null with the error set; on failure `message` is
// left as it was. Inline, as a stream and a tokenizer make one per call.
inline PyObject* new_raw_message(kavlo::message::RawMessage&& message) {
    PyObject* cls = raw_message_class();
    if (cls == nullptr) [[unlikely]] return nullptr;
    PyObject* self;
    SpareRawMessages& spares = spare_raw_messages;
    if (spares.count != 0) [[likely]] {
        // Sets the type and a count of 1, and takes a reference on the class, as PyObject_New does.
        self = PyObject_Init(spares.objects[--spares.count], reinterpret_cast<PyTypeObject*>(cls));
    } else {
        self = new_instance(cls);
        if (self == nullptr) [[unlikely]] return nullptr;
    }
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
