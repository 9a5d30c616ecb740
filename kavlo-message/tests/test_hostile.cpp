// Hostile inputs: work, buffered bytes and storage stay bounded by the input's size, never by luck.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>

#include "alloc_hook.hpp"
#include "kavlo/message/stream.hpp"
#include "kavlo/message/tokenizer.hpp"
#include "stream_test_support.hpp"

namespace kavlo::message {
namespace {

using testing::bytes_of;
using testing::make_frame;

constexpr std::size_t MiB = 1u << 20;

// `count` copies of `unit`, back to back.
std::string times(std::string_view unit, std::size_t count) {
    std::string out;
    // The exact total is reserved up front, so 2 Mi copies of a 32-byte unit take one 64 MiB
    // allocation instead of repeated regrowth and copying.
    out.reserve(unit.size() * count);
    for (std::size_t i = 0; i < count; ++i) out += unit;
    return out;
}

const std::string HEARTBEAT = make_frame("35=0\x01");

// A frame of exactly `size` bytes: its body holds one field 58 padded with filler.
std::string frame_of_size(std::size_t size) {
    // The first guess is the room left beside a frame whose field 58 is empty; that 9-byte body
    // needs one BodyLength digit. `size` must be at least that frame's length, because the
    // subtraction is unsigned. For 1 MiB the padded body needs seven digits, so the first try
    // comes out 6 bytes too long, 6 is taken off the filler, and the second try fits.
    std::size_t filler = size - make_frame("35=0\x01" "58=\x01").size();
    for (;;) {
        std::string frame = make_frame("35=0\x01" "58=" + std::string(filler, 'x') + '\x01');
        if (frame.size() == size) return frame;
        filler -= frame.size() - size;  // the longer BodyLength took more digits
    }
}

// What one run of stream_through measured. The max_ members are peaks over the whole run, so one
// bad chunk shows even if later chunks recover.
struct Totals {
    std::size_t messages = 0;
    std::size_t garbles = 0;
    std::size_t bytes_out = 0;
    // Taken after the last chunk is fed but before it is drained, so it counts only what earlier
    // chunks produced.
    std::size_t items_before_last_feed = 0;
    std::size_t max_buffered_after_feed = 0;  // bytes fed minus bytes handed out
    std::size_t max_buffered_after_drain = 0;
    std::size_t max_block = 0;  // largest storage block any item lived in
    std::size_t buffered_at_end = 0;
    GarbledReason first_reason = GarbledReason::missing_begin_string;
    long large_allocations = 0;
};

// Feeds `input` in chunks and takes every item after each chunk, as a network reader would.
Totals stream_through(const std::string& input, std::size_t chunk) {
    MessageStream stream(Tokenizer::with_extra_length_tags({}));
    Totals totals;
    std::size_t fed = 0;
    // Counting starts after the caller has built the input, so a 64 MiB input string is not
    // charged to the stream.
    const testing::LargeAllocationCounter large(4 * MiB);
    // `chunk` must not be zero, or `at` would never advance. The last chunk is cut to what
    // remains.
    for (std::size_t at = 0; at < input.size(); at += chunk) {
        const std::size_t length = std::min(chunk, input.size() - at);
        stream.feed(bytes_of(std::string_view(input).substr(at, length)));
        fed += length;
        totals.max_buffered_after_feed = std::max(totals.max_buffered_after_feed, fed - totals.bytes_out);
        if (at + length == input.size()) totals.items_before_last_feed = totals.messages + totals.garbles;
        // Each item is destroyed before the next one is asked for, so this loop never keeps an
        // earlier item's storage alive.
        while (std::optional<StreamItem> item = stream.next_message()) {
            // Points into `item`, valid for this iteration only, so messages and garbles share the
            // byte accounting below.
            const SharedBytes* bytes = nullptr;
            if (auto* message = std::get_if<RawMessage>(&*item)) {
                ++totals.messages;
                bytes = &message->bytes();
            } else {
                auto& garble = std::get<StreamGarble>(*item);
                if (totals.garbles++ == 0) totals.first_reason = garble.reason;
                bytes = &garble.bytes;
            }
            totals.bytes_out += bytes->size();
            totals.max_block = std::max(totals.max_block, bytes->block()->capacity);
        }
        totals.max_buffered_after_drain = std::max(totals.max_buffered_after_drain, stream.buffered());
        // Checked after each chunk rather than once at the end, so a lost or repeated byte fails
        // at the chunk where it happens.
        EXPECT_EQ(stream.buffered(), fed - totals.bytes_out);
    }
    totals.buffered_at_end = stream.buffered();
    totals.large_allocations = large.count();
    return totals;
}

struct HostileCase {
    const char* name;
    // A function rather than a string, so a large input is built only when its own test runs.
    std::function<std::string()> make;
    std::size_t chunk;
    std::size_t messages;
    std::size_t max_items;     // a bound on the calls that returned an item: the work is linear
    long max_large_allocations;  // allocations of 4 MiB or more
};

class HostileStream : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileStream, StaysWithinBounds) {
    const HostileCase& c = GetParam();
    const std::string input = c.make();
    const Totals totals = stream_through(input, c.chunk);

    // The message count is exact, while garbles are only bounded from above, through the total
    // number of items.
    EXPECT_EQ(totals.messages, c.messages);
    EXPECT_LE(totals.messages + totals.garbles, c.max_items);
    EXPECT_EQ(totals.bytes_out + totals.buffered_at_end, input.size());  // nothing lost
    EXPECT_LE(totals.max_buffered_after_feed, DEFAULT_MAX_FRAME_SIZE + c.chunk);
    // Strictly below the limit: a buffer holding a full limit's worth of bytes must already have
    // given up a frame or a garble.
    EXPECT_LT(totals.max_buffered_after_drain, DEFAULT_MAX_FRAME_SIZE);
    // Growth doubles what is needed, and what is needed is at most one frame plus one chunk.
    EXPECT_LE(totals.max_block, 2 * (DEFAULT_MAX_FRAME_SIZE + c.chunk));
    EXPECT_LE(totals.large_allocations, c.max_large_allocations);
}

// 95 announces 4294967295 bytes, the largest 32-bit value, for a 96 that holds two, so adding it
// to a nonzero 32-bit offset would wrap. The literals are split after \x01 because the hex escape
// would otherwise swallow the 9 that follows.
const std::string FRAME_WITH_HUGE_DATA_LENGTH = make_frame("35=B\x01" "95=4294967295\x01" "96=ab\x01");

// The item bounds follow from the sizes. 8 MiB / 5 copies of "8=FIX" are 8388605 bytes, or 128
// chunks of 64 KiB, so the bound allows one item per copy plus one per chunk. Where messages and
// max_items are equal, no garble at all is tolerated. The refused BodyLength row still expects one
// message: the heartbeat at its very end must be found after all the garble.
INSTANTIATE_TEST_SUITE_P(
    Hostile, HostileStream,
    ::testing::Values(
        // 64 chunks of garble without an '8': one item per chunk.
        HostileCase{"no_begin_string_64MiB", [] { return times("ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", 2 * MiB); },
                    MiB, 0, 64, 0},
        HostileCase{"begin_prefix_repeated", [] { return times("8=FIX", 8 * MiB / 5); }, 64 * 1024, 0,
                    8 * MiB / 5 + 128, 0},
        HostileCase{"header_repeated", [] { return times("8=FIX.4.4\x01" "9=", 8 * MiB / 12); }, 64 * 1024, 0,
                    8 * MiB / 12 + 128, 0},
        // Refused as soon as the header is in; the 8 MiB of body that follow are plain garble.
        HostileCase{"body_length_9999999999",
                    [] { return "8=FIX.4.4\x01" "9=9999999999\x01" + times("35=0\x01", 8 * MiB / 5) + HEARTBEAT; },
                    64 * 1024, 1, 2 * 128 + 4, 0},
        HostileCase{"length_4294967295_before_data", [] { return times(FRAME_WITH_HUGE_DATA_LENGTH, 50000); },
                    4096, 50000, 50000, 0},
        HostileCase{"tiny_frames_100000_in_one_chunk", [] { return times(HEARTBEAT, 100000); },
                    100000 * HEARTBEAT.size(), 100000, 100000, 1},
        HostileCase{"frame_1MiB_bytewise", [] { return frame_of_size(DEFAULT_MAX_FRAME_SIZE); }, 1, 1, 1, 0}),
    [](const ::testing::TestParamInfo<HostileCase>& row) { return std::string(row.param.name); });

TEST(Hostile, FrameOfOneMiBArrivesOnlyWithItsLastByte) {
    const std::string frame = frame_of_size(DEFAULT_MAX_FRAME_SIZE);
    ASSERT_EQ(frame.size(), DEFAULT_MAX_FRAME_SIZE);
    const Totals totals = stream_through(frame, 1);
    // Zero here means that every byte but the last was fed and drained without yielding an item.
    EXPECT_EQ(totals.items_before_last_feed, 0u);
    EXPECT_EQ(totals.messages, 1u);
}

TEST(Hostile, DeclaredLengthBeyondTheLimitIsRefusedBeforeTheBody) {
    MessageStream stream(Tokenizer::with_extra_length_tags({}));
    // Only the 23 header bytes are fed, so the refusal cannot depend on any body having arrived.
    stream.feed(bytes_of("8=FIX.4.4\x01" "9=9999999999\x01"));
    const std::optional<StreamItem> item = stream.next_message();
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(std::get<StreamGarble>(*item).reason, GarbledReason::frame_too_large);
}

struct OneShotCase {
    const char* name;
    std::function<std::string()> make;
    std::string expected;  // "message:<fields>" or the error's name
};

// Flattens the result and the error variant nested in it into one string, so a single table column
// can state success and failure alike.
std::string outcome_of(const std::variant<RawMessage, TokenizeError>& result) {
    if (const auto* message = std::get_if<RawMessage>(&result)) {
        return "message:" + std::to_string(message->fields().size());
    }
    const TokenizeError& error = std::get<TokenizeError>(result);
    if (const auto* garbled = std::get_if<TokenizeGarbled>(&error)) return std::string(reason_name(garbled->reason));
    if (std::holds_alternative<TokenizeIncomplete>(error)) return "incomplete";
    if (const auto* trailing = std::get_if<TrailingBytes>(&error)) return "trailing:" + std::to_string(trailing->frame_length);
    // Reached only when the error is none of the three alternatives tested above.
    return "too_large_to_index";
}

class HostileTokenize : public ::testing::TestWithParam<OneShotCase> {};

TEST_P(HostileTokenize, DecidesWithoutGrowing) {
    const Tokenizer tokenizer = Tokenizer::with_extra_length_tags({});
    // Made before the counter below starts, so the input's own storage is not counted.
    const SharedBytes input = SharedBytes::copy_of(bytes_of(GetParam().make()));
    // Nothing larger than the field array, reserved once for one field per 8 bytes.
    const testing::LargeAllocationCounter large(std::max<std::size_t>(input.size() / 8 * sizeof(RawField) + 1, 65536));
    EXPECT_EQ(outcome_of(tokenizer.tokenize(input)), GetParam().expected);
    // The threshold is one byte above the size of the field array, so that single reservation
    // passes and anything larger fails. The 65536 floor keeps small inputs from failing over minor
    // allocations.
    EXPECT_EQ(large.count(), 0);
}

// Unlike the stream, tokenize wants the input to be exactly one frame, so 100000 heartbeats give
// "trailing" with the length of the first. In "header_repeated" the BodyLength reads "8=FIX",
// which breaks at the '='. "message:6" counts tags 8, 9, 35, 95, 96 and 10; "message:5" has 58 in
// place of 95 and 96.
INSTANTIATE_TEST_SUITE_P(
    Hostile, HostileTokenize,
    ::testing::Values(
        OneShotCase{"no_begin_string_64MiB", [] { return times("ABCDEFGH", 8 * MiB); }, "missing_begin_string"},
        OneShotCase{"begin_prefix_repeated", [] { return times("8=FIX", MiB / 5); }, "malformed_begin_string"},
        OneShotCase{"header_repeated", [] { return times("8=FIX.4.4\x01" "9=", MiB / 12); }, "malformed_body_length"},
        OneShotCase{"body_length_9999999999", [] { return "8=FIX.4.4\x01" "9=9999999999\x01" + std::string(MiB, 'x'); },
                    "too_large_to_index"},
        OneShotCase{"length_4294967295_before_data", [] { return FRAME_WITH_HUGE_DATA_LENGTH; }, "message:6"},
        OneShotCase{"tiny_frames_100000", [] { return times(HEARTBEAT, 100000); },
                    "trailing:" + std::to_string(HEARTBEAT.size())},
        OneShotCase{"frame_1MiB", [] { return frame_of_size(MiB); }, "message:5"}),
    [](const ::testing::TestParamInfo<OneShotCase>& row) { return std::string(row.param.name); });

TEST(Hostile, HugeDeclaredDataLengthEndsTheValueAtItsSoh) {
    const SharedBytes input = SharedBytes::copy_of(bytes_of(FRAME_WITH_HUGE_DATA_LENGTH));
    const auto result = Tokenizer::with_extra_length_tags({}).tokenize(input);
    // std::get throws if tokenize returned an error, which fails the test. `result` must stay in
    // scope while `value` is read, since the view refers to the message's bytes.
    const auto value = std::get<RawMessage>(result).get(96);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(testing::text_of(*value), "ab");
}

}  // namespace
}  // namespace kavlo::message
