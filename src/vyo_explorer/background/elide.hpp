#pragma once

#include <functional>
#include <string>
#include <string_view>

// Shortening a text in the middle, with an ellipsis, until it fits a width.
namespace vyo_explorer::elide {

// The one-line width of a text in some font.
using Measure = std::function<float(std::string_view)>;

// `text` unchanged when it fits `max_width`; otherwise the longest "head…tail" that fits, keeping
// k − ⌊k/2⌋ characters in front and ⌊k/2⌋ behind, "…" alone when no character fits beside it, and the
// empty text when even "…" does not fit. Characters are Unicode scalar values (a byte that is not valid
// UTF-8 counts as one); the search measures O(log n) candidates.
std::string middle(std::string_view text, const Measure& measure, float max_width);

}  // namespace vyo_explorer::elide
