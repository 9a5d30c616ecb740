// The SIMD kernels against the scalar one, byte for byte, and the kernel a forced build runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kavlo/message/tokenizer.hpp"
#include "kernels.hpp"

namespace kavlo::message {
namespace {

using kernels::Scalar;

// Bytes that matter to the kernels: SOH, '=', the digits and their neighbours, and the rest.
std::vector<std::uint8_t> random_bytes(std::mt19937_64& random, std::size_t size) {
    static constexpr std::uint8_t COMMON[] = {0x01, '=', '/', '0', '1', '5', '9', ':', 0x00, 0x80, 0xB0, 0xFF, 'A'};
    std::vector<std::uint8_t> bytes(size);
    for (auto& byte : bytes) {
        byte = random() % 2 ? COMMON[random() % sizeof COMMON] : static_cast<std::uint8_t>(random());
    }
    return bytes;
}

template <class K>
void agrees_with_scalar() {
    std::mt19937_64 random(16);
    for (int round = 0; round < 20000; ++round) {
        const std::size_t size = round % 300;
        const std::vector<std::uint8_t> bytes = random_bytes(random, size + 64);
        const std::uint8_t* d = bytes.data();
        ASSERT_EQ(K::soh_mask(d), Scalar::soh_mask(d)) << round;
        const kernels::TagDigits a = K::tag_digits(d);
        const kernels::TagDigits b = Scalar::tag_digits(d);
        ASSERT_EQ(a.k, b.k) << round;
        // Only the digits' bytes are exact in both.
        for (unsigned i = 0; i < a.k; ++i) ASSERT_EQ((a.offsets >> (8 * i)) & 0xFF, (b.offsets >> (8 * i)) & 0xFF);
        // After a SOH (the word's first byte made one): the SOH reads as a leading '0', then the
        // same digits as from the next byte on, counted up to six.
        std::uint8_t word[16];  // tag_digits reads eight bytes from word + 1
        std::memcpy(word, d, sizeof word);
        word[0] = SOH;
        const kernels::TagDigits after = K::tag_digits_after_soh(word);
        const kernels::TagDigits next = Scalar::tag_digits(word + 1);
        const kernels::TagDigits scalar_after = Scalar::tag_digits_after_soh(word);
        ASSERT_EQ(after.k, std::min(next.k, 6u) + 1) << round;
        ASSERT_EQ(scalar_after.k, after.k) << round;
        // The short form stops at SHORT_TAG_K and reads the same offsets.
        const kernels::TagDigits short_after = K::short_tag_digits_after_soh(word);
        const kernels::TagDigits scalar_short = Scalar::short_tag_digits_after_soh(word);
        ASSERT_EQ(short_after.k, std::min(after.k, kernels::SHORT_TAG_K)) << round;
        ASSERT_EQ(scalar_short.k, short_after.k) << round;
        ASSERT_EQ(short_after.offsets, after.offsets) << round;
        ASSERT_EQ(scalar_short.offsets, scalar_after.offsets) << round;
        ASSERT_EQ(after.offsets & 0xFF, 0u) << round;
        ASSERT_EQ(scalar_after.offsets & 0xFF, 0u) << round;
        for (unsigned i = 1; i < after.k; ++i) {
            ASSERT_EQ((after.offsets >> (8 * i)) & 0xFF, (next.offsets >> (8 * (i - 1))) & 0xFF) << round;
            ASSERT_EQ((scalar_after.offsets >> (8 * i)) & 0xFF, (next.offsets >> (8 * (i - 1))) & 0xFF);
        }
        ASSERT_EQ(K::byte_sum(d, size), Scalar::byte_sum(d, size)) << size;
        const std::size_t from = size == 0 ? 0 : random() % size;
        ASSERT_EQ(K::find_soh(d, from, size), Scalar::find_soh(d, from, size)) << size;
    }
}

TEST(Kernels, ScalarKernelFollowsItsContract) {
    std::uint8_t block[64];
    std::memset(block, 'x', sizeof block);
    block[0] = block[7] = block[8] = block[63] = 0x01;
    EXPECT_EQ(Scalar::soh_mask(block), (std::uint64_t{1} << 63) | 0x181u);
    const std::string tag = "49=AB\x01xx";
    const kernels::TagDigits digits = Scalar::tag_digits(reinterpret_cast<const std::uint8_t*>(tag.data()));
    EXPECT_EQ(digits.k, 2u);
    EXPECT_EQ(digits.offsets & 0xFFFF, 0x0904u);
    const std::string all_digits = "12345678";
    EXPECT_EQ(Scalar::tag_digits(reinterpret_cast<const std::uint8_t*>(all_digits.data())).k, 7u);
    // A SOH before the tag reads as a leading '0': k counts it, and stops at seven.
    const std::string after_soh = "\x01" "49=AB\x01x";
    const kernels::TagDigits after = Scalar::tag_digits_after_soh(reinterpret_cast<const std::uint8_t*>(after_soh.data()));
    EXPECT_EQ(after.k, 3u);
    EXPECT_EQ(after.offsets & 0xFFFFFF, 0x090400u);
    const std::string soh_digits = "\x01" "1234567";
    EXPECT_EQ(Scalar::tag_digits_after_soh(reinterpret_cast<const std::uint8_t*>(soh_digits.data())).k, 7u);
    EXPECT_EQ(Scalar::byte_sum(block, 64), static_cast<std::uint8_t>(60 * 'x' + 4));
    EXPECT_EQ(Scalar::find_soh(block, 1, 64), 7u);
    EXPECT_EQ(Scalar::find_soh(block, 9, 63), 63u);
}

// One word's SOH bytes, exactly: the bytes around SOH in value (0x00, 0x02, 0x81) and a SOH
// after others stay clear, where a borrow or a carry between bytes would set them.
TEST(Kernels, SohBytesMarksExactlyTheSohs) {
    struct Case {
        const char* bytes;  // eight
        std::uint64_t marks;
    };
    constexpr Case CASES[] = {
        {"FIX.4.4\x01", std::uint64_t{0x80} << 56},
        {"\x01\x01" "abcdef", 0x8080u},
        {"\x00\x02\x81\xFF" "0123", 0},
        {"\x00\x01\x00\x01\x02\x01\x80\x01", 0x8000800080008000u},
    };
    for (const Case& c : CASES) {
        std::uint8_t word[8];
        std::memcpy(word, c.bytes, 8);
        EXPECT_EQ(kernels::soh_bytes(kernels::load_le64(word)), c.marks) << c.bytes;
    }
}

#if KAVLO_X86_64
TEST(Kernels, Sse2AgreesWithScalar) { agrees_with_scalar<kernels::Sse2>(); }

TEST(Kernels, Avx2AgreesWithScalar) {
    if (!kernels::cpu_has_avx2()) GTEST_SKIP() << "no AVX2 on this CPU";
    agrees_with_scalar<kernels::Avx2>();
}
#endif

TEST(Kernels, TheForcedKernelIsTheOneInUse) {
    const std::string active = active_kernel_name();
    if (const char* forced = forced_kernel_name()) {
#if KAVLO_X86_64
        if (std::string(forced) == "avx2" && !kernels::cpu_has_avx2()) GTEST_SKIP() << "no AVX2 on this CPU";
#endif
        EXPECT_EQ(active, forced);
        return;
    }
#if KAVLO_X86_64
    EXPECT_EQ(active, kernels::cpu_has_avx2() ? "avx2" : "sse2");
#else
    EXPECT_EQ(active, "scalar");
#endif
}

}  // namespace
}  // namespace kavlo::message
