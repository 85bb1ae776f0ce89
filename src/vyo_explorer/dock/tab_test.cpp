/*
 * Pins the dock tabs to their wire names, positions, titles and one-byte size, and checks that a
 * name parses back to its own tab.
 */
#include "vyo_explorer/dock/tab.hpp"

#include <gtest/gtest.h>

namespace vyo_explorer::dock {
namespace {

TEST(DockTab, NamesInValueOrder) {
  EXPECT_EQ(all_tab_wire_names(),
            "scene, background_task, viewer_3d, image_browser, image_detail, track_view, camera_intrinsics, "
            "action_log, edit_history");
  for (std::size_t i = 0; i < all_tabs.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(all_tabs[i]), i);
    EXPECT_EQ(tab_from_wire_name(wire_name(all_tabs[i])), all_tabs[i]);
  }
  EXPECT_EQ(title(Tab::Viewer3D), "3D Viewer");
  EXPECT_EQ(title(Tab::CameraIntrinsics), "Camera Intrinsics");
  // Parsing is exact: a capital letter or a trailing space gives no tab.
  EXPECT_EQ(tab_from_wire_name("Scene"), std::nullopt);
  EXPECT_EQ(tab_from_wire_name("scene "), std::nullopt);
  EXPECT_EQ(sizeof(Tab), 1u);
}

}  // namespace
}  // namespace vyo_explorer::dock
