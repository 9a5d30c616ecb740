// The QuickFIX peer of the validation row: Message(text, dataDictionary, true) over frames.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kavlo::bench {

bool quickfix_validate_available();
// Reads the dictionary; false (with a message on stderr) when QuickFIX refuses it.
bool quickfix_load(const std::string& path);
// Parses and validates every frame; returns how many QuickFIX rejected. `full` adds the
// dictionary's own DataDictionary::validate of each parsed message (what a session runs on
// receipt: required fields, types, enumerations), beyond the checks of the parse itself.
std::size_t quickfix_validate_all(const std::vector<std::string>& frames, bool full = false);
// Whether QuickFIX rejects one frame (parse and full validation), with the reason in `why`.
bool quickfix_rejects(const std::string& frame, std::string& why);

}  // namespace kavlo::bench
