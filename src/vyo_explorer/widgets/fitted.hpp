#pragma once

#include <span>
#include <string>
#include <string_view>

#include "vyo_explorer/widgets/widgets.hpp"

// Texts shortened to a width in the current font, so that no word or number is cut: the measured forms of
// `elide`, and labels drawn from them.
namespace vyo_explorer::widgets {

// Nothing of the text but "…" (after its indent): a row showing that alone tells nothing.
bool only_ellipsis(std::string_view shown);
// `elide::middle` measured in the current font.
std::string elide_to_fit(std::string_view text, float width);
// `elide_to_fit` whose cut falls between words: the "…" takes whole words out of the middle (a word
// being a run of letters and digits, joined by a dot, dash or underscore: "scene.zuvo", "pt3d_e2", "36.7K"),
// and only a text with no whole word to keep on either side is cut
// between its characters.
std::string elide_between_words(std::string_view text, float width);
// `elide::words` measured in the current font: shortened by whole words, no number cut.
std::string fit_words(std::string_view text, float width);
// A label shortened by whole words to `width`, whole on hover when it was shortened; nothing is drawn
// where no word of it fits.
void fitted_label(std::string_view text, const LabelStyle& style, float width);
// `text` in `width` by whole words ("Camera …"), else its first word with "…" against it ("Camera…"),
// and only where not even that fits, shortened in its middle: a name whose every part counts.
std::string fit_name(std::string_view text, float width);
// `text`, a blank and `kept` (a count) in `width`: the text drops whole words so that `kept` stays whole
// after it (a one-word name is shortened in its middle while enough of it is left to tell it by); where
// the text would lose all of itself, the count gives way instead and the text stands alone (`fit_name`).
std::string fit_words_keeping(std::string_view text, std::string_view kept, float width);
// A label of fit_words_keeping, whole on hover when it was shortened.
void fitted_label_keeping(std::string_view text, std::string_view kept, const LabelStyle& style, float width);

// On the line of the item before when `width` more still fits before the window's right edge, else on
// the next line: a row of controls in a narrow panel flows onto lines of its own rather than running past
// its edge. Returns whether it stayed on the line.
bool same_line_if_fits(float width);
// The width of the text's widest word (a run between blanks) in the current font: where that does not fit,
// a label broken between its words would break inside one.
float widest_word(std::string_view text);
// A label broken between its words at the window's right edge, so that no word or number of it is cut
// and none is left out.
void wrapped_label(std::string_view text, const LabelStyle& style = {}, const Options& options = {});
// A label and its numbers in the monospace font: `row` (the numbers as one line) beside the label where
// both fit, else the label on its line and the numbers (`numbers`, each alone) below it, as many to a line
// as fit; the label always comes before its numbers and no number is cut.
void labelled_numbers(std::string_view text, std::string_view row, std::span<const std::string> numbers);

}  // namespace vyo_explorer::widgets
