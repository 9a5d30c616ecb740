// The QuickFIX C++ peer row: parses pre-split frames with FIX::Message(text, false).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kavlo::bench {

extern const bool QUICKFIX_AVAILABLE;

// Parses every frame once; returns how many QuickFIX refused.
std::size_t quickfix_parse_all(const std::vector<std::string>& frames);

}  // namespace kavlo::bench
