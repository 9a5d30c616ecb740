// Fuzz target for the frame scanner: agreement with the model, skip bounds (never past a later
// "8=FIX"), stability, re-scans.
#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz_support.hpp"
#include "invariants.hpp"
#include "kavlo/message/framing.hpp"
#include "kavlo/message/stream.hpp"
#include "kavlo/message/tokenizer.hpp"
#include "reference_model.hpp"

namespace {

using namespace kavlo::message;
namespace model = kavlo::fuzz::model;
using kavlo::fuzz::ExactBytes;

// Maps the scanner's variant to the model's enum so the two can be compared. Whatever is neither
// Frame nor Incomplete counts as garbled, so a further alternative in the variant would be
// reported as garbled here.
model::Kind kind_of(const ScanOutcome& outcome) {
    if (std::holds_alternative<Frame>(outcome)) return model::Kind::frame;
    if (std::holds_alternative<Incomplete>(outcome)) return model::Kind::incomplete;
    return model::Kind::garbled;
}

// Matches the whole value exactly, without the "8=" and the SOH: "FIX.4.4" gives Fix44, while
// "FIX.4.4x" or "FIX.5.0" gives Other.
BeginStringVersion expected_version(ByteView value) {
    const std::string_view text(reinterpret_cast<const char*>(value.data()), value.size());
    if (text == "FIX.4.0") return BeginStringVersion::Fix40;
    if (text == "FIX.4.1") return BeginStringVersion::Fix41;
    if (text == "FIX.4.2") return BeginStringVersion::Fix42;
    if (text == "FIX.4.3") return BeginStringVersion::Fix43;
    if (text == "FIX.4.4") return BeginStringVersion::Fix44;
    if (text == "FIXT.1.1") return BeginStringVersion::Fixt11;
    return BeginStringVersion::Other;
}

// Checks one scan against the model and the bounds every caller relies on; returns the outcome.
ScanOutcome checked_scan(ByteView buffer, std::uint64_t limit) {
    const ScanOutcome outcome = Scanner{limit}.scan(buffer);
    const model::Outcome expected = model::scan(buffer.data(), buffer.size(), limit);
    // The kinds must agree before anything else is compared, because the meaning of
    // `expected.length` depends on the kind: frame length for a frame, skip for a garble.
    KAVLO_FUZZ_CHECK(kind_of(outcome) == expected.kind);
    if (const auto* garbled = std::get_if<Garbled>(&outcome)) {
        // A skip of at least 1 guarantees that a caller moves forward, and the upper bound keeps
        // it within the bytes it has. For "abc8=FIX" the skip is 3.
        KAVLO_FUZZ_CHECK(garbled->skip >= 1 && garbled->skip <= buffer.size());
        KAVLO_FUZZ_CHECK(garbled->reason == expected.reason);
        KAVLO_FUZZ_CHECK(garbled->skip == expected.length);
        kavlo::fuzz::check_skip_stops_at_begin(buffer.data(), buffer.size(), garbled->skip);
        KAVLO_FUZZ_CHECK(static_cast<unsigned>(garbled->reason) < GARBLED_REASON_COUNT);
        KAVLO_FUZZ_CHECK(!reason_name(garbled->reason).empty());
    }
    if (const auto* frame = std::get_if<Frame>(&outcome)) {
        const FrameInfo& info = frame->info;
        // Pointer equality shows that the frame is a view into the caller's buffer, starting at
        // its first byte.
        KAVLO_FUZZ_CHECK(info.frame.data() == buffer.data());
        KAVLO_FUZZ_CHECK(info.frame.size() <= buffer.size() && info.frame.size() <= limit);
        KAVLO_FUZZ_CHECK(info.frame.size() == expected.length);
        KAVLO_FUZZ_CHECK(info.body_length == expected.body_length);
        KAVLO_FUZZ_CHECK(info.begin_string.data() == buffer.data() + 2);
        // The SOH ending BeginString is sought at indexes 2 to 16, and "8=FIX" fills the first
        // five bytes. It can thus sit at 5 to 16, which leaves a value of 3 to 14 bytes.
        KAVLO_FUZZ_CHECK(info.begin_string.size() >= 3 && info.begin_string.size() <= 14);
        KAVLO_FUZZ_CHECK(info.begin_string_version == expected_version(info.begin_string));
        // The 3 steps over "35=", which must open the body.
        KAVLO_FUZZ_CHECK(info.msg_type.data() == buffer.data() + expected.body_start + 3);
        const std::uint64_t msg_type_end = expected.body_start + 3 + info.msg_type.size();
        // The type must end inside the body, which also makes the index read below valid. With a
        // body of "35=0" and SOH, the length is 5 and the type ends at offset 4.
        KAVLO_FUZZ_CHECK(msg_type_end < expected.body_start + expected.body_length);
        KAVLO_FUZZ_CHECK(buffer[msg_type_end] == SOH);
    }
    return outcome;
}

// Leaves out the garble skip, because later bytes may change it: "x8=" skips 1 to keep a possible
// start, but "x8=y" skips all 4. The reason and a frame's length must stay the same.
bool same_decision(const ScanOutcome& a, const ScanOutcome& b) {
    if (a.index() != b.index()) return false;
    if (const auto* frame = std::get_if<Frame>(&a)) return frame->info.frame.size() == std::get<Frame>(b).info.frame.size();
    if (const auto* garbled = std::get_if<Garbled>(&a)) return garbled->reason == std::get<Garbled>(b).reason;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ExactBytes input(data, size);
    // A limit from the first byte lets short inputs reach the size refusal. Input starting with
    // '8' gets 56, so a frame of 57 bytes or more is refused under it.
    const std::uint64_t small_limit = size == 0 ? 0 : data[0];
    for (const std::uint64_t limit : {std::uint64_t{DEFAULT_MAX_FRAME_SIZE}, Tokenizer::MAX_INDEXABLE_FRAME, small_limit}) {
        const ScanOutcome outcome = checked_scan(input.view(), limit);
        // More bytes may turn an incomplete scan into either other outcome, so the checks below do
        // not apply to it.
        if (std::holds_alternative<Incomplete>(outcome)) continue;

        // A decision, once made, does not change when more bytes arrive.
        const std::vector<std::uint8_t> tails[] = {
            std::vector<std::uint8_t>(data, data + size),
            {'8', '=', 'F', 'I', 'X', '.', '4', '.', '4', SOH, '9', '='},
            {SOH, SOH, SOH},
        };
        // The tails stand for a repeat of the input, the start of another frame, and bare
        // delimiters. Each extended buffer is also checked against the model.
        for (const auto& tail : tails) {
            std::vector<std::uint8_t> longer(data, data + size);
            longer.insert(longer.end(), tail.begin(), tail.end());
            // A vector may have spare capacity behind its last byte, which would hide an overread,
            // so the bytes are copied to an exact block.
            const ExactBytes extended(longer.data(), longer.size());
            KAVLO_FUZZ_CHECK(same_decision(outcome, checked_scan(extended.view(), limit)));
        }

        if (const auto* frame = std::get_if<Frame>(&outcome)) {
            // The frame alone re-scans to the same frame; the limit is inclusive.
            const std::uint64_t length = frame->info.frame.size();
            const ExactBytes alone(frame->info.frame);
            KAVLO_FUZZ_CHECK(same_decision(outcome, checked_scan(alone.view(), limit)));
            // A frame of 60 bytes passes with a limit of 60 and is refused with 59.
            KAVLO_FUZZ_CHECK(std::holds_alternative<Frame>(checked_scan(input.view(), length)));
            const ScanOutcome refused = checked_scan(input.view(), length - 1);
            KAVLO_FUZZ_CHECK(std::get<Garbled>(refused).reason == GarbledReason::frame_too_large);
        }
    }
    // A proper leading part of "8=FIX" is left out because it would be kept whole, giving a skip
    // of 0 and breaking the lower bound below. From five bytes on, at most four are kept.
    if (size != 0 && !(size < 5 && std::string_view("8=FIX").starts_with(std::string_view(
                                        reinterpret_cast<const char*>(data), size)))) {
        // Called directly, even on input that starts with a valid frame, since the skip search
        // begins at index 1: "8=FIX8=FIX" gives 5.
        const Garbled garbled = structural_garble(GarbledReason::missing_begin_string, input.view());
        KAVLO_FUZZ_CHECK(garbled.skip == model::structural_skip(input.data(), input.size()));
        KAVLO_FUZZ_CHECK(garbled.skip >= 1 && garbled.skip <= size);
    }
    return 0;
}
