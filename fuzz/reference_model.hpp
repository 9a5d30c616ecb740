// Plain, slow models of the scanner and the field splitter, written apart from the core to check it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kavlo/message/framing.hpp"
#include "kavlo/message/message.hpp"
#include "kavlo/message/tokenizer.hpp"

namespace kavlo::fuzz::model {

enum class Kind { frame, incomplete, garbled };

struct Outcome {
    Kind kind;
    message::GarbledReason reason;  // garbled only
    std::uint64_t length;           // frame length, or the garble skip
    std::uint64_t body_start;       // frame only
    std::uint64_t body_length;      // frame only
};

inline constexpr char BEGIN[] = "8=FIX";

// Whether "8=FIX" starts at p of the n bytes, or the n - p < 5 bytes from p are a leading part of it.
inline bool begin_at(const std::uint8_t* d, std::size_t n, std::size_t p) {
    const std::size_t k = std::min<std::size_t>(n - p, 5);
    return std::memcmp(d + p, BEGIN, k) == 0;
}

// The first index from 1 where "8=FIX" starts; failing that the longest tail that is a leading
// part of it stays; failing that everything goes.
inline std::uint64_t structural_skip(const std::uint8_t* d, std::size_t n) {
    for (std::size_t p = 1; p + 5 <= n; ++p) {
        if (std::memcmp(d + p, BEGIN, 5) == 0) return p;
    }
    for (std::size_t k = std::min<std::size_t>(n, 4); k >= 1; --k) {
        if (std::memcmp(d + n - k, BEGIN, k) == 0) return n - k;
    }
    return n;
}

// Skip for a frame whose declared end E was reached but whose CheckSum or MsgType fails: the
// first index in [1, E) where "8=FIX" starts (or the rest of the bytes are a leading part of
// it), failing that E.
inline std::uint64_t declared_skip(const std::uint8_t* d, std::size_t n, std::uint64_t e) {
    for (std::uint64_t p = 1; p < e; ++p) {
        if (begin_at(d, n, p)) return p;
    }
    return e;
}

inline bool digit(std::uint8_t b) { return b >= '0' && b <= '9'; }

inline Outcome scan(const std::uint8_t* d, std::size_t n, std::uint64_t limit) {
    using R = message::GarbledReason;
    const auto incomplete = Outcome{Kind::incomplete, R{}, 0, 0, 0};
    const auto structural = [&](R reason) { return Outcome{Kind::garbled, reason, structural_skip(d, n), 0, 0}; };
    const auto whole = [&](R reason, std::uint64_t e) {
        return Outcome{Kind::garbled, reason, declared_skip(d, n, e), 0, 0};
    };

    if (n < 5) return std::memcmp(d, BEGIN, n) == 0 ? incomplete : structural(R::missing_begin_string);
    if (std::memcmp(d, BEGIN, 5) != 0) return structural(R::missing_begin_string);

    std::size_t soh = 0;
    for (std::size_t i = 2; i < std::min<std::size_t>(n, 17); ++i) {
        if (d[i] == 0x01) {
            soh = i;
            break;
        }
    }
    if (soh == 0) return n >= 17 ? structural(R::malformed_begin_string) : incomplete;
    const std::size_t m = soh - 2;

    if (n < m + 5) return incomplete;
    if (d[m + 3] != '9' || d[m + 4] != '=') return structural(R::missing_body_length);
    if (n == m + 5) return incomplete;
    std::size_t length_soh = 0;
    for (std::size_t i = m + 5; i < std::min<std::size_t>(m + 16, n); ++i) {
        if (d[i] == 0x01) {
            length_soh = i;
            break;
        }
    }
    if (length_soh == 0) return n <= m + 15 ? incomplete : structural(R::malformed_body_length);
    const std::size_t digits = length_soh - (m + 5);
    if (digits == 0) return structural(R::malformed_body_length);
    std::uint64_t body_length = 0;
    for (std::size_t i = m + 5; i < length_soh; ++i) {
        if (!digit(d[i])) return structural(R::malformed_body_length);
        body_length = body_length * 10 + (d[i] - '0');
    }

    const std::uint64_t b = m + digits + 6;
    const std::uint64_t e = b + body_length + 7;
    if (e > limit) return structural(R::frame_too_large);
    if (n < e) return incomplete;
    const std::uint64_t end = b + body_length;
    if (d[end - 1] != 0x01 || std::memcmp(d + end, "10=", 3) != 0) return structural(R::body_length_mismatch);
    if (d[e - 1] != 0x01) return whole(R::malformed_checksum, e);
    if (!digit(d[end + 3]) || !digit(d[end + 4]) || !digit(d[end + 5])) return whole(R::malformed_checksum, e);
    unsigned sum = 0;
    for (std::uint64_t i = 0; i < end; ++i) sum += d[i];
    const unsigned written = (d[end + 3] - '0') * 100u + (d[end + 4] - '0') * 10u + (d[end + 5] - '0');
    if (written != sum % 256) return whole(R::checksum_mismatch, e);
    if (body_length < 3 || std::memcmp(d + b, "35=", 3) != 0) return whole(R::missing_msg_type, e);
    bool has_soh = false;
    for (std::uint64_t i = b + 3; i < end; ++i) has_soh = has_soh || d[i] == 0x01;
    if (!has_soh) return whole(R::missing_msg_type, e);
    return Outcome{Kind::frame, R{}, e, b, body_length};
}

// Decimal value of [from, to) if it is 1+ digits and at most 4294967295.
inline bool decimal_u32(const std::uint8_t* d, std::size_t from, std::size_t to, std::uint64_t& value) {
    if (from >= to) return false;
    value = 0;
    for (std::size_t i = from; i < to; ++i) {
        if (!digit(d[i])) return false;
        value = value * 10 + (d[i] - '0');
        if (value > 4294967295u) return false;
    }
    return true;
}

inline message::RawFields split(const std::uint8_t* d, std::size_t n, const std::vector<std::uint32_t>& length_tags) {
    message::RawFields fields;
    std::size_t p = 0;
    bool pending = false;
    std::uint64_t pending_length = 0;
    while (p < n) {
        std::size_t i = p;
        while (i < n && d[i] != '=' && d[i] != 0x01) ++i;
        if (i == n) break;
        std::uint32_t tag = 0;
        std::size_t start = p;
        std::size_t end = 0;
        if (d[i] == 0x01) {
            end = i;
        } else {
            std::uint64_t value = 0;
            if (decimal_u32(d, p, i, value)) tag = static_cast<std::uint32_t>(value);
            start = i + 1;
            if (pending && start + pending_length < n && d[start + pending_length] == 0x01) {
                end = start + pending_length;
            } else {
                end = start;
                while (end < n && d[end] != 0x01) ++end;
            }
        }
        pending = false;
        std::uint64_t length = 0;
        if (tag != 0 && std::binary_search(length_tags.begin(), length_tags.end(), tag) &&
            decimal_u32(d, start, end, length)) {
            pending = true;
            pending_length = length;
        }
        fields.push_back({tag, static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end)});
        p = end + 1;
    }
    return fields;
}

// The defaults plus `extra`, sorted, without zeros and duplicates.
inline std::vector<std::uint32_t> length_tags(const std::vector<std::uint32_t>& extra) {
    std::vector<std::uint32_t> tags(message::DEFAULT_LENGTH_TAGS.begin(), message::DEFAULT_LENGTH_TAGS.end());
    for (const std::uint32_t tag : extra) {
        if (tag != 0) tags.push_back(tag);
    }
    std::sort(tags.begin(), tags.end());
    tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
    return tags;
}

}  // namespace kavlo::fuzz::model
