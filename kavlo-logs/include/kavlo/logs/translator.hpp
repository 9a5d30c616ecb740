// Translation of an SOH stand-in (such as "|" or "^A") back to SOH, chunk by chunk, with input lengths mapped back.
//
// The translated stream is exactly what one replace of the whole input would give: every
// occurrence of the delimiter, leftmost first and never overlapping, becomes one SOH. A tail of
// a chunk that may begin a delimiter once more input comes is held back until then (or until
// flush()). So "8=FIX.4.2^A9=5^" then "A35=0^A..." translate to "8=FIX.4.2\x019=5" and
// "\x0135=0\x01...": the "^" waits for its "A".
//
// The translated stream is shorter than the input by width - 1 bytes per replaced delimiter.
// Items leave the stream in order and without gaps, so the input length of an item is its own
// length plus that excess for each replaced delimiter inside it, and a replaced delimiter is an
// SOH of the item that was not already an SOH in the input. SOH bytes of the input are rare in
// such logs, so their translated positions are simply kept in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kavlo/message/bytes.hpp"

namespace kavlo::logs {

using kavlo::message::ByteView;

class DelimiterTranslator {
public:
    // `delimiter` is not empty, holds no SOH, and is not SOH itself (checked by the caller).
    explicit DelimiterTranslator(ByteView delimiter);

    // The next chunk of input, translated; valid until the next call. A tail that may start a
    // delimiter is held back, unless `last` says the input ends here (a held tail is shorter
    // than the delimiter, so it holds none).
    ByteView translate(ByteView chunk, bool last = false);
    // The input length of the next item of the translated stream, which follows those already
    // accounted for.
    std::size_t advance(ByteView item);
    // Input bytes held back, not yet translated.
    std::size_t held() const noexcept { return carry_.size(); }

private:
    ByteView replace(const std::uint8_t* data, std::size_t size);
    std::size_t safe_cut(const std::uint8_t* data, std::size_t size) const;
    std::size_t last_match_end(const std::uint8_t* data, std::size_t size) const;

    std::vector<std::uint8_t> delimiter_;
    std::size_t excess_;
    // With a self-overlapping delimiter ("aa"), where the leftmost matches fall depends on
    // everything before, so the end of the last match is found by scanning in order.
    bool overlapping_;
    std::vector<std::uint8_t> carry_;
    std::vector<std::uint8_t> joined_;  // the carry and a chunk, when a carry is held
    std::vector<std::uint8_t> out_;
    std::uint64_t translated_ = 0;  // translated bytes handed out so far
    std::uint64_t scanned_ = 0;     // translated position up to which items have been accounted for
    std::vector<std::uint64_t> input_soh_;  // translated positions of SOH bytes that were SOH in the input
    std::size_t next_soh_ = 0;              // first entry of input_soh_ at or after scanned_
};

}  // namespace kavlo::logs
