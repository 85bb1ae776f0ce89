#pragma once

// Where each key an agent may press goes in the GUI toolkit's key array: the windowing layer's key code,
// or, for keys it has no code for, a slot of the array it never uses, so a press still reaches
// whatever reads that slot and nothing else.

#include <string_view>

#include "vyo_explorer/mcp/tools/args.hpp"

namespace vyo_explorer::mcp::input {

int key_code(tools::Key key);
// The key's name in log rows ("Z", "Enter", "F5").
std::string_view key_label(tools::Key key);

}  // namespace vyo_explorer::mcp::input
