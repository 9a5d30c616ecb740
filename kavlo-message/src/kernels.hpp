// Every SIMD kernel of the core behind one interface (scalar, SSE2, AVX2), and the choice among them, made once per process.
#pragma once

// Each kernel is a struct of static functions with the same names and contracts:
//   soh_mask(d)          bit i set when byte i of the 64 at d is SOH
//   tag_digits(b)        the eight bytes at b less '0', and how many of them lead as digits
//   tag_digits_after_soh(b)  the same for the eight bytes from a SOH at b[0], read as a leading '0'
//   find_soh(d, from, n) the first SOH in [from, n), or n
//   byte_sum(d, n)       the sum of the n bytes at d modulo 256
//   soh_mask_summed(d, lanes)  soh_mask(d), with the 64 bytes' sum added to `lanes` from the same loads
//   no_sum(), lanes_sum(lanes)  the empty SumLanes, and the sum that lanes hold, modulo 256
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

// What tag_digits gives. `offsets` holds byte i less '0' in byte i (the first in the lowest);
// for the digits these are exact, 0 to 9. `k` is the number of digits before the first other
// byte, at most 7; it is 7 also when all eight are digits, and then byte 7 is no '='.
// Example: "49=AB..." gives offsets 04 09 0D ... (lowest first) and k = 2.
struct TagDigits {
    std::uint64_t offsets;
    unsigned k;
};

// Portable C++: the reference for the others, and the kernel wherever no SIMD one fits.
struct Scalar {
    static constexpr KernelId ID = KernelId::scalar;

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
};

#if KAVLO_X86_64

// Sixteen bytes per instruction; every x86-64 CPU has it.
struct Sse2 {
    static constexpr KernelId ID = KernelId::sse2;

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

    // The bytes less '0' are made once in a vector register and serve both the digit test and,
    // moved across, the value: one load and no constant on the scalar side, whose registers the
    // loop around needs. Plus 0x76, saturating, a digit's offset (0 to 9) stays below 0x80 and
    // any other byte's reaches it, so its high bit, gathered by movemask, marks the non-digits.
    // Example: "49=" gives 04 09 0D; 0D + 76 = 83: the mask's bit 2 is set, k = 2.
    static TagDigits digits_of(__m128i offsets_vector) noexcept {
        const auto others =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_adds_epu8(offsets_vector, _mm_set1_epi8(0x76))));
        alignas(16) std::uint64_t offsets;
        _mm_storel_epi64(reinterpret_cast<__m128i*>(&offsets), offsets_vector);
        return {offsets, lowest_set_bit(others | 0x80u)};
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
};

// Thirty-two bytes per instruction where it pays; the per-field kernels are SSE2's, which
// AVX2 code runs in their VEX form.
struct Avx2 : Sse2 {
    static constexpr KernelId ID = KernelId::avx2;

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

}  // namespace kavlo::message::kernels
