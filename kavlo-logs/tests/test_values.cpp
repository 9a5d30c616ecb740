// The value parsers of values.hpp against simple reference readings (from_chars, strtod, std::chrono, digit strings).
#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>

#include "kavlo/logs/values.hpp"

namespace {

using kavlo::columns::Int128;
using kavlo::columns::ByteView;

// Pointer and length are passed, not a terminated string, so a zero byte is ordinary input. The
// string must outlive the view.
ByteView view(const std::string& text) { return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()); }

// Source of random test texts. Each test seeds its own, so a failing round comes back when the
// same build is run again, and a draw added to one test leaves the others' texts unchanged.
class Texts {
public:
    explicit Texts(std::uint64_t seed) : random_(seed) {}
    // Gives 0 to n - 1; n must not be zero, as it is the divisor.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(random_() % n); }

    // The length is drawn from 0 to max inclusive, so the result may be empty, and leading zeros
    // are as likely as other digits.
    std::string digits(std::size_t max) {
        std::string out;
        const std::size_t n = below(max + 1);
        for (std::size_t i = 0; i < n; ++i) out += static_cast<char>('0' + below(10));
        return out;
    }
    // The alphabet is measured with strlen, so it cannot contain a zero byte, and it must not be
    // empty when max is above zero.
    std::string from(const char* alphabet, std::size_t max) {
        std::string out;
        const std::size_t n = below(max + 1);
        const std::size_t size = std::strlen(alphabet);
        for (std::size_t i = 0; i < n; ++i) out += alphabet[below(size)];
        return out;
    }
    // '-'?, digits, sometimes a '.' and more digits; sometimes a stray byte put in.
    std::string decimal(std::size_t max_digits) {
        std::string text = below(3) == 0 ? "-" : "";
        text += digits(max_digits);
        // Both digit runs may be empty, so this also yields "", "-", "." and "-.", which the
        // parsers must refuse.
        if (below(2) == 0) text += "." + digits(max_digits);
        // The position may be either end as well as the middle. The eight bytes include '-', '.'
        // and '0', so the altered text is sometimes still a valid number; the reference decides,
        // not this generator.
        if (below(8) == 0) text.insert(below(text.size() + 1), 1, "+-.e xA0"[below(8)]);
        return text;
    }

private:
    std::mt19937_64 random_;
};

// The int64 a text stands for: '-'? digits, nothing else, in range.
std::optional<std::int64_t> reference_int(const std::string& text) {
    if (text.empty() || text == "-") return std::nullopt;
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // from_chars stops quietly at the first byte it cannot use, so "12x" would read as 12 without
    // the check on ptr. The error code covers values out of range and texts with no number at the
    // start, such as "+5".
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

TEST(Values, ParseIntIsFromChars) {
    Texts texts(11);
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        // Three sources: digit runs up to 21 long, which pass int64's 19 digits; short noise from
        // an alphabet with signs and spaces; and the first 16 digits of INT64_MAX with up to 4
        // more, which fall on both sides of the limit when 3 are added.
        switch (texts.below(3)) {
            case 0: text = (texts.below(2) ? "-" : "") + texts.digits(21); break;
            case 1: text = texts.from("0123456789-+ .x", 8); break;
            default: text = (texts.below(2) ? "-" : "") + std::string("9223372036854775") + texts.digits(4); break;
        }
        ASSERT_EQ(kavlo::columns::parse_int(view(text)), reference_int(text)) << '"' << text << '"';
    }
    // The lowest value has no positive counterpart in int64, so a parser that builds the magnitude
    // as a signed number and negates it at the end would fail here.
    EXPECT_EQ(kavlo::columns::parse_int(view("-9223372036854775808")), INT64_MIN);
    EXPECT_EQ(kavlo::columns::parse_int(view("9223372036854775807")), INT64_MAX);
    EXPECT_EQ(kavlo::columns::parse_int(view("9223372036854775808")), std::nullopt);
    EXPECT_EQ(kavlo::columns::parse_int(view("-9223372036854775809")), std::nullopt);
    EXPECT_EQ(kavlo::columns::parse_int(view("00023")), 23);
    EXPECT_EQ(kavlo::columns::parse_int(view("+5")), std::nullopt);
    EXPECT_EQ(kavlo::columns::parse_int(view("-")), std::nullopt);
}

// Whether a text is '-'? digits with at most one '.' and at least one digit.
bool decimal_text(const std::string& text) {
    // A minus sign is skipped only at the start; anywhere else the loop refuses it.
    std::size_t i = !text.empty() && text[0] == '-' ? 1 : 0;
    bool point = false, digit = false;
    for (; i < text.size(); ++i) {
        if (text[i] >= '0' && text[i] <= '9') {
            digit = true;
        } else if (text[i] == '.' && !point) {
            point = true;
        } else {
            return false;
        }
    }
    // Without this flag "-", "." and "-." would pass. One digit on either side of the point is
    // enough, so "23." and ".5" are accepted.
    return digit;
}

// strtod in the C locale (the tests never set one), on texts of the accepted form only.
std::optional<double> reference_float(const std::string& text) {
    // The form is checked first because strtod accepts more than the parser may: exponents, "inf",
    // hex, a plus sign and leading spaces. It also stops at a stray byte without reporting it.
    if (!decimal_text(text)) return std::nullopt;
    return std::strtod(text.c_str(), nullptr);
}

// Comparing bit patterns tells -0.0 from 0.0, which == treats as equal. The copy through memcpy
// avoids reading a double through a pointer to another type.
std::uint64_t bits(double value) {
    std::uint64_t out;
    std::memcpy(&out, &value, sizeof out);
    return out;
}

TEST(Values, ParseFloatIsStrtodCorrectlyRounded) {
    Texts texts(12);
    for (int round = 0; round < 50000; ++round) {
        // Up to 40 digits either side of the point keeps strtod far from overflow and underflow;
        // 15 to 20 digits cross the exact path's 2^53 and 19-digit bounds.
        const std::string text = texts.below(2) ? texts.decimal(texts.below(2) ? 40 : 20) : texts.decimal(8);
        const std::optional<double> got = kavlo::columns::parse_float(view(text));
        const std::optional<double> want = reference_float(text);
        // This has to be an ASSERT, since the lines below dereference both optionals once one is
        // known to hold a value.
        ASSERT_EQ(got.has_value(), want.has_value()) << '"' << text << '"';
        if (got) {
            ASSERT_EQ(bits(*got), bits(*want)) << '"' << text << "\" " << *got << " vs " << *want;
        }
    }
    // Values near rounding limits. 9007199254740993 is 2^53 + 1, halfway between two doubles, and
    // goes to the even one, 9007199254740992. With .5 after 2^53 the value lies below the halfway
    // point and rounds down to the same double.
    for (const char* text : {"9007199254740993", "9007199254740992.5", "0.1", "-0", "23.", ".5", "-0.25",
                             "1234567890123456789", "12345678901234567890", "0.0000000000000000000000001"}) {
        ASSERT_EQ(kavlo::columns::parse_float(view(text)), reference_float(text)) << text;
    }
    // The loop above compares with ==, which cannot see the sign of zero, so it is checked
    // separately.
    EXPECT_TRUE(std::signbit(*kavlo::columns::parse_float(view("-0"))));
    // Underflow is strtod's tiny value or zero, never a failure; overflow has no double.
    const std::string zeros(400, '0');
    // The first two are 10^-401 in size, below half the smallest subnormal, and become 0.0 and
    // -0.0. The third is 5 * 10^-321, which is still a nonzero subnormal.
    for (const std::string& text : {"0." + zeros + "1", "-0." + zeros + "1", "0." + std::string(320, '0') + "5"}) {
        const std::optional<double> got = kavlo::columns::parse_float(view(text));
        ASSERT_TRUE(got.has_value()) << text.size();
        EXPECT_EQ(bits(*got), bits(std::strtod(text.c_str(), nullptr))) << text.size();
    }
    // 10^400 is past the largest double, about 1.8 * 10^308. strtod would return infinity here, so
    // the expected result is written out instead of taken from the reference.
    EXPECT_EQ(kavlo::columns::parse_float(view("1" + std::string(400, '0'))), std::nullopt);
    for (const char* text : {"", "-", ".", "-.", "1e5", "inf", "nan", "+1", "1.2.3", " 1", "1 ", "0x10"}) {
        EXPECT_EQ(kavlo::columns::parse_float(view(text)), std::nullopt) << text;
    }
}

// The decimal string of a two's-complement 128-bit value, by long division in 32-bit limbs.
std::string decimal_of(const Int128& value) {
    bool negative = (value.high() >> 63) != 0;
    const Int128 magnitude = negative ? -value : value;
    // Most significant limb first, the order in which long division carries its remainder down.
    std::uint32_t limbs[4] = {static_cast<std::uint32_t>(magnitude.high() >> 32), static_cast<std::uint32_t>(magnitude.high()),
                              static_cast<std::uint32_t>(magnitude.low() >> 32), static_cast<std::uint32_t>(magnitude.low())};
    std::string digits;
    for (;;) {
        std::uint64_t remainder = 0;
        bool zero = true;
        for (std::uint32_t& limb : limbs) {
            // The remainder is at most 9, so this stays below 10 * 2^32 and the quotient by 10
            // always fits back into 32 bits.
            const std::uint64_t current = remainder << 32 | limb;
            limb = static_cast<std::uint32_t>(current / 10);
            remainder = current % 10;
            zero = zero && limb == 0;
        }
        // Each pass yields the lowest remaining digit, so digits are added at the front. The test
        // for zero comes afterwards, which is why the value 0 gives "0" and not an empty string.
        digits.insert(digits.begin(), static_cast<char>('0' + remainder));
        if (zero) break;
    }
    return (negative ? "-" : "") + digits;
}

// The text's value times 10^10 as a decimal string, or nothing: more than 28 integer digits
// (leading zeros aside), or a nonzero fraction digit past the tenth.
std::optional<std::string> reference_decimal(const std::string& text) {
    // This also rejects the empty text, so text[0] below exists.
    if (!decimal_text(text)) return std::nullopt;
    const bool negative = text[0] == '-';
    const std::string body = negative ? text.substr(1) : text;
    const std::size_t point = body.find('.');
    std::string integer = body.substr(0, point);
    std::string fraction = point == std::string::npos ? "" : body.substr(point + 1);
    // If the integer part is empty or all zeros the search returns npos, and the min turns that
    // into erasing everything: "000.5" leaves an empty integer part.
    integer.erase(0, std::min(integer.find_first_not_of('0'), integer.size()));
    if (integer.size() > 28) return std::nullopt;
    if (fraction.size() > 10) {
        // Digits past the tenth may be dropped only when all of them are zero; the scale is exact
        // and nothing is rounded.
        if (fraction.find_first_not_of('0', 10) != std::string::npos) return std::nullopt;
        fraction.resize(10);
    }
    // Padding to ten digits does the scaling: "1.25" becomes "1" + "2500000000" = 12500000000.
    fraction.resize(10, '0');
    std::string scaled = integer + fraction;
    // The limit of size() - 1 keeps the last digit, so a zero value ends as "0". There are at
    // least ten digits here, so the subtraction cannot wrap.
    scaled.erase(0, std::min(scaled.find_first_not_of('0'), scaled.size() - 1));
    // An integer has no negative zero, so "-0.0" is expected as "0".
    return (negative && scaled != "0" ? "-" : "") + scaled;
}

TEST(Values, ParseDecimalIsTheDigitsAtScaleTen) {
    Texts texts(13);
    for (int round = 0; round < 30000; ++round) {
        // Up to 32 digits on each side goes past the limits of 28 and 10, while up to 12 mostly
        // stays within them.
        std::string text = texts.decimal(texts.below(2) ? 32 : 12);
        // Adds zeros behind the fraction, to reach the case where digits past the tenth exist but
        // change nothing.
        if (texts.below(4) == 0 && text.find('.') != std::string::npos) text += std::string(texts.below(5), '0');
        const std::optional<Int128> got = kavlo::columns::parse_decimal(view(text));
        const std::optional<std::string> want = reference_decimal(text);
        ASSERT_EQ(got.has_value(), want.has_value()) << '"' << text << '"';
        if (got) {
            ASSERT_EQ(decimal_of(*got), *want) << '"' << text << '"';
        }
    }
    // The widest values: 28 integer and 10 fraction digits, 38 nines in all.
    const std::string nines = std::string(28, '9') + "." + std::string(10, '9');
    EXPECT_EQ(decimal_of(*kavlo::columns::parse_decimal(view(nines))), std::string(38, '9'));
    EXPECT_EQ(decimal_of(*kavlo::columns::parse_decimal(view("-" + nines))), "-" + std::string(38, '9'));
    EXPECT_EQ(kavlo::columns::parse_decimal(view("1" + nines)), std::nullopt);
    EXPECT_EQ(decimal_of(*kavlo::columns::parse_decimal(view("1.25000000000000"))), "12500000000");
    EXPECT_EQ(kavlo::columns::parse_decimal(view("1.00000000001")), std::nullopt);
    // Int128 words: 10^20 = 5 * 2^64 + 0x6BC75E2D63100000.
    Int128 big(1);
    // 10^19 still fits in the low word and 10^20 does not, so the last step must carry into the
    // high word.
    for (int i = 0; i < 20; ++i) big.times_ten_plus(0);
    EXPECT_EQ(big.high(), 5u);
    EXPECT_EQ(big.low(), 0x6BC75E2D63100000u);
    EXPECT_EQ((-Int128(1)).low(), ~std::uint64_t{0});
    EXPECT_EQ((-Int128(1)).high(), ~std::uint64_t{0});
    EXPECT_EQ(-(-big), big);
}

TEST(Values, ParseBoolIsYOrN) {
    // Every byte value is tried, including zero and those above 127.
    for (int c = 0; c < 256; ++c) {
        const std::string text(1, static_cast<char>(c));
        const std::optional<bool> want = c == 'Y' ? std::optional<bool>(true) : c == 'N' ? std::optional<bool>(false) : std::nullopt;
        EXPECT_EQ(kavlo::columns::parse_bool(view(text)), want) << c;
    }
    for (const char* text : {"", "YY", "NN", "Yes", "y", "n", "1", "0", "Y ", " N"}) {
        EXPECT_EQ(kavlo::columns::parse_bool(view(text)), std::nullopt) << text;
    }
}

// The fields are plain numbers and may name no real moment, such as month 13 or second 61;
// reference_instant decides which do.
struct Instant {
    int year, month, day, hour, minute, second;
    std::string fraction;  // digits, maybe empty
};

// Nanoseconds since the epoch by std::chrono's civil calendar, checked against int64's bounds
// written out: INT64_MAX ns is 9223372036 s + 854775807 ns, INT64_MIN is -9223372037 s +
// 145224192 ns.
std::optional<std::int64_t> reference_instant(const Instant& t) {
    using namespace std::chrono;
    const year_month_day date{year{t.year}, month{static_cast<unsigned>(t.month)}, day{static_cast<unsigned>(t.day)}};
    // ok() has to pass before the conversion to days below, whose result is not specified for an
    // impossible month. Second 60 is let through and simply counts on into the next minute.
    if (!date.ok() || t.hour > 23 || t.minute > 59 || t.second > 60) return std::nullopt;
    const std::int64_t seconds =
        static_cast<std::int64_t>(sys_days(date).time_since_epoch().count()) * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
    std::int64_t nanos = 0;
    // The fraction is cut to nine digits, then filled with zeros: "5" stands for 500000000 ns. It
    // is added forward from the whole second even before 1970, so half a second before the epoch
    // is -1 s + 500000000 ns.
    std::string nine = t.fraction.substr(0, 9);
    nine.resize(9, '0');
    for (char c : nine) nanos = nanos * 10 + (c - '0');
    if (seconds > 9223372036 || (seconds == 9223372036 && nanos > 854775807)) return std::nullopt;
    if (seconds < -9223372037 || (seconds == -9223372037 && nanos < 145224192)) return std::nullopt;
    // In this one second the product seconds * 10^9 is itself below INT64_MIN, although the sum
    // with nanos is in range. Counting up from INT64_MIN avoids the overflow: nanos of 145224192
    // gives exactly INT64_MIN.
    if (seconds == -9223372037) return INT64_MIN + (nanos - 145224192);
    return seconds * 1'000'000'000 + nanos;
}

std::string two(int value) {
    std::string out = std::to_string(value);
    return out.size() < 2 ? "0" + out : out;
}
std::string four(int value) {
    std::string out = std::to_string(value);
    // The size is compared first because 4 - out.size() is unsigned and would wrap to a huge count
    // for a longer number.
    return std::string(out.size() < 4 ? 4 - out.size() : 0, '0') + out;
}

// Each field can fall just outside its range: months 0 to 13, days 0 to 32, hours to 25, minutes
// and seconds to 61. One year in four comes from 1600 to 2399, which spans both ends of int64
// nanoseconds, in 1677 and 2262; the others stay between 1960 and 2059.
Instant random_instant(Texts& texts) {
    Instant t;
    t.year = texts.below(4) == 0 ? static_cast<int>(1600 + texts.below(800)) : static_cast<int>(1960 + texts.below(100));
    t.month = static_cast<int>(texts.below(14));
    t.day = static_cast<int>(texts.below(33));
    t.hour = static_cast<int>(texts.below(26));
    t.minute = static_cast<int>(texts.below(62));
    t.second = static_cast<int>(texts.below(62));
    t.fraction = texts.below(3) == 0 ? "" : texts.digits(12);
    if (t.fraction.empty() && texts.below(3) == 0) t.fraction = "0";
    return t;
}

std::string compact(const Instant& t, char separator = '-') {
    std::string out = four(t.year) + two(t.month) + two(t.day) + separator + two(t.hour) + ":" + two(t.minute) + ":" + two(t.second);
    // No point is written for an empty fraction, since a timestamp ending in '.' is refused.
    if (!t.fraction.empty()) out += "." + t.fraction;
    return out;
}

TEST(Values, ParseUtcTimestampIsTheCivilInstant) {
    Texts texts(14);
    for (int round = 0; round < 30000; ++round) {
        const Instant t = random_instant(texts);
        const std::string text = compact(t);
        ASSERT_EQ(kavlo::columns::parse_utc_timestamp(view(text)), reference_instant(t)) << text;
    }
    // Second 60 is the first second of the next minute; digits past the ninth are truncated.
    EXPECT_EQ(kavlo::columns::parse_utc_timestamp(view("20231231-23:59:60")),
              kavlo::columns::parse_utc_timestamp(view("20240101-00:00:00")));
    // The tenth digit is a 9, so rounding would give 2; truncation gives 1.
    EXPECT_EQ(kavlo::columns::parse_utc_timestamp(view("19700101-00:00:00.0000000019")), 1);
    EXPECT_EQ(kavlo::columns::parse_utc_timestamp(view("22620411-23:47:16.854775807")), INT64_MAX);
    EXPECT_EQ(kavlo::columns::parse_utc_timestamp(view("22620411-23:47:16.854775808")), std::nullopt);
    EXPECT_EQ(kavlo::columns::parse_utc_timestamp(view("16770921-00:12:43.145224192")), INT64_MIN);
    EXPECT_EQ(kavlo::columns::parse_utc_timestamp(view("16770921-00:12:43.145224191")), std::nullopt);
    for (const char* text : {"", "20231218-10:11:12.", "20231218-10:11:12,5", "20231218 10:11:12", "20231218-10:11:12Z",
                             "2023-12-18-10:11:12", "20231218-1:11:12", "20230229-10:11:12", "20231218-24:00:00"}) {
        EXPECT_EQ(kavlo::columns::parse_utc_timestamp(view(text)), std::nullopt) << text;
    }
}

TEST(Values, ParseUtcTimestampWithADayCacheReadsAsWithout) {
    // Runs of one date (as a batch's SendingTimes are), then a new date, valid or not: each text
    // read under the cache the texts before it left gives the uncached reading.
    Texts texts(16);
    // One cache serves all rounds, so each new date meets the day left by the round before.
    kavlo::columns::UtcDayCache cache;
    for (int round = 0; round < 3000; ++round) {
        Instant t = random_instant(texts);
        const std::size_t run = texts.below(12);
        for (std::size_t i = 0; i <= run; ++i) {
            std::string text = compact(t);
            // One text in twenty has a byte overwritten anywhere, so the date itself may be
            // damaged while the cache holds the undamaged one.
            if (texts.below(20) == 0) text[texts.below(text.size())] = "x9-:."[texts.below(5)];
            ASSERT_EQ(kavlo::columns::parse_utc_timestamp(view(text), cache), kavlo::columns::parse_utc_timestamp(view(text)))
                << text;
            // Only the hour and fraction change within a run. The date stays the same, which lets
            // the cache be used, and hours 24 and 25 must still be refused under it.
            t.hour = static_cast<int>(texts.below(26));
            t.fraction = texts.digits(texts.below(10));
        }
    }
    for (const char* text : {"20231218-10:11:12.", "20230229-10:11:12", "20231218-24:00:00", "22620411-23:47:16.854775808"}) {
        kavlo::columns::UtcDayCache warm;
        // Fills the cache with midnight of the same date, taken from the first eight characters.
        // 20230229 is no date and cannot fill it, hence the exception.
        ASSERT_TRUE(kavlo::columns::parse_utc_timestamp(view(std::string(text, 8) + "-00:00:00"), warm) ||
                    std::string(text).starts_with("20230229"));
        // A known day must not skip the later checks: the last text has a valid date but lies one
        // nanosecond past INT64_MAX.
        EXPECT_EQ(kavlo::columns::parse_utc_timestamp(view(text), warm), std::nullopt) << text;
    }
}

TEST(Values, ParsePrefixTimeFindsTheFirstTimestamp) {
    Texts texts(15);
    for (int round = 0; round < 5000; ++round) {
        // The surrounding alphabets hold no digits, so the stamp is the only candidate. An
        // impossible date must then give nothing, as the reference does.
        const Instant t = random_instant(texts);
        // Text without digits around one timestamp in either date form, with '.' or ','.
        const std::string before = texts.from("abc :[]<-", 12);
        const std::string after = texts.below(2) ? " : " : texts.from("abc :]", 6);
        std::string stamp = texts.below(2) ? compact(t, " -T"[texts.below(3)])
                                           : four(t.year) + "-" + two(t.month) + "-" + two(t.day) + " T"[texts.below(2)] +
                                                 two(t.hour) + ":" + two(t.minute) + ":" + two(t.second) +
                                                 (t.fraction.empty() ? "" : (texts.below(2) ? "." : ",") + t.fraction);
        const std::string prefix = before + stamp + after;
        ASSERT_EQ(kavlo::columns::parse_prefix_time(view(prefix)), reference_instant(t)) << prefix;
    }
    // The first candidate that reads wins; a digit run's middle is never a start.
    EXPECT_EQ(kavlo::columns::parse_prefix_time(view("id 7 20231218-10:11:12 20240101-00:00:00")),
              kavlo::columns::parse_utc_timestamp(view("20231218-10:11:12")));
    // The run has nine digits; reading from its second digit would give a valid date, and that is
    // what must not happen.
    EXPECT_EQ(kavlo::columns::parse_prefix_time(view("120231218-10:11:12")), std::nullopt);
    EXPECT_EQ(kavlo::columns::parse_prefix_time(view("20231218-10:11:123")), std::nullopt);
    // The spaces fill the scan limit exactly, so the timestamp starts just beyond it and is not
    // found.
    EXPECT_EQ(kavlo::columns::parse_prefix_time(view(std::string(kavlo::columns::PREFIX_SCAN_LIMIT, ' ') + "20231218-10:11:12")),
              std::nullopt);
}

}  // namespace
