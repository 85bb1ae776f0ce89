#include "vyo_explorer/widgets/widgets.hpp"

#include <gtest/gtest.h>
#include <cctype>
#include <imgui_internal.h>

#include "vyo_explorer/widgets/fitted.hpp"
#include "vyo_explorer/widgets/headless_gui.hpp"

namespace vyo_explorer::widgets {
namespace {

ImVec2 centre_of(const Record& r) {
  return ImVec2(r.rect.x + r.rect.width / 2, r.rect.y + r.rect.height / 2);
}

// Whether a tooltip window was drawn in the latest frame.
bool tooltip_shown() {
  const ImGuiWindow* w = ImGui::FindWindowByName("##Tooltip_00");
  return w != nullptr && w->Active;
}

TEST(Widgets, EachControlRecordsWhatItShowed) {
  HeadlessGui gui;
  Registry registry;
  bool on = true;
  float size = 2.5f;
  int count = 7;
  std::string path = "a.zuvo";
  gui.frame([&] {
    RecordingScope recording(registry);
    button("Clear", {.hover = "Empty the log."});
    checkbox("Detailed timing##toolbar", on);
    label("3 entries", {.weak = true});
    drag_float("Point size", size, 0.1f, 0.5f, 20.0f, "%.1f", {.enabled = false});
    drag_int("Points", count, 1.0f, 1, 100000);
    text_input("##path", path);
  });
  const auto& r = registry.records();
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(r[0].role, Role::Button);
  EXPECT_EQ(r[0].label, "Clear");
  EXPECT_EQ(r[0].hover, "Empty the log.");
  EXPECT_TRUE(r[0].enabled);
  EXPECT_EQ(r[1].name, "Detailed timing##toolbar");
  EXPECT_EQ(r[1].label, "Detailed timing");
  EXPECT_EQ(r[1].value, Value(true));
  EXPECT_EQ(r[2].role, Role::Label);
  EXPECT_EQ(r[2].value, Value(std::string("3 entries")));
  EXPECT_EQ(r[3].value, Value(2.5));
  EXPECT_FALSE(r[3].enabled);
  EXPECT_EQ(r[4].value, Value(std::int64_t{7}));
  EXPECT_EQ(r[5].value, Value(std::string("a.zuvo")));
  EXPECT_EQ(r[5].label, "");
  for (std::size_t i = 0; i < r.size(); ++i) {
    EXPECT_GT(r[i].rect.width, 0.0f) << i;
    EXPECT_GT(r[i].rect.height, 0.0f) << i;
    if (i > 0) {
      EXPECT_GT(r[i].rect.y, r[i - 1].rect.y) << i;  // one control a line
    }
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(r[i].id, r[j].id);
  }
  EXPECT_EQ(registry.find("Detailed timing"), &r[1]);
  EXPECT_EQ(registry.find("##path"), &r[5]);
  EXPECT_EQ(registry.find("Missing"), nullptr);

  // Each pass starts afresh, and nothing is recorded without a registry.
  gui.frame([&] {
    RecordingScope recording(registry);
    button("Only");
  });
  EXPECT_EQ(registry.records().size(), 1u);
  gui.frame([&] { button("Unrecorded"); });
  EXPECT_EQ(registry.records().size(), 1u);
  EXPECT_EQ(current_registry(), nullptr);
}

TEST(Widgets, NestedRecordingScopesRestoreTheOuterRegistry) {
  Registry outer, inner;
  {
    RecordingScope a(outer);
    {
      RecordingScope b(inner);
      EXPECT_EQ(current_registry(), &inner);
    }
    EXPECT_EQ(current_registry(), &outer);
  }
  EXPECT_EQ(current_registry(), nullptr);
}

TEST(Widgets, ClicksReachEnabledControlsOnly) {
  for (const bool enabled : {true, false}) {
    HeadlessGui gui;
    Registry registry;
    int clicks = 0;
    bool on = false;
    const auto body = [&] {
      RecordingScope recording(registry);
      if (button("Cancel", {.hover = "Ask the operation to stop.", .enabled = enabled}).clicked) ++clicks;
      checkbox("Patches", on, {.enabled = enabled});
    };
    gui.frame(body);
    gui.click(centre_of(*registry.find("Cancel")), body);
    EXPECT_EQ(clicks, enabled ? 1 : 0);
    gui.click(centre_of(*registry.find("Patches")), body);
    EXPECT_EQ(on, enabled);
  }
}

TEST(Widgets, HoverTextShowsAlsoOnDisabledControls) {
  for (const bool enabled : {true, false}) {
    HeadlessGui gui;
    Registry registry;
    const auto body = [&] {
      RecordingScope recording(registry);
      button("Copy", {.hover = "Put the whole log on the clipboard as plain text", .enabled = enabled});
      button("Plain");
    };
    gui.frame(body);
    EXPECT_FALSE(registry.find("Copy")->hovered);
    EXPECT_FALSE(tooltip_shown());
    gui.hover(centre_of(*registry.find("Copy")), body);
    EXPECT_TRUE(registry.find("Copy")->hovered);
    EXPECT_FALSE(registry.find("Plain")->hovered);
    EXPECT_TRUE(tooltip_shown());
    // A control without hover text shows no tooltip.
    gui.hover(centre_of(*registry.find("Plain")), body);
    EXPECT_TRUE(registry.find("Plain")->hovered);
    EXPECT_FALSE(tooltip_shown());
  }
}

TEST(Widgets, DisabledMenuEntriesExplainThemselves) {
  HeadlessGui gui;
  Registry registry;
  int saved = 0, undone = 0;
  const auto body = [&] {
    RecordingScope recording(registry);
    if (menu_item("Save", "Ctrl+S").clicked) ++saved;
    if (menu_item("Undo", "Ctrl+Z", false, {.hover = "Nothing to undo.", .enabled = false}).clicked) ++undone;
  };
  gui.frame(body);
  const Record* undo = registry.find("Undo");
  ASSERT_NE(undo, nullptr);
  EXPECT_EQ(undo->role, Role::MenuItem);
  EXPECT_FALSE(undo->enabled);
  EXPECT_EQ(undo->hover, "Nothing to undo.");
  EXPECT_EQ(undo->window, "host");
  gui.click(centre_of(*registry.find("Save")), body);
  gui.click(centre_of(*registry.find("Undo")), body);
  EXPECT_EQ(saved, 1);
  EXPECT_EQ(undone, 0);
  EXPECT_TRUE(registry.find("Undo")->hovered);
  EXPECT_TRUE(tooltip_shown());
}

TEST(Widgets, DraggingReportsChangesAndItsEnd) {
  HeadlessGui gui;
  Registry registry;
  float value = 1.0f;
  Response last;
  std::vector<Response> seen;
  const auto body = [&] {
    RecordingScope recording(registry);
    last = drag_float("Frustum size", value, 0.01f, 0.0f, 10.0f);
    seen.push_back(last);
  };
  gui.frame(body);
  const ImVec2 at = centre_of(*registry.find("Frustum size"));
  gui.move_pointer(at);
  gui.frame(body);
  gui.press(true);
  gui.frame(body);
  for (int i = 1; i <= 5; ++i) {
    gui.move_pointer(ImVec2(at.x + 10.0f * static_cast<float>(i), at.y));
    gui.frame(body);
  }
  EXPECT_GT(value, 1.0f);
  bool changed_while_held = false;
  for (const Response& r : seen)
    changed_while_held = changed_while_held || (r.changed && r.active && r.user_change());
  EXPECT_TRUE(changed_while_held);
  EXPECT_FALSE(last.drag_ended);
  gui.press(false);
  gui.frame(body);
  EXPECT_TRUE(last.drag_ended);
  EXPECT_FALSE(last.active);
  EXPECT_EQ(registry.find("Frustum size")->value, Value(static_cast<double>(value)));
}

// A row's count stays whole after its words, which give way first; a one-word name is shortened in its
// middle beside it while enough of the name is left; with no room for that the row keeps its name and
// the count gives way.
TEST(FittedText, ARowKeepsItsNameBeforeItsCountAndNeitherIsCut) {
  HeadlessGui gui(ImVec2(300, 300));
  gui.frame([&] {
    const auto w = [](std::string_view t) { return ImGui::CalcTextSize(t.data(), t.data() + t.size()).x; };
    const std::string id = "pt3d_e211e5f0a9c3_2396";
    const std::string shortened = elide_to_fit(id, w("pt3d_e21\u2026_2396"));
    struct Case {
      std::string_view text, kept;
      float width;
      std::string shown;
    };
    const Case cases[] = {
        {"Camera Intrinsics", "(1)", w("Camera Intrinsics (1)"), "Camera Intrinsics (1)"},
        {"Camera Intrinsics", "(1)", w("Camera Intrinsics (1)") - 1, "Camera \u2026 (1)"},
        {"Camera Intrinsics", "(1)", w("Camera \u2026 (1)") - 1, "Camera \u2026"},
        // Its first word whole before a word cut in its middle; that only where not even the word fits.
        {"Camera Intrinsics", "(1)", w("Camera \u2026") - 1, "Camera\u2026"},
        {"Camera Intrinsics", "(1)", w("Camera\u2026") - 1, elide_to_fit("Camera Intrinsics", w("Camera\u2026") - 1)},
        {"Points", "(4,745 \u00b7 3 at \u221e)", w("Points (4,745 \u2026"), "Points"},
        {"Points", "(4,745 \u00b7 3 at \u221e)", w("Points"), "Points"},
        {id, "3 in", w(id + " 3 in"), id + " 3 in"},
        {id, "3 in", w(shortened + " 3 in"), shortened + " 3 in"},
        {id, "3 in", w("pt3d_e2\u2026"), elide_to_fit(id, w("pt3d_e2\u2026"))},
    };
    for (const Case& c : cases) {
      EXPECT_EQ(fit_words_keeping(c.text, c.kept, c.width), c.shown) << c.text << " " << c.kept << " at " << c.width;
    }
  });
}

// A sentence shortened in its middle loses whole words there, so that no word or number shows cut, at
// every width; a text with no whole word to keep is cut between its characters.
TEST(FittedText, ASentenceShortenedInItsMiddleKeepsItsWordsWhole) {
  HeadlessGui gui(ImVec2(300, 300));
  gui.frame([&] {
    const auto w = [](std::string_view t) { return ImGui::CalcTextSize(t.data(), t.data() + t.size()).x; };
    const std::string line = "Opened scene from /tmp/texts-window-27777/scene.zuvo";
    // A dot joins the letters about it: the file's name is one word.
    const auto letter = [&](std::size_t at) {
      const auto alnum = [&](std::size_t i) { return std::isalnum(static_cast<unsigned char>(line[i])) != 0; };
      return alnum(at) || (line[at] == '.' && at > 0 && at + 1 < line.size() && alnum(at - 1) && alnum(at + 1));
    };
    EXPECT_EQ(elide_between_words(line, w(line)), line);
    int shortened = 0;
    for (float width = w("Opened \u2026"); width < w(line); width += 1.0f) {
      const std::string shown = elide_between_words(line, width);
      const std::size_t cut = shown.find("\u2026");
      ASSERT_NE(cut, std::string::npos) << width;
      const std::string head = shown.substr(0, cut), tail = shown.substr(cut + 3);
      EXPECT_LE(w(shown), width) << shown;
      EXPECT_TRUE(line.starts_with(head) && line.ends_with(tail)) << shown;
      // Each side of the cut ends where a word of the line ends.
      const std::size_t tail_at = line.size() - tail.size();
      EXPECT_FALSE(!head.empty() && letter(head.size() - 1) && letter(head.size())) << shown;
      EXPECT_FALSE(!tail.empty() && letter(tail_at) && letter(tail_at - 1)) << shown;
      shortened += head.size() + tail.size() > 0 ? 1 : 0;
    }
    EXPECT_GT(shortened, 0);
    // Where the file's name no longer fits after the cut, its extension does not stand for it: the room
    // goes to the words before.
    EXPECT_EQ(elide_between_words(line, w("Opened scene \u2026")), "Opened scene \u2026");
    EXPECT_EQ(elide_between_words(line, w("Opened \u2026scene.zuvo")), "Opened \u2026scene.zuvo");
    const std::string word = "abcdefghijklmnop";
    EXPECT_EQ(elide_between_words(word, w("abc\u2026nop")), elide_to_fit(word, w("abc\u2026nop")));
  });
}

}  // namespace
}  // namespace vyo_explorer::widgets
