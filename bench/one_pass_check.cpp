// Checks the one pass and the stream against the scanner and tokenize_fields over every frame of a capture, mutants of it, and the stream in chunks; exits 1 on any difference.
//
//     build-bench/bench/one_pass_check ../shared/corpus/fix.5.0.set.1 300000
//
// Each frame is checked at the front of the rest of the capture (as the stream sees it) and
// alone (as tokenize does); each mutant (one to three bytes replaced, inserted or removed, or a
// cut, with the next frame's bytes behind it) likewise; then the capture and 2,000 damaged frames
// go through the stream in chunks of 64 KiB, 4093 and 61 bytes, item by item. Linked against a
// core with a forced kernel or under the sanitizers, it checks that build.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <variant>
#include <vector>
#include "kavlo/message/stream.hpp"
#include "kavlo/message/tokenizer.hpp"
namespace km = kavlo::message;

namespace {

std::size_t diffs = 0, taken = 0, checked = 0;

void check(const km::Tokenizer& t, km::ByteView buf, std::uint64_t limit) {
    ++checked;
    const km::ScanOutcome o = km::Scanner{limit}.scan(buf);
    km::FieldScratch scratch;
    const std::size_t len = t.check_and_split(buf, limit, scratch);
    km::FieldArray fields;
    const std::size_t len2 = t.check_and_split(buf, limit, fields);
    if (len != len2) { ++diffs; return; }
    if (len == 0) return;
    ++taken;
    const auto* f = std::get_if<km::Frame>(&o);
    if (f == nullptr || f->info.frame.size() != len) { ++diffs; return; }
    const km::RawFields ref = t.tokenize_fields(f->info.frame);
    if (!(fields == ref) || !(km::RawFields(scratch.fields().begin(), scratch.fields().end()) == ref)) ++diffs;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: one_pass_check CAPTURE MUTANTS\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::size_t mutants = std::stoul(argv[2]);
    const km::Tokenizer t = km::Tokenizer::with_extra_length_tags({});
    // Every frame of the capture, at the front of the rest (as the stream sees it) and alone.
    std::vector<std::pair<std::size_t, std::size_t>> frames;
    const km::Scanner scanner{km::DEFAULT_MAX_FRAME_SIZE};
    for (std::size_t p = 0; p < bytes.size();) {
        const km::ScanOutcome o = scanner.scan({bytes.data() + p, bytes.size() - p});
        if (const auto* f = std::get_if<km::Frame>(&o)) { frames.push_back({p, f->info.frame.size()}); p += f->info.frame.size(); }
        else if (const auto* g = std::get_if<km::Garbled>(&o)) p += g->skip; else break;
    }
    for (auto [p, n] : frames) {
        check(t, {bytes.data() + p, bytes.size() - p}, km::DEFAULT_MAX_FRAME_SIZE);
        std::vector<std::uint8_t> alone(bytes.begin() + p, bytes.begin() + p + n);
        check(t, alone, km::Tokenizer::MAX_INDEXABLE_FRAME);
    }
    const std::size_t frames_taken = taken;
    // Mutants: one to three bytes replaced, inserted or removed, or a cut, in a frame with the next one behind it.
    std::mt19937_64 random(2026);
    static const char ALPHABET[] = "8=FIX.49150\x01\x01\x01" "a";
    for (std::size_t m = 0; m < mutants; ++m) {
        auto [p, n] = frames[random() % frames.size()];
        const std::size_t end = std::min(bytes.size(), p + n + 200);
        std::vector<std::uint8_t> b(bytes.begin() + p, bytes.begin() + end);
        for (int k = 1 + random() % 3; k > 0; --k) {
            if (b.empty()) break;
            std::size_t at = random() % 3 == 0 ? n - 1 - random() % 8 : random() % 3 == 0 ? random() % 30 : random() % n;
            at = std::min(at, b.size() - 1);
            const std::uint8_t c = random() % 4 == 0 ? static_cast<std::uint8_t>(random()) : ALPHABET[random() % (sizeof ALPHABET - 1)];
            switch (random() % 4) {
                case 0: b[at] = c; break;
                case 1: b.insert(b.begin() + at, c); break;
                case 2: b.erase(b.begin() + at); break;
                default: b.resize(std::min(b.size(), at + random() % 300)); break;
            }
        }
        check(t, b, km::DEFAULT_MAX_FRAME_SIZE);
        std::vector<std::uint8_t> cut(b.begin(), b.begin() + std::min(b.size(), n));
        check(t, cut, km::Tokenizer::MAX_INDEXABLE_FRAME);
    }
    // The stream over the whole capture and over the mutants joined, in chunks of several sizes,
    // item by item against the scanner and the split over what is buffered.
    std::vector<std::uint8_t> joined = bytes;
    std::mt19937_64 r2(7);
    for (int m = 0; m < 2000; ++m) {
        auto [p, n] = frames[r2() % frames.size()];
        std::vector<std::uint8_t> b(bytes.begin() + p, bytes.begin() + p + n);
        b[r2() % n] = ALPHABET[r2() % (sizeof ALPHABET - 1)];
        if (r2() % 2) b.resize(r2() % n + 1);
        joined.insert(joined.end(), b.begin(), b.end());
    }
    std::size_t stream_items = 0, stream_diffs = 0;
    for (const std::size_t chunk : {std::size_t{1} << 16, std::size_t{4093}, std::size_t{61}}) {
        km::MessageStream stream(t);
        std::size_t fed = 0, cut = 0;
        while (fed < joined.size()) {
            const std::size_t size = std::min(chunk, joined.size() - fed);
            stream.feed({joined.data() + fed, size});
            fed += size;
            for (;;) {
                const km::ByteView rest{joined.data() + cut, fed - cut};
                const km::ScanOutcome o = scanner.scan(rest);
                auto item = stream.next_message();
                if (std::holds_alternative<km::Incomplete>(o)) { stream_diffs += item.has_value(); break; }
                if (!item) { ++stream_diffs; break; }
                ++stream_items;
                if (const auto* f = std::get_if<km::Frame>(&o)) {
                    const auto* m = std::get_if<km::RawMessage>(&*item);
                    if (!m || m->bytes().size() != f->info.frame.size() || !(m->fields() == t.tokenize_fields(f->info.frame))) ++stream_diffs;
                    cut += f->info.frame.size();
                } else {
                    const auto& g = std::get<km::Garbled>(o);
                    const auto* sg = std::get_if<km::StreamGarble>(&*item);
                    if (!sg || sg->reason != g.reason || sg->bytes.size() != g.skip) ++stream_diffs;
                    cut += g.skip;
                }
            }
        }
    }
    std::printf("stream: %zu items, %zu differences\n", stream_items, stream_diffs);
    diffs += stream_diffs;
    std::printf("%s: %zu frames, %zu inputs checked, %zu taken (%zu of the capture's), %zu differences\n",
                km::active_kernel_name(), frames.size(), checked, taken, frames_taken, diffs);
    return diffs != 0;
}
