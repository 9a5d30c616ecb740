// Tests of the shared immutable byte buffer and the growable buffer it is cut from.
#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "alloc_hook.hpp"
#include "kavlo/message/bytes.hpp"
#include "kavlo/message/internal_error.hpp"
#include "stream_test_support.hpp"

namespace kavlo::message {
namespace {

using testing::bytes_of;
using testing::FailingAllocations;
using testing::LargeAllocationCounter;
using testing::text_of;

std::size_t holders(const SharedBytes& bytes) {
    return bytes.block()->holders.load();
}

TEST(SharedBytes, CopyOfHoldsItsOwnCopy) {
    std::string source = "8=FIX.4.2";
    SharedBytes bytes = SharedBytes::copy_of(bytes_of(source));
    source[0] = 'x';
    EXPECT_EQ(text_of(bytes.view()), "8=FIX.4.2");
    EXPECT_EQ(bytes.size(), 9u);
    EXPECT_EQ(holders(bytes), 1u);
    EXPECT_NE(static_cast<const void*>(bytes.data()), static_cast<const void*>(source.data()));
}

TEST(SharedBytes, CopyOfNothingAllocatesNothing) {
    SharedBytes bytes = SharedBytes::copy_of({});
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(bytes.block(), nullptr);
}

TEST(SharedBytes, CopiesShareOneBlockAndCountHolders) {
    SharedBytes first = SharedBytes::copy_of(bytes_of("abc"));
    {
        SharedBytes second = first;
        SharedBytes third;
        third = second;
        EXPECT_EQ(second.block(), first.block());
        EXPECT_EQ(third.data(), first.data());
        EXPECT_EQ(holders(first), 3u);
    }
    EXPECT_EQ(holders(first), 1u);
    SharedBytes& same = first;
    first = same;  // self-assignment keeps the one holder
    EXPECT_EQ(holders(first), 1u);
    EXPECT_EQ(text_of(first.view()), "abc");
}

TEST(SharedBytes, MovesTransferTheHolder) {
    SharedBytes first = SharedBytes::copy_of(bytes_of("abc"));
    const detail::Block* block = first.block();
    SharedBytes second = std::move(first);
    EXPECT_EQ(first.block(), nullptr);  // NOLINT(bugprone-use-after-move): moved-from is empty
    EXPECT_TRUE(first.empty());
    EXPECT_EQ(second.block(), block);
    EXPECT_EQ(holders(second), 1u);

    SharedBytes third = SharedBytes::copy_of(bytes_of("xyz"));
    third = std::move(second);  // the old "xyz" block goes with its last holder
    EXPECT_EQ(third.block(), block);
    EXPECT_EQ(holders(third), 1u);
    EXPECT_EQ(text_of(third.view()), "abc");
}

TEST(SharedBytes, LastHolderMayBeASubView) {
    SharedBytes tail;
    {
        SharedBytes whole = SharedBytes::copy_of(bytes_of("header|body"));
        tail = whole.sub(7, 4);
    }
    EXPECT_EQ(text_of(tail.view()), "body");
    EXPECT_EQ(holders(tail), 1u);
}

struct SubCase {
    std::size_t offset;
    std::size_t length;
    const char* expected;  // null: the range lies outside
};

class SharedBytesSub : public ::testing::TestWithParam<SubCase> {};

TEST_P(SharedBytesSub, SharesTheBlockOrRefusesTheRange) {
    const SubCase& c = GetParam();
    SharedBytes whole = SharedBytes::copy_of(bytes_of("0123456789"));
    if (c.expected == nullptr) {
        EXPECT_THROW((void)whole.sub(c.offset, c.length), InternalError);
        EXPECT_EQ(holders(whole), 1u);
        return;
    }
    SharedBytes part = whole.sub(c.offset, c.length);
    EXPECT_EQ(text_of(part.view()), c.expected);
    EXPECT_EQ(part.block(), whole.block());
    EXPECT_EQ(part.data(), whole.data() + c.offset);
}

INSTANTIATE_TEST_SUITE_P(Ranges, SharedBytesSub,
                         ::testing::Values(SubCase{0, 10, "0123456789"}, SubCase{3, 4, "3456"},
                                           SubCase{9, 1, "9"}, SubCase{10, 0, ""}, SubCase{0, 0, ""},
                                           SubCase{11, 0, nullptr}, SubCase{5, 6, nullptr},
                                           SubCase{1, SIZE_MAX, nullptr},
                                           SubCase{SIZE_MAX, 2, nullptr}),
                         [](const ::testing::TestParamInfo<SubCase>& case_info) {
                             return "case" + std::to_string(case_info.index);
                         });

TEST(SharedBytes, SubOfEmptyHandle) {
    SharedBytes empty;
    EXPECT_TRUE(empty.sub(0, 0).empty());
    EXPECT_THROW((void)empty.sub(0, 1), InternalError);
}

TEST(GrowableBytes, NewAndEmptyFeedsAllocateNothing) {
    GrowableBytes buffer;
    buffer.append({});
    EXPECT_EQ(buffer.capacity(), 0u);
    EXPECT_TRUE(buffer.empty());
    EXPECT_TRUE(buffer.view().empty());
    EXPECT_TRUE(buffer.split_front(0).empty());
}

TEST(GrowableBytes, AppendKeepsArrivalOrder) {
    GrowableBytes buffer;
    buffer.append(bytes_of("8=FIX"));
    buffer.append(bytes_of(".4.2"));
    EXPECT_EQ(text_of(buffer.view()), "8=FIX.4.2");
    EXPECT_EQ(buffer.size(), 9u);
}

TEST(GrowableBytes, SplitFrontSharesWithoutCopying) {
    GrowableBytes buffer;
    buffer.append(bytes_of("abcdef"));
    const std::uint8_t* start = buffer.view().data();
    SharedBytes front = buffer.split_front(2);
    EXPECT_EQ(text_of(front.view()), "ab");
    EXPECT_EQ(front.data(), start);
    EXPECT_EQ(text_of(buffer.view()), "cdef");
    EXPECT_EQ(buffer.view().data(), start + 2);
    EXPECT_EQ(holders(front), 2u);

    SharedBytes shared = buffer.share_front(3);
    EXPECT_EQ(text_of(shared.view()), "cde");
    EXPECT_EQ(text_of(buffer.view()), "cdef");  // sharing consumes nothing
    buffer.consume_front(3);
    EXPECT_EQ(text_of(buffer.view()), "f");
    EXPECT_EQ(holders(front), 3u);
}

TEST(GrowableBytes, FrontOperationsNeverReachPastTheContent) {
    GrowableBytes buffer;
    buffer.append(bytes_of("abc"));
    EXPECT_EQ(text_of(buffer.share_front(10).view()), "abc");
    buffer.consume_front(10);
    EXPECT_TRUE(buffer.empty());
}

TEST(GrowableBytes, GrowsGeometricallyUnderOneByteFeeds) {
    GrowableBytes buffer;
    std::set<std::size_t> capacities;
    std::string expected;
    constexpr std::size_t TOTAL = 1 << 20;
    for (std::size_t i = 0; i < TOTAL; ++i) {
        const char byte = static_cast<char>('a' + i % 26);
        expected.push_back(byte);
        buffer.append(bytes_of(std::string_view(&byte, 1)));
        capacities.insert(buffer.capacity());
    }
    EXPECT_EQ(text_of(buffer.view()), expected);
    // Each growth at least doubles the capacity: about log2(1 MiB / 512) + 1 blocks in all.
    EXPECT_LE(capacities.size(), 13u);
}

// A new block holds max(2 x the old capacity, needed), but never more than needed plus
// max(needed / 8, 1 MiB): small buffers keep doubling, one large feed gets bounded slack.
TEST(GrowableBytes, GrowthDoublesSmallBuffersAndBoundsTheSlackOfLargeFeeds) {
    constexpr std::size_t MIB = std::size_t{1} << 20;
    struct Case {
        const char* name;
        std::size_t before;  // fed first, into an empty buffer
        std::size_t feed;    // then this much
        std::size_t capacity;
    };
    const Case cases[] = {
        {"first small feed", 0, 400, 512},
        {"small buffer doubles", 400, 200, 1024},
        {"first large feed takes what it needs", 0, 48 * MIB, 48 * MIB},
        {"large feed into a small buffer", 400, 48 * MIB, 48 * MIB + 400},
        {"doubling capped at 1 MiB of slack", 3 * MIB, 1, 4 * MIB + 1},
        {"doubling capped at an eighth", 16 * MIB, 1, 18 * MIB + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GrowableBytes buffer;
        if (c.before != 0) buffer.append(bytes_of(std::string(c.before, 'a')));
        const std::size_t needed = c.before + c.feed;
        const std::size_t limit = needed + std::max(needed / 8, MIB);
        LargeAllocationCounter beyond_limit(limit + sizeof(detail::Block) + 1);
        buffer.append(bytes_of(std::string(c.feed, 'b')));
        EXPECT_EQ(buffer.capacity(), c.capacity);
        EXPECT_EQ(beyond_limit.count(), 0);
        EXPECT_EQ(buffer.size(), needed);
    }
}

TEST(GrowableBytes, ReusesTheConsumedFrontWhenNothingSharesIt) {
    GrowableBytes buffer;
    buffer.append(bytes_of(std::string(400, 'x')));
    const std::size_t capacity = buffer.capacity();
    const std::uint8_t* start = buffer.view().data();
    buffer.split_front(300);  // dropped at once: the block is the buffer's alone again
    buffer.append(bytes_of(std::string(capacity - 400 + 50, 'y')));
    EXPECT_EQ(buffer.capacity(), capacity);
    EXPECT_EQ(buffer.view().data(), start);  // the live tail moved to the block's start
    EXPECT_EQ(text_of(buffer.view()), std::string(100, 'x') + std::string(capacity - 350, 'y'));
}

TEST(GrowableBytes, EmptiedBufferStartsAgainAtTheFront) {
    GrowableBytes buffer;
    buffer.append(bytes_of(std::string(500, 'x')));
    const std::uint8_t* start = buffer.view().data();
    const std::size_t capacity = buffer.capacity();
    buffer.split_front(500);
    buffer.append(bytes_of(std::string(capacity, 'y')));
    EXPECT_EQ(buffer.view().data(), start);
    EXPECT_EQ(buffer.capacity(), capacity);
}

TEST(GrowableBytes, DoesNotCompactWhenTheLiveTailIsLarger) {
    GrowableBytes buffer;
    buffer.append(bytes_of(std::string(400, 'x')));
    const std::size_t capacity = buffer.capacity();
    buffer.split_front(100);  // 100 consumed, 300 live
    buffer.append(bytes_of(std::string(capacity - 400 + 1, 'y')));
    EXPECT_GT(buffer.capacity(), capacity);
    EXPECT_EQ(text_of(buffer.view()), std::string(300, 'x') + std::string(capacity - 399, 'y'));
}

// Items kept from every chunk leave each block behind; the next block is sized from what moves
// into it, not doubled from the block left behind, so blocks stay near twice a chunk and the
// kept items pin little unused storage.
TEST(GrowableBytes, BlocksLeftToKeptItemsDoNotGrowTheNextOne) {
    constexpr std::size_t CHUNK = std::size_t{64} << 10;
    constexpr std::size_t TAIL = 100;  // an unfinished frame carried into every new block
    GrowableBytes buffer;
    std::vector<SharedBytes> kept;
    std::size_t largest = 0;
    for (int i = 0; i < 64; ++i) {
        buffer.append(bytes_of(std::string(CHUNK, 'a')));
        kept.push_back(buffer.split_front(buffer.size() - TAIL));
        largest = std::max(largest, buffer.capacity());
    }
    EXPECT_LE(largest, 2 * (CHUNK + TAIL));
    EXPECT_EQ(buffer.size(), TAIL);
}

TEST(GrowableBytes, SharedStorageIsNeverOverwrittenOrMoved) {
    // Appends that would fit after moving the live tail to the front, and that would not.
    for (const std::size_t extra : {300u, 800u}) {
        GrowableBytes buffer;
        buffer.append(bytes_of(std::string(400, 'a')));
        ASSERT_EQ(buffer.capacity(), 512u);
        SharedBytes item = buffer.split_front(300);
        const std::uint8_t* item_start = item.data();
        // Overflow the block while the item holds it: the tail moves, the item stays.
        buffer.append(bytes_of(std::string(extra, 'b')));
        EXPECT_NE(buffer.view().data(), item_start + 300);
        EXPECT_EQ(item.data(), item_start);
        EXPECT_EQ(text_of(item.view()), std::string(300, 'a'));
        EXPECT_EQ(holders(item), 2u);  // the item, and the buffer keeping the block as its spare
        EXPECT_EQ(text_of(buffer.view()), std::string(100, 'a') + std::string(extra, 'b'));
    }
}

TEST(GrowableBytes, TakesBackALeftBlockOnlyOnceItsItemsAreGone) {
    for (const bool first_item_dropped : {true, false}) {
        GrowableBytes buffer;
        buffer.append(bytes_of(std::string(400, 'a')));
        ASSERT_EQ(buffer.capacity(), 512u);
        const std::uint8_t* first_block = buffer.view().data();
        std::optional<SharedBytes> first = buffer.split_front(300);
        buffer.append(bytes_of(std::string(800, 'b')));  // moves on; the first block is left
        ASSERT_EQ(buffer.capacity(), 1024u);
        SharedBytes second = buffer.split_front(900);
        buffer.append(bytes_of(std::string(100, 'c')));  // fits behind the second item
        SharedBytes third = buffer.split_front(100);
        if (first_item_dropped) {
            first.reset();
        }
        buffer.append(bytes_of(std::string(100, 'd')));  // the second block is still held
        EXPECT_EQ(buffer.view().data() == first_block, first_item_dropped);
        EXPECT_EQ(text_of(buffer.view()), std::string(100, 'd'));
        EXPECT_EQ(text_of(second.view()), std::string(100, 'a') + std::string(800, 'b'));
        EXPECT_EQ(text_of(third.view()), std::string(100, 'c'));
        if (first) {
            EXPECT_EQ(text_of(first->view()), std::string(300, 'a'));
        }
    }
}

// The room behind the content that items borrow (a message's field array beside its bytes):
// aligned, between the content and what was lent before, never written by appends while an
// item holds the block, free again once none does, and the next block sized to hold it.
TEST(GrowableBytes, RoomLentBehindTheContentStaysUntilItsItemsAreGone) {
    GrowableBytes buffer;
    EXPECT_EQ(buffer.take_behind(4), nullptr);  // no block yet
    buffer.append(bytes_of(std::string(101, 'a')));
    ASSERT_EQ(buffer.capacity(), 512u);
    std::uint8_t* first = buffer.take_behind(10);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % 4, 0u);
    EXPECT_GE(first, buffer.view().data() + 101);
    EXPECT_LE(first + 10, buffer.view().data() + 512);
    std::uint8_t* second = buffer.take_behind(200);
    ASSERT_NE(second, nullptr);
    EXPECT_LE(second + 200, first);
    EXPECT_EQ(buffer.take_behind(400), nullptr);  // more than is left between them
    std::fill(first, first + 10, 'x');
    std::fill(second, second + 200, 'y');
    SharedBytes item = buffer.split_front(101);  // the item whose room that is
    // Appends fill the room below what was lent, then move on, leaving the block to the item.
    buffer.append(bytes_of(std::string(150, 'b')));
    EXPECT_EQ(buffer.view().data(), item.data() + 101);
    buffer.append(bytes_of(std::string(150, 'c')));
    EXPECT_NE(buffer.view().data(), item.data() + 101);
    EXPECT_TRUE(std::all_of(first, first + 10, [](std::uint8_t b) { return b == 'x'; }));
    EXPECT_TRUE(std::all_of(second, second + 200, [](std::uint8_t b) { return b == 'y'; }));
    EXPECT_EQ(text_of(item.view()), std::string(101, 'a'));
    // The new block holds the content and about the share its items were asked for per byte.
    EXPECT_GE(buffer.capacity(), 300 + 300 * 210 / 101);
}

TEST(GrowableBytes, LentRoomIsFreeAgainOnceNoItemHoldsTheBlock) {
    GrowableBytes buffer;
    buffer.append(bytes_of(std::string(100, 'a')));
    const std::uint8_t* block = buffer.view().data();
    ASSERT_NE(buffer.take_behind(380), nullptr);
    buffer.split_front(100);  // dropped at once
    // 100 bytes fit behind the content only once the lent room is given back (which leaves
    // room for their items' share too): the block stays.
    buffer.append(bytes_of(std::string(100, 'b')));
    EXPECT_EQ(buffer.view().data(), block + 100);
    EXPECT_EQ(text_of(buffer.view()), std::string(100, 'b'));
}

TEST(GrowableBytes, SteadyStateReusesOneBlock) {
    GrowableBytes buffer;
    const std::string chunk(1000, 'z');
    std::set<const detail::Block*> blocks;
    std::optional<LargeAllocationCounter> large;
    for (int round = 0; round < 200; ++round) {
        if (round == 10) {
            large.emplace(chunk.size());
        }
        buffer.append(bytes_of(chunk));
        while (buffer.size() >= 300) {
            SharedBytes item = buffer.split_front(300);  // dropped promptly
            if (round >= 10) {
                blocks.insert(item.block());
            }
        }
    }
    EXPECT_EQ(blocks.size(), 1u);
    EXPECT_EQ(large->count(), 0);
}

TEST(GrowableBytes, MoveLeavesTheSourceEmpty) {
    GrowableBytes buffer;
    buffer.append(bytes_of("abc"));
    GrowableBytes other = std::move(buffer);
    EXPECT_EQ(text_of(other.view()), "abc");
    EXPECT_EQ(buffer.capacity(), 0u);  // NOLINT(bugprone-use-after-move): moved-from is empty
    GrowableBytes third;
    third.append(bytes_of("x"));
    third = std::move(other);
    EXPECT_EQ(text_of(third.view()), "abc");
}

TEST(GrowableBytes, FailedGrowthLeavesTheContentAsItWas) {
    for (const bool shared : {false, true}) {
        GrowableBytes buffer;
        buffer.append(bytes_of(std::string(400, 'a')));
        SharedBytes item = shared ? buffer.split_front(10) : SharedBytes();
        const std::string before = text_of(buffer.view());
        const std::size_t capacity = buffer.capacity();
        const std::string more(capacity, 'b');
        bool threw = false;
        {
            FailingAllocations failing(0);
            try {
                buffer.append(bytes_of(more));
            } catch (const std::bad_alloc&) {
                threw = true;
            }
        }
        EXPECT_TRUE(threw);
        EXPECT_EQ(text_of(buffer.view()), before);
        EXPECT_EQ(buffer.capacity(), capacity);
        buffer.append(bytes_of(more));
        EXPECT_EQ(text_of(buffer.view()), before + more);
    }
}

TEST(GrowableBytes, ImpossibleSizeIsAnAllocationFailure) {
    GrowableBytes buffer;
    buffer.append(bytes_of("abc"));
    const std::uint8_t byte = 0;
    // A view whose length cannot be added to the content; its bytes are never read.
    const ByteView huge(&byte, SIZE_MAX - 1);
    EXPECT_THROW(buffer.append(huge), std::bad_alloc);
    EXPECT_EQ(text_of(buffer.view()), "abc");
}

}  // namespace
}  // namespace kavlo::message
