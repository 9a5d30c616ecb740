// The frame scanner: header checks, size and completeness, body end, checksum and MsgType.
#include "kavlo/message/framing.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "ascii.hpp"
#include "digit_words.hpp"
#include "kavlo/portability.hpp"
#include "kernels.hpp"

namespace kavlo::message {
namespace {

constexpr std::uint8_t BEGIN_PREFIX[5] = {'8', '=', 'F', 'I', 'X'};
constexpr std::size_t BEGIN_PREFIX_SIZE = sizeof(BEGIN_PREFIX);

// The BeginString's SOH lies at index 16 or earlier, so its value is at most 14 bytes.
constexpr std::size_t BEGIN_SOH_LIMIT = 17;
// The BodyLength value holds at most ten digits, so its SOH is within eleven bytes of "9=".
constexpr std::size_t BODY_LENGTH_WINDOW = 11;
// "10=", three digits, SOH.
constexpr std::uint64_t CHECKSUM_FIELD_SIZE = 7;

constexpr std::array<std::string_view, GARBLED_REASON_COUNT> REASON_NAMES = {
    "missing_begin_string", "malformed_begin_string", "missing_body_length",
    "malformed_body_length", "body_length_mismatch", "missing_msg_type",
    "malformed_checksum", "checksum_mismatch", "frame_too_large",
};

// Whether the N bytes at `bytes` spell `text`, by fixed-size compares that need no call: a
// compare of 8, 4, 2 or 1 bytes is one load and one compare, so "8=FIX" is a four-byte and a
// one-byte compare, where a loop over its bytes would be five of each.
template <std::size_t N>
bool spells(const std::uint8_t* bytes, const char* text) noexcept {
    if constexpr (N == 0) {
        return true;
    } else {
        constexpr std::size_t PIECE = N >= 8 ? 8 : N >= 4 ? 4 : N >= 2 ? 2 : 1;
        return (std::memcmp(bytes, text, PIECE) == 0) & spells<N - PIECE>(bytes + PIECE, text + PIECE);
    }
}

// Whether the `size` bytes at `bytes` (size < 5) are the first bytes of "8=FIX".
bool is_begin_prefix(const std::uint8_t* bytes, std::size_t size) noexcept {
    return std::memcmp(bytes, BEGIN_PREFIX, size) == 0;
}

// Whether "8=FIX" starts at index p of the n bytes at `d`, or the rest of them (fewer than
// five) is a leading part of it. p < n.
bool begin_candidate_at(const std::uint8_t* d, std::size_t n, std::size_t p) noexcept {
    return std::memcmp(d + p, BEGIN_PREFIX, std::min(n - p, BEGIN_PREFIX_SIZE)) == 0;
}

// The first SOH of the eight bytes at d + from, or null when there is none.
const std::uint8_t* soh_in_word(const std::uint8_t* d, std::size_t from) noexcept {
    const std::uint64_t sohs = kernels::soh_bytes(kernels::load_le64(d + from));
    return sohs == 0 ? nullptr : d + from + kernels::lowest_set_bit(sohs) / 8;
}

// The first SOH in [from, limit), or limit, for the short windows of the BeginString and
// BodyLength SOHs (a dozen bytes at most). When eight bytes from `from` are in the buffer,
// the window holds all of them, and common values ("FIX.4.4", a length of up to seven digits)
// end within that one word. Always inlined: left to the compiler, it became a call that cost
// the scan about 29 instructions per frame.
KAVLO_ALWAYS_INLINE const std::uint8_t* window_soh(const std::uint8_t* d, std::size_t n, std::size_t from,
                                                   const std::uint8_t* limit) noexcept {
    if (n - from >= 8) [[likely]] {
        if (const std::uint8_t* soh = soh_in_word(d, from)) return soh;
        return std::find(d + from + 8, limit, SOH);
    }
    return std::find(d + from, limit, SOH);
}

// The SOH that ends the MsgType value, for a body [body_start, body_end) inside the buffer
// at d: the body opens with "35=" and the value's SOH lies before the body's end. Null when not.
const std::uint8_t* msg_type_end(const std::uint8_t* d, std::uint64_t body_start, std::uint64_t body_end) noexcept {
    if (body_end - body_start < 3 || !spells<3>(d + body_start, "35=")) return nullptr;
    // MsgType values are a few bytes long: a plain search beats a memchr call.
    const std::uint8_t* soh = std::find(d + body_start + 3, d + body_end, SOH);
    return soh == d + body_end ? nullptr : soh;
}

// The MsgType's SOH as msg_type_end finds it, for a body whose frame holds the seven bytes of
// "10=", three digits and SOH after it, so that the eight bytes from body_start can be read:
// body_end >= body_start + 3 makes body_start + 8 <= body_end + 7, the frame's end. Their "35="
// is one masked compare and the value's SOH, when among the other five bytes, one bit search.
// Example: "35=D" SOH "49" gives SOH bytes 0x80 in byte 4 alone: the value is "D".
const std::uint8_t* msg_type_end_in_frame(const std::uint8_t* d, std::uint64_t body_start,
                                          std::uint64_t body_end) noexcept {
    if (body_end - body_start < 3) return nullptr;
    const std::uint64_t word = kernels::load_le64(d + body_start);
    constexpr std::uint64_t TAG = '3' | ('5' << 8) | ('=' << 16);
    if ((word & 0xFFFFFF) != TAG) return nullptr;
    // Bytes 0 to 2 hold "35=", no SOH, so the lowest SOH byte is the first one after the tag.
    const std::uint64_t sohs = kernels::soh_bytes(word);
    if (sohs != 0) {
        const std::uint8_t* soh = d + body_start + kernels::lowest_set_bit(sohs) / 8;
        return soh < d + body_end ? soh : nullptr;
    }
    if (body_end <= body_start + 8) return nullptr;
    const std::uint8_t* soh = std::find(d + body_start + 8, d + body_end, SOH);
    return soh == d + body_end ? nullptr : soh;
}

BeginStringVersion classify(const std::uint8_t* value, std::size_t size) noexcept {
    if (size == 7 && spells<6>(value, "FIX.4.")) {
        switch (value[6]) {
            case '0': return BeginStringVersion::Fix40;
            case '1': return BeginStringVersion::Fix41;
            case '2': return BeginStringVersion::Fix42;
            case '3': return BeginStringVersion::Fix43;
            case '4': return BeginStringVersion::Fix44;
            default: break;
        }
    } else if (size == 8 && spells<8>(value, "FIXT.1.1")) {
        return BeginStringVersion::Fixt11;
    }
    return BeginStringVersion::Other;
}

// Skip for a frame whose declared extent E was reached but whose content failed (CheckSum form
// or value, MsgType): the declared length may overstate the body, so E can lie inside, or
// beyond, a frame that follows. The skip is the first index p in [1, E) where "8=FIX" starts,
// or where the rest of the buffer is a leading part of it (only possible when byte E-1 is not
// SOH); E otherwise. So no garble ever passes the start of a later "8=FIX". Example: in
// 8=FIX.4.2␁9=33␁35=D␁49=TRUNC␁8=FIX.4.2␁9=5␁35=0␁10=161␁ the declared end lands on the
// heartbeat's "10=", the checksum fails, and the skip is 29, where the heartbeat starts.
std::uint64_t declared_frame_skip(const std::uint8_t* d, std::size_t n, std::uint64_t frame_end) noexcept {
    std::size_t p = 1;
    while (p < frame_end) {
        const void* hit = std::memchr(d + p, '8', frame_end - p);
        if (hit == nullptr) break;
        p = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - d);
        if (begin_candidate_at(d, n, p)) return p;
        ++p;
    }
    return frame_end;
}

}  // namespace

std::string_view reason_name(GarbledReason reason) noexcept {
    const auto code = static_cast<std::size_t>(reason);
    return code < REASON_NAMES.size() ? REASON_NAMES[code] : std::string_view{};
}

Garbled structural_garble(GarbledReason reason, ByteView buffer) noexcept {
    // One forward pass over the '8' bytes from index 1. The first one that starts "8=FIX", or
    // that starts a tail shorter than five bytes which is a leading part of it, decides: a full
    // match is found before any tail can be, and an earlier tail is the longer one.
    const std::uint8_t* d = buffer.data();
    const std::size_t n = buffer.size();
    std::size_t p = 1;
    while (p < n) {
        const void* hit = std::memchr(d + p, '8', n - p);
        if (hit == nullptr) break;
        p = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - d);
        if (begin_candidate_at(d, n, p)) return Garbled{reason, p};
        ++p;
    }
    return Garbled{reason, n};
}

std::variant<ByteView, Garbled> parse_msg_type(ByteView frame, std::uint64_t body_start,
                                               std::uint64_t body_length) noexcept {
    const Garbled failed{GarbledReason::missing_msg_type, frame.size()};
    const std::uint8_t* d = frame.data();
    // The body [B, B+L) must lie inside the frame; the scanner always gives such a range.
    if (body_start > frame.size() || body_length > frame.size() - body_start) return failed;
    const std::uint8_t* soh = msg_type_end(d, body_start, body_start + body_length);
    if (soh == nullptr) return failed;
    return ByteView{d + body_start + 3, soh};
}

ScanOutcome Scanner::scan(ByteView buffer) const noexcept {
    const std::uint8_t* d = buffer.data();
    const std::size_t n = buffer.size();

    // 1. Start: "8=FIX", or a leading part of it while fewer than five bytes are present.
    if (n == 0) return Incomplete{};
    if (n < BEGIN_PREFIX_SIZE) {
        if (is_begin_prefix(d, n)) return Incomplete{};
        return structural_garble(GarbledReason::missing_begin_string, buffer);
    }
    if (!spells<5>(d, "8=FIX")) {
        return structural_garble(GarbledReason::missing_begin_string, buffer);
    }

    // 2. BeginString: its SOH in [2, min(n, 17)). Indices 2 to 4 hold "FIX", so the search
    // may start at 5 (n >= 5 here). The windows of steps 2 and 4 are a dozen bytes at most:
    // one eight-byte word usually holds the SOH, and a plain search beats a memchr call.
    const std::uint8_t* begin_limit = d + std::min(n, BEGIN_SOH_LIMIT);
    const std::uint8_t* begin_soh = window_soh(d, n, BEGIN_PREFIX_SIZE, begin_limit);
    if (begin_soh == begin_limit) {
        if (n >= BEGIN_SOH_LIMIT) return structural_garble(GarbledReason::malformed_begin_string, buffer);
        return Incomplete{};
    }
    const auto m = static_cast<std::size_t>(begin_soh - d) - 2;

    // 3. BodyLength tag: the two bytes at m+3 and m+4.
    if (n < m + 5) return Incomplete{};
    if (!spells<2>(d + m + 3, "9=")) {
        return structural_garble(GarbledReason::missing_body_length, buffer);
    }

    // 4. BodyLength value: its SOH within the eleven bytes [m+5, m+16). Digits are examined
    // only once the SOH is there, so everything up to here reads below index 30.
    const std::size_t value_start = m + 5;
    if (n == value_start) return Incomplete{};
    const std::uint8_t* window_end = d + value_start + std::min(n - value_start, BODY_LENGTH_WINDOW);
    const std::uint8_t* length_soh = window_soh(d, n, value_start, window_end);
    if (length_soh == window_end) {
        if (n <= m + 15) return Incomplete{};
        return structural_garble(GarbledReason::malformed_body_length, buffer);
    }
    const auto digits = static_cast<std::size_t>(length_soh - d) - value_start;
    if (digits == 0) return structural_garble(GarbledReason::malformed_body_length, buffer);
    std::uint64_t body_length = 0;  // at most ten digits: below 10^10, no overflow
    if (digits < 8 && n - value_start >= 8) [[likely]] {
        // The value and its SOH lie in the eight bytes from value_start, read as one word.
        const DigitWord word = digit_word(d, value_start);
        if (leading_digits(word) < digits) return structural_garble(GarbledReason::malformed_body_length, buffer);
        body_length = digits_value(word, digits);
    } else {
        for (std::size_t i = value_start; i < value_start + digits; ++i) {
            if (!is_digit(d[i])) return structural_garble(GarbledReason::malformed_body_length, buffer);
            body_length = body_length * 10 + (d[i] - '0');
        }
    }

    // 5. Size, before completeness: an over-large frame is refused as soon as its header is read.
    // B <= 30 and L < 10^10, so E cannot overflow.
    const std::uint64_t body_start = m + digits + 6;
    const std::uint64_t body_end = body_start + body_length;  // index of "10="
    const std::uint64_t frame_end = body_end + CHECKSUM_FIELD_SIZE;
    if (frame_end > max_frame_size) return structural_garble(GarbledReason::frame_too_large, buffer);

    // 6. Completeness. From here on every index below E is inside the buffer.
    if (n < frame_end) return Incomplete{};

    // 7. End of body. B+L-1 >= B-1, the BodyLength's SOH, so the index is never negative. The
    // eight bytes [B+L-1, E) are SOH "10=", the three digits and SOH: one word, lowest byte first.
    const std::uint64_t trailer = kernels::load_le64(d + body_end - 1);
    constexpr std::uint64_t SOH_CHECKSUM_TAG = SOH | ('1' << 8) | ('0' << 16) | (std::uint64_t{'='} << 24);
    if ((trailer & 0xFFFFFFFF) != SOH_CHECKSUM_TAG) {
        return structural_garble(GarbledReason::body_length_mismatch, buffer);
    }

    // 8. CheckSum form. From here on a failure skips the declared frame, up to a later "8=FIX".
    // The digits, bytes 4 to 6, less '0': the subtraction borrows only from the first byte that
    // is not a digit on, so that byte's own test is exact, and plus 0x76 a digit's offset (0 to 9)
    // stays below 0x80 while any other byte's high bit is set (wrapped below 0, or 10 + 0x76).
    // Example: "1" "9" "x" gives offsets 01 09 48; 48 + 76 = BE flags byte 2.
    const std::uint64_t offsets = (trailer >> 32) - 0x00303030u;
    const std::uint64_t others = (offsets | (offsets + 0x00767676u)) & 0x00808080u;
    if ((trailer >> 56) != SOH || others != 0) {
        return Garbled{GarbledReason::malformed_checksum, declared_frame_skip(d, n, frame_end)};
    }

    // 9. CheckSum value: written values from 256 to 999 never match. Times 0x0A01 = 10 * 256 + 1,
    // byte 1 of the offsets' low half gets 10 * byte 0 + byte 1, at most 99, and byte 0 (a digit)
    // carries nothing into it. Example: "1" "9" "7" gives 10 * 1 + 9 = 19, then 19 * 10 + 7 = 197.
    const auto tens = static_cast<unsigned>((((offsets & 0xFFFF) * 0x0A01) >> 8) & 0xFF);
    const unsigned written = tens * 10 + static_cast<unsigned>((offsets >> 16) & 0xFF);
    if (written != kernels::byte_sum(d, body_end)) {
        return Garbled{GarbledReason::checksum_mismatch, declared_frame_skip(d, n, frame_end)};
    }

    // 10. MsgType.
    const std::uint8_t* msg_type_soh = msg_type_end_in_frame(d, body_start, body_end);
    if (msg_type_soh == nullptr) [[unlikely]] {
        return Garbled{GarbledReason::missing_msg_type, declared_frame_skip(d, n, frame_end)};
    }

    // 11. The frame, with views into the buffer.
    return Frame{FrameInfo{
        .begin_string_version = classify(d + 2, m),
        .begin_string = ByteView{d + 2, m},
        .frame = ByteView{d, frame_end},
        .msg_type = ByteView{d + body_start + 3, msg_type_soh},
        .body_length = body_length,
    }};
}

}  // namespace kavlo::message
