/*
 * Checks, measures, repairs and builds UTF-8 one sequence at a time. The three functions that read
 * text share one decoding step, which says how many bytes to take and whether they are well
 * formed; they differ in what they do with a bad step. The encoder stands apart and does not check
 * its code point.
 */
#include "orvane_archive_io/utf8.hpp"

#include <cstdint>

namespace orvane_archive_io {

namespace {

struct Utf8Step {
  std::size_t length = 1;  // bytes taken: the whole sequence, or the ill-formed part of it (at least 1)
  bool valid = true;
};

// The UTF-8 sequence at the start of the non-empty `s`.
Utf8Step utf8_step(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {1, true};
  std::size_t n = 0;
  std::uint32_t cp = 0, min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF)
    n = 2, cp = b0 & 0x1F, min = 0x80;
  else if (b0 >= 0xE0 && b0 <= 0xEF)
    n = 3, cp = b0 & 0x0F, min = 0x800;
  else if (b0 >= 0xF0 && b0 <= 0xF4)
    n = 4, cp = b0 & 0x07, min = 0x10000;
  else
    return {1, false};
  // A missing or wrong continuation byte is not taken, so it is read again as a possible lead: E2
  // 82 41 gives {2, false}, then 'A'.
  for (std::size_t k = 1; k < n; ++k) {
    if (k >= s.size() || (static_cast<unsigned char>(s[k]) & 0xC0) != 0x80) return {k, false};
    cp = (cp << 6) | (static_cast<unsigned char>(s[k]) & 0x3F);
  }
  // Overlong forms and surrogates fail only here, after all n bytes are taken: E0 80 80 decodes to
  // 0, below 0x800, and becomes one U+FFFD, not three.
  return {n, cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)};
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view s) {
  const Utf8Step step = utf8_step(s);
  return step.valid ? step.length : 0;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Step step = utf8_step(s.substr(i));
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Step step = utf8_step(s.substr(i));
    if (step.valid)
      out.append(s.substr(i, step.length));
    else
      out.append("\xEF\xBF\xBD");
    // Every step takes at least one byte, so the loop ends on any input.
    i += step.length;
  }
  return out;
}

// U+20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace orvane_archive_io
