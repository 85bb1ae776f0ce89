#pragma once

#include <functional>
#include <string>
#include <string_view>

// Shortening a text with an ellipsis until it fits a width: in the middle, character by character, or at
// the end, word by word, so that no word or number is cut.
namespace vyo_explorer::elide {

// The one-line width of a text in some font.
using Measure = std::function<float(std::string_view)>;

// `text` unchanged when it fits `max_width`; otherwise the longest "head…tail" that fits, keeping
// k − ⌊k/2⌋ characters in front and ⌊k/2⌋ behind, "…" alone when no character fits beside it, and the
// empty text when even "…" does not fit. Characters are Unicode scalar values (a byte that is not valid
// UTF-8 counts as one); the search measures O(log n) candidates.
std::string middle(std::string_view text, const Measure& measure, float max_width);

// `text` unchanged when it fits `max_width`; otherwise its first words, as many as fit, followed by a
// blank and "…", so that no word (and no number) is ever cut. Words are the runs between blanks; a last
// kept word of punctuation alone (a "·" or "|" between items) is dropped with the words after it, and
// leading blanks (an indent) stay. The indent and "…" when not even the first word fits, "…" alone when
// the indent does not fit either, and the empty text when even "…" does not. O(log n) measurements.
std::string words(std::string_view text, const Measure& measure, float max_width);

// `text` broken into lines no wider than `max_width` at blanks (the blank becomes a newline), so that no
// word or number that fits a line is split across two; a word wider than a whole line (an identifier, or
// a word in a column too narrow for it) is broken between two of its characters, after a "_", "-", "/" or
// "." in the line's second half where there is one, rather than cut at the edge. Newlines already in the
// text stay. O(words) measurements, and O(characters) for a word broken.
std::string wrap_words(std::string_view text, const Measure& measure, float max_width);

}  // namespace vyo_explorer::elide
