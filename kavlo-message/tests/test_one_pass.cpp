// The one pass (check_and_split) against the scanner and tokenize_fields run one after the other, and tokenize and the stream that use it.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "core_test_support.hpp"
#include "kavlo/message/framing.hpp"
#include "kavlo/message/stream.hpp"
#include "kavlo/message/tokenizer.hpp"

namespace kavlo::message {
namespace {

using core_testing::describe;
using core_testing::view_of;

// What the scanner and the separate split make of a buffer's front: the reference for every
// path that goes through the one pass.
struct Reference {
    ScanOutcome outcome;
    RawFields fields;  // of the frame, when there is one
};

Reference reference(const Tokenizer& tokenizer, ByteView buffer, std::uint64_t limit) {
    Reference r{Scanner{limit}.scan(buffer), {}};
    if (const auto* frame = std::get_if<Frame>(&r.outcome)) r.fields = tokenizer.tokenize_fields(frame->info.frame);
    return r;
}

// Frames of every shape the one pass reads differently: BeginStrings of 3 to 14 bytes,
// BodyLengths of one to ten digits (leading zeros included), bodies from empty MsgType to past
// 4 KiB (the longest frame the pass takes), fields of every kind the split tells apart, and
// data fields after length tags (SOH and '=' inside).
class FrameMaker {
public:
    explicit FrameMaker(std::uint64_t seed) : random_(seed) {}

    std::size_t pick(std::size_t bound) { return std::uniform_int_distribution<std::size_t>(0, bound - 1)(random_); }

    std::string frame() {
        static const std::vector<std::string> BEGINS = {"FIX", "FIX.4.2", "FIX.4.4", "FIXT.1.1", "FIX.5.0SP2",
                                                        "FIX.4.4ABCDEFG"};
        static const std::vector<std::string> MSG_TYPES = {"0", "A", "D", "8", "W", "AE", ""};
        const std::string& begin = BEGINS[pick(BEGINS.size())];
        std::string body = "35=" + MSG_TYPES[pick(MSG_TYPES.size())] + "\x01";
        // Mostly the sizes of real frames; now and then one near or past 4 KiB.
        const std::size_t target = pick(10) == 0 ? 3900 + pick(400) : pick(300);
        while (body.size() < target) body += piece();
        return with_header(begin, body, pick(6) == 0 ? 1 + pick(7) : 0);  // up to eleven digits
    }

    // "8=<begin>␁9=<length, with `zeros` leading zeros>␁<body>10=<sum>␁".
    static std::string with_header(const std::string& begin, const std::string& body, std::size_t zeros) {
        std::string text = "8=" + begin + "\x01" "9=" + std::string(zeros, '0') + std::to_string(body.size()) + "\x01" + body;
        unsigned sum = 0;
        for (const char c : text) sum += static_cast<std::uint8_t>(c);
        const std::string digits = std::to_string(sum % 256);
        return text + "10=" + std::string(3 - digits.size(), '0') + digits + "\x01";
    }

    // One of the usual mutations, or none: a byte replaced, inserted or dropped (mostly in the
    // header and the trailer, where the checks are), the checksum or BodyLength off by one,
    // a cut, or bytes behind.
    std::string mutant(std::string frame) {
        const std::size_t near_end = frame.size() - 1 - pick(std::min<std::size_t>(frame.size(), 12));
        const std::size_t at = pick(3) == 0 ? near_end : pick(2) == 0 ? pick(std::min<std::size_t>(frame.size(), 30))
                                                                      : pick(frame.size());
        switch (pick(9)) {
            case 0: frame[at] = byte(); break;
            case 1: frame.insert(at, 1, byte()); break;
            case 2: frame.erase(at, 1); break;
            case 3: frame[frame.size() - 2] = static_cast<char>(frame[frame.size() - 2] + (pick(2) ? 1 : -1)); break;
            case 4: {
                // BodyLength one more or one less, the rest as it was.
                const std::size_t start = frame.find("\x01" "9=") + 3;
                const std::size_t end = frame.find('\x01', start);
                const long length = std::stol(frame.substr(start, end - start)) + (pick(2) ? 1 : -1);
                frame.replace(start, end - start, std::to_string(std::max(0L, length)));
                break;
            }
            case 5: frame.resize(at); break;
            case 6: frame += this->frame(); break;
            case 7: for (std::size_t k = 1 + pick(70); k > 0; --k) frame += byte(); break;
            default: break;
        }
        return frame;
    }

private:
    char byte() {
        static constexpr char ALPHABET[] = "8=FIX.49150|||a";
        if (pick(6) == 0) return static_cast<char>(pick(256));
        const char c = ALPHABET[pick(sizeof ALPHABET - 1)];
        return c == '|' ? '\x01' : c;
    }

    std::string piece() {
        static const std::vector<std::string> PIECES = {
            "49=SENDER\x01", "56=T\x01", "34=12\x01", "52=20111124-05:33:31.763\x01", "1180=JSEFTSEP\x01",
            "58=" + std::string(40, 'x') + "\x01", "58=" + std::string(70, 'y') + "\x01", "1234567=v\x01",
            "12345678=v\x01", "4294967296=v\x01", "00000000035=v\x01", "=v\x01", "a=b\x01", "abc\x01", "\x01",
            "\x01\x01\x01\x01\x01\x01\x01\x01", "95=5\x01" "96=ab\x01" "cd\x01", "95=3\x01" "96=a=b\x01",
            "95=0\x01" "96=\x01", "95=9\x01" "96=short\x01", "93=000000003\x01" "89=\x01\x01\x01\x01",
            "9000=3\x01" "9001=a\x01" "b\x01", "12=\x01", "10=123\x01", "8=FIX.4.2\x01",
            // Five and six digits: past the short tags the walk reads first.
            "10000=v\x01", "54321=\x01", "999999=w\x01", "100000=12\x01", "0035=v\x01",
        };
        return PIECES[pick(PIECES.size())];
    }

    std::mt19937_64 random_;
};

// Whether the scanner's frame at the front of `buffer` is one the one pass must take: its
// BodyLength has at most seven digits and it is at most 4 KiB long.
bool within_one_pass(ByteView frame) {
    const std::size_t length_start = static_cast<std::size_t>(std::find(frame.begin(), frame.end(), SOH) - frame.begin()) + 3;
    const std::size_t length_end =
        static_cast<std::size_t>(std::find(frame.begin() + static_cast<std::ptrdiff_t>(length_start), frame.end(), SOH) -
                                 frame.begin());
    return length_end - length_start <= 7 && frame.size() <= 4096;
}

// The one pass on one buffer, both forms, against the reference: what it takes is the scanner's
// frame with the same length and tokenize_fields' fields; what the reference accepts within the
// pass's reach it takes. Gives whether it took the frame.
bool check_one_pass(const Tokenizer& tokenizer, const std::string& buffer, std::uint64_t limit) {
    const ByteView view = view_of(buffer);
    const Reference expected = reference(tokenizer, view, limit);
    const auto* frame = std::get_if<Frame>(&expected.outcome);

    FieldScratch scratch;
    const std::size_t length = tokenizer.check_and_split(view, limit, scratch);
    FieldArray fields;
    const std::size_t array_length = tokenizer.check_and_split(view, limit, fields);
    EXPECT_EQ(array_length, length) << buffer;
    if (length == 0) {
        EXPECT_TRUE(frame == nullptr || !within_one_pass(frame->info.frame))
            << "declined a frame it takes: " << describe(expected.outcome) << " " << buffer;
        EXPECT_TRUE(fields.empty());
        return false;
    }
    EXPECT_TRUE(frame != nullptr) << "took what the scanner calls " << describe(expected.outcome) << ": " << buffer;
    if (frame == nullptr) return false;
    EXPECT_EQ(length, frame->info.frame.size()) << buffer;
    EXPECT_EQ(RawFields(scratch.fields().begin(), scratch.fields().end()), expected.fields) << buffer;
    EXPECT_EQ(fields, expected.fields) << buffer;
    return true;
}

// The stream's items for `input` fed in the given chunks, against the scanner and the split
// run over what is buffered, item by item.
void check_stream(const Tokenizer& tokenizer, const std::string& input, const std::vector<std::size_t>& chunks) {
    MessageStream stream(tokenizer);
    std::size_t fed = 0;
    std::size_t taken = 0;
    auto drain = [&] {
        for (;;) {
            const ByteView rest = view_of(input).subspan(taken, fed - taken);
            const Reference expected = reference(tokenizer, rest, DEFAULT_MAX_FRAME_SIZE);
            std::optional<StreamItem> item = stream.next_message();
            if (std::holds_alternative<Incomplete>(expected.outcome)) {
                ASSERT_FALSE(item.has_value()) << input;
                return;
            }
            ASSERT_TRUE(item.has_value()) << input;
            if (const auto* frame = std::get_if<Frame>(&expected.outcome)) {
                const auto* message = std::get_if<RawMessage>(&*item);
                ASSERT_NE(message, nullptr) << input;
                ASSERT_EQ(message->bytes().size(), frame->info.frame.size()) << input;
                ASSERT_EQ(message->fields(), expected.fields) << input;
                taken += frame->info.frame.size();
            } else {
                const auto& garbled = std::get<Garbled>(expected.outcome);
                const auto* garble = std::get_if<StreamGarble>(&*item);
                ASSERT_NE(garble, nullptr) << input;
                ASSERT_EQ(garble->reason, garbled.reason) << input;
                ASSERT_EQ(garble->bytes.size(), garbled.skip) << input;
                taken += garbled.skip;
            }
        }
    };
    for (const std::size_t chunk : chunks) {
        const std::size_t size = std::min(chunk, input.size() - fed);
        stream.feed(view_of(input).subspan(fed, size));
        fed += size;
        drain();
        if (::testing::Test::HasFatalFailure()) return;
    }
}

void check_tokenize(const Tokenizer& tokenizer, const std::string& input) {
    const Reference expected = reference(tokenizer, view_of(input), Tokenizer::MAX_INDEXABLE_FRAME);
    const auto result = tokenizer.tokenize(SharedBytes::copy_of(view_of(input)));
    const auto* frame = std::get_if<Frame>(&expected.outcome);
    if (frame != nullptr && frame->info.frame.size() == input.size()) {
        ASSERT_TRUE(std::holds_alternative<RawMessage>(result)) << input;
        EXPECT_EQ(std::get<RawMessage>(result).fields(), expected.fields) << input;
        return;
    }
    ASSERT_TRUE(std::holds_alternative<TokenizeError>(result)) << input;
    const TokenizeError& error = std::get<TokenizeError>(result);
    if (frame != nullptr) {
        ASSERT_TRUE(std::holds_alternative<TrailingBytes>(error)) << input;
        EXPECT_EQ(std::get<TrailingBytes>(error).frame_length, frame->info.frame.size());
    } else if (std::holds_alternative<Incomplete>(expected.outcome)) {
        EXPECT_TRUE(std::holds_alternative<TokenizeIncomplete>(error)) << input;
    } else if (std::get<Garbled>(expected.outcome).reason == GarbledReason::frame_too_large) {
        EXPECT_TRUE(std::holds_alternative<TooLargeToIndex>(error)) << input;
    } else {
        ASSERT_TRUE(std::holds_alternative<TokenizeGarbled>(error)) << input;
        EXPECT_EQ(std::get<TokenizeGarbled>(error).reason, std::get<Garbled>(expected.outcome).reason) << input;
    }
}

// Generated frames and their mutants, each alone and with bytes behind it (as a stream's buffer
// holds it), under the stream's limit, the tokenizer's, and limits at the frame's own length.
TEST(OnePass, AgreesWithTheScannerAndTheSplitOnFramesAndMutants) {
    const std::uint32_t extra[] = {9000, 58};
    const Tokenizer tokenizer = Tokenizer::with_extra_length_tags(extra);
    FrameMaker maker(24);
    std::size_t taken = 0;
    std::size_t short_taken = 0;
    std::size_t mutants_taken = 0;
    constexpr int ROUNDS = 3000;
    for (int round = 0; round < ROUNDS; ++round) {
        const std::string frame = maker.frame();
        const bool reach = within_one_pass(view_of(frame));
        const bool took = check_one_pass(tokenizer, frame, DEFAULT_MAX_FRAME_SIZE);
        ASSERT_EQ(took, reach) << frame;
        taken += took;
        short_taken += took && frame.size() < 64;
        ASSERT_FALSE(HasFailure()) << frame;
        // The limit is inclusive.
        EXPECT_EQ(check_one_pass(tokenizer, frame, frame.size()), reach);
        EXPECT_FALSE(check_one_pass(tokenizer, frame, frame.size() - 1));
        check_one_pass(tokenizer, frame + maker.frame(), DEFAULT_MAX_FRAME_SIZE);
        check_tokenize(tokenizer, frame);
        for (int m = 0; m < 6; ++m) {
            const std::string mutant = maker.mutant(frame);
            mutants_taken += check_one_pass(tokenizer, mutant, DEFAULT_MAX_FRAME_SIZE);
            check_one_pass(tokenizer, mutant, Tokenizer::MAX_INDEXABLE_FRAME);
            check_tokenize(tokenizer, mutant);
            ASSERT_FALSE(HasFailure()) << mutant;
        }
    }
    // Most frames are within its reach, short ones among them, and some mutants stay valid.
    EXPECT_GT(taken, ROUNDS * 3 / 4);
    EXPECT_GT(short_taken, 10u);
    EXPECT_GT(mutants_taken, 100u);
}

// The one pass writes BeginString and BodyLength as its check read them and starts the walk
// at the MsgType: with those tags made length tags (35's number applies to the field after it;
// 8 and 9 never change a taken frame's fields), or one sharing a slot of the length tags'
// summary (1033 with 9), every field is still the split's.
TEST(OnePass, HeaderFieldsThatAreLengthTagsAreReadAsTheSplitReadsThem) {
    for (const std::uint32_t extra : {8u, 9u, 35u, 1033u}) {
        const std::uint32_t tags[] = {extra};
        const Tokenizer tokenizer = Tokenizer::with_extra_length_tags(tags);
        FrameMaker maker(extra);
        for (int round = 0; round < 200; ++round) {
            const std::string frame = maker.frame();
            check_one_pass(tokenizer, frame, DEFAULT_MAX_FRAME_SIZE);
            check_tokenize(tokenizer, frame);
            const std::string mutant = maker.mutant(frame);
            check_one_pass(tokenizer, mutant, DEFAULT_MAX_FRAME_SIZE);
            ASSERT_FALSE(HasFailure()) << extra << " " << frame;
        }
        // The shortest bodies: a MsgType alone, and an empty one with a field behind it.
        for (const std::string& body : {std::string("35=0\x01"), std::string("35=\x01" "49=S\x01")}) {
            check_one_pass(tokenizer, FrameMaker::with_header("FIX.4.2", body, 0), DEFAULT_MAX_FRAME_SIZE);
            check_tokenize(tokenizer, FrameMaker::with_header("FIX.4.2", body, 0));
        }
        ASSERT_FALSE(HasFailure()) << extra;
    }
}

// Every prefix of a few frames (each one Incomplete, which the pass must decline), and every
// byte of the header and trailer replaced by each byte value that a check tells apart.
TEST(OnePass, DeclinesEveryPrefixAndEveryBrokenHeaderOrTrailerByte) {
    const Tokenizer tokenizer = Tokenizer::with_extra_length_tags({});
    const std::vector<std::string> frames = {
        FrameMaker::with_header("FIX.4.2", "35=0\x01", 0),
        FrameMaker::with_header("FIX", "35=\x01", 0),
        FrameMaker::with_header("FIXT.1.1", "35=A\x01" "49=S\x01" "56=T\x01" "34=1\x01" "98=0\x01" "108=30\x01", 2),
        FrameMaker::with_header("FIX.4.4ABCDEFG", "35=D\x01" + std::string(100, 'q') + "\x01", 0),
        FrameMaker::with_header("FIX.4.4", "35=D\x01" "58=" + std::string(3990, 'q') + "\x01", 0),
    };
    for (const std::string& frame : frames) {
        for (std::size_t n = 0; n < frame.size(); ++n) {
            ASSERT_FALSE(check_one_pass(tokenizer, frame.substr(0, n), DEFAULT_MAX_FRAME_SIZE)) << n;
        }
        const std::size_t body_length_soh = frame.find('\x01', frame.find('\x01') + 1);
        std::vector<std::size_t> positions;
        for (std::size_t i = 0; i <= body_length_soh + 4; ++i) positions.push_back(i);
        for (std::size_t i = frame.size() - 8; i < frame.size(); ++i) positions.push_back(i);
        for (const std::size_t at : positions) {
            for (const int byte : std::initializer_list<int>{0x00, 0x01, '/', '0', '5', '9', ':', '=', '3', '8', 'F', 0x81, 0xFF}) {
                std::string broken = frame;
                broken[at] = static_cast<char>(byte);
                check_one_pass(tokenizer, broken, DEFAULT_MAX_FRAME_SIZE);
                check_one_pass(tokenizer, broken + frame, DEFAULT_MAX_FRAME_SIZE);
                ASSERT_FALSE(HasFailure()) << at << " " << byte;
            }
        }
    }
}

// The stream over runs of frames, mutants and garble in chunks of every size from one byte to
// everything at once: each item is what the scanner and the split give for the buffered bytes.
TEST(OnePass, StreamItemsAgreeWithTheScannerAndTheSplitInAnyChunks) {
    const std::uint32_t extra[] = {9000};
    const Tokenizer tokenizer = Tokenizer::with_extra_length_tags(extra);
    FrameMaker maker(64);
    for (int round = 0; round < 300; ++round) {
        std::string input;
        for (std::size_t k = 1 + maker.pick(6); k > 0; --k) {
            const std::string frame = maker.frame();
            input += maker.pick(3) == 0 ? maker.mutant(frame) : frame;
        }
        const std::size_t sizes[] = {1 + maker.pick(7), 1 + maker.pick(64), 1 + maker.pick(700), input.size()};
        for (const std::size_t size : sizes) {
            std::vector<std::size_t> chunks((input.size() + size - 1) / size, size);
            check_stream(tokenizer, input, chunks);
            ASSERT_FALSE(HasFailure()) << input;
        }
    }
}

// Messages cut from a stream keep their fields beside their bytes, in the same block, once the
// stream has seen what its messages need; kept messages, some dropped on the way, keep fields
// and bytes unchanged through later feeds and after the stream is gone.
TEST(OnePass, StreamMessagesKeepTheirFieldsInTheirBytesBlock) {
    const Tokenizer tokenizer = Tokenizer::with_extra_length_tags({});
    FrameMaker maker(32);
    std::string chunk;  // frames the one pass takes: the scanner's own path allocates as before
    while (chunk.size() < 20000) {
        const std::string frame = maker.frame();
        if (within_one_pass(view_of(frame))) chunk += frame;
    }
    for (const bool keep : {false, true}) {
        std::optional<MessageStream> stream(std::in_place, tokenizer);
        struct Kept {
            RawMessage message;
            std::string bytes;
            RawFields fields;
        };
        std::vector<Kept> kept;
        std::size_t borrowed = 0;
        std::size_t late = 0;
        for (int round = 0; round < 12; ++round) {
            stream->feed(view_of(chunk));
            while (std::optional<StreamItem> item = stream->next_message()) {
                auto* message = std::get_if<RawMessage>(&*item);
                ASSERT_NE(message, nullptr);
                if (round >= 2) {
                    ++late;
                    const FieldArray& fields = message->fields();
                    if (fields.is_borrowed()) {
                        ++borrowed;
                        // In the bytes' block, behind the frame.
                        const auto* block = message->bytes().block();
                        const auto* start = reinterpret_cast<const std::uint8_t*>(block + 1);
                        const auto* entries = reinterpret_cast<const std::uint8_t*>(fields.data());
                        EXPECT_GE(entries, message->bytes().data() + message->bytes().size());
                        EXPECT_LE(entries + fields.size() * sizeof(RawField), start + block->capacity);
                    }
                }
                if (keep && kept.size() % 3 != 2) {
                    kept.push_back({*message, core_testing::text_of(message->bytes().view()),
                                    RawFields(message->fields().begin(), message->fields().end())});
                    kept.back().message = std::move(*message);
                }
            }
        }
        // Dropped at once, every message's fields go in the block; kept, the blocks are sized
        // for their bytes and fields without slack, so a few fields may be allocated instead.
        if (keep) {
            EXPECT_GE(borrowed * 10, late * 9);
        } else {
            EXPECT_EQ(borrowed, late);
        }
        stream.reset();
        for (const Kept& k : kept) {
            ASSERT_EQ(core_testing::text_of(k.message.bytes().view()), k.bytes);
            ASSERT_EQ(k.message.fields(), k.fields);
        }
    }
}

// A stream fed its whole input in one large piece has a block of exactly that piece, with no
// room behind it: its messages' fields go in the stream's side blocks, never in an allocation
// of their own. Whether every message is kept, only the latest, or one in three, each keeps its
// bytes and fields through the stream's end; with only the latest kept, the side blocks come
// round again (two at most), so the stream reaches a state without allocating. A piece below
// SideRoom::FROM_BLOCK (a chunk) has its messages' fields allocated, as the first chunk's are.
TEST(OnePass, StreamFedInOnePieceKeepsFieldsInSideBlocks) {
    const Tokenizer tokenizer = Tokenizer::with_extra_length_tags({});
    FrameMaker maker(33);
    std::string input;
    std::size_t frames = 0;
    while (input.size() < SideRoom::FROM_BLOCK + 4096) {
        const std::string frame = maker.frame();
        if (!within_one_pass(view_of(frame))) continue;
        input += frame;
        ++frames;
    }
    for (const int every : {1, 0, 3}) {  // keep every message, none but the latest, one in three
        std::optional<MessageStream> stream(std::in_place, tokenizer);
        stream->feed(view_of(input));
        struct Kept {
            RawMessage message;
            std::string bytes;
            RawFields fields;
        };
        std::vector<Kept> kept;
        std::optional<RawMessage> latest;
        std::vector<const void*> sides;
        std::size_t cut = 0;
        while (std::optional<StreamItem> item = stream->next_message()) {
            auto* message = std::get_if<RawMessage>(&*item);
            ASSERT_NE(message, nullptr);
            ++cut;
            const FieldArray& fields = message->fields();
            ASSERT_TRUE(fields.is_in_side()) << cut;
            ASSERT_EQ(fields, tokenizer.tokenize_fields(message->bytes().view()));
            if (std::find(sides.begin(), sides.end(), fields.side_block()) == sides.end()) {
                sides.push_back(fields.side_block());
            }
            if (every != 0 && cut % every == 0) {
                kept.push_back({*message, core_testing::text_of(message->bytes().view()),
                                RawFields(fields.begin(), fields.end())});
                kept.back().message = std::move(*message);
            }
            latest = std::move(*message);
        }
        EXPECT_EQ(cut, frames);
        {
            MessageStream small(tokenizer);
            small.feed(view_of(input.substr(0, 60000)));
            std::optional<StreamItem> first = small.next_message();
            ASSERT_TRUE(first.has_value());
            EXPECT_FALSE(std::get<RawMessage>(*first).fields().is_in_side());
        }
        if (every == 0) {
            EXPECT_LE(sides.size(), 2u);
        }
        if (every == 1) {
            EXPECT_GE(sides.size(), 3u);
        }
        stream.reset();
        for (const Kept& k : kept) {
            ASSERT_EQ(core_testing::text_of(k.message.bytes().view()), k.bytes);
            ASSERT_EQ(k.message.fields(), k.fields);
            // A copy owns its array.
            const RawMessage copy = k.message;
            EXPECT_FALSE(copy.fields().is_in_side());
            EXPECT_EQ(copy.fields(), k.fields);
        }
    }
}

}  // namespace
}  // namespace kavlo::message
