// Runs one hostile input of a given size through the stream (or the one-shot tokenizer) under
// callgrind's collection switch, so that instruction counts cover only the core's work.
#include <valgrind/callgrind.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <variant>
#include <vector>

#include "kavlo/message/stream.hpp"
#include "kavlo/message/tokenizer.hpp"

namespace {

namespace km = kavlo::message;

// `unit` repeated to `size` bytes.
std::vector<std::uint8_t> repeat(const std::string& unit, std::size_t size) {
    std::vector<std::uint8_t> out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(unit[i % unit.size()]);
    return out;
}

std::string frame(const std::string& begin, const std::string& body) {
    std::string text = "8=" + begin + "\x01" "9=" + std::to_string(body.size()) + "\x01" + body;
    unsigned sum = 0;
    for (unsigned char ch : text) sum += ch;
    char trailer[8];
    std::snprintf(trailer, sizeof trailer, "10=%03u\x01", sum % 256);
    return text + trailer;
}

// The named hostile input, `size` bytes long; empty for an unknown name.
std::vector<std::uint8_t> hostile(const std::string& name, std::size_t size) {
    if (name == "no_begin") return repeat("abcdefghij\x01=", size);          // never "8=FIX"
    if (name == "eights") return repeat("8", size);                           // every byte a candidate
    if (name == "begin_repeated") return repeat("8=FIX", size);               // malformed BeginString at each
    if (name == "begin_almost") return repeat("8=FI8=F8=", size);             // near-misses of the prefix
    // Declared bodies near 64 KiB that never arrive whole: each header waits, then is garble.
    if (name == "header_only") return repeat("8=FIX.4.2\x01" "9=65000\x01", size);
    if (name == "header_1mib") return repeat("8=FIX.4.2\x01" "9=1048000\x01", size);
    if (name == "bad_body_length") return repeat("8=FIX.4.2\x01" "9=12x\x01", size);
    if (name == "checksum_mismatch") {
        std::string f = frame("FIX.4.4", "35=D\x01" "55=IBM\x01" "44=12.5\x01");
        f[f.size() - 2] = f[f.size() - 2] == '9' ? '0' : static_cast<char>(f[f.size() - 2] + 1);
        return repeat(f, size);
    }
    if (name == "short_checksum") return repeat("8=FIX.4.2\x01" "9=5\x01" "35=0\x01" "10=16\x01", size);
    if (name == "soh_only") return repeat("\x01", size);
    if (name == "valid") return repeat(frame("FIX.4.4", "35=8\x01" "55=IBM\x01" "44=12.5\x01" "38=100\x01"), size);
    if (name.rfind("file=", 0) == 0) {
        // A real capture, cycled to `size` bytes.
        std::ifstream in(name.substr(5), std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (!text.empty()) return repeat(text, size);
    }
    return {};
}

// One big frame of `size` bytes whose body is hostile to the tokenizer.
std::vector<std::uint8_t> hostile_frame(const std::string& name, std::size_t size) {
    std::string unit;
    if (name == "frame_tiny_fields") unit = "1=\x01";
    else if (name == "frame_length_chain") unit = "95=1\x01" "96=\x01\x01";
    else if (name == "frame_no_equals") unit = "x\x01";
    else if (name == "frame_digits") unit = "1234567890";
    else return {};
    std::string body = "35=0\x01";
    const std::size_t header = 40;
    while (body.size() + unit.size() + header < size) body += unit;
    body += "58=x\x01";
    const std::string f = frame("FIX.4.4", body);
    return {f.begin(), f.end()};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: hostile_driver NAME SIZE [chunk]\n");
        return 2;
    }
    const std::string name = argv[1];
    const std::size_t size = std::strtoull(argv[2], nullptr, 10);
    const std::size_t chunk = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : size;
    std::vector<std::uint8_t> input = hostile(name, size);
    const bool one_frame = input.empty();
    if (one_frame) input = hostile_frame(name, size);
    if (input.empty()) {
        std::fprintf(stderr, "unknown input %s\n", name.c_str());
        return 2;
    }
    const km::Tokenizer tokenizer = km::Tokenizer::with_extra_length_tags({});
    std::size_t messages = 0, garbles = 0;
    CALLGRIND_TOGGLE_COLLECT;
    if (one_frame) {
        auto result = tokenizer.tokenize(km::SharedBytes::copy_of(input));
        messages = std::holds_alternative<km::RawMessage>(result);
    } else {
        km::MessageStream stream(tokenizer);
        for (std::size_t p = 0; p < input.size(); p += chunk) {
            stream.feed({input.data() + p, std::min(chunk, input.size() - p)});
            while (auto item = stream.next_message()) {
                if (std::holds_alternative<km::RawMessage>(*item)) ++messages;
                else ++garbles;
            }
        }
    }
    CALLGRIND_TOGGLE_COLLECT;
    std::printf("%s %zu bytes: %zu messages, %zu garbles\n", name.c_str(), input.size(), messages, garbles);
    return 0;
}
