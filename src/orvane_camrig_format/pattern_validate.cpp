/*
 * Refuses an image pattern at the first broken rule and returns the reason as text, reading bytes
 * only and never the file system. The cheap checks on the first bytes come first, then one pass
 * over the "/"-separated segments, then the frame-field count taken from the tokenizer.
 */
#include "orvane_camrig_format/pattern_validate.hpp"

#include <fmt/format.h>

#include "orvane_camrig_format/pattern_tokens.hpp"

namespace orvane_camrig_format {

std::expected<void, std::string> validate_pattern(std::string_view pattern) {
  if (pattern.empty()) return std::unexpected(std::string("image pattern is empty"));
  // Any byte before a ':' at index 1 counts as a drive letter, so "1:x" is refused like "C:x".
  if (pattern[0] == '/' || (pattern.size() > 1 && pattern[1] == ':')) {
    return std::unexpected(fmt::format("image pattern '{}' must be relative, not absolute", pattern));
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = pattern.find('/', start);
    const std::string_view segment =
        pattern.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment == "..") {
      return std::unexpected(fmt::format("image pattern '{}' must not contain a '..' component", pattern));
    }
    if (segment != "**" && segment.find("**") != std::string_view::npos) {
      return std::unexpected(fmt::format(
          "image pattern '{}' has a '**' that is not a whole path segment; '**' must stand alone between '/' "
          "separators",
          pattern));
    }
    if (slash == std::string_view::npos) break;
    // After a trailing "/", start equals the pattern size, where find and substr are still valid
    // and yield one last empty segment.
    start = slash + 1;
  }
  if (const std::size_t frames = count_frame_fields(pattern); frames > 1) {
    return std::unexpected(
        fmt::format("image pattern '{}' has {} frame fields (%d / %0Nd); a pattern may contain at most one",
                    pattern, frames));
  }
  return {};
}

}  // namespace orvane_camrig_format
