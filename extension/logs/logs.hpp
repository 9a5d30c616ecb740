// The entry points of kavlo._logs, the log reader's native helpers, and what their sources share.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "binding/binding.hpp"
#include "kavlo/message/message.hpp"

namespace kavlo::ext::logs {

// kavlo._core's RawMessage class.
extern CachedClass RAW_MESSAGE;

// The class kavlo._logs.Reader (logs_reader.cpp), or null with an exception set.
PyObject* reader_class();
// kavlo._logs.repaired_message(frame, *, extra_length_tags=()) (logs_reader.cpp).
PyObject* repaired_message(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// ---- records (logs_records.cpp) -------------------------------------------------------------

// `cls` must be a tuple subclass laid out as a tuple (a NamedTuple), for its instances to be
// made by its allocator, stored in `alloc`, and filled in place.
Status tuple_allocator(PyObject* cls, allocfunc& alloc);
// A fresh instance of the tuple subclass `cls` holding `items` (each taken from its Ref).
Ref record_of(PyObject* cls, allocfunc alloc, std::initializer_list<Ref*> items);
// The ints of a tuple, each in 0 to 4294967295.
Result<std::vector<std::uint32_t>> tag_list(PyObject* sequence);

}  // namespace kavlo::ext::logs
