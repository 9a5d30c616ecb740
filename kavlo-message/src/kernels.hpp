// Every SIMD kernel of the core behind one interface (scalar, SSE2, AVX2), and the choice among them, made once per process.
#pragma once

// Each kernel is a struct of static functions with the same names and contracts:
//   soh_mask(d)          bit i set when byte i of the 64 at d is SOH
//   tag_digits(b)        the eight bytes at b less '0', and how many of them lead as digits
//   tag_digits_after_soh(b)  the same for the eight bytes from a SOH at b[0], read as a leading '0'
//   short_tag_digits_after_soh(b)  the same with k at most SHORT_TAG_K (up to four digits)
//   lowest_bit(bits)     the index of the lowest set bit of bits != 0 (the field loop's)
//   find_soh(d, from, n) the first SOH in [from, n), or n
//   byte_sum(d, n)       the sum of the n bytes at d modulo 256
//   soh_mask_summed(d, lanes)  soh_mask(d), with the 64 bytes' sum added to `lanes` from the same loads
//   soh_mask_summed_below(d, lanes, below)  the same with only the first `below` (< 64) bytes summed
//   no_sum(), lanes_sum(lanes)  the empty SumLanes, and the sum that lanes hold, modulo 256
//   replace_pair(d, n, pair, out, marks, mark_at)  the n bytes at d with each two-byte stand-in
//                        of SOH replaced by one SOH, into out; the count written (see PairMarks)
//   marked_bits(words, from, to)  the set bits in [from, to) of the bit array at words
//   replace_byte(d, n, stand_in, out)  the n bytes at d into out, each equal to stand_in made SOH
// SumLanes, a member type, is the wide running sum of soh_mask_summed: the one pass over a frame
// takes each block's SOH mask and its part of the checksum from one set of loads.
// Callers that loop over them (the field split) are templates instantiated once per kernel and
// choose an instantiation with active_kernel(); the scanner calls the dispatched byte_sum.
// SSE2 is part of x86-64, so it is the baseline there; AVX2 is used when the CPU and the
// operating system both support it. Elsewhere (aarch64 and the rest) the scalar kernel serves.
// The build may force one kernel (the KAVLO_KERNEL CMake option), so the tests run each of them.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ascii.hpp"
#include "kavlo/message/framing.hpp"

#if defined(__x86_64__) || defined(_M_X64)
#define KAVLO_X86_64 1
#include <immintrin.h>
#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#else
#include <cpuid.h>
#endif
#else
#define KAVLO_X86_64 0
#endif

// AVX2 code is compiled for that one function, with no -m flag for the whole build; a flattened
// caller takes its kernel's callees inline into the same target. MSVC needs neither. The bit
// instructions that came with AVX2 (BMI1, BMI2, POPCNT: a lowest bit cleared in one step, shifts
// by a register, bit counts) are part of the same target, and the CPU check asks for them too.
#if defined(__GNUC__) || defined(__clang__)
#define KAVLO_TARGET_AVX2 __attribute__((target("avx2,bmi,bmi2,popcnt")))
#define KAVLO_FLATTEN __attribute__((flatten))
#elif defined(_MSC_VER)
#define KAVLO_TARGET_AVX2
#define KAVLO_FLATTEN [[msvc::flatten]]
#else
#define KAVLO_TARGET_AVX2
#define KAVLO_FLATTEN
#endif

namespace kavlo::message::kernels {

// The order is the one of the KAVLO_KERNEL option's values (scalar 0, sse2 1, avx2 2).
enum class KernelId : std::uint8_t { scalar = 0, sse2 = 1, avx2 = 2 };

constexpr const char* kernel_name(KernelId id) noexcept {
    switch (id) {
        case KernelId::sse2: return "sse2";
        case KernelId::avx2: return "avx2";
        default: return "scalar";
    }
}

// The index of the lowest set bit; `bits` is never 0.
inline unsigned lowest_set_bit(std::uint64_t bits) noexcept {
#if defined(_MSC_VER) && !defined(__clang__)
    unsigned long index;
    _BitScanForward64(&index, bits);
    return static_cast<unsigned>(index);
#elif defined(__GNUC__) || defined(__clang__)
    return static_cast<unsigned>(__builtin_ctzll(bits));
#else
    return static_cast<unsigned>(std::countr_zero(bits));
#endif
}

// Eight bytes as a number whose lowest byte is the first, whatever the machine's byte order.
inline std::uint64_t load_le64(const std::uint8_t* p) noexcept {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    if constexpr (std::endian::native == std::endian::big) {
        std::uint64_t swapped = 0;
        for (int i = 0; i < 8; ++i) swapped |= ((word >> (8 * i)) & 0xFF) << (56 - 8 * i);
        word = swapped;
    }
    return word;
}

// The high bit of each byte of `word` that is SOH, the others clear. A byte of w = word ^
// 0x01...01 is zero exactly where a SOH was. For each byte, adding 0x7F to its low seven bits
// sets its high bit unless they are all zero (no carry leaves the byte: 0x7F + 0x7F = 0xFE);
// or-ing the byte itself in covers its high bit. So the high bit stays clear exactly for zero
// bytes, and the complement marks them. Example: "FIX.4.4" SOH gives 0x80 in byte 7 alone.
inline std::uint64_t soh_bytes(std::uint64_t word) noexcept {
    const std::uint64_t w = word ^ 0x0101010101010101u;
    return ~(((w & 0x7F7F7F7F7F7F7F7Fu) + 0x7F7F7F7F7F7F7F7Fu) | w) & 0x8080808080808080u;
}

// The top bit of each byte of `word` that equals the byte in every lane of `lanes`, the others
// clear: soh_bytes for any byte (x = word ^ lanes is zero exactly there).
inline std::uint64_t equal_bytes(std::uint64_t word, std::uint64_t lanes) noexcept {
    const std::uint64_t x = word ^ lanes;
    return ~(((x & 0x7F7F7F7F7F7F7F7Fu) + 0x7F7F7F7F7F7F7F7Fu) | x) & 0x8080808080808080u;
}

// Sixty-four 0xFF then sixty-four 0x00: from KEEP_FIRST + 64 - r, 64 bytes keep the first r.
alignas(64) inline constexpr std::uint8_t KEEP_FIRST[128] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// A two-byte stand-in of SOH whose bytes differ ("^A"), and where replace_pair notes what it
// replaced. Its occurrences cannot overlap (that would need first == second), so every one of
// them is replaced, and the leftmost-first rule decides nothing. replace_pair writes SOH at
// out[k] for each pair and sets bit mark_at + k of the words at `marks` (bit j of a word is
// bit 64 * word + j); those words are zero beforehand and reach one word past bit mark_at + n.
// A first byte at d[n - 1] is copied: the caller holds back a tail that may begin a pair.
// Example: "8=FIX^A9=5^A" (n = 12) gives "8=FIX" SOH "9=5" SOH, 10 bytes, with bits 5 and 9
// set past mark_at.
struct PairMarks {
    std::uint8_t first;
    std::uint8_t second;
};

// What tag_digits gives. `offsets` holds byte i less '0' in byte i (the first in the lowest);
// for the digits these are exact, 0 to 9. `k` is the number of digits before the first other
// byte, at most 7; it is 7 also when all eight are digits, and then byte 7 is no '='.
// Example: "49=AB..." gives offsets 04 09 0D ... (lowest first) and k = 2.
struct TagDigits {
    std::uint64_t offsets;
    unsigned k;
};

// The largest k of short_tag_digits_after_soh: a SOH and four digits.
constexpr unsigned SHORT_TAG_K = 5;

// Portable C++: the reference for the others, and the kernel wherever no SIMD one fits.
struct Scalar {
    static constexpr KernelId ID = KernelId::scalar;

    static std::size_t lowest_bit(std::uint64_t bits) noexcept { return lowest_set_bit(bits); }

    // Eight bytes at a time (soh_bytes), the eight high bits gathered. The multiply moves them,
    // shifted down to bit 8i, into the top byte, byte i's bit at 56 + i: 0x0102040810204080 is
    // the sum of 2^(7j + 7), and bit 8i meets term j = 7 - i at 8i + 49 - 7i + 7 = 56 + i.
    // Example: the bytes "35=A" SOH "1" SOH "x" give the mask 0b01010000 (SOHs at 4 and 6).
    static std::uint64_t soh_mask(const std::uint8_t* d) noexcept {
        std::uint64_t mask = 0;
        for (int i = 0; i < 8; ++i) {
            const std::uint64_t high = soh_bytes(load_le64(d + 8 * i));
            mask |= (((high >> 7) * 0x0102040810204080u) >> 56) << (8 * i);
        }
        return mask;
    }

    static TagDigits tag_digits(const std::uint8_t* b) noexcept { return digits_of(load_le64(b) - 0x3030303030303030u); }

    // The same for the field that starts after the SOH at b[0], from the eight bytes at b: the
    // SOH less 1 is 0, so it reads as a leading '0' that changes no number, starts no borrow and
    // passes the digit test. So k is one more than the field's digits, at most 7 (the byte after
    // the digits is one of the eight), and is also where the field's '=' should be, from b.
    // Example: SOH "49=" gives offsets 00 04 09 0D ... and k = 3: the digits 0, 4, 9 spell 49.
    static TagDigits tag_digits_after_soh(const std::uint8_t* b) noexcept {
        return digits_of(load_le64(b) - 0x3030303030303001u);
    }
    // The same with k at most SHORT_TAG_K: the common tags, of up to four digits, whose number
    // needs half the arithmetic (short_tag_value); for a longer one b[k] is a digit, no '='.
    static TagDigits short_tag_digits_after_soh(const std::uint8_t* b) noexcept {
        const std::uint64_t offsets = load_le64(b) - 0x3030303030303001u;
        const std::uint64_t others = (offsets | (offsets + 0x7676767676767676u)) & 0x8080808080808080u;
        return {offsets, lowest_set_bit(others | (std::uint64_t{1} << (8 * SHORT_TAG_K + 7))) / 8};
    }

    // The digit count of `offsets`, the bytes less '0'. The subtraction borrows only from the
    // first byte that is not a digit on (a digit less '0' never goes below 0), so the bytes
    // before it and its own high-bit test are exact. A byte less '0' is 0 to 9 only for a digit;
    // then adding 0x76 leaves its high bit clear, while a byte that wrapped below 0 (high bit
    // set) or lies above 9 (plus 0x76 reaches 0x80) has it set.
    // Example: "49=" gives offsets 04 09 0D, and 0D + 76 = 83 flags byte 2: k = 2.
    static TagDigits digits_of(std::uint64_t offsets) noexcept {
        const std::uint64_t others = (offsets | (offsets + 0x7676767676767676u)) & 0x8080808080808080u;
        return {offsets, lowest_set_bit(others | (std::uint64_t{1} << 63)) / 8};
    }

    static std::size_t find_soh(const std::uint8_t* d, std::size_t from, std::size_t n) noexcept {
        while (from < n && d[from] != SOH) ++from;
        return from;
    }

    static std::uint8_t byte_sum(const std::uint8_t* d, std::size_t size) noexcept {
        std::uint8_t sum = 0;  // the wrapping 8-bit accumulator gives the same result as wide sums
        for (std::size_t i = 0; i < size; ++i) sum = static_cast<std::uint8_t>(sum + d[i]);
        return sum;
    }

    // Eight bytes at a time: a word with no byte equal to the pair's first is copied whole; at
    // such a byte, a pair becomes one SOH and the other bytes are copied one by one.
    static std::size_t replace_pair(const std::uint8_t* d, std::size_t n, PairMarks pair, std::uint8_t* out,
                                    std::uint64_t* marks, std::uint64_t mark_at) noexcept {
        const std::uint64_t lanes = 0x0101010101010101u * pair.first;
        std::size_t i = 0;
        std::size_t written = 0;
        while (i < n) {
            if (n - i >= 8) {
                // Stored whole before it is known how much of it stays: written <= i, so the
                // eight bytes fit within n, and what follows the first hit is written again.
                std::uint64_t word;
                std::memcpy(&word, d + i, 8);
                std::memcpy(out + written, &word, 8);
                const std::uint64_t hits = equal_bytes(load_le64(d + i), lanes);
                if (hits == 0) {
                    i += 8;
                    written += 8;
                    continue;
                }
                const std::size_t skip = lowest_set_bit(hits) / 8;
                i += skip;
                written += skip;
            }
            if (d[i] == pair.first && n - i >= 2 && d[i + 1] == pair.second) {
                const std::uint64_t bit = mark_at + written;
                marks[bit / 64] |= std::uint64_t{1} << (bit % 64);
                out[written++] = SOH;
                i += 2;
            } else {
                out[written++] = d[i++];
            }
        }
        return written;
    }

    // Eight bytes at a time, each byte equal to the stand-in replaced by SOH through a mask
    // (0xFF in those bytes), then the last few bytes one by one.
    static void replace_byte(const std::uint8_t* d, std::size_t n, std::uint8_t stand_in, std::uint8_t* out) noexcept {
        const std::uint64_t lanes = 0x0101010101010101u * stand_in;
        std::size_t i = 0;
        for (; n - i >= 8; i += 8) {
            std::uint64_t word;
            std::memcpy(&word, d + i, 8);
            const std::uint64_t mask = (equal_bytes(word, lanes) >> 7) * 0xFF;
            word = (word & ~mask) | (0x0101010101010101u & mask);
            std::memcpy(out + i, &word, 8);
        }
        for (; i < n; ++i) out[i] = d[i] == stand_in ? SOH : d[i];
    }

    // For from < to; bit j of the array is bit j % 64 of word j / 64.
    static std::size_t marked_bits(const std::uint64_t* words, std::uint64_t from, std::uint64_t to) noexcept {
        auto word = static_cast<std::size_t>(from / 64);
        const auto last = static_cast<std::size_t>((to - 1) / 64);
        const std::uint64_t head = ~std::uint64_t{0} << (from % 64);
        const std::uint64_t tail = ~std::uint64_t{0} >> (63 - (to - 1) % 64);
        if (word == last) return static_cast<std::size_t>(std::popcount(words[word] & head & tail));
        auto total = static_cast<std::size_t>(std::popcount(words[word] & head));
        for (++word; word < last; ++word) total += static_cast<std::size_t>(std::popcount(words[word]));
        return total + static_cast<std::size_t>(std::popcount(words[last] & tail));
    }

    using SumLanes = std::uint64_t;
    static SumLanes no_sum() noexcept { return 0; }
    static std::uint8_t lanes_sum(SumLanes lanes) noexcept { return static_cast<std::uint8_t>(lanes); }

    // soh_mask, and the block's sum from the same words: each word's even and odd bytes are added
    // into 16-bit lanes (eight words put at most 16 * 255 = 4080 in a lane), and the multiply
    // by 0x0001000100010001 adds the four lanes into the top one (at most 16320, no carry out).
    // Example: a block of 64 'A' bytes puts 16 * 65 = 1040 in each lane, 4160 in the top one.
    static std::uint64_t soh_mask_summed(const std::uint8_t* d, SumLanes& lanes) noexcept {
        std::uint64_t mask = 0;
        std::uint64_t pairs = 0;
        for (int i = 0; i < 8; ++i) {
            const std::uint64_t word = load_le64(d + 8 * i);
            const std::uint64_t high = soh_bytes(word);
            mask |= (((high >> 7) * 0x0102040810204080u) >> 56) << (8 * i);
            pairs += (word & 0x00FF00FF00FF00FFu) + ((word >> 8) & 0x00FF00FF00FF00FFu);
        }
        lanes += (pairs * 0x0001000100010001u) >> 48;
        return mask;
    }

    // The same, each word's bytes at and after `below` left out of the sum.
    static std::uint64_t soh_mask_summed_below(const std::uint8_t* d, SumLanes& lanes, std::size_t below) noexcept {
        std::uint64_t mask = 0;
        std::uint64_t pairs = 0;
        for (int i = 0; i < 8; ++i) {
            std::uint64_t word = load_le64(d + 8 * i);
            const std::uint64_t high = soh_bytes(word);
            mask |= (((high >> 7) * 0x0102040810204080u) >> 56) << (8 * i);
            std::uint64_t keep;
            std::memcpy(&keep, KEEP_FIRST + 64 - below + 8 * i, 8);
            word &= keep;  // bytes of 0xFF or 0x00: the same in either byte order
            pairs += (word & 0x00FF00FF00FF00FFu) + ((word >> 8) & 0x00FF00FF00FF00FFu);
        }
        lanes += (pairs * 0x0001000100010001u) >> 48;
        return mask;
    }
};

#if KAVLO_X86_64

// Sixteen bytes per instruction; every x86-64 CPU has it.
struct Sse2 {
    static constexpr KernelId ID = KernelId::sse2;

    static std::size_t lowest_bit(std::uint64_t bits) noexcept { return lowest_set_bit(bits); }

    static std::uint64_t soh_mask(const std::uint8_t* d) noexcept {
        const __m128i soh = _mm_set1_epi8(static_cast<char>(SOH));
        std::uint64_t mask = 0;
        for (int i = 0; i < 4; ++i) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + 16 * i));
            mask |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, soh))))
                    << (16 * i);
        }
        return mask;
    }

    static TagDigits tag_digits(const std::uint8_t* b) noexcept {
        return digits_of(_mm_sub_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b)), _mm_set1_epi8('0')));
    }

    // As tag_digits, for the field after the SOH at b[0]: the SOH less 1 is 0, a leading '0'
    // (byte 0 of the constant is 1, the others '0'; bytes 8 to 15 are zero on both sides, and
    // 0 + 0x76 passes as a digit), and bit 7 stops the count at 7.
    // Example: SOH "49=" gives 00 04 09 0D; 0D + 76 = 83: the mask's bit 3 is set, k = 3.
    static TagDigits tag_digits_after_soh(const std::uint8_t* b) noexcept {
        return digits_of(_mm_sub_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b)),
                                      _mm_set_epi64x(0, 0x3030303030303001)));
    }
    static TagDigits short_tag_digits_after_soh(const std::uint8_t* b) noexcept {
        return digits_of(_mm_sub_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b)),
                                      _mm_set_epi64x(0, 0x3030303030303001)),
                         1u << SHORT_TAG_K);
    }

    // The bytes less '0' are made once in a vector register and serve both the digit test and,
    // moved across, the value: one load and no constant on the scalar side, whose registers the
    // loop around needs. Plus 0x76, saturating, a digit's offset (0 to 9) stays below 0x80 and
    // any other byte's reaches it, so its high bit, gathered by movemask, marks the non-digits.
    // Example: "49=" gives 04 09 0D; 0D + 76 = 83: the mask's bit 2 is set, k = 2.
    static TagDigits digits_of(__m128i offsets_vector, unsigned cap = 0x80u) noexcept {
        const auto others =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_adds_epu8(offsets_vector, _mm_set1_epi8(0x76))));
        alignas(16) std::uint64_t offsets;
        _mm_storel_epi64(reinterpret_cast<__m128i*>(&offsets), offsets_vector);
        return {offsets, lowest_set_bit(others | cap)};
    }

    // Values are mostly short, so one 16-byte compare usually decides; near the end a load of
    // the last 16 bytes stands in for a byte loop.
    static std::size_t find_soh(const std::uint8_t* d, std::size_t from, std::size_t n) noexcept {
        const __m128i soh = _mm_set1_epi8(static_cast<char>(SOH));
        while (n - from >= 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + from));
            const auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, soh)));
            if (mask != 0) return from + lowest_set_bit(mask);
            from += 16;
        }
        if (n >= 16) {
            // The last 16 bytes of the input, less those before `from`.
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + n - 16));
            const auto mask =
                static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, soh))) >> (from - (n - 16));
            return mask != 0 ? from + lowest_set_bit(mask) : n;
        }
        return Scalar::find_soh(d, from, n);
    }

    // psadbw adds sixteen bytes into two 64-bit lanes per step.
    static std::uint8_t byte_sum(const std::uint8_t* d, std::size_t size) noexcept {
        if (size < 16) return Scalar::byte_sum(d, size);
        const __m128i zero = _mm_setzero_si128();
        __m128i sum0 = zero;
        __m128i sum1 = zero;
        std::size_t i = 0;
        for (; size - i >= 32; i += 32) {
            sum0 = _mm_add_epi64(sum0, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i)), zero));
            sum1 = _mm_add_epi64(sum1, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i + 16)), zero));
        }
        return finish_sum(d, size, i, _mm_add_epi64(sum0, sum1));
    }

    // Adds [i, size), fewer than 32 bytes, to `sum`, for size >= 16, and folds the lanes. The
    // last partial block is read as the final sixteen bytes of the range with the bytes already
    // counted masked off, so nothing outside the range is read.
    static std::uint8_t finish_sum(const std::uint8_t* d, std::size_t size, std::size_t i, __m128i sum) noexcept {
        const __m128i zero = _mm_setzero_si128();
        if (size - i >= 16) {
            sum = _mm_add_epi64(sum, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i)), zero));
            i += 16;
        }
        if (i != size) {
            // Sixteen 0x00 then sixteen 0xFF: at offset r it keeps the last r of sixteen bytes.
            alignas(16) static constexpr std::uint8_t KEEP_LAST[32] = {
                0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
                0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
            const __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + size - 16));
            const __m128i keep = _mm_loadu_si128(reinterpret_cast<const __m128i*>(KEEP_LAST + (size - i)));
            sum = _mm_add_epi64(sum, _mm_sad_epu8(_mm_and_si128(last, keep), zero));
        }
        return static_cast<std::uint8_t>(_mm_cvtsi128_si32(sum) + _mm_cvtsi128_si32(_mm_unpackhi_epi64(sum, sum)));
    }

    // Two 64-bit lanes of psadbw sums; each 64-byte block adds at most 8 * 255 * 4 to one lane.
    using SumLanes = __m128i;
    static SumLanes no_sum() noexcept { return _mm_setzero_si128(); }
    static std::uint8_t lanes_sum(SumLanes lanes) noexcept {
        return static_cast<std::uint8_t>(_mm_cvtsi128_si32(lanes) + _mm_cvtsi128_si32(_mm_unpackhi_epi64(lanes, lanes)));
    }

    static std::uint64_t soh_mask_summed(const std::uint8_t* d, SumLanes& lanes) noexcept {
        const __m128i soh = _mm_set1_epi8(static_cast<char>(SOH));
        const __m128i zero = _mm_setzero_si128();
        std::uint64_t mask = 0;
        for (int i = 0; i < 4; ++i) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + 16 * i));
            mask |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, soh))))
                    << (16 * i);
            lanes = _mm_add_epi64(lanes, _mm_sad_epu8(bytes, zero));
        }
        return mask;
    }

    static std::uint64_t soh_mask_summed_below(const std::uint8_t* d, SumLanes& lanes, std::size_t below) noexcept {
        const __m128i soh = _mm_set1_epi8(static_cast<char>(SOH));
        const __m128i zero = _mm_setzero_si128();
        const std::uint8_t* keep = KEEP_FIRST + 64 - below;
        std::uint64_t mask = 0;
        for (int i = 0; i < 4; ++i) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + 16 * i));
            mask |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, soh))))
                    << (16 * i);
            const __m128i kept = _mm_and_si128(bytes, _mm_loadu_si128(reinterpret_cast<const __m128i*>(keep + 16 * i)));
            lanes = _mm_add_epi64(lanes, _mm_sad_epu8(kept, zero));
        }
        return mask;
    }

    // A compaction needs a byte shuffle, which SSE2 lacks (it came with SSSE3): the scalar loop.
    static std::size_t replace_pair(const std::uint8_t* d, std::size_t n, PairMarks pair, std::uint8_t* out,
                                    std::uint64_t* marks, std::uint64_t mark_at) noexcept {
        return Scalar::replace_pair(d, n, pair, out, marks, mark_at);
    }

    static std::size_t marked_bits(const std::uint64_t* words, std::uint64_t from, std::uint64_t to) noexcept {
        return Scalar::marked_bits(words, from, to);
    }

    static void replace_byte(const std::uint8_t* d, std::size_t n, std::uint8_t stand_in, std::uint8_t* out) noexcept {
        Scalar::replace_byte(d, n, stand_in, out);
    }
};

// For each set of eight keep bits, the shuffle that packs the kept bytes of eight to the
// front, in order; the rest are 0x80, which the shuffle turns into zero bytes.
// Example: keep 0b00000101 (bytes 0 and 2) gives 00 02 80 80 80 80 80 80.
struct PackTable {
    std::uint64_t shuffle[256];
    constexpr PackTable() : shuffle() {
        for (unsigned keep = 0; keep < 256; ++keep) {
            std::uint64_t entry = 0x8080808080808080u;
            unsigned at = 0;
            for (unsigned bit = 0; bit < 8; ++bit) {
                if ((keep >> bit & 1) == 0) continue;
                entry = (entry & ~(std::uint64_t{0xFF} << (8 * at))) | (std::uint64_t{bit} << (8 * at));
                ++at;
            }
            shuffle[keep] = entry;
        }
    }
};
inline constexpr PackTable PACK{};

// Thirty-two bytes per instruction where it pays; the per-field kernels are SSE2's, which
// AVX2 code runs in their VEX form.
struct Avx2 : Sse2 {
    static constexpr KernelId ID = KernelId::avx2;

    // lowest_set_bit as one tzcnt (BMI1 comes with the AVX2 the dispatch asks for). Compiled for
    // generic cores, GCC clears the destination before each tzcnt, since some older cores wait on
    // its old value; the field loop runs one per field, on cores that do not.
    static std::size_t lowest_bit(std::uint64_t bits) noexcept {
#if defined(__GNUC__) || defined(__clang__)
        std::uint64_t index;
        __asm__("tzcntq %1, %0" : "=r"(index) : "r"(bits) : "cc");
        return static_cast<std::size_t>(index);
#else
        return lowest_set_bit(bits);
#endif
    }

    KAVLO_TARGET_AVX2 static std::uint64_t soh_mask(const std::uint8_t* d) noexcept {
        const __m256i soh = _mm256_set1_epi8(static_cast<char>(SOH));
        const auto low = static_cast<std::uint32_t>(
            _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(d)), soh)));
        const auto high = static_cast<std::uint32_t>(_mm256_movemask_epi8(
            _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + 32)), soh)));
        return low | (std::uint64_t{high} << 32);
    }

    KAVLO_TARGET_AVX2 static std::uint8_t byte_sum(const std::uint8_t* d, std::size_t size) noexcept {
        if (size < 64) return Sse2::byte_sum(d, size);
        const __m256i zero = _mm256_setzero_si256();
        __m256i sum = zero;
        std::size_t i = 0;
        for (; size - i >= 32; i += 32) {
            sum = _mm256_add_epi64(sum, _mm256_sad_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i)), zero));
        }
        const __m128i folded = _mm_add_epi64(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
        return finish_sum(d, size, i, folded);
    }

    // The lanes stay SSE2's (a 256-bit value may not cross a function not compiled for AVX2):
    // the block's four 64-bit sums are folded into them.
    KAVLO_TARGET_AVX2 static std::uint64_t soh_mask_summed(const std::uint8_t* d, SumLanes& lanes) noexcept {
        const __m256i soh = _mm256_set1_epi8(static_cast<char>(SOH));
        const __m256i zero = _mm256_setzero_si256();
        const __m256i low_bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d));
        const __m256i high_bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + 32));
        const auto low = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low_bytes, soh)));
        const auto high = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high_bytes, soh)));
        const __m256i sums = _mm256_add_epi64(_mm256_sad_epu8(low_bytes, zero), _mm256_sad_epu8(high_bytes, zero));
        lanes = _mm_add_epi64(lanes, _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1)));
        return low | (std::uint64_t{high} << 32);
    }

    KAVLO_TARGET_AVX2 static std::uint64_t soh_mask_summed_below(const std::uint8_t* d, SumLanes& lanes,
                                                                 std::size_t below) noexcept {
        const __m256i soh = _mm256_set1_epi8(static_cast<char>(SOH));
        const __m256i zero = _mm256_setzero_si256();
        const std::uint8_t* keep = KEEP_FIRST + 64 - below;
        const __m256i low_bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d));
        const __m256i high_bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + 32));
        const auto low = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low_bytes, soh)));
        const auto high = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high_bytes, soh)));
        const __m256i low_kept = _mm256_and_si256(low_bytes, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(keep)));
        const __m256i high_kept =
            _mm256_and_si256(high_bytes, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(keep + 32)));
        const __m256i sums = _mm256_add_epi64(_mm256_sad_epu8(low_kept, zero), _mm256_sad_epu8(high_kept, zero));
        lanes = _mm_add_epi64(lanes, _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1)));
        return low | (std::uint64_t{high} << 32);
    }


    // Thirty-two bytes a step, with no branch on what they hold. A pair's first byte is dropped
    // and its second becomes SOH, so each byte's fate is read from its neighbours: dropped when
    // it is the first and the next byte the second, made SOH when it is the second and the byte
    // before the first (loads at i - 1, i and i + 1; byte 0, which has no byte before, is taken
    // first). The kept bytes of each eight are packed by one shuffle from PACK (vpshufb works in
    // 16-byte lanes, so the upper eight of a lane add 8 to their indices) and stored eight bytes
    // at a time, each store starting where the kept bytes before it end; the same shuffle of the
    // made-SOH bytes gives their bits at the packed positions. The stores reach 32 bytes past
    // the step's output at most, within the step's input, since the output never runs ahead.
    // The last 32 bytes or fewer go to the scalar loop.
    // Example: at "5^A35=0^A49=X^A56=" the step drops the three '^' and keeps 29 bytes.
    KAVLO_TARGET_AVX2 static std::size_t replace_pair(const std::uint8_t* d, std::size_t n, PairMarks pair,
                                                      std::uint8_t* out, std::uint64_t* marks,
                                                      std::uint64_t mark_at) noexcept {
        if (n < 34) return Scalar::replace_pair(d, n, pair, out, marks, mark_at);
        std::size_t written = 0;
        if (!(d[0] == pair.first && d[1] == pair.second)) out[written++] = d[0];
        std::size_t i = 1;
        const __m256i first = _mm256_set1_epi8(static_cast<char>(pair.first));
        const __m256i second = _mm256_set1_epi8(static_cast<char>(pair.second));
        const __m256i to_soh = _mm256_set1_epi8(static_cast<char>(pair.second ^ SOH));
        const __m256i upper_half = _mm256_set_epi64x(0x0808080808080808, 0, 0x0808080808080808, 0);
        for (; n - i >= 33; i += 32) {
            const __m256i before = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i - 1));
            const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i));
            const __m256i after = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i + 1));
            const __m256i dropped = _mm256_and_si256(_mm256_cmpeq_epi8(here, first), _mm256_cmpeq_epi8(after, second));
            const __m256i made = _mm256_and_si256(_mm256_cmpeq_epi8(here, second), _mm256_cmpeq_epi8(before, first));
            const __m256i bytes = _mm256_xor_si256(here, _mm256_and_si256(made, to_soh));
            const auto keep = ~static_cast<std::uint32_t>(_mm256_movemask_epi8(dropped));
            const __m256i shuffle = _mm256_add_epi8(
                _mm256_set_epi64x(static_cast<long long>(PACK.shuffle[keep >> 24]),
                                  static_cast<long long>(PACK.shuffle[(keep >> 16) & 0xFF]),
                                  static_cast<long long>(PACK.shuffle[(keep >> 8) & 0xFF]),
                                  static_cast<long long>(PACK.shuffle[keep & 0xFF])),
                upper_half);
            const __m256i packed = _mm256_shuffle_epi8(bytes, shuffle);
            const auto made_bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_shuffle_epi8(made, shuffle)));
            const unsigned c0 = static_cast<unsigned>(_mm_popcnt_u32(keep & 0xFF));
            const unsigned c1 = static_cast<unsigned>(_mm_popcnt_u32((keep >> 8) & 0xFF));
            const unsigned c2 = static_cast<unsigned>(_mm_popcnt_u32((keep >> 16) & 0xFF));
            const unsigned c3 = static_cast<unsigned>(_mm_popcnt_u32(keep >> 24));
            const __m128i low = _mm256_castsi256_si128(packed);
            const __m128i high = _mm256_extracti128_si256(packed, 1);
            std::uint8_t* at = out + written;
            _mm_storel_epi64(reinterpret_cast<__m128i*>(at), low);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(at + c0), _mm_unpackhi_epi64(low, low));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(at + c0 + c1), high);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(at + c0 + c1 + c2), _mm_unpackhi_epi64(high, high));
            if (made_bits != 0) {
                // The four groups' bits side by side, as the bytes now lie (at most 32 bits).
                const std::uint64_t bits = (made_bits & 0xFFu) | std::uint64_t{(made_bits >> 8) & 0xFFu} << c0 |
                                           std::uint64_t{(made_bits >> 16) & 0xFFu} << (c0 + c1) |
                                           std::uint64_t{made_bits >> 24} << (c0 + c1 + c2);
                const std::uint64_t bit = mark_at + written;
                const unsigned shift = static_cast<unsigned>(bit % 64);
                marks[bit / 64] |= bits << shift;
                marks[bit / 64 + 1] |= (bits >> 1) >> (63 - shift);
            }
            written += c0 + c1 + c2 + c3;
        }
        // The byte before i was dropped when it began a pair whose second is d[i].
        if (d[i - 1] == pair.first && d[i] == pair.second) {
            const std::uint64_t bit = mark_at + written;
            marks[bit / 64] |= std::uint64_t{1} << (bit % 64);
            out[written++] = SOH;
            ++i;
        }
        return written + Scalar::replace_pair(d + i, n - i, pair, out + written, marks, mark_at + written);
    }

    // Thirty-two bytes a step: the stand-in's bytes, found by one compare, become SOH through
    // the compare's mask (the bytes' difference from SOH cleared there); the last 31 bytes or
    // fewer go to the scalar loop.
    KAVLO_TARGET_AVX2 static void replace_byte(const std::uint8_t* d, std::size_t n, std::uint8_t stand_in,
                                               std::uint8_t* out) noexcept {
        const __m256i lanes = _mm256_set1_epi8(static_cast<char>(stand_in));
        const __m256i to_soh = _mm256_set1_epi8(static_cast<char>(stand_in ^ SOH));
        std::size_t i = 0;
        for (; n - i >= 32; i += 32) {
            const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i));
            const __m256i hits = _mm256_cmpeq_epi8(bytes, lanes);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_xor_si256(bytes, _mm256_and_si256(hits, to_soh)));
        }
        Scalar::replace_byte(d + i, n - i, stand_in, out + i);
    }

    // Scalar's, with the POPCNT instruction that came with AVX2.
    KAVLO_TARGET_AVX2 static std::size_t marked_bits(const std::uint64_t* words, std::uint64_t from,
                                                     std::uint64_t to) noexcept {
        auto word = static_cast<std::size_t>(from / 64);
        const auto last = static_cast<std::size_t>((to - 1) / 64);
        const std::uint64_t head = ~std::uint64_t{0} << (from % 64);
        const std::uint64_t tail = ~std::uint64_t{0} >> (63 - (to - 1) % 64);
        if (word == last) return static_cast<std::size_t>(_mm_popcnt_u64(words[word] & head & tail));
        auto total = static_cast<std::size_t>(_mm_popcnt_u64(words[word] & head));
        for (++word; word < last; ++word) total += static_cast<std::size_t>(_mm_popcnt_u64(words[word]));
        return total + static_cast<std::size_t>(_mm_popcnt_u64(words[last] & tail));
    }
};

// Whether the CPU has AVX2, with BMI1, BMI2 and POPCNT (the AVX2 kernel's target), and the
// operating system saves the 256-bit registers. CPUID leaf 1 ECX: POPCNT bit 23, OSXSAVE 27,
// AVX 28; leaf 7 EBX: BMI1 bit 3, AVX2 5, BMI2 8.
inline bool cpu_has_avx2() noexcept {
#if defined(_MSC_VER) && !defined(__clang__)
    int r[4];
    __cpuid(r, 0);
    if (r[0] < 7) return false;
    __cpuid(r, 1);
    const bool osxsave_avx = (r[2] & (1 << 27)) != 0 && (r[2] & (1 << 28)) != 0;
    if (!osxsave_avx || (r[2] & (1 << 23)) == 0 || (_xgetbv(0) & 6) != 6) return false;
    __cpuidex(r, 7, 0);
    constexpr int LEAF7_NEEDED = (1 << 3) | (1 << 5) | (1 << 8);
    return (r[1] & LEAF7_NEEDED) == LEAF7_NEEDED;
#else
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    __get_cpuid(1, &a, &b, &c, &d);
    if ((c & (1u << 27)) == 0 || (c & (1u << 28)) == 0 || (c & (1u << 23)) == 0) return false;
    unsigned xcr0_low = 0, xcr0_high = 0;
    __asm__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
    if ((xcr0_low & 6) != 6) return false;  // XMM and YMM state
    __get_cpuid_count(7, 0, &a, &b, &c, &d);
    constexpr unsigned LEAF7_NEEDED = (1u << 3) | (1u << 5) | (1u << 8);
    return (b & LEAF7_NEEDED) == LEAF7_NEEDED;
#endif
}

#endif  // KAVLO_X86_64

// The kernel this process uses, decided once when the library is loaded (kernels.cpp): the
// forced one in a build that forces one, else the best the machine has. Scalar is 0, so a read
// before that initialisation (from another static initialiser) still gets a working kernel.
extern const KernelId ACTIVE_KERNEL;
inline KernelId active_kernel() noexcept { return ACTIVE_KERNEL; }

inline std::uint8_t byte_sum(const std::uint8_t* d, std::size_t size) noexcept {
#if KAVLO_X86_64
    switch (active_kernel()) {
        case KernelId::avx2: return Avx2::byte_sum(d, size);
        case KernelId::sse2: return Sse2::byte_sum(d, size);
        default: break;
    }
#endif
    return Scalar::byte_sum(d, size);
}

inline std::size_t marked_bits(KernelId id, const std::uint64_t* words, std::uint64_t from, std::uint64_t to) noexcept {
#if KAVLO_X86_64
    if (id == KernelId::avx2) return Avx2::marked_bits(words, from, to);
#else
    (void)id;
#endif
    return Scalar::marked_bits(words, from, to);
}

inline void replace_byte(KernelId id, const std::uint8_t* d, std::size_t n, std::uint8_t stand_in, std::uint8_t* out) noexcept {
#if KAVLO_X86_64
    if (id == KernelId::avx2) return Avx2::replace_byte(d, n, stand_in, out);
#else
    (void)id;
#endif
    Scalar::replace_byte(d, n, stand_in, out);
}

// replace_pair by the kernel `id` (one the CPU has: the active one, or scalar).
inline std::size_t replace_pair(KernelId id, const std::uint8_t* d, std::size_t n, PairMarks pair, std::uint8_t* out,
                                std::uint64_t* marks, std::uint64_t mark_at) noexcept {
#if KAVLO_X86_64
    switch (id) {
        case KernelId::avx2: return Avx2::replace_pair(d, n, pair, out, marks, mark_at);
        case KernelId::sse2: return Sse2::replace_pair(d, n, pair, out, marks, mark_at);
        default: break;
    }
#else
    (void)id;
#endif
    return Scalar::replace_pair(d, n, pair, out, marks, mark_at);
}

}  // namespace kavlo::message::kernels
