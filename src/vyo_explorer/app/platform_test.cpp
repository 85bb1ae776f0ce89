/*
 * Tests the functions that turn gestures and Dear ImGui's input state into wheel events, scroll
 * input and pointer hits. The gesture cases pass plain vectors and modifiers and look at the wheel
 * events that come back. The pointer and scroll cases build a HeadlessGui first, since they read
 * or set the state of a live Dear ImGui context.
 */
#include "vyo_explorer/app/platform.hpp"

#include <gtest/gtest.h>

#include "vyo_explorer/widgets/headless_gui.hpp"

namespace vyo_explorer::app::platform {
namespace {

TEST(GestureScroll, PansBecomeWheelEventsInOrderAndOthersAreSkipped) {
  const std::vector<viewer_3d::GestureEvent> gestures = {
      {viewer_3d::GestureEvent::Pan, 3.0, -4.0}, {viewer_3d::GestureEvent::Magnify, 1.2, 0.0},
      {viewer_3d::GestureEvent::Pan, -1.5, 2.5}};
  viewer_3d::Modifiers held;
  held.shift = true;
  const std::vector<WheelEvent> events = gesture_scroll_events(gestures, held);
  ASSERT_EQ(events.size(), 2u);
  // The horizontal sign flips and the vertical one stays: a pan of (3, -4) gives (-3, -4), and
  // (-1.5, 2.5) gives (1.5, 2.5).
  EXPECT_EQ(events[0].delta, (std::array<float, 2>{-3.0f, -4.0f}));
  EXPECT_EQ(events[1].delta, (std::array<float, 2>{1.5f, 2.5f}));
  for (const WheelEvent& e : events) {
    EXPECT_FALSE(e.line_units);
    EXPECT_TRUE(e.moving);
    EXPECT_TRUE(e.modifiers.shift);
  }
  EXPECT_TRUE(gesture_scroll_events({}, held).empty());
}

TEST(PointerInRect, EdgesCountAndAnUnknownPointerIsNowhere) {
  widgets::HeadlessGui gui;
  // Dear ImGui floors the pointer to whole points.
  const dock::Rect rect{{10.0f, 20.0f}, {110.0f, 70.0f}};
  // Both corners belong to the rectangle. The outside points miss by a whole point, since 70.5
  // would be floored to 70 and count as inside.
  const std::vector<std::pair<ImVec2, bool>> cases = {
      {{10.0f, 20.0f}, true}, {{110.0f, 70.0f}, true}, {{60.0f, 45.0f}, true},
      {{9.0f, 45.0f}, false}, {{60.0f, 71.0f}, false}};
  for (const auto& [at, inside] : cases) {
    gui.move_pointer(at);
    gui.frame([] {});
    EXPECT_EQ(pointer_in_rect(gui.context(), rect), inside) << at.x << "," << at.y;
  }
  // Dear ImGui's own value for a pointer whose position is unknown.
  gui.move_pointer(ImVec2(-FLT_MAX, -FLT_MAX));
  gui.frame([] {});
  EXPECT_FALSE(pointer_in_rect(gui.context(), rect));
  EXPECT_FALSE(pointer_in_rect(nullptr, rect));
}

TEST(GestureScroll, CtrlOrCommandKeepsTheGesturesOutOfTheWheel) {
  const std::vector<viewer_3d::GestureEvent> pans = {{viewer_3d::GestureEvent::Pan, 3.0, 4.0}};
  EXPECT_EQ(frame_gesture_wheel(pans, viewer_3d::Modifiers{}).size(), 1u);
  EXPECT_TRUE(frame_gesture_wheel(pans, viewer_3d::Modifiers{.ctrl = true}).empty());
  EXPECT_TRUE(frame_gesture_wheel(pans, viewer_3d::Modifiers{.command = true}).empty());
  EXPECT_EQ(frame_gesture_wheel(pans, viewer_3d::Modifiers{.shift = true}).size(), 1u);
}

TEST(ScrollInput, AFrameWithoutWheelHasNoDeltaLinesAndNoModifiers) {
  widgets::HeadlessGui gui;
  ImGuiIO& io = ImGui::GetIO();
  io.KeyShift = true;
  io.MouseWheel = 0.0f;
  io.MouseWheelH = 0.0f;
  // Shift is held here, yet the modifiers must come back empty, because they are reported only
  // along with wheel movement.
  viewer_3d::ScrollInput none = scroll_input(io, false, false);
  EXPECT_EQ(none.delta.x, 0.0f);
  EXPECT_EQ(none.delta.y, 0.0f);
  EXPECT_TRUE(none.line_units);
  EXPECT_FALSE(none.modifiers.any());
  EXPECT_FALSE(none.ignore);
  io.MouseWheel = 2.0f;
  const viewer_3d::ScrollInput wheel = scroll_input(io, true, true);
  EXPECT_EQ(wheel.delta.y, 2.0f);
  EXPECT_TRUE(wheel.modifiers.shift);
  EXPECT_TRUE(wheel.ignore);
  // The last flag alone does not make the input ignored; with the other one set as well, it was.
  EXPECT_FALSE(scroll_input(io, false, true).ignore);
  io.KeyShift = false;
  io.MouseWheel = 0.0f;
}

}  // namespace
}  // namespace vyo_explorer::app::platform
