/*
 * Drives the agent's commands against a real AppState and a fake window host, without a running
 * viewer. Labels, images and points are first resolved to ids or refused with a sentence; a
 * command then answers at once, is refused, or is deferred until a frame or a background task can
 * answer it. The tests pin those sentences, the action log rows a batch leaves, the sizes and
 * captions of screenshots, and the window layout calls. They share Bench, whose Agent ties model,
 * viewport, host and window record together.
 */
#include "vyo_explorer/mcp/dispatch.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "vyo_explorer/background/test_model.hpp"
#include "vyo_explorer/document/point_ids.hpp"
#include "vyo_explorer/mcp/layout.hpp"
#include "vyo_explorer/mcp/logged.hpp"
#include "vyo_explorer/mcp/panel_rect.hpp"
#include "vyo_explorer/mcp/resolve.hpp"
#include "vyo_explorer/mcp/tools/args.hpp"
#include "vyo_explorer/state/edit_test_scenes.hpp"
#include "vyo_explorer/window/fake_window_host.hpp"

namespace vyo_explorer::mcp {
namespace {

using namespace commands;

// A model with a wall clock the test moves, two reconstructions "a" and "b" of four images each, and a
// fake window.
struct Bench {
  // Shared with the clock's callback, which holds its own pointer to the same time, so later()
  // moves the time the log sees.
  std::shared_ptr<action_log::WallTime> wall = std::make_shared<action_log::WallTime>();
  state::AppState app;
  ViewportView view;
  vyo_explorer::window::FakeWindowHost host;
  dock::WindowRecord record;
  // Holds references to the four members above, so it is declared after them. A copied Bench would
  // have an agent that still points into the original; build a new one instead.
  Agent agent{app, view, host, record};
  // Node ids given out by append_node. Both stay 0 when the bench is built without
  // reconstructions.
  std::uint32_t a = 0, b = 0;

  // The log is replaced before any node is appended, so rows from loading use the test's wall time
  // too. With `loaded` false the model stays empty, for the tests on nothing being selected.
  explicit Bench(bool loaded = true) {
    action_log::Clock clock;
    clock.wall = [w = wall] { return *w; };
    clock.now = [] { return std::chrono::steady_clock::now(); };
    app.action_log = action_log::ActionLog(clock, action_log::TimeZone::fixed(std::chrono::seconds(0)));
    if (loaded) {
      a = app.append_node(scene::SceneNode::create("a", std::nullopt, testing::four_cameras())).value;
      auto second = testing::four_cameras(true);
      // Gives b a content hash of its own. The point id test depends on this: ids are told apart
      // by the reconstruction's content, not by its label.
      second.content_hash.content_xxh128 = "b2c3d4e5f60718293a4b5c6d7e8f9012";
      b = app.append_node(scene::SceneNode::create("b", std::nullopt, std::move(second))).value;
    }
  }
  // Moves wall time only; the steady clock in the same Clock keeps running for real.
  void later(std::chrono::milliseconds by) { *wall += by; }
  Applied run(std::vector<Command> commands) { return apply_as_agent(agent, commands); }
  // Gives the rows with a revision strictly above the given one, so passing last_revision() taken
  // before a step yields just that step's rows. The pointers lead into the log's own entries, so
  // read them before running more commands.
  std::vector<const action_log::Entry*> rows_after(std::uint64_t revision) const {
    std::vector<const action_log::Entry*> out;
    const auto& e = app.action_log.entries();
    for (std::size_t i = 0; i < e.size(); ++i) {
      if (e[i].revision > revision) out.push_back(&e[i]);
    }
    return out;
  }
  // Writes the observation straight into the record without going through the host, so a test can
  // claim any size or state. The host's own state is not changed.
  void observe(std::array<std::uint32_t, 2> inner, vyo_explorer::window::WindowState state, double scale = 1.0) {
    vyo_explorer::window::WindowObservation w;
    w.inner_size = inner;
    w.outer_size = inner;
    w.state = state;
    w.scale_factor = scale;
    record.observed = w;
  }
};

// Turns any resolver result into comparable text, "ok" on success. The auto parameter lets it
// serve results with different value types.
std::string sentence_of(const auto& result) { return result ? std::string("ok") : result.error().sentence(); }

// Labels are compared exactly: another case or a trailing blank is a different label. The refusal
// quotes what was asked and lists what is loaded.
TEST(AgentResolvers, ReconstructionLabelsMatchExactly) {
  Bench m;
  const std::uint32_t a = m.a;
  EXPECT_EQ(resolve_reconstruction(m.app, std::string("a")).value(), a);
  EXPECT_EQ(resolve_reconstruction(m.app, std::string("b")).value(), m.b);
  const std::string missing = "No loaded reconstruction is labelled ";
  const std::string list = R"( — loaded: "a", "b".)";
  // In the last row the label holds a real quote and a real line break, while the expected text, a
  // raw string, holds them escaped. The sentence thus stays on one line whatever the label
  // contains.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"c", missing + R"("c")" + list},
      {"A", missing + R"("A")" + list},
      {"a ", missing + R"("a ")" + list},
      {"x\"y\n", missing + R"("x\"y\n")" + list},
  };
  for (const auto& [label, sentence] : rows) {
    EXPECT_EQ(sentence_of(resolve_reconstruction(m.app, label)), sentence) << label;
  }
  // Appending selects the newest node silently.
  EXPECT_EQ(resolve_reconstruction(m.app, std::nullopt).value(), m.b);
}

// With nothing loaded, a missing label and an unknown label get different sentences, and the list
// of loaded labels is empty instead of an empty enumeration.
TEST(AgentResolvers, NothingLoaded) {
  Bench m(false);
  EXPECT_EQ(sentence_of(resolve_reconstruction(m.app, std::nullopt)),
            "No reconstruction is selected — name one with reconstruction_label, or open a file first.");
  EXPECT_EQ(sentence_of(resolve_reconstruction(m.app, std::string("a"))),
            R"(No loaded reconstruction is labelled "a" — nothing is loaded.)");
  EXPECT_EQ(loaded_list(m.app), "");
}

// Checks both ends of each range: four images make index 3 the last and 4 the first refused, and
// the intrinsics count is likewise one past the last index.
TEST(AgentResolvers, CameraImagesIntrinsicsAndPoints) {
  Bench m;
  using camera_image_sel::Index;
  using camera_image_sel::Name;
  // Names must match the whole relative path with the same case, so a bare file name is refused. A
  // backslash is accepted in place of a slash.
  const std::vector<std::pair<CameraImageSel, std::string>> images = {
      {Index{3}, "ok"},
      {Index{4}, "a has 4 camera images — index 4 is out of range."},
      {Name{"shots/day1/cam_c.jpg"}, "ok"},
      {Name{"cam_c.jpg"}, "a has no camera image named \"cam_c.jpg\" — names are .zuvo relative paths, as in "
                          "\"images/IMG_0042.jpg\"; list_camera_images reports them."},
      {Name{"shots/day1\\cam_b.jpg"}, "ok"},
      {Name{"Shots/day1/cam_c.jpg"}, "a has no camera image named \"Shots/day1/cam_c.jpg\" — names are .zuvo "
                                     "relative paths, as in \"images/IMG_0042.jpg\"; list_camera_images reports them."},
  };
  for (const auto& [sel, sentence] : images) {
    EXPECT_EQ(sentence_of(resolve_camera_image(m.app, m.a, sel)), sentence) << sentence;
  }
  // On success the result is a pair, with the index of the image second.
  EXPECT_EQ(resolve_camera_image(m.app, m.a, Name{"shots/day1/cam_c.jpg"})->second, 2u);
  const std::size_t cameras = m.app.node(scene::ReconId{m.a})->recon().image_table.cameras.size();
  EXPECT_EQ(sentence_of(resolve_camera_intrinsics(m.app, m.a, cameras - 1)), "ok");
  EXPECT_EQ(sentence_of(resolve_camera_intrinsics(m.app, m.a, cameras)),
            fmt::format("a has {} camera intrinsics records — index {} is out of range.", cameras, cameras));
  // A node id that isn't loaded is refused for that reason before the image index is looked at.
  EXPECT_EQ(sentence_of(resolve_camera_image(m.app, 999999, Index{0})), "That reconstruction is no longer loaded.");

  // Reconstruction a has 25 points, so 24 is the last valid index and 25 the first refused.
  EXPECT_EQ(resolve_point_in(m.app, m.a, point_query::Index{24})->second, 24u);
  EXPECT_EQ(sentence_of(resolve_point_in(m.app, m.a, point_query::Index{25})),
            "a has no point 25 — that index names no live point.");
}

TEST(AgentResolvers, PointIdOfAnotherReconstruction) {
  Bench m;
  // Two reconstructions of different content: an id minted for b does not belong to a.
  const auto id = point_ids::mint(*m.app.node(scene::ReconId{m.b}), 25);
  ASSERT_TRUE(id);
  const auto query = tools::parse_point_query(*id);
  ASSERT_TRUE(query);
  EXPECT_EQ(resolve_point_in(m.app, m.b, *query)->second, 25u);
  EXPECT_EQ(sentence_of(resolve_point_in(m.app, m.a, *query)), "That point id belongs to b, not to a.");
}

// Pins the one-line text under which each read is logged. A missing label is written as the
// selected reconstruction, here b, the last one appended.
TEST(AgentQueryTexts, EachQueryCommand) {
  Bench m;
  using camera_image_sel::Index;
  // The window and render sizes differ, so the screenshot rows show which one was used: 1600 by
  // 1000 for the window, 640 by 480 for the 3D render.
  m.observe({1600, 1000}, vyo_explorer::window::WindowState::Normal);
  m.view.render_size = {640, 480};
  // List ranges run from the offset to one past the last item, cut at the image count: offset 2
  // and limit 50 over four images give 2..4. With an unknown label there is no count, so 100 and
  // 50 give 100..150, and 10 plus SIZE_MAX stops at SIZE_MAX instead of wrapping round. Screenshot
  // sizes are those after cropping and scaling: a 1000×1 crop limited to 10 is 10×1, since a side
  // doesn't shrink to nothing.
  const std::vector<std::pair<Command, std::string>> rows = {
      {GetScene{}, "get_scene"},
      {ListCameraImages{std::string("a"), 1, 2}, "list_camera_images a 1..3"},
      {ListCameraImages{std::nullopt, 2, 50}, "list_camera_images b 2..4"},
      {ListCameraImages{std::string("a"), 3, SIZE_MAX}, "list_camera_images a 3..4"},
      {ListCameraImages{std::string("zz"), 100, 50}, "list_camera_images zz 100..150"},
      {ListCameraImages{std::string("zz"), 10, SIZE_MAX}, fmt::format("list_camera_images zz 10..{}", SIZE_MAX)},
      {GetCameraImage{std::string("a"), camera_image_sel::Name{"x.jpg"}}, "get_camera_image a x.jpg"},
      {GetCameraIntrinsics{std::nullopt, 2}, "get_camera_intrinsics b #2"},
      {GetPoint{point_query::Index{7}}, "get_point #7"},
      {GetPoint{point_query::Qualified{"a1b2c3d4", 12}}, "get_point pt3d_a1b2c3d4_12"},
      {GetActionLog{41, 10, {}, false}, "get_action_log since 41"},
      {GetImageDetailDisplay{}, "get_image_detail_display"},
      {GetImageDetailView{}, "get_image_detail_view"},
      {GetTimingDetail{}, "get_timing_detail"},
      {GetWindowLayout{}, "get_window_layout"},
      {GetHistory{"a"}, "get_history a"},
      {GetBench{"b"}, "get_bench b"},
      {GetBenchTrack{"a", std::string("t1")}, "get_bench_track a t1"},
      {GetBenchTrack{"a", std::nullopt}, "get_bench_track a (the focused item)"},
      {GetBackgroundTask{}, "get_background_task"},
      {Screenshot{std::nullopt, true, 800, std::nullopt, false}, "screenshot window 800×500"},
      {Screenshot{dock::Tab::Viewer3D, false, std::nullopt, std::nullopt, true},
       "screenshot viewer_3d 640×480 without HUD with widgets"},
      {Screenshot{std::nullopt, true, 4, Rect{1, 2, 10, 10}, false}, "screenshot window crop 1,2 10×10 4×4"},
      {Screenshot{std::nullopt, true, 10, Rect{0, 0, 1000, 1}, false}, "screenshot window crop 0,0 1000×1 10×1"},
      {GetWidgets{std::nullopt, std::nullopt}, "get_widgets window"},
      {GetWidgets{dock::Tab::TrackView, Rect{5, 6, 7, 8}}, "get_widgets track_view crop 5,6 7×8"},
  };
  for (const auto& [command, text] : rows) {
    // The fallback text turns a command that gives no query text into a readable mismatch.
    EXPECT_EQ(logged::query_text(m.agent, command).value_or("(none)"), text) << text;
  }
  // Commands that change something have no query text, which is how they are told apart from reads
  // here.
  EXPECT_EQ(logged::query_text(m.agent, Undo{"a"}), std::nullopt);
  EXPECT_EQ(logged::query_text(m.agent, SetTimingDetail{true}), std::nullopt);

  // With nothing selected the text says so; building it doesn't fail even though the command
  // itself would be refused.
  Bench none(false);
  EXPECT_EQ(logged::query_text(none.agent, GetCameraImage{std::nullopt, Index{3}}),
            "get_camera_image (none selected) #3");
  // Before the window is observed a whole-window screenshot is 0 x 0 whatever the maximum.
  EXPECT_EQ(logged::query_text(none.agent, Screenshot{std::nullopt, true, 800, std::nullopt, false}),
            "screenshot window 0×0");
}

// Covers two conversions: scaling a picture down to a maximum side, and turning a panel's body in
// the dock into whole pixels.
TEST(AgentScreenshotSizes, ScaledAndPanelBodies) {
  // The limit applies to the longer side and never enlarges: 1920×1080 with 4000 stays as it is.
  // The other side follows in proportion, so 960 gives 540. A side that would round to 0 becomes
  // 1, as in 1000×1 limited to 10, but a size of 0×0 stays 0×0.
  const std::vector<std::tuple<PixelSize, std::optional<std::uint32_t>, PixelSize>> rows = {
      {{1920, 1080}, 960, {960, 540}}, {{1920, 1080}, 1, {1, 1}},       {{1920, 1080}, 4000, {1920, 1080}},
      {{1920, 1080}, std::nullopt, {1920, 1080}}, {{0, 0}, 10, {0, 0}}, {{1000, 1}, 10, {10, 1}},
      {{3, 2}, 2, {2, 1}},  // 1.333 rounds to 1
      {{5, 3}, 2, {2, 1}},  // 1.2 rounds to 1
      {{4, 2}, 3, {3, 2}},  // 1.5 rounds away from zero
  };
  for (const auto& [size, max, want] : rows) {
    EXPECT_EQ(logged::scaled_size(size, max), want) << size[0] << "x" << size[1];
  }

  dock::DockState dock = dock::DockState::with_main_leaf({dock::Tab::TrackView, dock::Tab::ActionLog});
  dock.main_tree().nodes[0].body = dock::Rect{{10.2f, 20.0f}, {110.2f, 120.0f}};
  // The body is given by two corners and the result by corner and size. At scale 1.5 the left edge
  // 10.2 becomes 15.3 and so 15, the right edge 110.2 becomes 165.3 and so 165, which leaves a
  // width of 150.
  EXPECT_EQ(panel_rect::panel_body_pixels(dock, dock::Tab::TrackView, 1.5f), (Rect{15, 30, 150, 150}));
  // Every tab of a node reports the node's body, in front or not; a scale that is not positive is 1.
  EXPECT_EQ(panel_rect::panel_body_pixels(dock, dock::Tab::ActionLog, 0.0f), (Rect{10, 20, 100, 100}));
  // A panel with no tab in the dock has no rectangle at all, as opposed to an empty one.
  EXPECT_EQ(panel_rect::panel_body_pixels(dock, dock::Tab::Scene, 1.0f), std::nullopt);
  // Edges outside the unsigned 32-bit range are held at its ends: -5 becomes 0 and 1e12 becomes
  // 4294967295.
  dock.main_tree().nodes[0].body = dock::Rect{{-5.0f, 0.0f}, {1e12f, 10.0f}};
  EXPECT_EQ(panel_rect::panel_body_pixels(dock, dock::Tab::ActionLog, 1.0f), (Rect{0, 0, 4294967295u, 10}));
}

// The caption names the subject, its full size and any crop. What the 3D viewport shows is added
// just for pictures that contain it, so the Track View captions end after the size.
TEST(AgentScreenshotCaptions, Forms) {
  Bench m;
  m.observe({1280, 720}, vyo_explorer::window::WindowState::Normal);
  // Differs from the panel body set below, so the captions tell the two sources apart: the picture
  // without HUD takes the render's 640×400, the 3D Viewer panel its body's 300×200.
  m.view.render_size = {640, 400};
  m.app.dock = dock::DockState::with_main_leaf({dock::Tab::TrackView, dock::Tab::Viewer3D});
  m.app.dock.main_tree().nodes[0].body = dock::Rect{{0.0f, 20.0f}, {300.0f, 220.0f}};
  // The counts are sums over the drawn reconstructions: 25 points in a and 26 in b, and four
  // images in each.
  const std::string sentence = "In the 3D viewport: 2 drawn (a, b), 51 points, 8 camera images.";
  EXPECT_EQ(screenshot_caption(m.agent, screenshot_target::Window{}, std::nullopt), "The window, 1280×720. " + sentence);
  EXPECT_EQ(screenshot_caption(m.agent, screenshot_target::RenderTarget{}, Rect{1, 2, 3, 4}),
            "The 3D Viewer panel without its HUD, 640×400, cropped to [1, 2, 3, 4]. " + sentence);
  EXPECT_EQ(screenshot_caption(m.agent, screenshot_target::Panel{dock::Tab::TrackView}, std::nullopt),
            "The Track View panel, 300×200.");
  EXPECT_EQ(screenshot_caption(m.agent, screenshot_target::Panel{dock::Tab::TrackView}, Rect{0, 0, 5, 5}),
            "The Track View panel, 300×200, cropped to [0, 0, 5, 5].");
  // With a alone drawn, the counts below drop to its 25 points and four images.
  m.app.solo = scene::ReconId{m.a};
  // A node id and an image index; index 2 of a is the image the caption names.
  m.view.looking_through = std::array{m.a, 2u};
  EXPECT_EQ(screenshot_caption(m.agent, screenshot_target::Panel{dock::Tab::Viewer3D}, std::nullopt),
            "The 3D Viewer panel, 300×200. In the 3D viewport: 1 drawn (a), 25 points, 4 camera images, looking "
            "through shots/day1/cam_c.jpg.");

  Bench none(false);
  EXPECT_EQ(screenshot_caption(none.agent, screenshot_target::Window{}, std::nullopt),
            "The window, 0×0. In the 3D viewport: 0 drawn (nothing loaded), 0 points, 0 camera images.");
}

// A minimized window gets no frames, so commands that wait for one would never be answered. They
// are refused at once, each with the request that brings the window back.
TEST(AgentDispatch, MinimizedWindowRefusesWhatNeedsAFrame) {
  Bench m;
  m.observe({800, 600}, vyo_explorer::window::WindowState::Minimized);
  const std::string tail = " Send set_window_layout { \"window\": { \"state\": \"normal\" } } first.";
  const std::vector<std::pair<Command, std::string>> rows = {
      {Screenshot{}, "The window is minimized, so nothing is being rendered to photograph." + tail},
      {GetWidgets{}, "The window is minimized, so nothing is being laid out to list." + tail},
      {Input{input::TypeText{"hi", std::nullopt}},
       "The window is minimized, so nothing is laid out to point at or type into." + tail},
  };
  for (const auto& [command, sentence] : rows) {
    const Outcome outcome = apply_with_window(m.agent, command);
    ASSERT_NE(refused(outcome), nullptr) << sentence;
    EXPECT_EQ(refused(outcome)->sentence(), sentence);
  }
  // Reading the scene needs no frame, so the minimized window doesn't stop it.
  EXPECT_EQ(refused(apply_with_window(m.agent, GetScene{})), nullptr);
  m.observe({800, 600}, vyo_explorer::window::WindowState::Maximized);
  // Once the window is shown, the same command is accepted but not answered yet: the picture has
  // to wait for a frame.
  EXPECT_TRUE(std::holds_alternative<Deferred>(apply_with_window(m.agent, Screenshot{})));
}

// A panel must be the front tab of its node to be photographed, listed or pointed at. A panel
// behind another and a closed one get different sentences, and the purpose chooses the verb.
TEST(AgentDispatch, PanelsThatAreNotDrawn) {
  Bench m;
  m.observe({800, 600}, vyo_explorer::window::WindowState::Normal);
  m.app.dock = dock::DockState::with_main_leaf({dock::Tab::TrackView, dock::Tab::ImageDetail});
  const std::vector<std::tuple<dock::Tab, Purpose, std::string>> rows = {
      {dock::Tab::ImageDetail, Purpose::Photograph,
       "The Image Detail panel is behind Track View in its node, so a picture of it would be a picture of Track View. "
       "Send show_panel { \"panel_name\": \"image_detail\" } first."},
      {dock::Tab::ImageDetail, Purpose::List,
       "The Image Detail panel is behind Track View in its node, so a listing of it would be a listing of Track "
       "View. Send show_panel { \"panel_name\": \"image_detail\" } first."},
      {dock::Tab::ImageDetail, Purpose::PointAt,
       "The Image Detail panel is behind Track View in its node, so the pointer would land on Track View instead. "
       "Send show_panel { \"panel_name\": \"image_detail\" } first."},
      {dock::Tab::Scene, Purpose::Photograph,
       "The Scene panel is closed, so there is nothing of it to photograph. Send show_panel { \"panel_name\": "
       "\"scene\" } first."},
      {dock::Tab::ActionLog, Purpose::PointAt,
       "The Action Log panel is closed, so there is nothing of it to point at. Send show_panel { \"panel_name\": "
       "\"action_log\" } first."},
  };
  // drawn_panel gives a refusal or nothing, so an empty result means the panel can be used.
  for (const auto& [tab, purpose, sentence] : rows) {
    const auto refusal = drawn_panel(m.app, tab, purpose);
    EXPECT_EQ(refusal ? refusal->sentence() : "(drawn)", sentence);
  }
  EXPECT_EQ(drawn_panel(m.app, dock::Tab::TrackView, Purpose::List), std::nullopt);
  // The node has two tabs, so 7 matches none of them. The sentence then says "another tab" instead
  // of naming a panel.
  m.app.dock.main_tree().nodes[0].active = 7;
  EXPECT_EQ(drawn_panel(m.app, dock::Tab::ImageDetail, Purpose::List)->sentence(),
            "The Image Detail panel is behind another tab in its node, so a listing of it would be a listing of "
            "another tab. Send show_panel { \"panel_name\": \"image_detail\" } first.");

  // A click outside the named panel is refused before anything is queued.
  m.app.dock.main_tree().nodes[0].active = 0;
  m.app.dock.main_tree().nodes[0].body = dock::Rect{{0.0f, 0.0f}, {100.0f, 50.0f}};
  input::Click click;
  // The position is relative to the panel's body, which is 100 wide, so 120 is outside it. The
  // accepted click below uses 99, the last whole pixel across, because the far edge is excluded.
  click.target = input::pointer_target::At{std::array{120.0, 10.0}, dock::Tab::TrackView};
  const Outcome outside = apply_with_window(m.agent, Input{click});
  ASSERT_NE(refused(outside), nullptr);
  EXPECT_EQ(refused(outside)->sentence(),
            "at_px [120, 10] is outside the target. The Track View panel's body is 100×50 pixels, so a point has to be "
            "at least 0 and less than 100 across and 50 down.");
  click.target = input::pointer_target::At{std::array{99.0, 10.0}, dock::Tab::TrackView};
  EXPECT_TRUE(std::holds_alternative<Deferred>(apply_with_window(m.agent, Input{click})));
  // A screenshot of the 3D viewer without its HUD photographs the render; with it, the panel.
  m.app.dock = dock::DockState::with_main_leaf({dock::Tab::Viewer3D});
  // Runs the command and takes the target out of the deferred answer. Had it been refused or
  // answered at once, std::get would throw and fail the test.
  auto target = [&](bool hud) {
    const Outcome o = apply_with_window(m.agent, Screenshot{dock::Tab::Viewer3D, hud, std::nullopt, std::nullopt, false});
    return std::get<deferred::Screenshot>(std::get<Deferred>(o)).target;
  };
  EXPECT_EQ(target(false), ScreenshotTarget(screenshot_target::RenderTarget{}));
  EXPECT_EQ(target(true), ScreenshotTarget(screenshot_target::Panel{dock::Tab::Viewer3D}));
}

// Checks which rows a batch leaves in the log. `start` is taken anew before each step, so the
// counts cover that step alone.
TEST(AgentDispatch, ActionLogRows) {
  Bench m;
  m.observe({800, 600}, vyo_explorer::window::WindowState::Normal);
  // Building the bench may already have logged rows, hence a starting revision instead of an empty
  // log.
  std::uint64_t start = m.app.action_log.last_revision();
  // A refused read leaves one failed row and no query row.
  Applied applied = m.run({GetPoint{point_query::Index{99}}});
  ASSERT_NE(refused(applied.outcomes[0]), nullptr);
  auto rows = m.rows_after(start);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]->text, "get_point failed: b has no point 99 — that index names no live point.");
  EXPECT_TRUE(rows[0]->failed);
  EXPECT_EQ(rows[0]->actor, action_log::Actor::Mcp);
  EXPECT_EQ(rows[0]->kind, ActionKind::query("get_point"));
  // Rows written for the agent carry the Mcp actor, and afterwards the log must be back on User,
  // or later actions of the user would be put down to the agent.
  EXPECT_EQ(m.app.action_log.actor, action_log::Actor::User);

  // Polls within a second coalesce; screenshots each leave their own row.
  start = m.app.action_log.last_revision();
  // Moves past the one-second window first, so the poll that follows can't merge into an older
  // row.
  m.later(std::chrono::seconds(2));
  m.run({GetBackgroundTask{}});
  // 400 milliseconds is within the second, so the next poll joins the first one's row. Together
  // with two screenshots that makes three rows from four commands.
  m.later(std::chrono::milliseconds(400));
  m.run({GetBackgroundTask{}, Screenshot{}, Screenshot{}});
  rows = m.rows_after(start);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]->text, "get_background_task");
  EXPECT_EQ(rows[1]->text, "screenshot window 800×600");
  EXPECT_EQ(rows[2]->text, "screenshot window 800×600");

  // A refusal already logged as failed by the model is not logged twice.
  start = m.app.action_log.last_revision();
  // Nothing has been edited yet, so the model itself refuses the undo and logs the failure.
  m.run({Undo{"a"}});
  rows = m.rows_after(start);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0]->failed);
  EXPECT_TRUE(rows[0]->text.starts_with("undo failed: ")) << rows[0]->text;

  // An unknown label fails once, with the resolver's sentence.
  start = m.app.action_log.last_revision();
  // The label is refused before the model is asked to delete anything, so the one row comes from
  // the dispatch.
  m.run({DeletePoint{"nope", point_query::Index{0}}});
  rows = m.rows_after(start);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]->text, R"(delete_point failed: No loaded reconstruction is labelled "nope" — loaded: "a", "b".)");
}

// Uses stubs in place of the viewport's callbacks to see which commands end the camera lock, which
// bring the view back onto its image, and which nodes a batch reports as changed.
TEST(AgentDispatch, CameraLockTouchedNodesAndHistoryMoves) {
  Bench m;
  std::vector<std::optional<std::uint32_t>> exits;
  int resnaps = 0;
  // Records the argument and gives it back, so a call for one node counts as a change of that
  // node, while a call without a node reports none.
  m.view.exit_camera_lock = [&](std::optional<std::uint32_t> node) -> std::optional<std::uint32_t> {
    exits.push_back(node);
    return node;  // as if a pending camera move was committed on that node
  };
  m.view.resnap_camera_view = [&] { ++resnaps; };
  // Called on the model directly, so it doesn't pass through the agent and doesn't appear in
  // `exits`. An empty result means the edit went through.
  ASSERT_EQ(m.app.delete_point(scene::ReconId{m.a}, 0), std::nullopt);

  Applied applied = m.run({DeletePoint{"a", point_query::Index{1}}, SetView{view_command::Fov{40.0}, false},
                           SetView{view_command::ExitCameraView{}, false}, Undo{"a"}, Undo{"zz"}});
  // The edit of a ends its lock on a, a view change ends any lock, a field-of-view change none; the
  // undo reports a after it succeeded, the refused one nothing.
  EXPECT_EQ(exits, (std::vector<std::optional<std::uint32_t>>{m.a, std::nullopt}));
  // The first a comes from the lock ended before the point was deleted, the second from the undo.
  // The deletion itself and the two view commands add nothing.
  EXPECT_EQ(applied.touched, (std::vector<std::uint32_t>{m.a, m.a}));
  ASSERT_EQ(refused(applied.outcomes[3]), nullptr);
  // One successful undo puts the view back on its image once; the refused undo does not.
  EXPECT_EQ(resnaps, 1);
  ASSERT_NE(refused(applied.outcomes[4]), nullptr);

  // A background edit answers later, through the record of the operation it started.
  const Outcome later = apply_with_window(m.agent, RetriangulateAllPoints{"a"});
  ASSERT_TRUE(std::holds_alternative<Deferred>(later));
  // Refers into `later`, which therefore has to stay alive while the fields are read.
  const auto& pending = std::get<deferred::Background>(std::get<Deferred>(later));
  EXPECT_EQ(pending.operation, "Retriangulate all points");
  EXPECT_EQ(pending.reconstruction_label, "a");
  EXPECT_EQ(pending.node, m.a);
  // Polls until the task is gone, so the bench isn't torn down in the middle of the work. The
  // limit of 60 seconds keeps a stuck task from hanging the test run.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       m.app.background_task && std::chrono::steady_clock::now() < until;) {
    m.app.poll_background_task();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Its names are still resolved first.
  EXPECT_EQ(refused(apply_with_window(m.agent, RetriangulateAllPoints{"zz"}))->sentence(),
            R"(No loaded reconstruction is labelled "zz" — loaded: "a", "b".)");
}

// Reads the layout document, sends it back, resets to the default arrangement and then sends
// faulty documents, checking the reply and the last log row along the way.
TEST(AgentLayout, RoundTripAndRows) {
  Bench m;
  // The monitor is 0 wide on purpose: the fraction of the monitor a window covers divides by this
  // width. The window's 800 over a width taken as 1 gives the 800.0 expected below.
  vyo_explorer::window::MonitorInfo monitor{std::string("M"), {0, 0}, {0, 1080}, 1.0};
  m.host.monitors = {monitor};
  m.host.current_monitor = 0;
  const Json first = layout::get_window_layout(m.agent);
  ASSERT_TRUE(first.is_object());
  const Json& window = *first.find("window");
  EXPECT_EQ(*window.find("state"), Json("normal"));
  // A monitor width of 0 counts as 1.
  EXPECT_EQ(window.find("derived")->find("monitor_fraction")->as_array()[0], Json(800.0));
  EXPECT_EQ(window.find("monitors")->as_array().size(), 1u);
  const Json& panels = *first.find("panels");
  // JSON objects are ordered by key, so the panel that sorts first leads, whatever the dock's own
  // order.
  EXPECT_EQ(panels.as_object().begin()->first, "action_log");

  // Sending the document back changes nothing and logs "Set layout".
  m.app.dock = dock::DockState::with_main_leaf({dock::Tab::TrackView, dock::Tab::Scene});
  // Copied out of the reply, which is a temporary and gone at the end of this statement.
  const Json doc = *layout::get_window_layout(m.agent).find("window_layout");
  std::uint64_t start = m.app.action_log.last_revision();
  const auto again = layout::set_window_layout(m.agent, doc);
  ASSERT_TRUE(again) << again.error().sentence();
  EXPECT_EQ(*again->find("window_layout"), doc);
  // Open and active are separate: scene has a tab in the node but isn't in front, track_view is in
  // front, and viewer_3d has no tab at all.
  EXPECT_EQ(*again->find("panels")->find("scene"), Json(Json::Object{{"active", Json(false)}, {"open", Json(true)}}));
  EXPECT_EQ(*again->find("panels")->find("track_view"), Json(Json::Object{{"active", Json(true)}, {"open", Json(true)}}));
  EXPECT_EQ(*again->find("panels")->find("viewer_3d"), Json(Json::Object{{"active", Json(false)}, {"open", Json(false)}}));
  auto rows = m.rows_after(start);
  ASSERT_FALSE(rows.empty());
  // Only the last row is checked, so other rows may come before it.
  EXPECT_EQ(rows.back()->text, "Set layout");

  start = m.app.action_log.last_revision();
  Json stock = Json::object();
  // The document holds a layout choice and no window member, so the log speaks of a reset rather
  // than of a set layout.
  stock.as_object()["layout"] = Json("default");
  ASSERT_TRUE(layout::set_window_layout(m.agent, stock));
  rows = m.rows_after(start);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back()->text, "Reset layout");
  EXPECT_EQ(*layout::reply(m.agent).find("panels")->find("viewer_3d")->find("open"), Json(true));

  // Refusals carry the path of the fault.
  EXPECT_EQ(layout::set_window_layout(m.agent, Json("x")).error().sentence(), "the document must be a JSON object");
  Json bad = Json::object();
  // A number can't be a tree node, so the fault lies below "layout", and the sentence starts with
  // that path.
  bad.as_object()["layout"] = Json(Json::Object{{"main", Json(7)}});
  const auto refused_doc = layout::set_window_layout(m.agent, bad);
  ASSERT_FALSE(refused_doc);
  EXPECT_TRUE(refused_doc.error().sentence().starts_with("layout")) << refused_doc.error().sentence();

  // Before any observation the live block is null.
  Bench fresh(false);
  // reply takes the window from the record, which is still empty here. The first call in this test
  // gave a window state although nothing had been observed by the test, so get_window_layout
  // doesn't depend on an earlier observation.
  EXPECT_EQ(*layout::reply(fresh.agent).find("window"), Json(nullptr));
}

}  // namespace
}  // namespace vyo_explorer::mcp
