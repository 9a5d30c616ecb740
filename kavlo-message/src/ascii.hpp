// Byte classes shared by the scanner and the tokenizer.
#pragma once

#include <cstdint>

namespace kavlo::message {

inline constexpr std::uint8_t EQUALS = '=';

// '0' to '9'. Bytes below '0' wrap round to 246 and above, so one comparison covers both ends:
// '7' (0x37) - '0' = 7 < 10, but '/' (0x2F) - '0' = 255 and ':' (0x3A) - '0' = 10.
constexpr bool is_digit(std::uint8_t byte) noexcept { return static_cast<std::uint8_t>(byte - '0') < 10; }

}  // namespace kavlo::message
