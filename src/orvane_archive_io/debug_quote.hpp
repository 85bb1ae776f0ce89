#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane_archive_io {

// A text as a debugging display shows it, the form the formats' sentences quote names in: in double
// quotes, with quotes, backslashes, \n \r \t \0 escaped and other control bytes as \u{hex}.
std::string debug_quoted(std::string_view text);

// The characters (UTF-8 code points) a sentence quotes of one value at most.
inline constexpr std::size_t kQuotedCharacters = 120;

// debug_quoted of at most `most` characters of `text`, never cutting a character; a longer text is cut
// there and followed by "…" and its full length, as in "abc"… (130 characters).
std::string debug_quoted_clipped(std::string_view text, std::size_t most = kQuotedCharacters);

// `text` itself, or cut as debug_quoted_clipped cuts it, without the quotes: abc… (130 characters).
std::string clipped_text(std::string_view text, std::size_t most = kQuotedCharacters);

// The number of characters of `text`: its bytes less its UTF-8 continuation bytes.
std::size_t character_count(std::string_view text);
// The byte at which the character after the first `most` starts, or npos when `text` has no more.
std::size_t character_cut(std::string_view text, std::size_t most = kQuotedCharacters);

}  // namespace orvane_archive_io
