// The prefix formats: date-times with their zones, epoch counts and direction markers, with no allocation.
#include "kavlo/logs/prefix_formats.hpp"

#include <cstring>
#include <limits>

namespace kavlo::logs {

namespace {

constexpr std::int64_t NS = 1'000'000'000;

constexpr bool is_digit(std::uint8_t c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool is_letter(std::uint8_t c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_word(std::uint8_t c) noexcept { return is_digit(c) || is_letter(c); }
constexpr std::uint8_t lower(std::uint8_t c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<std::uint8_t>(c + 32) : c; }

// The value of `count` digits at `p`, or -1 when one of them is not a digit.
int digits(const std::uint8_t* p, int count) noexcept {
    int value = 0;
    for (int i = 0; i < count; ++i) {
        if (!is_digit(p[i])) return -1;
        value = value * 10 + (p[i] - '0');
    }
    return value;
}

constexpr bool is_leap(int year) noexcept { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) noexcept {
    constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : DAYS[month - 1];
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar, in 400-year eras of 146097
// days with March as the first month, so the leap day ends the year: 2000-03-01 is 11017.
std::int64_t days_from_civil(int year, int month, int day) noexcept {
    const int y = year - (month <= 2 ? 1 : 0);
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int year_of_era = y - era * 400;
    const int day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return static_cast<std::int64_t>(era) * 146097 + day_of_era - 719468;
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

// The clock at p, or null when the bytes are not one; returns where it ends. A digit straight
// after the seconds is a longer number, not this clock.
const std::uint8_t* read_clock(const std::uint8_t* p, const std::uint8_t* end, Clock& c) noexcept {
    if (end - p < 8 || p[2] != ':' || p[5] != ':') return nullptr;
    c.hour = digits(p, 2);
    c.minute = digits(p + 3, 2);
    c.second = digits(p + 6, 2);
    if (c.hour < 0 || c.minute < 0 || c.second < 0) return nullptr;
    const std::uint8_t* q = p + 8;
    if (q < end && (*q == '.' || *q == ',')) {
        const std::uint8_t* first = ++q;
        std::int64_t scale = NS / 10;
        while (q < end && is_digit(*q)) {
            c.nanos += (*q - '0') * scale;  // past the ninth digit the scale is 0: truncation
            scale /= 10;
            ++q;
        }
        if (q == first) return nullptr;  // a mark with no digits
    } else if (q < end && is_digit(*q)) {
        return nullptr;
    }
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
            hours = digits(q + 1, 2);
            minutes = digits(q + 4, 2);
            after = q + 6;
        } else if (end - q >= 5) {  // +HHMM
            hours = digits(q + 1, 2);
            minutes = digits(q + 3, 2);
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

Direction find_direction(ByteView prefix) noexcept {
    const std::uint8_t* p = prefix.data();
    const std::size_t size = prefix.size() < PREFIX_SEARCH_LIMIT ? prefix.size() : PREFIX_SEARCH_LIMIT;
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t c = p[i];
        const std::uint8_t next = i + 1 < size ? p[i + 1] : 0;
        const std::uint8_t third = i + 2 < size ? p[i + 2] : 0;
        if (c == '<') {
            if (next == '-' || (next == '=' && third == '=')) return Direction::In;
        } else if (c == '-') {
            if (next == '>') return Direction::Out;
        } else if (c == '=') {
            if (next == '=' && third == '>') return Direction::Out;
        } else if (is_letter(c) && (i == 0 || !is_word(p[i - 1]))) {
            std::size_t j = i + 1;
            while (j < size && is_word(p[j])) ++j;
            const std::size_t length = j - i;
            const std::uint8_t* word = p + i;
            if (length == 2 && word[0] == 'I' && word[1] == 'N') return Direction::In;
            if (length == 3 && std::memcmp(word, "OUT", 3) == 0) return Direction::Out;
            if (length == 4 || length == 8) {
                char folded[8];
                for (std::size_t k = 0; k < length; ++k) folded[k] = static_cast<char>(lower(word[k]));
                if (length == 4 && std::memcmp(folded, "sent", 4) == 0) return Direction::Out;
                if (length == 8 && std::memcmp(folded, "received", 8) == 0) return Direction::In;
                if (length == 8 && std::memcmp(folded, "incoming", 8) == 0) return Direction::In;
                if (length == 8 && std::memcmp(folded, "outgoing", 8) == 0) return Direction::Out;
            }
            i = j - 1;
        }
    }
    return Direction::Unknown;
}

std::optional<std::int64_t> PrefixParser::days_of(const std::uint8_t* date, std::size_t size, int year, int month,
                                                  int day) noexcept {
    if (size == date_size_ && std::memcmp(date, date_bytes_, size) == 0) return date_days_;
    if (year < 0 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
    date_days_ = days_from_civil(year, month, day);
    std::memcpy(date_bytes_, date, size);
    date_size_ = size;
    return date_days_;
}

namespace {

// A date (its days) and a clock as one instant, or nothing for an impossible time or one
// outside int64 nanoseconds. Second 60 (a leap second) reads as the next minute's first.
std::optional<std::int64_t> instant(std::optional<std::int64_t> days, const Clock& c) noexcept {
    if (!days || c.hour > 23 || c.minute > 59 || c.second > 60) return std::nullopt;
    const std::int64_t seconds = *days * 86400 + c.hour * 3600 + c.minute * 60 + c.second - c.offset_seconds;
    return nanoseconds(seconds, c.nanos);
}

}  // namespace

PrefixParser::Time PrefixParser::date_time_at(const std::uint8_t* p, const std::uint8_t* end,
                                              PrefixFormat format) noexcept {
    Time time;
    const bool iso = end - p >= 11 && p[4] == '-' && p[7] == '-';
    std::size_t date_size = 0;
    int year = 0, month = 0, day = 0;
    if (iso) {
        if (format == PrefixFormat::QuickFix) return time;
        const std::uint8_t separator = p[10];
        if (format == PrefixFormat::Log4j ? separator != ' '
            : format == PrefixFormat::Iso8601 ? separator != 'T'
                                              : separator != 'T' && separator != ' ') {
            return time;
        }
        year = digits(p, 4);
        month = digits(p + 5, 2);
        day = digits(p + 8, 2);
        date_size = 10;
    } else {
        if (end - p < 9 || format == PrefixFormat::Log4j || format == PrefixFormat::Iso8601) return time;
        const std::uint8_t separator = p[8];
        if (format == PrefixFormat::QuickFix ? separator != '-'
                                             : separator != '-' && separator != 'T' && separator != ' ') {
            return time;
        }
        year = digits(p, 4);
        month = digits(p + 4, 2);
        day = digits(p + 6, 2);
        date_size = 8;
    }
    if (year < 0 || month < 0 || day < 0) return time;
    Clock clock;
    if (read_clock(p + date_size + 1, end, clock) == nullptr) return time;
    time.shaped = true;
    time.naive = clock.naive;
    time.ns = instant(days_of(p, date_size, year, month, day), clock);
    return time;
}

PrefixParser::Time PrefixParser::viewer_at(const std::uint8_t* p, const std::uint8_t* end) noexcept {
    Time time;
    if (end - p < 11 || p[2] != '/' || p[5] != '/' || p[10] != ' ') return time;
    const int month = digits(p, 2);
    const int day = digits(p + 3, 2);
    const int year = digits(p + 6, 4);
    if (year < 0 || month < 0 || day < 0) return time;
    const std::uint8_t* clock_at = p + 10;
    while (clock_at < end && *clock_at == ' ') ++clock_at;
    Clock clock;
    if (read_clock(clock_at, end, clock) == nullptr) return time;
    time.shaped = true;
    time.naive = clock.naive;
    time.ns = instant(days_of(p, 10, year, month, day), clock);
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
            time.ns = epoch_at(skip_lead(begin, end), end, unit_of(format_), time.shaped);
            time.naive = false;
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

PrefixFields PrefixParser::parse(ByteView prefix, bool direction) noexcept {
    PrefixFields fields;
    naive_ = true;
    if (prefix.empty()) return fields;
    const std::uint8_t* begin = prefix.data();
    const std::uint8_t* end = begin + prefix.size();
    if (format_ == PrefixFormat::Auto) [[unlikely]] decide(begin, end);
    const Time time = read_time(begin, end);
    fields.matched = time.shaped;
    fields.time_ns = time.ns;
    naive_ = time.naive;
    if (direction) fields.direction = find_direction(prefix);
    return fields;
}

}  // namespace kavlo::logs
