// The frame scanner: decides whether a buffer begins with one complete, valid FIX frame.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

#include "kavlo/message/bytes.hpp"

namespace kavlo::message {

inline constexpr std::uint8_t SOH = 0x01;

// Why a buffer cannot begin a valid frame. The numbers and names are fixed: the Python layer
// identifies a reason by its name.
enum class GarbledReason : std::uint8_t {
    missing_begin_string = 0,
    malformed_begin_string = 1,
    missing_body_length = 2,
    malformed_body_length = 3,
    body_length_mismatch = 4,
    missing_msg_type = 5,
    malformed_checksum = 6,
    checksum_mismatch = 7,
    frame_too_large = 8,
};

inline constexpr unsigned GARBLED_REASON_COUNT = 9;

// "missing_begin_string", ..., "frame_too_large"; the reason must be one of the nine.
std::string_view reason_name(GarbledReason reason) noexcept;

enum class BeginStringVersion : std::uint8_t {
    Fix40 = 0,
    Fix41 = 1,
    Fix42 = 2,
    Fix43 = 3,
    Fix44 = 4,
    Fixt11 = 5,
    Other = 6,
};

struct FrameInfo {
    BeginStringVersion begin_string_version;
    ByteView begin_string;  // the value after "8=", up to its SOH
    ByteView frame;         // the first E bytes of the buffer
    ByteView msg_type;      // the value after "35=", possibly empty
    std::uint64_t body_length;
};

struct Frame {
    FrameInfo info;
};

struct Incomplete {};

struct Garbled {
    GarbledReason reason;
    std::uint64_t skip;  // in [1, buffer length]
};

using ScanOutcome = std::variant<Frame, Incomplete, Garbled>;

// Skip count for a reason whose frame extent cannot be trusted. `buffer` must not be empty.
Garbled structural_garble(GarbledReason reason, ByteView buffer) noexcept;

// MsgType of the frame `frame` (its first E bytes) with body start B and body length L, or
// Garbled(missing_msg_type) with skip E.
std::variant<ByteView, Garbled> parse_msg_type(ByteView frame, std::uint64_t body_start,
                                               std::uint64_t body_length) noexcept;

// Stateless apart from its limit. The scanner never searches forward: a frame must start at
// the buffer's first byte. It allocates nothing and its results are views into the buffer.
struct Scanner {
    std::uint64_t max_frame_size;

    ScanOutcome scan(ByteView buffer) const noexcept;
};

}  // namespace kavlo::message
