#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vyo_explorer/progress/detail.hpp"

namespace vyo_explorer::action_log::panel {

// The name of the row that holds the frame which drew an entry's result.
inline constexpr std::string_view overhead_name = "overhead: uploading and drawing";

// An entry's breakdown as shown: its details and, when known, the time no top-level phase accounts for.
struct DetailView {
  std::span<const progress::Detail> details;
  std::optional<std::chrono::nanoseconds> elsewhere;
};

// One shown row of a breakdown.
struct DetailRow {
  std::string took;    // empty for a message
  std::string label;
  std::string marker;  // "!" or "•" for messages, empty otherwise
  std::size_t indent = 0;
  bool warning = false;
  bool overhead = false;
};

// The details plus one "elsewhere" row when the view has that time.
std::size_t detail_row_count(const DetailView& view);

// Row `index` (below detail_row_count) of the view: the details in order, with the "elsewhere" row just
// before the first overhead row, or last when there is none.
DetailRow detail_row(const DetailView& view, std::size_t index);

// The row's indent blanks, its marker and a blank when it has one, then its label.
std::string detail_text(const DetailRow& row);

}  // namespace vyo_explorer::action_log::panel
