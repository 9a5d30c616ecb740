// Log records of the engine collected as values, and the checks they must pass, shared by the engine tests and the fuzz target.
//
// Each check returns an empty string when it holds and a description of the first failure
// otherwise, so that a GoogleTest test can print it and the fuzz target can abort on it. The
// checks lean on nothing of the engine but its sink interface: input extents are recomputed
// from the input itself, and the stand-in forms are translated here by one replace of the
// whole input (leftmost first, never overlapping), the rule translator.hpp states.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kavlo/logs/engine.hpp"
#include "kavlo/message/framing.hpp"

namespace kavlo::logs::checks {

using kavlo::message::GarbledReason;

// One record as the sink saw it. A message's `bytes` are its frame (translated, for a stand-in
// form); a garble's are input bytes.
struct Record {
    bool message = false;
    std::uint64_t offset = 0;
    std::string prefix;  // messages only
    std::string bytes;
    std::optional<GarbledReason> reason;  // garble only
    bool text = false;                    // a text record (bytes of a line that look like no FIX)
    std::optional<Repair> repaired;       // a repaired message: why
    friend bool operator==(const Record&, const Record&) = default;
};

inline std::string text_of(ByteView view) { return std::string(reinterpret_cast<const char*>(view.data()), view.size()); }

// A printable form of bytes for failure messages: SOH as "^", other control bytes as "\xNN".
inline std::string printable(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c == 0x01) {
            out += '^';
        } else if (c < 0x20 || c >= 0x7F) {
            static const char HEX[] = "0123456789abcdef";
            out += "\\x";
            out += HEX[c >> 4];
            out += HEX[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

inline std::string describe(const Record& r) {
    std::string out = r.message ? "message@" : r.text ? "text@" : "garble@";
    out += std::to_string(r.offset);
    if (r.message) {
        out += " prefix=\"" + printable(r.prefix) + "\"";
        if (r.repaired) out += " repaired=" + std::string(repair_name(*r.repaired));
    } else if (!r.text) {
        out += " reason=";
        out += r.reason ? std::string(kavlo::message::reason_name(*r.reason)) : std::string("none");
    }
    out += " bytes=\"" + printable(r.bytes) + "\"";
    return out;
}

inline std::string describe(const std::vector<Record>& records) {
    std::string out;
    for (const Record& r : records) out += "  " + describe(r) + "\n";
    return out;
}

// A sink that keeps every record, copying the views (valid only during the call).
struct Collector {
    std::vector<Record> records;

    bool message(std::uint64_t offset, ByteView prefix, kavlo::message::RawMessage&& m) {
        records.push_back({true, offset, text_of(prefix), text_of(m.bytes().view()), std::nullopt, false, std::nullopt});
        return true;
    }
    bool repaired(std::uint64_t offset, kavlo::message::RawMessage&& m, Repair reason) {
        records.push_back({true, offset, std::string(), text_of(m.bytes().view()), std::nullopt, false, reason});
        return true;
    }
    bool garble(std::uint64_t offset, ByteView data, std::optional<GarbledReason> reason) {
        records.push_back({false, offset, std::string(), text_of(data), reason, false, std::nullopt});
        return true;
    }
    bool text(std::uint64_t offset, ByteView data) {
        records.push_back({false, offset, std::string(), text_of(data), std::nullopt, true, std::nullopt});
        return true;
    }
};

struct Options {
    std::string delimiter;  // empty for SOH
    bool strict = false;
    std::uint64_t start = 0;
    bool line_start = true;
    std::vector<std::uint32_t> extra_length_tags;
    bool repair = false;
};

// The records of `input` fed in chunks of the given sizes, cycled (none, or a zero size: one
// chunk). Each chunk is its own heap block of exactly its size, so that a read past a chunk's
// end is a sanitizer report rather than a read of the next one.
inline std::vector<Record> run(const std::string& input, const Options& options,
                               std::span<const std::size_t> chunk_sizes = {}) {
    const ByteView delimiter(reinterpret_cast<const std::uint8_t*>(options.delimiter.data()), options.delimiter.size());
    LogEngine engine(options.extra_length_tags, options.strict, options.start, options.line_start, delimiter,
                     options.repair);
    Collector collector;
    std::size_t at = 0;
    std::size_t turn = 0;
    while (at < input.size()) {
        std::size_t size = chunk_sizes.empty() ? 0 : chunk_sizes[turn++ % chunk_sizes.size()];
        if (size == 0 || size > input.size() - at) size = input.size() - at;
        const std::unique_ptr<std::uint8_t[]> chunk(new std::uint8_t[size]);
        std::memcpy(chunk.get(), input.data() + at, size);
        engine.feed(ByteView(chunk.get(), size), collector);
        at += size;
    }
    engine.finish(collector);
    return std::move(collector.records);
}

// One replace of the whole input: the translated stream and, for each of its positions (and
// its end), the input position it comes from. An empty delimiter is SOH itself: the identity.
struct Translation {
    std::string text;
    std::vector<std::size_t> input_at;  // text.size() + 1 entries
    std::vector<std::ptrdiff_t> text_at;  // input.size() + 1 entries; -1 inside a replaced delimiter
};

inline Translation translate(const std::string& input, const std::string& delimiter) {
    Translation t;
    t.text_at.assign(input.size() + 1, -1);
    std::size_t i = 0;
    while (i < input.size()) {
        t.text_at[i] = static_cast<std::ptrdiff_t>(t.text.size());
        t.input_at.push_back(i);
        if (!delimiter.empty() && input.compare(i, delimiter.size(), delimiter) == 0) {
            t.text.push_back('\x01');
            i += delimiter.size();
        } else {
            t.text.push_back(input[i++]);
        }
    }
    t.text_at[input.size()] = static_cast<std::ptrdiff_t>(t.text.size());
    t.input_at.push_back(input.size());
    return t;
}

// The input range [begin, end) a record stands for, offsets counted from `start`. A message's
// range opens with its prefix (taken from the garble in front of it) and closes where its frame's
// last translated byte comes from.
struct Extent {
    std::uint64_t begin;
    std::uint64_t end;
    friend bool operator==(const Extent&, const Extent&) = default;
};

// Checks that every record's bytes are the input's (a message's frame the translation's) at its
// offset, and fills `extents`.
inline std::string extents_of(const std::string& input, const Translation& t, const std::vector<Record>& records,
                              std::uint64_t start, std::vector<Extent>& extents) {
    extents.clear();
    for (std::size_t k = 0; k < records.size(); ++k) {
        const Record& r = records[k];
        const std::string where = "record " + std::to_string(k) + " (" + describe(r) + "): ";
        if (r.offset < start || r.offset - start > input.size()) return where + "offset outside the input";
        const std::size_t at = static_cast<std::size_t>(r.offset - start);
        if (!r.message) {
            if (r.bytes.empty()) return where + "empty garble";
            if (input.compare(at, r.bytes.size(), r.bytes) != 0 || at + r.bytes.size() > input.size()) {
                return where + "garble bytes are not the input's at its offset";
            }
            extents.push_back({r.offset, r.offset + r.bytes.size()});
            continue;
        }
        if (r.bytes.empty()) return where + "empty frame";
        if (r.prefix.size() > at || input.compare(at - r.prefix.size(), r.prefix.size(), r.prefix) != 0) {
            return where + "prefix bytes are not the input's in front of the message";
        }
        const std::ptrdiff_t from = t.text_at[at];
        if (from < 0) return where + "message offset inside a delimiter";
        const std::size_t s = static_cast<std::size_t>(from);
        // A message repaired for its missing final delimiter holds one SOH that the input lacks.
        const std::size_t size = r.bytes.size() - (r.repaired == Repair::missing_final_delimiter ? 1 : 0);
        if (r.repaired && !r.prefix.empty()) return where + "a repaired message with a prefix";
        if (t.text.compare(s, size, r.bytes, 0, size) != 0 || s + size > t.text.size()) {
            return where + "frame bytes are not the translated input's at its offset";
        }
        extents.push_back({r.offset - r.prefix.size(), start + t.input_at[s + size]});
    }
    return {};
}

// (b) With `strict`, the records' ranges follow each other without gap or overlap and cover the
// input from `start` to its end.
inline std::string check_tiling(const std::string& input, const std::string& delimiter,
                                const std::vector<Record>& records, std::uint64_t start) {
    std::vector<Extent> extents;
    if (std::string error = extents_of(input, translate(input, delimiter), records, start, extents); !error.empty()) {
        return error;
    }
    std::uint64_t at = start;
    for (std::size_t k = 0; k < extents.size(); ++k) {
        if (extents[k].begin != at) {
            return "record " + std::to_string(k) + " (" + describe(records[k]) + ") begins at " +
                   std::to_string(extents[k].begin) + ", the one before ends at " + std::to_string(at);
        }
        at = extents[k].end;
    }
    if (at != start + input.size()) return "records end at " + std::to_string(at) + ", not at the input's end";
    return {};
}

// Whether a line looks like FIX, read plainly: it holds "8=FIX", or two fields in a row (a run
// of digits not inside a longer one, "=", bytes up to a delimiter, then straight after it
// digits, "=" and bytes up to another delimiter). A delimiter is `delimiter` (the stand-in) or
// SOH; an empty `delimiter` is SOH alone.
inline bool looks_like_fix(const std::string& line, const std::string& delimiter) {
    if (line.find("8=FIX") != std::string::npos) return true;
    std::vector<std::string> segments;  // the parts ended by a delimiter
    std::size_t from = 0;
    for (std::size_t i = 0; i < line.size();) {
        std::size_t length = 0;
        if (line[i] == '\x01') {
            length = 1;
        } else if (!delimiter.empty() && line.compare(i, delimiter.size(), delimiter) == 0) {
            length = delimiter.size();
        }
        if (length == 0) {
            ++i;
            continue;
        }
        segments.push_back(line.substr(from, i - from));
        i += length;
        from = i;
    }
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    const auto field_at = [&](const std::string& seg, std::size_t i) {
        std::size_t j = i;
        while (j < seg.size() && digit(seg[j])) ++j;
        return j > i && j < seg.size() && seg[j] == '=';
    };
    for (std::size_t k = 0; k + 1 < segments.size(); ++k) {
        bool first = false;
        for (std::size_t i = 0; i < segments[k].size() && !first; ++i) {
            first = digit(segments[k][i]) && (i == 0 || !digit(segments[k][i - 1])) && field_at(segments[k], i);
        }
        if (first && field_at(segments[k + 1], 0)) return true;
    }
    return false;
}

// Without `strict`: each garble of the strict records split in lines, line breaks ("\n",
// "\r\n" or a lone "\r") dropped and empty lines gone; a line that starts no frame and looks like no FIX is text,
// and the lines after a garble's first take the reason missing_begin_string. (Garble shorter
// than a piece: no cuts.) `delimiter` is what stands for SOH in the input (empty: SOH).
inline std::vector<Record> split_in_lines(const std::vector<Record>& strict_records, const std::string& delimiter) {
    std::vector<Record> out;
    for (const Record& r : strict_records) {
        if (r.message) {
            out.push_back(r);
            continue;
        }
        std::size_t from = 0;
        bool first = true;
        while (from < r.bytes.size()) {
            std::size_t end = r.bytes.find_first_of("\r\n", from);
            if (end == std::string::npos) end = r.bytes.size();
            if (end > from) {
                const std::string line = r.bytes.substr(from, end - from);
                const bool missing = !first || r.reason == GarbledReason::missing_begin_string;
                if (!missing || looks_like_fix(line, delimiter)) {
                    out.push_back({false, r.offset + from, std::string(), line,
                                   first ? r.reason : std::optional<GarbledReason>(GarbledReason::missing_begin_string),
                                   false, std::nullopt});
                } else {
                    out.push_back({false, r.offset + from, std::string(), line, std::nullopt, true, std::nullopt});
                }
            }
            if (end == r.bytes.size()) break;
            first = false;
            from = end + (r.bytes[end] == '\r' && end + 1 < r.bytes.size() && r.bytes[end + 1] == '\n' ? 2 : 1);
        }
    }
    return out;
}

// (c) No garble holds "8=FIX" past its first byte: a joined garble ends where one begins.
inline std::string check_no_begin_in_garble(const std::vector<Record>& records) {
    for (std::size_t k = 0; k < records.size(); ++k) {
        const Record& r = records[k];
        if (!r.message && r.bytes.find("8=FIX", 1) != std::string::npos) {
            return "record " + std::to_string(k) + " (" + describe(r) + ") holds \"8=FIX\" past its first byte";
        }
    }
    return {};
}

// (d) The records of a stand-in form are those of its translation fed as SOH: same kinds,
// reasons and frames, with the ranges mapped back to the input (whose bytes the garble and
// prefixes hold, checked by extents_of). Holds while no garble line nears MAX_PREFIX, whose
// bound is on input bytes.
inline std::string check_mapped(const std::string& input, const std::string& delimiter,
                                const std::vector<Record>& stand_in, const std::vector<Record>& soh, std::uint64_t start) {
    const Translation t = translate(input, delimiter);
    std::vector<Extent> stand_in_extents;
    std::vector<Extent> soh_extents;
    if (std::string error = extents_of(input, t, stand_in, start, stand_in_extents); !error.empty()) return error;
    if (std::string error = extents_of(t.text, translate(t.text, ""), soh, start, soh_extents); !error.empty()) {
        return "SOH form: " + error;
    }
    if (stand_in.size() != soh.size()) {
        return std::to_string(stand_in.size()) + " records in the stand-in form, " + std::to_string(soh.size()) +
               " in the SOH form";
    }
    for (std::size_t k = 0; k < soh.size(); ++k) {
        const Record& a = stand_in[k];
        const Record& b = soh[k];
        const Extent mapped{start + t.input_at[soh_extents[k].begin - start], start + t.input_at[soh_extents[k].end - start]};
        const bool same = a.message == b.message && a.reason == b.reason && a.repaired == b.repaired &&
                          (!a.message || a.bytes == b.bytes) &&
                          stand_in_extents[k] == mapped &&
                          (!a.message || a.offset == start + t.input_at[b.offset - start]);
        if (!same) return "record " + std::to_string(k) + ": " + describe(a) + " against SOH form's " + describe(b);
    }
    return {};
}

// (e) Without `strict`, repair changes nothing but whole lines: the records read with it are those
// read without it, except that a garble record holding a whole line (a line break or the
// input's edge on each side, `line_start` saying whether a line begins at `start`) may be a
// repaired message at its offset instead, whose frame is the line translated (plus the SOH, when
// the final delimiter was missing). Whether the line's frame is right is the model's to say.
inline std::string check_repairs(const std::string& input, const std::string& delimiter, const std::vector<Record>& plain,
                                 const std::vector<Record>& repaired, std::uint64_t start, bool line_start) {
    if (plain.size() != repaired.size()) {
        return std::to_string(plain.size()) + " records without repair, " + std::to_string(repaired.size()) + " with it";
    }
    const auto is_break = [&](std::size_t i) { return input[i] == '\n' || input[i] == '\r'; };
    for (std::size_t k = 0; k < plain.size(); ++k) {
        const Record& a = plain[k];
        const Record& b = repaired[k];
        if (!b.repaired) {
            if (!(a == b)) return "record " + std::to_string(k) + ": " + describe(b) + " with repair, " + describe(a) + " without";
            continue;
        }
        const std::string where = "record " + std::to_string(k) + " (" + describe(b) + "): ";
        if (a.message || a.text || a.offset != b.offset) return where + "repairs " + describe(a);
        const std::size_t at = static_cast<std::size_t>(a.offset - start);
        const std::size_t end = at + a.bytes.size();
        if (at == 0 ? !line_start : !is_break(at - 1)) return where + "does not begin a line";
        if (end < input.size() && !is_break(end)) return where + "does not end a line";
        std::string frame = translate(a.bytes, delimiter).text;
        if (b.repaired == Repair::missing_final_delimiter) frame += '\x01';
        if (frame != b.bytes) return where + "is not the line's frame";
    }
    return {};
}

// (a) The records of a chunked feed equal those of one feed.
inline std::string check_same(const std::vector<Record>& chunked, const std::vector<Record>& whole) {
    if (chunked == whole) return {};
    std::size_t k = 0;
    while (k < chunked.size() && k < whole.size() && chunked[k] == whole[k]) ++k;
    std::string out = "records differ from record " + std::to_string(k) + ": chunked ";
    out += k < chunked.size() ? describe(chunked[k]) : std::string("(none)");
    out += ", one feed ";
    out += k < whole.size() ? describe(whole[k]) : std::string("(none)");
    return out;
}

}  // namespace kavlo::logs::checks
