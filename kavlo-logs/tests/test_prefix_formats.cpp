// The prefix formats of prefix_formats.hpp: a table of prefixes and the fields each format reads, against std::chrono.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kavlo/logs/prefix_formats.hpp"

namespace {

using kavlo::logs::Direction;
using kavlo::logs::PrefixFields;
using kavlo::logs::PrefixFormat;
using kavlo::logs::PrefixParser;

// The view borrows the string's bytes, so the string must outlive it. A literal passed in the
// tests becomes a temporary string that lasts to the end of the full expression, which is long
// enough for the parse call around it.
kavlo::logs::ByteView view(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Nanoseconds since the epoch of a UTC civil time, by std::chrono's calendar.
std::int64_t utc(int y, unsigned mo, unsigned d, int h, int mi, int s, std::int64_t nanos = 0) {
    using namespace std::chrono;
    // The date must exist in the calendar: nothing here checks ok(), so impossible dates in the
    // table are written as std::nullopt instead of going through this helper.
    const sys_days days{year{y} / month{mo} / day{d}};
    // The day count is widened to int64 before it is multiplied, since the calendar's own count
    // type may be narrower. For 2023-12-18 10:11:12 it is 19709 days * 86400 + 36672 = 1702894272
    // seconds, then scaled to nanoseconds.
    return (static_cast<std::int64_t>(days.time_since_epoch().count()) * 86400 + h * 3600 + mi * 60 + s) *
               1'000'000'000 + nanos;
}

constexpr std::int64_t HOUR = 3'600'000'000'000;

// One row: the format to force, the prefix to read and what a new parser must report for it.
struct Case {
    PrefixFormat format;
    std::string prefix;
    bool matched;
    // Empty together with matched == true means the shape was recognised but names no instant that
    // can be stored, as with month 13 or a count past int64.
    std::optional<std::int64_t> time;
    Direction direction;
    // True when the time carries no zone of its own; a Z, an offset or an epoch count makes it
    // false. It is compared only in rows that have a time, so in the others its value has no
    // effect.
    bool naive;
};

// The table is built on the first call and shared by reference afterwards. The direction column
// holds for unmatched rows too: "-> " has no time but still gives Out.
const std::vector<Case>& cases() {
    constexpr auto A = PrefixFormat::Auto;
    constexpr auto T = PrefixFormat::Timestamp;
    constexpr auto In = Direction::In;
    constexpr auto Out = Direction::Out;
    constexpr auto None = Direction::Unknown;
    // Offsets are subtracted to reach UTC: 10:11:12.123-0530 becomes 15:41:12.123, and +01:00
    // gives 09:11:12.123. Under Auto the epoch rows differ by length: 10 digits read as seconds,
    // 13 as milliseconds, 16 as microseconds and 19 as nanoseconds. The count 9223372037 fits
    // int64 as seconds but not once multiplied by 10^9.
    static const std::vector<Case> table = {
        // QuickFIX-style file logs, log4j-style, ISO 8601 with zones: the timestamp search.
        {A, "20231218-10:11:12.123 : ", true, utc(2023, 12, 18, 10, 11, 12, 123'000'000), None, true},
        {PrefixFormat::QuickFix, "20231218-10:11:12.123 : ", true, utc(2023, 12, 18, 10, 11, 12, 123'000'000), None, true},
        {A, "2026-03-02 09:00:00.000 INFO  IN: ", true, utc(2026, 3, 2, 9, 0, 0), In, true},
        {PrefixFormat::Log4j, "2026-03-02 09:00:00,5 INFO  OUT: ", true, utc(2026, 3, 2, 9, 0, 0, 500'000'000), Out, true},
        {A, "2026-03-02T10:11:12.123+01:00 ", true, utc(2026, 3, 2, 9, 11, 12, 123'000'000), None, false},
        {PrefixFormat::Iso8601, "2026-03-02T10:11:12.123-0530 ", true, utc(2026, 3, 2, 15, 41, 12, 123'000'000), None, false},
        {A, "[2026-03-02T10:11:12Z] Received ", true, utc(2026, 3, 2, 10, 11, 12), In, false},
        {T, "2026-03-02T10:11:12.123456789999Z ", true, utc(2026, 3, 2, 10, 11, 12, 123'456'789), None, false},
        {T, "seq 12 20231218-10:11:12 -> ", true, utc(2023, 12, 18, 10, 11, 12), Out, true},
        {T, "20240229-23:59:60 ", true, utc(2024, 3, 1, 0, 0, 0), None, true},  // a leap second
        // The viewer sample style: US month first, its arrows.
        {A, "04/10/2006  15:20:27:   <== ", true, utc(2006, 4, 10, 15, 20, 27), In, true},
        {PrefixFormat::Viewer, "04/10/2006 15:20:28:   ==> ", true, utc(2006, 4, 10, 15, 20, 28), Out, true},
        {PrefixFormat::Viewer, "13/10/2006  15:20:27: ", true, std::nullopt, None, true},  // month 13
        // Epoch counts in each unit.
        {A, "1700000000 ", true, 1'700'000'000 * 1'000'000'000LL, None, false},
        {PrefixFormat::EpochSeconds, "1700000000.25 -> ", true, 1'700'000'000'250'000'000LL, Out, false},
        {A, "1700000000123 ", true, 1'700'000'000'123'000'000LL, None, false},
        {A, "1700000000123456 sent ", true, 1'700'000'000'123'456'000LL, Out, false},
        {A, "1700000000123456789 | incoming ", true, 1'700'000'000'123'456'789LL, In, false},
        {PrefixFormat::EpochNanos, "99999999999999999999 ", true, std::nullopt, None, false},  // past int64
        {PrefixFormat::EpochSeconds, "9223372037 ", true, std::nullopt, None, false},
        // Failures: no time of the shape, impossible dates, a longer number, the wrong format.
        {A, "-> ", false, std::nullopt, Out, true},
        {T, "120231218-10:11:12 ", false, std::nullopt, None, true},
        {T, "20231318-10:11:12 ", true, std::nullopt, None, true},
        {T, "20231218-10:11 ", false, std::nullopt, None, true},
        {T, "20231218-24:00:00 ", true, std::nullopt, None, true},
        {PrefixFormat::QuickFix, "2023-12-18 10:11:12 ", false, std::nullopt, None, true},
        {PrefixFormat::Log4j, "20231218-10:11:12 ", false, std::nullopt, None, true},
        {PrefixFormat::Viewer, "2006-04-10 15:20:27 ", false, std::nullopt, None, true},
        {PrefixFormat::EpochMillis, "INFO ", false, std::nullopt, None, true},
        {A, "", false, std::nullopt, None, true},
        // Words count whole: the IN of INFO or the OUT of TIMEOUT is no marker.
        {T, "20231218-10:11:12 INFO TIMEOUT outgoing ", true, utc(2023, 12, 18, 10, 11, 12), Out, true},
        {T, "20231218-10:11:12 Incoming ", true, utc(2023, 12, 18, 10, 11, 12), In, true},
    };
    return table;
}

TEST(PrefixFormats, TableOfPrefixes) {
    for (const Case& c : cases()) {
        // A new parser for each row, so that neither a format settled by Auto nor a date kept from
        // an earlier row can influence this one.
        PrefixParser parser(c.format);
        const PrefixFields fields = parser.parse(view(c.prefix));
        // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed
        // prefix tells which row it was.
        EXPECT_EQ(fields.matched, c.matched) << c.prefix;
        EXPECT_EQ(fields.time_ns, c.time) << c.prefix;
        EXPECT_EQ(fields.direction, c.direction) << c.prefix;
        if (fields.time_ns) {
            EXPECT_EQ(parser.naive(), c.naive) << c.prefix;
        }
    }
}

// Auto is a state of the parser, not of one call: format() stays Auto until a prefix that is not
// empty settles it, and from then on the settled format reads everything.
TEST(PrefixFormats, AutoDecidesOnTheFirstPrefixAndKeepsIt) {
    PrefixParser parser(PrefixFormat::Auto);
    EXPECT_FALSE(parser.parse(view("")).matched);
    EXPECT_EQ(parser.format(), PrefixFormat::Auto);  // an empty prefix decides nothing
    EXPECT_TRUE(parser.parse(view("04/10/2006  15:20:27:   <== ")).matched);
    EXPECT_EQ(parser.format(), PrefixFormat::Viewer);
    // Later prefixes are read by the viewer style: an ISO time there is no match.
    EXPECT_FALSE(parser.parse(view("2026-03-02T10:11:12Z ")).matched);
    PrefixParser fallback(PrefixFormat::Auto);
    // This prefix holds no time at all, yet it still settles the format: Timestamp is what Auto
    // falls back to.
    fallback.parse(view("INFO -> "));
    EXPECT_EQ(fallback.format(), PrefixFormat::Timestamp);
}

// The order of the list matters, because each prefix is read with whatever the one before it left
// behind. A day's last second is followed by the next midnight, and the impossible 20231232 stands
// between two good dates that share its first six digits.
TEST(PrefixFormats, TheDateCacheNeverCarriesADateOver) {
    // Consecutive prefixes share a date or not; each reads as a fresh parser reads it.
    // Runs within one minute (the minute kept too) with every fraction and zone, and near-misses
    // of the kept bytes.
    const char* prefixes[] = {"20231218-10:11:12 ", "20231218-23:59:59 ", "20231219-00:00:00 ", "2023-12-19 00:00:01 ",
                              "20231232-00:00:00 ", "20231219-00:00:02 ", "12/19/2023 00:00:03 ",
                              "20231219-00:00:02.5 IN ", "20231219-00:00X03 ", "20231219 00:00:04.123 OUT ",
                              "20231219-00:00:05.1234 ", "20231219-00:00:06,123+01:00 ", "20231219-00:00:07.12a ",
                              "20231219-00:00:08.123Z -> ", "20231219-00:00:0", "20231219-00:00:61.123 ",
                              "20231219-00:01:09.123456789012 ", "20231219-00:01:10.", "20231219-00:01:11.1239 ",
                              "2023-12-19 00:00:12.345 INFO  IN: ", "2023-12-19 00:00:12.346 INFO  OUT: ",
                              "2023-12-19 00:00:12.347 INFO  IN: ", "2023-12-19 00:00:13.000 WARN  IN: ",
                              "2023-12-19 00:00:13.001 INFO  session OUT: ", "2023-12-19 00:00:13.002",
                              "2023-12-19 00:00:13.003 INFO  IN:", "2023-12-19 00:00:13.004 INFO  IN: ",
                              "2023-12-19 00:00:13.005 INFO  in: ", "2023-12-19 00:00:13.006 -> ",
                              "2023-12-19 00:00:13.007 <- ", "2023-12-19 00:00:13.008 INFO  OUT: ",
                              "2023-12-19 00:00:13.009 xx INFO  IN: ", "2023-12-19 00:00:13.010 OUT INFO  IN: "};
    // This parser lives through the whole list and gathers kept state, while the one made inside
    // the loop starts with none. Any difference between them therefore comes from what was kept.
    PrefixParser shared(PrefixFormat::Timestamp);
    // The month-first style needs a parser of its own, since the format is fixed at construction.
    PrefixParser viewer(PrefixFormat::Viewer);
    for (const char* prefix : prefixes) {
        PrefixParser fresh(PrefixFormat::Timestamp);
        const kavlo::logs::PrefixFields kept = shared.parse(view(prefix));
        const kavlo::logs::PrefixFields read = fresh.parse(view(prefix));
        EXPECT_EQ(kept.time_ns, read.time_ns) << prefix;
        EXPECT_EQ(kept.matched, read.matched) << prefix;
        EXPECT_EQ(kept.direction, read.direction) << prefix;
        // Compared even when no time was read, unlike in the table test. After the +01:00 prefix,
        // which has a zone, the malformed 00:00:07.12a must not leave the earlier zone state
        // showing.
        EXPECT_EQ(shared.naive(), fresh.naive()) << prefix;
    }
    EXPECT_EQ(viewer.parse(view("12/19/2023 00:00:03 ")).time_ns, utc(2023, 12, 19, 0, 0, 3));
    // Only the day differs from the line before, so a date wrongly reused would give a result
    // exactly 24 hours short.
    EXPECT_EQ(viewer.parse(view("12/20/2023 00:00:03 ")).time_ns, utc(2023, 12, 19, 0, 0, 3) + 24 * HOUR);
}

// Calls the marker search directly, without a time in front. IN and OUT count only in capitals,
// while the longer words count in either case. A letter or digit attached to a word spoils it, so
// "RECEIVED1 OUT" is Out, but an arrow needs no space around it, as "x<-y" shows. Where a spoiled
// word comes first, the search has to go on to the next one.
TEST(PrefixFormats, DirectionMarkers) {
    const std::pair<const char*, Direction> markers[] = {
        {"IN", Direction::In},         {"OUT:", Direction::Out},        {"<- ", Direction::In},
        {"-> ", Direction::Out},       {"<==", Direction::In},          {"==>", Direction::Out},
        {"Received", Direction::In},   {"SENT", Direction::Out},        {"incoming", Direction::In},
        {"Outgoing", Direction::Out},  {"in", Direction::Unknown},      {"INFO", Direction::Unknown},
        {"2023-12-18", Direction::Unknown}, {"x<-y", Direction::In},    {"LOGIN OUT", Direction::Out},
        {"RECEIVED1 OUT", Direction::Out}, {"9IN", Direction::Unknown}, {"IN9 sent", Direction::Out},
        {"sentx INCOMING", Direction::In}, {"Out", Direction::Unknown}, {"a-b <= 5", Direction::Unknown},
    };
    for (const auto& [text, direction] : markers) {
        EXPECT_EQ(kavlo::logs::find_direction(view(text)), direction) << text;
    }
}

}  // namespace
