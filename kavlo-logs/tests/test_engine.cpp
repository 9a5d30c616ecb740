// The log engine's record rules as properties over generated, mutated FIX logs, in the SOH, "|" and "^A" forms.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "log_records.hpp"

namespace {

using namespace kavlo::logs::checks;
using kavlo::logs::GARBLE_PIECE;
using kavlo::logs::MAX_PREFIX;

const std::vector<std::string> DELIMITERS = {"", "|", "^A"};  // "" is SOH itself

// A valid frame around `body` (fields with SOH, from 35= on): BodyLength and CheckSum right.
std::string frame(const std::string& begin_string, const std::string& body) {
    const std::string head = "8=" + begin_string + "\x01" + "9=" + std::to_string(body.size()) + "\x01" + body;
    unsigned sum = 0;
    for (unsigned char c : head) sum += c;
    char checksum[16];
    std::snprintf(checksum, sizeof checksum, "10=%03u\x01", sum % 256);
    return head + checksum;
}

// A frame whose BodyLength says `declared` whatever the body holds, its CheckSum right over
// the bytes as written: what a log that mended a message by hand may hold.
std::string frame_declaring(const std::string& begin_string, const std::string& body, std::size_t declared) {
    const std::string head = "8=" + begin_string + "\x01" + "9=" + std::to_string(declared) + "\x01" + body;
    unsigned sum = 0;
    for (unsigned char c : head) sum += c;
    char checksum[16];
    std::snprintf(checksum, sizeof checksum, "10=%03u\x01", sum % 256);
    return head + checksum;
}

// Every SOH of `text` replaced by `delimiter` (none for an empty one).
std::string with_delimiter(const std::string& text, const std::string& delimiter) {
    if (delimiter.empty()) return text;
    std::string out;
    for (char c : text) {
        if (c == '\x01') {
            out += delimiter;
        } else {
            out += c;
        }
    }
    return out;
}

// Timestamped FIX log lines with valid checksums, then mutated: cuts, stray "8=FIX", line
// breaks, junk, flipped bytes. Values never hold "|" or "^", so that in a stand-in form only
// the mutations' junk can look like a delimiter.
class LogMaker {
public:
    explicit LogMaker(std::uint64_t seed) : random_(seed) {}

    std::size_t below(std::size_t n) { return static_cast<std::size_t>(random_() % n); }
    bool chance(std::size_t one_in) { return below(one_in) == 0; }

    std::string prefix() {
        char text[64];
        const int h = static_cast<int>(below(24)), m = static_cast<int>(below(60)), s = static_cast<int>(below(60));
        switch (below(6)) {
            case 0: std::snprintf(text, sizeof text, "20231218-%02d:%02d:%02d.%03d : ", h, m, s, static_cast<int>(below(1000))); break;
            case 1: std::snprintf(text, sizeof text, "2023-12-18 %02d:%02d:%02d,%03d INFO ", h, m, s, static_cast<int>(below(1000))); break;
            case 2: std::snprintf(text, sizeof text, "%02d:%02d:%02d : ", h, m, s); break;
            case 3: std::snprintf(text, sizeof text, "[session %d] ", static_cast<int>(below(9))); break;
            case 4: text[0] = '\0'; break;
            default: std::snprintf(text, sizeof text, "<- "); break;
        }
        return text;
    }

    std::string word(std::size_t max) {
        static const char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.-_ ";
        std::string out;
        const std::size_t n = 1 + below(max);
        for (std::size_t i = 0; i < n; ++i) out += ALPHABET[below(sizeof ALPHABET - 1)];
        return out;
    }

    std::string message() {
        static const char* const BEGINS[] = {"FIX.4.2", "FIX.4.4", "FIXT.1.1", "FIX.4.0"};
        static const char* const TYPES[] = {"0", "A", "D", "8", "W", "AE"};
        std::string body = std::string("35=") + TYPES[below(6)] + "\x01";
        body += "34=" + std::to_string(1 + below(100000)) + "\x01" + "49=SENDER\x01" + "56=TARGET\x01";
        body += "52=20231218-10:11:12.123\x01";
        const std::size_t fields = below(6);
        for (std::size_t i = 0; i < fields; ++i) body += std::to_string(11 + below(9000)) + "=" + word(12) + "\x01";
        if (chance(6)) {
            // A data field whose value holds what would end or begin a frame elsewhere.
            std::string data = word(6) + (chance(2) ? "\n" : "") + (chance(2) ? "8=FIX.4.2" : "") + "\x01" + word(4);
            body += "95=" + std::to_string(data.size()) + "\x01" + "96=" + data + "\x01";
        }
        return frame(BEGINS[below(4)], body);
    }

    std::string line() {
        switch (below(10)) {
            case 0: return word(40);                              // a line of text
            case 1: return prefix() + message() + message();      // two messages on one line
            case 2: return prefix() + "8=FIX.4.2 garbled " + word(10);
            case 3: return near_miss();
            default: return prefix() + message();
        }
    }

    // A line that is one message but for one fault, which repair reads: its final SOH left out,
    // or a BodyLength off with a CheckSum right; now and then with a prefix, or both faults.
    std::string near_miss() {
        std::string m = message();
        if (chance(2)) {
            m.pop_back();
        } else {
            const std::size_t soh = m.find('\x01');
            const std::size_t value = soh + 3;
            const std::size_t end = m.find('\x01', value);
            const std::string body = m.substr(end + 1, m.size() - 7 - end - 1);
            m = frame_declaring(m.substr(2, soh - 2), body, body.size() + 1 + below(40) - (chance(2) ? below(body.size() + 1) : 0));
            if (chance(8)) m.pop_back();
        }
        return chance(6) ? prefix() + m : m;
    }

    std::string junk() {
        static const char BYTES[] = "\x01\n\r8=FIX.|^A9 ab";
        std::string out;
        const std::size_t n = 1 + below(8);
        for (std::size_t i = 0; i < n; ++i) out += BYTES[below(sizeof BYTES - 1)];
        return out;
    }

    void mutate(std::string& text) {
        const std::size_t at = below(text.size() + 1);
        switch (below(7)) {
            case 0: text.erase(at, 1 + below(20)); break;
            case 1: text.insert(at, chance(2) ? "8=FIX" : "8=FIX.4.4\x01" "9="); break;
            case 2: text.insert(at, chance(2) ? "\n" : "\r\n"); break;
            case 3: text.insert(at, junk()); break;
            case 4:
                if (at < text.size()) text[at] = static_cast<char>(text[at] ^ (1 + below(255)));
                break;
            case 5: text.resize(at); break;
            default: text.insert(at, "8=FI"); break;
        }
    }

    // A log in the SOH form: lines with "\n" or "\r\n", the last maybe unterminated, mutated.
    std::string log() {
        std::string text;
        const std::size_t lines = 1 + below(8);
        for (std::size_t i = 0; i < lines; ++i) {
            text += line();
            if (i + 1 < lines || chance(2)) text += chance(4) ? "\r\n" : "\n";
        }
        const std::size_t mutations = below(4);
        for (std::size_t i = 0; i < mutations; ++i) mutate(text);
        return text;
    }

    // The same log in a delimiter's form, sometimes with raw junk (SOH bytes, parts of the
    // delimiter) put in afterwards.
    std::string log(const std::string& delimiter) {
        std::string text = with_delimiter(log(), delimiter);
        if (!delimiter.empty() && chance(3)) text.insert(below(text.size() + 1), junk());
        return text;
    }

    // Chunk sizes for one feed: tiny, small, or mixed with larger ones.
    std::vector<std::size_t> chunk_sizes() {
        std::vector<std::size_t> sizes;
        const std::size_t n = 1 + below(6);
        for (std::size_t i = 0; i < n; ++i) {
            switch (below(3)) {
                case 0: sizes.push_back(1 + below(3)); break;
                case 1: sizes.push_back(1 + below(40)); break;
                default: sizes.push_back(1 + below(400)); break;
            }
        }
        return sizes;
    }

private:
    std::mt19937_64 random_;
};

std::string label(const std::string& delimiter, bool strict, const std::string& input) {
    return std::string("delimiter \"") + (delimiter.empty() ? "SOH" : delimiter) + "\" strict=" + (strict ? "1" : "0") +
           " input \"" + printable(input) + "\"";
}

// What the generated logs gave, so that a generator that stopped making some kind of record
// shows up as a failure rather than as properties that hold for want of cases.
struct Tally {
    std::size_t messages = 0;
    std::size_t repaired[kavlo::logs::REPAIR_COUNT] = {};
    std::size_t prefixed = 0;
    std::size_t no_reason = 0;
    std::size_t reasons[kavlo::message::GARBLED_REASON_COUNT] = {};

    void add(const std::vector<Record>& records) {
        for (const Record& r : records) {
            if (r.message) {
                ++messages;
                prefixed += !r.prefix.empty();
                if (r.repaired) ++repaired[static_cast<unsigned>(*r.repaired)];
            } else if (r.reason) {
                ++reasons[static_cast<unsigned>(*r.reason)];
            } else {
                ++no_reason;
            }
        }
    }
    void expect_variety(bool repairs = false) const {
        EXPECT_GT(messages, 1000u);
        for (std::size_t count : repaired) {
            if (repairs) {
                EXPECT_GT(count, 10u);
            } else {
                EXPECT_EQ(count, 0u);
            }
        }
        EXPECT_GT(prefixed, 500u);
        EXPECT_GT(no_reason, 10u);
        using kavlo::message::GarbledReason;
        for (GarbledReason reason : {GarbledReason::missing_begin_string, GarbledReason::malformed_begin_string,
                                     GarbledReason::body_length_mismatch, GarbledReason::checksum_mismatch}) {
            EXPECT_GT(reasons[static_cast<unsigned>(reason)], 10u) << kavlo::message::reason_name(reason);
        }
    }
};

constexpr int ROUNDS = 300;

// (a) However the input is cut in chunks, the records are those of one feed.
TEST(LogEngine, RecordsNeverDependOnChunking) {
    LogMaker maker(1);
    Tally tally;
    Tally repaired_tally;  // of the rounds read with repair
    for (const std::string& delimiter : DELIMITERS) {
        for (bool strict : {false, true}) {
            for (int round = 0; round < ROUNDS; ++round) {
                const std::string input = maker.log(delimiter);
                Options options{delimiter, strict, maker.below(3) == 0 ? std::uint64_t{1000} : std::uint64_t{0}, !maker.chance(4), {}};
                options.repair = round % 2 == 1;
                const std::vector<Record> whole = run(input, options);
                (options.repair ? repaired_tally : tally).add(whole);
                for (int cut = 0; cut < 3; ++cut) {
                    const std::vector<std::size_t> sizes = maker.chunk_sizes();
                    ASSERT_EQ(check_same(run(input, options, sizes), whole), "") << label(delimiter, strict, input);
                }
                const std::vector<std::size_t> bytewise = {1};
                ASSERT_EQ(check_same(run(input, options, bytewise), whole), "") << label(delimiter, strict, input);
            }
        }
    }
    tally.expect_variety();
    repaired_tally.expect_variety(true);
}

// (b) With strict, garble is input bytes, each prefix the input right in front of its message,
// and the records' ranges tile the input exactly.
TEST(LogEngine, StrictRecordsTileTheInput) {
    LogMaker maker(2);
    for (const std::string& delimiter : DELIMITERS) {
        for (int round = 0; round < 2 * ROUNDS; ++round) {
            const std::string input = maker.log(delimiter);
            const std::uint64_t start = maker.chance(2) ? 0 : 1 + maker.below(1u << 20);
            Options options{delimiter, true, start, maker.chance(2), {}};
            options.repair = maker.chance(2);
            const std::vector<std::size_t> sizes = maker.chunk_sizes();
            const std::vector<Record> records = run(input, options, sizes);
            ASSERT_EQ(check_tiling(input, delimiter, records, start), "")
                << label(delimiter, true, input) << "\n" << describe(records);
        }
    }
}

// Without strict, the records are the strict ones with each garble split in lines, their line
// breaks dropped and empty lines gone.
TEST(LogEngine, WithoutStrictEachGarbleLineIsARecord) {
    LogMaker maker(3);
    for (const std::string& delimiter : DELIMITERS) {
        for (int round = 0; round < 2 * ROUNDS; ++round) {
            const std::string input = maker.log(delimiter);
            Options options{delimiter, true, 0, maker.chance(2), {}};
            options.repair = maker.chance(2);
            const std::vector<Record> strict_records = run(input, options);
            options.strict = false;
            const std::vector<std::size_t> sizes = maker.chunk_sizes();
            ASSERT_EQ(check_same(run(input, options, sizes), split_in_lines(strict_records, delimiter)), "")
                << label(delimiter, false, input);
        }
    }
}

// (c) A joined garble ends where "8=FIX" begins, so none holds one past its first byte.
TEST(LogEngine, NoGarbleHoldsABeginStringPastItsFirstByte) {
    LogMaker maker(4);
    for (const std::string& delimiter : DELIMITERS) {
        for (bool strict : {false, true}) {
            for (int round = 0; round < ROUNDS; ++round) {
                const std::string input = maker.log(delimiter);
                Options options{delimiter, strict, 0, true, {}};
                options.repair = maker.chance(2);
                const std::vector<std::size_t> sizes = maker.chunk_sizes();
                const std::vector<Record> records = run(input, options, sizes);
                ASSERT_EQ(check_no_begin_in_garble(records), "") << label(delimiter, strict, input);
            }
        }
    }
}

// (d) A stand-in form gives the records of its translation fed as SOH, with offsets mapped back
// and garble and prefixes of the input's own bytes.
TEST(LogEngine, StandInFormsGiveTheSohRecordsMapped) {
    LogMaker maker(5);
    for (const std::string& delimiter : {std::string("|"), std::string("^A")}) {
        for (bool strict : {false, true}) {
            for (int round = 0; round < ROUNDS; ++round) {
                const std::string input = maker.log(delimiter);
                const std::uint64_t start = maker.chance(2) ? 0 : 77;
                const bool line_start = maker.chance(2);
                const std::vector<std::size_t> sizes = maker.chunk_sizes();
                const bool repair = maker.chance(2);
                const std::vector<Record> stand_in = run(input, {delimiter, strict, start, line_start, {}, repair}, sizes);
                const std::vector<Record> soh =
                    run(translate(input, delimiter).text, {"", strict, start, line_start, {}, repair});
                ASSERT_EQ(check_mapped(input, delimiter, stand_in, soh, start), "")
                    << label(delimiter, strict, input) << "\nstand-in:\n" << describe(stand_in) << "SOH:\n" << describe(soh);
            }
        }
    }
}

// A garble run far longer than MAX_PREFIX hands its lines out early without strict; the
// records stay those of one feed and of the strict records split in lines, and the message
// behind the run still gets its prefix.
TEST(LogEngine, LongGarbleRunsKeepTheirRecords) {
    LogMaker maker(6);
    for (const std::string& delimiter : DELIMITERS) {
        std::string log;
        while (log.size() < 3 * MAX_PREFIX) log += maker.word(200) + (maker.chance(3) ? "\r\n" : "\n");
        log += std::string(MAX_PREFIX + 10, 'x') + "\n";  // a line too long to be a prefix, then a short one
        log += "12:00:01 : " + maker.message() + "\ntrailing";
        const std::string input = with_delimiter(log, delimiter);
        Options options{delimiter, true, 0, true, {}};
        const std::vector<Record> strict_records = run(input, options);
        ASSERT_EQ(check_tiling(input, delimiter, strict_records, 0), "");
        ASSERT_EQ(strict_records.size(), 3u);  // the run, the message, the trailing line
        EXPECT_EQ(strict_records[1].prefix, "12:00:01 : ");
        options.strict = false;
        const std::vector<Record> lines = split_in_lines(strict_records, delimiter);
        for (const std::vector<std::size_t>& sizes : {std::vector<std::size_t>{}, std::vector<std::size_t>{4096, 333, 70000},
                                                      std::vector<std::size_t>{65536}}) {
            EXPECT_EQ(check_same(run(input, options, sizes), lines), "") << "delimiter \"" << delimiter << "\"";
        }
    }
}

// A garble longer than a piece is cut at the multiples of GARBLE_PIECE that lie more than a
// prefix before its end, whatever the chunks: a 3.5 MiB NUL run and a 2.3 MiB line, each
// between messages, give pieces that end at multiples, and the message after them keeps its
// prefix. The pieces are a reference cut of the one-piece records.
TEST(LogEngine, LongGarbleIsCutAtFixedOffsets) {
    LogMaker maker(8);
    const std::string message = maker.message();
    std::string log = "09:00 " + message + "\n";
    log += std::string(3 * GARBLE_PIECE + GARBLE_PIECE / 2, '\0');
    log += "\n10:00 " + message + "\n";
    log += std::string(2 * GARBLE_PIECE + 300 * 1024, 'y') + "\n11:00 " + message;
    // A line that ends just past a multiple: the cut must wait for MAX_PREFIX + 1 more bytes.
    // The "z" line runs from past its first multiple to exactly MAX_PREFIX bytes after its second.
    log += "\n";
    const std::size_t second = (log.size() / GARBLE_PIECE + 2) * GARBLE_PIECE;
    log += std::string(second + MAX_PREFIX - log.size(), 'z') + "\n12:00 " + message;
    for (const bool strict : {false, true}) {
        const Options options{"", strict, 0, true, {}};
        const std::vector<Record> whole = run(log, options);
        std::size_t garble_bytes = 0;
        for (const Record& r : whole) {
            if (r.message) continue;
            garble_bytes += r.bytes.size();
            const std::uint64_t end = r.offset + r.bytes.size();
            EXPECT_LE(r.bytes.size(), GARBLE_PIECE + MAX_PREFIX + 2) << describe(r);
            // A piece that ends inside a line ends at a multiple.
            if (end < log.size() && log[end] != '\n' && log[end] != '\r' && log.compare(end, 5, "8=FIX") != 0 &&
                log.compare(end, 6, "10:00 ") != 0 && log.compare(end, 6, "12:00 ") != 0 && log.compare(end, 6, "11:00 ") != 0) {
                EXPECT_EQ(end % GARBLE_PIECE, 0u) << describe(r);
            }
        }
        EXPECT_GT(garble_bytes, 7 * GARBLE_PIECE);
        // Without strict the "z" line is a record of its own, cut at its first multiple only: the
        // second lies MAX_PREFIX bytes before its end. (With strict its garble runs on past it.)
        for (const Record& r : whole) {
            if (!strict && !r.message && r.offset == second) ADD_FAILURE() << "cut at the second multiple: " << r.offset;
        }
        std::size_t messages = 0;
        for (const Record& r : whole) {
            if (!r.message) continue;
            ++messages;
            EXPECT_EQ(r.prefix.size(), 6u) << describe(r);
        }
        EXPECT_EQ(messages, 4u);
        for (const std::vector<std::size_t>& sizes : {std::vector<std::size_t>{65536}, std::vector<std::size_t>{1 << 20},
                                                      std::vector<std::size_t>{777777, 3333}}) {
            EXPECT_EQ(check_same(run(log, options, sizes), whole), "") << "strict " << strict;
        }
    }
}

// A frame that cannot end before the input does: at the end it is garble with no reason up to
// the next "8=FIX", and a fresh scan finds the valid frame behind, with its prefix.
TEST(LogEngine, WaitingFrameAtTheEndIsGarbleUpToTheNextBeginString) {
    const std::string valid = frame("FIX.4.2", "35=0\x01" "34=2\x01");
    const std::string input = "8=FIX.4.2\x01" "9=500\x01" "35=0\x01" "junk\nfoo " + valid + "tail";
    for (bool strict : {false, true}) {
        const std::vector<Record> records = run(input, {"", strict, 0, true, {}});
        ASSERT_EQ(records.size(), 3u) << describe(records);
        EXPECT_FALSE(records[0].message);
        EXPECT_EQ(records[0].reason, std::nullopt);
        EXPECT_EQ(records[0].bytes, strict ? "8=FIX.4.2\x01" "9=500\x01" "35=0\x01" "junk\n" : "8=FIX.4.2\x01" "9=500\x01" "35=0\x01" "junk");
        EXPECT_TRUE(records[1].message);
        EXPECT_EQ(records[1].prefix, "foo ");
        EXPECT_EQ(records[1].bytes, valid);
        EXPECT_EQ(records[2].bytes, "tail");
    }
}

// Where a prefix comes from: the garble's bytes after its last line break, or all of it at the
// start of a line, never text opening with "8=FIX" nor text longer than MAX_PREFIX.
TEST(LogEngine, PrefixRules) {
    const std::string m = frame("FIX.4.4", "35=A\x01" "98=0\x01" "108=30\x01");
    const auto first_message = [](const std::vector<Record>& records) {
        for (const Record& r : records) {
            if (r.message) return r;
        }
        return Record{};
    };
    EXPECT_EQ(first_message(run("12:00:01 : " + m, {"", false, 0, true, {}})).prefix, "12:00:01 : ");
    EXPECT_EQ(first_message(run("12:00:01 : " + m, {"", false, 0, true, {}})).offset, 11u);
    // Not known to start a line: the text in front is garble, not a prefix.
    const std::vector<Record> mid_line = run("12:00:01 : " + m, {"", false, 5, false, {}});
    ASSERT_EQ(mid_line.size(), 2u);
    EXPECT_EQ(mid_line[0].bytes, "12:00:01 : ");
    EXPECT_EQ(mid_line[0].offset, 5u);
    EXPECT_EQ(mid_line[1].prefix, "");
    EXPECT_EQ(mid_line[1].offset, 16u);
    // After a line break a line starts wherever the input started.
    EXPECT_EQ(first_message(run("x\nT " + m, {"", true, 0, false, {}})).prefix, "T ");
    // Text opening with "8=FIX" stays garble.
    const std::vector<Record> begin = run("a\n8=FIX junk " + m, {"", true, 0, true, {}});
    ASSERT_EQ(begin.size(), 3u) << describe(begin);
    EXPECT_EQ(begin[1].bytes, "8=FIX junk ");
    EXPECT_EQ(begin[2].prefix, "");
    // A prefix of exactly MAX_PREFIX bytes is taken, one byte more is not.
    const std::string longest(MAX_PREFIX, 'p');
    EXPECT_EQ(first_message(run("\n" + longest + m, {"", true, 0, true, {}})).prefix, longest);
    EXPECT_EQ(first_message(run("\n" + longest + "p" + m, {"", true, 0, true, {}})).prefix, "");
    // In a stand-in form the prefix is of the input's bytes, the frame translated.
    const Record translated = first_message(run("a|b " + with_delimiter(m, "|"), {"|", true, 0, true, {}}));
    EXPECT_EQ(translated.prefix, "a|b ");
    EXPECT_EQ(translated.bytes, m);
}

// The checks themselves catch records that are off: a byte dropped, an offset moved.
TEST(LogEngine, ChecksCatchBrokenRecords) {
    const std::string m = frame("FIX.4.2", "35=0\x01");
    const std::string input = "junk\n12:00 " + m + "tail";
    std::vector<Record> records = run(input, {"", true, 0, true, {}});
    ASSERT_EQ(check_tiling(input, "", records, 0), "");
    ASSERT_EQ(records.size(), 3u);
    std::vector<Record> shorter = records;
    shorter[2].bytes.pop_back();
    EXPECT_NE(check_tiling(input, "", shorter, 0), "");
    std::vector<Record> moved = records;
    moved[1].offset += 1;
    EXPECT_NE(check_tiling(input, "", moved, 0), "");
    const std::string piped = with_delimiter(input, "|");
    std::vector<Record> stand_in = run(piped, {"|", true, 0, true, {}});
    EXPECT_EQ(check_mapped(piped, "|", stand_in, records, 0), "");
    stand_in[2].offset -= 1;
    stand_in[2].bytes = piped.substr(stand_in[2].offset);
    EXPECT_NE(check_mapped(piped, "|", stand_in, records, 0), "");
    std::vector<Record> joined = records;
    joined[0].bytes = "8=FIX 8=FIX";
    EXPECT_NE(check_no_begin_in_garble(joined), "");
}

// (e) Repair changes whole lines only, each into its own frame; never a record without it.
TEST(LogEngine, RepairChangesOnlyWholeLines) {
    LogMaker maker(7);
    for (const std::string& delimiter : DELIMITERS) {
        for (int round = 0; round < ROUNDS; ++round) {
            const std::string input = maker.log(delimiter);
            const std::uint64_t start = maker.chance(2) ? 0 : 500;
            Options options{delimiter, false, start, maker.chance(3) != 0, {}};
            const std::vector<Record> plain = run(input, options);
            options.repair = true;
            const std::vector<std::size_t> sizes = maker.chunk_sizes();
            const std::vector<Record> repaired = run(input, options, sizes);
            ASSERT_EQ(check_repairs(input, delimiter, plain, repaired, start, options.line_start), "")
                << label(delimiter, false, input) << "\n" << describe(repaired);
        }
    }
}

// The near misses of real logs, and what repair leaves alone, in every form and chunking.
TEST(LogEngine, RepairCases) {
    using kavlo::logs::Repair;
    const std::string m = frame("FIX.4.2", "35=0\x01");
    const std::string unended = m.substr(0, m.size() - 1);
    const std::string long_body = frame_declaring("FIX.4.4", "35=D\x01" "49=A\x01" "56=B\x01", 40);
    const std::string bad_sum = unended.substr(0, unended.size() - 1) + (unended.back() == '9' ? "0" : "9");
    struct Case {
        const char* name;
        std::string input;
        std::vector<std::optional<Repair>> messages;  // the messages read with repair, in order
    };
    const std::vector<Case> cases = {
        {"missing final delimiter, then a line", unended + "\n" + m + "\n", {Repair::missing_final_delimiter, std::nullopt}},
        {"missing final delimiter at the end", m + "\r\n" + unended, {std::nullopt, Repair::missing_final_delimiter}},
        {"BodyLength too long", long_body + "\n" + m, {Repair::body_length_mismatch, std::nullopt}},
        {"BodyLength too long at the end", "text\n" + long_body, {Repair::body_length_mismatch}},
        {"BodyLength too short", frame_declaring("FIX.4.2", "35=0\x01" "58=hello\x01", 3) + "\n", {Repair::body_length_mismatch}},
        {"checksum wrong", bad_sum + "\n" + m, {std::nullopt}},
        {"two frames on a line", unended + m + "\n", {std::nullopt}},
        {"a frame behind the line's frame", long_body + m + "\n", {std::nullopt}},
        {"a prefix in front", "12:00 : " + unended + "\n", {}},
        {"text behind", unended + " x\n", {}},
        {"both faults", long_body.substr(0, long_body.size() - 1) + "\n", {}},
        {"BodyLength right, other fault", frame_declaring("FIX.4.2", "58=x\x01", 5) + "\n", {}},
    };
    for (const Case& c : cases) {
        for (const std::string& delimiter : DELIMITERS) {
            const std::string input = with_delimiter(c.input, delimiter);
            for (bool strict : {false, true}) {
                for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{0}}) {
                    const std::vector<std::size_t> sizes = {chunk};
                    std::vector<std::optional<Repair>> found;
                    for (const Record& r : run(input, {delimiter, strict, 0, true, {}, true}, sizes)) {
                        if (r.message) found.push_back(r.repaired);
                    }
                    EXPECT_EQ(found, c.messages) << c.name << " " << label(delimiter, strict, input);
                    std::size_t plain = 0;
                    for (const Record& r : run(input, {delimiter, strict, 0, true, {}}, sizes)) plain += r.message;
                    std::size_t expected = 0;
                    for (const auto& r : c.messages) expected += !r;
                    EXPECT_EQ(plain, expected) << c.name << ": without repair";
                }
            }
        }
    }
    // The frame of a repaired message: the line and its SOH; the line as written, BodyLength kept.
    const std::vector<Record> records = run(unended + "\n" + long_body + "\n", {"|", false, 0, true, {}, true});
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].bytes, m);
    EXPECT_EQ(records[1].bytes, long_body);
    EXPECT_EQ(records[1].offset, m.size());
}

// A line longer than the frame limit is never repaired, and its search stops at twice the limit.
TEST(LogEngine, LongLinesAreNotRepaired) {
    const std::string body = "35=0\x01" "58=" + std::string(kavlo::message::DEFAULT_MAX_FRAME_SIZE, 'x') + "\x01";
    const std::string big = frame("FIX.4.2", body);
    for (const std::string& line : {big.substr(0, big.size() - 1), frame_declaring("FIX.4.2", body, 5)}) {
        const std::vector<std::size_t> sizes = {65536};
        for (const Record& r : run(line + "\n" + frame("FIX.4.2", "35=0\x01"), {"", false, 0, true, {}, true}, sizes)) {
            EXPECT_FALSE(r.repaired);
        }
    }
}

// A sink that says stop stops the feed: nothing more reaches it.
TEST(LogEngine, SinkCanStop) {
    struct StopAtFirst {
        int calls = 0;
        bool message(std::uint64_t, kavlo::logs::ByteView, kavlo::message::RawMessage&&) { return ++calls > 1; }
        bool garble(std::uint64_t, kavlo::logs::ByteView, std::optional<kavlo::logs::GarbledReason>) {
            return ++calls > 1;
        }
        bool text(std::uint64_t, kavlo::logs::ByteView) { return ++calls > 1; }
        bool repaired(std::uint64_t, kavlo::message::RawMessage&&, kavlo::logs::Repair) { return ++calls > 1; }
    };
    const std::string m = frame("FIX.4.2", "35=0\x01");
    const std::string input = m + m + m;
    kavlo::logs::LogEngine engine({}, false, 0, true);
    StopAtFirst sink;
    EXPECT_FALSE(engine.feed(kavlo::logs::ByteView(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()), sink));
    EXPECT_EQ(sink.calls, 1);
}

}  // namespace

namespace {

// past_last_break a byte at a time from the end: the rule it states.
std::size_t past_last_break_bytewise(const std::string& data, bool final) {
    for (std::size_t i = data.size(); i-- > 0;) {
        if (data[i] == '\n') return i + 1;
        if (data[i] == '\r' && (i + 1 < data.size() || final)) return i + 1;
    }
    return 0;
}

}  // namespace

// The search reads words from the end: breaks in every place of a word and of the bytes in
// front of the words, one or two of them, and a "\r" last, find what the byte rule finds.
TEST(Engine, LastLineBreakIsFoundWhereverItSits) {
    const std::string breaks[] = {"\n", "\r", "\r\n"};
    for (std::size_t size = 0; size <= 26; ++size) {
        for (std::size_t at = 0; at <= size; ++at) {
            for (const std::string& first : breaks) {
                for (const std::string& last : {std::string(), std::string("\r"), std::string("\n")}) {
                    std::string data(size, 'x');
                    if (at < size) data.replace(at, first.size() > size - at ? size - at : first.size(), first);
                    data += last;
                    for (bool final : {false, true}) {
                        const kavlo::message::ByteView view(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
                        ASSERT_EQ(kavlo::logs::past_last_break(view, final), past_last_break_bytewise(data, final))
                            << size << ' ' << at << ' ' << final;
                    }
                }
            }
        }
    }
}
