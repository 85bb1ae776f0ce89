/*
 * Turns doubles into the text the intrinsics panel shows and copies, and draws that text with
 * ImGui in the monospace font. Numbers go through `value`, which fixes the decimals and pads on
 * the left; `row` and `matrix_text` build on it, while `parameter` picks another form for two
 * names and `json_number` takes its own unpadded path. The drawing half trims that padding again
 * and aligns by measured pixel width. Its functions need a current ImGui window, and each font or
 * style push is matched by a pop before return.
 */
#include "vyo_explorer/intrinsics_detail/format.hpp"

#include <imgui.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "vyo_explorer/widgets/fitted.hpp"
#include "vyo_explorer/widgets/widgets.hpp"

namespace vyo_explorer::intrinsics_detail::format {

namespace {

constexpr double DEGREES_PER_RADIAN = 57.29577951308232;

std::string fixed6(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // The longest result is a negative double near 1.8e308: a sign, 309 digits, the point and 6
  // decimals, 317 characters in all. It fits, so the error code of `to_chars` is not read.
  char buf[400];
  const auto end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6).ptr;
  return std::string(buf, end);
}

std::string right_aligned(std::string text, std::size_t width) {
  if (text.size() < width) text.insert(0, width - text.size(), ' ');
  return text;
}

}  // namespace

std::string value(double v) { return right_aligned(fixed6(v), WIDTH); }

std::string row(std::span<const double> values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += "  ";
    out += value(values[i]);
  }
  return out;
}

std::string matrix_text(const Matrix& matrix) {
  std::string out;
  for (std::size_t i = 0; i < matrix.size(); ++i) {
    if (i > 0) out += '\n';
    out += row(matrix[i]);
  }
  return out;
}

std::string parameter(std::string_view name, double v) {
  // The degree sign is one column on screen but two bytes in UTF-8, so the number is padded to 13
  // and the sign added after. 1.6 rad gives four spaces, "91.673247" and the sign: 14 columns, 15
  // bytes.
  if (name == "bspline_theta_max") return right_aligned(fixed6(v * DEGREES_PER_RADIAN), WIDTH - 1) + "°";
  // The magnitude test comes before the cast: it turns away NaN and infinities and keeps the value
  // well inside int64. 5.5 fails the `trunc` test and 1e15 the strict bound, so both fall through
  // to `value`.
  if (name == "bspline_coeff_count" && std::fabs(v) < 1e15 && v == std::trunc(v))
    return right_aligned(std::to_string(static_cast<std::int64_t>(v)), WIDTH);
  return value(v);
}

std::string json_number(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[400];
  const auto end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed).ptr;
  return std::string(buf, end);
}

void mono_label(std::string_view text) {
  ImGui::PushFont(monospace_font());
  vyo_explorer::widgets::label(text);
  ImGui::PopFont();
}

namespace {

float mono_width(std::string_view text) {
  ImGui::PushFont(monospace_font());
  // Both ends are passed because a `string_view` need not be null-terminated.
  const float w = ImGui::CalcTextSize(text.data(), text.data() + text.size()).x;
  ImGui::PopFont();
  return w;
}

float mono_height() {
  ImGui::PushFont(monospace_font());
  const float h = ImGui::GetTextLineHeight();
  ImGui::PopFont();
  return h;
}

}  // namespace

void labelled_row(std::string_view label, std::span<const double> values) {
  // Too wide for the panel beside its label, the numbers go below it, without their fields' padding.
  std::vector<std::string> numbers;
  for (const double v : values) {
    const std::string text = value(v);
    // `find_first_not_of` gives npos for a text of spaces only; clamped to the size, it makes
    // `substr` return an empty string instead of throwing.
    numbers.push_back(text.substr(std::min(text.find_first_not_of(' '), text.size())));
  }
  vyo_explorer::widgets::labelled_numbers(label, row(values), numbers);
}

std::pair<ImGuiTableFlags, ImVec2> sideways_grid(std::span<const float> widths, std::size_t rows) {
  const ImGuiStyle& style = ImGui::GetStyle();
  float wide = 0.0f;
  for (const float w : widths) wide += w + 2 * style.CellPadding.x;
  const float room = ImGui::GetContentRegionAvail().x;
  if (wide <= room) return {ImGuiTableFlags_None, ImVec2(0.0f, 0.0f)};
  const float row_height = mono_height() + 2 * style.CellPadding.y;
  // A table that scrolls sideways does not size itself to its rows, so the height is worked out
  // here: the rows, the scrollbar and one more pair of cell paddings.
  return {ImGuiTableFlags_ScrollX,
          ImVec2(room, float(rows) * row_height + style.ScrollbarSize + 2 * style.CellPadding.y)};
}

float mono_text_width(std::string_view text) { return mono_width(text); }

void matrix_grid(std::string_view id, const Matrix& matrix) {
  // The first row decides the column count. Longer rows are cut to it, shorter ones leave cells
  // blank, and an empty matrix still gets the one column that `BeginTable` needs at least.
  const int columns = matrix.empty() || matrix.front().empty() ? 1 : static_cast<int>(matrix.front().size());
  // Each cell is the number without its field's left padding, right-aligned in a column as wide as the
  // column's widest number: the columns still line up, and K's three fit a panel of the stock width.
  const auto trimmed = [](double v) {
    const std::string text = value(v);
    return text.substr(std::min(text.find_first_not_of(' '), text.size()));
  };
  std::vector<float> widths(static_cast<std::size_t>(columns), 0.0f);
  for (const std::vector<double>& r : matrix)
    for (std::size_t c = 0; c < r.size() && c < widths.size(); ++c)
      widths[c] = std::max(widths[c], mono_width(trimmed(r[c])));
  // Pushed before `sideways_grid`, which reads the cell padding from the style; pushed later, the
  // width and height would be worked out from a different padding than the table uses.
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(6.0f, 1.0f));
  const auto [flags, outer] = sideways_grid(widths, matrix.size());
  if (ImGui::BeginTable(std::string(id).c_str(), columns, ImGuiTableFlags_SizingFixedFit | flags, outer)) {
    for (const float w : widths) ImGui::TableSetupColumn(nullptr, ImGuiTableColumnFlags_WidthFixed, w);
    for (const std::vector<double>& r : matrix) {
      ImGui::TableNextRow();
      for (std::size_t c = 0; c < r.size() && c < static_cast<std::size_t>(columns); ++c) {
        ImGui::TableSetColumnIndex(static_cast<int>(c));
        const std::string text = trimmed(r[c]);
        ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, widths[c] - mono_width(text)));
        mono_label(text);
      }
    }
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
}

}  // namespace vyo_explorer::intrinsics_detail::format
