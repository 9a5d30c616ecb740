// The prefix formats: date-times with their zones, epoch counts and direction markers, with no allocation.
#include "kavlo/logs/prefix_formats.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <limits>

#include "calendar.hpp"

namespace kavlo::logs {

namespace {

using kavlo::logs::calendar::days_from_civil;
using kavlo::logs::calendar::days_in_month;
using kavlo::logs::calendar::digits;
using kavlo::logs::calendar::is_digit;
using kavlo::logs::calendar::is_leap;

constexpr std::int64_t NS = 1'000'000'000;


// The value of two digits at `p`, or -1 when one of them is not a digit.
[[gnu::always_inline]] inline int two_digits(const std::uint8_t* p) noexcept {
    const unsigned tens = p[0] - unsigned{'0'};
    const unsigned ones = p[1] - unsigned{'0'};
    return tens > 9 || ones > 9 ? -1 : static_cast<int>(tens * 10 + ones);
}

// Leading spaces and one '[' (as in `[2023-12-18T10:11:12Z] `) before a prefix's time.
const std::uint8_t* skip_lead(const std::uint8_t* p, const std::uint8_t* end) noexcept {
    while (p < end && *p == ' ') ++p;
    if (p < end && *p == '[') ++p;
    return p;
}

// A clock HH:MM:SS with its optional fraction (after '.' or ',') and zone, as read at p.
struct Clock {
    int hour = 0, minute = 0, second = 0;
    std::int64_t nanos = 0;
    std::int64_t offset_seconds = 0;  // east of UTC
    bool naive = true;
};

// The seconds SS at p, then the optional fraction (after '.' or ',') and zone: fills the clock's
// seconds, nanos and zone and returns where they end, or null when the bytes are not that. A
// digit straight after the seconds is a longer number, not this clock.
[[gnu::always_inline]] inline const std::uint8_t* read_rest(const std::uint8_t* p, const std::uint8_t* end, Clock& c) noexcept {
    if (end - p < 2) return nullptr;
    c.second = two_digits(p);
    if (c.second < 0) return nullptr;
    const std::uint8_t* q = p + 2;
    if (q < end && (*q == '.' || *q == ',')) {
        const std::uint8_t* first = ++q;
        // Milliseconds, the common case: three digits, then no digit.
        if (end - first >= 3 && (end - first == 3 || !is_digit(first[3]))) {
            const unsigned a = first[0] - unsigned{'0'}, b = first[1] - unsigned{'0'}, d = first[2] - unsigned{'0'};
            if (a <= 9 && b <= 9 && d <= 9) {
                c.nanos = static_cast<std::int64_t>(a * 100 + b * 10 + d) * 1'000'000;
                q = first + 3;
                goto zone;
            }
        }
        const std::uint8_t* digits_end = first;
        while (digits_end < end && is_digit(*digits_end)) ++digits_end;
        if (digits_end == first) return nullptr;  // a mark with no digits
        // Past the ninth digit the fraction is truncated.
        const std::uint8_t* kept = digits_end - first > 9 ? first + 9 : digits_end;
        std::int64_t value = 0;
        for (; q < kept; ++q) value = value * 10 + (*q - '0');
        static constexpr std::int64_t SCALE[] = {1'000'000'000, 100'000'000, 10'000'000, 1'000'000, 100'000,
                                                 10'000,        1'000,       100,        10,        1};
        c.nanos = value * SCALE[kept - first];
        q = digits_end;
    } else if (q < end && is_digit(*q)) {
        return nullptr;
    }
zone:
    if (q < end && *q == 'Z') {
        c.naive = false;
        return q + 1;
    }
    if (q < end && (*q == '+' || *q == '-')) {
        const int sign = *q == '-' ? -1 : 1;
        int hours = -1;
        int minutes = -1;
        const std::uint8_t* after = q;
        if (end - q >= 6 && q[3] == ':') {  // +HH:MM
            hours = two_digits(q + 1);
            minutes = two_digits(q + 4);
            after = q + 6;
        } else if (end - q >= 5) {  // +HHMM
            hours = two_digits(q + 1);
            minutes = two_digits(q + 3);
            after = q + 5;
        }
        if (hours >= 0 && minutes >= 0 && hours <= 23 && minutes <= 59 && (after == end || !is_digit(*after))) {
            c.offset_seconds = sign * (hours * 3600 + minutes * 60);
            c.naive = false;
            return after;
        }
    }
    return q;
}

// The clock HH:MM:SS... at p (see read_rest), or null.
const std::uint8_t* read_clock(const std::uint8_t* p, const std::uint8_t* end, Clock& c) noexcept {
    if (end - p < 8 || p[2] != ':' || p[5] != ':') return nullptr;
    c.hour = two_digits(p);
    c.minute = two_digits(p + 3);
    if (c.hour < 0 || c.minute < 0) return nullptr;
    return read_rest(p + 6, end, c);
}

std::uint64_t word_at(const std::uint8_t* p) noexcept {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

// seconds * 1e9 + nanos, or nothing outside int64.
std::optional<std::int64_t> nanoseconds(std::int64_t seconds, std::int64_t nanos) noexcept {
    std::int64_t scaled = 0;
    std::int64_t total = 0;
    if (__builtin_mul_overflow(seconds, NS, &scaled) || __builtin_add_overflow(scaled, nanos, &total)) {
        return std::nullopt;
    }
    return total;
}

}  // namespace

std::optional<PrefixFormat> prefix_format_of(std::uint8_t letter) noexcept {
    switch (letter) {
        case 'a': case 't': case 'q': case 'l': case 'i': case 'v': case 's': case 'm': case 'u': case 'n':
            return static_cast<PrefixFormat>(letter);
        default:
            return std::nullopt;
    }
}

namespace {

// The bytes a marker can start with: 1 for '<', '-' and '=', 2 for letters; 3 for digits (which
// start none, but belong to words); 0 for the rest.
constexpr std::array<std::uint8_t, 256> MARKER_STARTS = [] {
    std::array<std::uint8_t, 256> classes{};
    classes['<'] = classes['-'] = classes['='] = 1;
    for (int c = 'a'; c <= 'z'; ++c) classes[static_cast<std::size_t>(c)] = classes[static_cast<std::size_t>(c - 32)] = 2;
    for (int c = '0'; c <= '9'; ++c) classes[static_cast<std::size_t>(c)] = 3;
    return classes;
}();

constexpr bool word_byte(std::uint8_t c) noexcept { return MARKER_STARTS[c] >= 2; }

// The n bytes at p as a little-endian number (a single load where the machine has one).
template <std::size_t N>
constexpr std::uint64_t bytes_word(const std::uint8_t* p) noexcept {
    std::uint64_t word = 0;
    for (std::size_t k = 0; k < N; ++k) word |= std::uint64_t{p[k]} << (8 * k);
    return word;
}

template <std::size_t N>
constexpr std::uint64_t text_word(const char (&text)[N + 1]) noexcept {
    std::uint64_t word = 0;
    for (std::size_t k = 0; k < N; ++k) word |= std::uint64_t{static_cast<std::uint8_t>(text[k])} << (8 * k);
    return word;
}

// Setting bit 5 of every byte lowers the letters of a word and leaves its digits as they are.
constexpr std::uint64_t FOLD = 0x2020202020202020u;

}  // namespace

Direction find_direction(ByteView prefix) noexcept {
    const std::uint8_t* p = prefix.data();
    const std::size_t size = prefix.size() < PREFIX_SEARCH_LIMIT ? prefix.size() : PREFIX_SEARCH_LIMIT;
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t kind = MARKER_STARTS[p[i]];
        if (kind == 0 || kind == 3) continue;
        const std::uint8_t c = p[i];
        const std::uint8_t next = i + 1 < size ? p[i + 1] : 0;
        if (kind == 1) {
            const std::uint8_t third = i + 2 < size ? p[i + 2] : 0;
            if (c == '<' && (next == '-' || (next == '=' && third == '='))) return Direction::In;
            if (c == '-' && next == '>') return Direction::Out;
            if (c == '=' && next == '=' && third == '>') return Direction::Out;
            continue;
        }
        if (i > 0 && word_byte(p[i - 1])) continue;
        std::size_t j = i + 1;
        while (j < size && word_byte(p[j])) ++j;
        const std::uint8_t* word = p + i;
        // The whole word against the markers of its length: IN and OUT as written, the rest in any case.
        switch (j - i) {
            case 2:
                if (bytes_word<2>(word) == text_word<2>("IN")) return Direction::In;
                break;
            case 3:
                if (bytes_word<3>(word) == text_word<3>("OUT")) return Direction::Out;
                break;
            case 4:
                if ((bytes_word<4>(word) | (FOLD & 0xFFFFFFFFu)) == text_word<4>("sent")) return Direction::Out;
                break;
            case 8: {
                const std::uint64_t folded = bytes_word<8>(word) | FOLD;
                if (folded == text_word<8>("received") || folded == text_word<8>("incoming")) return Direction::In;
                if (folded == text_word<8>("outgoing")) return Direction::Out;
                break;
            }
            default:
                break;
        }
        i = j - 1;
    }
    return Direction::Unknown;
}

bool PrefixParser::cached(const std::uint8_t* p, std::size_t size) const noexcept {
    return size == key_size_ && word_at(p) == key_head_ && word_at(p + size - 8) == key_tail_;
}

void PrefixParser::keep(const std::uint8_t* p, std::size_t size, std::int64_t seconds) noexcept {
    key_head_ = word_at(p);
    key_tail_ = word_at(p + size - 8);
    key_size_ = size;
    key_seconds_ = seconds;
}

namespace {

// Seconds since the epoch at the start of a minute, or nothing for an impossible date or clock.
std::optional<std::int64_t> minute_seconds(int year, int month, int day, int hour, int minute) noexcept {
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59) {
        return std::nullopt;
    }
    return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60;
}

// The instant of a minute's seconds and the rest of the clock; second 60 (a leap second) reads as
// the next minute's first.
std::optional<std::int64_t> instant(std::optional<std::int64_t> minute, const Clock& c) noexcept {
    if (!minute || c.second > 60) return std::nullopt;
    return nanoseconds(*minute + c.second - c.offset_seconds, c.nanos);
}

}  // namespace

PrefixParser::Time PrefixParser::date_time_at(const std::uint8_t* p, const std::uint8_t* end,
                                              PrefixFormat format) noexcept {
    Time time;
    const bool iso = end - p >= 11 && p[4] == '-' && p[7] == '-';
    std::size_t date_size = 0;
    if (iso) {
        if (format == PrefixFormat::QuickFix) return time;
        const std::uint8_t separator = p[10];
        if (format == PrefixFormat::Log4j ? separator != ' '
            : format == PrefixFormat::Iso8601 ? separator != 'T'
                                              : separator != 'T' && separator != ' ') {
            return time;
        }
        date_size = 10;
    } else {
        if (end - p < 9 || format == PrefixFormat::Log4j || format == PrefixFormat::Iso8601) return time;
        const std::uint8_t separator = p[8];
        if (format == PrefixFormat::QuickFix ? separator != '-'
                                             : separator != '-' && separator != 'T' && separator != ' ') {
            return time;
        }
        date_size = 8;
    }
    const std::uint8_t* clock_at = p + date_size + 1;
    if (end - clock_at < 8 || clock_at[2] != ':' || clock_at[5] != ':') return time;
    // The date, its separator and HH:MM: 14 or 16 bytes, all before the seconds.
    const std::size_t key = date_size + 6;
    std::optional<std::int64_t> minute;
    const bool hit = cached(p, key);
    if (hit) {
        minute = key_seconds_;
    } else {
        const int hour = two_digits(clock_at);
        const int minute_of_hour = two_digits(clock_at + 3);
        if (hour < 0 || minute_of_hour < 0) return time;
        if (date_size == date_size_ && word_at(p) == date_head_ && word_at(p + date_size - 8) == date_tail_) {
            if (hour <= 23 && minute_of_hour <= 59) minute = date_days_ * 86400 + hour * 3600 + minute_of_hour * 60;
        } else {
            const int year = digits(p, 4);
            const int month = two_digits(p + (iso ? 5 : 4));
            const int day = two_digits(p + (iso ? 8 : 6));
            if (year < 0 || month < 0 || day < 0) return time;
            minute = minute_seconds(year, month, day, hour, minute_of_hour);
            if (month >= 1 && month <= 12 && day >= 1 && day <= days_in_month(year, month)) {
                date_head_ = word_at(p);
                date_tail_ = word_at(p + date_size - 8);
                date_size_ = date_size;
                date_days_ = days_from_civil(year, month, day);
            }
        }
    }
    Clock clock;
    const std::uint8_t* after = read_rest(clock_at + 6, end, clock);
    if (after == nullptr) return time;
    if (!hit && minute) keep(p, key, *minute);
    time.shaped = true;
    time.naive = clock.naive;
    time.begin = p;
    time.end = after;
    time.ns = instant(minute, clock);
    return time;
}

PrefixParser::Time PrefixParser::viewer_at(const std::uint8_t* p, const std::uint8_t* end) noexcept {
    Time time;
    if (end - p < 11 || p[2] != '/' || p[5] != '/' || p[10] != ' ') return time;
    const int month = two_digits(p);
    const int day = two_digits(p + 3);
    const int year = digits(p + 6, 4);
    if (year < 0 || month < 0 || day < 0) return time;
    const std::uint8_t* clock_at = p + 10;
    while (clock_at < end && *clock_at == ' ') ++clock_at;
    Clock clock;
    const std::uint8_t* after = read_clock(clock_at, end, clock);
    if (after == nullptr) return time;
    time.shaped = true;
    time.naive = clock.naive;
    time.begin = p;
    time.end = after;
    time.ns = instant(minute_seconds(year, month, day, clock.hour, clock.minute), clock);
    return time;
}

namespace {

std::size_t digit_run(const std::uint8_t* p, const std::uint8_t* end) noexcept {
    std::size_t n = 0;
    while (p + n < end && is_digit(p[n])) ++n;
    return n;
}

// A count of `unit` nanoseconds at p, with an optional fraction after '.', as nanoseconds.
std::optional<std::int64_t> epoch_at(const std::uint8_t* p, const std::uint8_t* end, std::int64_t unit,
                                     bool& shaped) noexcept {
    const std::size_t run = digit_run(p, end);
    shaped = run > 0;
    if (!shaped || run > 19) return std::nullopt;
    std::int64_t count = 0;
    for (std::size_t i = 0; i < run; ++i) {
        if (__builtin_mul_overflow(count, 10, &count) || __builtin_add_overflow(count, p[i] - '0', &count)) {
            return std::nullopt;
        }
    }
    std::int64_t total = 0;
    if (__builtin_mul_overflow(count, unit, &total)) return std::nullopt;
    const std::uint8_t* q = p + run;
    if (q < end && *q == '.' && q + 1 < end && is_digit(q[1])) {
        std::int64_t scale = unit / 10;
        std::int64_t fraction = 0;
        for (++q; q < end && is_digit(*q); ++q) {
            fraction += (*q - '0') * scale;  // past the unit's precision the scale is 0: truncation
            scale /= 10;
        }
        if (__builtin_add_overflow(total, fraction, &total)) return std::nullopt;
    }
    return total;
}

constexpr std::int64_t unit_of(PrefixFormat format) noexcept {
    switch (format) {
        case PrefixFormat::EpochSeconds: return NS;
        case PrefixFormat::EpochMillis: return 1'000'000;
        case PrefixFormat::EpochMicros: return 1'000;
        default: return 1;
    }
}

}  // namespace

PrefixParser::Time PrefixParser::read_time(const std::uint8_t* begin, const std::uint8_t* end) noexcept {
    switch (format_) {
        case PrefixFormat::Auto:
        case PrefixFormat::Timestamp: {
            // The first candidate whose time reads wins; one of the shape that does not read is
            // kept as the answer only when no later candidate reads.
            Time first_shaped;
            const std::uint8_t* search_end = end - begin > static_cast<std::ptrdiff_t>(PREFIX_SEARCH_LIMIT)
                                                 ? begin + PREFIX_SEARCH_LIMIT
                                                 : end;
            for (const std::uint8_t* p = begin; p < search_end; ++p) {
                if (!is_digit(*p) || (p > begin && is_digit(p[-1]))) continue;
                Time time = date_time_at(p, end, PrefixFormat::Timestamp);
                if (time.ns) return time;
                if (time.shaped && !first_shaped.shaped) first_shaped = time;
            }
            return first_shaped;
        }
        case PrefixFormat::QuickFix:
        case PrefixFormat::Log4j:
        case PrefixFormat::Iso8601:
            return date_time_at(skip_lead(begin, end), end, format_);
        case PrefixFormat::Viewer:
            return viewer_at(skip_lead(begin, end), end);
        case PrefixFormat::EpochSeconds:
        case PrefixFormat::EpochMillis:
        case PrefixFormat::EpochMicros:
        case PrefixFormat::EpochNanos: {
            Time time;
            const std::uint8_t* lead = skip_lead(begin, end);
            time.ns = epoch_at(lead, end, unit_of(format_), time.shaped);
            time.naive = false;
            time.begin = lead;
            time.end = lead + digit_run(lead, end);
            return time;
        }
    }
    return {};
}

void PrefixParser::decide(const std::uint8_t* begin, const std::uint8_t* end) noexcept {
    format_ = PrefixFormat::Timestamp;
    if (read_time(begin, end).shaped) return;
    const std::uint8_t* lead = skip_lead(begin, end);
    if (viewer_at(lead, end).shaped) {
        format_ = PrefixFormat::Viewer;
        return;
    }
    // A count of today's era: 10 digits of seconds, 13 of milliseconds, 16 of microseconds or
    // 19 of nanoseconds, not followed by '-' or '/' (the start of some date).
    const std::size_t run = digit_run(lead, end);
    if (lead + run < end && (lead[run] == '-' || lead[run] == '/')) return;
    if (run == 10) {
        format_ = PrefixFormat::EpochSeconds;
    } else if (run == 13) {
        format_ = PrefixFormat::EpochMillis;
    } else if (run == 16) {
        format_ = PrefixFormat::EpochMicros;
    } else if (run == 19) {
        format_ = PrefixFormat::EpochNanos;
    }
}

[[gnu::always_inline]] inline bool PrefixParser::parse_known_date(const std::uint8_t* begin, const std::uint8_t* end, bool direction,
                                    PrefixFields& fields) noexcept {
    // The prefix starts with the date read last, then a separator the search takes after it.
    const std::size_t date_size = date_size_;
    if (date_size == 0 || static_cast<std::size_t>(end - begin) < date_size + 9) return false;
    if (word_at(begin) != date_head_ || word_at(begin + date_size - 8) != date_tail_) return false;
    const std::uint8_t* clock_at = begin + date_size + 1;
    // The date, its separator and HH:MM as kept (only a valid minute of this format is): the
    // minute's seconds without a digit read. Else they are read, and kept for the next prefix.
    std::int64_t minute_start;
    const std::size_t key = date_size + 6;
    if (cached(begin, key)) {
        if (clock_at[5] != ':') return false;
        minute_start = key_seconds_;
    } else {
        const std::uint8_t separator = begin[date_size];
        if (separator != 'T' && separator != ' ' && (separator != '-' || date_size != 8)) return false;
        if (clock_at[2] != ':' || clock_at[5] != ':') return false;
        const int hour = two_digits(clock_at);
        const int minute = two_digits(clock_at + 3);
        if (hour < 0 || minute < 0 || hour > 23 || minute > 59) return false;
        minute_start = date_days_ * 86400 + hour * 3600 + minute * 60;
        keep(begin, key, minute_start);
    }
    Clock clock;
    const std::uint8_t* after = read_rest(clock_at + 6, end, clock);
    if (after == nullptr || clock.second > 60) return false;
    const std::optional<std::int64_t> ns = nanoseconds(minute_start + clock.second - clock.offset_seconds, clock.nanos);
    if (!ns) return false;
    fields.matched = true;
    fields.time_ns = ns;
    naive_ = clock.naive;
    if (direction) fields.direction = tail_direction(after, end);
    return true;
}

Direction PrefixParser::tail_direction(const std::uint8_t* after, const std::uint8_t* end) noexcept {
    const auto size = static_cast<std::size_t>(end - after);
    if (size > 16) return find_direction(ByteView(after, size));
    // The tail as two words: its last eight bytes (with fewer than eight, the word that ends it
    // shifted to hold only its own bytes; the prefix holds a date and time before the tail, so
    // that word lies in the prefix) and, past eight, its first eight.
    std::uint64_t ending = word_at(end - 8);
    if (size < 8) {
        const unsigned drop = 8 * static_cast<unsigned>(8 - size);
        if constexpr (std::endian::native == std::endian::little) {
            ending = size == 0 ? 0 : ending >> drop;
        } else {
            ending = size == 0 ? 0 : ending << drop;
        }
    }
    const std::uint64_t opening = size > 8 ? word_at(after) : 0;
    for (const Tail& tail : tails_) {
        if (tail.size == size && tail.ending == ending && tail.opening == opening) return tail.direction;
    }
    const Direction found = find_direction(ByteView(after, size));
    tails_[next_tail_] = Tail{ending, opening, size, found};
    next_tail_ = (next_tail_ + 1) % tails_.size();
    return found;
}

PrefixFields PrefixParser::parse(ByteView prefix, bool direction) noexcept {
    PrefixFields fields;
    naive_ = true;
    if (prefix.empty()) return fields;
    const std::uint8_t* begin = prefix.data();
    const std::uint8_t* end = begin + prefix.size();
    if (format_ == PrefixFormat::Auto) [[unlikely]] decide(begin, end);
    // The common case of a log whose prefixes start with a date-time: the date the last prefix
    // held, its time read straight (what the search below finds first, as it would read it).
    if (format_ == PrefixFormat::Timestamp && parse_known_date(begin, end, direction, fields)) return fields;
    const Time time = read_time(begin, end);
    fields.matched = time.shaped;
    fields.time_ns = time.ns;
    naive_ = time.naive;
    if (direction) {
        if (time.shaped) {
            fields.direction = find_direction(ByteView(time.end, static_cast<std::size_t>(end - time.end)));
            if (fields.direction == Direction::Unknown) {
                fields.direction = find_direction(ByteView(begin, static_cast<std::size_t>(time.begin - begin)));
            }
        } else {
            fields.direction = find_direction(prefix);
        }
    }
    return fields;
}

}  // namespace kavlo::logs
