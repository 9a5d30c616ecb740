// The prefix fields a filter reads (time, direction) from a line prefix, by the prefix formats' own parser.
//
// The filter asks for a message's PrefixFields only when a term reads the prefix (time or
// direction), through a callable the sink gives (Filter::keeps). filter_prefix_fields reads
// them as the prefix columns do with prefix="auto", deciding by that one prefix alone (as
// LogMessage.prefix_fields does): the same formats, zones and direction markers; a time
// without a zone is UTC.
#pragma once

#include "kavlo/logs/prefix_fields.hpp"
#include "kavlo/message/bytes.hpp"

namespace kavlo::logs {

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
