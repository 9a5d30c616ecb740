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
// length plus that excess for each replaced delimiter inside it. The translated positions of
// the replaced delimiters are kept as a bitmap (a bit per translated byte) until the items
// holding them have been accounted for: a bit count per 64 bytes of an item, where counting
// its SOH bytes would read every byte again (and a real SOH is no replaced delimiter). A
// one-byte stand-in changes no length and keeps nothing.
//
// A one-byte stand-in ("|") and a two-byte one whose bytes differ ("^A", the usual one) are
// replaced by the core's SIMD kernel of the process (a byte map, and a compaction, 32 bytes a
// step where the CPU has AVX2), any other by a scalar loop; every kernel gives the same bytes
// and bitmap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kavlo/message/bytes.hpp"

namespace kavlo::logs {

using kavlo::message::ByteView;

// Which code replaces a two-byte stand-in: the process's kernel, or one named (the tests run
// each that the CPU has; one it lacks falls back to scalar).
enum class TranslatorKernel : std::uint8_t { active, scalar, sse2, avx2 };

class DelimiterTranslator {
public:
    // `delimiter` is not empty, holds no SOH, and is not SOH itself (checked by the caller).
    explicit DelimiterTranslator(ByteView delimiter, TranslatorKernel kernel = TranslatorKernel::active);

    // Whether this CPU has the kernel (active and scalar always).
    static bool has_kernel(TranslatorKernel kernel) noexcept;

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
    std::size_t replace_general(const std::uint8_t* data, std::size_t size, std::uint64_t mark_at);
    std::size_t safe_cut(const std::uint8_t* data, std::size_t size) const;
    std::size_t last_match_end(const std::uint8_t* data, std::size_t size) const;

    std::vector<std::uint8_t> delimiter_;
    std::size_t excess_;
    // With a self-overlapping delimiter ("aa"), where the leftmost matches fall depends on
    // everything before, so the end of the last match is found by scanning in order.
    bool overlapping_;
    std::uint8_t kernel_;  // the core's kernel id for a two-byte stand-in whose bytes differ, else 0xFF
    std::uint8_t count_kernel_;  // the core's kernel id for a one-byte stand-in's map and for counting marks
    std::vector<std::uint8_t> carry_;
    std::vector<std::uint8_t> joined_;  // the carry and a chunk, when a carry is held
    std::vector<std::uint8_t> out_;     // grows only: a chunk's bytes are written over the last ones
    std::uint64_t translated_ = 0;  // translated bytes handed out so far
    std::uint64_t scanned_ = 0;     // translated position up to which items have been accounted for
    // Bit p - 64 * marks_base_ is set when translated position p holds a replaced delimiter's
    // SOH; the words reach one past the last translated byte's. Words wholly before scanned_
    // are dropped from the front now and then.
    std::vector<std::uint64_t> marks_;
    std::uint64_t marks_base_ = 0;  // the word of the stream that marks_[0] is
};

}  // namespace kavlo::logs
