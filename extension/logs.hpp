// The entry points of kavlo._logs, the log reader's native helpers, each in its own source.
#pragma once

#include "binding.hpp"

namespace kavlo::ext::logs {

// Shared by the helpers: kavlo._core's RawMessage class, and the attribute name "bytes" interned.
extern CachedClass RAW_MESSAGE;
PyObject* bytes_name();

// json_lines(records, message_class, extra_length_tags, selected) -> (bytes, garbles)
PyObject* json_lines(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// regular_records(out, items, start, stop, position, message_class, window, window_start) -> end | None
PyObject* regular_records(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// summary_counts(records, message_class, msg_types) -> (messages, message bytes, prefix bytes, garbles)
PyObject* summary_counts(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace kavlo::ext::logs
