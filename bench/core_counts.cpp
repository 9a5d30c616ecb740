// Runs one row of the core's work over the corpus under callgrind's collection switch, so that instruction counts per message cover only that row.
//
// Rows: scan (the scanner alone), scan_split_scratch and scan_split (the scanner, then
// tokenize_fields into a reused scratch array or into a new array: the two passes run one after
// the other, which the one pass replaces), one_pass_scratch and one_pass_array
// (Tokenizer::check_and_split, into scratch or into an array of the exact number), tokenize_copy
// (Tokenizer::tokenize of a copy of each frame), stream_64k (MessageStream fed 64 KiB chunks),
// heartbeats_stream (the stream over the corpus's heartbeats alone, short frames),
// test_requests_stream (the stream over 49-byte test requests, frames under one 64-byte block),
// and one_byte_feed (the corpus's frames fed one byte at a time, polled after each: its count
// per message over the frames' mean length is the cost of a poll while a frame is pending).
// Each row runs once unmeasured, so that first-use costs stay out, then once measured.
//
//     valgrind --tool=callgrind --collect-atstart=no build-bench/bench/core_counts one_pass_scratch --corpus=PATH
//
// bench/callgrind_core.py runs every row and divides by the message count that this prints.
// Built against a core from before the one pass, with -DKAVLO_COUNTS_NO_ONE_PASS, it leaves out
// the rows that call check_and_split, so old and new counts come from the same driver.
#include <valgrind/callgrind.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "bench_corpus.hpp"
#include "kavlo/message/framing.hpp"
#include "kavlo/message/stream.hpp"
#include "kavlo/message/tokenizer.hpp"

namespace {

namespace km = kavlo::message;
using kavlo::bench::corpus;

constexpr std::size_t CHUNK = 64 * 1024;

// The rest of the corpus from `frame` on: what a stream's scanner sees at its front.
km::ByteView from(const km::ByteView& frame) {
    const auto& c = corpus();
    const auto offset = static_cast<std::size_t>(frame.data() - c.bytes.data());
    return {frame.data(), c.bytes.size() - offset};
}

bool is_heartbeat(km::ByteView frame) {
    const std::string_view text(reinterpret_cast<const char*>(frame.data()), frame.size());
    return text.find("\x01" "35=0\x01") != std::string_view::npos;
}

// What one row does over the corpus; gives the number of messages it made.
using Row = std::size_t (*)(const km::Tokenizer&, const std::vector<std::uint8_t>&);

std::size_t scan(const km::Tokenizer&, const std::vector<std::uint8_t>&) {
    const km::Scanner scanner{km::DEFAULT_MAX_FRAME_SIZE};
    std::size_t found = 0;
    for (const km::ByteView& frame : corpus().frames) found += std::holds_alternative<km::Frame>(scanner.scan(from(frame)));
    return found;
}

std::size_t scan_split_scratch(const km::Tokenizer& tokenizer, const std::vector<std::uint8_t>&) {
    const km::Scanner scanner{km::DEFAULT_MAX_FRAME_SIZE};
    km::FieldScratch scratch;
    std::size_t found = 0;
    for (const km::ByteView& frame : corpus().frames) {
        const km::ScanOutcome outcome = scanner.scan(from(frame));
        if (const auto* f = std::get_if<km::Frame>(&outcome)) {
            found += !tokenizer.tokenize_fields(f->info.frame, scratch).empty();
        }
    }
    return found;
}

std::size_t scan_split(const km::Tokenizer& tokenizer, const std::vector<std::uint8_t>&) {
    const km::Scanner scanner{km::DEFAULT_MAX_FRAME_SIZE};
    std::size_t found = 0;
    for (const km::ByteView& frame : corpus().frames) {
        const km::ScanOutcome outcome = scanner.scan(from(frame));
        if (const auto* f = std::get_if<km::Frame>(&outcome)) found += !tokenizer.tokenize_fields(f->info.frame).empty();
    }
    return found;
}

#if !defined(KAVLO_COUNTS_NO_ONE_PASS)
std::size_t one_pass_scratch(const km::Tokenizer& tokenizer, const std::vector<std::uint8_t>&) {
    km::FieldScratch scratch;
    std::size_t found = 0;
    for (const km::ByteView& frame : corpus().frames) {
        found += tokenizer.check_and_split(from(frame), km::DEFAULT_MAX_FRAME_SIZE, scratch) == frame.size();
    }
    return found;
}

std::size_t one_pass_array(const km::Tokenizer& tokenizer, const std::vector<std::uint8_t>&) {
    std::size_t found = 0;
    for (const km::ByteView& frame : corpus().frames) {
        km::FieldArray fields;
        found += tokenizer.check_and_split(from(frame), km::DEFAULT_MAX_FRAME_SIZE, fields) == frame.size();
    }
    return found;
}
#endif

std::size_t tokenize_copy(const km::Tokenizer& tokenizer, const std::vector<std::uint8_t>&) {
    std::size_t ok = 0;
    for (const km::ByteView& frame : corpus().frames) {
        ok += std::holds_alternative<km::RawMessage>(tokenizer.tokenize(km::SharedBytes::copy_of(frame)));
    }
    return ok;
}

std::size_t stream_bytes(const km::Tokenizer& tokenizer, const std::vector<std::uint8_t>& bytes) {
    km::MessageStream stream(tokenizer);
    std::size_t messages = 0;
    for (std::size_t p = 0; p < bytes.size(); p += CHUNK) {
        stream.feed({bytes.data() + p, std::min(CHUNK, bytes.size() - p)});
        while (auto item = stream.next_message()) messages += std::holds_alternative<km::RawMessage>(*item);
    }
    return messages;
}

// Test requests of 49 bytes, "8=FIX.4.4␁9=27␁35=1␁49=S␁56=T␁34=1␁112=TEST␁10=ddd␁", back to
// back, as many as the corpus has frames.
std::vector<std::uint8_t> test_requests(std::size_t count) {
    const std::string body = "35=1\x01" "49=S\x01" "56=T\x01" "34=1\x01" "112=TEST\x01";
    std::string frame = "8=FIX.4.4\x01" "9=" + std::to_string(body.size()) + "\x01" + body;
    unsigned sum = 0;
    for (const unsigned char ch : frame) sum += ch;
    char trailer[8];
    std::snprintf(trailer, sizeof trailer, "10=%03u\x01", sum % 256);
    frame += trailer;
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < count; ++i) bytes.insert(bytes.end(), frame.begin(), frame.end());
    return bytes;
}

enum class Input { corpus, heartbeats, test_requests };

std::size_t one_byte_feed(const km::Tokenizer& tokenizer, const std::vector<std::uint8_t>& bytes) {
    km::MessageStream stream(tokenizer);
    std::size_t messages = 0;
    for (std::size_t p = 0; p < bytes.size(); ++p) {
        stream.feed({bytes.data() + p, 1});
        while (auto item = stream.next_message()) messages += std::holds_alternative<km::RawMessage>(*item);
    }
    return messages;
}

struct Named {
    const char* name;
    Row row;
    Input input;
};

constexpr Named ROWS[] = {
    {"scan", scan, Input::corpus},
    {"scan_split_scratch", scan_split_scratch, Input::corpus},
    {"scan_split", scan_split, Input::corpus},
#if !defined(KAVLO_COUNTS_NO_ONE_PASS)
    {"one_pass_scratch", one_pass_scratch, Input::corpus},
    {"one_pass_array", one_pass_array, Input::corpus},
#endif
    {"tokenize_copy", tokenize_copy, Input::corpus},
    {"stream_64k", stream_bytes, Input::corpus},
    {"heartbeats_stream", stream_bytes, Input::heartbeats},
    {"test_requests_stream", stream_bytes, Input::test_requests},
    {"one_byte_feed", one_byte_feed, Input::corpus},
};

}  // namespace

int main(int argc, char** argv) {
    const auto& c = corpus(&argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: core_counts ROW [--corpus=PATH]; rows:");
        for (const Named& named : ROWS) std::fprintf(stderr, " %s", named.name);
        std::fprintf(stderr, "\n");
        return 2;
    }
    const Named* chosen = nullptr;
    for (const Named& named : ROWS) {
        if (std::strcmp(named.name, argv[1]) == 0) chosen = &named;
    }
    if (chosen == nullptr) {
        std::fprintf(stderr, "core_counts: no row %s\n", argv[1]);
        return 3;
    }
    std::vector<std::uint8_t> bytes = c.bytes;
    std::size_t expected = c.frames.size();
    if (chosen->input == Input::heartbeats) {
        bytes.clear();
        expected = 0;
        for (const km::ByteView& frame : c.frames) {
            if (!is_heartbeat(frame)) continue;
            bytes.insert(bytes.end(), frame.begin(), frame.end());
            ++expected;
        }
    } else if (chosen->input == Input::test_requests) {
        bytes = test_requests(c.frames.size());
    }
    const km::Tokenizer tokenizer = km::Tokenizer::with_extra_length_tags({});
    chosen->row(tokenizer, bytes);  // unmeasured: first-use costs stay out
    CALLGRIND_TOGGLE_COLLECT;
    const std::size_t messages = chosen->row(tokenizer, bytes);
    CALLGRIND_TOGGLE_COLLECT;
    if (messages != expected) {
        std::fprintf(stderr, "core_counts: %s made %zu messages of %zu\n", chosen->name, messages, expected);
        return 1;
    }
    std::printf("%s %zu messages %zu bytes\n", chosen->name, messages,
                chosen->input == Input::corpus ? c.frame_bytes : bytes.size());
    return 0;
}
