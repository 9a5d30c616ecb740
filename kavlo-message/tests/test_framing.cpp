// Frame scanner: every decision with its reason and skip, completeness, and the frame's details.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alloc_hook.hpp"
#include "core_test_support.hpp"
#include "kavlo/message/framing.hpp"

namespace kavlo::message {
namespace {

using core_testing::describe;
using core_testing::fix;
using core_testing::text_of;
using core_testing::valid_frame;
using core_testing::view_of;

// Drives Scanner over hand-built byte strings and checks the decision text that describe()
// returns: a frame with its length, a garble with its reason and skip, or incomplete. Table rows
// carry a buffer, the expected text and optionally a size limit, and one shared test body scans
// each of them. Later tests apply a returned skip and scan again from there, compare returned
// views with positions in the input, and feed growing or altered buffers to see when a decision
// may be made. The helpers structural_garble, parse_msg_type and reason_name are also called
// directly, so their edge cases can be tested without a full scan.
constexpr std::uint64_t STREAM_LIMIT = 1048576;
// The largest unsigned 32-bit value. With a 23-byte header and a 7-byte CheckSum field, BodyLength
// 4294967265 reaches this total exactly, and 4294967266 exceeds it by one.
constexpr std::uint64_t INDEX_LIMIT = 4294967295u;

// The header takes 14 bytes, the body 5 and the CheckSum field 7, giving 26. The bytes before
// "10=" sum to 929, and 929 mod 256 is 161. Many expected lengths, skips and indexes below rest on
// this layout, so changing the text means recomputing them.
const std::string HEARTBEAT = fix("8=FIX.4.2|9=5|35=0|10=161|");

// Names each instantiated row after its `name` member.
struct CaseName {
    // Works for any row type with a `name` member. GoogleTest accepts only letters, digits and
    // underscores here and needs names to be unique within one instantiation.
    template <class Param>
    std::string operator()(const ::testing::TestParamInfo<Param>& row) const {
        return row.param.name;
    }
};

// A plain aggregate, so rows list their values in member order; reordering the members would break
// the tables.
struct ScanCase {
    std::string name;
    std::string buffer;
    std::string expected;  // as written by describe()
    // Rows that stop after `expected` get this value. Only rows about the size limit itself pass a
    // fourth one.
    std::uint64_t limit = STREAM_LIMIT;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name on failure, so it
// has to stay in the same namespace as ScanCase.
std::ostream& operator<<(std::ostream& out, const ScanCase& c) { return out << c.name; }

class ScanTable : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanTable, DecidesWithReasonAndSkip) {
    const ScanCase& c = GetParam();
    // The comparison is on the full text, so a right reason with a wrong skip still fails.
    EXPECT_EQ(describe(Scanner{c.limit}.scan(view_of(c.buffer))), c.expected);
}

// Bytes after the declared end change nothing: a second start, a partial one and garbage all leave
// Frame(26). The limit is inclusive, so a 26-byte frame passes at limit 26. Leading zeros count as
// BodyLength digits, and ten of them are still accepted.
INSTANTIATE_TEST_SUITE_P(
    Frames, ScanTable,
    ::testing::Values(
        ScanCase{"heartbeat", HEARTBEAT, "Frame(26)"},
        ScanCase{"followed_by_begin_string", HEARTBEAT + fix("8=FIX.4.4|"), "Frame(26)"},
        ScanCase{"followed_by_partial_begin", HEARTBEAT + "8=F", "Frame(26)"},
        ScanCase{"followed_by_garbage", HEARTBEAT + "\x01\x01xyz", "Frame(26)"},
        ScanCase{"limit_equal_to_frame", HEARTBEAT, "Frame(26)", 26},
        ScanCase{"fixt", fix("8=FIXT.1.1|9=5|35=A|10=002|"), "Frame(27)"},
        ScanCase{"other_version", fix("8=FIX.4.7|9=5|35=0|10=166|"), "Frame(26)"},
        ScanCase{"long_version", fix("8=FIX.5.0SP2|9=5|35=0|10=117|"), "Frame(29)"},
        ScanCase{"bare_fix", fix("8=FIX|9=5|35=0|10=223|"), "Frame(22)"},
        ScanCase{"longest_begin_string", fix("8=FIXABCDEFGHIJK|9=5|35=0|10=225|"), "Frame(33)"},
        ScanCase{"empty_msg_type", fix("8=FIX.4.2|9=4|35=|10=112|"), "Frame(25)"},
        ScanCase{"ten_digit_body_length", fix("8=FIX.4.2|9=0000000005|35=0|10=081|"), "Frame(35)"}),
    CaseName{});

// Undecided means that more bytes could still lead to a frame, or that the check which would
// refuse the buffer is not due yet. "9=abc" waits because neither an SOH nor an eleventh value
// byte has arrived. The last row declares 23 + 4294967265 + 7 = 4294967295 bytes, exactly the
// limit, so it is not refused as too large.
INSTANTIATE_TEST_SUITE_P(
    Incomplete, ScanTable,
    ::testing::Values(
        ScanCase{"empty", "", "Incomplete"},
        ScanCase{"one_byte", "8", "Incomplete"},
        ScanCase{"partial_prefix", "8=FI", "Incomplete"},
        ScanCase{"prefix", "8=FIX", "Incomplete"},
        ScanCase{"begin_string_16_bytes", "8=FIXABCDEFGHIJK", "Incomplete"},
        ScanCase{"one_byte_after_begin", fix("8=FIX.4.2|X"), "Incomplete"},
        ScanCase{"no_body_length_value", fix("8=FIX.4.2|9="), "Incomplete"},
        ScanCase{"digits_not_yet_examined", fix("8=FIX.4.2|9=abc"), "Incomplete"},
        ScanCase{"ten_digits_no_soh", fix("8=FIX.4.2|9=0000000000"), "Incomplete"},
        ScanCase{"short_by_one", fix("8=FIX.4.2|9=5|35=0|10=16|"), "Incomplete"},
        ScanCase{"body_not_arrived", fix("8=FIX.4.2|9=5|"), "Incomplete"},
        ScanCase{"largest_indexable_frame", fix("8=FIX.4.4|9=4294967265|"), "Incomplete", INDEX_LIMIT}),
    CaseName{});

// These failures leave the frame's extent unknown or unusable, so the skip runs to the next place
// where "8=FIX" starts or might start at the buffer's end, otherwise over the whole buffer.
// "abc8=F" skips 3 and keeps the tail. With BodyLength 6 instead of 5, "10=" is expected at index
// 20 although it stands at 19; the skip is 26, where the following heartbeat begins.
INSTANTIATE_TEST_SUITE_P(
    Structural, ScanTable,
    ::testing::Values(
        ScanCase{"not_a_prefix", "8=FO", "Garbled(missing_begin_string, 4)"},
        ScanCase{"short_non_prefix", "x", "Garbled(missing_begin_string, 1)"},
        ScanCase{"tail_8_eq_f_remains", "abc8=F", "Garbled(missing_begin_string, 3)"},
        ScanCase{"tail_8_eq_fi_remains", "garbage8=FI", "Garbled(missing_begin_string, 7)"},
        ScanCase{"next_begin_string", "xx" + HEARTBEAT, "Garbled(missing_begin_string, 2)"},
        ScanCase{"whole_buffer", fix("9=FIX.4.2|"), "Garbled(missing_begin_string, 10)"},
        ScanCase{"begin_string_17_bytes", "8=FIXABCDEFGHIJKL", "Garbled(malformed_begin_string, 17)"},
        ScanCase{"begin_string_one_too_long", fix("8=FIXABCDEFGHIJKL|9=5|35=0|10=001|"),
                 "Garbled(malformed_begin_string, 34)"},
        ScanCase{"missing_body_length", fix("8=FIX.4.2|XY"), "Garbled(missing_body_length, 12)"},
        ScanCase{"empty_body_length", fix("8=FIX.4.2|9=|"), "Garbled(malformed_body_length, 13)"},
        ScanCase{"letter_in_body_length", fix("8=FIX.4.2|9=12a|"), "Garbled(malformed_body_length, 16)"},
        ScanCase{"eleven_digits", fix("8=FIX.4.2|9=00000000005|35=0|10=129|"),
                 "Garbled(malformed_body_length, 36)"},
        ScanCase{"eleven_digits_no_soh", fix("8=FIX.4.2|9=00000000000"), "Garbled(malformed_body_length, 23)"},
        ScanCase{"too_large_before_body", fix("8=FIX.4.2|9=2000000|35=0|"), "Garbled(frame_too_large, 25)"},
        ScanCase{"limit_one_below_frame", HEARTBEAT, "Garbled(frame_too_large, 26)", 25},
        ScanCase{"too_large_to_index", fix("8=FIX.4.4|9=4294967266|"), "Garbled(frame_too_large, 23)",
                 INDEX_LIMIT},
        ScanCase{"body_too_long_lands_on_next", fix("8=FIX.4.2|9=6|35=0|10=161|") + HEARTBEAT,
                 "Garbled(body_length_mismatch, 26)"},
        ScanCase{"body_too_long_partial_tail", fix("8=FIX.4.2|9=6|35=0|10=161|8=F"),
                 "Garbled(body_length_mismatch, 26)"},
        ScanCase{"no_checksum_tag", fix("8=FIX.4.2|9=5|35=0|11=161|"), "Garbled(body_length_mismatch, 26)"}),
    CaseName{});

// Here the declared extent has arrived and "10=" stands where it should, so the skip is the
// frame's own length, 26 or 21, and leaves a following frame untouched. The CheckSum digits are
// compared as a plain number: 417 is 161 + 256 and still does not match.
INSTANTIATE_TEST_SUITE_P(
    WholeFrame, ScanTable,
    ::testing::Values(
        ScanCase{"checksum_mismatch", fix("8=FIX.4.2|9=5|35=0|10=000|") + HEARTBEAT,
                 "Garbled(checksum_mismatch, 26)"},
        ScanCase{"checksum_above_255", fix("8=FIX.4.2|9=5|35=0|10=417|"), "Garbled(checksum_mismatch, 26)"},
        ScanCase{"checksum_short_then_soh", fix("8=FIX.4.2|9=5|35=0|10=16||"), "Garbled(malformed_checksum, 26)"},
        ScanCase{"checksum_letter", fix("8=FIX.4.2|9=5|35=0|10=1x1|"), "Garbled(malformed_checksum, 26)"},
        ScanCase{"wrong_msg_type_tag", fix("8=FIX.4.2|9=5|36=0|10=162|"), "Garbled(missing_msg_type, 26)"},
        ScanCase{"empty_body", fix("8=FIX.4.2|9=0|10=198|"), "Garbled(missing_msg_type, 21)"}),
    CaseName{});

// A CheckSum field shorter than three digits ends before E-1, so the declared frame reaches
// into whatever follows. The skip stops where a following frame may start.
INSTANTIATE_TEST_SUITE_P(
    ShortCheckSum, ScanTable,
    ::testing::Values(
        ScanCase{"two_digits_then_frame", fix("8=FIX.4.2|9=5|35=0|10=16|") + HEARTBEAT,
                 "Garbled(malformed_checksum, 25)"},
        ScanCase{"one_digit_then_frame", fix("8=FIX.4.2|9=5|35=0|10=1|") + HEARTBEAT,
                 "Garbled(malformed_checksum, 24)"},
        ScanCase{"no_digit_then_frame", fix("8=FIX.4.2|9=5|35=0|10=|") + HEARTBEAT,
                 "Garbled(malformed_checksum, 23)"},
        ScanCase{"then_lone_8", fix("8=FIX.4.2|9=5|35=0|10=16|8"), "Garbled(malformed_checksum, 25)"},
        ScanCase{"then_partial_begin", fix("8=FIX.4.2|9=5|35=0|10=16|8=F"), "Garbled(malformed_checksum, 25)"},
        ScanCase{"then_broken_begin", fix("8=FIX.4.2|9=5|35=0|10=16|8=FX"), "Garbled(malformed_checksum, 26)"},
        ScanCase{"then_garbage", fix("8=FIX.4.2|9=5|35=0|10=16|xyz"), "Garbled(malformed_checksum, 26)"},
        ScanCase{"then_eq_8", fix("8=FIX.4.2|9=5|35=0|10=1=8=x"), "Garbled(malformed_checksum, 26)"},
        ScanCase{"digit_8_starting_frame", fix("8=FIX.4.2|9=5|35=0|10=8=FIX.4.2|"),
                 "Garbled(malformed_checksum, 22)"}),
    CaseName{});

// A frame whose declared extent was reached but whose CheckSum or MsgType fails is skipped only
// up to the first later "8=FIX": its length may overstate the body and swallow a frame behind it,
// or a text or data field may hold the start of one.
INSTANTIATE_TEST_SUITE_P(
    LaterBeginString, ScanTable,
    ::testing::Values(
        ScanCase{"overstated_length_reaches_next_checksum", fix("8=FIX.4.2|9=33|35=D|49=TRUNC|") + HEARTBEAT,
                 "Garbled(checksum_mismatch, 29)"},
        ScanCase{"checksum_mismatch_begin_in_data_field", fix("8=FIX.4.2|9=19|35=B|95=5|96=8=FIX|10=000|"),
                 "Garbled(checksum_mismatch, 28)"},
        ScanCase{"checksum_letter_begin_in_text", fix("8=FIX.4.2|9=18|35=0|58=8=FIX.4.2|10=1x1|"),
                 "Garbled(malformed_checksum, 23)"},
        ScanCase{"checksum_letter_broken_begin_in_text", fix("8=FIX.4.2|9=18|35=0|58=8=FIY.4.2|10=1x1|"),
                 "Garbled(malformed_checksum, 40)"},
        ScanCase{"no_msg_type_begin_in_text", valid_frame("FIX.4.2", "58=8=FIX.4.2|"),
                 "Garbled(missing_msg_type, 18)"},
        ScanCase{"no_msg_type_holding_a_frame", valid_frame("FIX.4.2", "58=8=FIX.4.2|9=5|35=0|10=161|"),
                 "Garbled(missing_msg_type, 18)"},
        ScanCase{"valid_frame_with_begin_in_text", valid_frame("FIX.4.2", "35=0|58=8=FIX.4.2|"), "Frame(40)"}),
    CaseName{});

// A truncated order, then a heartbeat: garble up to the heartbeat, then the heartbeat itself.
TEST(LaterBeginString, HeartbeatBehindAnOverstatedLengthIsRecovered) {
    // The first part is 29 bytes with its body starting at index 15. A declared length of 33 ends
    // the body at 48, exactly where the heartbeat's own "10=" stands (29 + 19). The field
    // therefore looks well formed and only the sum gives the error away.
    const std::string buffer = fix("8=FIX.4.2|9=33|35=D|49=TRUNC|") + HEARTBEAT;
    const Scanner scanner{STREAM_LIMIT};
    const auto first = scanner.scan(view_of(buffer));
    ASSERT_EQ(describe(first), "Garbled(checksum_mismatch, 29)");
    // The skip is applied as a reader of a stream would do it. A skip of the whole declared
    // extent, 55 bytes, would have swallowed the heartbeat.
    const auto second = scanner.scan(view_of(buffer).subspan(std::get<Garbled>(first).skip));
    ASSERT_TRUE(std::holds_alternative<Frame>(second));
    EXPECT_EQ(text_of(std::get<Frame>(second).info.frame), HEARTBEAT);
}

TEST(ShortCheckSum, FrameBehindIsRecovered) {
    // With two CheckSum digits the first part is only 25 bytes long, but its header declares 26.
    // The declared frame thus takes in the "8" of the heartbeat.
    const std::string buffer = fix("8=FIX.4.2|9=5|35=0|10=16|") + HEARTBEAT;
    const Scanner scanner{STREAM_LIMIT};
    const auto first = scanner.scan(view_of(buffer));
    ASSERT_TRUE(std::holds_alternative<Garbled>(first));
    // A skip of 26 would start the second scan at "=FIX" and lose the good frame.
    const auto rest = view_of(buffer).subspan(std::get<Garbled>(first).skip);
    const auto second = scanner.scan(rest);
    ASSERT_TRUE(std::holds_alternative<Frame>(second));
    EXPECT_EQ(text_of(std::get<Frame>(second).info.frame), HEARTBEAT);
}

TEST(ScanFrame, CarriesItsDetails) {
    // The partial start behind the heartbeat shows that the reported frame ends at its declared
    // end and not at the end of the buffer.
    const std::string buffer = HEARTBEAT + "8=F";
    const auto outcome = Scanner{STREAM_LIMIT}.scan(view_of(buffer));
    ASSERT_TRUE(std::holds_alternative<Frame>(outcome));
    const FrameInfo& info = std::get<Frame>(outcome).info;
    EXPECT_EQ(info.begin_string_version, BeginStringVersion::Fix42);
    // Comparing pointers proves that the views point into the caller's buffer and are not copies,
    // so the buffer has to outlive them. The value starts after "8=", at index 2.
    EXPECT_EQ(info.begin_string.data(), view_of(buffer).data() + 2);
    EXPECT_EQ(text_of(info.begin_string), "FIX.4.2");
    EXPECT_EQ(info.frame.data(), view_of(buffer).data());
    EXPECT_EQ(info.frame.size(), 26u);
    // The body starts at index 14 and "35=" takes three bytes, so the value is at 17.
    EXPECT_EQ(info.msg_type.data(), view_of(buffer).data() + 17);
    EXPECT_EQ(text_of(info.msg_type), "0");
    EXPECT_EQ(info.body_length, 5u);
}

// Has no name member, so its rows run without CaseName and get GoogleTest's default index names.
struct VersionCase {
    std::string begin_string;
    BeginStringVersion version;
};

class BeginStringTable : public ::testing::TestWithParam<VersionCase> {};

TEST_P(BeginStringTable, ClassifiesWholeValue) {
    // The frame is kept in a local because the scan result holds views into it, which are read
    // below.
    const std::string frame = valid_frame(GetParam().begin_string, "35=0|");
    const auto outcome = Scanner{STREAM_LIMIT}.scan(view_of(frame));
    ASSERT_TRUE(std::holds_alternative<Frame>(outcome)) << describe(outcome);
    const FrameInfo& info = std::get<Frame>(outcome).info;
    EXPECT_EQ(info.begin_string_version, GetParam().version);
    EXPECT_EQ(text_of(info.begin_string), GetParam().begin_string);
}

// Near misses guard against matching by prefix: "FIX.4.22" starts with "FIX.4.2" and "FIXT.1.10"
// with "FIXT.1.1", yet both are Other. An unlisted version is still a valid frame, not a garble.
INSTANTIATE_TEST_SUITE_P(
    Versions, BeginStringTable,
    ::testing::Values(VersionCase{"FIX.4.0", BeginStringVersion::Fix40},
                      VersionCase{"FIX.4.1", BeginStringVersion::Fix41},
                      VersionCase{"FIX.4.2", BeginStringVersion::Fix42},
                      VersionCase{"FIX.4.3", BeginStringVersion::Fix43},
                      VersionCase{"FIX.4.4", BeginStringVersion::Fix44},
                      VersionCase{"FIXT.1.1", BeginStringVersion::Fixt11},
                      VersionCase{"FIX.4.5", BeginStringVersion::Other},
                      VersionCase{"FIX.4.", BeginStringVersion::Other},
                      VersionCase{"FIX.4.22", BeginStringVersion::Other},
                      VersionCase{"FIXT.1.2", BeginStringVersion::Other},
                      VersionCase{"FIXT.1.10", BeginStringVersion::Other},
                      VersionCase{"FIX.5.0SP2", BeginStringVersion::Other},
                      VersionCase{"FIX", BeginStringVersion::Other}));

// An empty MsgType is a present field with no value, unlike a body without the 35 tag, which is
// garbled. Its four body bytes are "35=" and the SOH.
TEST(ScanFrame, EmptyMsgTypeIsAView) {
    const std::string buffer = fix("8=FIX.4.2|9=4|35=|10=112|");
    const auto outcome = Scanner{STREAM_LIMIT}.scan(view_of(buffer));
    ASSERT_TRUE(std::holds_alternative<Frame>(outcome));
    EXPECT_TRUE(std::get<Frame>(outcome).info.msg_type.empty());
    EXPECT_EQ(std::get<Frame>(outcome).info.body_length, 4u);
}

TEST(ScanCompleteness, EveryProperPrefixOfAFrameIsIncomplete) {
    // The second entry can never become a frame, as its CheckSum is "xyz", but that must not be
    // reported before all 42 bytes are there. The third has an SOH inside a data field, which must
    // not be taken for the end of the frame.
    const std::vector<std::string> frames = {
        HEARTBEAT,
        fix("8=FIXABCDEFGHIJK|9=0000000005|35=0|10=") + "xyz\x01",  // longest header; decided late
        valid_frame("FIX.4.4", "35=D|49=A|56=B|95=3|96=a|b|10=9|"),
    };
    const Scanner scanner{STREAM_LIMIT};
    for (const std::string& frame : frames) {
        // Starts at the empty prefix and stops one byte short, since the full buffer is decided.
        for (std::size_t n = 0; n < frame.size(); ++n) {
            EXPECT_EQ(describe(scanner.scan(view_of(frame).first(n))), "Incomplete") << n << " of " << frame;
        }
    }
}

TEST(ScanCompleteness, IncompleteNeverDependsOnBytesFromIndex30) {
    // The longest header: 14-byte BeginString value and ten BodyLength digits end at index 29.
    std::string buffer = fix("8=FIXABCDEFGHIJK|9=0000000100|");
    // 17 bytes of BeginString field and 13 of BodyLength field. The declared total is 30 + 100 + 7
    // = 137, so the 80 bytes built here stay short of it whatever they hold.
    ASSERT_EQ(buffer.size(), 30u);
    buffer += std::string(50, '\xff');
    const Scanner scanner{STREAM_LIMIT};
    EXPECT_EQ(describe(scanner.scan(view_of(buffer))), "Incomplete");
    for (std::size_t i = 30; i < buffer.size(); ++i) {
        // Includes the separator and the characters that a frame start is made of, the bytes most
        // likely to mislead a scan that looked into the body too early.
        for (const char byte : {'\x00', '\x01', '8', '='}) {
            std::string changed = buffer;
            changed[i] = byte;
            EXPECT_EQ(describe(scanner.scan(view_of(changed))), "Incomplete") << i;
        }
    }
}

TEST(ScanCompleteness, ReasonsComeInTheirOrder) {
    // Each buffer breaks several rules; the first check in scan order decides.
    const Scanner scanner{26};
    // The header declares 15 + 99 + 7 = 121 bytes against a limit of 26, so the size check answers
    // before the missing bytes or the bad CheckSum matter.
    EXPECT_EQ(describe(scanner.scan(view_of(fix("8=FIX.4.2|9=99|35=0|10=xx")))), "Garbled(frame_too_large, 25)");
    // The last byte is "x" where the SOH belongs. The form of the CheckSum field is checked before
    // its value and before the MsgType tag.
    EXPECT_EQ(describe(Scanner{STREAM_LIMIT}.scan(view_of(fix("8=FIX.4.2|9=5|36=0|10=000x")))),
              "Garbled(malformed_checksum, 26)");
    // The CheckSum is now well formed but wrong, since the bytes sum to 162. This is reported
    // ahead of the wrong tag 36.
    EXPECT_EQ(describe(Scanner{STREAM_LIMIT}.scan(view_of(fix("8=FIX.4.2|9=5|36=0|10=000|")))),
              "Garbled(checksum_mismatch, 26)");
    // The body's last byte is "x" and not an SOH, so the position of the CheckSum field is refused
    // before its digits are compared.
    EXPECT_EQ(describe(Scanner{STREAM_LIMIT}.scan(view_of(fix("8=FIX.4.2|9=5|36=0x10=000|")))),
              "Garbled(body_length_mismatch, 26)");
}

TEST(ScanAllocation, ScanAllocatesNothing) {
    // Built before allocations are blocked, because the strings themselves need memory. The rows
    // cover a frame, both kinds of skip and an incomplete buffer.
    const std::vector<std::string> buffers = {
        HEARTBEAT, "garbage8=FI", fix("8=FIX.4.2|9=5|35=0|10=16|") + HEARTBEAT, fix("8=FIX.4.2|9=5|"),
    };
    for (const std::string& buffer : buffers) {
        bool allocated = false;
        {
            const testing::FailingAllocations no_allocation(0);  // an allocation would throw
            static_cast<void>(Scanner{STREAM_LIMIT}.scan(view_of(buffer)));
            // Copied out so that the expectation runs after the block has ended, when GoogleTest
            // may allocate again.
            allocated = no_allocation.failed();
        }
        EXPECT_FALSE(allocated);
    }
}

struct StructuralCase {
    std::string buffer;
    std::uint64_t skip;
};

class StructuralGarbleTable : public ::testing::TestWithParam<StructuralCase> {};

TEST_P(StructuralGarbleTable, SkipsToTheNextPossibleStart) {
    // The reason is passed in and must come back unchanged; only the skip is computed from the
    // bytes.
    const Garbled garbled = structural_garble(GarbledReason::missing_body_length, view_of(GetParam().buffer));
    EXPECT_EQ(garbled.reason, GarbledReason::missing_body_length);
    EXPECT_EQ(garbled.skip, GetParam().skip) << GetParam().buffer;
}

// A candidate is a full "8=FIX" or a shorter beginning of it cut off by the buffer's end. In
// "x8=8=FIX" the 8 at index 1 is followed by "=8" and is passed over, so the skip is 3. "xy8=FX"
// holds no candidate and is skipped whole, 6 bytes. Since index 0 does not count, the skip is at
// least 1 and a reader moves forward.
INSTANTIATE_TEST_SUITE_P(
    Skips, StructuralGarbleTable,
    ::testing::Values(StructuralCase{"x", 1}, StructuralCase{"8", 1},  // index 0 is never a candidate
                      StructuralCase{"8=FIX", 5}, StructuralCase{"8=FI", 4}, StructuralCase{"x8=FIX", 1},
                      StructuralCase{"8=FIX8=FIX", 5}, StructuralCase{"88=F", 1}, StructuralCase{"a8=FI", 1},
                      StructuralCase{"ab", 2}, StructuralCase{"abc8", 3}, StructuralCase{"8=FIX.8=F", 6},
                      StructuralCase{"x8=8=FIX", 3}, StructuralCase{"x8=FXy8=FIX", 6},
                      StructuralCase{"xy8=FX", 6}, StructuralCase{"xy8=", 2}, StructuralCase{"=FIX", 4}));

TEST(ReasonName, NamesEveryCode) {
    // The order must match the numeric values of GarbledReason, because the loop below uses the
    // code as an index.
    const std::vector<std::string> names = {
        "missing_begin_string", "malformed_begin_string", "missing_body_length",
        "malformed_body_length", "body_length_mismatch", "missing_msg_type",
        "malformed_checksum", "checksum_mismatch", "frame_too_large",
    };
    ASSERT_EQ(names.size(), GARBLED_REASON_COUNT);
    for (unsigned code = 0; code < GARBLED_REASON_COUNT; ++code) {
        EXPECT_EQ(reason_name(static_cast<GarbledReason>(code)), names[code]);
    }
    // One past the last code yields an empty name.
    EXPECT_EQ(reason_name(static_cast<GarbledReason>(GARBLED_REASON_COUNT)), "");
}

struct MsgTypeCase {
    std::string name;
    std::string frame;
    // Index of the first body byte, passed in directly so that rows can give values that do not
    // fit the frame.
    std::uint64_t body_start;
    std::uint64_t body_length;
    std::string expected;  // the MsgType, or "fail"
};

std::ostream& operator<<(std::ostream& out, const MsgTypeCase& c) { return out << c.name; }

class MsgTypeTable : public ::testing::TestWithParam<MsgTypeCase> {};

TEST_P(MsgTypeTable, ReadsTheHeadOfTheBody) {
    const MsgTypeCase& c = GetParam();
    // Neither the header nor the CheckSum is examined here: the "long_type" row succeeds although
    // its bytes sum to 25 and the field says 000.
    const auto result = parse_msg_type(view_of(c.frame), c.body_start, c.body_length);
    if (c.expected == "fail") {
        ASSERT_TRUE(std::holds_alternative<Garbled>(result));
        EXPECT_EQ(std::get<Garbled>(result).reason, GarbledReason::missing_msg_type);
        // The failing rows hold no second "8=FIX", so the skip covers the whole buffer.
        EXPECT_EQ(std::get<Garbled>(result).skip, c.frame.size());
    } else {
        ASSERT_TRUE(std::holds_alternative<ByteView>(result));
        EXPECT_EQ(text_of(std::get<ByteView>(result)), c.expected);
    }
}

// The search for the SOH stays inside the body: with length 4, "35=0x" has its SOH at index 19,
// past the body's end at 18, and fails. The last two rows pass an extent outside the 26-byte
// buffer, ending at 64 or starting at 27, which must fail and not read beyond it.
INSTANTIATE_TEST_SUITE_P(
    Bodies, MsgTypeTable,
    ::testing::Values(MsgTypeCase{"heartbeat", HEARTBEAT, 14, 5, "0"},
                      MsgTypeCase{"long_type", fix("8=FIX.4.4|9=11|35=ABCD|1=|10=000|"), 15, 11, "ABCD"},
                      MsgTypeCase{"empty_type", fix("8=FIX.4.2|9=4|35=|10=112|"), 14, 4, ""},
                      MsgTypeCase{"body_too_short", fix("8=FIX.4.2|9=2|35|10=000|"), 14, 2, "fail"},
                      MsgTypeCase{"empty_body", fix("8=FIX.4.2|9=0|10=198|"), 14, 0, "fail"},
                      MsgTypeCase{"other_tag", fix("8=FIX.4.2|9=5|36=0|10=162|"), 14, 5, "fail"},
                      MsgTypeCase{"no_soh_in_body", fix("8=FIX.4.2|9=4|35=0x|10=000|"), 14, 4, "fail"},
                      MsgTypeCase{"body_beyond_frame", HEARTBEAT, 14, 50, "fail"},
                      MsgTypeCase{"start_beyond_frame", HEARTBEAT, 27, 0, "fail"}),
    CaseName{});

}  // namespace
}  // namespace kavlo::message
