// Properties of the scanner and tokenizer over seeded random and mutated inputs.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core_test_support.hpp"
#include "kavlo/message/framing.hpp"
#include "kavlo/message/tokenizer.hpp"
#include "reference_model.hpp"

namespace kavlo::message {
namespace {

using core_testing::describe;
using core_testing::fix;
using core_testing::valid_frame;
using core_testing::view_of;

constexpr std::uint64_t LIMIT = 1048576;
constexpr int ROUNDS = 20000;

// Valid frames to start from; mutations of them reach every check of the scanner.
std::vector<std::string> seed_frames() {
    return {
        valid_frame("FIX.4.2", "35=0|"),
        valid_frame("FIXT.1.1", "35=A|49=S|56=T|34=1|98=0|108=30|"),
        valid_frame("FIX.4.4", "35=B|148=news|95=5|96=a|=8|c|33=1|58=x|"),
        valid_frame("FIX.4.4", "35=D|11=ORD1|55=ABC|54=1|38=100|40=2|44=10.25|"),
        valid_frame("FIX.5.0SP2", "35=W|262=1|268=2|269=0|270=1.5|269=1|270=1.6|"),
        valid_frame("FIX", "35=|"),
        fix("8=FIX.4.2|9=0|10=198|"),
    };
}

class Mutator {
public:
    explicit Mutator(std::uint64_t seed) : random_(seed) {}

    std::string next() {
        std::string buffer = frames_[pick(frames_.size())];
        const std::size_t edits = pick(4);
        for (std::size_t i = 0; i < edits; ++i) edit(buffer);
        return buffer;
    }

    std::size_t pick(std::size_t bound) { return std::uniform_int_distribution<std::size_t>(0, bound - 1)(random_); }

private:
    char byte() {
        static constexpr char ALPHABET[] = "8=FIX.4912350|||a";
        if (pick(8) == 0) return static_cast<char>(pick(256));
        const char c = ALPHABET[pick(sizeof ALPHABET - 1)];
        return c == '|' ? '\x01' : c;
    }

    void edit(std::string& buffer) {
        const std::size_t at = buffer.empty() ? 0 : pick(buffer.size() + 1);
        switch (pick(8)) {
            case 0: if (at < buffer.size()) buffer[at] = byte(); break;
            case 1: buffer.insert(at, 1, byte()); break;
            case 2: if (at < buffer.size()) buffer.erase(at, 1); break;
            case 3: buffer.resize(at); break;
            case 4: buffer += frames_[pick(frames_.size())]; break;
            case 5: buffer.insert(0, std::string(1 + pick(3), byte())); break;
            case 6: buffer.insert(at, std::string(1 + pick(12), byte())); break;
            default:
                for (std::size_t n = pick(12); n > 0; --n) buffer += byte();
                break;
        }
    }

    std::mt19937_64 random_;
    std::vector<std::string> frames_ = seed_frames();
};

// The field split written directly from its rules, one byte at a time: the model that the fuzz
// targets check against too.
RawFields reference_fields(const std::string& input, const LengthTagSet& length_tags) {
    return fuzz::model::split(reinterpret_cast<const std::uint8_t*>(input.data()), input.size(), length_tags.tags());
}

// The decision of an outcome: which alternative, its reason, and for a frame its length.
std::string decision(const ScanOutcome& outcome) {
    if (const auto* garbled = std::get_if<Garbled>(&outcome)) return std::string(reason_name(garbled->reason));
    return describe(outcome);
}

bool skips_whole_frame(GarbledReason reason) {
    return reason == GarbledReason::missing_msg_type || reason == GarbledReason::checksum_mismatch;
}

TEST(ScanProperties, OutcomesAreBoundedAndStableUnderAppending) {
    Mutator mutator(0x6b61766c6f);
    std::set<std::string> reached;
    for (int round = 0; round < ROUNDS; ++round) {
        // A small limit now and then makes frame_too_large reachable.
        const Scanner scanner{mutator.pick(4) == 0 ? 20 + mutator.pick(100) : LIMIT};
        const std::string buffer = mutator.next();
        const ByteView whole = view_of(buffer);
        const ScanOutcome final_outcome = scanner.scan(whole);
        std::optional<ScanOutcome> decided;  // the first decided outcome of a prefix
        for (std::size_t n = 0; n <= buffer.size(); ++n) {
            const ByteView prefix = whole.first(n);
            const ScanOutcome outcome = scanner.scan(prefix);
            if (const auto* garbled = std::get_if<Garbled>(&outcome)) {
                ASSERT_GE(garbled->skip, 1u) << buffer;
                ASSERT_LE(garbled->skip, n) << buffer;
            } else if (const auto* frame = std::get_if<Frame>(&outcome)) {
                ASSERT_EQ(frame->info.frame.data(), prefix.data());
                ASSERT_LE(frame->info.frame.size(), n);
            }
            if (!decided) {
                if (!std::holds_alternative<Incomplete>(outcome)) decided = outcome;
                continue;
            }
            ASSERT_EQ(decision(outcome), decision(*decided)) << "prefix " << n << " of " << buffer;
            if (const auto* garbled = std::get_if<Garbled>(&outcome)) {
                // Skips only grow as bytes arrive; a skip of the whole frame never moves.
                const Garbled& first = std::get<Garbled>(*decided);
                ASSERT_GE(garbled->skip, first.skip) << buffer;
                if (skips_whole_frame(garbled->reason)) {
                    ASSERT_EQ(garbled->skip, first.skip) << buffer;
                }
            }
        }
        if (decided) {
            ASSERT_EQ(decision(final_outcome), decision(*decided));
        }
        reached.insert(std::holds_alternative<Frame>(final_outcome) ? "frame" : decision(final_outcome));
    }
    // The generator reaches every outcome, so the properties above are tested on each.
    EXPECT_EQ(reached.size(), GARBLED_REASON_COUNT + 2) << ::testing::PrintToString(reached);
}

TEST(ScanProperties, IncompleteReadsOnlyTheFirst30Bytes) {
    const Scanner scanner{LIMIT};
    Mutator mutator(30);
    for (int round = 0; round < ROUNDS; ++round) {
        std::string buffer = mutator.next();
        if (!std::holds_alternative<Incomplete>(scanner.scan(view_of(buffer)))) continue;
        for (std::size_t i = 30; i < buffer.size(); ++i) buffer[i] = static_cast<char>(mutator.pick(256));
        ASSERT_TRUE(std::holds_alternative<Incomplete>(scanner.scan(view_of(buffer)))) << buffer;
    }
}

TEST(ScanProperties, AnyFrameFoundRescansToTheSameFrame) {
    const Scanner scanner{LIMIT};
    Mutator mutator(7);
    int frames = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        const std::string buffer = mutator.next();
        const ScanOutcome outcome = scanner.scan(view_of(buffer));
        const auto* frame = std::get_if<Frame>(&outcome);
        if (frame == nullptr) continue;
        ++frames;
        const FrameInfo& info = frame->info;
        const ScanOutcome again = scanner.scan(info.frame);
        ASSERT_TRUE(std::holds_alternative<Frame>(again)) << buffer;
        const FrameInfo& same = std::get<Frame>(again).info;
        EXPECT_EQ(same.begin_string_version, info.begin_string_version);
        EXPECT_EQ(same.begin_string.data(), info.begin_string.data());
        EXPECT_EQ(same.begin_string.size(), info.begin_string.size());
        EXPECT_EQ(same.frame.data(), info.frame.data());
        EXPECT_EQ(same.frame.size(), info.frame.size());
        EXPECT_EQ(same.msg_type.data(), info.msg_type.data());
        EXPECT_EQ(same.msg_type.size(), info.msg_type.size());
        EXPECT_EQ(same.body_length, info.body_length);
        // With the limit at the frame's own length it is still accepted; one less refuses it.
        EXPECT_TRUE(std::holds_alternative<Frame>(Scanner{info.frame.size()}.scan(view_of(buffer))));
        EXPECT_EQ(decision(Scanner{info.frame.size() - 1}.scan(view_of(buffer))), "frame_too_large");
    }
    EXPECT_GT(frames, ROUNDS / 10);  // the mutations leave plenty of frames intact
}

TEST(TokenizeProperties, FieldsAreOrderedInsideAndApartAndFollowTheRules) {
    const std::uint32_t extra[] = {58, 148};
    const Tokenizer tokenizer = Tokenizer::with_extra_length_tags(extra);
    Mutator mutator(95);
    for (int round = 0; round < ROUNDS; ++round) {
        const std::string input = mutator.next();
        const RawFields fields = tokenizer.tokenize_fields(view_of(input));
        std::uint64_t floor = 0;
        for (const RawField& field : fields) {
            ASSERT_LE(floor, field.value_start) << input;
            ASSERT_LE(field.value_start, field.value_end) << input;
            ASSERT_LE(field.value_end, input.size()) << input;
            floor = std::uint64_t{field.value_end} + 1;
        }
        ASSERT_EQ(fields, reference_fields(input, tokenizer.length_tags())) << input;
    }
}

// Inputs assembled from whole fields of every kind the split tells apart, so that each kind
// lands at every distance from the input's end and from the 16-, 32- and 64-byte steps that the
// split reads in: short and long values, tags of one to eleven digits, malformed and empty tags,
// length fields with their data fields (SOH and '=' inside, some crossing a step), lengths of
// nine and ten digits, runs of SOH (more fields than one per 8 bytes), unfinished endings, and
// tags holding bytes next to the digits.
TEST(TokenizeProperties, FieldsOfEveryKindAgreeWithTheRulesAtEveryPosition) {
    const std::vector<std::string> pieces = {
        "35=A\x01", "52=20111124-05:33:31.763\x01", "1180=JSEFTSEP\x01", "8=FIXT.1.1\x01", "9=123\x01",
        "58=" + std::string(40, 'x') + "\x01", "58=" + std::string(70, 'y') + "\x01", "1234567=v\x01",
        "12345678=v\x01", "123456789=v\x01", "4294967295=v\x01", "4294967296=v\x01", "00000000035=v\x01",
        "=v\x01", "a=b\x01", "3a=b\x01", "abc\x01", "\x01", "\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01",
        "95=5\x01" "96=ab\x01" "cd\x01", "95=3\x01" "96=a=b\x01", "95=40\x01" "96=" + std::string(18, '\x01') +
        std::string(22, '=') + "\x01", "95=0\x01" "96=\x01", "95=9\x01" "96=short\x01", "95=x\x01" "96=a\x01",
        "93=000000003\x01" "89=\x01\x01\x01\x01", "93=4294967295\x01" "89=z\x01", "95=5\x01" "10=1\x01" "96=abcde\x01",
        "148=6\x01" "149=\x01\x01\x01\x01\x01\x01\x01", "12=\x01", "7=", "7=abc", "abc", "9999999", "12",
        "58=" + std::string(50, 'z'),
        // Tag bytes just outside '0' to '9', above 0x7F, and tags of no digits or all zeros.
        "1/=v\x01", "1:=v\x01", "/=v\x01", ":=v\x01", "4\xb9" "2=v\x01", "\xb0=v\x01", "=\x01", "0000000=v\x01",
        "9999999=v\x01",
    };
    const std::uint32_t extra[] = {148};
    const Tokenizer tokenizer = Tokenizer::with_extra_length_tags(extra);
    std::mt19937_64 random(7);
    for (int round = 0; round < ROUNDS; ++round) {
        std::string input;
        const std::size_t target = random() % 300;
        while (input.size() < target) input += pieces[random() % pieces.size()];
        ASSERT_EQ(tokenizer.tokenize_fields(view_of(input)), reference_fields(input, tokenizer.length_tags())) << input;
    }
    // Every piece after every amount of filler in front, from nothing to three whole steps.
    for (const std::string& piece : pieces) {
        for (std::size_t filler = 0; filler <= 200; ++filler) {
            std::string input = filler == 0 ? "" : "1=" + std::string(filler - 1, 'f');
            if (filler != 0) input.back() = '\x01';
            input += piece;
            ASSERT_EQ(tokenizer.tokenize_fields(view_of(input)), reference_fields(input, tokenizer.length_tags()))
                << input;
        }
    }
}

// Every byte value inside a tag, first, among digits and last before '=', with the field in a
// short frame, in place, and within the last sixteen bytes: the digit test must tell each of
// them from '0' to '9' exactly, however it classifies bytes.
TEST(TokenizeProperties, TagsHoldingAnyByteAgreeWithTheRules) {
    const std::vector<std::string> shapes = {"#=v\x01", "1#=v\x01", "12#4=v\x01", "123456#=v\x01", "35=A\x01#=v\x01"};
    const Tokenizer tokenizer = Tokenizer::with_extra_length_tags({});
    for (int byte = 0; byte < 256; ++byte) {
        for (const std::string& shape : shapes) {
            std::string piece = shape;
            piece[piece.find('#')] = static_cast<char>(byte);
            for (const std::size_t filler : {0, 3, 40, 58, 64, 90, 121, 140}) {
                std::string input = filler == 0 ? "" : "1=" + std::string(filler - 1, 'f');
                if (filler != 0) input.back() = '\x01';
                input += piece;
                ASSERT_EQ(tokenizer.tokenize_fields(view_of(input)), reference_fields(input, tokenizer.length_tags()))
                    << "byte " << byte << " shape " << shape << " filler " << filler;
            }
        }
    }
}

// A length field whose SOH is the last byte of a 64-byte block leaves the walk with no SOH bits
// left in that block: the next field (the data field, or anything after it) must still be read
// from the next block, and the split must end. Among these is a fuzzer's input that once looped.
TEST(TokenizeProperties, LengthFieldsEndingABlockAgreeWithTheRules) {
    const std::uint32_t extra[] = {9000};
    const Tokenizer tokenizer = Tokenizer::with_extra_length_tags(extra);
    const std::vector<std::string> lengths = {"95=2\x01", "9000=9\x01", "95=0\x01", "9000=12\x01"};
    const std::vector<std::string> tails = {
        "", std::string("\0\0\0" "99948", 8), "96=ab\x01", "9000=9\x01", "x", "\x01", "96=abcdefghi\x01" "cd\x01",
        "95=2\x01" "96=\x01\x01\x01",
        "89=" + std::string(70, 'z') + "\x01", "=\x01"};
    for (const std::size_t block_end : {64u, 128u, 192u}) {
        for (const std::string& length : lengths) {
            for (const std::string& tail : tails) {
                std::string input = "1=" + std::string(block_end - length.size() - 3, 'f') + "\x01" + length + tail;
                ASSERT_EQ(input[block_end - 1], '\x01');
                ASSERT_EQ(tokenizer.tokenize_fields(view_of(input)), reference_fields(input, tokenizer.length_tags()))
                    << input;
            }
        }
    }
    const std::uint8_t looped[] = {
        0x01, 0x00, 0x60, 0x70, 0x00, 0x37, 0x62, 0xe8, '7', '=', '8', '=', 'F', 'I', 'X', '.', '2', 0x01, '9', 'F',
        'I', 'X', 'G', 'R', 0x01, '9', '5', '=', '2', 0x01, '9', '0', '0', '0', '=', '9', '0', '9', '9', '9',
        '9', '9', '9', '9', '9', 0xff, 0xff, 0xff, '5', 'G', 'B', 0x01, '9', '5', '=', '2', 0x01, '9', '0', '0',
        '0', '=', '9', 0x01, 0x00, 0x00, 0x00, '9', '9', '9', '4', '8'};
    const std::string input(reinterpret_cast<const char*>(looped), sizeof looped);
    EXPECT_EQ(tokenizer.tokenize_fields(view_of(input)), reference_fields(input, tokenizer.length_tags()));
}

TEST(TokenizeProperties, TokenizeAgreesWithTheScanner) {
    const Tokenizer tokenizer = Tokenizer::with_extra_length_tags({});
    const Scanner scanner{Tokenizer::MAX_INDEXABLE_FRAME};
    Mutator mutator(26);
    for (int round = 0; round < ROUNDS; ++round) {
        const std::string input = mutator.next();
        const ScanOutcome outcome = scanner.scan(view_of(input));
        const auto result = tokenizer.tokenize(SharedBytes::copy_of(view_of(input)));
        if (const auto* frame = std::get_if<Frame>(&outcome); frame && frame->info.frame.size() == input.size()) {
            ASSERT_TRUE(std::holds_alternative<RawMessage>(result)) << input;
            EXPECT_EQ(std::get<RawMessage>(result).fields(), tokenizer.tokenize_fields(view_of(input)));
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<TokenizeError>(result)) << input;
        const TokenizeError& error = std::get<TokenizeError>(result);
        if (const auto* frame = std::get_if<Frame>(&outcome)) {
            ASSERT_TRUE(std::holds_alternative<TrailingBytes>(error));
            EXPECT_EQ(std::get<TrailingBytes>(error).frame_length, frame->info.frame.size());
        } else if (std::holds_alternative<Incomplete>(outcome)) {
            EXPECT_TRUE(std::holds_alternative<TokenizeIncomplete>(error));
        } else if (std::get<Garbled>(outcome).reason == GarbledReason::frame_too_large) {
            EXPECT_TRUE(std::holds_alternative<TooLargeToIndex>(error));
        } else {
            ASSERT_TRUE(std::holds_alternative<TokenizeGarbled>(error)) << input;
            EXPECT_EQ(std::get<TokenizeGarbled>(error).reason, std::get<Garbled>(outcome).reason);
        }
    }
}

}  // namespace
}  // namespace kavlo::message
