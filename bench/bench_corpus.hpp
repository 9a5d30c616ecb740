// Loads the benchmark input once and splits it into frames with the core scanner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kavlo/message/bytes.hpp"

namespace kavlo::bench {

struct Corpus {
    std::string path;
    std::vector<std::uint8_t> bytes;        // the whole input, as read
    std::vector<message::ByteView> frames;  // every valid frame, in order, viewing `bytes`
    std::size_t frame_bytes = 0;            // sum of the frames' lengths
};

// The input named by --corpus=PATH (removed from argv), else $KAVLO_BENCH_CORPUS, else the
// real capture beside the repository. Exits with a message when none can be read.
const Corpus& corpus(int* argc, char** argv);
const Corpus& corpus();  // after the first call

}  // namespace kavlo::bench
