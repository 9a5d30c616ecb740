// What a log line's prefix says of the message behind it: its time and its direction, once parsed.
#pragma once

#include <cstdint>
#include <optional>

namespace kavlo::logs {

// Which way a message went, as the log's own markers say ("IN"/"OUT", "->", "<==", "Received"/"Sent").
enum class Direction : std::uint8_t { Unknown = 0, In = 1, Out = 2 };

// The parse of one prefix by the log's prefix format. `matched` is false when the prefix does not
// match the format (its time is then unknown; its direction is read from its markers all the
// same); a matched prefix may still hold a time that does not parse (`time_ns` empty), which
// callers count as a failure.
struct PrefixFields {
    bool matched = false;
    std::optional<std::int64_t> time_ns;  // nanoseconds since 1970-01-01T00:00:00Z
    Direction direction = Direction::Unknown;
};

}  // namespace kavlo::logs
