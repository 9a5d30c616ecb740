// Typed readings of FIX field values: strict text forms, exact ranges, no allocation.
#include "kavlo/logs/values.hpp"

#include <cerrno>
#include <cmath>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "calendar.hpp"

namespace kavlo::columns {

namespace {

using kavlo::logs::calendar::days_from_civil;
using kavlo::logs::calendar::days_in_month;
using kavlo::logs::calendar::digits;
using kavlo::logs::calendar::is_digit;
using kavlo::logs::calendar::is_leap;

struct Clock {
    int year, month, day, hour, minute, second;
    std::int64_t nanos;
};

bool valid_date(const Clock& c) noexcept {
    return c.month >= 1 && c.month <= 12 && c.day >= 1 && c.day <= days_in_month(c.year, c.month);
}

// Nanoseconds since the epoch of the clock's time on day `days` since 1970-01-01, or nothing
// outside int64 or for an impossible time.
std::optional<std::int64_t> instant_on(std::int64_t days, const Clock& c) noexcept {
    if (c.hour > 23 || c.minute > 59 || c.second > 60) return std::nullopt;
    // Four-digit years keep the seconds far inside int64; only the nanoseconds can leave it.
    const std::int64_t seconds = days * 86400 + c.hour * 3600 + c.minute * 60 + c.second;
    constexpr std::int64_t NS = 1'000'000'000;
    constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
    if (seconds > MAX / NS || (seconds == MAX / NS && c.nanos > MAX % NS)) return std::nullopt;
    // MIN / NS rounds towards zero: one second below it still reaches MIN with enough nanoseconds.
    if (seconds < MIN / NS - 1) return std::nullopt;
    if (seconds == MIN / NS - 1) {
        if (c.nanos < NS + MIN % NS) return std::nullopt;
        return (seconds + 1) * NS + (c.nanos - NS);
    }
    return seconds * NS + c.nanos;
}

// Nanoseconds since the epoch, or nothing outside int64 or for an impossible date or time.
std::optional<std::int64_t> instant(const Clock& c) noexcept {
    if (!valid_date(c)) return std::nullopt;
    return instant_on(days_from_civil(c.year, c.month, c.day), c);
}

// HH:MM:SS at p (8 bytes must be there), then an optional fraction after one of `marks`:
// fills the clock's time and returns the bytes read, or 0 when the text is not a time.
std::size_t read_time(const std::uint8_t* p, const std::uint8_t* end, bool comma_too, Clock& c) noexcept {
    if (end - p < 8 || p[2] != ':' || p[5] != ':') return 0;
    c.hour = digits(p, 2);
    c.minute = digits(p + 3, 2);
    c.second = digits(p + 6, 2);
    if (c.hour < 0 || c.minute < 0 || c.second < 0) return 0;
    c.nanos = 0;
    const std::uint8_t* q = p + 8;
    if (q < end && (*q == '.' || (comma_too && *q == ','))) {
        const std::uint8_t* first = ++q;
        // The first nine digits, scaled up to nanoseconds after; later ones are truncated.
        constexpr std::int64_t SCALES[] = {1'000'000'000, 100'000'000, 10'000'000, 1'000'000, 100'000,
                                           10'000, 1'000, 100, 10, 1};
        const std::uint8_t* nine = end - q > 9 ? q + 9 : end;
        std::int64_t fraction = 0;
        while (q < nine && is_digit(*q)) fraction = fraction * 10 + (*q++ - '0');
        c.nanos = fraction * SCALES[q - first];
        while (q < end && is_digit(*q)) ++q;
        if (q == first) return 0;  // a mark with no digits
    }
    return static_cast<std::size_t>(q - p);
}

// A prefix timestamp starting at p, or nothing.
std::optional<std::int64_t> prefix_time_at(const std::uint8_t* p, const std::uint8_t* end) noexcept {
    Clock c{};
    const std::uint8_t* time = nullptr;
    if (end - p >= 10 && p[4] == '-' && p[7] == '-') {  // ISO: YYYY-MM-DD then 'T' or ' '
        c.year = digits(p, 4);
        c.month = digits(p + 5, 2);
        c.day = digits(p + 8, 2);
        if (end - p < 11 || (p[10] != 'T' && p[10] != ' ')) return std::nullopt;
        time = p + 11;
    } else if (end - p >= 9) {  // compact: YYYYMMDD then '-', 'T' or ' '
        c.year = digits(p, 4);
        c.month = digits(p + 4, 2);
        c.day = digits(p + 6, 2);
        if (p[8] != '-' && p[8] != 'T' && p[8] != ' ') return std::nullopt;
        time = p + 9;
    } else {
        return std::nullopt;
    }
    if (c.year < 0 || c.month < 0 || c.day < 0) return std::nullopt;
    const std::size_t used = read_time(time, end, true, c);
    if (used == 0) return std::nullopt;
    // A digit straight after the seconds is a longer number, not this time.
    if (time + used < end && is_digit(time[used])) return std::nullopt;
    return instant(c);
}

// Splits an optional '-' from the text; false for an empty number.
bool sign(ByteView& text, bool& negative) noexcept {
    negative = !text.empty() && text[0] == '-';
    if (negative) text = text.subspan(1);
    return !text.empty();
}

}  // namespace

std::optional<std::int64_t> parse_int(ByteView text) noexcept {
    bool negative = false;
    if (!sign(text, negative)) return std::nullopt;
    // Eighteen digits stay below 10^18, inside int64 whatever their sign: no overflow check.
    if (text.size() <= 18) {
        std::int64_t value = 0;
        for (std::uint8_t c : text) {
            if (!is_digit(c)) return std::nullopt;
            value = value * 10 + (c - '0');
        }
        return negative ? -value : value;
    }
    // Accumulated negatively, so that INT64_MIN fits.
    std::int64_t value = 0;
    constexpr std::int64_t LOW = std::numeric_limits<std::int64_t>::min();
    for (std::uint8_t c : text) {
        if (!is_digit(c)) return std::nullopt;
        const int d = c - '0';
        if (value < (LOW + d) / 10) return std::nullopt;
        value = value * 10 - d;
    }
    if (negative) return value;
    if (value == LOW) return std::nullopt;
    return -value;
}

namespace {

// True when the text is '-'? digits with at most one '.' and at least one digit.
bool is_decimal_text(ByteView text) noexcept {
    std::size_t i = !text.empty() && text[0] == '-' ? 1 : 0;
    bool point = false;
    bool digit = false;
    for (; i < text.size(); ++i) {
        if (is_digit(text[i])) {
            digit = true;
        } else if (text[i] == '.' && !point) {
            point = true;
        } else {
            return false;
        }
    }
    return digit;
}

}  // namespace

namespace {

// The C library's strtod for the texts the exact path below does not take.
std::optional<double> parse_float_slow(ByteView text) noexcept {
    // Longer texts are refused rather than copied to the heap: no FIX value is a kilobyte of digits.
    char copy[1024];
    if (text.size() >= sizeof copy) return std::nullopt;
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    // strtod reads the locale's decimal point; the text is checked, so its one '.' is the point.
    const char* point = std::localeconv()->decimal_point;
    if (point != nullptr && point[0] != '\0' && point[0] != '.' && point[1] == '\0') {
        if (char* dot = std::strchr(copy, '.')) *dot = point[0];
    }
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(copy, &end);
    if (end != copy + text.size()) return std::nullopt;
    // Overflow has no double; an underflow ("0." and 400 zeros and "1") is the correctly rounded
    // tiny value or zero that strtod gives, not a failure.
    if (errno == ERANGE && std::fabs(value) > std::numeric_limits<double>::min()) return std::nullopt;
    return value;
}

}  // namespace

// A digit string of at most 19 significant digits whose value is below 2^53, with at most 22
// digits after the point, converts exactly: both the integer and the power of ten are exact
// doubles, and one correctly rounded division gives the nearest double. "1234.5" is 12345 / 10,
// "0.000125" is 125 / 10^6. Every other text goes to the C library's strtod, which rounds
// correctly as well. (std::from_chars for double would do both, but it needs a libstdc++ newer
// than the oldest systems the wheel installs on.)
std::optional<double> parse_float(ByteView text) noexcept {
    if (!is_decimal_text(text)) return std::nullopt;
    constexpr double POWERS_OF_TEN[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    std::size_t i = text[0] == '-' ? 1 : 0;
    std::uint64_t mantissa = 0;
    int significant = 0;
    int fraction = -1;  // -1 until the point
    for (; i < text.size(); ++i) {
        const std::uint8_t c = text[i];
        if (c == '.') {
            fraction = 0;
            continue;
        }
        if (fraction >= 0) ++fraction;
        if (significant > 0 || c != '0') ++significant;  // leading zeros do not count
        if (significant > 19) return parse_float_slow(text);
        mantissa = mantissa * 10 + (c - '0');
    }
    if (fraction < 0) fraction = 0;
    if (mantissa > (std::uint64_t{1} << 53) || fraction > 22) return parse_float_slow(text);
    const double value = static_cast<double>(mantissa) / POWERS_OF_TEN[fraction];
    return text[0] == '-' ? -value : value;
}

std::optional<Int128> parse_decimal(ByteView text) noexcept {
    if (!is_decimal_text(text)) return std::nullopt;
    bool negative = false;
    sign(text, negative);
    constexpr int SCALE = 10;
    constexpr int MAX_INTEGER_DIGITS = 38 - SCALE;
    Int128 value;
    int integer_digits = 0;
    int fraction_digits = -1;  // -1 until the point
    for (std::uint8_t c : text) {
        if (c == '.') {
            fraction_digits = 0;
            continue;
        }
        if (fraction_digits < 0) {
            if (integer_digits > 0 || c != '0') ++integer_digits;  // leading zeros do not count
            if (integer_digits > MAX_INTEGER_DIGITS) return std::nullopt;
            value.times_ten_plus(static_cast<unsigned>(c - '0'));
        } else if (fraction_digits < SCALE) {
            value.times_ten_plus(static_cast<unsigned>(c - '0'));
            ++fraction_digits;
        } else if (c != '0') {
            return std::nullopt;  // a digit the scale cannot hold
        }
    }
    for (int i = fraction_digits < 0 ? 0 : fraction_digits; i < SCALE; ++i) value.times_ten_plus(0);
    return negative ? -value : value;
}

std::optional<std::int64_t> parse_utc_timestamp(ByteView text, UtcDayCache& cache) noexcept {
    const std::uint8_t* p = text.data();
    const std::uint8_t* end = p + text.size();
    if (text.size() < 17 || p[8] != '-') return std::nullopt;
    std::uint64_t date;
    std::memcpy(&date, p, sizeof date);
    Clock c{};
    const std::size_t used = read_time(p + 9, end, false, c);
    if (used == 0 || p + 9 + used != end) return std::nullopt;
    if (date != cache.date) {
        c.year = digits(p, 4);
        c.month = digits(p + 4, 2);
        c.day = digits(p + 6, 2);
        if (c.year < 0 || c.month < 0 || c.day < 0 || !valid_date(c)) return std::nullopt;
        cache.date = date;
        cache.days = days_from_civil(c.year, c.month, c.day);
    }
    return instant_on(cache.days, c);
}

std::optional<bool> parse_bool(ByteView text) noexcept {
    if (text.size() != 1) return std::nullopt;
    if (text[0] == 'Y') return true;
    if (text[0] == 'N') return false;
    return std::nullopt;
}

std::optional<std::int64_t> parse_utc_timestamp(ByteView text) noexcept {
    const std::uint8_t* p = text.data();
    const std::uint8_t* end = p + text.size();
    if (text.size() < 17 || p[8] != '-') return std::nullopt;
    Clock c{};
    c.year = digits(p, 4);
    c.month = digits(p + 4, 2);
    c.day = digits(p + 6, 2);
    if (c.year < 0 || c.month < 0 || c.day < 0) return std::nullopt;
    const std::size_t used = read_time(p + 9, end, false, c);
    if (used == 0 || p + 9 + used != end) return std::nullopt;
    return instant(c);
}

std::optional<std::int64_t> parse_prefix_time(ByteView prefix) noexcept {
    const std::uint8_t* begin = prefix.data();
    const std::uint8_t* end = begin + prefix.size();
    const std::uint8_t* scan_end = prefix.size() > PREFIX_SCAN_LIMIT ? begin + PREFIX_SCAN_LIMIT : end;
    for (const std::uint8_t* p = begin; p < scan_end; ++p) {
        if (!is_digit(*p) || (p > begin && is_digit(p[-1]))) continue;
        if (std::optional<std::int64_t> time = prefix_time_at(p, end)) return time;
    }
    return std::nullopt;
}

}  // namespace kavlo::columns
