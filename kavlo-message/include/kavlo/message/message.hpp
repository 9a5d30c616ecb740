// The raw message model: one checked frame and the byte ranges of its fields.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kavlo/message/bytes.hpp"
#include "kavlo/message/internal_error.hpp"

namespace kavlo::message {

// The tag given to a field whose tag text is not a number.
inline constexpr std::uint32_t MALFORMED_TAG = 0;

struct RawField {
    std::uint32_t tag;
    std::uint32_t value_start;  // offset of the value's first byte from the frame's first byte
    std::uint32_t value_end;    // offset just past the value; the closing SOH is not part of it

    // Left unset on purpose: the tokenizer sizes its array up front and writes each entry once.
    RawField() noexcept {}  // NOLINT(cppcoreguidelines-pro-type-member-init)
    constexpr RawField(std::uint32_t tag_, std::uint32_t value_start_, std::uint32_t value_end_) noexcept
        : tag(tag_), value_start(value_start_), value_end(value_end_) {}

    friend bool operator==(const RawField&, const RawField&) = default;
};

using RawFields = std::vector<RawField>;

// One complete frame and its fields in frame order. Never modified after it is made.
class RawMessage {
public:
    RawMessage(SharedBytes bytes, RawFields fields) noexcept
        : bytes_(std::move(bytes)), fields_(std::move(fields)) {}

    const SharedBytes& bytes() const noexcept { return bytes_; }
    const RawFields& fields() const noexcept { return fields_; }

    // The value of the first field with `tag`, or nothing. An empty value is an empty view.
    // A linear scan in frame order: no index, the first match wins.
    std::optional<ByteView> get(std::uint32_t tag) const {
        for (const RawField& field : fields_) {
            if (field.tag == tag) return slice(field);
        }
        return std::nullopt;
    }

    // The value of one of this message's fields. A range outside the frame is an InternalError.
    ByteView slice(const RawField& field) const {
        if (field.value_start > field.value_end || field.value_end > bytes_.size()) [[unlikely]] {
            fail_internal("RawMessage field lies outside its frame");
        }
        return ByteView{bytes_.data() + field.value_start, field.value_end - field.value_start};
    }

private:
    SharedBytes bytes_;
    RawFields fields_;
};

}  // namespace kavlo::message
