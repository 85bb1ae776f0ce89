/*
 * Trims by narrowing a byte range from both ends, decoding one code point at a time, and returns a
 * view into the caller's bytes, so the result is valid only as long as they are.
 */
#include "orvane_core/camera/unicode_trim.hpp"

#include <cstdint>

namespace orvane_core::camera {

namespace {

bool is_white(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  return 4;
}

std::uint32_t decode(std::string_view s, std::size_t at, std::size_t n) {
  const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])); };
  switch (n) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const std::size_t n = sequence_length(static_cast<unsigned char>(s[begin]));
    // The length test comes first so that decode does not read past the end; a sequence cut short
    // stops the trim.
    if (begin + n > s.size() || !is_white(decode(s, begin, n))) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // From the back, the lead byte is found by stepping over continuation bytes (10xxxxxx): for E3
    // 80 80 it moves two back, and decode gives 0x3000, which is white.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (!is_white(decode(s, start, end - start))) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace orvane_core::camera
