// Memory rows for the core: heap held per retained message, peak memory and per-byte time while
// streaming 1 GiB in 64 KiB chunks. Prints one JSON object.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "bench_corpus.hpp"
#include "kavlo/message/stream.hpp"
#include "kavlo/message/tokenizer.hpp"

namespace {

// Live and peak heap bytes, by usable size; the benchmark is single-threaded.
std::size_t live_bytes = 0;
std::size_t peak_bytes = 0;

void* counted_alloc(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    live_bytes += malloc_usable_size(p);
    peak_bytes = std::max(peak_bytes, live_bytes);
    return p;
}

void counted_free(void* p) noexcept {
    if (p == nullptr) return;
    live_bytes -= malloc_usable_size(p);
    std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

namespace km = kavlo::message;
constexpr std::size_t CHUNK = 64 * 1024;
constexpr std::size_t MIB = std::size_t{1} << 20;
constexpr std::size_t GIB = std::size_t{1} << 30;

// A field of /proc/self/status in KiB (VmRSS, VmHWM).
long status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    }
    return -1;
}

void reset_peak_rss() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
}

struct Retained {
    double frame_bytes = 0;   // mean frame length
    double field_bytes = 0;   // mean 12 bytes per field, the entries alone
    double beyond_frame = 0;  // mean heap bytes plus sizeof(RawMessage), less the frame bytes
};

Retained account(const std::vector<km::RawMessage>& kept, std::size_t heap) {
    Retained r;
    double frames = 0, fields = 0;
    for (const km::RawMessage& m : kept) {
        frames += static_cast<double>(m.bytes().size());
        fields += static_cast<double>(m.fields().size() * sizeof(km::RawField));
    }
    const auto n = static_cast<double>(kept.size());
    r.frame_bytes = frames / n;
    r.field_bytes = fields / n;
    r.beyond_frame = (static_cast<double>(heap) + n * sizeof(km::RawMessage) - frames) / n;
    return r;
}

// Feeds `total` bytes, cycling through `input`, in 64 KiB chunks; drops every item.
// Returns seconds and the number of messages.
// Streams `total` bytes of `input`, cycled, in 64 KiB chunks; returns the seconds taken and the
// messages seen. When `late_ratios` is given, every 16th MiB of the run's last quarter is timed on
// its own and followed at once by a new stream's first MiB; the ratio of the two, taken moments
// apart, is one the machine's drifting speed cannot skew. Those new streams are not counted.
std::pair<double, std::size_t> stream_through(const std::vector<std::uint8_t>& input, std::size_t total,
                                              std::vector<double>* late_ratios = nullptr) {
    using Clock = std::chrono::steady_clock;
    const auto seconds_since = [](Clock::time_point from) {
        return std::chrono::duration<double>(Clock::now() - from).count();
    };
    km::MessageStream stream(km::Tokenizer::with_extra_length_tags({}));
    std::size_t messages = 0;
    std::size_t offset = 0;
    std::size_t mib = 0;
    double paused = 0;
    bool timing = false;
    Clock::time_point window{};
    const auto start = Clock::now();
    for (std::size_t fed = 0; fed < total;) {
        const std::size_t n = std::min({CHUNK, input.size() - offset, total - fed});
        stream.feed({input.data() + offset, n});
        offset = (offset + n) % input.size();
        fed += n;
        while (auto item = stream.next_message()) messages += std::holds_alternative<km::RawMessage>(*item);
        if (late_ratios == nullptr || fed / MIB == mib) continue;
        mib = fed / MIB;
        if (timing) {
            const double late = seconds_since(window);
            const auto pause = Clock::now();
            late_ratios->push_back(late / stream_through(input, MIB).first);
            paused += seconds_since(pause);
            timing = false;
        }
        if (mib >= total / MIB * 3 / 4 && mib % 16 == 0) {
            timing = true;
            window = Clock::now();
        }
    }
    return {seconds_since(start) - paused, messages};
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const auto& c = kavlo::bench::corpus(&argc, argv);
    const std::size_t stream_total = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : GIB;
    const km::Tokenizer tokenizer = km::Tokenizer::with_extra_length_tags({});

    // Messages from tokenize: each owns a copy of its frame.
    std::vector<km::RawMessage> kept;
    kept.reserve(c.frames.size());
    std::size_t before = live_bytes;
    for (const km::ByteView& frame : c.frames) {
        auto result = tokenizer.tokenize(km::SharedBytes::copy_of(frame));
        kept.push_back(std::move(std::get<km::RawMessage>(result)));
    }
    const Retained from_tokenize = account(kept, live_bytes - before);
    kept.clear();

    // Messages from a stream: they share the stream's storage blocks.
    before = live_bytes;
    std::set<const void*> blocks;
    double block_capacity = 0;
    {
        km::MessageStream stream(km::Tokenizer::with_extra_length_tags({}));
        for (std::size_t p = 0; p < c.bytes.size(); p += CHUNK) {
            stream.feed({c.bytes.data() + p, std::min(CHUNK, c.bytes.size() - p)});
            while (auto item = stream.next_message()) {
                if (auto* m = std::get_if<km::RawMessage>(&*item)) kept.push_back(std::move(*m));
            }
        }
    }
    const std::size_t stream_heap = live_bytes - before;  // before the block set allocates
    for (const km::RawMessage& m : kept) {
        if (blocks.insert(m.bytes().block()).second) block_capacity += static_cast<double>(m.bytes().block()->capacity);
    }
    const Retained from_stream = account(kept, stream_heap);
    const std::size_t stream_messages = kept.size();
    kept.clear();
    kept.shrink_to_fit();

    // Streaming with every item dropped: peak heap and peak RSS above the resting state.
    // Short runs from a new stream, for the median cost per byte at the start.
    std::vector<double> small_runs;
    for (int i = 0; i < 31; ++i) small_runs.push_back(stream_through(c.bytes, MIB).first);
    const double small = median(small_runs);
    std::vector<double> late_ratios;
    const long rss_before_kib = status_kib("VmRSS");
    reset_peak_rss();
    const std::size_t heap_before = live_bytes;
    peak_bytes = live_bytes;
    const auto big = stream_through(c.bytes, stream_total, &late_ratios);
    const long hwm_kib = status_kib("VmHWM");

    std::printf("{\n");
    std::printf("  \"corpus\": \"%s\",\n", c.path.c_str());
    std::printf("  \"sizeof_raw_message\": %zu,\n", sizeof(km::RawMessage));
    std::printf("  \"block_header\": %zu,\n", sizeof(km::detail::Block));
    std::printf("  \"tokenize\": {\"frame_bytes\": %.1f, \"field_array_bytes\": %.1f, \"beyond_frame\": %.1f, \"fixed\": %.1f},\n",
                from_tokenize.frame_bytes, from_tokenize.field_bytes, from_tokenize.beyond_frame,
                from_tokenize.beyond_frame - from_tokenize.field_bytes);
    std::printf("  \"stream\": {\"messages\": %zu, \"blocks\": %zu, \"mean_block_capacity\": %.0f, \"frame_bytes\": %.1f, "
                "\"field_array_bytes\": %.1f, \"beyond_frame\": %.1f, \"fixed\": %.1f},\n",
                stream_messages, blocks.size(), block_capacity / static_cast<double>(blocks.size()), from_stream.frame_bytes,
                from_stream.field_bytes, from_stream.beyond_frame, from_stream.beyond_frame - from_stream.field_bytes);
    std::printf("  \"streaming\": {\"bytes\": %zu, \"messages\": %zu, \"seconds\": %.3f, \"rss_before_kib\": %ld, "
                "\"peak_rss_kib\": %ld, \"peak_heap_above_rest\": %zu,\n",
                stream_total, big.second, big.first, rss_before_kib, hwm_kib, peak_bytes - heap_before);
    std::printf("                \"ns_per_byte_1mib\": %.4f, \"ns_per_byte_total\": %.4f,\n",
                small * 1e9 / MIB, big.first * 1e9 / static_cast<double>(stream_total));
    std::printf("                \"late_ratio\": %.4f, \"late_pairs\": %zu}\n", median(late_ratios),
                late_ratios.size());
    std::printf("}\n");
    return 0;
}
