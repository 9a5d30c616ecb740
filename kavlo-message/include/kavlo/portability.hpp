// Compiler and platform differences in one place: function attributes, bit operations, byte order.
//
// The code builds with GCC, Clang (also clang-cl and Apple Clang) and MSVC. Write `KAVLO_COLD` and
// `KAVLO_NOINLINE` in front of a declaration instead of `[[gnu::cold]]` or `__attribute__((noinline))`
// (MSVC warns about attributes it does not know, and warnings are errors). For the branch hints of
// `__builtin_expect` use C++20's `[[likely]]` and `[[unlikely]]`. For `__builtin_ctz`, `__builtin_clz`
// and `__builtin_popcount` use `std::countr_zero`, `std::countl_zero` and `std::popcount` from <bit>,
// which every supported compiler turns into the same single instruction; `kavlo::byteswap64` stands
// in for `__builtin_bswap64` until C++23's `std::byteswap`.
#pragma once

#include <cstdint>
#include <type_traits>

#if defined(_MSC_VER) && !defined(__clang__)
#include <cstdlib>  // _byteswap_uint64
#endif

#if defined(__GNUC__) || defined(__clang__)
// Rarely taken: optimised for size and laid out away from the hot code.
#define KAVLO_COLD __attribute__((cold))
#define KAVLO_NOINLINE __attribute__((noinline))
#define KAVLO_ALWAYS_INLINE inline __attribute__((always_inline))
#elif defined(_MSC_VER)
// MSVC has no cold attribute; keeping the cold path out of line is what matters most.
#define KAVLO_COLD
#define KAVLO_NOINLINE __declspec(noinline)
#define KAVLO_ALWAYS_INLINE __forceinline
#else
#define KAVLO_COLD
#define KAVLO_NOINLINE
#define KAVLO_ALWAYS_INLINE inline
#endif

// libstdc++ unwinds a cancelled or exiting thread with abi::__forced_unwind, which a catch-all
// handler must rethrow; other standard libraries have no such exception.
#if defined(__GLIBCXX__)
#define KAVLO_HAS_FORCED_UNWIND 1
#else
#define KAVLO_HAS_FORCED_UNWIND 0
#endif

namespace kavlo {

// Reverses the byte order of a 64-bit word (0x0102030405060708 becomes 0x0807060504030201).
constexpr std::uint64_t byteswap64(std::uint64_t word) noexcept {
#if defined(__GNUC__) || defined(__clang__)
    return __builtin_bswap64(word);
#else
#if defined(_MSC_VER)
    if (!std::is_constant_evaluated()) return _byteswap_uint64(word);
#endif
    word = ((word & 0x00FF00FF00FF00FFull) << 8) | ((word >> 8) & 0x00FF00FF00FF00FFull);
    word = ((word & 0x0000FFFF0000FFFFull) << 16) | ((word >> 16) & 0x0000FFFF0000FFFFull);
    return (word << 32) | (word >> 32);
#endif
}

}  // namespace kavlo
