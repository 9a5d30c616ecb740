// Fuzz target for the field tokenizer: fields match the model, lie in order inside the input, and
// `tokenize` agrees with the scanner.
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "fuzz_support.hpp"
#include "kavlo/message/framing.hpp"
#include "kavlo/message/message.hpp"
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
    }
    return 0;
}
