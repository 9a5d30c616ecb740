// Validation in C++: kavlo's check, split and validation of each frame against QuickFIX's
// Message(text, dataDictionary, true), over the same frames, rows taking turns in rounds.
//
// Usage: validate_peer DIR [ROUNDS]; DIR holds what bench/validate_inputs.py writes: frames.bin
// (each frame behind its length as 4 bytes), router.bin, unit-N.bin and the QuickFIX dictionary
// quickfix.xml. Prints each row's median time per frame and the median of per-round ratios.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "kavlo/logs/validation.hpp"
#include "kavlo/message/stream.hpp"
#include "kavlo/message/tokenizer.hpp"
#include "quickfix_validate.hpp"

namespace {

namespace km = kavlo::message;
namespace kv = kavlo::validation;

std::vector<std::string> read_frames(const std::string& path);

std::string read_file(const std::string& path) {
    // A file that cannot be opened reads as an empty string, with no error. main relies on this to
    // find the end of the unit files and to treat mutants.bin as optional.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Borrows the text without copying it. A view of a temporary, as in the set_router call, lasts
// only until the end of that full expression.
km::ByteView view(const std::string& text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

std::vector<std::string> read_frames(const std::string& path) {
    const std::string packed = read_file(path);
    std::vector<std::string> frames;
    // Each record is a 4-byte length in the host's byte order and then the frame. With a length of
    // 6 at offset 0, the frame is bytes 4 to 9 and the next record starts at 10. Fewer than 4
    // bytes left end the loop, and substr shortens a last frame that is cut off.
    for (std::size_t at = 0; at + 4 <= packed.size();) {
        std::uint32_t length;
        std::memcpy(&length, packed.data() + at, 4);
        frames.emplace_back(packed.substr(at + 4, length));
        at += 4 + length;
    }
    return frames;
}

// Sorts its own copy, so the caller's values keep their round order. It needs at least one value;
// 9 values give the fifth smallest, and an even count gives the upper of the two middle ones
// (index 2 of 4).
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: validate_peer DIR [ROUNDS]\n");
        return 2;
    }
    const std::string dir = argv[1];
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 9;
    const std::vector<std::string> frames = read_frames(dir + "/frames.bin");
    kv::Validator validator;
    std::string error;
    if (!validator.set_router(view(read_file(dir + "/router.bin")), error)) {
        std::fprintf(stderr, "router: %s\n", error.c_str());
        return 1;
    }
    // Units are numbered from 0 without gaps: the first missing or empty file ends the loading,
    // and a unit behind a gap would not be read.
    for (std::uint32_t unit = 0;; ++unit) {
        const std::string block = read_file(dir + "/unit-" + std::to_string(unit) + ".bin");
        if (block.empty()) break;
        if (!validator.load(unit, view(block), error)) {
            std::fprintf(stderr, "unit %u: %s\n", unit, error.c_str());
            return 1;
        }
    }
    const km::Tokenizer tokenizer = km::Tokenizer::with_extra_length_tags({});
    // Shared by every row, so its storage is reused from frame to frame. The fields of one frame
    // have to be used before the next split writes into it.
    km::FieldScratch scratch;
    std::vector<kv::Problem> problems;
    auto kavlo_row = [&]() {
        std::size_t found = 0;
        for (const std::string& frame : frames) {
            const km::ByteView bytes = view(frame);
            std::span<const km::RawField> fields;
            // Only a length equal to the whole frame counts as taken. A return of 0, or a frame
            // that ends before the string does, goes to tokenize_fields instead.
            if (tokenizer.check_and_split(bytes, km::DEFAULT_MAX_FRAME_SIZE, scratch) == frame.size()) {
                fields = scratch.fields();
            } else {
                fields = tokenizer.tokenize_fields(bytes, scratch);  // the scanner's path (not taken here)
            }
            problems.clear();
            std::uint32_t need = kv::NONE;
            validator.check(bytes, fields, problems, need);
            // A frame whose check sets `need` adds a million, so it stands out from ordinary
            // problems in the printed total: two such frames and three problems give 2000003.
            found += problems.size() + (need != kv::NONE ? 1000000 : 0);
        }
        return found;
    };
    // The floor: the check and split alone.
    auto split_row = [&]() {
        std::size_t found = 0;
        // Summing the returned lengths gives the loop a result that depends on every split.
        for (const std::string& frame : frames) found += tokenizer.check_and_split(view(frame), km::DEFAULT_MAX_FRAME_SIZE, scratch);
        return found;
    };
    const bool peer = kavlo::bench::quickfix_validate_available();
    if (peer && !kavlo::bench::quickfix_load(dir + "/quickfix.xml")) return 1;
    // These runs are untimed, and they also go through all the frames and buffers once before the
    // first timed round.
    std::printf("validate_peer: %zu frames; kavlo problems %zu; QuickFIX rejects %zu (parse), %zu (parse and validate)\n",
                frames.size(), kavlo_row(), peer ? kavlo::bench::quickfix_validate_all(frames) : 0,
                peer ? kavlo::bench::quickfix_validate_all(frames, true) : 0);
    // Agreement over mutants (when written): which frames each side rejects.
    const std::vector<std::string> mutants = read_frames(dir + "/mutants.bin");
    if (peer && !mutants.empty()) {
        std::size_t both = 0, only_kavlo = 0, only_peer = 0, neither = 0;
        std::map<std::string, std::size_t> peer_reasons, kavlo_kinds;
        for (const std::string& frame : mutants) {
            // Mutants go straight to tokenize_fields, without check_and_split in front. `need` is
            // not looked at here, so only reported problems count as a rejection by kavlo.
            std::span<const km::RawField> fields = tokenizer.tokenize_fields(view(frame), scratch);
            problems.clear();
            std::uint32_t need = kv::NONE;
            validator.check(view(frame), fields, problems, need);
            std::string why;
            const bool rejected = kavlo::bench::quickfix_rejects(frame, why);
            // Each mutant lands in exactly one of the four counts, so they add up to
            // mutants.size().
            if (!problems.empty() && rejected) ++both;
            else if (!problems.empty()) {
                ++only_kavlo;
                ++kavlo_kinds[std::to_string(static_cast<int>(problems.front().kind))];
                // Setting the variable to a kind's number prints each frame that only kavlo
                // rejects with that kind as its first problem. Text that is not a number reads as
                // 0 and so selects kind 0.
                if (const char* show = std::getenv("KAVLO_SHOW_ONLY_KAVLO"); show != nullptr && std::atoi(show) == static_cast<int>(problems.front().kind)) {
                    const kv::Problem& p = problems.front();
                    std::string shown = frame;
                    for (char& c : shown) c = c == '\x01' ? '|' : c;
                    std::printf("  only kavlo: kind %d tag %u group %u entry %u: %s\n", static_cast<int>(p.kind), p.tag, p.group, p.entry,
                                shown.c_str());
                }
            } else if (rejected) {
                ++only_peer;
                ++peer_reasons[why];
            } else {
                ++neither;
            }
        }
        std::printf("mutants %zu: both reject %zu, only kavlo %zu, only QuickFIX %zu, neither %zu\n", mutants.size(), both,
                    only_kavlo, only_peer, neither);
        for (const auto& [why, count] : peer_reasons) std::printf("  only QuickFIX: %zu  %s\n", count, why.c_str());
        for (const auto& [kind, count] : kavlo_kinds) std::printf("  only kavlo: %zu  first problem kind %s\n", count, kind.c_str());
    }
    std::vector<double> kavlo_times, peer_times, split_times, full_times, ratios, full_ratios;
    for (int round = 0; round < rounds; ++round) {
        double seconds[2] = {0, 0};
        for (int turn = 0; turn < 2; ++turn) {
            // Row 0 is kavlo and row 1 the peer. Round 0 runs them as 0, 1 and round 1 as 1, 0, so
            // neither row regularly profits from going second.
            const int row = (round % 2 == 0) ? turn : 1 - turn;
            if (row == 1 && !peer) continue;
            const auto start = std::chrono::steady_clock::now();
            // The volatile store makes the result count as used, so the optimizer cannot drop the
            // work being timed.
            volatile std::size_t sink = row == 0 ? kavlo_row() : kavlo::bench::quickfix_validate_all(frames);
            (void)sink;
            seconds[row] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        kavlo_times.push_back(seconds[0]);
        const auto start = std::chrono::steady_clock::now();
        volatile std::size_t split = split_row();
        (void)split;
        split_times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (peer) {
            const auto full_start = std::chrono::steady_clock::now();
            volatile std::size_t full = kavlo::bench::quickfix_validate_all(frames, true);
            (void)full;
            full_times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - full_start).count());
            // Dividing by kavlo's time from the same round lets a slow spell of the machine weigh
            // on both sides of the ratio.
            full_ratios.push_back(full_times.back() / seconds[0]);
        }
        if (peer) {
            peer_times.push_back(seconds[1]);
            ratios.push_back(seconds[1] / seconds[0]);
        }
    }
    const double n = static_cast<double>(frames.size());
    // A time covers one pass over all frames, in seconds: 0.002 s over 10,000 frames prints as
    // 200.0 ns.
    std::printf("kavlo check+split+validate  %8.1f ns/frame\n", median(kavlo_times) / n * 1e9);
    std::printf("kavlo check+split (floor)   %8.1f ns/frame\n", median(split_times) / n * 1e9);
    if (peer) {
        std::printf("QuickFIX Message(str, dd, true) %8.1f ns/frame\n", median(peer_times) / n * 1e9);
        // The median is taken over the ratios of single rounds, so it can differ from the quotient
        // of the two medians printed above.
        const double ratio = median(ratios);
        std::printf("QuickFIX / kavlo: median of per-round ratios %.1f (goal >= 10: %s)\n", ratio, ratio >= 10 ? "met" : "NOT met");
        std::printf("QuickFIX Message(str, dd, true) + dd.validate(message) %8.1f ns/frame, %.1f times kavlo's\n",
                    median(full_times) / n * 1e9, median(full_ratios));
    }
    return 0;
}
