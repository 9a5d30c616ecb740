// The field tokenizer: splits a frame into fields, honouring length-counted data fields.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "kavlo/message/bytes.hpp"
#include "kavlo/message/framing.hpp"
#include "kavlo/message/message.hpp"

namespace kavlo::message {

// Every length tag of the public FIX repository and a few newer ones, ascending.
extern const std::array<std::uint32_t, 83> DEFAULT_LENGTH_TAGS;

// Strictly ascending, never holds 0, always holds every default.
class LengthTagSet {
public:
    explicit LengthTagSet(std::vector<std::uint32_t> sorted_unique) noexcept
        : tags_(std::move(sorted_unique)) {}

    // Tags below the smallest entry are answered with one comparison.
    bool contains(std::uint32_t tag) const noexcept;
    const std::vector<std::uint32_t>& tags() const noexcept { return tags_; }

private:
    std::vector<std::uint32_t> tags_;
};

struct TokenizeGarbled {
    GarbledReason reason;
};
struct TokenizeIncomplete {};
struct TrailingBytes {
    std::uint64_t frame_length;  // length of the valid frame at the input's start
};
struct TooLargeToIndex {};

using TokenizeError = std::variant<TokenizeGarbled, TokenizeIncomplete, TrailingBytes, TooLargeToIndex>;

class Tokenizer {
public:
    // The scanner limit of `tokenize`: the largest offset a RawField can hold.
    static constexpr std::uint64_t MAX_INDEXABLE_FRAME = 4294967295u;

    // The defaults plus `extra` (any order; zeros dropped, duplicates merged). Throws only
    // std::bad_alloc.
    static Tokenizer with_extra_length_tags(std::span<const std::uint32_t> extra);

    const LengthTagSet& length_tags() const noexcept { return length_tags_; }

    // Fields of `frame` (at most 4294967295 bytes) in order. One forward pass; the result is
    // reserved once for frame.size() / 8 fields. Throws only std::bad_alloc, and InternalError
    // for a longer frame.
    RawFields tokenize_fields(ByteView frame) const;

    // Checks that `input` is exactly one valid frame and splits it. The message takes over the
    // buffer itself; on an error the buffer is released. Throws only std::bad_alloc.
    std::variant<RawMessage, TokenizeError> tokenize(SharedBytes input) const;

private:
    explicit Tokenizer(LengthTagSet tags) noexcept : length_tags_(std::move(tags)) {}

    LengthTagSet length_tags_;
};

}  // namespace kavlo::message
