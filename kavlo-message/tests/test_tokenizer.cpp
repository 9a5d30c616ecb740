// Field tokenizer: field splits, length-counted data fields, the length-tag set and tokenize.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "alloc_hook.hpp"
#include "core_test_support.hpp"
#include "kavlo/message/internal_error.hpp"
#include "kavlo/message/tokenizer.hpp"

namespace kavlo::message {

// Prints the tag and the two value offsets, so a failed comparison of RawFields shows numbers
// instead of raw memory. It stands outside the unnamed namespace because gtest finds it by
// argument-dependent lookup, which does not follow the implicit using-directive of an unnamed
// namespace.
std::ostream& operator<<(std::ostream& out, const RawField& field) {
    return out << "(" << field.tag << ", " << field.value_start << ", " << field.value_end << ")";
}

namespace {

using core_testing::fix;
using core_testing::text_of;
using core_testing::view_of;

// Shared by the tests below, so it stays const; a test that needs other length tags builds its own
// Tokenizer.
const Tokenizer DEFAULTS = Tokenizer::with_extra_length_tags({});

struct FieldsCase {
    std::string name;
    std::string input;  // '|' is SOH
    // Each entry is {tag, value_start, value_end}: byte offsets into the input, with the end
    // exclusive. In "8=FIX.4.2|" the value fills bytes 2 to 8, hence {8, 2, 9}. Tag 0 stands for a
    // field with no '=' or with a tag that is not a number in range.
    RawFields expected;
};

std::ostream& operator<<(std::ostream& out, const FieldsCase& c) { return out << c.name; }

// Turns a row's name into the suffix of its test name. gtest accepts only letters, digits and
// underscores there, and names must be unique within one instantiation. It works for row types
// with a `name` member, so FieldsCase and TokenizeCase share it.
struct CaseName {
    template <class Param>
    std::string operator()(const ::testing::TestParamInfo<Param>& row) const {
        return row.param.name;
    }
};

class FieldsTable : public ::testing::TestWithParam<FieldsCase> {};

// The expectation covers the whole vector, so an extra, missing or shifted field fails the row.
// The message repeats the '|' form, which is easier to read than SOH.
TEST_P(FieldsTable, SplitsIntoFields) {
    const std::string input = fix(GetParam().input);
    EXPECT_EQ(DEFAULTS.tokenize_fields(view_of(input)), GetParam().expected) << GetParam().input;
}

// A field without '=' has its whole text as the value: "abc" after "35=A|" is {0, 5, 8}. Without a
// closing SOH such text is dropped, while "49=B" at the end is kept because it has its '='. A tag
// above 4294967295 must become 0 and not wrap: 4294967296 would wrap to 0 anyway, so the 23-digit
// row is the one that tells the two apart.
INSTANTIATE_TEST_SUITE_P(
    Plain, FieldsTable,
    ::testing::Values(
        FieldsCase{"empty", "", {}},
        FieldsCase{"heartbeat", "8=FIX.4.2|9=5|35=0|10=161|", {{8, 2, 9}, {9, 12, 13}, {35, 17, 18}, {10, 22, 25}}},
        FieldsCase{"letter_tag_no_soh", "a=b", {{0, 2, 3}}},
        FieldsCase{"fragment_only", "abc", {}},
        FieldsCase{"trailing_fragment_dropped", "35=A|abc", {{35, 3, 4}}},
        FieldsCase{"field_without_equals", "35=A|abc|", {{35, 3, 4}, {0, 5, 8}}},
        FieldsCase{"lone_soh", "|", {{0, 0, 0}}},
        FieldsCase{"two_soh", "||", {{0, 0, 0}, {0, 1, 1}}},
        FieldsCase{"empty_tag", "=5|", {{0, 1, 2}}},
        FieldsCase{"second_equals_in_value", "a=b=c|", {{0, 2, 5}}},
        FieldsCase{"empty_value", "12=|", {{12, 3, 3}}},
        FieldsCase{"empty_value_at_end", "12=", {{12, 3, 3}}},
        FieldsCase{"digits_then_soh", "123|", {{0, 0, 3}}},
        FieldsCase{"digit_then_letter", "3a=b|", {{0, 3, 4}}},
        FieldsCase{"leading_zeros", "0035=7|", {{35, 5, 6}}},
        FieldsCase{"largest_tag", "4294967295=1|", {{4294967295u, 11, 12}}},
        FieldsCase{"tag_too_large", "4294967296=1|", {{0, 11, 12}}},
        FieldsCase{"tag_far_too_large", "99999999999999999999999=1|", {{0, 24, 25}}},
        FieldsCase{"no_soh_at_end", "35=A|49=B", {{35, 3, 4}, {49, 8, 9}}}),
    CaseName{});

// A length counts from the next field's value and holds only if an SOH sits exactly at the
// declared end. In "95=5|96=ab|cd|" the value starts at 8 and 8 + 5 = 13 is an SOH, giving {96, 8,
// 13}. Otherwise, also when the end meets or passes the end of input, the value stops at the first
// SOH: {96, 8, 10}. For 95=4294967295 the sum 17 + 4294967295 would wrap to 16 in 32 bits, before
// the value even starts.
INSTANTIATE_TEST_SUITE_P(
    LengthFields, FieldsTable,
    ::testing::Values(
        FieldsCase{"data_with_soh", "95=5|96=ab|cd|10=1|", {{95, 3, 4}, {96, 8, 13}, {10, 17, 18}}},
        FieldsCase{"declared_end_not_soh", "95=5|96=ab|cdX|10=1|", {{95, 3, 4}, {96, 8, 10}, {0, 11, 14}, {10, 18, 19}}},
        FieldsCase{"declared_end_inside_data", "95=4|96=ab|cd|", {{95, 3, 4}, {96, 8, 10}, {0, 11, 13}}},
        FieldsCase{"declared_end_at_input_end", "95=5|96=ab|cd", {{95, 3, 4}, {96, 8, 10}}},
        FieldsCase{"zero_length", "95=0|96=|x|", {{95, 3, 4}, {96, 8, 8}, {0, 9, 10}}},
        FieldsCase{"leading_zero_length", "95=05|96=ab|cd|", {{95, 3, 5}, {96, 9, 14}}},
        FieldsCase{"length_not_a_number", "95=x|96=ab|cd|", {{95, 3, 4}, {96, 8, 10}, {0, 11, 13}}},
        FieldsCase{"length_empty", "95=|96=ab|cd|", {{95, 3, 3}, {96, 7, 9}, {0, 10, 12}}},
        FieldsCase{"length_signed", "95=+5|96=ab|cd|", {{95, 3, 5}, {96, 9, 11}, {0, 12, 14}}},
        FieldsCase{"length_too_large", "95=4294967296|96=ab|cd|", {{95, 3, 13}, {96, 17, 19}, {0, 20, 22}}},
        FieldsCase{"field_between_cancels", "95=5|50=z|96=ab|cd|", {{95, 3, 4}, {50, 8, 9}, {96, 13, 15}, {0, 16, 18}}},
        FieldsCase{"no_equals_takes_no_length", "95=5|abc|", {{95, 3, 4}, {0, 5, 8}}},
        FieldsCase{"any_following_tag", "95=5|97=ab|cd|", {{95, 3, 4}, {97, 8, 13}}},
        FieldsCase{"malformed_following_tag", "95=3|=a|b|", {{95, 3, 4}, {0, 6, 9}}},
        FieldsCase{"data_with_equals", "95=3|96=a=b|", {{95, 3, 4}, {96, 8, 11}}},
        FieldsCase{"largest_length_beyond_input", "95=4294967295|96=ab|", {{95, 3, 13}, {96, 17, 19}}},
        FieldsCase{"length_only_reaches_next", "95=1|96=|||", {{95, 3, 4}, {96, 8, 9}, {0, 10, 10}}},
        FieldsCase{"length_field_counted", "95=2|95=3|96=abc|", {{95, 3, 4}, {95, 8, 9}, {96, 13, 16}}},
        FieldsCase{"chained_into_length_tag", "95=3|93=1|x|", {{95, 3, 4}, {93, 8, 11}}},
        FieldsCase{"not_a_length_tag", "96=3|97=a|b|", {{96, 3, 4}, {97, 8, 9}, {0, 10, 11}}}),
    CaseName{});

// The same bytes are split twice. With 9000 as a length tag, the value at 12 runs 3 bytes to the
// SOH at 15; with the defaults it stops at the first SOH, at 13.
TEST(TokenizeFields, ExtraLengthTagIsHonoured) {
    const std::string input = fix("9000=3|9001=a|b|");
    const std::uint32_t extra[] = {9000};
    EXPECT_EQ(Tokenizer::with_extra_length_tags(extra).tokenize_fields(view_of(input)),
              (RawFields{{9000, 5, 6}, {9001, 12, 15}}));
    EXPECT_EQ(DEFAULTS.tokenize_fields(view_of(input)), (RawFields{{9000, 5, 6}, {9001, 12, 13}, {0, 14, 15}}));
}

// The input is 139 bytes, so 139 / 8 reserves room for 17 fields, and it holds exactly 17. Adding
// a field here without enough bytes would break the ASSERT_LE below.
TEST(TokenizeFields, ReservesOnceForOneFieldPerEightBytes) {
    const std::string input = fix(
        "8=FIX.4.4|9=120|35=D|49=SENDER|56=TARGET|34=12|52=20240101-12:00:00.000|11=ORDER1|"
        "55=ABC|54=1|38=100|40=2|44=10.5|59=0|95=4|96=a|b||10=123|");
    // Computed before the allocation hook is active, so the reference result is not affected by
    // it.
    const RawFields expected = DEFAULTS.tokenize_fields(view_of(input));
    ASSERT_LE(expected.size(), input.size() / 8);
    bool refused = false;
    RawFields fields;
    {
        // The hook lives only in this inner block, because the gtest checks that follow may
        // allocate themselves. A std::bad_alloc is caught so that a refused allocation ends up in
        // `refused` and is reported as a normal failure.
        const testing::FailingAllocations one_allocation(1);
        try {
            fields = DEFAULTS.tokenize_fields(view_of(input));
        } catch (const std::bad_alloc&) {
        }
        refused = one_allocation.failed();
    }
    EXPECT_FALSE(refused);
    EXPECT_EQ(fields, expected);
    // A capacity equal to the reservation shows that the vector did not grow, and that its storage
    // was handed over with the result.
    EXPECT_EQ(fields.capacity(), input.size() / 8);
}

// 24 / 8 reserves three places for eight fields, so the vector has to grow on the way. The last
// field is empty: its value starts and ends at 23, where the final SOH is.
TEST(TokenizeFields, GrowsBeyondTheReservation) {
    const std::string input = fix("1=|2=|3=|4=|5=|6=|7=|8=|");  // 24 bytes, eight fields
    const RawFields fields = DEFAULTS.tokenize_fields(view_of(input));
    ASSERT_EQ(fields.size(), 8u);
    EXPECT_EQ(fields.back(), (RawField{8, 23, 23}));
}

TEST(TokenizeFields, FieldsAreOrderedInsideTheInputAndApart) {
    const std::string input = fix("8=FIX.4.4|9=30|35=B|148=x|95=6|96=1=2|34|||=|58=9|a=|10=000|tail");
    const RawFields fields = DEFAULTS.tokenize_fields(view_of(input));
    // The lowest offset at which the next value may start: one past the previous value's end,
    // since at least the SOH lies between them. It is 64 bits wide so that adding 1 to a 32-bit
    // end cannot wrap.
    std::uint64_t floor = 0;
    for (const RawField& field : fields) {
        EXPECT_LE(floor, field.value_start);
        EXPECT_LE(field.value_start, field.value_end);
        EXPECT_LE(field.value_end, input.size());
        floor = std::uint64_t{field.value_end} + 1;
    }
}

TEST(LengthTagSet, DefaultsAreAscendingAndComplete) {
    EXPECT_EQ(DEFAULT_LENGTH_TAGS.size(), 83u);
    // The predicate uses >= so that two equal neighbours count as a fault, not just a descending
    // pair.
    EXPECT_TRUE(std::adjacent_find(DEFAULT_LENGTH_TAGS.begin(), DEFAULT_LENGTH_TAGS.end(),
                                   [](std::uint32_t a, std::uint32_t b) { return a >= b; }) ==
                DEFAULT_LENGTH_TAGS.end());
    EXPECT_EQ(DEFAULT_LENGTH_TAGS.front(), 90u);
    EXPECT_EQ(DEFAULT_LENGTH_TAGS.back(), 43111u);
    const std::vector<std::uint32_t> defaults(DEFAULT_LENGTH_TAGS.begin(), DEFAULT_LENGTH_TAGS.end());
    EXPECT_EQ(DEFAULTS.length_tags().tags(), defaults);
}

TEST(LengthTagSet, ExtraTagsAreSortedMergedAndNeverZero) {
    const std::vector<std::uint32_t> defaults(DEFAULT_LENGTH_TAGS.begin(), DEFAULT_LENGTH_TAGS.end());
    // Nothing here is new: 0 is dropped and 95 is a default already, so the set must equal the
    // defaults.
    const std::uint32_t redundant[] = {0, 95, 95};
    EXPECT_EQ(Tokenizer::with_extra_length_tags(redundant).length_tags().tags(), defaults);

    const std::uint32_t extra[] = {4294967295u, 5, 0, 1, 5, 40004, 91};
    // Kept in a named variable because `set` below refers to an object inside it.
    const Tokenizer tokenizer = Tokenizer::with_extra_length_tags(extra);
    const LengthTagSet& set = tokenizer.length_tags();
    std::vector<std::uint32_t> expected = defaults;
    // Seven extras add four tags: 0 is dropped, the second 5 is a duplicate and 40004 is a default
    // already.
    expected.insert(expected.end(), {1, 5, 91, 4294967295u});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(set.tags(), expected);
    EXPECT_FALSE(set.contains(0));
    EXPECT_TRUE(set.contains(1));
    EXPECT_TRUE(set.contains(91));
    EXPECT_TRUE(set.contains(4294967295u));
}

struct ContainsCase {
    std::uint32_t tag;
    bool expected;
};

class DefaultContainsTable : public ::testing::TestWithParam<ContainsCase> {};

TEST_P(DefaultContainsTable, AnswersMembership) {
    EXPECT_EQ(DEFAULTS.length_tags().contains(GetParam().tag), GetParam().expected) << GetParam().tag;
}

// The rows probe both sides of the ends of the default list (89 and 90, 43111 and 43112), gaps
// next to members, and the extremes 0 and 4294967295.
INSTANTIATE_TEST_SUITE_P(Tags, DefaultContainsTable,
                         ::testing::Values(ContainsCase{0, false}, ContainsCase{8, false}, ContainsCase{89, false},
                                           ContainsCase{90, true}, ContainsCase{91, false}, ContainsCase{95, true},
                                           ContainsCase{96, false}, ContainsCase{2815, true},
                                           ContainsCase{40004, true}, ContainsCase{43111, true},
                                           ContainsCase{43112, false}, ContainsCase{4294967295u, false}));

// The summary only ever rules tags out: every member passes it, and a tag it rejects is no
// member. Checked over the first tags of every summary entry, for the defaults and extras.
TEST(LengthTagSet, SummaryNeverRulesOutAMember) {
    // 1024 + 90 lies 1024 above the default 90, and 2048 + 5 lies 2048 above the extra 5, so the
    // set holds members at those distances from each other as well as the largest tag.
    const std::uint32_t extra[] = {1, 5, 1024 + 90, 2048 + 5, 4294967295u};
    const Tokenizer tokenizer = Tokenizer::with_extra_length_tags(extra);
    for (const LengthTagSet* set : {&DEFAULTS.length_tags(), &tokenizer.length_tags()}) {
        for (const std::uint32_t tag : set->tags()) EXPECT_TRUE(set->may_contain(tag)) << tag;
        for (std::uint32_t tag = 0; tag < 4096; ++tag) {
            // Only a rejection is checked against contains(). A tag that passes the summary
            // without being a member is allowed, so that case asserts nothing.
            if (!set->may_contain(tag)) {
                EXPECT_FALSE(set->contains(tag)) << tag;
            }
        }
    }
    // With no members there is nothing to let through, so here the summary must reject every tag
    // tried.
    const LengthTagSet empty({});
    for (std::uint32_t tag = 0; tag < 4096; ++tag) EXPECT_FALSE(empty.may_contain(tag)) << tag;
}

// 95 is a default length tag, so this also shows that a set built directly does not take in the
// defaults.
TEST(LengthTagSet, EmptySetContainsNothing) {
    const LengthTagSet empty({});
    EXPECT_FALSE(empty.contains(0));
    EXPECT_FALSE(empty.contains(95));
}

// "Message(8 9 35 10)", "Garbled(checksum_mismatch)", "Incomplete", "TrailingBytes(26)" or
// "TooLargeToIndex".
std::string describe(const std::variant<RawMessage, TokenizeError>& result) {
    if (const auto* message = std::get_if<RawMessage>(&result)) {
        std::string text = "Message(";
        for (const RawField& field : message->fields()) {
            if (text.back() != '(') text += ' ';
            text += std::to_string(field.tag);
        }
        return text + ")";
    }
    // TokenizeError is itself a variant, so the error case needs a second round of lookups.
    const TokenizeError& error = std::get<TokenizeError>(result);
    if (const auto* garbled = std::get_if<TokenizeGarbled>(&error)) {
        std::string text = "Garbled(";
        text += reason_name(garbled->reason);
        return text += ")";
    }
    if (std::holds_alternative<TokenizeIncomplete>(error)) return "Incomplete";
    if (const auto* trailing = std::get_if<TrailingBytes>(&error)) {
        return "TrailingBytes(" + std::to_string(trailing->frame_length) + ")";
    }
    // Reached by elimination: an alternative added to TokenizeError would be reported under this
    // name until it gets its own branch above.
    return "TooLargeToIndex";
}

struct TokenizeCase {
    std::string name;
    std::string input;  // '|' is SOH
    // Written in the form that describe() returns, so a row checks the kind of result and its
    // detail in one string.
    std::string expected;
};

std::ostream& operator<<(std::ostream& out, const TokenizeCase& c) { return out << c.name; }

class TokenizeTable : public ::testing::TestWithParam<TokenizeCase> {};

TEST_P(TokenizeTable, ChecksOneWholeFrame) {
    const std::string input = fix(GetParam().input);
    EXPECT_EQ(describe(DEFAULTS.tokenize(SharedBytes::copy_of(view_of(input)))), GetParam().expected);
}

// Offsets must fit in 32 bits. For 9=4294967265 the header takes 23 bytes and the CheckSum field
// 7, so the frame is 23 + 4294967265 + 7 = 4294967295 bytes and is merely incomplete; one more is
// too large, which is known from the header alone. The missing_msg_type row has a correct
// CheckSum, 162 instead of 161 because '5' became '6', so only the absent tag 35 can be the
// reason.
INSTANTIATE_TEST_SUITE_P(
    Inputs, TokenizeTable,
    ::testing::Values(
        TokenizeCase{"heartbeat", "8=FIX.4.2|9=5|35=0|10=161|", "Message(8 9 35 10)"},
        TokenizeCase{"data_field", "8=FIX.4.4|9=17|35=B|95=3|96=a|b|10=056|", "Message(8 9 35 95 96 10)"},
        TokenizeCase{"trailing_byte", "8=FIX.4.2|9=5|35=0|10=161|x", "TrailingBytes(26)"},
        TokenizeCase{"trailing_frame", "8=FIX.4.2|9=5|35=0|10=161|8=FIX.4.2|9=5|35=0|10=161|",
                     "TrailingBytes(26)"},
        TokenizeCase{"empty", "", "Incomplete"},
        TokenizeCase{"partial_frame", "8=FIX.4.2|9=5|35=0|10=16", "Incomplete"},
        TokenizeCase{"no_begin_string", "9=5|", "Garbled(missing_begin_string)"},
        TokenizeCase{"checksum_mismatch", "8=FIX.4.2|9=5|35=0|10=169|", "Garbled(checksum_mismatch)"},
        TokenizeCase{"missing_msg_type", "8=FIX.4.2|9=5|36=0|10=162|", "Garbled(missing_msg_type)"},
        TokenizeCase{"one_past_index_limit", "8=FIX.4.4|9=4294967266|", "TooLargeToIndex"},
        TokenizeCase{"at_index_limit", "8=FIX.4.4|9=4294967265|", "Incomplete"},
        TokenizeCase{"far_past_index_limit", "8=FIX.4.4|9=9999999999|", "TooLargeToIndex"}),
    CaseName{});

TEST(Tokenize, MessageTakesOverTheInputBuffer) {
    const std::string input = fix("8=FIX.4.2|9=5|35=0|10=161|");
    SharedBytes bytes = SharedBytes::copy_of(view_of(input));
    // Both pointers are taken before the move, since `bytes` no longer describes the buffer
    // afterwards. Equal pointers and a single holder then show that the message took the buffer
    // over without copying or sharing it.
    const std::uint8_t* data = bytes.data();
    const detail::Block* block = bytes.block();
    auto result = DEFAULTS.tokenize(std::move(bytes));
    ASSERT_TRUE(std::holds_alternative<RawMessage>(result));
    const RawMessage& message = std::get<RawMessage>(result);
    EXPECT_EQ(message.bytes().data(), data);
    EXPECT_EQ(message.bytes().block(), block);
    EXPECT_EQ(message.bytes().block()->holders.load(), 1u);
    EXPECT_EQ(message.fields(), (RawFields{{8, 2, 9}, {9, 12, 13}, {35, 17, 18}, {10, 22, 25}}));
}

TEST(Tokenize, FrameCutFromALargerBufferSharesIt) {
    const std::string input = fix("xx8=FIX.4.2|9=5|35=0|10=161|yy");
    const SharedBytes whole = SharedBytes::copy_of(view_of(input));
    // Offset 2 skips "xx" and 26 is the exact length of the frame, so "yy" stays outside and does
    // not count as trailing bytes. The message points into `whole`, and reading tag 35 checks that
    // field offsets count from the start of the slice.
    auto result = DEFAULTS.tokenize(whole.sub(2, 26));
    ASSERT_TRUE(std::holds_alternative<RawMessage>(result));
    EXPECT_EQ(std::get<RawMessage>(result).bytes().data(), whole.data() + 2);
    EXPECT_EQ(text_of(std::get<RawMessage>(result).get(35).value()), "0");
}

TEST(Tokenize, ErrorReleasesTheInput) {
    for (const std::string& text : {fix("8=FIX.4.2|9=5|35=0|10=161|x"), fix("8=FIX.4"), std::string("x"),
                                    fix("8=FIX.4.4|9=4294967266|")}) {
        // A second holder keeps the block alive, so its count can still be read after tokenize has
        // consumed `passed`.
        const SharedBytes kept = SharedBytes::copy_of(view_of(text));
        SharedBytes passed = kept;
        ASSERT_EQ(kept.block()->holders.load(), 2u);
        const auto result = DEFAULTS.tokenize(std::move(passed));
        EXPECT_TRUE(std::holds_alternative<TokenizeError>(result));
        // `result` is still alive here, so a count of 1 means that neither the call nor the error
        // it returned holds on to the input.
        EXPECT_EQ(kept.block()->holders.load(), 1u) << text;
    }
}

}  // namespace
}  // namespace kavlo::message
