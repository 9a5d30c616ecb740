// Small helpers shared by the byte-buffer and stream tests: byte views, frames, item summaries.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <variant>

#include "kavlo/message/bytes.hpp"
#include "kavlo/message/framing.hpp"
#include "kavlo/message/stream.hpp"

namespace kavlo::message::testing {

inline ByteView bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string text_of(ByteView bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Test texts write SOH as '|'.
inline std::string soh(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c == '|') {
            c = '\x01';
        }
    }
    return out;
}

// A valid frame around `body` (raw bytes, SOH as 0x01), with its BodyLength and CheckSum.
inline std::string make_frame(std::string_view body, std::string_view begin_string = "FIX.4.2") {
    std::string frame = "8=" + std::string(begin_string) + '\x01' + "9=" + std::to_string(body.size()) + '\x01';
    frame += body;
    unsigned sum = 0;
    for (const char c : frame) {
        sum += static_cast<std::uint8_t>(c);
    }
    char checksum[8];
    std::snprintf(checksum, sizeof checksum, "10=%03u\x01", sum % 256);
    return frame + checksum;
}

// Built with appends: GCC 12 warns falsely (-Wrestrict) about chains of string additions.
inline std::string garble_text(GarbledReason reason, std::string_view bytes) {
    std::string text = "G";
    text += std::to_string(static_cast<unsigned>(reason));
    text += ':';
    text += bytes;
    return text;
}

// "M:" or "G<reason code>:" followed by the item's bytes, for readable comparisons.
inline std::string describe(const StreamItem& item) {
    if (const auto* message = std::get_if<RawMessage>(&item)) {
        return "M:" + text_of(message->bytes().view());
    }
    const auto& garble = std::get<StreamGarble>(item);
    return garble_text(garble.reason, text_of(garble.bytes.view()));
}

}  // namespace kavlo::message::testing
