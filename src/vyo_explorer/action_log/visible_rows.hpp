#pragma once

#include <cstddef>
#include <functional>

// A list of equally high rows inside a scroll area where only the rows in view are laid out: the first
// and last visible rows follow from the scroll offset by division, and the cursor jumps over the rest so
// the area keeps the whole list's height.
namespace vyo_explorer::action_log {

// The rows [first, last) of `count` rows of `row_height` that meet the band [top, top + height), where
// row 0 starts at `origin`.
struct RowRange {
  std::size_t first = 0;
  std::size_t last = 0;
  friend bool operator==(const RowRange&, const RowRange&) = default;
};
RowRange rows_in_view(std::size_t count, float row_height, float origin, float top, float height);

// Inside the current scroll area: draws the visible rows through `row(r)`, each of which must take
// exactly `row_height` points (item spacing is set to 0 while they draw), then makes the area as high as
// all `count` rows.
void show_visible_rows(std::size_t count, float row_height, const std::function<void(std::size_t)>& row);

}  // namespace vyo_explorer::action_log
