#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vyo_explorer::dock {

// One of the nine dock panels; the value order is the order of panels everywhere (menus, messages).
enum class Tab : std::uint8_t {
  Scene = 0,
  BackgroundTask = 1,
  Viewer3D = 2,
  ImageBrowser = 3,
  ImageDetail = 4,
  TrackView = 5,
  CameraIntrinsics = 6,
  ActionLog = 7,
  EditHistory = 8,
};

inline constexpr std::array<Tab, 9> all_tabs = {
    Tab::Scene,     Tab::BackgroundTask,   Tab::Viewer3D,  Tab::ImageBrowser, Tab::ImageDetail,
    Tab::TrackView, Tab::CameraIntrinsics, Tab::ActionLog, Tab::EditHistory};

// The panel's name in layout documents and tool arguments, such as "viewer_3d".
std::string_view wire_name(Tab tab);
// The panel's title on its tab, such as "3D Viewer".
std::string_view title(Tab tab);
// The panel whose wire name is exactly `name` (case-sensitive), or nothing.
std::optional<Tab> tab_from_wire_name(std::string_view name);
// The nine wire names in value order joined by ", ", for messages.
std::string all_tab_wire_names();

}  // namespace vyo_explorer::dock
