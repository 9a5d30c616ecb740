// The entry points of kavlo._logs, the log reader's native helpers, and what their sources share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// The class kavlo._logs.Reader (logs_reader.cpp), or null with an exception set.
PyObject* reader_class();

// ---- records (logs_records.cpp) -------------------------------------------------------------

// `cls` must be a tuple subclass laid out as a tuple (a NamedTuple), for its instances to be
// made by its allocator, stored in `alloc`, and filled in place.
Status tuple_allocator(PyObject* cls, allocfunc& alloc);
// A fresh instance of the tuple subclass `cls` holding `a`, `b`, `c` (stolen).
Ref record_of(PyObject* cls, allocfunc alloc, Ref a, Ref b, Ref c);
// The ints of a tuple, each in 0 to 4294967295.
Result<std::vector<std::uint32_t>> tag_list(PyObject* sequence);

// ---- JSON text (logs_json.cpp) --------------------------------------------------------------

// `bytes` read as latin-1, as a JSON string in UTF-8 with only the escapes JSON requires.
void append_string(std::string& out, ByteView bytes);
void append_integer(std::string& out, long long value);
void append_integer(std::string& out, std::uint64_t value);

}  // namespace kavlo::ext::logs
