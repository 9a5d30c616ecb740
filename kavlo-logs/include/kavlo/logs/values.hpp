// Typed readings of FIX field values for the column builder: integers, decimals, flags, times.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>

#include "kavlo/message/bytes.hpp"

namespace kavlo::columns {

using kavlo::message::ByteView;

// A 128-bit two's-complement integer for decimal128 values, as two 64-bit words in the
// machine's byte order, so that its 16 bytes are those of a native 128-bit integer (the layout
// Arrow's decimal128 buffers hold). Written out, rather than a compiler's __int128, so that
// every compiler builds it; the column builder needs only "times ten plus a digit" and negation.
class Int128 {
public:
    constexpr Int128() noexcept = default;
    constexpr explicit Int128(std::int64_t value) noexcept {
        words_[LOW] = static_cast<std::uint64_t>(value);
        words_[HIGH] = value < 0 ? ~std::uint64_t{0} : 0;
    }

    // *this * 10 + digit, for a non-negative value and a digit 0 to 9; exact while the result
    // stays below 2^127 (38 decimal digits always do). The low word is multiplied in 32-bit
    // halves so that its carry into the high word is exact.
    constexpr void times_ten_plus(unsigned digit) noexcept {
        const std::uint64_t low = words_[LOW];
        const std::uint64_t low_low = (low & 0xFFFFFFFFu) * 10 + digit;
        const std::uint64_t low_high = (low >> 32) * 10 + (low_low >> 32);
        words_[LOW] = (low_high << 32) | (low_low & 0xFFFFFFFFu);
        words_[HIGH] = words_[HIGH] * 10 + (low_high >> 32);
    }
    constexpr Int128 operator-() const noexcept {
        Int128 negated;
        negated.words_[LOW] = ~words_[LOW] + 1;
        negated.words_[HIGH] = ~words_[HIGH] + (negated.words_[LOW] == 0 ? 1 : 0);
        return negated;
    }
    constexpr bool operator==(const Int128&) const noexcept = default;
    constexpr std::uint64_t low() const noexcept { return words_[LOW]; }
    constexpr std::uint64_t high() const noexcept { return words_[HIGH]; }

private:
    static constexpr int LOW = std::endian::native == std::endian::little ? 0 : 1;
    static constexpr int HIGH = 1 - LOW;
    std::uint64_t words_[2] = {0, 0};
};
static_assert(sizeof(Int128) == 16);

// INT, SEQNUM, LENGTH, NUMINGROUP: an optional '-', then one or more digits ("00023" is 23).
// Nothing when the text has any other byte or leaves the int64 range.
std::optional<std::int64_t> parse_int(ByteView text) noexcept;

// PRICE, QTY, FLOAT and the like: an optional '-', digits with at most one '.', at least one
// digit ("23.", ".5", "-0.25"). No exponent, no "inf" or "nan". Correctly rounded to double.
std::optional<double> parse_float(ByteView text) noexcept;

// The same text read exactly at a fixed scale of ten fraction digits, as a 128-bit integer of
// the value times 10^10, for decimal128(38, 10). Fraction digits past the tenth must be zeros
// (the value would change otherwise), and at most 28 integer digits fit the precision.
std::optional<Int128> parse_decimal(ByteView text) noexcept;

// BOOLEAN: "Y" is true, "N" is false; nothing else is a flag.
std::optional<bool> parse_bool(ByteView text) noexcept;

// UTCTIMESTAMP: YYYYMMDD-HH:MM:SS with an optional fraction of any number of digits, as
// nanoseconds since 1970-01-01T00:00:00Z; digits past the ninth are dropped (truncated, never
// rounded). Second 60 (a leap second) reads as the first second of the next minute. Nothing
// when a field is out of range or the instant is outside what int64 nanoseconds can hold.
std::optional<std::int64_t> parse_utc_timestamp(ByteView text) noexcept;

// The last date a column's timestamps held ("YYYYMMDD", the first eight bytes as one word) and
// its day number since 1970-01-01: a batch's SendingTimes mostly share their day, so its digits
// are read and checked once. `date` 0 holds none (eight NUL bytes are no date).
struct UtcDayCache {
    std::uint64_t date = 0;
    std::int64_t days = 0;
};

// parse_utc_timestamp, reading a date equal to the cache's from it and leaving a new valid
// date in it: the same result for every text, whatever the cache holds.
std::optional<std::int64_t> parse_utc_timestamp(ByteView text, UtcDayCache& cache) noexcept;

// The first timestamp in a log line's prefix, such as "20231218-10:11:12.123 : " or
// "2023-12-18 10:11:12,123 INFO ", read as written (a zone suffix is not applied): a compact
// date YYYYMMDD or an ISO date YYYY-MM-DD, then '-', 'T' or ' ', then HH:MM:SS and an optional
// fraction after '.' or ','. A candidate starts where a run of digits starts; the first one
// that reads wins. Only the first PREFIX_SCAN_LIMIT bytes are searched.
inline constexpr std::size_t PREFIX_SCAN_LIMIT = 256;
std::optional<std::int64_t> parse_prefix_time(ByteView prefix) noexcept;

}  // namespace kavlo::columns
