#pragma once

// The words of a request body the JSON reader refused: what it found wrong, where, and which tool
// argument holds it when it lies inside one.

#include <string>
#include <string_view>

#include "orvane_archive_io/archive_io_error.hpp"

namespace vyo_explorer::mcp::server {

// "Parse error: " + the reader's message; inside a call's arguments it names the argument ("zoom",
// "look_through.zoom", "at_px[1]") and, when the body named it before that point, the tool. A number too
// large for a double also says which numbers are taken.
std::string parse_error_message(std::string_view body, const orvane_archive_io::JsonError& error);

}  // namespace vyo_explorer::mcp::server
