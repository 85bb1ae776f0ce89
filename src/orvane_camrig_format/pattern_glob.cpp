/*
 * Turns an image-path pattern into a listing glob in one pass, using the tokenizer's
 * frame_field_length so that both agree on what a frame field is.
 */
#include "orvane_camrig_format/pattern_glob.hpp"

#include "orvane_camrig_format/pattern_tokens.hpp"

namespace orvane_camrig_format {

namespace {
bool is_glob_syntax(char c) { return c == '?' || c == '[' || c == ']' || c == '{' || c == '}'; }
}  // namespace

std::string pattern_to_glob(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 8);
  std::size_t i = 0;
  while (i < pattern.size()) {
    const char c = pattern[i];
    // Tested before the frame field: "%%d" must give "%d", not "%*".
    if (c == '%' && i + 1 < pattern.size() && pattern[i + 1] == '%') {
      out += '%';
      i += 2;
      continue;
    }
    if (const std::size_t n = frame_field_length(pattern, i); n > 0) {
      out += '*';
      i += n;
      continue;
    }
    if (is_glob_syntax(c)) {
      out += '[';
      out += c;
      out += ']';
    } else {
      out += c;
    }
    i += 1;
  }
  return out;
}

}  // namespace orvane_camrig_format
