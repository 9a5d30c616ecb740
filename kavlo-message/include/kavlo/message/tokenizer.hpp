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

// Strictly ascending, never holds 0, always holds every default. Beside the array it keeps a
// 1024-bit summary of the entries' low ten bits, derived from the array and never changed:
// a clear bit proves a tag absent, so the tokenizer's fast path reaches the search only for
// tags that share those bits with an entry.
class LengthTagSet {
public:
    explicit LengthTagSet(std::vector<std::uint32_t> sorted_unique) noexcept;

    // Tags below the smallest entry are answered with one comparison, others by binary search.
    bool contains(std::uint32_t tag) const noexcept;
    // False only for tags that are certainly absent.
    bool may_contain(std::uint32_t tag) const noexcept {
        return ((summary_[(tag >> 6) & (SUMMARY_WORDS - 1)] >> (tag & 63)) & 1) != 0;
    }
    const std::vector<std::uint32_t>& tags() const noexcept { return tags_; }

private:
    static constexpr std::size_t SUMMARY_WORDS = 16;

    std::vector<std::uint32_t> tags_;
    std::array<std::uint64_t, SUMMARY_WORDS> summary_{};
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
