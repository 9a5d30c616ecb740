// JSON lines of log records, as the command line's --json writes them.
//
// A message line is {"type":"message","offset":N,"prefix":S,"fields":[[TAG,S],...]} and a garble
// line {"type":"garble","offset":N,"reason":"NAME","data":S}. Each S is the bytes read as latin-1
// and written as a JSON string in UTF-8 with only the escapes JSON requires: '"' and '\' escaped,
// \b \f \n \r \t short, other bytes below 0x20 as \u00xx (lower-case hex), 0x20-0x7F as they are,
// 0x80-0xFF as their two-byte UTF-8 form. So b"\x01\xe9" is written "\u0001é" (0x5C 0x75 ... 0xC3 0xA9).
#include "kavlo/logs/json_lines.hpp"

#include <array>
#include <charconv>

namespace kavlo::logs {

namespace {

// 0: the byte as it is; 1: a short escape (its letter in SHORT); 2: \u00xx; 3: two UTF-8 bytes.
constexpr std::array<std::uint8_t, 256> make_kinds() {
    std::array<std::uint8_t, 256> kinds{};
    for (int b = 0; b < 0x20; ++b) kinds[b] = 2;
    for (int b : {'\b', '\f', '\n', '\r', '\t', '"', '\\'}) kinds[b] = 1;
    for (int b = 0x80; b < 0x100; ++b) kinds[b] = 3;
    return kinds;
}
constexpr std::array<std::uint8_t, 256> KINDS = make_kinds();

char short_escape(std::uint8_t b) noexcept {
    switch (b) {
        case '\b': return 'b';
        case '\f': return 'f';
        case '\n': return 'n';
        case '\r': return 'r';
        case '\t': return 't';
        default: return static_cast<char>(b);  // '"' and '\\' escape as themselves
    }
}

}  // namespace

void append_string(std::string& out, ByteView bytes) {
    constexpr char HEX[] = "0123456789abcdef";
    out.push_back('"');
    const std::uint8_t* p = bytes.data();
    const std::uint8_t* end = p + bytes.size();
    while (p < end) {
        const std::uint8_t* run = p;
        while (p < end && KINDS[*p] == 0) ++p;
        out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
        if (p == end) break;
        const std::uint8_t b = *p++;
        switch (KINDS[b]) {
            case 1: out.push_back('\\'); out.push_back(short_escape(b)); break;
            case 2: out.append("\\u00"); out.push_back(HEX[b >> 4]); out.push_back(HEX[b & 15]); break;
            default:
                out.push_back(static_cast<char>(0xC0 | (b >> 6)));
                out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        }
    }
    out.push_back('"');
}

void append_integer(std::string& out, long long value) {
    char text[24];
    const auto result = std::to_chars(text, text + sizeof text, value);
    out.append(text, result.ptr);
}

void append_integer(std::string& out, std::uint64_t value) {
    char text[24];
    const auto result = std::to_chars(text, text + sizeof text, value);
    out.append(text, result.ptr);
}

void append_message_line(std::string& out, long long offset, ByteView prefix, ByteView frame,
                         std::span<const kavlo::message::RawField> fields, const Selection& selection, bool malformed,
                         std::string_view repaired) {
    out.append("{\"type\":\"message\",\"offset\":");
    append_integer(out, offset);
    out.append(",\"prefix\":");
    append_string(out, prefix);
    out.append(",\"fields\":[");
    bool first = true;
    for (const auto& field : fields) {
        if (!selection.keeps(field.tag)) continue;
        if (!first) out.push_back(',');
        first = false;
        out.push_back('[');
        append_integer(out, static_cast<std::uint64_t>(field.tag));
        out.push_back(',');
        append_string(out, frame.subspan(field.value_start, field.value_end - field.value_start));
        out.push_back(']');
    }
    out.append(malformed ? "],\"malformed\":true" : "]");
    if (!repaired.empty()) {
        out.append(",\"repaired\":\"");
        out.append(repaired);
        out.push_back('"');
    }
    out.append("}\n");
}

void append_garble_line(std::string& out, long long offset, std::string_view reason, ByteView data) {
    out.append("{\"type\":\"garble\",\"offset\":");
    append_integer(out, offset);
    out.append(",\"reason\":\"");
    out.append(reason);
    out.append("\",\"data\":");
    append_string(out, data);
    out.append("}\n");
}

void append_text_line(std::string& out, long long offset, ByteView data) {
    out.append("{\"type\":\"text\",\"offset\":");
    append_integer(out, offset);
    out.append(",\"data\":");
    append_string(out, data);
    out.append("}\n");
}

bool has_malformed_field(std::span<const kavlo::message::RawField> fields) noexcept {
    for (const kavlo::message::RawField& field : fields) {
        if (field.tag == 0) return true;
    }
    return false;
}

}  // namespace kavlo::logs
