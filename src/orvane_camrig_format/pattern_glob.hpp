#pragma once

#include <string>
#include <string_view>

namespace orvane_camrig_format {

// A loose glob for listing a pattern's candidate files: "%%" becomes "%", a frame field "*", and
// "*", "**", "/" and a stray "%" stay. A byte that a glob would read as syntax ("?", "[", "]", "{",
// "}") but that the pattern means literally is written as a one-byte class ("[?]"), so that such a
// file is still listed. The glob over-matches: filter its hits with pattern_matches. Never fails.
std::string pattern_to_glob(std::string_view pattern);

}  // namespace orvane_camrig_format
