// Reads the benchmark input and records the frame boundaries the scanner finds in it.
#include "bench_corpus.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <variant>

#include "kavlo/message/framing.hpp"

namespace kavlo::bench {
namespace {

Corpus* loaded = nullptr;
// The stream's limit: frames above it could not come out of a stream anyway.
constexpr std::uint64_t BENCH_MAX_FRAME = 1048576;

std::string choose_path(int* argc, char** argv) {
    std::string path;
    int kept = 1;
    for (int i = 1; i < *argc; ++i) {
        if (std::strncmp(argv[i], "--corpus=", 9) == 0) {
            path = argv[i] + 9;
        } else {
            argv[kept++] = argv[i];
        }
    }
    *argc = kept;
    if (!path.empty()) return path;
    if (const char* env = std::getenv("KAVLO_BENCH_CORPUS"); env != nullptr && *env != '\0') return env;
    // The default corpus is chosen in one place, bench/bench.mk, which always passes --corpus.
    std::fprintf(stderr, "no corpus given: pass --corpus=PATH or set KAVLO_BENCH_CORPUS\n");
    std::exit(2);
}

}  // namespace

const Corpus& corpus(int* argc, char** argv) {
    if (loaded != nullptr) return *loaded;
    auto* result = new Corpus;
    result->path = choose_path(argc, argv);
    std::ifstream in(result->path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read the corpus %s (make one with bench/make_corpus.py)\n", result->path.c_str());
        std::exit(2);
    }
    result->bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    const message::Scanner scanner{BENCH_MAX_FRAME};
    std::size_t p = 0;
    while (p < result->bytes.size()) {
        const message::ByteView rest{result->bytes.data() + p, result->bytes.size() - p};
        const message::ScanOutcome outcome = scanner.scan(rest);
        if (const auto* frame = std::get_if<message::Frame>(&outcome)) {
            result->frames.push_back(frame->info.frame);
            result->frame_bytes += frame->info.frame.size();
            p += frame->info.frame.size();
        } else if (const auto* garbled = std::get_if<message::Garbled>(&outcome)) {
            p += garbled->skip;
        } else {
            break;  // a partial frame at the end
        }
    }
    if (result->frames.empty()) {
        std::fprintf(stderr, "the corpus %s holds no frame\n", result->path.c_str());
        std::exit(2);
    }
    loaded = result;
    return *loaded;
}

const Corpus& corpus() {
    if (loaded == nullptr) {
        std::fprintf(stderr, "corpus() before corpus(argc, argv)\n");
        std::exit(2);
    }
    return *loaded;
}

}  // namespace kavlo::bench
