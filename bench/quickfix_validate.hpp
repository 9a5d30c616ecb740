// The QuickFIX peer of the validation row: Message(text, dataDictionary, true) over frames.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kavlo::bench {

bool quickfix_validate_available();
// Reads the dictionary; false (with a message on stderr) when QuickFIX refuses it.
bool quickfix_load(const std::string& path);
// Parses and validates every frame; returns how many QuickFIX rejected.
std::size_t quickfix_validate_all(const std::vector<std::string>& frames);

}  // namespace kavlo::bench
