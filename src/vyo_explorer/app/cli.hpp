#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyo_explorer::cli {

// The parsed command line of the viewer.
struct Args {
  std::vector<std::string> files;    // in command-line order
  std::optional<std::uint16_t> mcp;  // absent: no MCP endpoint
  bool no_default_layout = false;
  bool demo = false;
  bool help = false;
};

// The port used by a bare "--mcp".
inline constexpr std::uint16_t default_mcp_port = 8787;

// The text that "--help" prints to standard output, every line ending in a newline.
extern const std::string_view usage_text;

// Parses the command line (without a program name) left to right; the first bad argument ends parsing
// and gives the complete sentence shown to the person.
std::expected<Args, std::string> parse(const std::vector<std::string>& args);

// An optional "+" followed by one or more ASCII digits and nothing else.
bool is_number(std::string_view text);

// "--mcp wants a port number from 0 to 65535, not " + the quoted text + ".".
std::string port_error(std::string_view text);

// The argument between double quotes, with backslash escapes for quotes, backslashes and control
// characters, as the refusal sentences show it.
std::string quoted(std::string_view text);

}  // namespace vyo_explorer::cli
