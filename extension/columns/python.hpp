// What the entry points of kavlo._columns share: the arguments that describe columns, batches as bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "binding/binding.hpp"
#include "kavlo/logs/column_batch.hpp"

namespace kavlo::ext::columns {

using kavlo::columns::Batch;
using kavlo::columns::Kind;
using kavlo::columns::PrefixColumns;
using kavlo::logs::PrefixFormat;

// The prefix format: None for no parse, else a bytes object of one format letter
// (prefix_formats.hpp); Auto when not given (null).
Result<std::optional<PrefixFormat>> prefix_format_argument(PyObject* value);

// The prefix columns as a bytes object of letters: t (time), d (direction), r (raw prefix), z
// (the bitmap of naive times); the time column alone when not given (null).
Result<PrefixColumns> prefix_columns_argument(PyObject* value);

// A sequence of ints in 0 to 4294967295 (not a str or bytes). With `unique`, a repeated number
// is ValueError "tag N is requested twice". `what` names the sequence in the TypeError.
Result<std::vector<std::uint32_t>> tag_list_argument(PyObject* value, bool unique, const char* what);

// One Kind per tag from a bytes object of letters (columns_builder.hpp).
Result<std::vector<Kind>> kinds_argument(PyObject* value, std::size_t tags);

// An int64 argument; `fallback` when not given (null).
Result<std::int64_t> int64_argument(PyObject* value, std::int64_t fallback);

// While a CopyOut is alive, batch_tuple makes the bytes objects of its large buffers without
// their contents and records the copies; run() makes them with the interpreter lock released, so
// that threads reading logs copy their batches out in parallel. Until run() has returned, those
// bytes objects must not reach Python code, and the batches must stay alive and unchanged; a
// CopyOut destroyed without run() drops the copies (for objects discarded on an error).
class CopyOut {
public:
    struct Copy {
        std::uint8_t* target;
        ByteView source;
    };

    CopyOut() noexcept;
    CopyOut(const CopyOut&) = delete;
    CopyOut& operator=(const CopyOut&) = delete;
    ~CopyOut();

    // Makes the copies, then runs `then` (C++ alone, as in without_gil), with the lock released.
    template <class Then>
    void run(Then&& then) {
        detach();
        without_gil([&] {
            copy_all();
            then();
        });
        copies_.clear();
    }

private:
    void detach() noexcept;  // batch_tuple records no more copies here
    void copy_all() const noexcept;

    std::vector<Copy> copies_;
    std::vector<Copy>* outer_;
};

// A batch as the tuple
//   (rows, garble_records, offsets, prefix, [(validity, offsets, data), ...], [failures, ...], text_records,
//    repaired_records[, groups])
// where prefix is (time_validity, time_data, direction_validity, direction_data,
// raw (validity, offsets, data) or None, naive_bits or None, unmatched, bad_times); a column
// the batch does not fill has empty data; groups only for a table with groups: its columns as
// group_columns.hpp lays them out, see python.cpp;
// of ints and bytes (or buffer) objects laid out as Arrow buffers (a validity or offsets entry is None when
// the column needs none). OverflowError when a string column passed 2 GiB.
// The large buffers (column offsets and data, the offsets, the prefix times) are taken from the
// batch, not copied: objects that show them through the buffer protocol (python.cpp).
Result<Ref> batch_tuple(Batch& batch);

// The class kavlo._columns.Reader (borrowed), created on first use (columns_reader.cpp).
PyObject* reader_class();

}  // namespace kavlo::ext::columns
