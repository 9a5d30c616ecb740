// The filter's stand-in reading of a prefix's time and direction (filter_prefix.hpp).
#include "kavlo/logs/filter_prefix.hpp"

#include <cstring>
#include <string_view>

#include "kavlo/logs/values.hpp"

namespace kavlo::logs {

namespace {

bool is_letter(std::uint8_t b) noexcept { return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z'); }

bool starts_with(kavlo::message::ByteView data, std::size_t at, std::string_view text) noexcept {
    return data.size() - at >= text.size() && std::memcmp(data.data() + at, text.data(), text.size()) == 0;
}

}  // namespace

Direction direction_of(kavlo::message::ByteView prefix) noexcept {
    const std::size_t size = prefix.size() < kavlo::columns::PREFIX_SCAN_LIMIT ? prefix.size() : kavlo::columns::PREFIX_SCAN_LIMIT;
    const kavlo::message::ByteView data = prefix.first(size);
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t b = data[i];
        if (b == '<' && (starts_with(data, i, "<==") || starts_with(data, i, "<-"))) return Direction::In;
        if (b == '=' && starts_with(data, i, "==>")) return Direction::Out;
        if (b == '-' && starts_with(data, i, "->")) return Direction::Out;
        if (!is_letter(b) || (i > 0 && is_letter(data[i - 1]))) continue;
        std::size_t end = i;
        while (end < size && is_letter(data[end])) ++end;
        const std::string_view word(reinterpret_cast<const char*>(data.data() + i), end - i);
        if (word == "IN" || word == "RECEIVED" || word == "Received" || word == "RECV") return Direction::In;
        if (word == "OUT" || word == "SENT" || word == "Sent" || word == "SEND") return Direction::Out;
        i = end - 1;
    }
    return Direction::Unknown;
}

PrefixFields filter_prefix_fields(kavlo::message::ByteView prefix) noexcept {
    PrefixFields fields;
    fields.time_ns = kavlo::columns::parse_prefix_time(prefix);
    fields.direction = direction_of(prefix);
    fields.matched = fields.time_ns.has_value() || fields.direction != Direction::Unknown;
    return fields;
}

}  // namespace kavlo::logs
