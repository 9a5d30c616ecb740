// Links the QuickFIX validation row to libquickfix when the build found it, and to a stub otherwise.
#include "quickfix_validate.hpp"

#include <cstdio>
#include <memory>

#if KAVLO_BENCH_QUICKFIX
#include <quickfix/DataDictionary.h>
#include <quickfix/Message.h>
#endif

namespace kavlo::bench {

#if KAVLO_BENCH_QUICKFIX
namespace {
// Null until quickfix_load succeeds. The two validating functions dereference it without a check,
// so a load must have returned true before either is called. A load that throws leaves an earlier
// dictionary in place, because the assignment comes after construction.
std::unique_ptr<FIX::DataDictionary> dictionary;
}

bool quickfix_validate_available() { return true; }

bool quickfix_load(const std::string& path) {
    try {
        dictionary = std::make_unique<FIX::DataDictionary>(path);
        return true;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "QuickFIX refuses %s: %s\n", path.c_str(), error.what());
        return false;
    }
}

std::size_t quickfix_validate_all(const std::vector<std::string>& frames, bool full) {
    std::size_t rejected = 0;
    for (const std::string& frame : frames) {
        try {
            // Parsing and the further validation both report a bad frame by throwing, so a frame
            // counts once whichever of them refuses it.
            FIX::Message message(frame, *dictionary, true);
            if (full) dictionary->validate(message);
        } catch (const std::exception&) {
            ++rejected;
        }
    }
    return rejected;
}
bool quickfix_rejects(const std::string& frame, std::string& why) {
    try {
        FIX::Message message(frame, *dictionary, true);
        dictionary->validate(message);
        return false;
    } catch (const std::exception& error) {
        why = error.what();
        return true;
    }
}
#else
bool quickfix_rejects(const std::string&, std::string&) { return false; }
bool quickfix_validate_available() { return false; }
bool quickfix_load(const std::string&) { return false; }
// The stub counts every frame as rejected, so callers ask quickfix_validate_available before they
// read anything into the number.
std::size_t quickfix_validate_all(const std::vector<std::string>& frames, bool) { return frames.size(); }
#endif

}  // namespace kavlo::bench
