/*
 * Prepares text for messages by escaping it, shortening it or both. Lengths are counted in UTF-8
 * code points, and the cut is found on the raw text before escaping, so neither a character nor an
 * escape is split.
 */
#include "orvane_archive_io/debug_quote.hpp"

#include <fmt/format.h>

namespace orvane_archive_io {

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::size_t character_count(std::string_view text) {
  std::size_t n = 0;
  // Continuation bytes have the form 10xxxxxx: for C3 A9 the first byte counts and the second does
  // not, giving 1.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

std::size_t character_cut(std::string_view text, std::size_t most) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // With most = 2 and the bytes 61 C3 A9 62, the third character starts at index 3, which is
    // returned. Without the 62, the loop ends and nothing needs cutting.
    if (seen == most) return i;
    ++seen;
  }
  return std::string_view::npos;
}

std::string debug_quoted_clipped(std::string_view text, std::size_t most) {
  const std::size_t cut = character_cut(text, most);
  if (cut == std::string_view::npos) return debug_quoted(text);
  return fmt::format("{}\u2026 ({} characters)", debug_quoted(text.substr(0, cut)), character_count(text));
}

std::string clipped_text(std::string_view text, std::size_t most) {
  const std::size_t cut = character_cut(text, most);
  if (cut == std::string_view::npos) return std::string(text);
  return fmt::format("{}\u2026 ({} characters)", text.substr(0, cut), character_count(text));
}

}  // namespace orvane_archive_io
