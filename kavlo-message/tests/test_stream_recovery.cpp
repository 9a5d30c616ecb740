// Planted valid frames among corrupted ones: each comes out, and no garble passes a later "8=FIX".
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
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

constexpr std::string_view BEGIN = "8=FIX";

struct Planted {
    std::string bytes;
    std::vector<std::size_t> valid;  // where the planted valid frames start
};

class Generator {
public:
    explicit Generator(unsigned seed) : random_(seed) {}

    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }

    // A valid frame; its text or data fields may hold "8=FIX", or a whole frame.
    std::string valid_frame() {
        static const char* const TYPES[] = {"0", "D", "8", "A", "W"};
        std::string body = std::string("35=") + TYPES[below(5)] + '\x01';
        for (std::size_t fields = below(5); fields > 0; --fields) {
            switch (below(5)) {
                case 0: body += "58=8=FIX.4.2\x01"; break;
                case 1: {
                    const std::string inner = make_frame("35=0\x01");
                    body += "95=" + std::to_string(inner.size()) + "\x01" + "96=" + inner + '\x01';
                    break;
                }
                case 2: body += "95=5\x01" "96=8=FIX\x01"; break;
                default: body += std::to_string(11 + below(500)) + "=" + junk(1 + below(12), false) + '\x01';
            }
        }
        return make_frame(body, below(4) == 0 ? "FIX.4.4" : "FIX.4.2");
    }

    // Bytes from an alphabet rich in the pieces of a header; with `soh`, SOH among them.
    std::string junk(std::size_t length, bool soh = true) {
        static constexpr std::string_view ALPHABET = "8=FIX.49135x0\x01";
        std::string out;
        for (std::size_t i = 0; i < length; ++i) {
            out += ALPHABET[below(soh ? ALPHABET.size() : ALPHABET.size() - 1)];
        }
        return out;
    }

    // A frame spoilt in one of the ways a feed goes wrong.
    std::string corrupted(const std::string& frame, const std::string& next) {
        std::string out = frame;
        switch (below(5)) {
            case 0:  // truncated
                out.resize(1 + below(frame.size() - 1));
                break;
            case 1: {  // the declared length off by a few bytes
                const std::size_t length_start = frame.find("\x01" "9=") + 3;
                const std::size_t length_end = frame.find('\x01', length_start);
                const long length = std::stol(frame.substr(length_start, length_end - length_start));
                const long off = static_cast<long>(below(7)) - 3;
                out.replace(length_start, length_end - length_start, std::to_string(std::max(0L, length + off)));
                break;
            }
            case 2:  // flipped bytes
                for (std::size_t flips = 1 + below(3); flips > 0; --flips) {
                    out[below(out.size())] = static_cast<char>(below(256));
                }
                break;
            case 3:  // a wrong CheckSum
                out[out.size() - 2] = out[out.size() - 2] == '9' ? '0' : static_cast<char>(out[out.size() - 2] + 1);
                break;
            default: {
                // Cut off in its body, with a length that puts the declared end on the CheckSum
                // field of the frame that follows: 9=33 for "35=D|49=TRUNC|" before a heartbeat.
                const std::size_t body_start = frame.find('\x01', frame.find("\x01" "9=") + 1) + 1;
                const std::size_t cut = body_start + 1 + below(frame.size() - 8 - body_start);
                out.resize(cut);
                const std::size_t length = cut - body_start + (next.size() >= 7 ? next.size() - 7 : 0);
                const std::size_t length_start = frame.find("\x01" "9=") + 3;
                out.replace(length_start, body_start - 1 - length_start, std::to_string(length));
            }
        }
        return out;
    }

    Planted stream() {
        Planted planted;
        const std::size_t pieces = 4 + below(12);
        std::vector<std::string> frames;
        for (std::size_t i = 0; i < pieces; ++i) frames.push_back(valid_frame());
        for (std::size_t i = 0; i < pieces; ++i) {
            if (below(4) == 0) planted.bytes += junk(1 + below(20));
            const std::string& next = i + 1 < pieces ? frames[i + 1] : std::string();
            if (below(2) == 0) {
                planted.bytes += corrupted(frames[i], next);
            } else {
                planted.valid.push_back(planted.bytes.size());
                planted.bytes += frames[i];
            }
        }
        pad(planted.bytes);
        return planted;
    }

private:
    // Pads until the input reaches the declared end of every frame that starts in it.
    static void pad(std::string& bytes) {
        const Scanner scanner{DEFAULT_MAX_FRAME_SIZE};
        for (bool waiting = true; waiting;) {
            bytes += std::string(64, 'x');
            waiting = false;
            for (std::size_t p = bytes.find(BEGIN); p != std::string::npos; p = bytes.find(BEGIN, p + 1)) {
                const std::string_view rest = std::string_view(bytes).substr(p);
                waiting = waiting || std::holds_alternative<Incomplete>(scanner.scan(bytes_of(rest)));
            }
        }
    }

    std::mt19937 random_;
};

struct Item {
    std::size_t offset;
    std::string bytes;
    bool message;
};

// Every item of `input` fed in chunks whose sizes come from `chunk_size`, drained after each.
template <class ChunkSize>
std::vector<Item> run_stream(const std::string& input, ChunkSize&& chunk_size) {
    MessageStream stream(Tokenizer::with_extra_length_tags({}));
    std::vector<Item> items;
    std::size_t offset = 0;
    for (std::size_t fed = 0; fed < input.size();) {
        const std::size_t n = std::min(chunk_size(), input.size() - fed);
        stream.feed(bytes_of(std::string_view(input).substr(fed, n)));
        fed += n;
        while (std::optional<StreamItem> item = stream.next_message()) {
            const auto* message = std::get_if<RawMessage>(&*item);
            std::string bytes = message != nullptr ? text_of(message->bytes().view())
                                                   : text_of(std::get<StreamGarble>(*item).bytes.view());
            const std::size_t length = bytes.size();
            items.push_back({offset, std::move(bytes), message != nullptr});
            offset += length;
        }
    }
    return items;
}

void check_invariants(const Planted& planted, const std::vector<Item>& items) {
    std::string out;
    std::vector<char> inside(planted.bytes.size(), 0);
    std::vector<char> message_start(planted.bytes.size(), 0);
    for (const Item& item : items) {
        out += item.bytes;
        if (item.message) {
            message_start[item.offset] = 1;
            for (std::size_t i = item.offset + 1; i < item.offset + item.bytes.size(); ++i) inside[i] = 1;
        } else {
            // No garble holds "8=FIX" at any index from 1 on.
            ASSERT_EQ(item.bytes.find(BEGIN, 1), std::string::npos) << "garble at " << item.offset;
        }
    }
    // Every declared end is reached, so everything comes out.
    ASSERT_EQ(out, planted.bytes);
    for (const std::size_t q : planted.valid) {
        if (inside[q]) continue;  // part of a message that was accepted around it
        EXPECT_TRUE(message_start[q]) << "valid frame at " << q << " lost";
    }
}

TEST(StreamRecovery, PlantedValidFramesComeOutAndGarbleNeverPassesABeginString) {
    for (unsigned seed = 0; seed < 2000; ++seed) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        Generator generator(seed);
        const Planted planted = generator.stream();
        check_invariants(planted, run_stream(planted.bytes, [&] { return planted.bytes.size(); }));
        check_invariants(planted, run_stream(planted.bytes, [&] { return 1 + generator.below(300); }));
        check_invariants(planted, run_stream(planted.bytes, [&] { return 1 + generator.below(8); }));
        if (::testing::Test::HasFailure()) return;
    }
}

}  // namespace
}  // namespace kavlo::message
