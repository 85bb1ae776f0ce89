/*
 * Turns the argument list into an Args value or a single finished refusal sentence, and holds the
 * help text. parse walks the list once from left to right; number texts pass through port_of,
 * which relies on is_number for their shape. Refused text goes through quoted, which uses
 * utf8_sequence to decide what can be shown as it stands. The functions share no state and print
 * nothing, so output and exit status are left to the caller.
 */
#include "vyo_explorer/app/cli.hpp"

#include <fmt/format.h>

namespace vyo_explorer::cli {

// The extern declaration in the header gives this const object external linkage; without it the
// definition would be local to this translation unit. The port 8787 is written out in the text, so
// it has to change together with default_mcp_port.
const std::string_view usage_text =
    "VyO Explorer \u2014 the Orvane 3D reconstruction viewer\n"
    "\n"
    "USAGE:\n"
    "    [OPTIONS] [FILE.zuvo ...]\n"
    "\n"
    "Every file given is loaded as its own node in the scene graph, so several\n"
    "reconstructions can be compared side by side in one 3D space.\n"
    "\n"
    "OPTIONS:\n"
    "    --mcp [PORT]    Host a Model Context Protocol endpoint on 127.0.0.1, so an\n"
    "                    agent can drive this window. Off unless asked for. PORT\n"
    "                    defaults to 8787; 0 takes an ephemeral port, reported on\n"
    "                    stdout at startup. PORT is 0 to 65535, and a number after\n"
    "                    --mcp is always read as PORT: write ./8080 for a file\n"
    "                    named 8080, or put the files first.\n"
    "    --no-default-layout\n"
    "                    Start with the stock panel grid, ignoring any layout saved\n"
    "                    at ~/.vyo-explorer-default-layout.json.\n"
    "    --demo          Load a generated demo reconstruction, after any files. The\n"
    "                    same node File > Load Demo Data... makes at its default\n"
    "                    point count, without the two dialogs.\n"
    "    -h, --help      Print this message and exit.\n";

// Judges the shape and not the size: "99999" is a number here, which lets parse refuse it as a
// port instead of taking it for a file name.
bool is_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string port_error(std::string_view text) {
  return fmt::format("--mcp wants a port number from 0 to 65535, not {}.", quoted(text));
}

namespace {

// The port of a number text, or nothing above 65535 (however many digits).
std::optional<std::uint16_t> port_of(std::string_view s) {
  if (!is_number(s)) return std::nullopt;
  // is_number has ruled out the empty text, so front() has a character to read.
  if (s.front() == '+') s.remove_prefix(1);
  std::uint32_t v = 0;
  for (char c : s) {
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing after each digit keeps v at 655359 or less before the test, so a text of any length
    // cannot wrap the 32 bits. Leading zeros cost nothing: "0008080" gives 8080.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

// The length of the UTF-8 sequence at s[i] and its code point, or 0 for a byte that starts none.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::uint32_t& cp) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  if (b < 0x80) {
    cp = b;
    return 1;
  } else if (b >= 0xC2 && b <= 0xDF) {
    // Lead bytes C0 and C1 are left out because they could only begin overlong forms of ASCII
    // characters.
    len = 2;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    cp = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    cp = b & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  // Each continuation byte adds six bits: C3 A9 starts with 3 and becomes 3 * 64 + 0x29 = 0xE9.
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Refuses overlong forms, values past the end of Unicode and surrogates. E0 80 80, for example,
  // passes the byte checks but decodes to 0, below the 0x800 that three bytes must reach.
  if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return len;
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    std::uint32_t cp = 0;
    const std::size_t len = utf8_sequence(text, i, cp);
    if (len == 0) {
      // A byte that is not UTF-8 is shown by its value rather than passed through.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      // Skips just the one bad byte, so a valid character right after it is still decoded: C3
      // followed by "(" comes out as \xc3(.
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          out += fmt::format("\\u{{{:x}}}", cp);
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::expected<Args, std::string> parse(const std::vector<std::string>& args) {
  Args out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "-h" || a == "--help") {
      out.help = true;  // later arguments are still checked
    } else if (a == "--demo") {
      out.demo = true;
    } else if (a == "--no-default-layout") {
      out.no_default_layout = true;
    } else if (a == "--mcp") {
      // Set before looking ahead, so a later bare "--mcp" also replaces an earlier port: "--mcp 1
      // --mcp" ends at 8787.
      out.mcp = default_mcp_port;
      // The next argument is consumed only if it has the shape of a number. "-5" does not, so the
      // next round meets it and refuses it as an unknown option.
      if (i + 1 < args.size() && is_number(args[i + 1])) {
        const auto port = port_of(args[i + 1]);
        if (!port) return std::unexpected(port_error(args[i + 1]));
        out.mcp = *port;
        ++i;
      }
    } else if (a.starts_with("--mcp=")) {
      // Unlike the two-argument form, this one has no default to fall back on: "--mcp=" leaves an
      // empty text, which is refused.
      const std::string_view text = a.substr(6);
      const auto port = port_of(text);
      if (!port) return std::unexpected(port_error(text));
      out.mcp = *port;
    } else if (a.size() > 1 && a.front() == '-') {
      // A lone "-" is too short for this branch and ends up as a file, while "--" is refused like
      // any other unknown option.
      return std::unexpected(
          fmt::format("VyO Explorer has no option {}. Run --help for what it takes.", quoted(a)));
    } else if (a.find('\0') != std::string_view::npos) {
      // The system would open the file named by the part before it.
      return std::unexpected(fmt::format("The file {} contains a NUL character, which no path can hold.", quoted(a)));
    } else {
      out.files.emplace_back(a);
    }
  }
  return out;
}

}  // namespace vyo_explorer::cli
