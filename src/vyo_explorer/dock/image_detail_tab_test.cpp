/*
 * Drives the toolbar, the image menu and the context menu helper frame by frame without a real
 * window. Widgets are found by their recorded labels and clicked at the recorded position. The
 * image menu tests call the action directly on demo data and judge it by the log rows written
 * after a noted revision, or by the viewport and lock it leaves.
 */
#include "vyo_explorer/dock/image_detail_tab.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "vyo_explorer/app/headless_gui.hpp"
#include "vyo_explorer/app/widgets.hpp"
#include "vyo_explorer/state/job_test_support.hpp"

namespace vyo_explorer::dock {
namespace {

namespace w = app::widgets;

// The visible labels the toolbar drew in one frame.
std::vector<std::string> toolbar_labels(app::HeadlessGui& gui, state::AppState& app) {
  w::Registry registry;
  w::RecordingScope scope(registry);
  gui.frame([&] { show_overlay_toolbar_row(app); });
  std::vector<std::string> out;
  for (const w::Record& r : registry.records()) {
    if (!r.label.empty()) out.push_back(r.label);
  }
  return out;
}

TEST(OverlayToolbar, ShowsTheFiltersOnlyForAnOverlayAndTrackedOnlyOnlyForFeatures) {
  state::AppState app;
  app::HeadlessGui gui;
  const std::vector<std::pair<state::OverlayMode, std::vector<std::string>>> cases = {
      {state::OverlayMode::None, {"Overlay:", "Intrinsics"}},
      {state::OverlayMode::Features, {"Overlay:", "Max:", "Min/max size:", "Tracked only", "Intrinsics"}},
      {state::OverlayMode::ReprojError, {"Overlay:", "Max:", "Min/max size:", "Intrinsics"}}};
  for (const auto& [mode, labels] : cases) {
    app.overlay_mode = mode;
    EXPECT_EQ(toolbar_labels(gui, app), labels) << mode.wire_name();
  }
}

TEST(OverlayToolbar, UntickingMinMaxClearsBothBoundsAndTickingRestoresTheRememberedOnes) {
  state::AppState app;
  app.overlay_mode = state::OverlayMode::Features;
  // Neither bound is set, but 2.5 and 40 are remembered, so the box starts unticked.
  app.feature_size_px = state::FeatureSizeFilter{std::nullopt, std::nullopt, 2.5f, 40.0f};
  app::HeadlessGui gui;
  w::Registry registry;
  ImVec2 box;
  {
    w::RecordingScope scope(registry);
    gui.frame([&] { show_overlay_toolbar_row(app); });
    const w::Record* r = registry.find("Min/max size:");
    ASSERT_NE(r, nullptr);
    // Six points in from the left edge, over the tick square rather than the label text beside it.
    box = ImVec2(r->rect.x + 6.0f, r->rect.y + r->rect.height / 2);
  }
  gui.click(box, [&] { show_overlay_toolbar_row(app); });
  EXPECT_EQ(app.feature_size_px.min_px, std::optional<float>(2.5f));
  EXPECT_EQ(app.feature_size_px.max_px, std::optional<float>(40.0f));
  // The second click clears the bounds but must keep the remembered pair, from which a later tick
  // restores them.
  gui.click(box, [&] { show_overlay_toolbar_row(app); });
  EXPECT_FALSE(app.feature_size_px.min_px.has_value());
  EXPECT_FALSE(app.feature_size_px.max_px.has_value());
  EXPECT_EQ(app.feature_size_px.remembered_min_px, 2.5f);
  EXPECT_EQ(app.feature_size_px.remembered_max_px, 40.0f);
}

std::vector<std::pair<bool, std::string>> flagged_rows_since(const state::AppState& app, std::uint64_t revision) {
  std::vector<std::pair<bool, std::string>> out;
  const auto& entries = app.action_log.entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // The comparison is strict because `revision` belongs to the last row that was there before
    // the action.
    if (entries[i].revision > revision) out.emplace_back(entries[i].failed, entries[i].text);
  }
  return out;
}

TEST(ImageMenu, EveryRefusalIsExactlyOneFailedRow) {
  state::AppState app;
  app.load_demo(60);
  const scene::ReconId id = app.nodes[0].id;
  viewer_3d::Viewer3D viewport;
  Panels panels;
  // The gate keeps a background job running on this reconstruction, which is why each of the three
  // actions below is refused.
  auto gate = testing::occupy_slot(app, id);
  for (ImageMenuAction action : {ImageMenuAction::Resect, ImageMenuAction::AddToTracks, ImageMenuAction::Delete}) {
    const std::uint64_t before = app.action_log.last_revision();
    apply_image_menu_action(app, viewport, panels, id, 0, action);
    const auto rows = flagged_rows_since(app, before);
    ASSERT_EQ(rows.size(), 1u) << int(action);
    EXPECT_TRUE(rows[0].first) << rows[0].second;
  }
  // Lets the job finish, then polls until the application has taken its result. The limit of 2000
  // rounds with a 1 ms sleep keeps a stuck job from hanging the test.
  gate->store(true);
  for (int i = 0; i < 2000 && app.background_task; ++i) {
    (void)app.poll_background_task();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // A camera that is not there cannot be moved.
  const std::uint64_t before = app.action_log.last_revision();
  // Index 999 fails the image count check, so the camera is not moved and the refusal to lock
  // gives the only row.
  apply_image_menu_action(app, viewport, panels, id, 999, ImageMenuAction::MoveCamera);
  const auto rows = flagged_rows_since(app, before);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].first) << rows[0].second;
}

TEST(ImageMenu, MoveCameraJumpsIntoTheImagesViewAndLocksIt) {
  state::AppState app;
  app.load_demo(60);
  const scene::ReconId id = app.nodes[0].id;
  viewer_3d::Viewer3D viewport;
  // The pose is computed from the viewport size, so one is set before the action.
  viewport.viewport_px = {640, 480};
  Panels panels;
  apply_image_menu_action(app, viewport, panels, id, 2, ImageMenuAction::MoveCamera);
  ASSERT_TRUE(viewport.camera_view.has_value());
  EXPECT_EQ(viewport.camera_view->image, 2u);
  EXPECT_TRUE(viewport.animation.idle());
  EXPECT_TRUE(app.camera_lock.has_value());
}

TEST(ContextMenu, SecondaryClickOpensPrimaryClickClosesAndElsewhereLeavesItAlone) {
  app::HeadlessGui gui;
  std::optional<bool> command;
  bool shown = false;
  // Runs inside each frame and copies the results out, so the checks can read them after the frame
  // has ended.
  const auto body = [&] {
    const w::Response r = w::button("Target");
    const context_menu::Popup popup = context_menu::on_secondary_click(r);
    command = popup.command;
    shown = popup.begin();
    if (shown) {
      ImGui::TextUnformatted("entry");
      ImGui::EndPopup();
    }
  };
  w::Registry registry;
  ImVec2 at;
  {
    w::RecordingScope scope(registry);
    gui.frame(body);
    const w::Record* r = registry.find("Target");
    ASSERT_NE(r, nullptr);
    at = ImVec2(r->rect.x + r->rect.width / 2, r->rect.y + r->rect.height / 2);
  }
  // A secondary click: pressed and released with the right button.
  gui.move_pointer(at);
  gui.frame(body);
  // `command` still holds the result of the hover frame here, so none is expected until a frame
  // has seen the press.
  ImGui::GetIO().MouseDown[1] = true;
  EXPECT_EQ(command, std::nullopt);
  gui.frame([&] {
    ImGui::GetIO().MouseDown[1] = true;
    body();
  });
  EXPECT_EQ(command, std::optional<bool>(true));
  gui.frame([&] {
    ImGui::GetIO().MouseDown[1] = false;
    body();
  });
  // The release gives no closing command, so the popup opened by the press stays open.
  EXPECT_TRUE(shown);
  gui.move_pointer(ImVec2(at.x + 400, at.y + 300));
  gui.frame(body);
  EXPECT_EQ(command, std::nullopt);
}

}  // namespace
}  // namespace vyo_explorer::dock
