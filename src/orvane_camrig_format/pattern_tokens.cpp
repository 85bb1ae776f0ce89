/*
 * Splits an image-path pattern into tokens from left to right; whatever is not a wildcard or a
 * frame field becomes a literal. count_frame_fields counts over the tokens, so an escaped "%%d" is
 * not counted.
 */
#include "orvane_camrig_format/pattern_tokens.hpp"

namespace orvane_camrig_format {

namespace {
bool token_is_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

std::size_t frame_field_length(std::string_view pattern, std::size_t pos) {
  if (pos >= pattern.size() || pattern[pos] != '%') return 0;
  std::size_t i = pos + 1;
  // The optional "0" is itself a digit, so "%", digits, "d" covers every form.
  while (i < pattern.size() && token_is_digit(pattern[i])) ++i;
  // The length covers both the "%" and the "d": "%04d" gives 4. A result of 0 means no field
  // starts here.
  if (i < pattern.size() && pattern[i] == 'd') return i + 1 - pos;
  return 0;
}

std::vector<Tok> tokenize(std::string_view pattern) {
  std::vector<Tok> out;
  out.reserve(pattern.size());
  std::size_t i = 0;
  while (i < pattern.size()) {
    const char c = pattern[i];
    if (c == '%') {
      if (i + 1 < pattern.size() && pattern[i + 1] == '%') {
        out.push_back(Tok::literal('%'));
        i += 2;
      } else if (const std::size_t n = frame_field_length(pattern, i); n > 0) {
        out.push_back(Tok::frame());
        i += n;
      } else {
        out.push_back(Tok::literal('%'));
        i += 1;
      }
      continue;
    }
    if (c == '*') {
      const bool segment_start = i == 0 || pattern[i - 1] == '/';
      if (segment_start && i + 1 < pattern.size() && pattern[i + 1] == '*') {
        if (i + 2 == pattern.size()) {
          out.push_back(Tok::any_rest());
          break;
        }
        // In range: at least one byte follows the second star, or the branch above would have
        // ended the loop.
        if (pattern[i + 2] == '/') {
          out.push_back(Tok::any_segments());
          i += 3;
          continue;
        }
      }
      out.push_back(Tok::star());
      i += 1;
      continue;
    }
    out.push_back(Tok::literal(c));
    i += 1;
  }
  return out;
}

std::size_t count_frame_fields(std::string_view pattern) {
  std::size_t n = 0;
  for (const Tok& t : tokenize(pattern)) {
    if (t.kind == Tok::Kind::Frame) ++n;
  }
  return n;
}

}  // namespace orvane_camrig_format
