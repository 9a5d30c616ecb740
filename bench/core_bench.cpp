// Google Benchmark rows for the core over one corpus: the floor, scan, scan + tokenize_fields,
// the one pass (check and split together), the stream in 64 KiB chunks (over everything and over
// the heartbeats alone), a 1 MiB frame fed byte by byte, and QuickFIX as a peer.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bench_corpus.hpp"
#include "kavlo/message/framing.hpp"
#include "kavlo/message/stream.hpp"
#include "kavlo/message/tokenizer.hpp"
#include "kernels.hpp"
#include "quickfix_peer.hpp"

namespace {

namespace km = kavlo::message;
using kavlo::bench::corpus;

// The stream rows feed at most 65536 bytes at a time. Frames may straddle two chunks, so the
// stream has to hold an unfinished frame from one feed to the next.
constexpr std::size_t CHUNK = 64 * 1024;

// Call this after the timing loop, when state.iterations() is the final total. `messages` and
// `bytes` are the amounts for one iteration: 1000 messages over 200 iterations report 200000
// items, which the library turns into a rate. The "messages" counter stays at the plain 1000.
void count_work(benchmark::State& state, std::size_t messages, std::size_t bytes) {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * messages));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["messages"] = static_cast<double>(messages);
}

// The rest of the corpus from `frame` on: what a stream's scanner sees at its front.
km::ByteView from(const km::ByteView& frame) {
    const auto& c = corpus();
    // The subtraction is defined only if `frame` points into the loaded corpus's own buffer, as
    // the views in c.frames do. In a 1000-byte corpus, a frame at offset 300 gives a view of the
    // last 700 bytes.
    const auto offset = static_cast<std::size_t>(frame.data() - c.bytes.data());
    return {frame.data(), c.bytes.size() - offset};
}

void floor_count_soh(benchmark::State& state) {
    const auto& c = corpus();
    for (auto _ : state) {
        // Runs over the whole input, including bytes that belong to no frame, so the row is
        // credited with c.bytes.size() and not with frame_bytes.
        auto count = std::count(c.bytes.begin(), c.bytes.end(), km::SOH);
        benchmark::DoNotOptimize(count);
    }
    count_work(state, c.frames.size(), c.bytes.size());
}

// The SOH-bitmask floors: the corpus's SOH mask 64 bytes at a time through a kernel, every set
// bit popped, as the field split walks it (the last partial block is left out).
template <class K>
std::size_t pop_soh_bits(const std::uint8_t* d, std::size_t blocks) {
    // Holds a running sum of the bit results, not the last one; it gives the loop a value the
    // caller can keep alive, so the work is not optimized away.
    std::size_t last = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
        // `bits &= bits - 1` clears the lowest set bit, so the loop runs once per SOH in the
        // block: 0b10100 becomes 0b10000, then 0, in two rounds. A block without SOH costs just
        // the mask.
        for (std::uint64_t bits = K::soh_mask(d + 64 * b); bits != 0; bits &= bits - 1) {
            last += km::kernels::lowest_set_bit(bits);
        }
    }
    return last;
}

#if KAVLO_X86_64
std::size_t pop_soh_bits_sse2(const std::uint8_t* d, std::size_t blocks) {
    return pop_soh_bits<km::kernels::Sse2>(d, blocks);
}
// Compiled for AVX2 with the kernel inline, as the split's AVX2 instantiation is.
KAVLO_TARGET_AVX2 KAVLO_FLATTEN std::size_t pop_soh_bits_avx2(const std::uint8_t* d, std::size_t blocks) {
    return pop_soh_bits<km::kernels::Avx2>(d, blocks);
}
#endif

// The kernel walk is a template argument, so each instantiation has the plain benchmark signature
// that RegisterBenchmark takes and calls its target directly.
template <std::size_t (*POP)(const std::uint8_t*, std::size_t)>
void floor_soh_bits(benchmark::State& state) {
    const auto& c = corpus();
    for (auto _ : state) {
        // The division rounds down so that no read passes the end of the buffer: 200 bytes give 3
        // blocks, and the last 8 bytes are left out.
        std::size_t last = POP(c.bytes.data(), c.bytes.size() / 64);
        benchmark::DoNotOptimize(last);
    }
    count_work(state, c.frames.size(), c.bytes.size());
}

void scan(benchmark::State& state) {
    const auto& c = corpus();
    const km::Scanner scanner{km::DEFAULT_MAX_FRAME_SIZE};
    for (auto _ : state) {
        std::size_t found = 0;
        for (const km::ByteView& frame : c.frames) {
            // Each scan starts at a known frame but sees all that follows it, so the scanner must
            // find the frame's end by itself. Bytes between frames are never a starting point,
            // hence frame_bytes in count_work.
            const km::ScanOutcome outcome = scanner.scan(from(frame));
            found += std::holds_alternative<km::Frame>(outcome);
        }
        // Checked in each iteration, so a scanner that rejects frames shows up as an error and not
        // as a fast row.
        if (found != c.frames.size()) state.SkipWithError("a frame did not scan");
        benchmark::DoNotOptimize(found);
    }
    count_work(state, c.frames.size(), c.frame_bytes);
}

void scan_tokenize(benchmark::State& state) {
    const auto& c = corpus();
    const km::Scanner scanner{km::DEFAULT_MAX_FRAME_SIZE};
    // Built before the loop, so that the tokenizer's construction is not timed.
    const km::Tokenizer tokenizer = km::Tokenizer::with_extra_length_tags({});
    for (auto _ : state) {
        std::size_t fields = 0;
        for (const km::ByteView& frame : c.frames) {
            const km::ScanOutcome outcome = scanner.scan(from(frame));
            const auto* found = std::get_if<km::Frame>(&outcome);
            // `found` points into `outcome` and is null when the scan gave anything but a frame;
            // it must be tested before the split dereferences it.
            if (found == nullptr) [[unlikely]] {
                state.SkipWithError("a frame did not scan");
                break;
            }
            // A new field array is made and released for each frame, and that cost is part of this
            // row. Compare with the scratch variant below to see it.
            const km::RawFields split = tokenizer.tokenize_fields(found->info.frame);
            fields += split.size();
            benchmark::DoNotOptimize(split.data());
        }
        benchmark::DoNotOptimize(fields);
    }
    count_work(state, c.frames.size(), c.frame_bytes);
}

// The split as the stream runs it: into a scratch array, reused, before the message's one allocation.
void scan_tokenize_scratch(benchmark::State& state) {
    const auto& c = corpus();
    const km::Scanner scanner{km::DEFAULT_MAX_FRAME_SIZE};
    const km::Tokenizer tokenizer = km::Tokenizer::with_extra_length_tags({});
    // Declared outside the timing loop so that its storage carries over from frame to frame;
    // moving it inside would measure setup as well.
    km::FieldScratch scratch;
    for (auto _ : state) {
        std::size_t fields = 0;
        for (const km::ByteView& frame : c.frames) {
            const km::ScanOutcome outcome = scanner.scan(from(frame));
            const auto* found = std::get_if<km::Frame>(&outcome);
            if (found == nullptr) [[unlikely]] {
                state.SkipWithError("a frame did not scan");
                break;
            }
            const std::span<const km::RawField> split = tokenizer.tokenize_fields(found->info.frame, scratch);
            fields += split.size();
            benchmark::DoNotOptimize(split.data());
        }
        benchmark::DoNotOptimize(fields);
    }
    count_work(state, c.frames.size(), c.frame_bytes);
}

// The one pass (Tokenizer::check_and_split) at the front of the rest of the corpus, as the
// stream runs it: into a reused scratch array, and into each message's array of exact size.
void one_pass_scratch(benchmark::State& state) {
    const auto& c = corpus();
    const km::Tokenizer tokenizer = km::Tokenizer::with_extra_length_tags({});
    km::FieldScratch scratch;
    for (auto _ : state) {
        std::size_t found = 0;
        for (const km::ByteView& frame : c.frames) {
            // The call's result is compared with the length the loader recorded, and the
            // comparison adds 0 or 1. A wrong length therefore counts as a failure just as a
            // refusal does.
            found += tokenizer.check_and_split(from(frame), km::DEFAULT_MAX_FRAME_SIZE, scratch) == frame.size();
            benchmark::DoNotOptimize(scratch.fields().data());
        }
        if (found != c.frames.size()) state.SkipWithError("the one pass declined a frame");
        benchmark::DoNotOptimize(found);
    }
    count_work(state, c.frames.size(), c.frame_bytes);
}

void one_pass_fields(benchmark::State& state) {
    const auto& c = corpus();
    const km::Tokenizer tokenizer = km::Tokenizer::with_extra_length_tags({});
    for (auto _ : state) {
        std::size_t found = 0;
        for (const km::ByteView& frame : c.frames) {
            // Declared inside the frame loop on purpose: each frame fills a fresh array, so its
            // creation and release are timed, unlike in one_pass_scratch.
            km::FieldArray fields;
            found += tokenizer.check_and_split(from(frame), km::DEFAULT_MAX_FRAME_SIZE, fields) == frame.size();
            benchmark::DoNotOptimize(fields.data());
        }
        if (found != c.frames.size()) state.SkipWithError("the one pass declined a frame");
        benchmark::DoNotOptimize(found);
    }
    count_work(state, c.frames.size(), c.frame_bytes);
}

// The one-shot path: copy into a shared buffer, check the whole input, split it.
void tokenize_copy(benchmark::State& state) {
    const auto& c = corpus();
    const km::Tokenizer tokenizer = km::Tokenizer::with_extra_length_tags({});
    for (auto _ : state) {
        std::size_t ok = 0;
        for (const km::ByteView& frame : c.frames) {
            // The copy is made inside the timed region, and `result` dies at the end of each
            // round, so copying, tokenizing and releasing are all measured. tokenize gets the
            // frame alone, not the rest of the corpus.
            auto result = tokenizer.tokenize(km::SharedBytes::copy_of(frame));
            ok += std::holds_alternative<km::RawMessage>(result);
        }
        if (ok != c.frames.size()) state.SkipWithError("a frame did not tokenize");
        benchmark::DoNotOptimize(ok);
    }
    count_work(state, c.frames.size(), c.frame_bytes);
}

// `frames` is the number of messages that one pass over `bytes` must yield. Each iteration starts
// a new stream, so no buffered bytes leak from one pass into the next.
void stream_bytes(benchmark::State& state, const std::vector<std::uint8_t>& bytes, std::size_t frames) {
    for (auto _ : state) {
        km::MessageStream stream(km::Tokenizer::with_extra_length_tags({}));
        std::size_t messages = 0;
        for (std::size_t p = 0; p < bytes.size(); p += CHUNK) {
            // The last chunk is cut to what remains: 150000 bytes are fed as 65536, 65536 and
            // 18928. The stream is drained after each feed; items other than a RawMessage are
            // taken out but not counted.
            stream.feed({bytes.data() + p, std::min(CHUNK, bytes.size() - p)});
            while (auto item = stream.next_message()) messages += std::holds_alternative<km::RawMessage>(*item);
        }
        if (messages != frames) state.SkipWithError("the stream lost frames");
        benchmark::DoNotOptimize(messages);
    }
    count_work(state, frames, bytes.size());
}

void stream_64k(benchmark::State& state) {
    const auto& c = corpus();
    stream_bytes(state, c.bytes, c.frames.size());
}

// The corpus's heartbeats (MsgType 0) alone, back to back: the short frames, whose cost per
// byte the table compares with the whole corpus's.
void stream_64k_heartbeats(benchmark::State& state) {
    std::vector<std::uint8_t> bytes;
    std::size_t frames = 0;
    for (const km::ByteView& frame : corpus().frames) {
        const std::string_view text(reinterpret_cast<const char*>(frame.data()), frame.size());
        // The SOH on both sides pins the match to a whole field, so tag 135 or a longer value
        // starting with 0 does not match. The literal is split because `\x01` would otherwise
        // swallow the digits 35 into the escape.
        if (text.find("\x01" "35=0\x01") == std::string_view::npos) continue;
        bytes.insert(bytes.end(), frame.begin(), frame.end());
        ++frames;
    }
    // Without this exit, the stream row would time an empty input and report it as a result.
    if (frames == 0) {
        state.SkipWithError("the corpus has no heartbeats");
        return;
    }
    stream_bytes(state, bytes, frames);
}

// A valid frame of exactly `size` bytes: a heartbeat whose text field fills the body.
std::vector<std::uint8_t> frame_of_size(std::size_t size) {
    constexpr std::string_view BODY_HEAD = "35=0\x01" "58=";
    // The body length depends on how many digits its own number takes, so each digit count is
    // tried until it agrees with itself. For 1048576 bytes, 7 digits give a 20-byte header and a
    // body of 1048549, which has 7 digits.
    for (std::size_t digits = 1; digits <= 10; ++digits) {
        const std::size_t header = 2 + 7 + 1 + 2 + digits + 1;  // "8=FIX.4.2␁9=" digits "␁"
        // The extra 1 is the SOH that ends the text field and the 7 is the trailer. Headers only
        // grow with `digits`, so once the size is too small, later rounds cannot fit either.
        if (size < header + BODY_HEAD.size() + 1 + 7) break;
        const std::size_t body = size - header - 7;
        const std::string length = std::to_string(body);
        if (length.size() != digits) continue;
        std::string text;
        text.reserve(size);
        text.append("8=FIX.4.2\x01" "9=").append(length).append(1, '\x01').append(BODY_HEAD);
        text.append(body - BODY_HEAD.size() - 1, 'x').append(1, '\x01');
        unsigned sum = 0;
        // The checksum covers all bytes before "10=", so it must be summed after the body is
        // complete and before the trailer is appended.
        for (unsigned char ch : text) sum += ch;
        // Seven characters, "10=", three digits and SOH, plus the terminating null that snprintf
        // writes.
        char trailer[8];
        std::snprintf(trailer, sizeof trailer, "10=%03u\x01", sum % 256);
        text.append(trailer);
        return {text.begin(), text.end()};
    }
    // Some sizes have no solution: at 31 bytes, one digit leaves a body of 10 and two digits leave
    // a body of 9, so the result is empty.
    return {};
}

// Feeds a 1 MiB frame one byte at a time, polling after each byte, and reports the cost per
// call in each quarter of the frame: flat when polling a pending frame costs only header work.
void one_byte_feed_1mib(benchmark::State& state) {
    const std::vector<std::uint8_t> frame = frame_of_size(km::DEFAULT_MAX_FRAME_SIZE);
    const std::size_t quarter = frame.size() / 4;
    double quarter_ns[4] = {0, 0, 0, 0};
    for (auto _ : state) {
        km::MessageStream stream(km::Tokenizer::with_extra_length_tags({}));
        std::size_t messages = 0;
        for (int q = 0; q < 4; ++q) {
            // The last quarter runs to the true end and takes up any remainder of the division;
            // otherwise the final bytes would not be fed and the frame would stay pending.
            const std::size_t end = q == 3 ? frame.size() : (q + 1) * quarter;
            // The clock is read once around a whole quarter, not around each call, so its own cost
            // is spread over all the calls in that quarter.
            const auto start = std::chrono::steady_clock::now();
            for (std::size_t i = q * quarter; i < end; ++i) {
                stream.feed({frame.data() + i, 1});
                messages += stream.next_message().has_value();
            }
            quarter_ns[q] += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        }
        if (messages != 1) state.SkipWithError("the 1 MiB frame did not come out once");
    }
    // Calls per quarter, summed over the iterations as quarter_ns is: 3 iterations of a
    // 1048576-byte frame make 786432.
    const double calls = static_cast<double>(state.iterations()) * static_cast<double>(quarter);
    constexpr const char* QUARTER_NAMES[4] = {"q1_ns_per_call", "q2_ns_per_call", "q3_ns_per_call", "q4_ns_per_call"};
    for (int q = 0; q < 4; ++q) state.counters[QUARTER_NAMES[q]] = quarter_ns[q] / calls;
    // Here an item is one byte fed and polled, not a message, which is why count_work is not used.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

void quickfix_message(benchmark::State& state) {
    const auto& c = corpus();
    std::vector<std::string> frames;
    frames.reserve(c.frames.size());
    // The parser takes strings, so the copies are made before the loop and stay out of the timing.
    for (const km::ByteView& frame : c.frames) frames.emplace_back(frame.begin(), frame.end());
    std::size_t failed = 0;
    for (auto _ : state) {
        failed = kavlo::bench::quickfix_parse_all(frames);
        benchmark::DoNotOptimize(failed);
    }
    // Parse failures do not stop this row. The counter shows those of the last pass, and should be
    // read beside the speed, since failed frames still count as messages.
    state.counters["failed"] = static_cast<double>(failed);
    count_work(state, c.frames.size(), c.frame_bytes);
}

}  // namespace

int main(int argc, char** argv) {
    // Must come first: it removes --corpus from argv before the benchmark library parses the
    // flags, and it loads the input that the rows fetch through corpus() without arguments.
    const auto& c = corpus(&argc, argv);
    benchmark::AddCustomContext("corpus", c.path);
    benchmark::AddCustomContext("corpus_frames", std::to_string(c.frames.size()));
    benchmark::AddCustomContext("corpus_bytes", std::to_string(c.bytes.size()));
    benchmark::RegisterBenchmark("floor_count_soh", floor_count_soh);
#if KAVLO_X86_64
    benchmark::RegisterBenchmark("floor_sse2_soh_bits", floor_soh_bits<pop_soh_bits_sse2>);
    // Tested at run time because the binary may run on an x86-64 machine without AVX2, where the
    // row would die on an illegal instruction.
    if (km::kernels::cpu_has_avx2()) benchmark::RegisterBenchmark("floor_avx2_soh_bits", floor_soh_bits<pop_soh_bits_avx2>);
#endif
    benchmark::RegisterBenchmark("scan", scan);
    benchmark::RegisterBenchmark("scan_tokenize_fields", scan_tokenize);
    benchmark::RegisterBenchmark("scan_tokenize_fields_scratch", scan_tokenize_scratch);
    benchmark::RegisterBenchmark("one_pass_scratch", one_pass_scratch);
    benchmark::RegisterBenchmark("one_pass_fields", one_pass_fields);
    benchmark::RegisterBenchmark("tokenize_copy", tokenize_copy);
    benchmark::RegisterBenchmark("stream_64k", stream_64k);
    benchmark::RegisterBenchmark("stream_64k_heartbeats", stream_64k_heartbeats);
    // One iteration already makes a feed and a poll for each byte of the frame, so the count is
    // fixed at 3 rather than left to the library to choose.
    benchmark::RegisterBenchmark("one_byte_feed_1mib", one_byte_feed_1mib)->Unit(benchmark::kMillisecond)->Iterations(3);
    if (kavlo::bench::QUICKFIX_AVAILABLE) benchmark::RegisterBenchmark("quickfix_message", quickfix_message);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
