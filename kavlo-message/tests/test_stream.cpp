// Tests of MessageStream: cutting messages and garble off a buffer fed in chunks.
#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "alloc_hook.hpp"
#include "kavlo/message/stream.hpp"
#include "kavlo/message/tokenizer.hpp"
#include "stream_test_support.hpp"

namespace kavlo::message {
namespace {

using testing::bytes_of;
using testing::describe;
using testing::FailingAllocations;
using testing::LargeAllocationCounter;
using testing::make_frame;
using testing::soh;
using testing::text_of;

// Builds a fresh stream for each caller, so no bytes carry over between tests. The empty list
// means no length tags are added to those the tokenizer handles by itself.
MessageStream default_stream() {
    return MessageStream(Tokenizer::with_extra_length_tags({}));
}

// Every item the stream gives until it needs more input.
std::vector<std::string> drain(MessageStream& stream) {
    // Stops at the first empty result, which means that more input is needed and not that the
    // buffer is empty: a leading part such as "8=FI" may remain, so callers check buffered()
    // separately.
    std::vector<std::string> items;
    while (std::optional<StreamItem> item = stream.next_message()) {
        items.push_back(describe(*item));
    }
    return items;
}

// Must give the same text as describe() gives for a RawMessage, because the expected lists built
// here are compared with described items as plain strings.
std::string message(const std::string& bytes) {
    return "M:" + bytes;
}

// Leaves the format to the support code, so the expected text carries both the reason and the
// bytes; a right cut with a wrong reason still fails the comparison.
std::string garble(GarbledReason reason, const std::string& bytes) {
    return testing::garble_text(reason, bytes);
}

// Written out by hand rather than built by make_frame. It is 26 bytes long, and the bytes before
// CheckSum add up to 929, which modulo 256 is 161.
const std::string HEARTBEAT = soh("8=FIX.4.2|9=5|35=0|10=161|");
const std::string LOGON = make_frame(soh("35=A|98=0|108=30|"), "FIXT.1.1");

// Ties the frame builder to a literal frame. The other tests take their frames from make_frame, so
// a wrong BodyLength or CheckSum there would otherwise look like a fault in the stream.
TEST(MessageStreamSupport, MakeFrameMatchesAKnownFrame) {
    EXPECT_EQ(make_frame(soh("35=0|")), HEARTBEAT);
}

TEST(MessageStream, NewStreamGivesNothingAndEmptyFeedsChangeNothing) {
    MessageStream stream = default_stream();
    EXPECT_FALSE(stream.next_message().has_value());
    stream.feed({});
    EXPECT_EQ(stream.buffered(), 0u);
    EXPECT_FALSE(stream.next_message().has_value());
    EXPECT_FALSE(stream.peek().has_value());
}

// One row of the table below. The expected items are a single flat list over all chunks, so a row
// fixes their order but not which feed released each of them.
struct ChunkCase {
    // Becomes the suffix of the generated test's name, so it must be unique within the suite and
    // hold only characters that googletest allows there.
    const char* name;
    std::vector<std::string> chunks;  // next_message is drained after each
    std::vector<std::string> items;
    std::size_t left;  // bytes still buffered at the end
};

class MessageStreamChunks : public ::testing::TestWithParam<ChunkCase> {};

// Runs each row three times on separate streams: once through next_message, then through
// next_selected with a select that refuses every frame and with one that takes every frame. All
// three must give the same items and leave the same number of bytes.
TEST_P(MessageStreamChunks, GivesTheItemsInStreamOrder) {
    const ChunkCase& c = GetParam();
    MessageStream stream = default_stream();
    std::vector<std::string> items;
    for (const std::string& chunk : c.chunks) {
        stream.feed(bytes_of(chunk));
        for (std::string& item : drain(stream)) {
            items.push_back(std::move(item));
        }
    }
    EXPECT_EQ(items, c.items);
    EXPECT_EQ(stream.buffered(), c.left);
    EXPECT_FALSE(stream.next_message().has_value());  // asking again without feeding

    // next_selected gives the same items, a message that the select refuses as a PassedFrame of
    // its bytes (these frames are all the one pass's to take), one it takes split as before.
    for (const bool split : {false, true}) {
        // The unary plus turns each captureless lambda into a plain function pointer, so both
        // branches of the conditional have one type. Neither lambda reads its arguments; the
        // answer depends on split alone.
        const FrameSelect select{split ? +[](const void*, ByteView) noexcept { return true; }
                                       : +[](const void*, ByteView) noexcept { return false; },
                                 nullptr};
        MessageStream selecting = default_stream();
        std::vector<std::string> selected;
        for (const std::string& chunk : c.chunks) {
            selecting.feed(bytes_of(chunk));
            while (std::optional<SelectedItem> item = selecting.next_selected(select)) {
                if (const auto* passed = std::get_if<PassedFrame>(&*item)) {
                    // A passed frame gets the "M:" prefix so that it can be compared with the
                    // row's ordinary message text. When split is true no frame should be passed,
                    // and the odd prefix makes the list comparison fail and show where.
                    selected.push_back((split ? "unexpected P:" : "M:") + text_of(passed->bytes));
                } else if (auto* message = std::get_if<RawMessage>(&*item)) {
                    // A split message may only appear when the select accepted it. Without this
                    // check, a stream that ignored the refusal would still produce matching text.
                    EXPECT_TRUE(split);
                    selected.push_back(describe(StreamItem{std::move(*message)}));
                } else {
                    selected.push_back(describe(StreamItem{std::get<StreamGarble>(std::move(*item))}));
                }
            }
        }
        EXPECT_EQ(selected, c.items) << (split ? "split" : "passed");
        EXPECT_EQ(selecting.buffered(), c.left);
    }
}

// The correct value is 161, so this frame is well formed but fails the sum. The stream is expected
// to give up the whole frame as one garble item.
const std::string BAD_CHECKSUM = soh("8=FIX.4.2|9=5|35=0|10=169|");
// Only two digits stand before the closing SOH. A reader that took a fixed three-digit width would
// run into the frame behind it, which the row using this constant rules out.
const std::string SHORT_CHECKSUM = soh("8=FIX.4.2|9=5|35=0|10=16|");

INSTANTIATE_TEST_SUITE_P(
    Cases, MessageStreamChunks,
    ::testing::Values(
        ChunkCase{"OneFrame", {HEARTBEAT}, {message(HEARTBEAT)}, 0},
        ChunkCase{"TwoFramesInOneChunk", {HEARTBEAT + LOGON}, {message(HEARTBEAT), message(LOGON)}, 0},
        ChunkCase{"GarbleBefore",
                  {"abc" + HEARTBEAT},
                  {garble(GarbledReason::missing_begin_string, "abc"), message(HEARTBEAT)},
                  0},
        ChunkCase{"GarbleBetween",
                  {HEARTBEAT + "junk" + LOGON},
                  {message(HEARTBEAT), garble(GarbledReason::missing_begin_string, "junk"), message(LOGON)},
                  0},
        ChunkCase{"GarbleAfter",
                  {HEARTBEAT + "xyz"},
                  {message(HEARTBEAT), garble(GarbledReason::missing_begin_string, "xyz")},
                  0},
        ChunkCase{"GarbleAlone", {"abc"}, {garble(GarbledReason::missing_begin_string, "abc")}, 0},
        ChunkCase{"LeadingPartWaits", {"8=FI"}, {}, 4},
        ChunkCase{"LeadingPartBehindGarble",
                  {"xy8=F"},
                  {garble(GarbledReason::missing_begin_string, "xy")},
                  3},
        ChunkCase{"LeadingPartCompletedLater",
                  {"xy8=F", HEARTBEAT.substr(3)},
                  {garble(GarbledReason::missing_begin_string, "xy"), message(HEARTBEAT)},
                  0},
        ChunkCase{"FrameThenLeadingPart", {HEARTBEAT + "8=F"}, {message(HEARTBEAT)}, 3},
        ChunkCase{"WrongChecksumThenFrame",
                  {BAD_CHECKSUM + HEARTBEAT},
                  {garble(GarbledReason::checksum_mismatch, BAD_CHECKSUM), message(HEARTBEAT)},
                  0},
        ChunkCase{"ShortChecksumDoesNotSwallowTheNextFrame",
                  {SHORT_CHECKSUM + HEARTBEAT},
                  {garble(GarbledReason::malformed_checksum, SHORT_CHECKSUM), message(HEARTBEAT)},
                  0},
        ChunkCase{"FrameSplitAcrossChunks",
                  {HEARTBEAT.substr(0, 11), HEARTBEAT.substr(11, 9), HEARTBEAT.substr(20)},
                  {message(HEARTBEAT)},
                  0},
        ChunkCase{"IncompleteFrameStaysBuffered",
                  {HEARTBEAT + LOGON.substr(0, 20)},
                  {message(HEARTBEAT)},
                  20}),
    [](const ::testing::TestParamInfo<ChunkCase>& case_info) { return std::string(case_info.param.name); });

// Feeds 25 of the 26 bytes one by one and asks after each, so every possible split point is met.
// Only the SOH that closes CheckSum may release the message.
TEST(MessageStream, ByteAtATimeGivesNothingUntilTheLastByte) {
    MessageStream stream = default_stream();
    for (std::size_t i = 0; i + 1 < HEARTBEAT.size(); ++i) {
        stream.feed(bytes_of(std::string_view(HEARTBEAT).substr(i, 1)));
        ASSERT_FALSE(stream.next_message().has_value()) << "after byte " << i;
    }
    stream.feed(bytes_of(std::string_view(HEARTBEAT).substr(HEARTBEAT.size() - 1)));
    EXPECT_EQ(drain(stream), std::vector<std::string>{message(HEARTBEAT)});
    EXPECT_EQ(stream.buffered(), 0u);
}

TEST(MessageStream, MessageFieldsComeFromTheTokenizer) {
    MessageStream stream = default_stream();
    stream.feed(bytes_of(HEARTBEAT));
    std::optional<StreamItem> item = stream.next_message();
    ASSERT_TRUE(item.has_value());
    const auto& msg = std::get<RawMessage>(*item);
    // Each entry is the tag, the offset where its value starts and the offset just past its end,
    // counted from the start of the frame. "8=FIX.4.2" has its value at 2 up to 9, and the SOH at
    // 9 is left out; "9=5" starts at 10, so its value is at 12 up to 13.
    const std::vector<RawField> expected{{8, 2, 9}, {9, 12, 13}, {35, 17, 18}, {10, 22, 25}};
    EXPECT_EQ(msg.fields(), expected);
    ASSERT_TRUE(msg.get(35).has_value());
    EXPECT_EQ(text_of(*msg.get(35)), "0");
}

// A frame of exactly `total` bytes: a heartbeat whose body is padded with a text field.
std::string frame_of_size(std::size_t total) {
    const std::string head = soh("35=0|58=");
    // Header "8=FIX.4.2|9=" + 7 digits + SOH is 20 bytes, CheckSum 7; the body is the rest.
    const std::size_t body = total - 27;
    // The body is the 8 bytes of head, the padding and one closing SOH, so the padding is whatever
    // remains after those nine bytes.
    std::string text(body - head.size() - 1, 'p');
    std::string frame = make_frame(head + text + '\x01');
    return frame;
}

TEST(MessageStream, FrameOfExactlyTheLimitIsAccepted) {
    const std::string frame = frame_of_size(DEFAULT_MAX_FRAME_SIZE);
    ASSERT_EQ(frame.size(), DEFAULT_MAX_FRAME_SIZE);
    MessageStream stream = default_stream();
    std::size_t fed = 0;
    // The strict comparison always leaves between 1 and 65536 bytes for the last feed. If the loop
    // could consume the whole frame, the check inside it would see a finished message and fail.
    while (fed + 65536 < frame.size()) {
        stream.feed(bytes_of(std::string_view(frame).substr(fed, 65536)));
        fed += 65536;
        ASSERT_FALSE(stream.next_message().has_value());
    }
    stream.feed(bytes_of(std::string_view(frame).substr(fed)));
    std::optional<StreamItem> item = stream.next_message();
    ASSERT_TRUE(item.has_value());
    ASSERT_TRUE(std::holds_alternative<RawMessage>(*item));
    EXPECT_EQ(std::get<RawMessage>(*item).bytes().size(), DEFAULT_MAX_FRAME_SIZE);
    EXPECT_EQ(stream.buffered(), 0u);
}

TEST(MessageStream, FrameOneByteOverTheLimitIsRefusedOnceItsBodyLengthEnds) {
    const std::string frame = frame_of_size(DEFAULT_MAX_FRAME_SIZE + 1);
    // The search starts at 10 because the SOH that ends BeginString is at 9. It finds the one at
    // 19, so the header is 20 bytes.
    const std::size_t header = frame.find('\x01', 10) + 1;  // through BodyLength's SOH
    ASSERT_EQ(header, 20u);
    MessageStream stream = default_stream();
    // Holds back the SOH that ends BodyLength. Until it arrives another digit could follow, so the
    // length is not final and the stream must wait rather than refuse.
    stream.feed(bytes_of(std::string_view(frame).substr(0, header - 1)));
    EXPECT_FALSE(stream.next_message().has_value());
    stream.feed(bytes_of(std::string_view(frame).substr(header - 1, 1)));
    EXPECT_EQ(drain(stream),
              std::vector<std::string>{garble(GarbledReason::frame_too_large, frame.substr(0, header))});

    // The body that follows comes out as garble, and a frame behind it as a message.
    stream.feed(bytes_of(std::string_view(frame).substr(header)));
    stream.feed(bytes_of(HEARTBEAT));
    // Adds up bytes instead of counting items, so the test does not depend on how many pieces the
    // refused body is cut into. The total must cover everything after the header, with nothing
    // lost and nothing taken from the heartbeat.
    std::size_t garbled = 0;
    std::vector<std::string> messages;
    while (std::optional<StreamItem> item = stream.next_message()) {
        if (const auto* g = std::get_if<StreamGarble>(&*item)) {
            EXPECT_EQ(g->reason, GarbledReason::missing_begin_string);
            garbled += g->bytes.size();
        } else {
            messages.push_back(describe(*item));
        }
    }
    EXPECT_EQ(garbled, frame.size() - header);
    EXPECT_EQ(messages, std::vector<std::string>{message(HEARTBEAT)});
}

// Checks that items own or share their bytes rather than pointing into storage the stream may
// overwrite or free. The kept items are compared twice, once after all feeds and once after the
// stream is destroyed.
TEST(MessageStream, ItemsStayUnchangedAfterFeedsAndAfterTheStream) {
    std::vector<StreamItem> kept;
    std::vector<std::string> expected;
    {
        MessageStream stream = default_stream();
        const std::string input = "junk" + HEARTBEAT + LOGON;
        // Chunks of varied size force both moving and reusing of the buffer's storage.
        for (int round = 0; round < 300; ++round) {
            // The input is 70 bytes, so the cut steps through 0, 7, 14 and so on up to 63 and then
            // starts again. Every tenth round therefore feeds an empty first piece.
            const std::size_t cut = static_cast<std::size_t>(round * 7) % input.size();
            for (const std::string_view piece : {std::string_view(input).substr(0, cut),
                                                 std::string_view(input).substr(cut)}) {
                stream.feed(bytes_of(piece));
                while (std::optional<StreamItem> item = stream.next_message()) {
                    // Keeps the items of every third round and drops the rest, so the stream meets
                    // both storage that is still held and storage that has been let go.
                    if (round % 3 == 0) {
                        // The text must be taken before the item is moved into kept, because it
                        // records what the bytes were when the stream gave them out.
                        expected.push_back(describe(*item));
                        kept.push_back(std::move(*item));
                    }
                }
            }
        }
        for (std::size_t i = 0; i < kept.size(); ++i) {
            ASSERT_EQ(describe(kept[i]), expected[i]) << "item " << i << " before the stream went";
        }
    }
    ASSERT_EQ(kept.size(), expected.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
        EXPECT_EQ(describe(kept[i]), expected[i]) << "item " << i;
    }
    // Round 0 has a cut of 0 and is kept whole, so the first three items are the junk, the
    // heartbeat and the logon, which puts the logon at index 2. Its field lookup must also work
    // without the stream.
    const auto& logon = std::get<RawMessage>(kept[2]);
    ASSERT_TRUE(logon.get(108).has_value());
    EXPECT_EQ(text_of(*logon.get(108)), "30");
}

// Consumers that drop every item at once, and ones that keep the latest item until the next
// one arrives (as a loop variable does), both settle on storage they reuse without allocating:
// no new block once warm, for chunks of about 60000 bytes and for chunks of 64 KiB exactly.
TEST(MessageStream, SteadyStateStopsAllocating) {
    std::string frames;
    while (frames.size() < 60000) {
        frames += HEARTBEAT + LOGON;
    }
    std::string whole_64k;
    while (whole_64k.size() < 65536) {
        whole_64k += HEARTBEAT + LOGON;
    }
    // A heartbeat and a logon make 66 bytes, so 993 pairs give 65538 and this drops the last two
    // bytes, cutting the final logon inside its CheckSum.
    whole_64k.resize(65536);
    // Every chunk leaves a partial frame behind; the 64 KiB one a different part each time.
    for (const std::string& chunk : {frames + LOGON.substr(0, 13), whole_64k})
    for (const bool keep_latest : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "chunk " << chunk.size() << (keep_latest ? ", latest kept" : ""));
        MessageStream stream = default_stream();
        std::set<const detail::Block*> blocks;
        std::optional<LargeAllocationCounter> large;
        std::optional<StreamItem> latest;
        for (int round = 0; round < 100; ++round) {
            // The first ten rounds are warm-up in which the buffer may still grow. Counting starts
            // only afterwards, and so does the collecting of block addresses below.
            if (round == 10) {
                large.emplace(chunk.size());
            }
            stream.feed(bytes_of(chunk));
            while (std::optional<StreamItem> item = stream.next_message()) {
                // Garble turns up here too and is skipped: each chunk starts with a new heartbeat
                // instead of continuing the frame cut off at the end of the previous one.
                if (const auto* msg = std::get_if<RawMessage>(&*item); msg != nullptr && round >= 10) {
                    blocks.insert(msg->bytes().block());
                }
                if (keep_latest) {
                    // Moving the new item in releases the one held before. The last item of a
                    // round therefore stays alive across the next feed, which is the case the test
                    // needs.
                    latest = std::move(item);
                }
            }
        }
        // With every item dropped, one block serves all rounds. A kept item holds its block during
        // the next feed, so a second one is needed, and the two are then used in turn.
        EXPECT_EQ(blocks.size(), keep_latest ? 2u : 1u);
        EXPECT_EQ(large->count(), 0);
    }
}

TEST(MessageStream, ExtraLengthTagsSplitLikeTheTokenizer) {
    // If 9000 is a length tag, its value 3 makes 9001 cover "a", SOH and "b". If not, 9001 ends at
    // the first SOH with "a", and the "b" is left as a piece without a tag.
    const std::string frame = make_frame(soh("35=B|9000=3|9001=a|b|58=x|"));
    for (const bool extra : {false, true}) {
        const std::vector<std::uint32_t> tags = extra ? std::vector<std::uint32_t>{9000} : std::vector<std::uint32_t>{};
        const Tokenizer tokenizer = Tokenizer::with_extra_length_tags(tags);
        MessageStream stream(Tokenizer::with_extra_length_tags(tags));
        stream.feed(bytes_of(frame));
        std::optional<StreamItem> item = stream.next_message();
        ASSERT_TRUE(item.has_value());
        const auto& msg = std::get<RawMessage>(*item);
        // Tokenizes the same bytes in one go with an equally configured tokenizer, so the stream's
        // field offsets are compared with a direct result instead of a list written by hand.
        auto one_shot = tokenizer.tokenize(SharedBytes::copy_of(bytes_of(frame)));
        ASSERT_TRUE(std::holds_alternative<RawMessage>(one_shot));
        EXPECT_EQ(msg.fields(), std::get<RawMessage>(one_shot).fields());
        ASSERT_TRUE(msg.get(9001).has_value());
        EXPECT_EQ(text_of(*msg.get(9001)), extra ? soh("a|b") : std::string("a"));
    }
}

TEST(MessageStream, PeekLeavesTheBufferAndCommitDropsExactlyTheItem) {
    MessageStream stream = default_stream();
    stream.feed(bytes_of("abc" + HEARTBEAT));
    const std::size_t before = stream.buffered();
    std::optional<MessageStream::Pending> first = stream.peek();
    // A second peek without a commit must find the same item. Only first is committed later; once
    // that is done, again describes bytes that have left the buffer.
    std::optional<MessageStream::Pending> again = stream.peek();
    ASSERT_TRUE(first.has_value() && again.has_value());
    EXPECT_EQ(stream.buffered(), before);
    EXPECT_EQ(describe(first->item), describe(again->item));
    EXPECT_EQ(first->length, 3u);
    stream.commit(*first);
    EXPECT_EQ(stream.buffered(), HEARTBEAT.size());
    std::optional<MessageStream::Pending> second = stream.peek();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(describe(second->item), message(HEARTBEAT));
    EXPECT_EQ(second->length, HEARTBEAT.size());
    stream.commit(*second);
    EXPECT_EQ(stream.buffered(), 0u);
    EXPECT_FALSE(stream.peek().has_value());
}

// Runs `operation` with every allocation count from 0 upwards refused until it succeeds;
// after each refusal `check` must find the stream as it was.
template <typename Operation, typename Check>
void refuse_each_allocation(Operation operation, Check check) {
    for (long allowed = 0;; ++allowed) {
        bool refused = false;
        {
            // Lives in an inner block so that allocation works normally again before the assertion
            // and check run, since both may need memory themselves.
            FailingAllocations failing(allowed);
            try {
                operation();
                return;
            } catch (const std::bad_alloc&) {
                // Tells a refusal made by this helper from a real shortage of memory. It has to be
                // read here, while the object still exists.
                refused = failing.failed();
            }
        }
        ASSERT_TRUE(refused);
        check();
    }
}

TEST(MessageStream, FailedFeedLeavesTheStreamAsItWas) {
    for (const bool shared : {false, true}) {
        MessageStream stream = default_stream();
        stream.feed(bytes_of(HEARTBEAT + LOGON.substr(0, 10)));
        std::optional<StreamItem> held = stream.next_message();
        // Covers both states of the storage: with shared set, the heartbeat item stays alive
        // through the failing feeds; otherwise it is gone before they start.
        if (!shared) {
            held.reset();
        }
        const std::string more = LOGON.substr(10) + std::string(5000, 'q');
        // Only the 10 logon bytes may be buffered after a refusal. The drain afterwards shows that
        // the feed that succeeded added its bytes exactly once: a leftover from a failed try would
        // spoil the logon or lengthen the run of 5000.
        refuse_each_allocation([&] { stream.feed(bytes_of(more)); },
                               [&] { EXPECT_EQ(stream.buffered(), 10u); });
        EXPECT_EQ(drain(stream),
                  (std::vector<std::string>{message(LOGON), garble(GarbledReason::missing_begin_string,
                                                                    std::string(5000, 'q'))}));
    }
}

TEST(MessageStream, FailedNextMessageGivesTheSameItemLater) {
    MessageStream stream = default_stream();
    stream.feed(bytes_of(LOGON + HEARTBEAT));
    std::optional<StreamItem> item;
    // The assignment happens only when next_message returns, so item stays empty through the
    // refusals. The buffer must keep all 66 bytes each time, or the logon would be lost with the
    // exception.
    refuse_each_allocation([&] { item = stream.next_message(); },
                           [&] { EXPECT_EQ(stream.buffered(), LOGON.size() + HEARTBEAT.size()); });
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(describe(*item), message(LOGON));
    EXPECT_EQ(drain(stream), std::vector<std::string>{message(HEARTBEAT)});
}

}  // namespace
}  // namespace kavlo::message
