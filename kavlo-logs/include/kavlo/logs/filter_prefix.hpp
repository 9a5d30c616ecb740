// The prefix fields a filter reads (time, direction) from a line prefix: the stand-in until the prefix formats land.
//
// The filter asks for a message's PrefixFields only when a term reads the prefix (time or
// direction), through a callable the sink gives (Filter::keeps). This is the one function that
// works them out for now: the time is the first timestamp that parse_prefix_time finds, read
// as UTC; the direction is the first marker of direction_of below. The prefix formats' own
// parser (with its time zones and markers) replaces this function, and the sinks that already
// hold a message's PrefixFields pass those instead.
#pragma once

#include "kavlo/logs/prefix_fields.hpp"
#include "kavlo/message/bytes.hpp"

namespace kavlo::logs {

// The first direction marker in the prefix: the words IN, RECEIVED, Received, RECV (in) and
// OUT, SENT, Sent, SEND (out), each a whole run of letters, and the arrows "<==", "<-" (in)
// and "==>", "->" (out). "2026-03-02 09:00:00 INFO  IN: " is in; "INFO" alone is unknown.
Direction direction_of(kavlo::message::ByteView prefix) noexcept;

// `matched` is true when a time or a direction was found.
PrefixFields filter_prefix_fields(kavlo::message::ByteView prefix) noexcept;

// What a sink hands to Filter::keeps: the fields of one prefix, worked out on the first call.
class LazyPrefixFields {
public:
    explicit LazyPrefixFields(kavlo::message::ByteView prefix) noexcept : prefix_(prefix) {}
    const PrefixFields& operator()() noexcept {
        if (!done_) {
            fields_ = filter_prefix_fields(prefix_);
            done_ = true;
        }
        return fields_;
    }

private:
    kavlo::message::ByteView prefix_;
    PrefixFields fields_;
    bool done_ = false;
};

}  // namespace kavlo::logs
