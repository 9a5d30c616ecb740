// Fuzz target for the log engine: records independent of chunking, tiling the input, never past "8=FIX", equal across delimiter forms.
//
// Input layout: [flags][four chunk sizes][data bytes...]. Flags: bits 0-1 the delimiter (SOH,
// "|", "^A", SOH), bit 2 strict, bit 3 line_start, bit 4 extra length tags {9000, 96}, bit 5 a
// nonzero start offset, bit 6 repair. A chunk size byte b feeds b + 1 bytes; the four are cycled.
//
// Checked, aborting on the first failure (the checks are those of the engine's GoogleTest
// suite, kavlo-logs/tests/log_records.hpp):
//   (a) the chunked records equal those of one feed;
//   (b) with strict, the records' input ranges tile the input; without it, the records are the
//       strict ones split in lines;
//   (c) no garble holds "8=FIX" past its first byte;
//   (d) a "|" or "^A" form gives the records of its translation fed as SOH, mapped back;
//   (e) with repair and without strict, the records are those without repair but for garble
//       lines that became their own frames.
// Inputs are at most a few kilobytes, far below MAX_PREFIX, on whose input-byte bound (d)
// would otherwise depend.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "log_records.hpp"

namespace {

namespace checks = kavlo::logs::checks;

// Prints the failure and the input it came from, then aborts.
void require(const std::string& error, const std::string& data, const char* what) {
    if (error.empty()) return;
    std::fprintf(stderr, "log_engine: %s: %s\ninput: \"%s\"\n", what, error.c_str(), checks::printable(data).c_str());
    kavlo::fuzz::check_failed(what, __FILE__, __LINE__);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* raw, std::size_t size) {
    kavlo::fuzz::ControlReader control(raw, size);
    const std::uint8_t flags = control.byte();
    std::vector<std::size_t> chunk_sizes;
    for (int i = 0; i < 4; ++i) chunk_sizes.push_back(std::size_t{control.byte()} + 1);
    const std::size_t header = size < 5 ? size : 5;
    const std::string data(reinterpret_cast<const char*>(raw) + header, size - header);

    static const char* const DELIMITERS[] = {"", "|", "^A", ""};
    checks::Options options;
    options.delimiter = DELIMITERS[flags & 3];
    options.strict = (flags & 4) != 0;
    options.line_start = (flags & 8) != 0;
    if (flags & 16) options.extra_length_tags = {9000, 96};
    options.start = (flags & 32) != 0 ? 4096 : 0;
    options.repair = (flags & 64) != 0;

    const std::vector<checks::Record> whole = checks::run(data, options);
    const std::vector<checks::Record> chunked = checks::run(data, options, chunk_sizes);
    require(checks::check_same(chunked, whole), data, "(a) chunking");

    checks::Options strict = options;
    strict.strict = true;
    const std::vector<checks::Record> strict_records = options.strict ? whole : checks::run(data, strict, chunk_sizes);
    require(checks::check_tiling(data, options.delimiter, strict_records, options.start), data, "(b) tiling");
    if (!options.strict) require(checks::check_same(whole, checks::split_in_lines(strict_records, options.delimiter)), data, "(b) lines");

    require(checks::check_no_begin_in_garble(whole), data, "(c) begin string in garble");

    if (options.repair && !options.strict) {
        checks::Options plain = options;
        plain.repair = false;
        require(checks::check_repairs(data, options.delimiter, checks::run(data, plain), whole, options.start,
                                      options.line_start),
                data, "(e) repairs");
    }

    if (!options.delimiter.empty()) {
        checks::Options soh = options;
        soh.delimiter.clear();
        const std::vector<checks::Record> soh_records =
            checks::run(checks::translate(data, options.delimiter).text, soh, chunk_sizes);
        require(checks::check_mapped(data, options.delimiter, whole, soh_records, options.start), data, "(d) stand-in form");
    }
    return 0;
}
