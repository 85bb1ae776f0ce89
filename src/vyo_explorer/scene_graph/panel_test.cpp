/*
 * Drives the scene tree in a headless window and checks the rows it draws, the requests it returns
 * and the Action Log rows it writes. A fixture joins the application state, the panel and a
 * registry of drawn controls; drawing one frame runs the panel once and keeps the requests it
 * returned. Tests locate a row by the id made from its node and role, so a frame has to be drawn
 * before anything can be clicked. Nothing here carries out a returned request: a test that needs a
 * selection or a solo to take effect calls the application state itself, while display flags and
 * tint are changed by the panel in place.
 */
#include "vyo_explorer/scene_graph/panel.hpp"

#include <gtest/gtest.h>

#include "vyo_explorer/sift_index/sift_index.hpp"

#include <array>
#include <set>
#include <tuple>

#include "orvane_core/reconstruction/demo.hpp"
#include "vyo_explorer/widgets/headless_gui.hpp"
#include "vyo_explorer/prompts/image_menu.hpp"
#include "vyo_explorer/widgets/widgets.hpp"
#include "vyo_explorer/scene_graph/cameras.hpp"
#include "vyo_explorer/state/app_state.hpp"
#include "vyo_explorer/state/bundle_adjust_prompt.hpp"
#include "vyo_explorer/state/edits.hpp"

#include <fmt/format.h>

namespace vyo_explorer::scene_graph {
namespace {

// The comparison is strict, so passing the log's last revision taken just before an action gives
// only the rows that action wrote. An empty result then means that it logged nothing.
std::vector<std::string> rows_since(const state::AppState& app, std::uint64_t revision) {
  std::vector<std::string> out;
  const auto& entries = app.action_log.entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].revision > revision) out.push_back(entries[i].text);
  }
  return out;
}

// A tree in a headless window, with every frame's requests kept.
struct TreeFixture {
  state::AppState app;
  SceneGraphPanel panel;
  vyo_explorer::widgets::HeadlessGui gui{ImVec2(900, 1400)};
  vyo_explorer::widgets::Registry registry;
  // Grows by one entry per drawn frame, including those the gui helpers draw through body(), until
  // click() empties it; back() is therefore the latest frame.
  std::vector<TreeActions> frames;

  void draw() {
    // The scope has to be alive while the panel draws, since that is when controls are recorded
    // into the registry.
    vyo_explorer::widgets::RecordingScope scope(registry);
    frames.push_back(panel.show(app));
  }
  // The returned function holds a pointer to this fixture, so it must not outlive it.
  std::function<void()> body() {
    return [this] { draw(); };
  }
  void frame() { gui.frame(body()); }
  // Reads the rectangles of the last drawn frame, which show() clears and refills each time. A row
  // that was not recorded fails the test but yields a point outside the window, so the caller's
  // click lands on nothing and no null is dereferenced.
  ImVec2 centre(ReconId id, std::string_view role) {
    const vyo_explorer::widgets::Rect* found = panel.rects.find(row_id(id, role));
    EXPECT_NE(found, nullptr) << role;
    if (found == nullptr) return ImVec2(-100, -100);
    return ImVec2(found->x + found->width / 2, found->y + found->height / 2);
  }
  // The requests of the frames a click took, merged as the tab viewer would have seen them.
  std::vector<TreeActions> click(ImVec2 at) {
    // Emptied first, so that a request left from an earlier click cannot satisfy the check that
    // follows this one.
    frames.clear();
    gui.click(at, body());
    return frames;
  }
  std::vector<TreeActions> click(ReconId id, std::string_view role) { return click(centre(id, role)); }
  // Moves the pointer, then gives the press and the release a frame each, so that the row sees the
  // button change while it is already under the pointer. The further frame is for the popup: Dear
  // ImGui measures a new auto-sized window in a hidden first frame, and tests read the entries'
  // rectangles only afterwards.
  void right_click(ImVec2 at) {
    gui.move_pointer(at);
    frame();
    // GetIO() answers for whichever context is current, so this fixture's own is selected before
    // its mouse button is set.
    ImGui::SetCurrentContext(gui.context());
    ImGui::GetIO().MouseDown[1] = true;
    frame();
    ImGui::GetIO().MouseDown[1] = false;
    frame();
    frame();
  }
  const vyo_explorer::widgets::Record* find(std::string_view label) const { return registry.find(label); }
  // The centre of a control listed under the row id, such as a group's collapse arrow.
  ImVec2 listed_centre(ReconId id, std::string_view role) const {
    for (const auto& r : registry.records()) {
      if (r.id == ImGuiID(row_id(id, role))) return ImVec2(r.rect.x + r.rect.width / 2, r.rect.y + r.rect.height / 2);
    }
    ADD_FAILURE() << role << " is not listed";
    return ImVec2(-100, -100);
  }
};

// Gives the value from the earliest frame that set the field, or nullopt where none did. A request
// lives for a single frame, so a test need not know which frame of a click carried it.
template <class T>
std::optional<T> first_of(const std::vector<TreeActions>& frames, std::optional<T> TreeActions::*field) {
  for (const TreeActions& a : frames) {
    if (a.*field) return a.*field;
  }
  return std::nullopt;
}

TEST(SceneTree, EmptyTreeSaysSoAndAsksNothing) {
  TreeFixture t;
  // A port is enough for the MCP row, which is drawn before the panel looks at whether any node is
  // loaded; both it and the empty message must therefore appear.
  t.app.mcp_port = 8787;
  t.app.mcp_calls = 1;
  t.frame();
  EXPECT_NE(t.find("No reconstruction loaded"), nullptr);
  EXPECT_NE(t.find("http://127.0.0.1:8787/mcp"), nullptr);
  // The singular is a case of its own: 1 gives "1 call", while 0 or 2 would give "0 calls" or "2
  // calls".
  EXPECT_NE(t.find("\u00b7 1 call"), nullptr);
  const TreeActions& a = t.frames.back();
  // With no nodes the panel returns a fresh set of requests that carries over only whether the
  // pointer is over it.
  EXPECT_FALSE(a.select_recon || a.zoom_to_fit || a.toggle_solo || a.close_recon || a.select_image);
  EXPECT_EQ(t.panel.last_selected_image, std::nullopt);
}

TEST(SceneTree, RowIdsAreDistinctAndStableOverFrames) {
  TreeFixture t;
  t.app.load_demo(80);
  t.app.load_demo(60);
  t.frame();
  t.frame();
  // Must be a copy: the next show() clears the panel's own map, and a reference would compare the
  // new frame with itself.
  const Rects first = t.panel.rects;
  std::set<ImGuiID> listed;
  // Looks only at controls that also have a row rectangle. insert() reports false for an id seen
  // before, so two rows sharing one id within a frame fail here under the name of the second.
  for (const auto& record : t.registry.records()) {
    if (first.contains(record.id)) {
      EXPECT_TRUE(listed.insert(record.id).second) << record.name;
    }
  }
  // Every toggle and row of both header rows is listed under its own id.
  for (const SceneNode& node : t.app.nodes) {
    for (const char* role : {"node_eye", "node_solo", "node_interactive", "node_row", "points_eye",
                             "camera_images_eye", "index_files_header"}) {
      EXPECT_TRUE(listed.contains(ImGuiID(row_id(node.id, role)))) << role;
    }
  }
  t.frame();
  // Equal sizes here, together with every earlier id being found again below, mean that the two
  // frames hold exactly the same ids.
  EXPECT_EQ(t.panel.rects.size(), first.size());
  for (const auto& [id, rect] : first) {
    ASSERT_TRUE(t.panel.rects.contains(id));
    EXPECT_EQ(*t.panel.rects.find(id), rect);
  }
}

TEST(SceneTree, TogglesFlipTheirFlagsAndWriteTheirRows) {
  TreeFixture t;
  t.app.load_demo(80);
  SceneNode& node = t.app.nodes[0];
  const std::string label = node.label;
  t.frame();
  t.frame();
  // Notes the revision, clicks, and returns what was logged since. Comparing that with a
  // one-element list checks the number of rows as well as the wording.
  const auto clicked_rows = [&](std::string_view role) {
    const std::uint64_t before = t.app.action_log.last_revision();
    t.click(node.id, role);
    return rows_since(t.app, before);
  };
  EXPECT_EQ(clicked_rows("node_eye"), std::vector<std::string>{label + " hidden"});
  EXPECT_FALSE(node.visible);
  EXPECT_EQ(clicked_rows("node_eye"), std::vector<std::string>{label + " shown"});
  EXPECT_EQ(clicked_rows("node_interactive"), std::vector<std::string>{label + " made non-interactive"});
  // The starting state is read, not assumed, so the expected word follows it: if points start
  // shown, the first click must log "hidden" and the second "shown".
  const bool points = node.show_points;
  EXPECT_EQ(clicked_rows("points_eye"),
            std::vector<std::string>{"Points of " + label + (points ? " hidden" : " shown")});
  EXPECT_EQ(node.show_points, !points);
  EXPECT_EQ(clicked_rows("points_eye"),
            std::vector<std::string>{"Points of " + label + (points ? " shown" : " hidden")});
  EXPECT_EQ(clicked_rows("camera_images_eye"), std::vector<std::string>{"Camera images of " + label + " hidden"});
  EXPECT_EQ(clicked_rows("camera_images_eye"), std::vector<std::string>{"Camera images of " + label + " shown"});

  // Solo writes nothing and touches no flag: the tab viewer carries it out.
  const std::uint64_t before = t.app.action_log.last_revision();
  // The header hands its toggle a local copy of the solo state, so the click leaves only a request
  // holding the node's id.
  const auto frames = t.click(node.id, "node_solo");
  EXPECT_EQ(first_of(frames, &TreeActions::toggle_solo), std::optional<ReconId>(node.id));
  EXPECT_TRUE(rows_since(t.app, before).empty());
  EXPECT_TRUE(node.visible);
}

TEST(SceneTree, EyeIsUnlitWhileAnotherNodeIsSoloButStillFlipsTheFlag) {
  TreeFixture t;
  t.app.load_demo(40);
  t.app.load_demo(40);
  // Soloing the second node makes the first one's drawn state false while its visible flag stays
  // true. The eye's light follows the former and its click flips the latter.
  t.app.set_solo(t.app.nodes[1].id);
  t.frame();
  t.frame();
  const vyo_explorer::widgets::Record* eye = nullptr;
  for (const auto& r : t.registry.records()) {
    if (r.id == ImGuiID(row_id(t.app.nodes[0].id, "node_eye"))) eye = &r;
  }
  ASSERT_NE(eye, nullptr);
  const std::uint64_t before = t.app.action_log.last_revision();
  t.click(t.app.nodes[0].id, "node_eye");
  // The row says "hidden" although solo already kept the node from being drawn, because the
  // wording follows the flag's new value.
  EXPECT_EQ(rows_since(t.app, before), std::vector<std::string>{t.app.nodes[0].label + " hidden"});
  EXPECT_FALSE(t.app.nodes[0].visible);
}

TEST(SceneTree, ClickSelectsDoubleClickAlsoFramesAndHoverIsTheTrees) {
  TreeFixture t;
  t.app.load_demo(40);
  t.app.load_demo(40);
  const ReconId second = t.app.nodes[1].id;
  t.frame();
  t.frame();
  // Kept for both clicks: the second press counts as a double click only if it falls close to the
  // first, in time and in place.
  const ImVec2 at = t.centre(second, "node_row");
  auto frames = t.click(at);
  EXPECT_EQ(first_of(frames, &TreeActions::select_recon), std::optional<ReconId>(second));
  // A single press must not move the camera; the header asks for a zoom only inside the branch of
  // a double click.
  EXPECT_EQ(first_of(frames, &TreeActions::zoom_to_fit), std::nullopt);
  EXPECT_TRUE(frames.back().pointer_over_panel);
  frames = t.click(at);
  // Both come in the frame of the second press.
  bool both = false;
  for (const TreeActions& a : frames) both = both || (a.select_recon == second && a.zoom_to_fit == second);
  EXPECT_TRUE(both);
  EXPECT_FALSE(frames.back().hovered_image.has_value());
}

TEST(SceneTree, UnsavedNodesCarryTheStarUntilUndone) {
  TreeFixture t;
  t.app.load_demo(40);
  const ReconId id = t.app.nodes[0].id;
  const std::string label = t.app.nodes[0].label;
  t.frame();
  EXPECT_NE(t.find(label), nullptr);
  // These operations return a refusal, so nullopt means that the edit was made.
  ASSERT_EQ(t.app.delete_point(id, 0), std::nullopt);
  t.frame();
  EXPECT_NE(t.find("*" + label), nullptr);
  ASSERT_EQ(t.app.undo(id), std::nullopt);
  t.frame();
  // Undo brings the node back to its unedited state, so the star goes without any save.
  EXPECT_EQ(t.find("*" + label), nullptr);
  // A node from no file says so under the pointer.
  const auto* row = [&]() -> const vyo_explorer::widgets::Record* {
    for (const auto& r : t.registry.records()) {
      if (r.id == ImGuiID(row_id(id, "node_row"))) return &r;
    }
    return nullptr;
  }();
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->hover, "This reconstruction came from no file.");
}

TEST(SceneTree, ImageListFollowsTheSelectionOnlyInItsOwnNode) {
  TreeFixture t;
  t.app.load_demo(40);
  const ReconId id = t.app.nodes[0].id;
  t.frame();
  t.frame();
  // Open the Camera Images group.
  t.click(t.listed_centre(id, "camera_images"));
  t.frame();
  EXPECT_TRUE(t.panel.rects.contains(row_id(id, "image_0")));
  const std::size_t count = t.app.nodes[0].recon().image_count();
  // With more than three images the clicked image 1 and the last one are different rows, so the
  // later selection is a real change.
  ASSERT_GT(count, 3u);
  const auto frames = t.click(id, "image_1");
  EXPECT_EQ(first_of(frames, &TreeActions::select_image), std::optional<ImageRef>(ImageRef{id, 1}));
  EXPECT_EQ(first_of(frames, &TreeActions::hovered_image), std::optional<ImageRef>(ImageRef{id, 1}));
  // Selecting the last image from elsewhere draws its row in the next frame.
  t.app.select_image(ImageRef{id, std::uint32_t(count - 1)});
  // The first of these frames finds the app's selection different from the one the panel
  // remembered and tells the groups so; the panel then remembers it, and the second frame reports
  // no change.
  t.frame();
  t.frame();
  EXPECT_TRUE(t.panel.rects.contains(row_id(id, fmt::format("image_{}", count - 1))));
}

TEST(SceneTree, NodeMenuEntriesFollowTheirRefusals) {
  TreeFixture t;
  t.app.load_demo(40);
  const ReconId id = t.app.nodes[0].id;
  t.frame();
  t.frame();
  t.right_click(t.centre(id, "node_row"));
  const auto entry = [&](std::string_view label) -> const vyo_explorer::widgets::Record* {
    return t.find(label);
  };
  ASSERT_NE(entry("Select"), nullptr);
  // One reconstruction: nothing to align to.
  ASSERT_NE(entry("Align to"), nullptr);
  EXPECT_FALSE(entry("Align to")->enabled);
  EXPECT_EQ(entry("Align to")->hover, "Load a second reconstruction to align this one to it");
  EXPECT_FALSE(entry("Reset Transform")->enabled);
  EXPECT_EQ(entry("Reset Transform")->hover, "This reconstruction is already in its own frame");
  EXPECT_EQ(entry("Bake Transform")->hover, "This reconstruction is already in its own frame");
  // The demo's observations are .sift feature indexes: the long edits say why not, as their starts do.
  const SceneNode& node = t.app.nodes[0];
  // Takes the expected sentence from the function that decides the refusal, so the check holds
  // either way: no refusal means an enabled entry, a refusal means a disabled one whose hover is
  // that very sentence.
  const auto expect_refusal = [&](std::string_view label, const std::optional<std::string>& refusal) {
    const vyo_explorer::widgets::Record* r = entry(label);
    ASSERT_NE(r, nullptr) << label;
    EXPECT_EQ(r->enabled, !refusal.has_value()) << label;
    if (refusal) {
      EXPECT_EQ(r->hover, *refusal) << label;
    }
  };
  expect_refusal("Retriangulate All Points", state::edits::retriangulate_refusal(node, std::nullopt));
  expect_refusal("Prune Covered Observations", state::edits::prune_covered_refusal(node, std::nullopt));
  expect_refusal("Convert to Embedded Patches", state::edits::convert_refusal(node, std::nullopt));
  expect_refusal("Bundle Adjust...", state::bundle_adjust_prompt::refusal(node.edited()));
  // The node has no path and no operation is running, so the build refusal falls through to the
  // unsaved note.
  expect_refusal("Build Index Files",
                 "Save " + node.label + " first: the index files are written beside the .zuvo file.");
  EXPECT_TRUE(entry("Close")->enabled);

  const std::uint64_t before = t.app.action_log.last_revision();
  // Aims 5 points inside the entry's top left corner, using the rectangle from the registry.
  const auto frames = t.click(ImVec2(entry("Close")->rect.x + 5, entry("Close")->rect.y + 5));
  EXPECT_EQ(first_of(frames, &TreeActions::close_recon), std::optional<ReconId>(id));
  EXPECT_TRUE(rows_since(t.app, before).empty());
}

TEST(SceneTree, TintChoiceIsSetAtOnceWithOneRow) {
  TreeFixture t;
  t.app.load_demo(40);
  const ReconId id = t.app.nodes[0].id;
  const std::string label = t.app.nodes[0].label;
  t.frame();
  t.frame();
  t.right_click(t.centre(id, "node_row"));
  // The submenu opens by hovering its entry, and the frame after that lets its choices be drawn
  // and recorded before one is looked up.
  t.gui.hover(t.centre(id, "tint_menu"), t.body());
  t.frame();
  const vyo_explorer::widgets::Record* yellow = nullptr;
  ASSERT_TRUE(t.panel.rects.contains(row_id(id, "tint_Yellow")));
  const std::uint64_t before = t.app.action_log.last_revision();
  t.click(t.centre(id, "tint_Yellow"));
  (void)yellow;
  // Unlike Close, a tint is not handed back as a request: the panel sets it on the node and logs
  // it itself, so both can be checked straight after the click.
  EXPECT_EQ(rows_since(t.app, before), std::vector<std::string>{"Tint of " + label + ": Yellow"});
  ASSERT_NE(t.app.nodes[0].tint, nullptr);
  EXPECT_EQ(t.app.nodes[0].tint->name, "Yellow");
  // The swatch is drawn and recorded only for a tinted node.
  t.frame();
  EXPECT_TRUE(t.panel.rects.contains(row_id(id, "node_swatch")));
}

TEST(SceneTree, BenchGroupsShowTheItemsAndADoubleClickAsksToEditOne) {
  TreeFixture t;
  t.app.load_demo(40);
  const ReconId id = t.app.nodes[0].id;
  const auto put = t.app.put_point_on_bench(id, 3);
  ASSERT_TRUE(put.has_value()) << put.error();
  t.frame();
  t.frame();
  const auto& bench = *t.app.nodes[0].history.current_version().bench;
  ASSERT_EQ(bench.size(), 1u);
  // The group a bench item appears in depends on its stage, Track in "bench_points" and otherwise
  // "bench_clusters", so the role prefix is derived from the item and not fixed.
  const std::string key =
      bench.entries()[0].track->stage_kind() == orvane_core::bench::StageKind::Track ? "bench_points" : "bench_clusters";
  EXPECT_TRUE(t.panel.rects.contains(row_id(id, key + "_header")));
  const std::string role = "bench_item_" + *put;
  ASSERT_TRUE(t.panel.rects.contains(row_id(id, role)));
  const ImVec2 at = t.centre(id, role);
  // Only the first half of the double click; its requests are dropped when the next click empties
  // the list.
  t.click(at);
  const auto frames = t.click(at);
  // The second number is the item's place on the bench, 0 for the only one, not the point index 3
  // it was made from.
  EXPECT_EQ(first_of(frames, &TreeActions::edit_bench_item), (std::optional<std::pair<ReconId, std::uint32_t>>{{id, 0}}));
  // The panel keeps its own copy beyond the frame that returned it; show() overwrites it only when
  // another item is asked for.
  EXPECT_EQ(t.panel.edit_bench_item, (std::optional<std::pair<ReconId, std::uint32_t>>{{id, 0}}));
  EXPECT_EQ(first_of(frames, &TreeActions::select_recon), std::optional<ReconId>(id));
}

// Finds a control by row id where its text is not known or not unique. Null when the frame did not
// draw it, so callers assert before reading it.
const vyo_explorer::widgets::Record* listed(const vyo_explorer::widgets::Registry& registry, RowId id) {
  for (const auto& r : registry.records()) {
    if (r.id == ImGuiID(id)) return &r;
  }
  return nullptr;
}

TEST(SceneTree, IndexFilesRowsSayWhereTheFilesAreAndWhetherTheyFit) {
  TreeFixture t;
  t.app.load_demo(40);
  SceneNode& node = t.app.nodes[0];
  const ReconId id = node.id;
  // Nothing is saved: giving the node a path is enough to lift the unsaved refusal and to derive
  // the default file names. The test counts on no index file existing in that folder.
  node.path = std::filesystem::path("/tmp/tree/garden.v2.zuvo");
  t.frame();
  t.frame();
  const vyo_explorer::widgets::Record* sift = listed(t.registry, row_id(id, "sift_index"));
  ASSERT_NE(sift, nullptr);
  // Only the last extension gives way to the suffix: "garden.v2.zuvo" becomes
  // "garden.v2-sift-index.kdf", keeping the ".v2".
  EXPECT_EQ(sift->hover, "No SIFT index file is there.\nA build writes /tmp/tree/garden.v2-sift-index.kdf");
  EXPECT_NE(t.find("0 of 2 current"), nullptr);
  const vyo_explorer::widgets::Record* header = listed(t.registry, row_id(id, "index_files_header"));
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->hover,
            "The files a bench search reads, beside the .zuvo.\nSIFT index: none\nCluster patches: none");

  // An open cluster-patch file that does not fit reads stale, its hover ending with why.
  state::ClusterPatches other{.path = "/elsewhere/other-cluster-patches.matches",
                             .stale_reason = "It was made from another SIFT index."};
  // Judged against this version already, so the tree's refresh keeps the sentence.
  other.seen_serial = node.history.current_version().serial.value;
  other.seen_fingerprint = sift_index::image_fingerprint(node.recon());
  // The panel reads this slot anew each frame. A filled slot with a stale reason makes the row
  // stale, and its path replaces the default one.
  t.app.cluster_patch_files[id] = other;
  t.frame();
  const vyo_explorer::widgets::Record* cluster = listed(t.registry, row_id(id, "cluster_patches"));
  ASSERT_NE(cluster, nullptr);
  EXPECT_EQ(cluster->hover, "/elsewhere/other-cluster-patches.matches\nIt was made from another SIFT index.");
  EXPECT_NE(t.find("stale"), nullptr);
  EXPECT_EQ(listed(t.registry, row_id(id, "index_files_header"))->hover,
            "The files a bench search reads, beside the .zuvo.\nSIFT index: none\nCluster patches: stale");

  // The SIFT row's menu offers its own "Open...", the header's none.
  t.right_click(t.centre(id, "sift_index"));
  const vyo_explorer::widgets::Record* open = t.find("Open...");
  ASSERT_NE(open, nullptr);
  EXPECT_TRUE(open->hover.starts_with("Search a .kdf of your own choosing.")) << open->hover;
  EXPECT_TRUE(t.panel.rects.contains(row_id(id, "open_sift_index")));
  // One open file is enough to allow closing, even a stale one and with no SIFT index open.
  EXPECT_TRUE(t.find("Close Index Files")->enabled);
  const auto frames = t.click(t.centre(id, "open_sift_index"));
  EXPECT_EQ(first_of(frames, &TreeActions::open_sift_index), std::optional<ReconId>(id));
  t.frame();
  t.right_click(t.centre(id, "index_files_header"));
  EXPECT_EQ(t.find("Open..."), nullptr);
  EXPECT_NE(t.find("Rebuild Index Files"), nullptr) << "a file is open";
}

TEST(SceneTree, AlignTargetsNeedSiftObservationsForPoints) {
  TreeFixture t;
  t.app.load_demo(40);
  t.app.load_demo(40);
  const ReconId id = t.app.nodes[0].id, other = t.app.nodes[1].id;
  t.frame();
  t.frame();
  t.right_click(t.centre(id, "node_row"));
  t.gui.hover(t.centre(id, "align_menu"), t.body());
  t.frame();
  // Both demos read .sift observations, so both sources are open and the target is enabled.
  const std::string target = "align_to_" + t.app.nodes[1].label;
  // The role ends in the other node's label, so this also shows that the menu offers that node as
  // a target.
  ASSERT_TRUE(t.panel.rects.contains(row_id(id, target)));
  const auto frames = t.click(t.centre(id, target));
  const auto align = first_of(frames, &TreeActions::align);
  ASSERT_TRUE(align.has_value());
  // First the node whose menu was opened, then its target. The 0 and 1 are the panel's initial
  // align_source and align_fit, which this test never changes.
  EXPECT_EQ(*align, (TreeActions::Align{id, other, 0, 1}));
}

TEST(SceneTree, SelectingImage200ScrollsItsListTo3690Points) {
  TreeFixture t;
  auto recon = orvane_core::reconstruction::demo(50);
  auto& images = recon.image_table.images;
  // A copy, because resize() may move the vector's storage and a reference to its first element
  // would then dangle.
  const auto model = images.front();
  images.resize(300, model);
  // Gives each copy a name of its own, so that image 200 is "images/IMG_0200.JPG".
  for (std::size_t i = 0; i < images.size(); ++i) images[i].name = fmt::format("images/IMG_{:04d}.JPG", i);
  recon.image_table.observed_depth_histogram_counts.clear();
  // The reconstruction is moved into the node, so neither it nor the images reference into it may
  // be used from here on.
  const ReconId id = t.app.append_node(SceneNode::create("site", std::nullopt, std::move(recon)));
  t.app.load_demo(40);
  const ReconId other = t.app.nodes[1].id;
  t.frame();
  t.frame();
  t.click(t.listed_centre(id, "camera_images"));
  t.click(t.listed_centre(other, "camera_images"));
  t.frame();
  t.app.select_image(ImageRef{id, 200});
  t.frame();
  t.frame();
  // The list starts one header row (18 points and the 1-point spacing) below its arrow; row 200 sits
  // 200 · 19 − 3690 = 110 points below the list's top.
  const vyo_explorer::widgets::Record* arrow = listed(t.registry, row_id(id, "camera_images"));
  ASSERT_NE(arrow, nullptr);
  const vyo_explorer::widgets::Rect* row = t.panel.rects.find(row_id(id, "image_200"));
  ASSERT_NE(row, nullptr);
  // Measured from the arrow and not from the window's top, so the result does not depend on what
  // stands above the list. One point of tolerance leaves room for rounding.
  EXPECT_NEAR(row->y - (arrow->rect.y + 19.0f), 110.0f, 1.0f);
  // The other node's list did not move.
  EXPECT_TRUE(t.panel.rects.contains(row_id(other, "image_0")));
  // Image 2 scrolls to the top.
  t.app.select_image(ImageRef{id, 2});
  t.frame();
  t.frame();
  // Row 2 starts only 2 · 19 = 38 points into the list, so with the list back at its top row 0 is
  // drawn again.
  EXPECT_TRUE(t.panel.rects.contains(row_id(id, "image_0")));
}

TEST(SceneTree, ImageRowMenuPointRowsAndBenchHeaderMenu) {
  TreeFixture t;
  t.app.load_demo(40);
  const ReconId id = t.app.nodes[0].id;
  t.frame();
  t.frame();
  t.click(t.listed_centre(id, "camera_images"));
  t.click(t.listed_centre(id, "points"));
  t.frame();
  EXPECT_NE(t.find("No point selected"), nullptr);
  t.right_click(t.centre(id, "image_1"));
  ASSERT_TRUE(t.panel.rects.contains(row_id(id, "delete_image_1")));
  const auto menu = t.app.image_menu(id);
  ASSERT_TRUE(menu.has_value());
  // Each entry is enabled unless refused for this image, its hover the refusal or what it does.
  const std::optional<std::string> none;
  // Each row holds the label to find, the role of its rectangle, the refusal if there is one, and
  // the hover expected when there is none.
  const std::array<std::tuple<const char*, const char*, std::optional<std::string>, const char*>, 4> entries{{
      {"Resect Image", "resect_1", image_menu::resect_refusal(*menu, 1), image_menu::RESECT_HOVER},
      {"Add Image to Tracks", "add_to_tracks_1", image_menu::add_refusal(*menu, 1), image_menu::ADD_HOVER},
      {"Move Camera", "move_camera_1", none, image_menu::MOVE_HOVER},
      {"Delete Image", "delete_image_1", none, image_menu::DELETE_HOVER},
  }};
  const char* refused_label = nullptr;
  const char* refused_role = nullptr;
  for (const auto& [label, role, refusal, hover] : entries) {
    const vyo_explorer::widgets::Record* r = t.find(label);
    ASSERT_NE(r, nullptr) << label;
    EXPECT_EQ(r->enabled, !refusal.has_value()) << label;
    EXPECT_EQ(r->hover, refusal.value_or(hover)) << label;
    // Keeps the first refused entry only, its label for finding the record and its role for aiming
    // the pointer.
    if (refusal && refused_label == nullptr) std::tie(refused_label, refused_role) = std::pair(label, role);
  }
  // The demo has no photographs on disk, so at least Add Image to Tracks is refused.
  ASSERT_NE(refused_label, nullptr);
  // A refused entry still answers the pointer with its reason, and a click on it chooses nothing.
  t.gui.move_pointer(t.centre(id, refused_role));
  t.frame();
  t.frame();
  ASSERT_NE(t.find(refused_label), nullptr);
  EXPECT_TRUE(t.find(refused_label)->hovered);
  EXPECT_FALSE(t.find(refused_label)->enabled);
  // The refused click must also leave the menu open, since the next one uses the Delete entry of
  // the same popup.
  auto frames = t.click(t.centre(id, refused_role));
  EXPECT_EQ(first_of(frames, &TreeActions::image_menu_action), std::nullopt);
  frames = t.click(t.centre(id, "delete_image_1"));
  EXPECT_EQ(first_of(frames, &TreeActions::image_menu_action),
            (std::optional<TreeActions::ImageMenuAction>(
                TreeActions::ImageMenuAction{id, 1, image_menu::Action::Delete})));

  // The selected and the hovered point each get a row; one point under both is only "selected:".
  t.app.select_point(id, 4);
  t.app.hovered_point = std::pair(id, 6u);
  t.frame();
  EXPECT_NE(t.find("selected: " + scene::point_id(t.app.nodes[0], 4)), nullptr);
  EXPECT_NE(t.find("hovered: " + scene::point_id(t.app.nodes[0], 6)), nullptr);
  frames = t.click(t.centre(id, "point_hovered"));
  // This is only a request: the app still has point 4 selected, which the next step relies on when
  // it makes point 4 the hovered one too.
  EXPECT_EQ(first_of(frames, &TreeActions::select_point), (std::optional<PointRef>(std::pair(id, 6u))));
  t.app.hovered_point = std::pair(id, 4u);
  // Takes the pointer out of the window so that no row under it can affect what is drawn.
  t.gui.move_pointer(ImVec2(-1, -1));
  t.frame();
  EXPECT_EQ(t.find("hovered: " + scene::point_id(t.app.nodes[0], 4)), nullptr);

  // "Clear the Bench" in a bench group's header menu.
  ASSERT_TRUE(t.app.put_point_on_bench(id, 3).has_value());
  t.frame();
  t.frame();
  const auto& entry = t.app.nodes[0].history.current_version().bench->entries()[0];
  const std::string key =
      entry.track->stage_kind() == orvane_core::bench::StageKind::Track ? "bench_points" : "bench_clusters";
  t.right_click(t.centre(id, key + "_header"));
  frames = t.click(t.centre(id, key + "_clear"));
  EXPECT_EQ(first_of(frames, &TreeActions::clear_bench), std::optional<ReconId>(id));
}

}  // namespace
}  // namespace vyo_explorer::scene_graph
