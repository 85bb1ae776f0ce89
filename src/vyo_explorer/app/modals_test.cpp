/*
 * Tests the dialogs by running `show` in headless ImGui frames and feeding it pointer, key and
 * text input. The `Modals` fixture owns everything a `Context` refers to and records the controls
 * drawn, so a test finds a button by label, clicks its rectangle and then inspects the model, the
 * requests and the action log. `Writable` swaps the fixture's nodes for ones backed by real files
 * in a temporary folder. New windows need a few frames to settle before their rectangles can be
 * used, which is why the click helpers draw some first.
 */
#include "vyo_explorer/app/modals.hpp"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <fmt/format.h>

#include <fstream>

#include "orvane_core/camera/refit_intrinsics/refit_target.hpp"
#include "orvane_core/reconstruction/conversion.hpp"
#include "vyo_explorer/widgets/headless_gui.hpp"
#include "vyo_explorer/prompts/prompts.hpp"
#include "vyo_explorer/widgets/widgets.hpp"
#include "vyo_explorer/background/test_model.hpp"
#include "vyo_explorer/dock/placement.hpp"
#include "vyo_explorer/state/edit_test_scenes.hpp"
#include "vyo_explorer/document/point_ids.hpp"

namespace vyo_explorer::app::modals {
namespace {

namespace fs = std::filesystem;
namespace rc = orvane_core::reconstruction;
using state::CloseRequest;
using vyo_explorer::testing::Rows;
using vyo_explorer::testing::TempDir;

// Key codes the tests press, mapped as the window library's backend maps them.
constexpr int KEY_ESCAPE = 256, KEY_ENTER = 257, KEY_BACKSPACE = 259;

// The model with nodes "a" and "b" (from files in a folder that does not exist, so saving them fails),
// the panels, scripted file choosers and headless frames running the modal layer.
struct Modals : vyo_explorer::testing::Viewer {
  dock::Panels panels;
  prompts::ScriptedDialogs dialogs;
  MenuRequests requests;
  // The constructor body calls ImGui::GetIO, which needs a current context, so this member has to
  // be built before that body runs.
  widgets::HeadlessGui gui;
  widgets::Registry registry;

  Modals() {
    ImGuiIO& io = ImGui::GetIO();
    // KeyMap tells ImGui which KeysDown index stands for each named key; without these entries the
    // presses below would not be seen as Escape, Enter or Backspace.
    io.KeyMap[ImGuiKey_Escape] = KEY_ESCAPE;
    io.KeyMap[ImGuiKey_Enter] = KEY_ENTER;
    io.KeyMap[ImGuiKey_Backspace] = KEY_BACKSPACE;
  }

  void body() {
    // Controls drawn while this scope lives are entered in `registry`, where `find` looks them up.
    widgets::RecordingScope scope(registry);
    // The context holds references, so what `show` changes in the requests can be read from the
    // fixture afterwards.
    Context c{app, panels, dialogs, requests};
    show(c);
  }
  // One frame with the given requests; what the frame left of them stays readable in `requests`.
  void frame(MenuRequests asked = {}) {
    // Replaces the previous requests entirely; a flag a test wants to check has to be read before
    // the next call.
    requests = asked;
    gui.frame([this] { body(); });
  }
  // A few frames so that new windows have measured and placed themselves.
  void settle() {
    for (int i = 0; i < 3; ++i) frame();
  }
  // Returns null when no control with that label is recorded.
  const widgets::Record* find(std::string_view label) { return registry.find(label); }
  // Clicks the middle of the control drawn last frame under `label`.
  void click(std::string_view label) {
    // Draws first so that the rectangle read below is the final one and not that of a window still
    // being measured.
    settle();
    const widgets::Record* r = find(label);
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_NE(r, nullptr) << label;
    const ImVec2 at(r->rect.x + r->rect.width / 2, r->rect.y + r->rect.height / 2);
    // `gui.click` draws through `body` and not through `frame`, so the requests are emptied here
    // by hand. What the click's frames raise stays readable afterwards.
    requests = {};
    gui.click(at, [this] { body(); });
    // Parks the pointer outside the display so that it hovers no control in later frames.
    gui.move_pointer(ImVec2(-1, -1));
  }
  // Clicks the title-bar close button of the window `title`.
  void close_window(const char* title) {
    settle();
    ImGuiWindow* w = ImGui::FindWindowByName(title);
    ASSERT_NE(w, nullptr) << title;
    const ImGuiStyle& style = ImGui::GetStyle();
    const float size = ImGui::GetFontSize();
    // The button is as large as the font and sits one frame padding in from the top right corner.
    // For a window 200 wide at the origin, padding 4 by 3 and font size 13, the click lands at x =
    // 200 - 4 - 6.5 = 189.5 and y = 3 + 6.5 = 9.5.
    const ImVec2 at(w->Pos.x + w->Size.x - style.FramePadding.x - size / 2, w->Pos.y + style.FramePadding.y + size / 2);
    requests = {};
    gui.click(at, [this] { body(); });
    gui.move_pointer(ImVec2(-1, -1));
  }
  // One frame with the key down and one with it up, so that the next press of the same key counts
  // as new. The requests seen afterwards are those of the second frame.
  void press(int key) {
    ImGuiIO& io = ImGui::GetIO();
    io.KeysDown[key] = true;
    frame();
    io.KeysDown[key] = false;
    frame();
  }
  void type(std::string_view text) {
    // Each byte is passed as one character, so the text has to be plain ASCII. It goes to
    // whichever field has the focus in the next frame.
    for (char ch : text) ImGui::GetIO().AddInputCharacter(static_cast<unsigned>(ch));
    frame();
  }
  bool window_drawn(const char* title) {
    ImGuiWindow* w = ImGui::FindWindowByName(title);
    // The window record outlives the window; `Active` says whether it was drawn in the latest
    // frame.
    return w != nullptr && w->Active;
  }
  // Makes a node differ from its saved version by deleting its point 0, then takes the resulting
  // log rows so that later checks see only what follows.
  void dirty(state::ReconId id) {
    ASSERT_EQ(app.delete_point(id, 0), std::nullopt);
    rows();
  }
  // Sets the prompt directly, without going through the Close All or Quit handling.
  void ask_to_close(CloseRequest request) { app.pending_close = request; }
};

// A fresh workspace with nodes "c" and "d" opened from files there, so that Save can write them.
struct Writable : Modals {
  TempDir dir;
  state::ReconId c, d;
  Writable() {
    // Removes the base fixture's "a" and "b", so the scene holds exactly two nodes; their ids `a`
    // and `b` no longer name anything here.
    app.close_all();
    for (const char* name : {"c", "d"}) {
      const fs::path file = dir.path / (std::string(name) + ".zuvo");
      EXPECT_TRUE(vyo_explorer::testing::write_demo(file, 30));
      auto loaded = rc::load(file, orvane_progress::Progress::none());
      // Has to hold before `*loaded` is moved into the node on the next line.
      EXPECT_TRUE(loaded);
      (name[0] == 'c' ? c : d) = app.append_node(state::SceneNode::from_path(file, std::move(*loaded)));
    }
    // Discards the rows written during setup.
    rows();
  }
};

// Checks the wording both through the drawn window and on a `ClosePrompt` built by hand, which
// needs no frames.
TEST(UnsavedChanges, TheMessageNamesOneNodeAndCountsSeveral) {
  Modals m;
  const auto e = m.app.append_node(state::SceneNode::from_path("/data/e.zuvo", rc::demo(24)));
  // Edits accumulate: one, then two, then three dirty nodes.
  m.dirty(m.a);
  m.ask_to_close({CloseRequest::What::Viewer, {}});
  m.settle();
  const widgets::Record* text = m.find("a has changes that are not on disk.");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->window, "Unsaved changes");

  // The request is still pending and unanswered; the second name appears because the prompt is
  // rebuilt from the scene on each frame.
  m.dirty(m.b);
  m.settle();
  EXPECT_NE(m.find("2 reconstructions have changes that are not on disk: a, b."), nullptr);

  m.dirty(e);
  m.settle();
  EXPECT_NE(m.find("3 reconstructions have changes that are not on disk: a, b, e."), nullptr);

  // Closing one node asks about that node alone.
  m.app.pending_close = CloseRequest{CloseRequest::What::One, m.b};
  m.settle();
  // Nodes a and e are dirty too, but a request for one node leaves them out of the message.
  EXPECT_NE(m.find("b has changes that are not on disk."), nullptr);
  for (const char* button : {"Save", "Don't Save", "Cancel"}) {
    const widgets::Record* r = m.find(button);
    ASSERT_NE(r, nullptr) << button;
    EXPECT_EQ(r->role, widgets::Role::Button);
  }

  // The prompt's fields are the dirty labels, the request and the bench counts by label. The cases
  // cover one and several labels, singular and plural items, and both sentences together.
  struct Case {
    close_prompt::ClosePrompt prompt;
    std::string_view message;
  };
  for (const Case& c : {
           Case{{{"x"}, {}, {}}, "x has changes that are not on disk."},
           Case{{{"x", "y"}, {}, {}}, "2 reconstructions have changes that are not on disk: x, y."},
           Case{{{}, {}, {{"x", 1}}}, "The 1 bench item of x is not kept in the file and will be lost."},
           Case{{{"x"}, {}, {{"y", 3}}},
                "x has changes that are not on disk. The 3 bench items of y are not kept in the file and will be lost."},
       }) {
    EXPECT_EQ(c.prompt.message(), c.message);
  }
}

// What each way of answering does to a Quit with unsaved work.
TEST(UnsavedChanges, QuitAnswersSaveDontSaveCancelEscapeAndTheCloseButton) {
  enum class Answer { Save, DontSave, Cancel, Escape, CloseButton };
  // `quits` is the expected quit flag; `saved` tells whether the node should end up clean.
  struct Case {
    Answer answer;
    bool quits;
    bool saved;
  };
  for (const Case& k : std::vector<Case>{{Answer::Save, true, true},
                                         {Answer::DontSave, true, false},
                                         {Answer::Cancel, false, false},
                                         {Answer::Escape, false, false},
                                         {Answer::CloseButton, false, false}}) {
    SCOPED_TRACE(static_cast<int>(k.answer));
    // A new workspace for each answer, since Save rewrites the file and changes what counts as
    // unsaved.
    Writable m;
    m.dirty(m.c);
    // Quit with something unsaved: the viewer stays and asks.
    m.frame({.close_all = false, .quit = true, .quit_asked = true});
    // Quit was requested as true, and the handler took it back because node c has unsaved work.
    EXPECT_FALSE(m.requests.quit);
    ASSERT_EQ(m.app.pending_close, (CloseRequest{CloseRequest::What::Viewer, {}}));
    bool quit = false;
    switch (k.answer) {
      case Answer::Save:
      case Answer::DontSave:
      case Answer::Cancel: {
        const char* label = k.answer == Answer::Save ? "Save" : k.answer == Answer::DontSave ? "Don't Save" : "Cancel";
        m.settle();
        const widgets::Record* r = m.find(label);
        ASSERT_NE(r, nullptr);
        const ImVec2 at(r->rect.x + r->rect.width / 2, r->rect.y + r->rect.height / 2);
        // A click spans more than one frame, and the quit flag is raised only in the frame that
        // takes the answer. The lambda empties the requests before each frame and gathers the flag
        // in `quit`, so a later frame cannot hide it.
        m.gui.click(at, [&] {
          m.requests = {};
          m.body();
          quit = quit || m.requests.quit;
        });
        break;
      }
      case Answer::Escape: {
        ImGuiIO& io = ImGui::GetIO();
        io.KeysDown[KEY_ESCAPE] = true;
        m.frame();
        io.KeysDown[KEY_ESCAPE] = false;
        // Read before the next `frame` call, which replaces the requests.
        quit = m.requests.quit;
        m.frame();
        break;
      }
      case Answer::CloseButton:
        m.close_window(UNSAVED_CHANGES_TITLE);
        // `close_window` empties the requests once, before its click, so a quit raised in any of
        // the click's frames would still be set here.
        quit = m.requests.quit;
        break;
    }
    EXPECT_EQ(quit, k.quits);
    EXPECT_FALSE(m.app.pending_close) << "every answer removes the prompt";
    // Don't Save quits with the node still dirty; it neither writes nor reverts the change.
    EXPECT_EQ(m.app.is_dirty(*m.app.node(m.c)), !k.saved);
    EXPECT_EQ(m.app.nodes.size(), 2u) << "quitting closes no node itself";
    // The window was still drawn in the frame that took the answer; one more frame has to pass
    // before it counts as inactive.
    m.frame();
    EXPECT_FALSE(m.window_drawn(UNSAVED_CHANGES_TITLE));
  }
}

TEST(UnsavedChanges, AFailingSaveClosesNothingAndAsksAgainNextTime) {
  Modals m;
  // A file where the node's folder should be: the write cannot succeed, whoever runs the test.
  TempDir dir;
  // The stream is a temporary, so the file is written and closed by the end of this statement.
  std::ofstream(dir.path / "blocker") << "x";
  m.app.close_all();
  // The fixture's ids are replaced, because `close_all` removed the nodes they named.
  m.a = m.app.append_node(state::SceneNode::from_path(dir.path / "blocker" / "a.zuvo", rc::demo(24)));
  m.b = m.app.append_node(state::SceneNode::from_path(dir.path / "blocker" / "b.zuvo", rc::demo(24)));
  m.rows();
  m.dirty(m.a);
  m.frame({.close_all = true, .quit = false, .quit_asked = false});
  EXPECT_FALSE(m.requests.close_all) << "the request is read and cleared";
  ASSERT_EQ(m.app.pending_close, (CloseRequest{CloseRequest::What::All, {}}));
  EXPECT_EQ(m.app.nodes.size(), 2u) << "nothing closes while the prompt asks";
  m.click("Save");
  const Rows rows = m.rows();
  // One failure and no more: b has no changes, so no save is tried for it, and no row reports a
  // closing.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].starts_with("failed file: ")) << rows[0];
  EXPECT_NE(rows[0].find((dir.path / "blocker" / "a.zuvo").string()), std::string::npos) << rows[0];
  EXPECT_EQ(m.app.nodes.size(), 2u);
  // The prompt is removed before the save is tried, so the failure does not bring it back by
  // itself.
  EXPECT_FALSE(m.app.pending_close);
  // A new Close All asks again.
  m.frame({.close_all = true, .quit = false, .quit_asked = false});
  EXPECT_TRUE(m.app.pending_close);
}

TEST(UnsavedChanges, DontSaveClosesWhatWasAskedAndSaveWritesFirst) {
  {
    // One node: only it closes.
    Modals m;
    m.dirty(m.a);
    m.ask_to_close({CloseRequest::What::One, m.a});
    m.click("Don't Save");
    // No "Saved" row comes first, which shows that the change was dropped without writing.
    EXPECT_EQ(m.rows(), (Rows{"file: Closed a"}));
    ASSERT_EQ(m.app.nodes.size(), 1u);
    EXPECT_EQ(m.app.nodes[0].id, m.b);
  }
  {
    // All nodes, saved first: both end saved on disk and closed.
    Writable m;
    m.dirty(m.c);
    m.dirty(m.d);
    m.frame({.close_all = true, .quit = false, .quit_asked = false});
    m.click("Save");
    const Rows rows = m.rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_TRUE(rows[0].starts_with("file: Saved c at ")) << rows[0];
    EXPECT_TRUE(rows[1].starts_with("file: Saved d at ")) << rows[1];
    // Both saves come before the closing, in scene order, and the count in the row is the number
    // of nodes closed.
    EXPECT_EQ(rows[2], "file: Closed all (2)");
    EXPECT_TRUE(m.app.nodes.empty());
    // The nodes are gone from the model, so this reads the file: 30 points were written at setup
    // and one was deleted, leaving 29.
    EXPECT_EQ(rc::load(m.dir.path / "c.zuvo", orvane_progress::Progress::none())->point_count(), 29u);
  }
  {
    // A node without a file asks where to save; cancelling that keeps everything open.
    Modals m;
    // The missing path is what makes Save turn to the file chooser.
    const auto sketch = m.app.append_node(state::SceneNode::create("sketch", std::nullopt, rc::demo(20)));
    m.dirty(sketch);
    m.frame({.close_all = false, .quit = true, .quit_asked = true});
    bool quit = false;
    m.settle();
    const widgets::Record* save = m.find("Save");
    ASSERT_NE(save, nullptr);
    // Gathers the quit flag over all the frames of the click, since a single late frame could no
    // longer show it.
    m.gui.click(ImVec2(save->rect.x + 4, save->rect.y + 4), [&] {
      m.requests = {};
      m.body();
      quit = quit || m.requests.quit;
    });
    // No answer was scripted for the chooser, so the request is recorded and the save ends without
    // a file.
    ASSERT_EQ(m.dialogs.asked.size(), 1u);
    EXPECT_EQ(m.dialogs.asked[0].suggested_name, "sketch.zuvo");
    EXPECT_FALSE(quit);
    // The fixture's a and b, and the sketch.
    EXPECT_EQ(m.app.nodes.size(), 3u);
  }
}

TEST(UnsavedChanges, CloseAllAndQuitGoThroughAtOnceWithNothingUnsaved) {
  Modals m;
  m.frame({.close_all = false, .quit = true, .quit_asked = true});
  // With nothing to lose, the handler leaves the flag just as the caller set it.
  EXPECT_TRUE(m.requests.quit);
  EXPECT_FALSE(m.app.pending_close);
  m.frame({.close_all = true, .quit = false, .quit_asked = false});
  EXPECT_TRUE(m.app.nodes.empty());
  EXPECT_EQ(m.rows(), (Rows{"file: Closed all (2)"}));
  EXPECT_FALSE(m.window_drawn(UNSAVED_CHANGES_TITLE));

  // Undone back to the saved version: Quit asks nothing.
  Modals n;
  n.dirty(n.a);
  // An empty result means the undo succeeded; the node is then back at its saved version and no
  // longer dirty.
  ASSERT_EQ(n.app.undo(n.a), std::nullopt);
  n.frame({.close_all = false, .quit = true, .quit_asked = true});
  EXPECT_TRUE(n.requests.quit);
  EXPECT_FALSE(n.app.pending_close);
}

TEST(UnsavedChanges, QuitWhileCloseAllAsksKeepsThatPromptAndAPromptWithNothingLeftGoesAhead) {
  Modals m;
  m.dirty(m.a);
  m.frame({.close_all = true, .quit = false, .quit_asked = false});
  // Quit arrives while Close All is waiting: the quit is taken back, but the waiting request is
  // not replaced by one for the viewer.
  m.frame({.close_all = false, .quit = true, .quit_asked = true});
  EXPECT_FALSE(m.requests.quit);
  EXPECT_EQ(m.app.pending_close, (CloseRequest{CloseRequest::What::All, {}}));
  // The change undone while the prompt shows: nothing would be lost, so Close All goes ahead.
  ASSERT_EQ(m.app.undo(m.a), std::nullopt);
  m.rows();
  // One frame without input is enough, because the empty prompt goes ahead before any window is
  // drawn.
  m.frame();
  EXPECT_FALSE(m.app.pending_close);
  EXPECT_TRUE(m.app.nodes.empty());
}

TEST(LoadDemoData, TheCountStaysWithinItsBoundsAndLoadAddsTheNode) {
  Modals m;
  m.app.demo_prompt_open = true;
  // Each pair is the count set and the count kept after one drawn frame; merely drawing the dialog
  // brings it into 1 to 100000. The last value is above the largest signed 32-bit number.
  for (const auto& [asked, kept] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
           {0, 1}, {1, 1}, {999, 999}, {100000, 100000}, {100001, 100000}, {4000000000u, 100000}}) {
    m.app.demo_point_count = asked;
    m.frame();
    EXPECT_EQ(m.app.demo_point_count, kept) << asked;
  }
  // Dragging far to the left stops at 1, far to the right at 100000.
  m.app.demo_point_count = 50;
  m.settle();
  const widgets::Record* field = m.find("##demo_points");
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->window, "Load Demo Data");
  const ImVec2 at(field->rect.x + 5, field->rect.y + field->rect.height / 2);
  // The full pointer travel in pixels, far beyond what either bound needs. It is split into 20
  // moves, so the steps are -200 and 2000 pixels per frame.
  for (const float to : {-4000.0f, 40000.0f}) {
    m.gui.move_pointer(at);
    // A frame with the pointer resting on the field comes before the press, so that the field is
    // already hovered when the button goes down.
    m.frame();
    m.gui.press(true);
    m.frame();
    for (int i = 1; i <= 20; ++i) {
      m.gui.move_pointer(ImVec2(at.x + to * i / 20, at.y));
      m.frame();
    }
    m.gui.press(false);
    m.frame();
    EXPECT_EQ(m.app.demo_point_count, to < 0 ? 1u : 100000u);
  }
  m.app.demo_point_count = 300;
  m.click("Load");
  EXPECT_FALSE(m.app.demo_prompt_open);
  ASSERT_EQ(m.app.nodes.size(), 3u);
  const scene::SceneNode& demo = m.app.nodes.back();
  EXPECT_EQ(demo.label, "demo");
  // Demo data has no file behind it.
  EXPECT_FALSE(demo.path);
  EXPECT_EQ(demo.recon().point_count(), 300u);
  // Appending the node also selects it.
  EXPECT_EQ(m.app.selected_recon, demo.id);
  EXPECT_EQ(m.last_row().text, "Loaded demo data");
  EXPECT_FALSE(m.last_row().failed);

  m.app.demo_prompt_open = true;
  m.click("Cancel");
  EXPECT_FALSE(m.app.demo_prompt_open);
  m.app.demo_prompt_open = true;
  m.close_window(LOAD_DEMO_TITLE);
  EXPECT_FALSE(m.app.demo_prompt_open);
  // Still a, b and the one demo: neither Cancel nor the close button added a node.
  EXPECT_EQ(m.app.nodes.size(), 3u);
}

TEST(RefitSpline, ApplyPassesTheDomainOnlyWhenItMovedAndTheCloseButtonChangesNothing) {
  Modals m;
  const auto id = m.app.append_node(state::SceneNode::from_path("/data/four.zuvo", vyo_explorer::testing::four_cameras()));
  // The camera is first switched to a spline model, so that there is a domain to read and a spline
  // to refit.
  state::edits::switch_camera_model::SwitchCameraModelRequest to_spline;
  to_spline.camera_model = "ORVANE_PINHOLE";
  to_spline.coeff_count = 8;
  ASSERT_TRUE(m.app.switch_camera_model(id, to_spline).has_value());
  const auto domain = [&] {
    // Reads the domain of camera 0 from the current version on each call, so it follows every
    // refit.
    return *orvane_core::camera::refit_intrinsics::spline_domain_deg(m.node(id).recon().image_table.cameras[0]);
  };
  const double start = domain();
  // Taken after the setup switch, so that only the versions made by the dialog are counted.
  const std::size_t versions = m.node(id).history.versions.size();

  // Moved by less than 1e-9 degrees: the domain is kept.
  m.app.open_refit_spline(id, 0);
  ASSERT_TRUE(m.app.refit_spline_prompt);
  // A difference of 1e-10 is below the threshold of 1e-9, so the request carries no domain and the
  // label says it was kept.
  m.app.refit_spline_prompt->domain_deg = start + 1e-10;
  m.click("Apply");
  EXPECT_FALSE(m.app.refit_spline_prompt);
  EXPECT_EQ(m.node(id).history.current_version().label,
            fmt::format("Refit spline of camera 0 of four: 8 coefficients kept, domain {:.1f}° kept", start));

  // Moved by more: the new domain goes along.
  m.app.open_refit_spline(id, 0);
  m.app.refit_spline_prompt->domain_deg = start - 5.0;
  m.click("Apply");
  EXPECT_NEAR(domain(), start - 5.0, 1e-6);
  // The "kept" of "8 coefficients kept" starts at index 49 of the label. Searching from 50 skips
  // it, so a match could only be the domain's.
  EXPECT_EQ(m.node(id).history.current_version().label.find("kept", 50), std::string::npos)
      << m.node(id).history.current_version().label;

  // Cancel and the title-bar button only close it.
  const std::size_t now = m.node(id).history.versions.size();
  // Each Apply added one version, the one that kept the domain included.
  EXPECT_EQ(now, versions + 2);
  m.app.open_refit_spline(id, 0);
  // The domain is now 5 degrees below `start`, so applying this value would make a new version;
  // the unchanged count at the end shows that it was not applied.
  m.app.refit_spline_prompt->domain_deg = start;
  m.click("Cancel");
  EXPECT_FALSE(m.app.refit_spline_prompt);
  m.app.open_refit_spline(id, 0);
  m.app.refit_spline_prompt->domain_deg = start;
  m.close_window(REFIT_SPLINE_TITLE);
  EXPECT_FALSE(m.app.refit_spline_prompt);
  EXPECT_EQ(m.node(id).history.versions.size(), now);
}

TEST(SaveAsMinimal, TheWorkspaceTextIsTrimmedAndBlanksRecordNoPath) {
  // Each pair is the text typed and the workspace path expected in the file: blanks alone, blanks
  // on both sides, and text with nothing to trim.
  for (const auto& [typed, recorded] : std::vector<std::pair<std::string, std::string>>{
           {"   ", ""}, {"  ../ws \t", "../ws"}, {".", "."}}) {
    Writable m;
    const fs::path target = m.dir.path / "c-minimal.zuvo";
    // The fields are the label, the target file, the workspace text, the node's id and whether the
    // text field should take the focus.
    m.app.save_minimal_prompt = state::SaveMinimalPrompt{"c", target, typed, m.c, true};
    m.settle();
    const widgets::Record* field = m.find("##workspace_path");
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->window, "Save As Minimal");
    EXPECT_NE(m.find("Writing a minimal copy of c to " + target.string() + "."), nullptr);
    m.click("Save");
    EXPECT_FALSE(m.app.save_minimal_prompt);
    // Loaded back from disk, so the check covers what was written and not just what the prompt
    // held.
    auto back = rc::load(target, orvane_progress::Progress::none());
    ASSERT_TRUE(back) << typed;
    EXPECT_EQ(back->metadata.workspace.relative_path, recorded) << "typed " << typed;
  }
  // Cancel and Escape write nothing.
  Writable m;
  const fs::path target = m.dir.path / "none.zuvo";
  m.app.save_minimal_prompt = state::SaveMinimalPrompt{"c", target, "", m.c, true};
  m.click("Cancel");
  EXPECT_FALSE(m.app.save_minimal_prompt);
  m.app.save_minimal_prompt = state::SaveMinimalPrompt{"c", target, "", m.c, true};
  m.settle();
  m.press(KEY_ESCAPE);
  EXPECT_FALSE(m.app.save_minimal_prompt);
  // The target is shared by both prompts, so this one check covers Cancel as well as Escape.
  EXPECT_FALSE(fs::exists(target));
  // Dismissing the dialog leaves no row at all, neither a save nor a failure.
  EXPECT_EQ(m.rows(), Rows{});
}

TEST(SaveAsMinimal, EnterSavesOnlyAsTheKeyThatEndsTheFieldsEditing) {
  Writable m;
  const fs::path target = m.dir.path / "typed.zuvo";
  m.app.save_minimal_prompt = state::SaveMinimalPrompt{"c", target, "", m.c, true};
  m.settle();
  // The field took the focus on opening: typing goes into it.
  m.type("..");
  ASSERT_TRUE(m.app.save_minimal_prompt);
  EXPECT_EQ(m.app.save_minimal_prompt->workspace_path, "..");
  // The focus is asked for once: the flag is cleared when the field takes it, so later frames do
  // not seize it again.
  EXPECT_FALSE(m.app.save_minimal_prompt->request_focus);
  m.press(KEY_ENTER);
  EXPECT_FALSE(m.app.save_minimal_prompt);
  auto back = rc::load(target, orvane_progress::Progress::none());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->metadata.workspace.relative_path, "..");

  // Enter pressed while the field has no focus does nothing.
  const fs::path other = m.dir.path / "other.zuvo";
  // The last field is false this time, so the text field opens without the focus.
  m.app.save_minimal_prompt = state::SaveMinimalPrompt{"c", other, "", m.c, false};
  m.settle();
  m.press(KEY_ENTER);
  // The prompt is still waiting for an answer, unlike after the first Enter.
  EXPECT_TRUE(m.app.save_minimal_prompt);
  EXPECT_FALSE(fs::exists(other));
}

TEST(GoToPoint, ASubmittedQuerySelectsThePointAndShowsTheTrackView) {
  Modals m;
  // Hidden first, so that finding it open later proves the dialog opened it.
  m.app.hide_panel(dock::Tab::TrackView);
  m.app.select_recon(m.a);
  // Drops the rows of the setup steps, so that exactly two remain to check after the query.
  m.rows();
  m.app.open_goto_point();
  m.settle();
  // The field has the focus: typing and Enter submit.
  m.type("7");
  m.press(KEY_ENTER);
  EXPECT_EQ(m.app.selected_point, (state::PointRef{m.a, 7}));
  EXPECT_TRUE(dock::is_open(m.app.dock, dock::Tab::TrackView));
  EXPECT_FALSE(m.app.goto_point.open);
  EXPECT_EQ(m.app.goto_point.text, "7") << "success keeps the text";
  const Rows rows = m.rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].starts_with("selection: ")) << rows[0];
  EXPECT_EQ(rows[1], "layout: Opened Track View panel");

  // A full id names the node holding its content, whichever is selected; Go submits it.
  const auto other = m.app.append_node(state::SceneNode::from_path("/data/other.zuvo", rc::demo(31)));
  // Selects point 3 of the new node, from which opening the dialog then takes its text.
  m.app.select_point(other, 3);
  const std::string id = *point_ids::mint(*m.app.node(other), 3);
  m.app.open_goto_point();
  EXPECT_EQ(m.app.goto_point.text, id) << "prefilled from the selected point";
  // The selection moves to another node while the text stays, so the query has to be resolved by
  // the id and not by what is selected.
  m.app.select_point(m.a, 1);
  m.click("Go");
  EXPECT_EQ(m.app.selected_point, (state::PointRef{other, 3}));
}

}  // namespace
}  // namespace vyo_explorer::app::modals
