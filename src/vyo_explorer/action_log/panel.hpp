#pragma once

#include <imgui.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vyo_explorer/action_log/action_log.hpp"
#include "vyo_explorer/action_log/detail_row.hpp"

// The Action Log dock tab: a header with the counts and the toolbar, then a virtual list of one-line rows
// in which an entry with a breakdown unfolds to show its rows under it.
namespace vyo_explorer::action_log::panel {

inline constexpr std::string_view clear_hover = "Empty the log. This also clears the viewport status line.";
inline constexpr std::string_view copy_hover = "Put the whole log on the clipboard as plain text";
inline constexpr std::string_view latest_hover = "Scroll to the newest entry";
inline constexpr std::string_view detailed_timing_hover =
    "Record the finer stages inside each operation.\n"
    "Takes effect on the next operation: nothing already recorded is re-timed.";

// What the toolbar's controls asked for this frame.
struct ToolbarRequests {
  bool clear = false;
  bool copy = false;
  bool latest = false;
  bool detailed_timing = false;  // the checkbox's state after this frame
};

// Draws "Clear", "Copy", "Latest" and the "Detailed timing" checkbox (bound to a copy of the log's switch)
// on one line. Copy puts the log's clipboard text on the clipboard itself.
ToolbarRequests toolbar(const ActionLog& log);

// One unfolded entry of the flat row list.
struct Expansion {
  std::size_t entry = 0;   // position in the log's entries
  std::size_t row = 0;     // its own flat row
  std::size_t count = 0;   // its breakdown rows
  std::size_t before = 0;  // breakdown rows of all earlier expansions
};

// The expansions of the unfolded entries that still exist and have a breakdown row, ascending.
std::vector<Expansion> expansions(const ActionLog& log);
// The breakdown shown under an entry.
DetailView detail_view(const Entry& entry);

// What a flat row shows: an entry, or breakdown row `detail` of an entry.
struct FlatRow {
  std::size_t entry = 0;
  std::optional<std::size_t> detail;
  friend bool operator==(const FlatRow&, const FlatRow&) = default;
};

// The length of the flat list.
std::size_t flat_row_count(std::span<const Expansion> expansions, std::size_t entry_count);
// Flat row `r` by bisection over the expansions; none past the end of the log.
std::optional<FlatRow> locate(std::span<const Expansion> expansions, std::size_t entry_count, std::size_t r);

// The theme's colours the rows use.
struct RowColours {
  ImVec4 normal, weak, error, link;
  static RowColours from_style();
};

// The height of one row: the monospace text height.
float row_height();

// Draws one entry row; reports whether it was clicked (only an entry with a breakdown senses clicks).
bool show_row(const ActionLog& log, const Entry& entry);
// Draws breakdown row `index` of the entry.
void show_detail_row(const Entry& entry, std::size_t index);

// Draws the visible flat rows, at one height with no spacing, through the row functions; returns the
// revision of an entry whose row reported a click.
using EntryRowFn = std::function<bool(const Entry&)>;
using DetailRowFn = std::function<void(const Entry&, std::size_t)>;
std::optional<std::uint64_t> show_rows(const ActionLog& log, std::span<const Expansion> expansions,
                                       const EntryRowFn& entry_row, const DetailRowFn& detail_row);

// "1 entry", or the count and " entries".
std::string entry_count_text(std::size_t n);

// What the panel's frame asked of its host.
struct Outcome {
  bool cleared = false;  // the host also clears the viewport status line
};

// Draws the panel for one frame; it changes the log only by clearing, unfolding and the timing switch.
Outcome show(ActionLog& log);

}  // namespace vyo_explorer::action_log::panel
