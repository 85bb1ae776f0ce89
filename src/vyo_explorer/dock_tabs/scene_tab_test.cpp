/*
 * Drives the Scene tab's requests against an application state with two loaded demo nodes, and
 * checks the state they change and the action log rows they write. A test fills one or more fields
 * of a TreeActions, the fixture carries it out inside one headless ImGui frame, and the rows newer
 * than the frame's start come back for comparison. State carries over from one request to the next
 * within a test, so the order of the calls matters. Jobs that run in the background land only when
 * the test polls for them, which is why some tests end in a polling loop.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "vyo_explorer/prompts/file_dialogs.hpp"
#include "vyo_explorer/widgets/headless_gui.hpp"
#include "vyo_explorer/dock_tabs/tab_context.hpp"
#include "vyo_explorer/state/app_state.hpp"
#include "vyo_explorer/state/job_test_support.hpp"

namespace vyo_explorer::dock {
namespace {

using scene_graph::TreeActions;

// One log entry reduced to what the tests compare. Leaving the revision out lets an expected row
// be written as a literal such as {"Framed demo", false, View}.
struct Row {
  std::string text;
  bool failed = false;
  action_log::Kind::Tag kind = action_log::Kind::Session;
  bool operator==(const Row&) const = default;
};

// GoogleTest uses this to print rows when an expectation fails. The kind appears as its
// enumerator's number, not its name.
std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << (r.failed ? "failed " : "") << int(r.kind) << " \"" << r.text << "\"";
}

// Two demo nodes, a viewport with a size, scripted choosers, and the requests of one frame carried out.
struct SceneTab {
  state::AppState app;
  viewer_3d::Viewer3D viewport;
  Panels panels;
  vyo_explorer::widgets::HeadlessGui gui;
  vyo_explorer::prompts::ScriptedDialogs dialogs;
  // Ids rather than references to the nodes: an id can still be passed in a request after its node
  // has been closed, which the bench test relies on.
  scene::ReconId first, second;

  SceneTab() {
    app.load_demo(60);
    app.load_demo(40);
    first = app.nodes[0].id;
    second = app.nodes[1].id;
    // Framing returns early while either side is zero, so without this size the framing requests
    // would write no row.
    viewport.viewport_px = {640, 480};
  }
  std::vector<Row> run(const TreeActions& r) {
    // Taken before the frame, so rows left by loading the demos or by earlier requests are not
    // counted as this request's.
    const std::uint64_t before = app.action_log.last_revision();
    // The initializers are positional and must follow the order of the fields in TabContext; the
    // scripted dialogs come last.
    TabContext ctx{app,   viewport,     panels, nullptr,      std::nullopt, std::nullopt, {},
                   {},    std::nullopt, false,  std::nullopt, false,        std::nullopt, false,
                   orvane_progress::Progress::none(), nullptr, &dialogs};
    // The requests must be carried out inside a frame, because framing and looking through an
    // image read the ImGui clock.
    gui.frame([&] { apply_scene(ctx, r); });
    std::vector<Row> out;
    const auto& entries = app.action_log.entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // Selecting by revision keeps the result to this call: with a last revision of 7 beforehand,
      // only entries numbered 8 and up are returned.
      if (entries[i].revision > before) out.push_back(Row{entries[i].text, entries[i].failed, entries[i].kind.tag()});
    }
    return out;
  }
  template <class T>
  std::vector<Row> ask(std::optional<T> TreeActions::*field, T value) {
    // All other requests keep their defaults, so the rows returned can only come from the field
    // under test.
    TreeActions r;
    r.*field = value;
    return run(r);
  }
};

constexpr auto Bench = action_log::Kind::Bench;

TEST(SceneTab, FramingLookingAndSoloReachTheViewport) {
  SceneTab t;
  EXPECT_EQ(t.ask(&TreeActions::zoom_to_fit, t.first),
            (std::vector<Row>{{"Framed demo", false, action_log::Kind::View}}));
  EXPECT_EQ(t.ask(&TreeActions::frame_camera, std::pair(t.first, 0u)),
            (std::vector<Row>{{"Framed camera #0 of demo", false, action_log::Kind::View}}));
  // Framing does not jump: it hands the viewport an animation, which is still pending here because
  // nothing has advanced it.
  EXPECT_FALSE(t.viewport.animation.idle());
  const auto looked = t.ask(&TreeActions::look_through, std::pair(t.second, 1u));
  ASSERT_EQ(looked.size(), 1u);
  EXPECT_TRUE(looked[0].text.starts_with("Looking through ")) << looked[0];
  (void)t.ask(&TreeActions::toggle_solo, t.second);
  // Solo holds at most one node. Asking for the second sets it, asking for the first moves it
  // there, and asking for the first again clears it.
  EXPECT_EQ(t.app.solo, std::optional<scene::ReconId>(t.second));
  (void)t.ask(&TreeActions::toggle_solo, t.first);
  EXPECT_EQ(t.app.solo, std::optional<scene::ReconId>(t.first));
  (void)t.ask(&TreeActions::toggle_solo, t.first);
  EXPECT_EQ(t.app.solo, std::nullopt);
  // A viewport never drawn frames nothing and writes nothing.
  t.viewport.viewport_px = {0, 0};
  EXPECT_EQ(t.ask(&TreeActions::zoom_to_fit, t.first), std::vector<Row>{});
}

TEST(SceneTab, SelectionsAndTheTreesHover) {
  SceneTab t;
  (void)t.ask(&TreeActions::select_recon, t.second);
  EXPECT_EQ(t.app.selected_recon, std::optional<scene::ReconId>(t.second));
  (void)t.ask(&TreeActions::select_camera, scene::CameraRef{t.first, 0});
  EXPECT_EQ(t.app.selected_camera, (std::optional<scene::CameraRef>(scene::CameraRef{t.first, 0})));
  (void)t.ask(&TreeActions::select_image, scene::ImageRef{t.first, 2});
  EXPECT_EQ(t.app.selected_image, (std::optional<scene::ImageRef>(scene::ImageRef{t.first, 2})));
  (void)t.ask(&TreeActions::select_point, std::pair(t.first, 5u));
  EXPECT_EQ(t.app.selected_point, (std::optional<state::PointRef>(std::pair(t.first, 5u))));

  // Over the tree, its hover replaces both parts; elsewhere it leaves them.
  t.app.hovered_point = std::pair(t.first, 3u);
  // This request carries an image hover and no point hover, so applying it in full must also clear
  // the hovered point set above.
  TreeActions hover;
  hover.hovered_image = scene::ImageRef{t.first, 1};
  (void)t.run(hover);
  // pointer_over_panel is still false, so the hover set elsewhere, point 3, has to survive.
  EXPECT_EQ(t.app.hovered_point, (std::optional<state::PointRef>(std::pair(t.first, 3u))));
  hover.pointer_over_panel = true;
  (void)t.run(hover);
  EXPECT_EQ(t.app.hovered_image, (std::optional<scene::ImageRef>(scene::ImageRef{t.first, 1})));
  EXPECT_EQ(t.app.hovered_point, std::nullopt);
}

TEST(SceneTab, TransformsAndLongEditsWriteOneRowEach) {
  SceneTab t;
  // The demo is drawn in its own frame: both transform requests are refused, once each.
  const auto reset = t.ask(&TreeActions::reset_transform, t.first);
  ASSERT_EQ(reset.size(), 1u) << ::testing::PrintToString(reset);
  EXPECT_TRUE(reset[0].failed);
  const auto bake = t.ask(&TreeActions::bake_transform, t.first);
  ASSERT_EQ(bake.size(), 1u) << ::testing::PrintToString(bake);
  // Both requests are optionals of the same type, so one loop over member pointers covers them.
  EXPECT_TRUE(bake[0].failed);
  // .sift observations without keypoints: the starts refuse, each once, with their refusal sentences.
  for (auto field : {&TreeActions::retriangulate_all_points, &TreeActions::prune_covered_observations}) {
    const auto rows = t.ask(field, t.first);
    ASSERT_EQ(rows.size(), 1u) << ::testing::PrintToString(rows);
    EXPECT_TRUE(rows[0].failed);
  }
  (void)t.ask(&TreeActions::open_bundle_adjust, t.first);
  // Either outcome passes: the prompt opens, or the newest row in the log is a failure.
  EXPECT_TRUE(t.app.bundle_adjust_prompt.has_value() || t.app.action_log.entries().back().failed);
  // The conversion reads .sift observations: it starts, and its landing writes the outcome.
  EXPECT_EQ(t.ask(&TreeActions::convert_to_embedded_patches, t.first), std::vector<Row>{});
  ASSERT_TRUE(t.app.background_task.has_value());
  EXPECT_EQ(t.app.background_task->operation.name, "Convert to embedded patches");
  // Polling is what empties the slot, so sleeping alone would never end this loop. The count stops
  // a stuck job from hanging the test: 20000 rounds of at least 1 ms are 20 seconds or more.
  for (int i = 0; i < 20000 && t.app.background_task; ++i) {
    (void)t.app.poll_background_task();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(SceneTab, AlignAndTheImageMenuReachTheirOperations) {
  SceneTab t;
  TreeActions align;
  align.align = TreeActions::Align{t.second, t.first, 0, 1};
  const auto rows = t.run(align);
  // Only the number of rows is checked, so the alignment may succeed or be refused, but it must
  // report exactly once.
  ASSERT_EQ(rows.size(), 1u) << ::testing::PrintToString(rows);
  TreeActions menu;
  menu.image_menu_action = TreeActions::ImageMenuAction{t.first, 0, image_menu::Action::Resect};  // refused, one row
  const auto resect = t.run(menu);
  ASSERT_EQ(resect.size(), 1u) << ::testing::PrintToString(resect);
  EXPECT_TRUE(resect[0].failed);
  menu.image_menu_action.reset();  // no entry chosen
  EXPECT_EQ(t.run(menu), std::vector<Row>{});
}

TEST(SceneTab, IndexFileRequestsAskTheChoosersByNameAndFilter) {
  SceneTab t;
  // A cancelled chooser opens and records nothing.
  t.dialogs.answers = {std::nullopt, std::nullopt};
  EXPECT_EQ(t.ask(&TreeActions::open_sift_index, t.first), std::vector<Row>{});
  EXPECT_EQ(t.ask(&TreeActions::open_cluster_patches, t.first), std::vector<Row>{});
  // The dialogs keep each request they were asked in order, so index 0 belongs to the SIFT index
  // and index 1 to the cluster patches.
  ASSERT_EQ(t.dialogs.asked.size(), 2u);
  EXPECT_EQ(t.dialogs.asked[0].mode, vyo_explorer::prompts::DialogRequest::Mode::Open);
  EXPECT_EQ(t.dialogs.asked[0].filter, (vyo_explorer::prompts::DialogFilter{"SIFT index", {"kdf"}}));
  EXPECT_EQ(t.dialogs.asked[1].mode, vyo_explorer::prompts::DialogRequest::Mode::Open);
  EXPECT_EQ(t.dialogs.asked[1].filter, (vyo_explorer::prompts::DialogFilter{"Cluster patches", {"matches"}}));
  // A chosen file is opened even for a node never saved; one that is not there fails with one row.
  const std::string unsaved = "Save demo first: the index files are written beside the .zuvo file.";
  // Replaces the used-up script with a single answer, enough for the one request below that opens
  // a chooser.
  t.dialogs.answers = {std::filesystem::path("/tmp/elsewhere.kdf")};
  EXPECT_EQ(t.ask(&TreeActions::open_sift_index, t.first),
            (std::vector<Row>{{"Cannot open /tmp/elsewhere.kdf: I/O error: No such file or directory", true, Bench}}));
  // The node has no path yet, and the index files are placed beside the saved file, so the build
  // is refused before it looks for anything else.
  EXPECT_EQ(t.ask(&TreeActions::build_index_files, t.first), (std::vector<Row>{{unsaved, true, Bench}}));
  EXPECT_EQ(t.ask(&TreeActions::close_index_files, t.first),
            (std::vector<Row>{{"No index file is open beside demo.", true, Bench}}));

  // With a file beside it but no .sift file, nothing is there to index; a busy node says so first.
  t.app.nodes[0].path = std::filesystem::path("/tmp/scene_tab_test/garden.v2.zuvo");
  EXPECT_EQ(t.ask(&TreeActions::build_index_files, t.first),
            (std::vector<Row>{{"No .sift file of demo could be found, so there are no descriptors to index.", true, Bench}}));
  {
    // The job holds the node's background slot until the gate is set, which keeps the node busy
    // for exactly the request below.
    auto gate = testing::occupy_slot(t.app, t.first);
    EXPECT_EQ(t.ask(&TreeActions::build_index_files, t.first),
              (std::vector<Row>{{"demo is busy: Fit track is still running.", true, Bench}}));
    gate->store(true);
  }
  // Setting the gate only lets the job finish; the slot is freed by polling. The loop must end
  // before the checks that follow, which expect an idle node.
  for (int i = 0; i < 5000 && t.app.background_task; ++i) {
    (void)t.app.poll_background_task();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(t.app.background_task.has_value());
  (void)t.app.poll_background_task();

  // An open cluster-patch file closes, naming what it let go of.
  t.app.cluster_patch_files[t.first] = state::ClusterPatches{.path = "/tmp/scene_tab_test/garden.v2-cluster-patches.matches", .stale_reason = std::nullopt};
  EXPECT_EQ(t.ask(&TreeActions::close_index_files, t.first),
            (std::vector<Row>{{"Closed the index files of demo: /tmp/scene_tab_test/garden.v2-cluster-patches.matches",
                               false, Bench}}));
  // The subscript creates an empty entry when there is none, so this holds whether closing erased
  // the entry or only emptied it.
  EXPECT_FALSE(t.app.cluster_patch_files[t.first].has_value());
}

TEST(SceneTab, ClosingAskesFirstForUnsavedChangesAndOnce) {
  SceneTab t;
  // An empty result means the deletion was not refused. It leaves the node with an unsaved change,
  // which makes the close ask instead of act.
  ASSERT_EQ(t.app.delete_point(t.first, 0), std::nullopt);
  EXPECT_EQ(t.ask(&TreeActions::close_recon, t.first), std::vector<Row>{});
  ASSERT_TRUE(t.app.pending_close.has_value());
  // The request is only parked: it names the one node to close, and the node itself must still be
  // loaded.
  EXPECT_EQ(t.app.pending_close, (state::CloseRequest{state::CloseRequest::What::One, t.first}));
  EXPECT_NE(t.app.node(t.first), nullptr);
  // A second close while the prompt is open changes nothing.
  ASSERT_EQ(t.app.delete_point(t.second, 0), std::nullopt);
  EXPECT_EQ(t.ask(&TreeActions::close_recon, t.second), std::vector<Row>{});
  EXPECT_EQ(t.app.pending_close, (state::CloseRequest{state::CloseRequest::What::One, t.first}));
  // Undoing the only edit leaves the second node without unsaved changes, so the next close needs
  // no prompt and goes through, although the question about the first node was never answered.
  ASSERT_EQ(t.app.undo(t.second), std::nullopt);
  const auto closed = t.ask(&TreeActions::close_recon, t.second);
  EXPECT_EQ(t.app.node(t.second), nullptr);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_FALSE(closed[0].failed);
}

TEST(SceneTab, BenchRequestsNameTheirItemOrRefuse) {
  SceneTab t;
  // Clearing an empty bench counts as a success without effect, not as a failure, so its row is
  // not marked failed.
  EXPECT_EQ(t.ask(&TreeActions::clear_bench, t.first),
            (std::vector<Row>{{"Cleared the bench: no effect, nothing is on it", false, Bench}}));
  // An entry that is not there does nothing.
  EXPECT_EQ(t.ask(&TreeActions::discard_bench_item, std::pair(t.first, 0u)), std::vector<Row>{});
  // On success this holds the new item's label, which the discard row below has to repeat.
  const auto put = t.app.put_point_on_bench(t.first, 2);
  ASSERT_TRUE(put.has_value()) << put.error();
  // The same request as before the item was put on: entry 0 now exists, so this time it writes a
  // row.
  const auto discard = t.ask(&TreeActions::discard_bench_item, std::pair(t.first, 0u));
  ASSERT_EQ(discard.size(), 1u);
  EXPECT_FALSE(discard[0].failed);
  EXPECT_TRUE(discard[0].text.starts_with("Discarded " + *put + " from the bench (")) << discard[0].text;
  EXPECT_EQ(t.app.node(t.first)->history.current_version().bench->size(), 0u);
  ASSERT_TRUE(t.app.put_point_on_bench(t.first, 2).has_value());
  const auto clear = t.ask(&TreeActions::clear_bench, t.first);
  ASSERT_EQ(clear.size(), 1u);
  EXPECT_FALSE(clear[0].failed);
  EXPECT_TRUE(clear[0].text.starts_with("Cleared the bench of 1 item (")) << clear[0].text;
  // A node closed in the meantime.
  const scene::ReconId gone = t.second;
  ASSERT_EQ(t.app.close_node(gone), std::nullopt);
  // The node is gone, so the sentence cannot name its label as the other refusals do.
  EXPECT_EQ(t.ask(&TreeActions::clear_bench, gone),
            (std::vector<Row>{{"That reconstruction is no longer loaded.", true, Bench}}));
}

TEST(SceneTab, BusyNodeRefusesOnceWithTheBusySentence) {
  SceneTab t;
  auto gate = testing::occupy_slot(t.app, t.first);
  const std::string busy = "demo is busy: Fit track is still running.";
  // On an idle node the same request succeeds with a "no effect" row, so the failure here comes
  // from the running job alone.
  EXPECT_EQ(t.ask(&TreeActions::clear_bench, t.first), (std::vector<Row>{{busy, true, Bench}}));
  // Closing lets go of files only, which is safe while a job runs.
  EXPECT_EQ(t.ask(&TreeActions::close_index_files, t.first),
            (std::vector<Row>{{"No index file is open beside demo.", true, Bench}}));
  const auto reset = t.ask(&TreeActions::reset_transform, t.first);
  ASSERT_EQ(reset.size(), 1u) << ::testing::PrintToString(reset);
  EXPECT_TRUE(reset[0].failed);
  // Lets the held job end, and the loop then polls until its slot is empty, so the test does not
  // normally leave with the job still running.
  gate->store(true);
  for (int i = 0; i < 5000 && t.app.background_task; ++i) {
    (void)t.app.poll_background_task();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace
}  // namespace vyo_explorer::dock
