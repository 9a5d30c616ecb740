// Property test of MessageStream: how the input is chunked never changes what comes out.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "kavlo/message/stream.hpp"
#include "kavlo/message/tokenizer.hpp"
#include "stream_test_support.hpp"

namespace kavlo::message {
namespace {

using testing::bytes_of;
using testing::make_frame;
using testing::text_of;

using Random = std::mt19937_64;

std::size_t below(Random& random, std::size_t bound) {
    return std::uniform_int_distribution<std::size_t>(0, bound - 1)(random);
}

// Bytes that keep the scanner busy: pieces of frame syntax more often than not.
char noise_byte(Random& random) {
    static constexpr char ALPHABET[] = "8=FIX.9135|01\x01\x01xA";
    return ALPHABET[below(random, sizeof ALPHABET - 1)];
}

std::string random_frame(Random& random) {
    static const char* const BEGIN_STRINGS[] = {"FIX.4.2", "FIX.4.4", "FIXT.1.1", "FIX.5.0SP2"};
    std::string body = "35=";
    body += "0AD8W"[below(random, 5)];
    body += '\x01';
    const std::size_t fields = below(random, 8);
    for (std::size_t i = 0; i < fields; ++i) {
        if (below(random, 4) == 0) {
            // Raw data may hold SOH and even "8=FIX"; it is counted, never searched.
            std::string data = below(random, 2) == 0 ? "8=FIX.4.2\x01" : "";
            for (std::size_t n = below(random, 12); n > 0; --n) {
                data += noise_byte(random);
            }
            body += "95=" + std::to_string(data.size()) + '\x01' + "96=" + data + '\x01';
        } else {
            body += std::to_string(100 + below(random, 900)) + "=";
            for (std::size_t n = below(random, 10); n > 0; --n) {
                body += static_cast<char>('a' + below(random, 26));
            }
            body += '\x01';
        }
    }
    return make_frame(body, BEGIN_STRINGS[below(random, 4)]);
}

// Valid frames mixed with noise, truncated frames, short CheckSums and frames with one byte changed.
std::string random_input(Random& random) {
    std::string input;
    for (std::size_t pieces = 1 + below(random, 12); pieces > 0; --pieces) {
        switch (below(random, 7)) {
            case 0:
                for (std::size_t n = 1 + below(random, 20); n > 0; --n) {
                    input += noise_byte(random);
                }
                break;
            case 1: {
                const std::string frame = random_frame(random);
                input += frame.substr(0, 1 + below(random, frame.size()));
                break;
            }
            case 2: {
                std::string frame = random_frame(random);
                frame[below(random, frame.size())] = noise_byte(random);
                input += frame;
                break;
            }
            case 3: {
                // A CheckSum one digit short: the frame's declared end lies inside what follows.
                std::string frame = random_frame(random);
                frame.erase(frame.size() - 2, 1);
                input += frame;
                break;
            }
            default:
                input += random_frame(random);
                break;
        }
    }
    return input;
}

// What a stream gives, reduced to what must not depend on chunking: the messages in order,
// the garble between consecutive messages (however it was cut), and what stays buffered.
struct Outcome {
    std::vector<std::string> messages;
    std::vector<std::string> garble_before;  // [i]: garble before message i; last: after all
    std::size_t left = 0;

    bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& outcome, std::ostream* out) {
    *out << outcome.messages.size() << " messages, " << outcome.left << " bytes left; garble:";
    for (const std::string& garble : outcome.garble_before) {
        *out << " [" << ::testing::PrintToString(garble) << "]";
    }
}

void take(MessageStream& stream, Outcome& outcome, const Tokenizer& tokenizer, std::size_t limit) {
    for (std::size_t taken = 0; taken < limit; ++taken) {
        std::optional<StreamItem> item = stream.next_message();
        if (!item) {
            return;
        }
        if (const auto* garble = std::get_if<StreamGarble>(&*item)) {
            ASSERT_FALSE(garble->bytes.empty());
            outcome.garble_before.back() += text_of(garble->bytes.view());
            continue;
        }
        const auto& message = std::get<RawMessage>(*item);
        auto one_shot = tokenizer.tokenize(SharedBytes::copy_of(message.bytes().view()));
        ASSERT_TRUE(std::holds_alternative<RawMessage>(one_shot));
        ASSERT_EQ(message.fields(), std::get<RawMessage>(one_shot).fields());
        outcome.messages.push_back(text_of(message.bytes().view()));
        outcome.garble_before.emplace_back();
    }
}

Outcome run(const std::string& input, const Tokenizer& tokenizer, Random* chunking) {
    MessageStream stream(tokenizer);
    Outcome outcome;
    outcome.garble_before.emplace_back();
    std::size_t fed = 0;
    while (fed < input.size()) {
        std::size_t chunk = input.size() - fed;
        if (chunking != nullptr) {
            // Mostly tiny chunks, some empty, some large.
            const std::size_t kind = below(*chunking, 10);
            const std::size_t bound = kind == 0 ? 1 : kind < 7 ? 8 : 200;
            chunk = std::min(chunk, below(*chunking, bound + 1));
        }
        stream.feed(bytes_of(std::string_view(input).substr(fed, chunk)));
        fed += chunk;
        // Ask for no item, a few, or all of them.
        const std::size_t limit = chunking == nullptr ? SIZE_MAX : below(*chunking, 2) == 0 ? below(*chunking, 4) : SIZE_MAX;
        take(stream, outcome, tokenizer, limit);
    }
    take(stream, outcome, tokenizer, SIZE_MAX);
    outcome.left = stream.buffered();
    return outcome;
}

TEST(MessageStreamProperties, ChunkingNeverChangesTheResult) {
    Random random(20240611);
    std::size_t messages = 0;
    for (int input_number = 0; input_number < 300; ++input_number) {
        const std::string input = random_input(random);
        const Tokenizer tokenizer = Tokenizer::with_extra_length_tags({});
        const Outcome whole = run(input, tokenizer, nullptr);
        messages += whole.messages.size();
        for (int chunking_number = 0; chunking_number < 30; ++chunking_number) {
            const Outcome chunked = run(input, tokenizer, &random);
            ASSERT_EQ(chunked, whole) << "input " << input_number << ", chunking " << chunking_number;
        }
    }
    EXPECT_GT(messages, 300u);  // the generator does produce frames that survive
}

}  // namespace
}  // namespace kavlo::message
