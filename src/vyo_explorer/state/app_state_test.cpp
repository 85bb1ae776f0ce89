/*
 * Drives AppState without opening a window, comparing both its fields and the rows it writes to
 * the action log after each group of calls. Most cases start from Model, which holds an AppState
 * with two demo nodes and a fake wall clock that the log reads. Its rows() returns what was logged
 * since the previous call, so the order of calls matters, and a bare m.rows() only discards
 * earlier rows. The background task case starts a real worker that has to be cancelled before the
 * test can go on.
 */
#include "vyo_explorer/state/app_state.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "orvane_core/reconstruction/demo.hpp"
#include "vyo_explorer/document/point_ids.hpp"

namespace vyo_explorer::state {
namespace {

namespace rc = orvane_core::reconstruction;
using action_log::Kind;

// Two cameras: image 1 uses camera 1, the others camera 0.
rc::ZuvoReconstruction two_camera_demo() {
  auto r = rc::demo(12);
  // Camera 1 is a copy of camera 0, so the two can be told apart only by index; a selection that
  // follows an image to its camera must therefore get the index right.
  r.image_table.cameras.push_back(r.image_table.cameras[0]);
  r.image_table.images[1].camera_index = 1;
  return r;
}

// A model whose log reads a wall clock the test moves; rows more than a second apart never fold.
struct Model {
  // The clock lambda captures its own copy of this pointer, so the time stays alive for as long as
  // the log's clock may read it.
  std::shared_ptr<action_log::WallTime> wall = std::make_shared<action_log::WallTime>();
  AppState app;
  // b is appended last, so it is the selected reconstruction when a test begins.
  ReconId a, b;

  // With spaced set, every read of the wall clock moves it on by five seconds, so neighbouring
  // rows stay separate. With false the time stands still and rows on the same topic can fold.
  explicit Model(bool spaced = true) {
    action_log::Clock clock;
    clock.wall = [w = wall, spaced] {
      if (spaced) *w += std::chrono::seconds(5);
      return *w;
    };
    clock.now = [] { return std::chrono::steady_clock::now(); };
    // The log is replaced before the nodes are appended, so everything the model does runs on the
    // fake clock. The fixed zero offset keeps the result independent of the machine's time zone.
    app.action_log = action_log::ActionLog(clock, action_log::TimeZone::fixed(std::chrono::seconds(0)));
    a = app.append_node(SceneNode::from_path("/data/a.zuvo", two_camera_demo()));
    b = app.append_node(SceneNode::from_path("/data/b.zuvo", two_camera_demo()));
  }

  // The rows written since the last call, as (kind, text).
  std::vector<std::string> rows() {
    // Starts at the entry count stored by the previous call: with 3 entries and seen_ at 1,
    // entries 1 and 2 are returned and seen_ becomes 3. A later change to an entry already
    // returned is not reported.
    std::vector<std::string> out;
    const auto& e = app.action_log.entries();
    for (std::size_t i = seen_; i < e.size(); ++i)
      out.push_back(fmt::format("{}{}: {}", e[i].failed ? "failed " : "", e[i].kind.wire_name(), e[i].text));
    seen_ = e.size();
    return out;
  }

 private:
  std::size_t seen_ = 0;
};

using Rows = std::vector<std::string>;

TEST(AppState, InitialFields) {
  ::setenv("VYO_EXPLORER_PHOTOGRAPH_CACHE_MB", "7", 1);
  // The cache budget is read from the environment during construction, so the state has to be
  // built between setenv and unsetenv. The value counts decimal megabytes: 7 gives 7,000,000
  // bytes. Unsetting it keeps the value away from states built later in this process.
  AppState app;
  ::unsetenv("VYO_EXPLORER_PHOTOGRAPH_CACHE_MB");
  EXPECT_EQ(app.photograph_cache->budget_bytes(), 7'000'000u);
  EXPECT_EQ(app.photograph_cache->levels(), 6u);
  EXPECT_TRUE(app.nodes.empty());
  EXPECT_EQ(app.action_log.entries().size(), 0u);
  EXPECT_FALSE(app.selected_recon || app.solo || app.selected_image || app.selected_camera ||
               app.selected_point);
  EXPECT_EQ(app.overlay_mode, OverlayMode::Features);
  EXPECT_FALSE(app.max_features);
  EXPECT_FALSE(app.feature_size_px.min_px || app.feature_size_px.max_px);
  // The limits themselves start unset, yet the remembered values already hold a usable range of 0
  // to 50.
  EXPECT_EQ(app.feature_size_px.remembered_min_px, 0.0f);
  EXPECT_EQ(app.feature_size_px.remembered_max_px, 50.0f);
  EXPECT_TRUE(app.tracked_only);
  EXPECT_TRUE(app.intrinsics.enabled && app.intrinsics.axes && app.intrinsics.distortion);
  EXPECT_FALSE(app.intrinsics.rings);
  EXPECT_FALSE(app.intrinsics.distortion_scale);
  EXPECT_EQ(app.intrinsics.grid_cols, 16u);
  // The viewport defaults.
  EXPECT_EQ(app.frustum_size, 0.5f);
  EXPECT_EQ(app.target_size, 0.3f);
  EXPECT_EQ(app.target_fog, 10.0f);
  EXPECT_EQ(app.length_scale, 0.3f);
  EXPECT_EQ(app.edl_radius, 2.4f);
  EXPECT_EQ(app.infinity_point_px, 3.0f);
  EXPECT_EQ(app.point_size_log2, 0.0f);
  EXPECT_EQ(app.patch_opacity, 1.0f);
  EXPECT_TRUE(app.layer_points && app.layer_camera_images && app.layer_grid && app.layer_patches &&
              app.layer_points_at_infinity && app.show_controls_help && app.show_frame_rate);
  EXPECT_EQ(app.track_view_thresholds.max_shift_px, 6.0);
  EXPECT_EQ(app.track_view_thresholds.max_zncc_self_similarity_radius, 2.5);
  EXPECT_EQ(app.next_operation_serial, 1u);
  EXPECT_EQ(app.demo_point_count, 1000u);
  EXPECT_FALSE(app.demo_prompt_open || app.goto_point.open);
  EXPECT_FALSE(app.mcp_port);
  EXPECT_EQ(app.window_title(), "VyO Explorer");
  // The panels start in the stock arrangement.
  EXPECT_EQ(layout::Layout::from_dock(app.dock), layout::Layout::default_layout());
}

TEST(AppState, OverlayModeNames) {
  EXPECT_EQ(
      OverlayMode::all_wire_names(),
      "none, features, reproj_error, track_length, max_track_angle, depth_reliability, condition_number");
  // Parsing is exact: a different capital letter or an empty name gives nullopt rather than a
  // default mode.
  EXPECT_EQ(OverlayMode::from_wire_name("features"), OverlayMode::Features);
  EXPECT_EQ(OverlayMode::from_wire_name("Features"), std::nullopt);
  EXPECT_EQ(OverlayMode::from_wire_name("reproj_error"), OverlayMode::ReprojError);
  EXPECT_EQ(OverlayMode::from_wire_name(""), std::nullopt);
  EXPECT_EQ(OverlayMode(OverlayMode::ReprojError).display_name(), "Reproj Error");
  EXPECT_EQ(OverlayMode(OverlayMode::ConditionNumber).display_name(), "Condition Number");
  // Round trip over the whole list, so a mode whose wire name does not parse back to itself fails
  // here.
  for (const auto v : OverlayMode::ALL) EXPECT_EQ(OverlayMode::from_wire_name(OverlayMode(v).wire_name()), v);
}

TEST(AppState, AppendingNodes) {
  Model m;
  EXPECT_EQ(m.rows(), Rows{}) << "appending selects without a row";
  EXPECT_EQ(m.app.selected_recon, m.b);
  // The solo and both hovers are set first so that the appends below have something to clear.
  m.app.set_solo(m.a);
  m.app.hovered_image = ImageRef{m.a, 0};
  m.app.hovered_point = PointRef{m.a, 0};
  const ReconId c = m.app.append_node(SceneNode::from_path("/other/a.zuvo", rc::demo(4)));
  const ReconId d = m.app.append_node(SceneNode::from_path("/third/a.zuvo", rc::demo(4)));
  // Labels come from the file stem and must be unique: "a" is taken, so the next two files of that
  // name become "a (2)" and "a (3)".
  EXPECT_EQ(m.app.node(c)->label, "a (2)");
  EXPECT_EQ(m.app.node(d)->label, "a (3)");
  // The first version is named after the plain stem, not the numbered label.
  EXPECT_EQ(m.app.node(c)->history.versions[0].label, "Opened a");
  EXPECT_EQ(m.app.selected_recon, d);
  EXPECT_FALSE(m.app.solo) << "appending ends the solo";
  EXPECT_FALSE(m.app.hovered_image || m.app.hovered_point);
  // Only the explicit set_solo call is logged; the solo that ended through appending leaves no
  // row.
  EXPECT_EQ(m.rows(), Rows{"scene: Soloed a"});
  m.app.close_node(c);
  // "a (3)" is still open, so this shows that the lowest free number is taken rather than one past
  // the highest.
  const ReconId e = m.app.append_node(SceneNode::from_path("/x/a.zuvo", rc::demo(4)));
  EXPECT_EQ(m.app.node(e)->label, "a (2)") << "a closed label is free again";

  m.app.load_demo(20);
  EXPECT_EQ(m.app.nodes.back().label, "demo");
  EXPECT_EQ(m.app.nodes.back().edited().point_count(), 20u);
  // The closing row uses the numbered label. load_demo logs a row of its own, unlike a plain
  // append_node.
  EXPECT_EQ(m.rows(), (Rows{"file: Closed a (2)", "file: Loaded demo data"}));
}

TEST(AppState, SelectionRules) {
  Model m;
  AppState& app = m.app;
  m.rows();
  app.select_recon(m.b);
  EXPECT_EQ(m.rows(), Rows{}) << "the selected reconstruction again";

  // Selecting an image in another node moves three selections at once, the reconstruction, the
  // image and the camera it uses, yet writes a single row. Repeating the call writes nothing.
  app.select_image(ImageRef{m.a, 1});
  EXPECT_EQ(app.selected_recon, m.a);
  EXPECT_EQ(app.selected_camera, (CameraRef{m.a, 1}));
  app.select_image(ImageRef{m.a, 1});
  EXPECT_EQ(m.rows(), Rows{"selection: Selected image image_001.jpg in a"});

  // A point of the same node keeps the image and camera; another node's reconstruction drops them.
  app.select_point(m.a, 3);
  app.select_point(m.a, 3);
  EXPECT_EQ(app.selected_image, (ImageRef{m.a, 1}));
  // The id is "pt3d_" (characters 0 to 4), eight characters that are not checked here, then an
  // underscore and the point index, which starts at character 13.
  const std::string id = scene::point_id(*app.node(m.a), 3);
  EXPECT_EQ(id.substr(0, 5), "pt3d_");
  EXPECT_EQ(id.substr(13), "_3");
  EXPECT_EQ(m.rows(), Rows{"selection: Selected point " + id});

  // A camera keeps the image only when it uses that camera.
  app.select_camera(CameraRef{m.a, 1});
  EXPECT_EQ(app.selected_image, (ImageRef{m.a, 1}));
  EXPECT_EQ(m.rows(), Rows{}) << "the camera was already selected by the image";
  // Image 1 uses camera 1, so choosing camera 0 drops the image, while the point does not depend
  // on the camera and stays.
  app.select_camera(CameraRef{m.a, 0});
  EXPECT_FALSE(app.selected_image);
  EXPECT_EQ(app.selected_point, (PointRef{m.a, 3}));
  EXPECT_EQ(m.rows(), Rows{"selection: Selected camera intrinsics #0 in a"});

  // Image 2 uses camera 0, which is already selected; the camera then has to survive the image
  // being deselected.
  app.select_image(ImageRef{m.a, 2});
  app.select_image(std::nullopt);
  EXPECT_EQ(app.selected_camera, (CameraRef{m.a, 0})) << "deselecting the image keeps the camera";
  app.select_image(std::nullopt);
  EXPECT_EQ(m.rows(), (Rows{"selection: Selected image image_002.jpg in a", "selection: Deselected image"}));

  app.select_image(ImageRef{m.a, 4});
  // Deselecting works differently in this direction: dropping the camera also drops the image that
  // uses it, with one row for both.
  app.select_camera(std::nullopt);
  EXPECT_FALSE(app.selected_image || app.selected_camera);
  app.select_camera(std::nullopt);
  EXPECT_EQ(m.rows(), (Rows{"selection: Selected image image_004.jpg in a",
                            "selection: Deselected camera intrinsics"}));

  app.select_image(ImageRef{m.a, 5});
  app.select_recon(m.b);
  EXPECT_FALSE(app.selected_image || app.selected_camera || app.selected_point);
  EXPECT_EQ(m.rows(),
            (Rows{"selection: Selected image image_005.jpg in a", "selection: Selected reconstruction b"}));

  // Missing nodes and images: an empty label, "#" and the index, no camera.
  const ReconId gone{999999};
  // Node b exists but has no image 77, so the row falls back to the index while still naming the
  // node.
  app.select_image(ImageRef{m.b, 77});
  EXPECT_FALSE(app.selected_camera);
  app.select_point(gone, 5);
  app.select_recon(gone);
  app.select_camera(CameraRef{gone, 2});
  // Four calls give three rows: select_recon with the unknown id adds none. The camera row ends in
  // "in " because the missing node's label is empty.
  EXPECT_EQ(m.rows(), (Rows{"selection: Selected image #77 in b", "selection: Selected point #5",
                            "selection: Selected camera intrinsics #2 in "}));
  EXPECT_EQ(app.image_name(m.a, 0), "image_000.jpg");
  EXPECT_EQ(app.image_name(m.a, 8), "#8");
  EXPECT_EQ(app.image_name(gone, 0), "#0");
}

TEST(AppState, SelectionRowsFoldByTopic) {
  // The clock stands still, so five selections become three rows. Image 2 replaces image 1 and
  // point 1 replaces point 0, but image 3 gets a new row because a point row now lies between it
  // and the earlier image row.
  Model m(/*spaced=*/false);
  m.rows();
  m.app.select_image(ImageRef{m.a, 1});
  m.app.select_image(ImageRef{m.a, 2});
  m.app.select_point(m.a, 0);
  m.app.select_point(m.a, 1);
  m.app.select_image(ImageRef{m.a, 3});
  EXPECT_EQ(m.rows(), (Rows{"selection: Selected image image_002.jpg in a",
                            "selection: Selected point " + scene::point_id(*m.app.node(m.a), 1),
                            "selection: Selected image image_003.jpg in a"}));
}

TEST(AppState, SoloAndClosing) {
  Model m;
  AppState& app = m.app;
  const ReconId c = app.append_node(SceneNode::from_path("/data/c.zuvo", rc::demo(4)));
  m.rows();
  // Ending a solo that is not set and soloing the same node twice both write nothing, so these
  // four calls give two rows.
  app.set_solo(std::nullopt);
  app.set_solo(m.a);
  app.set_solo(m.a);
  app.set_solo(std::nullopt);
  EXPECT_EQ(m.rows(), (Rows{"scene: Soloed a", "scene: Ended the solo"}));

  // Closing the soloed, selected node: the first remaining node is selected, silently.
  app.set_solo(c);
  app.select_image(ImageRef{c, 0});
  app.select_point(c, 1);
  app.hovered_point = PointRef{c, 1};
  // This hover belongs to a node that stays open, so it must survive, while the hovered point in c
  // must be cleared.
  app.hovered_image = ImageRef{m.a, 0};
  // Each per-node store gets an entry for the node about to close, and the feature cache and
  // recent items also get one for a, to show that removal goes by node and does not empty the
  // whole store.
  app.sift_cache[ImageRef{c, 0}] = {};
  app.sift_cache[ImageRef{m.a, 0}] = {};
  app.sift_indexes[c] = std::nullopt;
  app.recent_items = {RecentItem{1, c}, RecentItem{2, m.a}};
  m.rows();
  // nullopt means the node was closed; a refusal comes back as a sentence. The changed selection
  // and the ended solo add no rows beyond "Closed c".
  EXPECT_EQ(app.close_node(c), std::nullopt);
  EXPECT_EQ(m.rows(), Rows{"file: Closed c"});
  EXPECT_FALSE(app.solo);
  EXPECT_EQ(app.selected_recon, m.a);
  EXPECT_FALSE(app.selected_image || app.selected_camera || app.selected_point || app.hovered_point);
  EXPECT_EQ(app.hovered_image, (ImageRef{m.a, 0}));
  EXPECT_EQ(app.sift_cache.size(), 1u);
  EXPECT_FALSE(app.sift_indexes.contains(c));
  EXPECT_EQ(app.recent_items, (std::vector<RecentItem>{RecentItem{2, m.a}}));
  // An id that is no longer open is not an error: the call returns nullopt and logs nothing.
  EXPECT_EQ(app.close_node(c), std::nullopt);
  EXPECT_EQ(m.rows(), Rows{}) << "nothing to close";

  // A busy node refuses; others close.
  ASSERT_EQ(app.start_background_task(background::operations::BUNDLE_ADJUST, m.a,
                                      [](const orvane_progress::Progress& p) -> background::Finished {
                                        while (!p.is_cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                        // The job can return only once it has seen the cancel
                                        // request, so the task is sure to be running during the
                                        // refusals below, however slow the machine is.
                                        return background::Cancelled{};
                                      }),
            std::nullopt);
  EXPECT_EQ(app.close_node(m.a), "a is busy: Bundle adjust is still running.");
  // close_all is all or nothing: one busy node refuses the whole call, and b stays open although
  // it could have been closed.
  EXPECT_EQ(app.close_all(), "a is busy: Bundle adjust is still running.");
  EXPECT_EQ(app.nodes.size(), 2u);
  EXPECT_EQ(app.close_node(m.b), std::nullopt);
  // The flag has to be set before the task is dropped, as the job loops until it sees it. With the
  // task gone, node a is no longer busy and can be closed.
  app.background_task->cancel->store(true);
  app.background_task.reset();
  EXPECT_EQ(app.close_node(m.a), std::nullopt);
  EXPECT_FALSE(app.selected_recon) << "closing the last node leaves nothing selected";
  // The refused closes wrote no rows: these two are all that was logged since the last check.
  EXPECT_EQ(m.rows(), (Rows{"file: Closed b", "file: Closed a"}));

  EXPECT_EQ(app.close_all(), std::nullopt);
  EXPECT_EQ(m.rows(), Rows{}) << "no \"Closed all (0)\"";
  app.append_node(SceneNode::demo(rc::demo(3)));
  app.append_node(SceneNode::demo(rc::demo(3)));
  app.set_solo(app.nodes[1].id);
  m.rows();
  // Closing everything writes one row with the count instead of a row per node, and also clears
  // the solo set above.
  EXPECT_EQ(app.close_all(), std::nullopt);
  EXPECT_TRUE(app.nodes.empty());
  EXPECT_FALSE(app.selected_recon || app.solo);
  EXPECT_EQ(m.rows(), Rows{"file: Closed all (2)"});
}

TEST(AppState, DirtyAndTitle) {
  Model m;
  AppState& app = m.app;
  // The demo node first: no path, so no file part.
  AppState other;
  other.append_node(SceneNode::demo(rc::demo(3)));
  other.append_node(SceneNode::from_path("/data/x.zuvo", rc::demo(3)));
  EXPECT_EQ(other.window_title(), "VyO Explorer");
  other.mcp_port = 8787;
  EXPECT_EQ(other.window_title(), "VyO Explorer [MCP :8787]");

  // The title names the file of the first node, though b is the selected one, and counts the other
  // nodes as "(+1)".
  EXPECT_EQ(app.window_title(), "VyO Explorer - a.zuvo (+1)");
  SceneNode& a = *app.node(m.a);
  // The history grows to version 0 as opened, 1 with only a new bench, and 2 with a point deleted;
  // the step_towards calls below use these indexes.
  auto& h = a.history;
  EXPECT_TRUE(app.dirty_labels().empty());
  // A bench change alone never makes the node dirty.
  h.push_pair(std::nullopt, std::make_shared<const document::Bench>(), std::nullopt,
              rc::PointMap{rc::PointMap::Removed{}}, "bench", std::nullopt);
  EXPECT_TRUE(app.dirty_ids().empty());
  // This is a copy: the deletion does not touch the history until push_creating stores it as a new
  // version, together with the map that lists row 0 as removed.
  auto edited = h.current();
  ASSERT_TRUE(edited.delete_point(0).has_value());
  h.push_creating(edited, rc::PointMap{rc::PointMap::Removed{{0}}}, "Deleted point", std::nullopt);
  app.mcp_port = 8787;
  EXPECT_EQ(app.window_title(), "VyO Explorer - a.zuvo* (+1) [MCP :8787]");
  EXPECT_EQ(app.dirty_labels(), std::vector<std::string>{"a"});
  EXPECT_EQ(app.dirty_ids(), std::vector<ReconId>{m.a});
  // Undoing back to the saved reconstruction is clean again, even through the bench version.
  ASSERT_TRUE(h.step_towards(1));
  EXPECT_EQ(app.window_title(), "VyO Explorer - a.zuvo (+1) [MCP :8787]");
  ASSERT_TRUE(h.step_towards(2));
  // A save moves `saved`; an undo past it makes the node dirty.
  h.saved = h.current_version().serial;
  EXPECT_TRUE(app.dirty_ids().empty());
  ASSERT_TRUE(h.step_towards(0));
  EXPECT_EQ(app.dirty_ids(), std::vector<ReconId>{m.a});
  // A saved version that is gone from the list leaves the node dirty.
  h.push_creating(h.current(), rc::PointMap{rc::PointMap::Removed{}}, "edit", std::nullopt);
  // Pushing after an undo discards the versions that were undone, here the saved one, so its
  // serial can no longer be found.
  EXPECT_FALSE(h.index_of(h.saved));
  EXPECT_EQ(app.dirty_labels(), std::vector<std::string>{"a"});
}

TEST(AppState, DialogsAndCaches) {
  Model m;
  AppState& app = m.app;
  app.open_goto_point();
  EXPECT_TRUE(app.goto_point.open && app.goto_point.request_focus && app.goto_point.cursor_to_end);
  EXPECT_EQ(app.goto_point.text, "");
  // Resetting the dialog closes it, so the next open counts as a fresh one and may fill in the
  // text.
  app.goto_point = GotoPointDialog{};

  app.select_point(m.a, 4);
  app.goto_point.error = "no";
  // A fresh open with a point selected fills in that point's id and clears the old error.
  app.open_goto_point();
  const std::string id = *point_ids::mint(*app.node(m.a), 4);
  EXPECT_EQ(app.goto_point.text, id);
  EXPECT_FALSE(app.goto_point.error);
  // An open dialog keeps what was typed.
  app.goto_point.text = "12";
  // Cleared by hand so that a second open which asked for the cursor move again would be noticed.
  app.goto_point.cursor_to_end = false;
  app.open_goto_point();
  EXPECT_EQ(app.goto_point.text, "12");
  EXPECT_FALSE(app.goto_point.cursor_to_end);

  // A deleted point mints nothing; the text stays.
  app.goto_point = GotoPointDialog{};
  app.goto_point.text = "old";
  // Point 4 stays selected while its row is deleted from the current version, so there is a
  // selection but no id to mint for it.
  auto& h = app.node(m.a)->history;
  auto e = h.current();
  ASSERT_TRUE(e.delete_point(4).has_value());
  h.push_creating(e, rc::PointMap{rc::PointMap::Removed{{4}}}, "Deleted point", std::nullopt);
  app.open_goto_point();
  EXPECT_EQ(app.goto_point.text, "old");

  // A refused prompt gives no return value; it simply stays unset, both for an unknown node and
  // for an unsuitable camera.
  app.open_refit_spline(ReconId{999999}, 0);
  EXPECT_FALSE(app.refit_spline_prompt);
  app.open_refit_spline(m.b, 0);
  EXPECT_FALSE(app.refit_spline_prompt) << "a PINHOLE camera has no spline";
  auto spline = rc::demo(24);
  // The demo camera has no spline, so camera 0 gets a model with one. Both c and d could open the
  // prompt, which makes the refusal for d depend only on c's prompt being open.
  spline.image_table.cameras[0].model =
      orvane_core::camera::intrinsics::CameraModel::OrvanePinhole{1000.0, 960.0, 540.0, 1.0, {1.0, 1.0}};
  const ReconId c = app.append_node(SceneNode::from_path("/data/c.zuvo", spline));
  const ReconId d = app.append_node(SceneNode::from_path("/data/d.zuvo", spline));
  app.open_refit_spline(c, 0);
  ASSERT_TRUE(app.refit_spline_prompt);
  app.open_refit_spline(d, 0);
  EXPECT_EQ(app.refit_spline_prompt->recon, c) << "one refit prompt at a time";
  EXPECT_EQ(app.refit_spline_prompt->label, "c");
  app.open_bundle_adjust(ReconId{999999});
  EXPECT_FALSE(app.bundle_adjust_prompt);
  app.open_bundle_adjust(m.a);
  ASSERT_TRUE(app.bundle_adjust_prompt);
  EXPECT_EQ(app.bundle_adjust_prompt->label, "a");

  app.sift_cache[ImageRef{m.a, 0}] = {};
  app.sift_cache[ImageRef{m.a, 3}] = {};
  app.sift_cache[ImageRef{m.b, 0}] = {};
  // Both of a's images go, while b's image with the same index 0 stays, so the match is on the
  // node and not on the image index.
  app.forget_images_of(m.a);
  EXPECT_EQ(app.sift_cache.size(), 1u);
  EXPECT_TRUE(app.sift_cache.contains(ImageRef{m.b, 0}));
}

TEST(AppState, FocusedItemIsLeftForAnotherNode) {
  Model m;
  AppState& app = m.app;
  auto& h = app.node(m.a)->history;
  orvane_core::bench::EditableTrack t;
  // The origin ties the track to point 2 of the version that is current now; focused_origin() has
  // to turn this back into a reference to point 2 of node a.
  t.origin = orvane_core::bench::TrackOrigin{h.current_version().serial.value, 2};
  const auto [bench, label] = orvane_core::bench::Bench{}.put("track 1", t);
  h.replace_current_bench(std::make_shared<const document::Bench>(bench));
  // The lookup by label can be dereferenced because put() has just added the track under that
  // label.
  app.focused_item = FocusedItem{m.a, *bench.id(label)};
  EXPECT_EQ(app.focused_origin(), (PointRef{m.a, 2}));
  // Selecting the item's own node is no reason to leave it, even though b was selected before.
  app.select_recon(m.a);
  app.select_point(m.a, 2);
  EXPECT_TRUE(app.focused_item) << "the item's own origin point keeps it";
  m.rows();
  app.select_point(m.a, 3);
  EXPECT_FALSE(app.focused_item);
  // Leaving the item is logged ahead of the selection that caused it.
  EXPECT_EQ(m.rows(), (Rows{"selection: Stopped editing track 1",
                            "selection: Selected point " + scene::point_id(*app.node(m.a), 3)}));
}

}  // namespace
}  // namespace vyo_explorer::state
