// Decimal numbers of up to eight digits read from one eight-byte word, shared by the scanner and the tokenizer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kavlo/portability.hpp"
#include "kernels.hpp"

namespace kavlo::message {

// The eight bytes at d + p less '0' each, and the high bit of every byte that is not a digit
// (the scalar kernel's digit test, for a value of up to eight bytes rather than a tag).
// Example: "123" SOH ... gives offsets 01 02 03 D1 ... and the high bit of byte 3 set.
struct DigitWord {
    std::uint64_t offsets;
    std::uint64_t nondigit;
};

inline DigitWord digit_word(const std::uint8_t* d, std::size_t p) noexcept {
    const kernels::TagDigits t = kernels::Scalar::tag_digits(d + p);
    return {t.offsets, (t.offsets | (t.offsets + 0x7676767676767676u)) & 0x8080808080808080u};
}

// Digits before the first non-digit byte of the word (8 when all are digits).
KAVLO_ALWAYS_INLINE std::size_t leading_digits(const DigitWord& w) noexcept {
    if (w.nondigit == 0) return 8;
    return kernels::lowest_set_bit(w.nondigit) / 8;
}

// The eight-digit number whose pairs of digits, as values 0 to 99, are bytes 0, 2, 4 and 6 of
// v, the most significant first; the odd bytes are ignored. Masked to 16-bit lanes, one
// multiply by 100 * 2^16 + 1 adds 100 times each lane to the next: lane 1 then holds
// 100 * pair 0 + pair 1 and lane 3 100 * pair 2 + pair 3, at most 9999 each, so nothing carries
// between lanes. The number is lane 1 * 10000 + lane 3. The only wide constant is the mask, so
// the field split's loop around it keeps its registers.
// Example: pairs 1, 23, 45, 67 give lanes 123 and 4567, and 123 * 10000 + 4567 = 1234567.
inline std::uint32_t paired_digits_value(std::uint64_t v) noexcept {
    const std::uint64_t quads = (v & 0x00FF00FF00FF00FFu) * ((100u << 16) + 1);
    return static_cast<std::uint32_t>(((quads >> 16) & 0xFFFF) * 10000 + (quads >> 48));
}

// The number spelled by the first k (1 to 8) bytes of the word, all digits. The digits are
// moved to the top; the zero bytes shifted in act as leading zeros. Then v * 10 + (v >> 8) puts
// 10 * byte j + byte j + 1 into each byte j: with the digits at the top, the even bytes hold
// the pairs. Example: the value "0512" (k = 4) moves to bytes 4 to 7 as 0 5 1 2; byte 4 becomes
// 10 * 0 + 5 = 5, byte 6 becomes 10 * 1 + 2 = 12, and the pairs 0, 0, 5, 12 give 512.
KAVLO_ALWAYS_INLINE std::uint32_t digits_value(const DigitWord& w, std::size_t k) noexcept {
    const std::uint64_t v = w.offsets << (8 * (8 - k));
    return paired_digits_value(v * 10 + (v >> 8));
}

}  // namespace kavlo::message
