// Checks shared by the targets: no garble passes a later "8=FIX", and no valid frame is lost.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.hpp"
#include "reference_model.hpp"

namespace kavlo::fuzz {

// A scanner skip over the n bytes at `d` passes no index p >= 1 where "8=FIX" starts, nor one
// where the rest of the bytes are a leading part of it.
inline void check_skip_stops_at_begin(const std::uint8_t* d, std::size_t n, std::uint64_t skip) {
    for (std::uint64_t p = 1; p < skip; ++p) KAVLO_FUZZ_CHECK(!model::begin_at(d, n, p));
}

// The bytes of one garble hold "8=FIX" at no index from 1 on.
inline void check_garble_holds_no_begin(message::ByteView garble) {
    for (std::size_t p = 1; p + 5 <= garble.size(); ++p) {
        KAVLO_FUZZ_CHECK(std::memcmp(garble.data() + p, model::BEGIN, 5) != 0);
    }
}

// One item cut from a stream: where it starts in the whole input, its length, and whether it
// is a message.
struct Piece {
    std::size_t offset;
    std::size_t length;
    bool message;
};

// `pieces` cover the input from 0 without gaps, in order; what is left behind them is waiting
// for more input. Every valid frame that does not start inside an accepted message must be one
// of the messages, unless it lies in the part still waiting: that part begins with a frame
// whose declared end the input never reached.
inline void check_valid_frames_recovered(const std::uint8_t* d, std::size_t n, const std::vector<Piece>& pieces,
                                         std::uint64_t limit) {
    std::size_t covered = 0;
    std::vector<std::uint8_t> message_at(n + 1, 0);  // 1 at a message's start, 2 strictly inside one
    for (const Piece& piece : pieces) {
        KAVLO_FUZZ_CHECK(piece.offset == covered && piece.length != 0 && piece.offset + piece.length <= n);
        covered += piece.length;
        if (!piece.message) continue;
        message_at[piece.offset] = 1;
        for (std::size_t i = piece.offset + 1; i < piece.offset + piece.length; ++i) message_at[i] = 2;
    }
    for (std::size_t q = 0; q + 5 <= n; ++q) {
        if (std::memcmp(d + q, model::BEGIN, 5) != 0 || message_at[q] == 2) continue;
        if (model::scan(d + q, n - q, limit).kind != model::Kind::frame) continue;
        KAVLO_FUZZ_CHECK(q >= covered || message_at[q] == 1);
        // A frame behind the point reached waits behind an unfinished one, never at that point.
        KAVLO_FUZZ_CHECK(q != covered);
    }
}

}  // namespace kavlo::fuzz
