#pragma once

#include <string>
#include <string_view>

namespace orvane_archive_io {

// A text as a debugging display shows it, the form the formats' sentences quote names in: in double
// quotes, with quotes, backslashes, \n \r \t \0 escaped and other control bytes as \u{hex}.
std::string debug_quoted(std::string_view text);

}  // namespace orvane_archive_io
