#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane_archive_io {

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF); the JSON
// reader refuses others.
bool is_valid_utf8(std::string_view s);

// The length of the well-formed UTF-8 sequence at the start of the non-empty `s` (1 for ASCII), or 0
// when it is not one.
std::size_t utf8_sequence_length(std::string_view s);

// `s` with every ill-formed sequence (a bad lead byte, or a lead byte with the continuation bytes that
// followed it) replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);

// Appends the UTF-8 form of one code point (at most U+10FFFF, not a surrogate).
void append_utf8(std::string& out, char32_t code_point);

}  // namespace orvane_archive_io
