/*
 * Works out which equally high rows a scrolled area shows and draws only those, moving the layout
 * cursor past the rest.
 */
#include "vyo_explorer/action_log/visible_rows.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>

namespace vyo_explorer::action_log {

RowRange rows_in_view(std::size_t count, float row_height, float origin, float top, float height) {
  // The negated comparisons also reject NaN, which a plain `<= 0` would let through to the
  // division.
  if (count == 0 || !(row_height > 0) || !(height > 0)) return {};
  const auto clamp_row = [&](double r) {
    // Clamping comes before the cast because converting a negative or too large double to an
    // unsigned integer is undefined.
    if (!(r > 0)) return std::size_t{0};
    return r >= static_cast<double>(count) ? count : static_cast<std::size_t>(r);
  };
  const double h = row_height;
  // With 10-high rows, a top of 5 and a height of 90, floor(0.5) and ceil(9.5) give rows 0 to 9.
  const std::size_t first = clamp_row(std::floor((static_cast<double>(top) - origin) / h));
  const std::size_t last = clamp_row(std::ceil((static_cast<double>(top) + height - origin) / h));
  return RowRange{first, std::max(first, last)};
}

void show_visible_rows(std::size_t count, float row_height, const std::function<void(std::size_t)>& row) {
  const float origin = ImGui::GetCursorPosY();
  const RowRange range =
      rows_in_view(count, row_height, origin, ImGui::GetScrollY(), ImGui::GetWindowHeight());
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
  ImGui::SetCursorPosY(origin + static_cast<float>(range.first) * row_height);
  for (std::size_t r = range.first; r < range.last; ++r) row(r);
  // A zero-high item at the list's end gives the scroll area the whole list's extent.
  ImGui::SetCursorPosY(origin + static_cast<float>(count) * row_height);
  ImGui::Dummy(ImVec2(0, 0));
  ImGui::PopStyleVar();
}

}  // namespace vyo_explorer::action_log
