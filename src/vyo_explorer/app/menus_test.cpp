/*
 * Tests the menu entries, the shortcuts and the saving of layouts against a real model, with
 * headless GUI frames in place of a window. The fixture draws the menu bodies into a registry,
 * looks entries up by label and clicks at their recorded place, or presses keys and runs the
 * shortcut pass. File choosers are scripted and note what they were asked. Results are read from
 * the model, the request flags and the rows of the action log. Reading the rows also clears them,
 * so many tests call rows() just before the step they check.
 */
#include "vyo_explorer/app/menus.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "vyo_explorer/widgets/headless_gui.hpp"
#include "vyo_explorer/widgets/widgets.hpp"
#include "vyo_explorer/background/test_model.hpp"
#include "vyo_explorer/dock/placement.hpp"
#include "vyo_explorer/state/edit_test_scenes.hpp"
#include "vyo_explorer/window/fake_window_host.hpp"

namespace vyo_explorer::app::menu {
namespace {

namespace fs = std::filesystem;
using vyo_explorer::testing::Rows;
using vyo_explorer::testing::TempDir;

// Binary mode keeps the bytes as they are, so two readings can be compared exactly. A file that
// cannot be opened reads as an empty text.
std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A model with nodes "a" and "b" (both from files), the panels, a viewport, a fake window and scripted
// file choosers, driven through headless GUI frames.
struct Menus : vyo_explorer::testing::Viewer {
  dock::Panels panels;
  viewer_3d::Viewer3D viewport;
  window::FakeWindowHost host;
  // Answers are queued by a test beforehand; with none queued, a dialog counts as cancelled.
  prompts::ScriptedDialogs dialogs;
  MenuRequests requests;
  widgets::HeadlessGui gui;
  widgets::Registry registry;

  // Context holds references to these members, so building a new one for each frame loses no
  // state.
  Context ctx() { return Context{app, panels, viewport, host, dialogs, requests}; }

  // One frame drawing the three menus' bodies into the host window, recorded.
  void draw_menus() {
    // Entries drawn while the scope lives are recorded, and record() can find them afterwards.
    widgets::RecordingScope scope(registry);
    gui.frame([this] {
      Context c = ctx();
      file_menu(c);
      edit_menu(c);
      go_menu(c);
      panels_menu(c);
    });
  }
  const widgets::Record& record(std::string_view label) {
    const widgets::Record* r = registry.find(label);
    EXPECT_NE(r, nullptr) << label;
    // An unknown label fails the test but still gives an empty record, so the caller can go on
    // without a null check.
    static const widgets::Record none;
    return r ? *r : none;
  }
  // Draws once to find the entry, then clicks its middle.
  void click(std::string_view label) {
    draw_menus();
    // A copy, because the drawing below records into the same registry while the rectangle is
    // still needed.
    const widgets::Record r = record(label);
    widgets::RecordingScope scope(registry);
    // The bodies are drawn in the same order as in draw_menus, so the entry is still where it was
    // recorded. An entry at x 20 that is 100 wide is clicked at x 70.
    gui.click(ImVec2(r.rect.x + r.rect.width / 2, r.rect.y + r.rect.height / 2), [this] {
      Context c = ctx();
      file_menu(c);
      edit_menu(c);
      go_menu(c);
      panels_menu(c);
    });
  }

  // One frame with `key` pressed under the given modifiers, running the shortcut pass `passes` times;
  // `after` sees the frame's input once the pass ran.
  void press(int key, bool ctrl, bool shift = false, bool alt = false, int passes = 1,
             const std::function<void()>& after = {}) {
    // The key state is set before the frame starts, because Dear ImGui works out the key durations
    // at that point; the shortcuts then see a duration of 0.
    ImGuiIO& io = ImGui::GetIO();
    io.KeyCtrl = ctrl;
    io.KeyShift = shift;
    io.KeyAlt = alt;
    io.KeysDown[key] = true;
    gui.frame([&] {
      Context c = ctx();
      for (int i = 0; i < passes; ++i) shortcuts(c);
      if (after) after();
    });
    io.KeysDown[key] = false;
    io.KeyCtrl = io.KeyShift = io.KeyAlt = false;
    // An empty frame with the key up lets Dear ImGui register the release. Without it, a second
    // press of the same key would count as held and be ignored.
    gui.frame([] {});
  }

  // Makes one edit on "a", so that it has something to undo.
  void edit_a() {
    app.select_recon(a);
    ASSERT_EQ(app.delete_point(a, 0), std::nullopt);
    rows();
  }
  std::size_t cursor(state::ReconId id) { return node(id).history.cursor; }
};

// The hover text is compared in full, so an empty string demands that no text is shown.
struct Expect {
  std::string label;
  bool enabled;
  std::string hover;
};

// One drawing serves the whole table, so its rows describe a single state of the model; `state`
// just names that state in failure messages.
void check(Menus& m, const std::vector<Expect>& table, std::string_view state) {
  m.draw_menus();
  for (const Expect& e : table) {
    const widgets::Record& r = m.record(e.label);
    EXPECT_EQ(r.enabled, e.enabled) << state << ": " << e.label;
    EXPECT_EQ(r.hover, e.hover) << state << ": " << e.label;
  }
}

// The wording is repeated here on purpose of comparison: a change to the menu's text has to be
// made in both places.
constexpr const char* SAVE_MINIMAL =
    "Write a copy without thumbnails, patch bitmaps, lineage or an absolute workspace path; the open "
    "reconstruction is unchanged";
constexpr const char* MOVE_CAMERA =
    "Take the camera you are looking through in hand: every navigation input moves it, and committing "
    "keeps the pose as one version of the reconstruction.";

TEST(MenuEntries, EnabledStatesAndHoverTextsFollowTheModel) {
  Menus m;
  // Nothing loaded, nothing running.
  m.app.close_all();
  m.draw_menus();
  // The reason for refusing a camera move comes from the camera lock, so its wording is not fixed
  // here. It must not be empty, and the table below then requires the entry to be disabled with
  // it.
  const std::string lock_refusal = m.record("Move Camera").hover;
  EXPECT_FALSE(lock_refusal.empty());
  check(m,
        {{"Open...", true, ""},
         {"Save", false, "The selected reconstruction came from no file \u2014 use Save As"},
         {"Save As...", false, "Select a reconstruction to save it"},
         {"Save As Minimal...", false, "Select a reconstruction to save it"},
         {"Close All", false, ""},
         {"Load Demo Data...", true, ""},
         {"Quit", true, ""},
         {"Undo", false, "The selected reconstruction has nothing to undo"},
         {"Redo", false, "The selected reconstruction has nothing to redo"},
         {"Delete Point", false, "Select a 3D point to delete it"},
         {"Delete Image", false, "Select an image to delete it"},
         {"Move Camera", false, lock_refusal},
         {"Cancel Camera Move", false, "No camera is being moved"},
         {"Go to Point...", true, ""},
         {"Reset Layout", true, "Put every panel back in its default place"}},
        "empty");

  // A reconstruction with no file: Save stays disabled, Save As is offered.
  const auto sketch = m.app.append_node(state::SceneNode::create("sketch", std::nullopt,
                                                                 orvane_core::reconstruction::demo(20)));
  // The node was created without a path, which is what separates Save from the two Save As entries
  // in this table.
  m.app.select_recon(sketch);
  check(m,
        {{"Save", false, "The selected reconstruction came from no file \u2014 use Save As"},
         {"Save As...", true, ""},
         {"Save As Minimal...", true, SAVE_MINIMAL},
         {"Close All", true, ""},
         {"Undo", false, "The selected reconstruction has nothing to undo"}},
        "file-less node");
}

TEST(MenuEntries, HistoryAndSelectionEnableTheEditEntries) {
  Menus m;
  m.edit_a();
  m.app.select_point(m.a, 1);
  m.app.select_image(scene::ImageRef{m.a, 0});
  check(m,
        {{"Save", true, ""},
         {"Undo", true, ""},
         {"Redo", false, "The selected reconstruction has nothing to redo"},
         {"Delete Point", true, ""},
         {"Delete Image", true, ""}},
        "after an edit");
  // Going back to version 0 swaps the two entries: there is nothing before it, and version 1 lies
  // ahead.
  ASSERT_EQ(m.app.undo(m.a), std::nullopt);
  check(m, {{"Undo", false, "The selected reconstruction has nothing to undo"}, {"Redo", true, ""}}, "after undo");
  // A released neighbour cannot be stepped to, though the cursor allows it.
  ASSERT_EQ(m.app.redo(m.a), std::nullopt);
  // Dropping the stored edit makes version 0 count as released. The cursor is still 1, so a check
  // of the cursor alone would leave Undo enabled.
  m.node(m.a).history.versions[0].edited.reset();
  check(m, {{"Undo", false, "The selected reconstruction has nothing to undo"}}, "released");
}

TEST(MenuEntries, OpenIsDisabledWhileAnOperationRuns) {
  Menus m;
  // The operation is held at a gate, so it is certain to be running while the menu is drawn.
  // Opening the gate afterwards lets land() finish it.
  auto gate = vyo_explorer::testing::hold_busy(m, m.a);
  check(m, {{"Open...", false, "Bundle adjust is still running on a."}}, "busy");
  gate->store(true);
  m.land();
}

TEST(MenuEntries, ChoosingAnEntryRunsItsOperationAndWritesItsRow) {
  Menus m;
  m.edit_a();
  // The edit left the cursor at 1, so Undo brings it to 0 and Redo back to 1.
  m.click("Undo");
  EXPECT_EQ(m.cursor(m.a), 0u);
  m.click("Redo");
  EXPECT_EQ(m.cursor(m.a), 1u);
  m.rows();

  // Point 0 is already gone through edit_a, so another one is deleted here.
  m.app.select_point(m.a, 2);
  m.rows();
  m.click("Delete Point");
  EXPECT_FALSE(m.node(m.a).edited().is_live(2));

  m.rows();
  m.click("Reset Layout");
  EXPECT_EQ(m.rows(), (Rows{"layout: Reset layout"}));

  m.click("Go to Point...");
  EXPECT_TRUE(m.app.goto_point.open);
  m.click("Load Demo Data...");
  EXPECT_TRUE(m.app.demo_prompt_open);
  m.click("Quit");
  EXPECT_TRUE(m.requests.quit);
  EXPECT_TRUE(m.requests.quit_asked);
  // Checked before Close All is clicked, because the menus raise these flags but do not lower them
  // again.
  EXPECT_FALSE(m.requests.close_all);
  m.click("Close All");
  EXPECT_TRUE(m.requests.close_all);

  // Open... asks for a reconstruction file; a cancelled dialog writes nothing.
  m.rows();
  m.click("Open...");
  // A count of one also shows that none of the clicks before it opened a file chooser.
  ASSERT_EQ(m.dialogs.asked.size(), 1u);
  EXPECT_EQ(m.dialogs.asked[0].mode, prompts::DialogRequest::Mode::Open);
  EXPECT_EQ(m.dialogs.asked[0].filter, (prompts::DialogFilter{"VyO Reconstruction", {"zuvo"}}));
  EXPECT_EQ(m.rows(), Rows{});
}

TEST(MenuEntries, OpenPicksSeveralFilesAndOpensThemAll) {
  Menus m;
  TempDir dir;
  const fs::path one = dir.path / "one.zuvo", two = dir.path / "two.zuvo";
  // Real files are needed here, since the entry goes on to load what was picked.
  ASSERT_TRUE(vyo_explorer::testing::write_demo(one, 20));
  ASSERT_TRUE(vyo_explorer::testing::write_demo(two, 30));
  m.dialogs.file_lists.push_back({one, two});
  m.click("Open...");
  ASSERT_EQ(m.dialogs.asked.size(), 1u);
  EXPECT_TRUE(m.dialogs.asked[0].several);
  // Opening runs in the background, so the nodes are there only after the work has landed.
  m.land();
  // The two nodes of the fixture come first, so the new ones sit at 2 and 3, in the order picked
  // and labelled by file name without extension.
  ASSERT_EQ(m.app.nodes.size(), 4u);
  EXPECT_EQ(m.app.nodes[2].label, "one");
  EXPECT_EQ(m.app.nodes[3].label, "two");
}

TEST(PanelsMenu, CheckBoxesShowTheOpenPanelsAndToggleThem) {
  Menus m;
  // With all panels hidden the expected value is the same for each box, whatever the default
  // arrangement is.
  for (const dock::Tab tab : dock::all_tabs) m.app.hide_panel(tab);
  m.draw_menus();
  for (const dock::Tab tab : dock::all_tabs) {
    const widgets::Record& r = m.record(dock::title(tab));
    EXPECT_EQ(r.role, widgets::Role::Checkbox);
    EXPECT_EQ(r.value, widgets::Value(false)) << dock::title(tab);
  }
  m.click("3D Viewer");
  EXPECT_TRUE(dock::is_open(m.app.dock, dock::Tab::Viewer3D));
  // Drawn again, since the record left by the click may still hold the value from before it.
  m.draw_menus();
  EXPECT_EQ(m.record("3D Viewer").value, widgets::Value(true));
  m.click("3D Viewer");
  EXPECT_FALSE(dock::is_open(m.app.dock, dock::Tab::Viewer3D));
}

TEST(PanelsMenu, SaveLayoutWritesADocumentThatLoadLayoutRestores) {
  Menus m;
  TempDir dir;
  const fs::path file = dir.path / "layout.json";
  // Two panels are hidden so that the saved arrangement differs from the default one; otherwise a
  // load that did nothing could pass.
  m.app.hide_panel(dock::Tab::TrackView);
  m.app.hide_panel(dock::Tab::EditHistory);
  const layout::Layout saved = layout::Layout::from_dock(m.app.dock);
  m.rows();

  m.dialogs.answers.push_back(file);
  m.click("Save Layout...");
  ASSERT_EQ(m.dialogs.asked.size(), 1u);
  EXPECT_EQ(m.dialogs.asked[0].mode, prompts::DialogRequest::Mode::Save);
  EXPECT_EQ(m.dialogs.asked[0].filter, (prompts::DialogFilter{"Layout", {"json"}}));
  EXPECT_EQ(m.dialogs.asked[0].suggested_name, std::optional<std::string>(".vyo-explorer-default-layout.json"));
  EXPECT_EQ(m.rows(), (Rows{"layout: Saved layout to " + file.string()}));
  // Never observed: no window section.
  const auto doc = layout::WindowLayout::from_json(file_text(file));
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_FALSE(doc->window.has_value());

  m.click("Reset Layout");
  // Confirms that the reset undid the arrangement, so that its return below must come from the
  // file.
  EXPECT_TRUE(dock::is_open(m.app.dock, dock::Tab::TrackView));
  m.rows();
  m.dialogs.answers.push_back(file);
  m.click("Load Layout...");
  EXPECT_EQ(m.dialogs.asked.back().mode, prompts::DialogRequest::Mode::Open);
  EXPECT_EQ(layout::Layout::from_dock(m.app.dock), saved);
  EXPECT_EQ(m.rows(), (Rows{"layout: Loaded layout from " + file.string()}));

  // Cancelled dialogs change nothing and write nothing.
  m.click("Save Layout...");
  // Both queued answers are used up by now, so these two dialogs end as cancelled.
  m.click("Load Layout...");
  EXPECT_EQ(m.rows(), Rows{});
  EXPECT_EQ(layout::Layout::from_dock(m.app.dock), saved);
}

TEST(PanelsMenu, ASaveThatFailsBeforeTheRenameKeepsTheOldFile) {
  Menus m;
  TempDir dir;
  const fs::path file = dir.path / "layout.json";
  ASSERT_TRUE(save_layout_file(m.app, file));
  const std::string before = file_text(file);
  // Changes what would be written, so an unchanged file proves that the second save did not
  // replace it.
  m.app.hide_panel(dock::Tab::Scene);
  m.rows();
  // The hook gives its error after the new text has been written, which is the last moment before
  // the old file would be replaced.
  const bool ok = save_layout_file(m.app, file, [] {
    return std::expected<void, orvane_archive_io::IoError>(std::unexpect, orvane_archive_io::IoError::custom("disk full"));
  });
  EXPECT_FALSE(ok);
  EXPECT_EQ(file_text(file), before);
  EXPECT_EQ(m.rows(), (Rows{"failed layout: Save layout to " + file.string() + ": disk full"}));
  // No temporary is left beside it.
  std::size_t entries = 0;
  // The workspace marker is left out of the count, so the single entry expected is layout.json
  // itself.
  for (const auto& e : fs::directory_iterator(dir.path)) entries += e.path().filename() != orvane_archive_io::kWorkspaceMarker;
  EXPECT_EQ(entries, 1u);

  // A folder that does not exist: the system's reason is named.
  const fs::path nowhere = dir.path / "missing" / "layout.json";
  EXPECT_FALSE(save_layout_file(m.app, nowhere));
  const Rows rows = m.rows();
  ASSERT_EQ(rows.size(), 1u);
  // Only the part before the reason is fixed, because the reason differs between systems. The
  // length check that follows makes sure there is one.
  EXPECT_TRUE(rows[0].starts_with("failed layout: Save layout to " + nowhere.string() + ": ")) << rows[0];
  EXPECT_GT(rows[0].size(), ("failed layout: Save layout to " + nowhere.string() + ": ").size());
}

TEST(PanelsMenu, TheWindowSectionComesFromTheRestoreGeometry) {
  Menus m;
  window::WindowObservation seen;
  seen.state = window::WindowState::Maximized;
  seen.monitor = window::MonitorInfo{std::nullopt, {0, 0}, {1920, 1080}, 1.0};
  m.app.window.observed = seen;
  // Differs from the monitor's 1920 by 1080 on purpose, so the checks can tell which of the two
  // the size was taken from.
  m.app.window.restore = dock::RestoreGeometry{std::array<std::int32_t, 2>{40, 50}, {800, 600}};
  const layout::WindowLayout doc = layout_document(m.app);
  ASSERT_TRUE(doc.window.has_value());
  EXPECT_EQ(doc.window->state, window::WindowState::Maximized);
  EXPECT_EQ(doc.window->outer_position, (std::array<std::int32_t, 2>{40, 50}));
  EXPECT_EQ(doc.window->inner_size, (std::array<std::uint32_t, 2>{800, 600}));
  EXPECT_EQ(doc.window->monitor, (window::MonitorRect{{0, 0}, {1920, 1080}}));
  // layout_document leaves this field alone, so it keeps its default.
  EXPECT_FALSE(doc.window->focus);
}

TEST(Shortcuts, EachCombinationActsOnceAndIsTakenFromTheInput) {
  Menus m;
  m.edit_a();
  // Two passes in one frame: the key was taken by the first, so it undoes once.
  bool seen_after = true;
  m.press(keys::Z, true, false, false, 2, [&] { seen_after = ImGui::IsKeyPressed(keys::Z, false); });
  EXPECT_EQ(m.cursor(m.a), 0u);
  EXPECT_FALSE(seen_after);
  // Ctrl+Shift+Z redoes and does not undo.
  m.press(keys::Z, true, true);
  // With undo tested first, the cursor would still be 0 here.
  EXPECT_EQ(m.cursor(m.a), 1u);
  m.press(keys::Z, true, false, true);  // Alt is ignored
  EXPECT_EQ(m.cursor(m.a), 0u);
  m.press(keys::Y, true, true);  // Shift is ignored on Y
  EXPECT_EQ(m.cursor(m.a), 1u);
  // Without Ctrl the key must leave the history where it is.
  m.press(keys::Z, false);  // Z alone is no shortcut
  EXPECT_EQ(m.cursor(m.a), 1u);

  // Ctrl+Alt+G opens Go to Point.
  m.press(keys::G, true, false, true);
  EXPECT_TRUE(m.app.goto_point.open);
  m.app.goto_point.open = false;

  // Delete needs Ctrl released.
  m.app.select_point(m.a, 3);
  m.rows();
  // Ctrl blocks the deletion and point 3 stays; the next press, with Shift instead, deletes it.
  m.press(keys::Delete, true);
  EXPECT_TRUE(m.node(m.a).edited().is_live(3));
  m.press(keys::Delete, false, true);
  EXPECT_FALSE(m.node(m.a).edited().is_live(3));
}

TEST(Shortcuts, SavingKeys) {
  Menus m;
  // Nothing selected: taken, but nothing happens.
  m.app.selected_recon.reset();
  m.press(keys::S, true);
  EXPECT_EQ(m.rows(), Rows{});
  EXPECT_TRUE(m.dialogs.asked.empty());

  const auto sketch = m.app.append_node(state::SceneNode::create("sketch", std::nullopt,
                                                                 orvane_core::reconstruction::demo(20)));
  m.app.select_recon(sketch);
  m.rows();
  m.press(keys::S, true);
  // The refusal comes from saving in place: the shortcut does not fall back to asking for a name.
  EXPECT_EQ(m.rows(), (Rows{"failed file: sketch came from no file \u2014 use Save As to choose one."}));
  EXPECT_TRUE(m.dialogs.asked.empty());
  // Ctrl+Shift+S asks for a name and does not save in place.
  m.press(keys::S, true, true);
  EXPECT_EQ(m.dialogs.asked.size(), 1u);
  // An empty log shows two things: the dialog was cancelled, and no save in place was tried, as
  // that would have written the failed row seen above.
  EXPECT_EQ(m.rows(), Rows{});
}

TEST(Shortcuts, NoneWhileATextFieldHasTheKeyboard) {
  Menus m;
  m.edit_a();
  m.app.select_point(m.a, 4);
  m.rows();
  std::string text;
  ImGuiIO& io = ImGui::GetIO();
  bool focus = true;
  auto field = [&] {
    // Asks for the focus in the first frame only; exchange clears the flag for the later ones.
    if (std::exchange(focus, false)) ImGui::SetKeyboardFocusHere();
    widgets::text_input("##query", text);
    Context c = m.ctx();
    // Runs in the same frame as the field, as the shortcuts would meet it in the real window.
    shortcuts(c);
  };
  // Focus and the text input flag take effect over several frames, and the assertion below makes
  // sure the flag is set before any key is sent.
  for (int i = 0; i < 3; ++i) m.gui.frame(field);
  ASSERT_TRUE(io.WantTextInput);
  // Each pair would act if the field were not focused: undo, save, delete point 4 and open Go to
  // Point.
  for (const auto& [key, ctrl] : std::vector<std::pair<int, bool>>{{keys::Z, true}, {keys::S, true}, {keys::Delete, false}, {keys::G, true}}) {
    io.KeyCtrl = ctrl;
    io.KeysDown[key] = true;
    m.gui.frame(field);
    io.KeysDown[key] = false;
    io.KeyCtrl = false;
    // A frame with the key up, so that the next one starts as a new press.
    m.gui.frame(field);
  }
  // edit_a left the cursor at 1, so it would be 0 had Ctrl+Z come through.
  EXPECT_EQ(m.cursor(m.a), 1u);
  EXPECT_TRUE(m.node(m.a).edited().is_live(4));
  EXPECT_FALSE(m.app.goto_point.open);
  EXPECT_TRUE(m.dialogs.asked.empty());
}

TEST(Shortcuts, CtrlDDuplicatesTheFocusedItemAndOtherwiseLeavesTheKey) {
  Menus m;
  // Bench items of this node can be duplicated, unlike those of "a", which is used for the refusal
  // at the end.
  const state::ReconId keys_node =
      m.app.append_node(state::SceneNode::from_path("/data/four.zuvo", vyo_explorer::testing::four_cameras()));
  bool still_pressed = false;
  // Reads the key after the shortcut pass, as a panel drawn later in the frame would.
  const auto seen = [&] { still_pressed = ImGui::IsKeyPressed(keys::D, false); };
  m.press(keys::D, true, false, false, 1, seen);
  EXPECT_TRUE(still_pressed) << "nothing focused: the panels get the key";
  EXPECT_EQ(m.rows(), Rows{});

  const auto label = m.app.put_point_on_bench(keys_node, 3);
  ASSERT_TRUE(label) << label.error();
  m.rows();
  m.press(keys::D, true, false, false, 1, seen);
  EXPECT_FALSE(still_pressed);
  // The copy takes over the focus, so asking for the focused label gives the new item and not the
  // original.
  EXPECT_EQ(m.app.focused_item_label(keys_node), *label + " copy");
  ASSERT_EQ(m.rows().size(), 1u);

  // A refusal is a failed row: a .sift-file node's bench is view-only.
  const auto on_demo = m.app.put_point_on_bench(m.a, 2);
  ASSERT_TRUE(on_demo) << on_demo.error();
  m.rows();
  m.press(keys::D, true);
  const auto rows = m.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].starts_with("failed bench: Bench editing needs embedded patches")) << rows[0];
}

}  // namespace
}  // namespace vyo_explorer::app::menu
