// How a filter reads a prefix's time and direction: by the prefix formats' parser (filter_prefix.hpp).
#include "kavlo/logs/filter_prefix.hpp"

#include "kavlo/logs/prefix_formats.hpp"

namespace kavlo::logs {

PrefixFields filter_prefix_fields(kavlo::message::ByteView prefix) noexcept {
    // The prefix formats' own reading, "auto" deciding by this prefix alone (as
    // LogMessage.prefix_fields does); a time without a zone is UTC.
    PrefixFields fields = PrefixParser(PrefixFormat::Auto).parse(prefix);
    fields.matched = fields.time_ns.has_value() || fields.direction != Direction::Unknown;
    return fields;
}

}  // namespace kavlo::logs
