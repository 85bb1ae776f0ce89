#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace orvane_camrig_format {

// Checks a pattern, first failure only, quoting the pattern unchanged: not empty; relative (no
// leading "/", no drive letter "X:"); no ".." segment and no "**" inside a longer segment; at most
// one frame field. Empty and "." segments, backslashes and a pattern without a frame field pass.
std::expected<void, std::string> validate_pattern(std::string_view pattern);

}  // namespace orvane_camrig_format
