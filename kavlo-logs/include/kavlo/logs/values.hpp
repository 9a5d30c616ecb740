// Typed readings of FIX field values for the column builder: integers, decimals, flags, times.
#pragma once

#include <cstdint>
#include <optional>

#include "kavlo/message/bytes.hpp"

namespace kavlo::columns {

using kavlo::message::ByteView;

// A 128-bit integer for decimal128 values (a compiler extension on every supported target).
__extension__ typedef __int128 Int128;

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

// The first timestamp in a log line's prefix, such as "20231218-10:11:12.123 : " or
// "2023-12-18 10:11:12,123 INFO ", read as written (a zone suffix is not applied): a compact
// date YYYYMMDD or an ISO date YYYY-MM-DD, then '-', 'T' or ' ', then HH:MM:SS and an optional
// fraction after '.' or ','. A candidate starts where a run of digits starts; the first one
// that reads wins. Only the first PREFIX_SCAN_LIMIT bytes are searched.
inline constexpr std::size_t PREFIX_SCAN_LIMIT = 256;
std::optional<std::int64_t> parse_prefix_time(ByteView prefix) noexcept;

}  // namespace kavlo::columns
