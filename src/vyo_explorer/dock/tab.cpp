/*
 * Gives each panel its two names from one table indexed by the enum value. The reverse lookup and
 * the joined list walk all_tabs, so they follow the same order.
 */
#include "vyo_explorer/dock/tab.hpp"

namespace vyo_explorer::dock {
namespace {

struct TabNames {
  std::string_view wire;
  std::string_view title;
};

// Rows must stay in the order of Tab's values: TrackView is 5 and reads the sixth row.
constexpr std::array<TabNames, 9> tab_names = {{
    {"scene", "Scene"},
    {"background_task", "Background Task"},
    {"viewer_3d", "3D Viewer"},
    {"image_browser", "Image Browser"},
    {"image_detail", "Image Detail"},
    {"track_view", "Track View"},
    {"camera_intrinsics", "Camera Intrinsics"},
    {"action_log", "Action Log"},
    {"edit_history", "Edit History"},
}};

}  // namespace

std::string_view wire_name(Tab tab) { return tab_names[static_cast<std::size_t>(tab)].wire; }

std::string_view title(Tab tab) { return tab_names[static_cast<std::size_t>(tab)].title; }

std::optional<Tab> tab_from_wire_name(std::string_view name) {
  for (Tab tab : all_tabs) {
    if (wire_name(tab) == name) return tab;
  }
  return std::nullopt;
}

std::string all_tab_wire_names() {
  std::string out;
  for (Tab tab : all_tabs) {
    // out is empty only before the first name, so no separator leads or trails.
    if (!out.empty()) out += ", ";
    out += wire_name(tab);
  }
  return out;
}

}  // namespace vyo_explorer::dock
