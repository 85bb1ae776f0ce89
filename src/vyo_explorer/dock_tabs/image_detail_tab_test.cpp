/*
 * Drives the toolbar, the tab and the image menu without a window and checks the app state, the
 * action log and the inputs that reached the panel. Toolbar cases read labels and rectangles from
 * a Registry filled during a frame and click at those places. Tab cases put the panel's answers
 * into `scripted` and read back `last_inputs`, which works on the path without a drawn panel.
 * Cases that need a busy node occupy its background slot and open the gate when they are done with
 * it.
 */
#include "vyo_explorer/dock_tabs/image_detail_tab.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "vyo_explorer/widgets/headless_gui.hpp"
#include "vyo_explorer/widgets/widgets.hpp"
#include "orvane_core/reconstruction/demo.hpp"
#include "orvane_sift_format/sift_test_support.hpp"
#include "orvane_sift_format/sift_writer.hpp"
#include "vyo_explorer/state/sift_cache.hpp"
#include "vyo_explorer/state/job_test_support.hpp"

namespace vyo_explorer::dock {
namespace {

namespace w = vyo_explorer::widgets;

// The visible labels the toolbar drew in one frame.
std::vector<std::string> toolbar_labels(vyo_explorer::widgets::HeadlessGui& gui, state::AppState& app) {
  w::Registry registry;
  // The scope must be open while the frame draws, or the registry stays empty.
  w::RecordingScope scope(registry);
  gui.frame([&] { show_overlay_toolbar_row(app); });
  std::vector<std::string> out;
  for (const w::Record& r : registry.records()) {
    // Widgets without a visible label are left out, so the expected lists hold nothing but the
    // texts.
    if (!r.label.empty()) out.push_back(r.label);
  }
  return out;
}

TEST(OverlayToolbar, ShowsTheFiltersOnlyForAnOverlayAndTrackedOnlyOnlyForFeatures) {
  state::AppState app;
  vyo_explorer::widgets::HeadlessGui gui;
  // The lists are compared whole and in order, so a new labelled widget has to be added to the
  // modes in which it appears.
  const std::vector<std::pair<state::OverlayMode, std::vector<std::string>>> cases = {
      {state::OverlayMode::None, {"Overlay:", "Intrinsics", "⚙"}},
      {state::OverlayMode::Features, {"Overlay:", "Max:", "Min/max size:", "Tracked only", "Intrinsics", "⚙"}},
      {state::OverlayMode::ReprojError, {"Overlay:", "Max:", "Min/max size:", "Intrinsics", "⚙"}}};
  // One app and one GUI serve all the modes, so switching between modes is covered as well.
  for (const auto& [mode, labels] : cases) {
    app.overlay_mode = mode;
    EXPECT_EQ(toolbar_labels(gui, app), labels) << mode.wire_name();
  }
}

TEST(OverlayToolbar, UntickingMinMaxClearsBothBoundsAndTickingRestoresTheRememberedOnes) {
  state::AppState app;
  app.overlay_mode = state::OverlayMode::Features;
  // The last two values are the remembered bounds. Both live bounds start empty, so the box starts
  // unticked.
  app.feature_size_px = state::FeatureSizeFilter{std::nullopt, std::nullopt, 2.5f, 40.0f};
  vyo_explorer::widgets::HeadlessGui gui;
  w::Registry registry;
  ImVec2 box;
  {
    w::RecordingScope scope(registry);
    gui.frame([&] { show_overlay_toolbar_row(app); });
    const w::Record* r = registry.find("Min/max size:");
    ASSERT_NE(r, nullptr);
    // A point 6 in from the left edge and halfway down, which lies on the box itself.
    box = ImVec2(r->rect.x + 6.0f, r->rect.y + r->rect.height / 2);
  }
  // The first click ticks the box, and the remembered 2.5 and 40 become the bounds.
  gui.click(box, [&] { show_overlay_toolbar_row(app); });
  EXPECT_EQ(app.feature_size_px.min_px, std::optional<float>(2.5f));
  EXPECT_EQ(app.feature_size_px.max_px, std::optional<float>(40.0f));
  // The second click clears the bounds but must leave the remembered values for the next tick.
  gui.click(box, [&] { show_overlay_toolbar_row(app); });
  EXPECT_FALSE(app.feature_size_px.min_px.has_value());
  EXPECT_FALSE(app.feature_size_px.max_px.has_value());
  EXPECT_EQ(app.feature_size_px.remembered_min_px, 2.5f);
  EXPECT_EQ(app.feature_size_px.remembered_max_px, 40.0f);
}

// Pairs each row's failed flag with its text, so a failed check can print the row. The given
// revision itself is excluded: pass last_revision() as read just before the action.
std::vector<std::pair<bool, std::string>> flagged_rows_since(const state::AppState& app, std::uint64_t revision) {
  std::vector<std::pair<bool, std::string>> out;
  const auto& entries = app.action_log.entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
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
  // Keeps the node busy until the gate is set, which makes the three actions below refuse.
  // MoveCamera is not among them and is tested further down with a missing image.
  auto gate = testing::occupy_slot(app, id);
  for (ImageMenuAction action : {ImageMenuAction::Resect, ImageMenuAction::AddToTracks, ImageMenuAction::Delete}) {
    const std::uint64_t before = app.action_log.last_revision();
    apply_image_menu_action(app, viewport, panels, id, 0, action);
    const auto rows = flagged_rows_since(app, before);
    // An assertion rather than an expectation, because the next line reads the first row.
    ASSERT_EQ(rows.size(), 1u) << int(action);
    EXPECT_TRUE(rows[0].first) << rows[0].second;
  }
  gate->store(true);
  // Polls at most 2000 times with a sleep of 1 ms, so a task that never ends cannot hang the test.
  for (int i = 0; i < 2000 && app.background_task; ++i) {
    (void)app.poll_background_task();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // A camera that is not there cannot be moved.
  const std::uint64_t before = app.action_log.last_revision();
  // Image 999 is past the demo's images: the jump is skipped, and the one row comes from the
  // refused lock.
  apply_image_menu_action(app, viewport, panels, id, 999, ImageMenuAction::MoveCamera);
  const auto rows = flagged_rows_since(app, before);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].first) << rows[0].second;
}

TEST(ImageDetailTab, AOneShotRequestWaitsForItsOwnImage) {
  state::AppState app;
  app.load_demo(60);
  const scene::ReconId id = app.nodes[0].id;
  viewer_3d::Viewer3D viewport;
  Panels panels;
  vyo_explorer::widgets::HeadlessGui gui;
  const auto draw = [&] { gui.frame([&] { (void)show_image_detail_tab(app, viewport, panels, std::nullopt); }); };
  app.select_image(scene::ImageRef{id, 3});
  // The request names image 7 while image 3 is selected, so the first frame must leave it waiting.
  app.image_detail_request = state::LookAtTarget{scene::ImageRef{id, 7}, 0, 10.0, 20.0};
  draw();
  EXPECT_FALSE(panels.image_detail.last_inputs.request.has_value());
  EXPECT_EQ(panels.image_detail.last_inputs.image, std::optional<std::uint32_t>(3));
  ASSERT_TRUE(app.image_detail_request.has_value());
  // Selecting its image keeps it; drawing that image takes it, once.
  app.select_image(scene::ImageRef{id, 7});
  ASSERT_TRUE(app.image_detail_request.has_value());
  draw();
  ASSERT_TRUE(panels.image_detail.last_inputs.request.has_value());
  EXPECT_EQ(panels.image_detail.last_inputs.request->x, 10.0);
  EXPECT_FALSE(app.image_detail_request.has_value());
  // The request was used up by the frame before, so this one hands over none and the view would
  // not jump twice.
  draw();
  EXPECT_FALSE(panels.image_detail.last_inputs.request.has_value());
  // Deselecting drops a waiting request.
  app.image_detail_request = state::LookAtTarget{scene::ImageRef{id, 2}, 0, 1.0, 1.0};
  // No frame is drawn here: select_image itself drops the request.
  app.select_image(std::nullopt);
  EXPECT_FALSE(app.image_detail_request.has_value());
}

TEST(ImageDetailTab, HandsOverOnlyWhatIsInTheNodeAndCarriesOutTheAnswersInOrder) {
  state::AppState app;
  app.load_demo(60);
  app.load_demo(40);
  const scene::ReconId first = app.nodes[0].id, second = app.nodes[1].id;
  viewer_3d::Viewer3D viewport;
  Panels panels;
  vyo_explorer::widgets::HeadlessGui gui;
  app.select_image(scene::ImageRef{first, 1});
  // The point lies in the second node while the first one is shown, so it must not reach the
  // panel.
  app.hovered_point = state::PointRef{second, 5};
  app.hovered_image = scene::ImageRef{first, 1};
  // The busy node serves two checks: the busy sentence among the inputs, and the refused menu
  // action further down.
  auto gate = testing::occupy_slot(app, first);
  const Rect body{{10.0f, 20.0f}, {500.0f, 400.0f}};
  state::DrawnImageView view;
  view.image = scene::ImageRef{first, 1};
  view.zoom = 2.0f;
  panels.image_detail.scripted.view = view;
  // Selection and hover get different points, 6 and 8, so mixing them up would show.
  panels.image_detail.scripted.select_point = std::pair(first, std::uint32_t{6});
  panels.image_detail.scripted.hover_point = std::optional<std::uint32_t>(8);
  gui.frame([&] { (void)show_image_detail_tab(app, viewport, panels, body); });
  const ImageDetailInputs& in = panels.image_detail.last_inputs;
  EXPECT_EQ(in.image, std::optional<std::uint32_t>(1));
  // The toolbar asked the intrinsics layer about the shown image's camera.
  EXPECT_EQ(panels.image_detail.last_layer,
            (std::optional<scene::CameraRef>(scene::CameraRef{first, app.nodes[0].recon().image_table.images[1].camera_index})));
  EXPECT_FALSE(in.hovered_point.has_value());  // the hovered point is in the other node
  EXPECT_EQ(in.busy, std::optional<std::string>(app.nodes[0].label + " is busy: Fit track is still running."));
  // The report keeps the body it was drawn in, and its count grows by one.
  ASSERT_TRUE(app.image_detail_geometry.has_value());
  EXPECT_EQ(app.image_detail_geometry->zoom, 2.0f);
  EXPECT_EQ(app.image_detail_body, std::optional<Rect>(body));
  EXPECT_EQ(app.image_detail_draws, 1u);
  EXPECT_EQ(app.selected_point, (std::optional<state::PointRef>(state::PointRef{first, 6})));
  EXPECT_EQ(app.hovered_point, (std::optional<state::PointRef>(state::PointRef{first, 8})));
  // The hover answer also clears the hovered image that was set at the start.
  EXPECT_FALSE(app.hovered_image.has_value());
  // The image menu on the shown image, refused while the node is busy: one failed row.
  panels.image_detail.scripted.image_menu = std::pair(std::uint32_t{1}, std::uint8_t{3});
  // The scripted view, selection and hover are still set and are applied again in the next frame.
  // They add no row, so the single row belongs to the menu.
  const std::uint64_t before = app.action_log.last_revision();
  gui.frame([&] { (void)show_image_detail_tab(app, viewport, panels, body); });
  const auto rows = flagged_rows_since(app, before);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].first) << rows[0].second;
  gate->store(true);
  for (int i = 0; i < 2000 && app.background_task; ++i) {
    (void)app.poll_background_task();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Without a reconstruction the panel is not asked.
  app.selected_recon.reset();
  // Emptied first, so a null node afterwards shows that the panel was not called, instead of
  // repeating the last frame's inputs.
  panels.image_detail.last_inputs = {};
  gui.frame([&] { (void)show_image_detail_tab(app, viewport, panels, body); });
  EXPECT_EQ(panels.image_detail.last_inputs.node, nullptr);
}

TEST(ImageDetailTab, SiftFeatureCountsFollowTheOverlayAndTheMaximum) {
  orvane_core::reconstruction::ZuvoReconstruction recon = orvane_core::reconstruction::demo(20);
  // The other images get a highest index of 0, so reading the wrong entry would give 1 instead of
  // 1201.
  recon.point_set.max_feature_index.assign(recon.image_count(), 0);
  recon.point_set.max_feature_index[2] = 1200;
  using M = state::OverlayMode;
  struct Case {
    M mode;
    std::optional<std::uint32_t> max;
    std::optional<std::uint64_t> count;
  };
  // Highest index 1200 means 1201 observed features. A maximum of 500 does not cut them, 5000
  // raises the count, no overlay ignores the maximum, and an overlay without a maximum has no
  // count, which stands for all.
  const std::vector<Case> cases = {{M::Features, 500u, 1201u}, {M::Features, 5000u, 5000u},
                                   {M::None, 5000u, 1201u},    {M::None, std::nullopt, 1201u},
                                   {M::ReprojError, std::nullopt, std::nullopt}};
  for (const Case& c : cases) {
    EXPECT_EQ(sift_feature_count(recon, 2, c.mode, c.max), c.count) << c.mode.wire_name();
  }
}

// The .sift keypoints are read as far as the overlay needs them, and handed to the panel.
TEST(ImageDetailTab, ReadsTheImagesSiftKeypointsAsFarAsTheOverlayNeeds) {
  orvane_sift_format::testing::TempDir dir;
  orvane_core::reconstruction::ZuvoReconstruction recon = orvane_core::reconstruction::demo(20);
  recon.workspace_dir = dir.path();
  // With this source the tab reads keypoints from a file; for other sources it skips that step.
  recon.point_set.observation_source = orvane_core::reconstruction::SiftFiles{};
  recon.point_set.max_feature_index.assign(recon.image_count(), 0);
  recon.point_set.max_feature_index[2] = 11;
  // Named after the image with .sift appended, in the workspace directory set above. It is written
  // with 40 features, more than the first two checks ask for.
  const std::filesystem::path file = dir.path() / (recon.image_table.images[2].name + ".sift");
  ASSERT_TRUE(orvane_sift_format::write_sift(file, orvane_sift_format::testing::sample_data(40, 5), 1));
  state::AppState app;
  // Moves from `recon`, so the file's path had to be built before this line.
  const scene::ReconId id = app.append_node(scene::SceneNode::demo(std::move(recon)));
  app.select_image(scene::ImageRef{id, 2});
  viewer_3d::Viewer3D viewport;
  Panels panels;
  vyo_explorer::widgets::HeadlessGui gui;
  const auto features = [&] {
    gui.frame([&] { (void)show_image_detail_tab(app, viewport, panels, std::nullopt); });
    const state::CachedSiftFeatures* f = panels.image_detail.last_inputs.features;
    // No features handed over counts as 0, which none of the checks below expects.
    return f != nullptr ? f->positions_xy.size() : std::size_t{0};
  };
  // The steps go from few to many, so each needs more than the frame before had asked for: 11 + 1
  // = 12 observed, then the maximum of 20, then all 40 in the file.
  app.overlay_mode = state::OverlayMode::None;
  EXPECT_EQ(features(), 12u);
  app.overlay_mode = state::OverlayMode::Features;
  app.max_features = 20;
  EXPECT_EQ(features(), 20u);
  app.max_features.reset();
  EXPECT_EQ(features(), 40u);
}

TEST(ImageDetailTab, ANodeWithSiftFilesHasAViewOnlyBench) {
  orvane_core::reconstruction::ZuvoReconstruction recon = orvane_core::reconstruction::demo(20);
  recon.point_set.observation_source = orvane_core::reconstruction::EmbeddedPatches{};
  // Both nodes are made from the same reconstruction and differ in the observation source, so the
  // source alone decides the refusal.
  scene::SceneNode embedded = scene::SceneNode::demo(recon);
  EXPECT_EQ(sift_bench_refusal(embedded), std::nullopt);
  recon.point_set.observation_source = orvane_core::reconstruction::SiftFiles{};
  scene::SceneNode sift = scene::SceneNode::demo(recon);
  // The sentence is compared word for word, so a change of wording has to be made here as well.
  EXPECT_EQ(sift_bench_refusal(sift),
            std::optional<std::string>(
                "Bench editing needs embedded patches, and " + sift.label +
                " keeps its patches in .sift files (sift_files), so its bench is view-only. Convert it with Convert "
                "to Embedded Patches (the reconstruction's menu in the Scene panel, or convert_to_embedded_patches), "
                "then put the point on the bench again."));
}

TEST(ImageMenu, MoveCameraJumpsIntoTheImagesViewAndLocksIt) {
  state::AppState app;
  app.load_demo(60);
  const scene::ReconId id = app.nodes[0].id;
  viewer_3d::Viewer3D viewport;
  // No frame is drawn in this test, so the size that compute_camera_view works with is set by
  // hand.
  viewport.viewport_px = {640, 480};
  Panels panels;
  apply_image_menu_action(app, viewport, panels, id, 2, ImageMenuAction::MoveCamera);
  // An assertion, because the next line dereferences the view.
  ASSERT_TRUE(viewport.camera_view.has_value());
  EXPECT_EQ(viewport.camera_view->image, 2u);
  EXPECT_TRUE(viewport.animation.idle());
  EXPECT_TRUE(app.camera_lock.has_value());
}

TEST(ContextMenu, SecondaryClickOpensPrimaryClickClosesAndElsewhereLeavesItAlone) {
  vyo_explorer::widgets::HeadlessGui gui;
  // Empty means that the last frame gave no command. It is overwritten on each frame, so a check
  // sees the latest one alone.
  std::optional<bool> command;
  bool shown = false;
  const auto body = [&] {
    const w::Response r = w::button("Target");
    const context_menu::Popup popup = context_menu::on_secondary_click(r);
    command = popup.command;
    shown = popup.begin();
    // EndPopup may be called only when begin() returned true.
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
  // A frame with the pointer resting on the button and nothing pressed yet, which must give no
  // command.
  gui.frame(body);
  ImGui::GetIO().MouseDown[1] = true;
  EXPECT_EQ(command, std::nullopt);
  gui.frame([&] {
    ImGui::GetIO().MouseDown[1] = true;
    body();
  });
  // The command to open is there after the frame with the button down, before it is released.
  EXPECT_EQ(command, std::optional<bool>(true));
  gui.frame([&] {
    ImGui::GetIO().MouseDown[1] = false;
    body();
  });
  // The popup is checked after the release, one frame later than the command.
  EXPECT_TRUE(shown);
  gui.move_pointer(ImVec2(at.x + 400, at.y + 300));
  gui.frame(body);
  // Moving away without a click gives no command.
  EXPECT_EQ(command, std::nullopt);
}

}  // namespace
}  // namespace vyo_explorer::dock
