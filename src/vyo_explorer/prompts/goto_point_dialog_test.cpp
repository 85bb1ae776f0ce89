/*
 * Drives the Go to Point dialog through headless ImGui frames, with simulated keys, characters and
 * clicks, and reads the result from the dialog's own fields and from the registry of drawn
 * widgets. The `Dialog` fixture holds one node and redraws the dialog in each frame. Input takes
 * effect only when a frame is drawn, so the helpers draw the frames they need, and a position is
 * looked up after the window has settled.
 */
#include "vyo_explorer/state/goto_point_dialog.hpp"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "orvane_core/reconstruction/demo.hpp"
#include "vyo_explorer/widgets/headless_gui.hpp"
#include "vyo_explorer/widgets/widgets.hpp"

namespace vyo_explorer::goto_point {
namespace {

// Indexes into ImGui's KeysDown array. The constructor enters them in KeyMap so that ImGui knows
// which index stands for which key.
constexpr int KEY_ESCAPE = 256, KEY_ENTER = 257, KEY_HOME = 268;

using Found = std::optional<std::pair<scene::ReconId, std::uint32_t>>;

// One node "a" of 20 points, selected, and the dialog drawn in headless frames.
struct Dialog {
  // Declared first, so it exists before the constructor's body calls ImGui::GetIO() and outlives
  // the other members.
  vyo_explorer::widgets::HeadlessGui gui;
  vyo_explorer::widgets::Registry registry;
  std::vector<scene::SceneNode> nodes;
  GotoPointDialog dialog;
  std::optional<scene::ReconId> selected;
  Found found;  // what the last frames returned, if anything

  Dialog() {
    // Twenty points give the valid indexes 0 to 19, which the tests use as the boundary.
    nodes.push_back(scene::SceneNode::from_path("/data/a.zuvo", orvane_core::reconstruction::demo(20)));
    selected = nodes[0].id;
    ImGuiIO& io = ImGui::GetIO();
    io.KeyMap[ImGuiKey_Escape] = KEY_ESCAPE;
    io.KeyMap[ImGuiKey_Enter] = KEY_ENTER;
    io.KeyMap[ImGuiKey_Home] = KEY_HOME;
  }
  void body() {
    vyo_explorer::widgets::RecordingScope scope(registry);
    // An empty return does not overwrite `found`, so an answer given in one frame survives the
    // frames drawn after it.
    if (Found f = dialog.show(nodes, selected)) found = f;
  }
  void frame() { gui.frame([this] { body(); }); }
  // An auto-resized window needs a frame to learn its size, and a focus request takes effect a
  // frame later, so one frame would be too few.
  void settle() {
    for (int i = 0; i < 3; ++i) frame();
  }
  void open() {
    // As the model opens it.
    dialog.open = true;
    dialog.request_focus = true;
    dialog.cursor_to_end = true;
    dialog.error.reset();
  }
  const vyo_explorer::widgets::Record* find(std::string_view label) { return registry.find(label); }
  // Settles first so that the recorded rectangle is the current one, then clicks its centre. A
  // missing label ends only this helper, not the calling test.
  void click(std::string_view label) {
    settle();
    const vyo_explorer::widgets::Record* r = find(label);
    ASSERT_NE(r, nullptr) << label;
    gui.click(ImVec2(r->rect.x + r->rect.width / 2, r->rect.y + r->rect.height / 2), [this] { body(); });
    // Takes the pointer off the widget so that it does not stay hovered in later frames.
    gui.move_pointer(ImVec2(-1, -1));
  }
  void press(int key) {
    ImGuiIO& io = ImGui::GetIO();
    // ImGui reports a press when a key goes from up to down. The second frame, with the key up
    // again, lets the same key be pressed once more.
    io.KeysDown[key] = true;
    frame();
    io.KeysDown[key] = false;
    frame();
  }
  void type(std::string_view text) {
    // The characters wait in ImGui's input queue; the field that has the focus takes them all in
    // during the one frame.
    for (char ch : text) ImGui::GetIO().AddInputCharacter(static_cast<unsigned>(ch));
    frame();
  }
};

TEST(GotoPointDialog, DrawsItsFieldCentredAndGoWaitsForText) {
  Dialog d;
  d.frame();
  EXPECT_EQ(d.registry.records().size(), 0u) << "a closed dialog draws nothing";
  d.open();
  d.settle();
  const vyo_explorer::widgets::Record* field = d.find("##goto_point_text");
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->window, "Go to Point");
  EXPECT_EQ(field->role, vyo_explorer::widgets::Role::TextInput);
  EXPECT_FLOAT_EQ(field->rect.width, 280.0f);
  EXPECT_NE(d.find("Point index, or full ID with hash:"), nullptr);
  EXPECT_NE(d.find(GOTO_POINT_NOTE), nullptr);
  ImGuiWindow* w = ImGui::FindWindowByName("Go to Point");
  ASSERT_NE(w, nullptr);
  const ImVec2 centre = ImGui::GetMainViewport()->GetCenter();
  EXPECT_NEAR(w->Pos.x + w->Size.x / 2, centre.x, 1.0f);
  EXPECT_NEAR(w->Pos.y + w->Size.y / 2, centre.y, 1.0f);

  // Empty or blank text: Go is disabled and says why; Enter submits nothing.
  for (const char* text : {"", "   "}) {
    d.dialog.text = text;
    d.settle();
    const vyo_explorer::widgets::Record* go = d.find("Go");
    ASSERT_NE(go, nullptr);
    EXPECT_FALSE(go->enabled);
    EXPECT_EQ(go->hover, "Type a point index or ID first");
  }
  d.press(KEY_ENTER);
  EXPECT_FALSE(d.found);
  EXPECT_FALSE(d.dialog.error);
  d.dialog.text = "4";
  d.settle();
  EXPECT_TRUE(d.find("Go")->enabled);
  EXPECT_EQ(d.find("Go")->hover, "");
}

TEST(GotoPointDialog, ARefusalStaysUnderTheFieldUntilASuccessCloses) {
  Dialog d;
  d.open();
  // Nothing stands between the two underscores, so the hash is empty and the refusal quotes "".
  d.dialog.text = "pt3d__5";
  d.click("Go");
  EXPECT_FALSE(d.found);
  ASSERT_TRUE(d.dialog.open);
  const std::string hash_refusal =
      "\"\" is not a reconstruction hash \u2014 expected hex digits, as in pt3d_a1b2c3d4_12345.";
  EXPECT_EQ(d.dialog.error, hash_refusal);
  // The click's frame set the error after the window had been drawn, so further frames are needed
  // before the label is on record.
  d.settle();
  const vyo_explorer::widgets::Record* shown = d.find(hash_refusal);
  ASSERT_NE(shown, nullptr);
  EXPECT_GT(shown->rect.y, d.find("##goto_point_text")->rect.y) << "under the field";
  EXPECT_TRUE(ImGui::GetIO().WantTextInput) << "the focus went back into the field";

  // A field being edited keeps its own copy of the text; the tests change it from outside.
  ImGui::ClearActiveID();
  d.dialog.text = "20";
  d.click("Go");
  // 20 is one past the last index, and "a" is the node's name, from a.zuvo.
  EXPECT_EQ(d.dialog.error, "a has no point 20 \u2014 that index names no live point.");
  EXPECT_FALSE(d.found);

  ImGui::ClearActiveID();
  // Spaces around the hash and the number are accepted, and the text is kept exactly as typed even
  // after a success.
  d.dialog.text = "  # 19 ";
  d.click("Go");
  ASSERT_TRUE(d.found);
  EXPECT_EQ(*d.found, (std::pair{d.nodes[0].id, 19u}));
  EXPECT_FALSE(d.dialog.open);
  EXPECT_FALSE(d.dialog.error);
  EXPECT_EQ(d.dialog.text, "  # 19 ");
}

TEST(GotoPointDialog, CancelEscapeAndTheCloseButtonKeepTheTypedText) {
  Dialog d;
  d.open();
  d.dialog.text = "12";
  // Put in by hand to show that Cancel clears an old refusal.
  d.dialog.error = "earlier";
  d.click("Cancel");
  EXPECT_FALSE(d.dialog.open);
  EXPECT_FALSE(d.dialog.error);
  EXPECT_EQ(d.dialog.text, "12");

  // Reopened, the kept text is selected: what is typed replaces it, and more runs on after it. Then
  // Escape: the field would put back its starting text; the dialog keeps what was typed.
  d.open();
  d.settle();
  d.type("3");
  EXPECT_EQ(d.dialog.text, "3") << "the kept text was selected";
  d.type("4");
  EXPECT_EQ(d.dialog.text, "34");
  // In this frame the field restores the text it started with, "12", and show() then puts back
  // "34", the value from before the field was drawn.
  d.press(KEY_ESCAPE);
  EXPECT_FALSE(d.dialog.open);
  EXPECT_EQ(d.dialog.text, "34");
  EXPECT_FALSE(d.found);

  d.open();
  d.settle();
  ImGuiWindow* w = ImGui::FindWindowByName("Go to Point");
  ASSERT_NE(w, nullptr);
  const float size = ImGui::GetFontSize();
  const ImGuiStyle& style = ImGui::GetStyle();
  // The close button is a square of the font's size in the title bar's right corner, one frame
  // padding in from the edges; this is its centre.
  d.gui.click(ImVec2(w->Pos.x + w->Size.x - style.FramePadding.x - size / 2, w->Pos.y + style.FramePadding.y + size / 2),
              [&] { d.body(); });
  EXPECT_FALSE(d.dialog.open);
  EXPECT_FALSE(d.dialog.request_focus || d.dialog.cursor_to_end);
  EXPECT_EQ(d.dialog.text, "34");
}

TEST(GotoPointDialog, EnterSubmitsAsTheKeyThatEndsTheEditing) {
  Dialog d;
  d.open();
  d.settle();
  d.type("7");
  // Typing alone submits nothing. The answer comes in the frame where Enter ends the editing.
  EXPECT_FALSE(d.found);
  d.press(KEY_ENTER);
  ASSERT_TRUE(d.found);
  EXPECT_EQ(d.found->second, 7u);
  EXPECT_FALSE(d.dialog.open);
  d.frame();
  EXPECT_FALSE(ImGui::GetIO().WantTextInput) << "the field let the keyboard go";
}

}  // namespace
}  // namespace vyo_explorer::goto_point
