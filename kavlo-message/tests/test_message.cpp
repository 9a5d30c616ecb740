// Raw message model: fields of tokenized frames, first-match lookup, slices and the range invariant.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core_test_support.hpp"
#include "kavlo/message/internal_error.hpp"
#include "kavlo/message/message.hpp"
#include "kavlo/message/tokenizer.hpp"

namespace kavlo::message {
namespace {

using core_testing::fix;
using core_testing::text_of;
using core_testing::view_of;

RawMessage tokenized(const std::string& frame) {
    auto result = Tokenizer::with_extra_length_tags({}).tokenize(SharedBytes::copy_of(view_of(frame)));
    // ASSERT macros need a void function, so the failure is only recorded here; the std::get below
    // then throws and ends the test.
    if (!std::holds_alternative<RawMessage>(result)) ADD_FAILURE() << "not one valid frame: " << frame;
    return std::get<RawMessage>(std::move(result));
}

// An expected nullopt means the tag is absent, while an empty string means it is present with an
// empty value.
struct Lookup {
    std::uint32_t tag;
    std::optional<std::string> value;
};

struct MessageCase {
    std::string name;
    std::string frame;  // '|' is SOH
    // Each entry is {tag, start, end}, with offsets into the frame and the end exclusive. In
    // "8=FIX.4.2|" the value covers 2 to 9: two bytes of "8=" before it, and the SOH at 9 left
    // out.
    RawFields fields;
    std::vector<Lookup> lookups;
};

// GoogleTest prints a parameter through this operator, so failures show the case name instead of a
// dump of the struct.
std::ostream& operator<<(std::ostream& out, const MessageCase& c) { return out << c.name; }

class MessageTable : public ::testing::TestWithParam<MessageCase> {};

TEST_P(MessageTable, FieldsAndLookups) {
    const MessageCase& c = GetParam();
    const std::string frame = fix(c.frame);
    const RawMessage message = tokenized(frame);
    EXPECT_EQ(text_of(message.bytes().view()), frame);
    // Fatal on a mismatch, because the loop below indexes both lists by the same `i`.
    ASSERT_EQ(message.fields().size(), c.fields.size());
    for (std::size_t i = 0; i < c.fields.size(); ++i) {
        EXPECT_TRUE(message.fields()[i] == c.fields[i]) << "field " << i;
    }
    for (const Lookup& lookup : c.lookups) {
        const std::optional<ByteView> value = message.get(lookup.tag);
        // Once both sides agree on presence, checking `value` alone is enough to dereference both.
        ASSERT_EQ(value.has_value(), lookup.value.has_value()) << "get(" << lookup.tag << ")";
        if (value) {
            EXPECT_EQ(text_of(*value), *lookup.value) << "get(" << lookup.tag << ")";
        }
    }
}

// A repeated tag keeps both fields, but get returns the first, so 35 gives "0" and not "1". The
// malformed "x=1" is stored under tag 0 with its value range intact, so get(0) finds "1"; without
// such a field, tag 0 is absent. In "data_field", 95=3 makes the value of 96 run from 28 to 31,
// across the SOH at 29.
INSTANTIATE_TEST_SUITE_P(
    Frames, MessageTable,
    ::testing::Values(
        MessageCase{"heartbeat",
                    "8=FIX.4.2|9=5|35=0|10=161|",
                    {{8, 2, 9}, {9, 12, 13}, {35, 17, 18}, {10, 22, 25}},
                    {{35, "0"}, {10, "161"}, {8, "FIX.4.2"}, {49, std::nullopt}}},
        MessageCase{"duplicate_tag",
                    "8=FIX.4.2|9=10|35=0|35=1|10=164|",
                    {{8, 2, 9}, {9, 12, 14}, {35, 18, 19}, {35, 23, 24}, {10, 28, 31}},
                    {{35, "0"}}},
        MessageCase{"malformed_tag",
                    "8=FIX.4.2|9=9|35=0|x=1|10=140|",
                    {{8, 2, 9}, {9, 12, 13}, {35, 17, 18}, {0, 21, 22}, {10, 26, 29}},
                    {{0, "1"}}},
        MessageCase{"empty_value",
                    "8=FIX.4.2|9=4|35=|10=112|",
                    {{8, 2, 9}, {9, 12, 13}, {35, 17, 17}, {10, 21, 24}},
                    {{35, ""}, {0, std::nullopt}}},
        MessageCase{"data_field",
                    "8=FIX.4.4|9=17|35=B|95=3|96=a|b|10=056|",
                    {{8, 2, 9}, {9, 12, 14}, {35, 18, 19}, {95, 23, 24}, {96, 28, 31}, {10, 35, 38}},
                    {{96, "a\x01" "b"}, {95, "3"}}}),
    [](const ::testing::TestParamInfo<MessageCase>& row) { return row.param.name; });

TEST(RawMessage, SlicesGiveTheValuesInFrameOrder) {
    const std::string frame = fix("8=FIX.4.4|9=17|35=B|95=3|96=a|b|10=056|");
    const RawMessage message = tokenized(frame);
    std::vector<std::string> values;
    for (const RawField& field : message.fields()) values.push_back(text_of(message.slice(field)));
    EXPECT_EQ(values, (std::vector<std::string>{"FIX.4.4", "17", "B", "3", fix("a|b"), "056"}));
    const ByteView first = message.slice(message.fields().front());
    // The offset 2 skips "8=", so equal pointers prove that the slice shares the message's
    // storage.
    EXPECT_EQ(first.data(), message.bytes().data() + 2);  // a view into the frame, not a copy
}

// Tag 0 is tried as well, since malformed fields are stored under it and it must not match when
// there are none.
TEST(RawMessage, NoFieldsMeansEveryTagIsAbsent) {
    const RawMessage message(SharedBytes::copy_of(view_of("abc")), {});
    EXPECT_FALSE(message.get(0).has_value());
    EXPECT_FALSE(message.get(35).has_value());
}

struct BrokenCase {
    std::string name;
    RawField field;
};

std::ostream& operator<<(std::ostream& out, const BrokenCase& c) { return out << c.name; }

class BrokenFieldTable : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenFieldTable, IsAnInternalError) {
    const RawField field = GetParam().field;
    // Built outside EXPECT_THROW: the constructor must accept a bad range, and the error is due
    // only when the field is sliced.
    const RawMessage message(SharedBytes::copy_of(view_of("35=A\x01")), {field});
    EXPECT_THROW(static_cast<void>(message.slice(field)), InternalError);
    EXPECT_THROW(static_cast<void>(message.get(field.tag)), InternalError);
    // Tag 36 matches nothing, so the bad range of 35 is never looked at and the result is simply
    // empty.
    EXPECT_FALSE(message.get(field.tag + 1).has_value());  // only a match slices
}

// The frame is 5 bytes long, so valid offsets run from 0 to 5. The last two rows have equal start
// and end, so a check of the length alone would take them for harmless empty ranges; the position
// has to be checked too.
INSTANTIATE_TEST_SUITE_P(Ranges, BrokenFieldTable,
                         ::testing::Values(BrokenCase{"end_before_start", {35, 4, 3}},
                                           BrokenCase{"end_past_frame", {35, 3, 6}},
                                           BrokenCase{"start_past_frame", {35, 7, 7}},
                                           BrokenCase{"far_past_frame", {35, 4294967295u, 4294967295u}}),
                         [](const ::testing::TestParamInfo<BrokenCase>& row) { return row.param.name; });

// The accepting side of the same boundary: offset 5, one past the last byte, is a valid end and
// also a valid start for an empty value, while the broken rows go to 6 and beyond.
TEST(RawMessage, RangeEndingAtTheFrameEndIsValid) {
    const RawMessage message(SharedBytes::copy_of(view_of("35=A\x01")), {{35, 5, 5}, {35, 0, 5}});
    EXPECT_TRUE(message.slice({35, 5, 5}).empty());
    EXPECT_EQ(text_of(message.slice({35, 0, 5})), "35=A\x01");
}

}  // namespace
}  // namespace kavlo::message
