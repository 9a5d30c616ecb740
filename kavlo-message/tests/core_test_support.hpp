// Test helpers for the scanner and tokenizer: readable FIX literals, valid frames, outcome text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kavlo/message/framing.hpp"

namespace kavlo::message::core_testing {

// `text` with every '|' turned into SOH, so that frames read as they are written.
inline std::string fix(std::string_view text) {
    std::string bytes(text);
    for (char& c : bytes) {
        if (c == '|') c = '\x01';
    }
    return bytes;
}

inline ByteView view_of(std::string_view bytes) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

inline std::string text_of(ByteView bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A valid frame "8=<begin_string>|9=<L>|<body>10=<sum>|"; `body` is taken as written after
// '|' is turned into SOH and should begin with "35=" and end with SOH.
inline std::string valid_frame(std::string_view begin_string, std::string_view body) {
    std::string frame = fix("8=" + std::string(begin_string) + "|9=");
    const std::string raw_body = fix(body);
    frame += std::to_string(raw_body.size()) + '\x01' + raw_body;
    unsigned sum = 0;
    for (const char c : frame) sum += static_cast<std::uint8_t>(c);
    const std::string digits = std::to_string(sum % 256);
    frame += "10=" + std::string(3 - digits.size(), '0') + digits + '\x01';
    return frame;
}

// "Frame(26)", "Incomplete" or "Garbled(missing_begin_string, 4)".
inline std::string describe(const ScanOutcome& outcome) {
    if (const auto* frame = std::get_if<Frame>(&outcome)) {
        return "Frame(" + std::to_string(frame->info.frame.size()) + ")";
    }
    if (std::holds_alternative<Incomplete>(outcome)) return "Incomplete";
    const auto& garbled = std::get<Garbled>(outcome);
    std::string text = "Garbled(";
    text += reason_name(garbled.reason);
    text += ", " + std::to_string(garbled.skip);
    return text += ")";
}

}  // namespace kavlo::message::core_testing
