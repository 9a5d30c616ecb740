// Google Benchmark rows for the core over one corpus: the floor, scan, scan + tokenize_fields,
// the stream in 64 KiB chunks, a 1 MiB frame fed byte by byte, and QuickFIX as a peer.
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

constexpr std::size_t CHUNK = 64 * 1024;

void count_work(benchmark::State& state, std::size_t messages, std::size_t bytes) {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * messages));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["messages"] = static_cast<double>(messages);
}

// The rest of the corpus from `frame` on: what a stream's scanner sees at its front.
km::ByteView from(const km::ByteView& frame) {
    const auto& c = corpus();
    const auto offset = static_cast<std::size_t>(frame.data() - c.bytes.data());
    return {frame.data(), c.bytes.size() - offset};
}

void floor_count_soh(benchmark::State& state) {
    const auto& c = corpus();
    for (auto _ : state) {
        auto count = std::count(c.bytes.begin(), c.bytes.end(), km::SOH);
        benchmark::DoNotOptimize(count);
    }
    count_work(state, c.frames.size(), c.bytes.size());
}

// The SOH-bitmask floors: the corpus's SOH mask 64 bytes at a time through a kernel, every set
// bit popped, as the field split walks it (the last partial block is left out).
template <class K>
std::size_t pop_soh_bits(const std::uint8_t* d, std::size_t blocks) {
    std::size_t last = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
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

template <std::size_t (*POP)(const std::uint8_t*, std::size_t)>
void floor_soh_bits(benchmark::State& state) {
    const auto& c = corpus();
    for (auto _ : state) {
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
            const km::ScanOutcome outcome = scanner.scan(from(frame));
            found += std::holds_alternative<km::Frame>(outcome);
        }
        if (found != c.frames.size()) state.SkipWithError("a frame did not scan");
        benchmark::DoNotOptimize(found);
    }
    count_work(state, c.frames.size(), c.frame_bytes);
}

void scan_tokenize(benchmark::State& state) {
    const auto& c = corpus();
    const km::Scanner scanner{km::DEFAULT_MAX_FRAME_SIZE};
    const km::Tokenizer tokenizer = km::Tokenizer::with_extra_length_tags({});
    for (auto _ : state) {
        std::size_t fields = 0;
        for (const km::ByteView& frame : c.frames) {
            const km::ScanOutcome outcome = scanner.scan(from(frame));
            const auto* found = std::get_if<km::Frame>(&outcome);
            if (found == nullptr) [[unlikely]] {
                state.SkipWithError("a frame did not scan");
                break;
            }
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

// The one-shot path: copy into a shared buffer, check the whole input, split it.
void tokenize_copy(benchmark::State& state) {
    const auto& c = corpus();
    const km::Tokenizer tokenizer = km::Tokenizer::with_extra_length_tags({});
    for (auto _ : state) {
        std::size_t ok = 0;
        for (const km::ByteView& frame : c.frames) {
            auto result = tokenizer.tokenize(km::SharedBytes::copy_of(frame));
            ok += std::holds_alternative<km::RawMessage>(result);
        }
        if (ok != c.frames.size()) state.SkipWithError("a frame did not tokenize");
        benchmark::DoNotOptimize(ok);
    }
    count_work(state, c.frames.size(), c.frame_bytes);
}

void stream_64k(benchmark::State& state) {
    const auto& c = corpus();
    for (auto _ : state) {
        km::MessageStream stream(km::Tokenizer::with_extra_length_tags({}));
        std::size_t messages = 0;
        for (std::size_t p = 0; p < c.bytes.size(); p += CHUNK) {
            stream.feed({c.bytes.data() + p, std::min(CHUNK, c.bytes.size() - p)});
            while (auto item = stream.next_message()) messages += std::holds_alternative<km::RawMessage>(*item);
        }
        if (messages != c.frames.size()) state.SkipWithError("the stream lost frames");
        benchmark::DoNotOptimize(messages);
    }
    count_work(state, c.frames.size(), c.bytes.size());
}

// A valid frame of exactly `size` bytes: a heartbeat whose text field fills the body.
std::vector<std::uint8_t> frame_of_size(std::size_t size) {
    constexpr std::string_view BODY_HEAD = "35=0\x01" "58=";
    for (std::size_t digits = 1; digits <= 10; ++digits) {
        const std::size_t header = 2 + 7 + 1 + 2 + digits + 1;  // "8=FIX.4.2␁9=" digits "␁"
        if (size < header + BODY_HEAD.size() + 1 + 7) break;
        const std::size_t body = size - header - 7;
        const std::string length = std::to_string(body);
        if (length.size() != digits) continue;
        std::string text;
        text.reserve(size);
        text.append("8=FIX.4.2\x01" "9=").append(length).append(1, '\x01').append(BODY_HEAD);
        text.append(body - BODY_HEAD.size() - 1, 'x').append(1, '\x01');
        unsigned sum = 0;
        for (unsigned char ch : text) sum += ch;
        char trailer[8];
        std::snprintf(trailer, sizeof trailer, "10=%03u\x01", sum % 256);
        text.append(trailer);
        return {text.begin(), text.end()};
    }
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
            const std::size_t end = q == 3 ? frame.size() : (q + 1) * quarter;
            const auto start = std::chrono::steady_clock::now();
            for (std::size_t i = q * quarter; i < end; ++i) {
                stream.feed({frame.data() + i, 1});
                messages += stream.next_message().has_value();
            }
            quarter_ns[q] += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        }
        if (messages != 1) state.SkipWithError("the 1 MiB frame did not come out once");
    }
    const double calls = static_cast<double>(state.iterations()) * static_cast<double>(quarter);
    constexpr const char* QUARTER_NAMES[4] = {"q1_ns_per_call", "q2_ns_per_call", "q3_ns_per_call", "q4_ns_per_call"};
    for (int q = 0; q < 4; ++q) state.counters[QUARTER_NAMES[q]] = quarter_ns[q] / calls;
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

void quickfix_message(benchmark::State& state) {
    const auto& c = corpus();
    std::vector<std::string> frames;
    frames.reserve(c.frames.size());
    for (const km::ByteView& frame : c.frames) frames.emplace_back(frame.begin(), frame.end());
    std::size_t failed = 0;
    for (auto _ : state) {
        failed = kavlo::bench::quickfix_parse_all(frames);
        benchmark::DoNotOptimize(failed);
    }
    state.counters["failed"] = static_cast<double>(failed);
    count_work(state, c.frames.size(), c.frame_bytes);
}

}  // namespace

int main(int argc, char** argv) {
    const auto& c = corpus(&argc, argv);
    benchmark::AddCustomContext("corpus", c.path);
    benchmark::AddCustomContext("corpus_frames", std::to_string(c.frames.size()));
    benchmark::AddCustomContext("corpus_bytes", std::to_string(c.bytes.size()));
    benchmark::RegisterBenchmark("floor_count_soh", floor_count_soh);
#if KAVLO_X86_64
    benchmark::RegisterBenchmark("floor_sse2_soh_bits", floor_soh_bits<pop_soh_bits_sse2>);
    if (km::kernels::cpu_has_avx2()) benchmark::RegisterBenchmark("floor_avx2_soh_bits", floor_soh_bits<pop_soh_bits_avx2>);
#endif
    benchmark::RegisterBenchmark("scan", scan);
    benchmark::RegisterBenchmark("scan_tokenize_fields", scan_tokenize);
    benchmark::RegisterBenchmark("scan_tokenize_fields_scratch", scan_tokenize_scratch);
    benchmark::RegisterBenchmark("tokenize_copy", tokenize_copy);
    benchmark::RegisterBenchmark("stream_64k", stream_64k);
    benchmark::RegisterBenchmark("one_byte_feed_1mib", one_byte_feed_1mib)->Unit(benchmark::kMillisecond)->Iterations(3);
    if (kavlo::bench::QUICKFIX_AVAILABLE) benchmark::RegisterBenchmark("quickfix_message", quickfix_message);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
