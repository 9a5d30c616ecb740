// Which messages a listing keeps: TAG=VALUE conditions that must all hold, each by any field with that tag.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "kavlo/message/message.hpp"

namespace kavlo::logs {

struct Condition {
    std::uint32_t tag;
    std::vector<std::uint8_t> value;  // exact bytes
};

// No conditions keep every message. A tag may repeat (in groups): any of its values may match,
// so 55=A holds for a message with 55=B and then 55=A.
class Conditions {
public:
    Conditions() = default;
    explicit Conditions(std::vector<Condition> conditions) : conditions_(std::move(conditions)) {}

    bool empty() const noexcept { return conditions_.empty(); }

    bool hold(const kavlo::message::RawMessage& message) const noexcept {
        for (const Condition& condition : conditions_) {
            if (!holds(message, condition)) return false;
        }
        return true;
    }

private:
    static bool holds(const kavlo::message::RawMessage& message, const Condition& condition) noexcept {
        const kavlo::message::ByteView frame = message.bytes().view();
        for (const kavlo::message::RawField& field : message.fields().span()) {
            if (field.tag != condition.tag) continue;
            const std::size_t size = field.value_end - field.value_start;
            if (size == condition.value.size() &&
                (size == 0 || std::memcmp(frame.data() + field.value_start, condition.value.data(), size) == 0)) {
                return true;
            }
        }
        return false;
    }

    std::vector<Condition> conditions_;
};

}  // namespace kavlo::logs
