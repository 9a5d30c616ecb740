// The formats of log line prefixes (QuickFIX-style, log4j-style, viewer-style, ISO 8601, epoch) read into PrefixFields.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "kavlo/logs/prefix_fields.hpp"
#include "kavlo/message/bytes.hpp"

namespace kavlo::logs {

using kavlo::message::ByteView;

// The formats a prefix is read by; the letters are what the Python layer passes.
//
// Timestamp   the first date-time anywhere in the prefix (its first PREFIX_SEARCH_LIMIT bytes): a
//             compact date YYYYMMDD or an ISO date YYYY-MM-DD, then '-', 'T' or ' ', then
//             HH:MM:SS with an optional fraction after '.' or ','; a candidate starts where a run
//             of digits starts, and the first one of that shape is taken. Covers QuickFIX-style
//             `20231218-10:11:12.123 : `, log4j-style `2026-03-02 09:00:00,000 INFO  IN: ` and
//             ISO 8601 prefixes, wherever in the prefix they stand.
// QuickFix    `YYYYMMDD-HH:MM:SS[.f]` at the start of the prefix.
// Log4j       `YYYY-MM-DD HH:MM:SS[.f|,f]` at the start.
// Iso8601     `YYYY-MM-DDTHH:MM:SS[.f]` at the start.
// Viewer      `MM/DD/YYYY HH:MM:SS[.f]` at the start, US month first, any run of spaces between
//             (`04/10/2006  15:20:27:   <== ` is 10 April 2006).
// Epoch*      a count of seconds (with an optional fraction after '.'), milliseconds, microseconds
//             or nanoseconds since 1970-01-01T00:00:00Z at the start.
// Auto        decides on the first prefix that is not empty: Timestamp when that one holds a
//             date-time of its shape, else Viewer when it matches, else the epoch unit its run of
//             leading digits gives for times of this era (10 digits seconds, 13 milliseconds, 16
//             microseconds, 19 nanoseconds; not followed by '-' or '/'), else Timestamp. Records come in input order
//             whatever the chunks, so the choice never depends on chunking.
//
// "At the start" allows leading spaces and one '['. Each date-time may carry a zone right after
// its seconds: 'Z', or an offset +HH:MM, -HH:MM, +HHMM or -HHMM, which is applied; a time with
// none is naive (see PrefixParser::naive). Every format also reads the prefix's direction marker
// (find_direction).
enum class PrefixFormat : std::uint8_t {
    Auto = 'a',
    Timestamp = 't',
    QuickFix = 'q',
    Log4j = 'l',
    Iso8601 = 'i',
    Viewer = 'v',
    EpochSeconds = 's',
    EpochMillis = 'm',
    EpochMicros = 'u',
    EpochNanos = 'n',
};

inline constexpr std::size_t PREFIX_SEARCH_LIMIT = 256;

// A byte that is not a format letter gives nothing.
std::optional<PrefixFormat> prefix_format_of(std::uint8_t letter) noexcept;

// The direction a prefix's first marker gives: `<==`, `<-`, IN, Received, incoming (any case
// but for IN) are In; `==>`, `->`, OUT, Sent, outgoing are Out. Words count only whole (not the
// "IN" of "INFO"). Unknown when there is none.
Direction find_direction(ByteView prefix) noexcept;

// Reads prefixes by one format. Consecutive prefixes of a log mostly share their date, hour and
// minute, so the bytes of the last date and clock read to the minute are kept with their seconds
// since the epoch, and compared (two word loads) before any digit is read: on a match only the
// seconds, the fraction and the zone are left. The date alone is kept the same way, for logs
// whose sessions interleave out of order within a day. The direction is searched after the time first
// (where formats put their markers), then before it.
class PrefixParser {
public:
    explicit PrefixParser(PrefixFormat format) noexcept : format_(format) {}

    // The fields of one prefix; `direction` false leaves the direction Unknown unsearched. An
    // empty prefix gives an unmatched result (and does not decide Auto).
    PrefixFields parse(ByteView prefix, bool direction = true) noexcept;

    // Whether the time of the last parse carried no zone of its own (the caller's zone applies).
    bool naive() const noexcept { return naive_; }
    // The format in use: Auto until the first prefix that is not empty.
    PrefixFormat format() const noexcept { return format_; }

private:
    struct Time {
        bool shaped = false;  // the bytes have the format's shape
        std::optional<std::int64_t> ns;
        bool naive = true;
        const std::uint8_t* begin = nullptr;  // where the time's bytes are, when shaped
        const std::uint8_t* end = nullptr;
    };

    Time read_time(const std::uint8_t* begin, const std::uint8_t* end) noexcept;
    Time date_time_at(const std::uint8_t* p, const std::uint8_t* end, PrefixFormat format) noexcept;
    Time viewer_at(const std::uint8_t* p, const std::uint8_t* end) noexcept;
    void decide(const std::uint8_t* begin, const std::uint8_t* end) noexcept;
    // The Timestamp format's fields when the prefix begins with the date kept; false otherwise
    // (or when its time does not read), leaving the search to decide.
    bool parse_known_date(const std::uint8_t* begin, const std::uint8_t* end, bool direction, PrefixFields& fields) noexcept;
    // Whether the `size` bytes at p (8 to 16) are those kept; keep() keeps them with their seconds.
    bool cached(const std::uint8_t* p, std::size_t size) const noexcept;
    // find_direction of the bytes after a known date's time, [after, end), remembered for the
    // last few such tails of up to 16 bytes (`INFO  IN: ` and `INFO  OUT: ` take turns).
    Direction tail_direction(const std::uint8_t* after, const std::uint8_t* end) noexcept;
    void keep(const std::uint8_t* p, std::size_t size, std::int64_t seconds) noexcept;

    PrefixFormat format_;
    bool naive_ = true;
    std::uint64_t key_head_ = 0;  // the kept bytes' first eight and last eight (overlapping)
    std::uint64_t key_tail_ = 0;
    std::size_t key_size_ = 0;    // 0: nothing kept
    std::int64_t key_seconds_ = 0;
    std::uint64_t date_head_ = 0;  // the same for the last date read alone, and its days
    std::uint64_t date_tail_ = 0;
    std::size_t date_size_ = 0;
    std::int64_t date_days_ = 0;
    struct Tail {
        std::uint64_t ending = 0;
        std::uint64_t opening = 0;
        std::size_t size = ~std::size_t{0};  // none yet
        Direction direction = Direction::Unknown;
    };
    std::array<Tail, 4> tails_{};
    std::size_t next_tail_ = 0;
};

}  // namespace kavlo::logs
