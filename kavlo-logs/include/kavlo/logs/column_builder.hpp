// Arrow-layout column buffers filled one value at a time: validity bits, offsets and data.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kavlo/logs/values.hpp"
#include "kavlo/message/bytes.hpp"

namespace kavlo::columns {

using kavlo::message::ByteView;

// How a column's values are read; the letters are what the Python layer passes.
enum class Kind : std::uint8_t {
    Int64 = 'i',
    Float64 = 'f',
    Decimal128 = 'd',
    Bool = 'b',
    TimestampNs = 't',
    Latin1 = 's',
    Binary = 'y',
};

// A byte that is not a Kind letter gives nothing.
std::optional<Kind> kind_of(std::uint8_t letter) noexcept;

// One column of a batch in Arrow's memory layout (little-endian, as every supported target is):
// - validity: one bit per row, least significant bit first, 1 for a value; left empty while
//   every row so far holds a value, so a column without nulls carries no bitmap; the bits at and
//   past `rows()` are always clear;
// - offsets (strings and binary only): rows + 1 int32 positions into data;
// - data: 8 bytes a row for int64, float64 and timestamps, 16 for decimal128, one bit a row
//   for bool, the values end to end for strings (as UTF-8) and binary.
// A value that does not read as its kind is a null and counts as a failure.
class ColumnBuilder {
public:
    explicit ColumnBuilder(Kind kind, std::size_t expected_rows);

    // The field's value (a tag that was present), or an absent tag.
    void add(ByteView value);
    void add_null();
    // Nulls up to `rows` rows (nothing when the column holds that many), in bulk: the validity
    // bits, zeroed values and repeated offsets of a run of absent tags are each one resize.
    void pad_to(std::size_t rows);
    // Ends a column that took no value: `rows` nulls and no buffers at all (all_null()), so a tag
    // that no message of a batch holds costs nothing per row, neither here nor in the copy-out.
    void end_as_nulls(std::size_t rows);

    Kind kind() const noexcept { return kind_; }
    std::size_t rows() const noexcept { return rows_; }
    std::uint64_t failures() const noexcept { return failures_; }
    const std::vector<std::uint8_t>& validity() const noexcept { return validity_; }
    const std::vector<std::int32_t>& offsets() const noexcept { return offsets_; }
    const std::vector<std::uint8_t>& data() const noexcept { return data_; }
    bool has_nulls() const noexcept { return !validity_.empty() || all_null_; }
    // The offsets and data given away (the copy-out hands them to Python whole); empty after.
    std::vector<std::int32_t> take_offsets() noexcept { return std::move(offsets_); }
    std::vector<std::uint8_t> take_data() noexcept { return std::move(data_); }
    // Every row is null and the buffers are empty (see end_as_nulls).
    bool all_null() const noexcept { return all_null_; }
    // True once the values of a string or binary column pass what int32 offsets can address
    // (2 GiB); the batch must then be cut smaller. Values added after that are not kept.
    bool overflowed() const noexcept { return overflowed_; }
    // Whether a value of `size` input bytes certainly fits behind what the column holds: always
    // for fixed-size kinds; for text and binary, what int32 offsets can address, counting
    // Latin-1 text at the most it can grow to as UTF-8 (twice).
    bool fits(std::size_t size) const noexcept;

private:
    template <class T>
    void append_fixed(const T& value);
    void append_bytes(ByteView value);
    void append_latin1(ByteView value);
    void failed();
    void mark_null();
    void add_nulls(std::size_t count);

    Kind kind_;
    std::size_t rows_ = 0;
    std::uint64_t failures_ = 0;
    bool overflowed_ = false;
    bool all_null_ = false;
    UtcDayCache day_;  // the last day of a timestamp column's values
    std::vector<std::uint8_t> validity_;
    std::vector<std::int32_t> offsets_;
    std::vector<std::uint8_t> data_;
};

// A buffer of int64 values with its own validity, for the offset and prefix time columns.
struct Int64Column {
    std::vector<std::int64_t> values;
    std::vector<std::uint8_t> validity;  // empty while every row holds a value
    std::size_t rows = 0;

    // Inline: one call a row for the offsets and the prefix times would cost more than the append.
    void add(std::int64_t value) {
        values.push_back(value);
        if (!validity.empty()) [[unlikely]] mark_valid();
        ++rows;
    }
    void add_null();

private:
    void mark_valid();  // the bit of row `rows` set in a bitmap that exists
};

}  // namespace kavlo::columns
