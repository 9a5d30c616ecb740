// Fuzz target for the field tokenizer: fields match the model, lie in order inside the input,
// `tokenize` agrees with the scanner, and the one pass (check_and_split) takes only the model's
// frames, splits them as the model does, and takes every frame within its reach.
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "fuzz_support.hpp"
#include "kavlo/message/framing.hpp"
#include "kavlo/message/message.hpp"
#include "kavlo/message/stream.hpp"
#include "kavlo/message/tokenizer.hpp"
#include "reference_model.hpp"

namespace {

using namespace kavlo::message;
namespace model = kavlo::fuzz::model;
using kavlo::fuzz::ExactBytes;

void check_fields(const RawFields& fields, std::size_t size) {
    std::uint64_t next_start = 0;  // a field begins right after the SOH that ends the previous one
    for (const RawField& field : fields) {
        KAVLO_FUZZ_CHECK(field.value_start >= next_start);
        KAVLO_FUZZ_CHECK(field.value_start <= field.value_end && field.value_end <= size);
        next_start = std::uint64_t{field.value_end} + 1;
    }
}

void check_tokenize(const Tokenizer& tokenizer, const ExactBytes& input, const RawFields& fields) {
    const SharedBytes shared = SharedBytes::copy_of(input.view());
    const std::uint8_t* storage = shared.data();
    const auto result = tokenizer.tokenize(shared);
    const model::Outcome scanned = model::scan(input.data(), input.size(), Tokenizer::MAX_INDEXABLE_FRAME);
    switch (scanned.kind) {
        case model::Kind::frame:
            if (scanned.length == input.size()) {
                const auto& message = std::get<RawMessage>(result);
                KAVLO_FUZZ_CHECK(message.bytes().data() == storage && message.bytes().size() == input.size());
                KAVLO_FUZZ_CHECK(message.fields() == fields);
                for (const RawField& field : message.fields()) {
                    // `get` finds the first field with the tag.
                    const auto value = message.get(field.tag);
                    KAVLO_FUZZ_CHECK(value.has_value() && value->data() <= message.slice(field).data());
                }
            } else {
                const auto& error = std::get<TokenizeError>(result);
                KAVLO_FUZZ_CHECK(std::get<TrailingBytes>(error).frame_length == scanned.length);
            }
            break;
        case model::Kind::incomplete:
            KAVLO_FUZZ_CHECK(std::holds_alternative<TokenizeIncomplete>(std::get<TokenizeError>(result)));
            break;
        case model::Kind::garbled:
            if (scanned.reason == GarbledReason::frame_too_large) {
                KAVLO_FUZZ_CHECK(std::holds_alternative<TooLargeToIndex>(std::get<TokenizeError>(result)));
            } else {
                KAVLO_FUZZ_CHECK(std::get<TokenizeGarbled>(std::get<TokenizeError>(result)).reason == scanned.reason);
            }
            break;
    }
}

// The number of BodyLength digits of a frame the model found (its body starts after them and
// their SOH; the BeginString's SOH is the first).
std::size_t body_length_digits(const ExactBytes& input, const model::Outcome& frame) {
    std::size_t begin_soh = 0;
    while (input.data()[begin_soh] != SOH) ++begin_soh;
    return frame.body_start - 1 - (begin_soh + 3);
}

void check_one_pass(const Tokenizer& tokenizer, const ExactBytes& input, std::uint64_t limit) {
    FieldScratch scratch;
    const std::size_t length = tokenizer.check_and_split(input.view(), limit, scratch);
    FieldArray fields;
    KAVLO_FUZZ_CHECK(tokenizer.check_and_split(input.view(), limit, fields) == length);
    // A select that refuses every frame: the same length, checked as before, and no fields.
    const FrameSelect refuse_all{+[](const void*, ByteView) noexcept { return false; }, nullptr};
    FieldArray unsplit;
    KAVLO_FUZZ_CHECK(tokenizer.check_and_split(input.view(), limit, unsplit, {}, nullptr, &refuse_all) == length);
    KAVLO_FUZZ_CHECK(unsplit.empty());
    const model::Outcome scanned = model::scan(input.data(), input.size(), limit);
    if (length == 0) {
        // Declined: then it is no frame, or one out of the pass's reach.
        KAVLO_FUZZ_CHECK(scanned.kind != model::Kind::frame || scanned.length > 4096 ||
                         body_length_digits(input, scanned) > 7);
        KAVLO_FUZZ_CHECK(fields.empty());
        return;
    }
    KAVLO_FUZZ_CHECK(scanned.kind == model::Kind::frame && scanned.length == length);
    const RawFields expected = model::split(input.data(), length, tokenizer.length_tags().tags());
    KAVLO_FUZZ_CHECK(RawFields(scratch.fields().begin(), scratch.fields().end()) == expected);
    KAVLO_FUZZ_CHECK(fields == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ExactBytes input(data, size);
    kavlo::fuzz::ControlReader control(data, size);
    const std::vector<std::vector<std::uint32_t>> extras = {{}, {9000, 0, 9000}, {control.u32(), 58}};
    for (const auto& extra : extras) {
        const Tokenizer tokenizer = Tokenizer::with_extra_length_tags(std::span<const std::uint32_t>(extra));
        KAVLO_FUZZ_CHECK(tokenizer.length_tags().tags() == model::length_tags(extra));
        const RawFields fields = tokenizer.tokenize_fields(input.view());
        check_fields(fields, size);
        KAVLO_FUZZ_CHECK(fields == model::split(input.data(), size, model::length_tags(extra)));
        check_tokenize(tokenizer, input, fields);
        for (const std::uint64_t limit : {std::uint64_t{DEFAULT_MAX_FRAME_SIZE}, Tokenizer::MAX_INDEXABLE_FRAME,
                                          std::uint64_t{size == 0 ? 0u : data[0]}}) {
            check_one_pass(tokenizer, input, limit);
        }
    }
    return 0;
}
