#pragma once

// The one number format of the Camera Intrinsics panel: fixed-point with 6 decimals, right-aligned in 14
// characters, so that columns line up in a monospace font and a copied text reads as the panel shows it.

#include <imgui.h>

#include <span>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "vyo_explorer/widgets/widgets.hpp"


namespace vyo_explorer::intrinsics_detail::format {

using Matrix = std::vector<std::vector<double>>;

inline constexpr int WIDTH = 14;

// Correctly rounded from the float's exact value (ties to even); −0 keeps its sign; "NaN", "inf", "-inf"
// for non-finite values; a longer text is never cut.
std::string value(double v);
// Each value through `value`, joined by two spaces.
std::string row(std::span<const double> values);
// Rows through `row`, joined by newlines, no trailing newline.
std::string matrix_text(const Matrix& matrix);
// bspline_theta_max in degrees with "°", bspline_coeff_count as a whole number, anything else `value`.
std::string parameter(std::string_view name, double v);
// The shortest fixed-point text that reads back to the same double, never an exponent; "null" for a
// value that is not finite, which JSON cannot carry.
std::string json_number(double v);

using vyo_explorer::widgets::monospace_font;
// A label in the monospace font.
void mono_label(std::string_view text);
// A plain label, then a monospace label of `row(values)`, on one line where both fit; else the values
// below the label, as many to a line as fit.
void labelled_row(std::string_view label, std::span<const double> values);
// The flags and outer size of a grid of monospace rows whose columns are `widths` wide (cell padding
// not included): wider than the room left, it scrolls sideways inside the panel rather than running off
// its edge; otherwise it takes its own size.
std::pair<ImGuiTableFlags, ImVec2> sideways_grid(std::span<const float> widths, std::size_t rows);
// The one-line width of a text in the monospace font.
float mono_text_width(std::string_view text);
// A grid under `id`, one monospace cell per entry right-aligned in a column as wide as its widest
// number, 12 points between columns and 2 between rows; it scrolls sideways in a narrower panel.
void matrix_grid(std::string_view id, const Matrix& matrix);

}  // namespace vyo_explorer::intrinsics_detail::format
