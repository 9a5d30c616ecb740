// Allocation failure in every core operation, one allocation at a time: std::bad_alloc leaves
// the tokenizer's input and the stream as they were, and a retry gives the clean result.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <new>
#include <stdexcept>
#include <optional>
#include <string>
#include <variant>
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
using testing::make_frame;

// Runs `operation` with the first 0, 1, 2, ... allocations allowed until it succeeds, calling
// `after_failure` (outside the hook) after every refusal. Returns the number of refusals.
int fail_each_allocation(const std::function<void()>& operation, const std::function<void()>& after_failure) {
    for (long allowed = 0;; ++allowed) {
        bool refused = false;
        {
            FailingAllocations failing(allowed);
            try {
                operation();
                return static_cast<int>(allowed);
            } catch (const std::bad_alloc&) {
                refused = failing.failed();
            }
        }
        if (!refused) throw std::logic_error("std::bad_alloc without a refused allocation");
        after_failure();
    }
}

std::string outcome_of(const std::variant<RawMessage, TokenizeError>& result) {
    if (const auto* message = std::get_if<RawMessage>(&result)) {
        std::string text = "message";
        for (const RawField& field : message->fields()) {
            text += ' ';  // appends: GCC 12 warns falsely (-Wrestrict) about " " + string
            text += std::to_string(field.tag);
        }
        return text;
    }
    return "error " + std::to_string(std::get<TokenizeError>(result).index());
}

struct TokenizeCase {
    const char* name;
    std::string input;
    std::vector<std::uint32_t> extra_tags;
    bool allocates;  // whether any allocation site is met at all
};

class AllocFailureTokenize : public ::testing::TestWithParam<TokenizeCase> {};

TEST_P(AllocFailureTokenize, EachFailureRaisesAndReleasesTheInput) {
    const TokenizeCase& c = GetParam();
    const SharedBytes input = SharedBytes::copy_of(bytes_of(c.input));
    const Tokenizer tokenizer = Tokenizer::with_extra_length_tags(c.extra_tags);
    const std::string clean = outcome_of(tokenizer.tokenize(input));

    std::optional<std::variant<RawMessage, TokenizeError>> outcome;
    const int failures = fail_each_allocation(
        [&] {
            const Tokenizer retried = Tokenizer::with_extra_length_tags(c.extra_tags);
            outcome.emplace(retried.tokenize(input));
        },
        // The tokenizer dropped its share of the input: only ours is left.
        [&] { EXPECT_EQ(input.block()->holders.load(), 1u); });
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome_of(*outcome), clean);
    outcome.reset();
    EXPECT_EQ(input.block()->holders.load(), 1u);
    // Building the length-tag set always allocates; splitting allocates only for a frame.
    EXPECT_GE(failures, c.allocates ? 2 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    AllocFailure, AllocFailureTokenize,
    ::testing::Values(TokenizeCase{"heartbeat", make_frame("35=0\x01"), {}, true},
                      TokenizeCase{"data_field", make_frame("35=B\x01" "95=3\x01" "96=a\x01" "b\x01"), {}, true},
                      TokenizeCase{"extra_tags", make_frame("35=B\x01" "9000=1\x01" "9001=\x01\x01"), {9000, 0, 7}, true},
                      TokenizeCase{"garbled", "xx" + make_frame("35=0\x01"), {}, false},
                      TokenizeCase{"trailing", make_frame("35=0\x01") + "8", {}, false},
                      TokenizeCase{"incomplete", "8=FIX.4.4\x01" "9=5\x01", {}, false}),
    [](const ::testing::TestParamInfo<TokenizeCase>& row) { return std::string(row.param.name); });

// Chunks of a stream that meets every kind of item and a growing, shared buffer.
std::vector<std::string> stream_chunks() {
    const std::string heartbeat = make_frame("35=0\x01");
    const std::string data = make_frame("35=B\x01" "95=5\x01" "96=ab\x01" "cd\x01");
    std::string bad = heartbeat;
    bad[bad.size() - 2] = '0';
    return {"junk" + heartbeat.substr(0, 7),
            heartbeat.substr(7) + data,
            bad + std::string(3000, 'z') + "8=F",
            "IX.4.4\x01" "9=9999999999\x01" + heartbeat,
            data + data.substr(0, data.size() - 1),
            data.substr(data.size() - 1)};
}

enum class Take { next_message, peek_and_commit };

std::optional<StreamItem> take(MessageStream& stream, Take how) {
    if (how == Take::next_message) return stream.next_message();
    std::optional<MessageStream::Pending> pending = stream.peek();
    if (!pending) return std::nullopt;
    stream.commit(*pending);
    return std::move(pending->item);
}

class AllocFailureStream : public ::testing::TestWithParam<Take> {};

TEST_P(AllocFailureStream, EveryCallFailsAtEachSiteAndNothingIsLost) {
    std::vector<std::string> clean;
    {
        MessageStream stream(Tokenizer::with_extra_length_tags({}));
        for (const std::string& chunk : stream_chunks()) {
            stream.feed(bytes_of(chunk));
            while (std::optional<StreamItem> item = stream.next_message()) clean.push_back(describe(*item));
        }
    }

    std::vector<std::string> faulty;
    std::vector<StreamItem> held;  // kept, so the buffer's block stays shared and must move
    int failures = 0;
    MessageStream stream(Tokenizer::with_extra_length_tags({}));
    for (const std::string& chunk : stream_chunks()) {
        const std::size_t before = stream.buffered();
        failures += fail_each_allocation([&] { stream.feed(bytes_of(chunk)); },
                                         [&] { EXPECT_EQ(stream.buffered(), before); });
        for (;;) {
            const std::size_t buffered = stream.buffered();
            std::optional<StreamItem> item;
            failures += fail_each_allocation([&] { item = take(stream, GetParam()); },
                                             [&] { EXPECT_EQ(stream.buffered(), buffered); });
            if (!item) break;
            faulty.push_back(describe(*item));
            held.push_back(std::move(*item));
        }
    }
    EXPECT_EQ(faulty, clean);
    EXPECT_GT(failures, 0);
    for (std::size_t i = 0; i < held.size(); ++i) EXPECT_EQ(describe(held[i]), clean[i]);
}

INSTANTIATE_TEST_SUITE_P(AllocFailure, AllocFailureStream, ::testing::Values(Take::next_message, Take::peek_and_commit));

}  // namespace
}  // namespace kavlo::message
