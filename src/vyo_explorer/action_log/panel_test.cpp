/*
 * Checks the panel in two ways: the flat row arithmetic directly on expansions, and the drawn
 * panel through a headless GUI. The GUI tests run a frame body inside a recording scope, look
 * widgets up in the registry by label or ID, and aim the pointer at the recorded rectangles. A
 * widget must therefore have been drawn once before it can be clicked, and effects that show()
 * applies after drawing need one more frame to be seen. The colour test goes further and reads
 * pixels from a rasterised frame.
 */
#include "vyo_explorer/action_log/panel.hpp"

#include <imgui_internal.h>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <vector>

#include "vyo_explorer/widgets/headless_gui.hpp"
#include "vyo_explorer/widgets/widgets.hpp"
#include "vyo_explorer/track_view/snapshot_test_support.hpp"

namespace vyo_explorer::action_log::panel {
namespace {

using namespace std::chrono_literals;
namespace ui = vyo_explorer::widgets;

// Rows are named from "stage 0" up, so tests can tell them apart by index; a count of zero gives
// an entry without a breakdown.
std::vector<Detail> stage_rows_of(int n) {
  std::vector<Detail> rows;
  for (int i = 0; i < n; ++i) rows.push_back(progress::phase_row("stage " + std::to_string(i), 1ms, 1, 0));
  return rows;
}

// A log with `n` plain entries, entry i holding `breakdown[i]` stage rows where given.
ActionLog log_with(std::size_t n, const std::vector<std::pair<std::size_t, int>>& breakdowns = {}) {
  // This level is global to spdlog and stays in force for tests that run later in the same
  // process.
  spdlog::set_level(spdlog::level::warn);
  ActionLog log(Clock::system(), TimeZone::fixed(0s));
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<Detail> details;
    for (const auto& [at, count] : breakdowns) {
      // If a position is listed twice, the later count replaces the earlier one.
      if (at == i) details = stage_rows_of(count);
    }
    log.record_done(Kind::Edit, std::chrono::steady_clock::now(), "entry " + std::to_string(i), details);
  }
  return log;
}

// The rectangle comes from the frame that was recorded, so the point is right only while the
// layout has not moved since.
ImVec2 centre(const ui::Record& r) {
  return ImVec2(r.rect.x + r.rect.width / 2, r.rect.y + r.rect.height / 2);
}

// Covers each branch of locate(): rows before any expansion, an expanded entry's own row, its
// breakdown rows, plain rows between and after expansions, and the row past the end.
TEST(ActionLogPanel, FlatRowsMapThroughTheExpansions) {
  // Entries 2 and 5 unfolded, with 3 and 4 breakdown rows.
  ActionLog log = log_with(8, {{2, 3}, {5, 4}, {6, 0}});
  // Given out of order on purpose to the check below: the results must still come back ascending.
  // Entry 6 has no stages and 999 matches no entry.
  log.expanded = {log.entries()[5].revision, log.entries()[2].revision, log.entries()[6].revision, 999};
  const auto ex = expansions(log);
  ASSERT_EQ(ex.size(), 2u);  // no rows for entry 6, none for an unknown revision
  EXPECT_EQ(ex[0].entry, 2u);
  EXPECT_EQ(ex[1].entry, 5u);
  // Entry 5 is pushed down by the three rows under entry 2: 5 + 3 = 8.
  EXPECT_EQ(ex[1].row, 8u);
  EXPECT_EQ(ex[1].before, 3u);
  const std::vector<FlatRow> expected = {
      {0, {}}, {1, {}}, {2, {}}, {2, 0}, {2, 1}, {2, 2},  {3, {}}, {4, {}},
      {5, {}}, {5, 0},  {5, 1},  {5, 2}, {5, 3}, {6, {}}, {7, {}},
  };
  // 8 entries and 3 + 4 breakdown rows make 15 flat rows.
  ASSERT_EQ(flat_row_count(ex, 8), expected.size());
  for (std::size_t r = 0; r < expected.size(); ++r) EXPECT_EQ(locate(ex, 8, r), expected[r]) << r;
  EXPECT_EQ(locate(ex, 8, expected.size()), std::nullopt);
}

TEST(ActionLogPanel, RowNineIsEntrySixAfterThreeStagesAtRowFive) {
  ActionLog log = log_with(10, {{5, 3}});
  log.expanded = {log.entries()[5].revision};
  const auto ex = expansions(log);
  EXPECT_EQ(locate(ex, 10, 5), (FlatRow{5, {}}));
  // Breakdown rows count from zero just below their entry, so row 6 is detail 0 and row 8 is
  // detail 2.
  for (std::size_t r = 6; r <= 8; ++r) EXPECT_EQ(locate(ex, 10, r), (FlatRow{5, r - 6})) << r;
  // Past the expansion its three rows are taken off again: 9 - 3 = 6.
  EXPECT_EQ(locate(ex, 10, 9), (FlatRow{6, {}}));
  // 10 entries and 3 breakdown rows fill rows 0 to 12, which makes 13 the first row past the end.
  EXPECT_EQ(locate(ex, 10, 13), std::nullopt);
  // Without expansions a row is its entry.
  EXPECT_EQ(locate({}, 10, 7), (FlatRow{7, {}}));
  EXPECT_EQ(locate({}, 10, 10), std::nullopt);
}

// The hover texts are spelled out here instead of using the panel's constants, so a change of
// wording has to be made in both places.
TEST(ActionLogPanel, ToolbarHoverTextsReadBack) {
  vyo_explorer::widgets::HeadlessGui gui;
  ui::Registry registry;
  ActionLog log = log_with(2);
  // One frame is enough, as the test only reads what was recorded and clicks nothing.
  gui.frame([&] {
    ui::RecordingScope recording(registry);
    toolbar(log);
  });
  struct Case {
    const char* label;
    ui::Role role;
    const char* hover;
  };
  for (const Case& c :
       {Case{"Clear", ui::Role::Button, "Empty the log. This also clears the viewport status line."},
        Case{"Copy", ui::Role::Button, "Put the whole log on the clipboard as plain text"},
        Case{"Latest", ui::Role::Button, "Scroll to the newest entry"},
        Case{"Detailed timing", ui::Role::Checkbox,
             "Record the finer stages inside each operation.\nTakes effect on the next operation: nothing "
             "already recorded is re-timed."}}) {
    const ui::Record* r = registry.find(c.label);
    ASSERT_NE(r, nullptr) << c.label;
    EXPECT_EQ(r->role, c.role);
    EXPECT_EQ(r->hover, c.hover);
    EXPECT_TRUE(r->enabled);
  }
  // Left to right on one line.
  EXPECT_LT(registry.find("Clear")->rect.x, registry.find("Copy")->rect.x);
  EXPECT_LT(registry.find("Copy")->rect.x, registry.find("Latest")->rect.x);
  EXPECT_LT(registry.find("Latest")->rect.x, registry.find("Detailed timing")->rect.x);
  // An equal height shows that no control wrapped onto a second line at the default window size.
  EXPECT_EQ(registry.find("Clear")->rect.y, registry.find("Detailed timing")->rect.y);
}

TEST(ActionLogPanel, CopyPutsTheLogOnTheClipboard) {
  vyo_explorer::widgets::HeadlessGui gui;
  ui::Registry registry;
  ActionLog log = log_with(3);
  ToolbarRequests requests;
  const auto body = [&] {
    ui::RecordingScope recording(registry);
    requests = toolbar(log);
  };
  // This frame only lays out the toolbar, so that the click below has a recorded rectangle to aim
  // at.
  gui.frame(body);
  gui.click(centre(*registry.find("Copy")), body);
  // Asserted and not merely expected, because building a std::string from a null pointer is
  // undefined.
  ASSERT_NE(ImGui::GetClipboardText(), nullptr);
  // Copying leaves the log unchanged, so its text can be built again for the comparison.
  EXPECT_EQ(std::string(ImGui::GetClipboardText()), log.to_clipboard_text());
  EXPECT_NE(log.to_clipboard_text().find("entry 2"), std::string::npos);
}

TEST(ActionLogPanel, CopyGoesThroughThePlatformClipboardHook) {
  vyo_explorer::widgets::HeadlessGui gui;
  ui::Registry registry;
  ActionLog log = log_with(2);
  log.fail(Kind::Edit, "That image is no longer in the reconstruction.");
  // Static, because the hook is a plain function pointer and its lambda cannot capture a local.
  static std::vector<std::string> copies;
  // A static keeps its contents when the test is repeated in one process.
  copies.clear();
  ImGui::GetIO().SetClipboardTextFn = [](void*, const char* text) { copies.emplace_back(text); };
  const auto body = [&] {
    ui::RecordingScope recording(registry);
    show(log);
  };
  gui.frame(body);
  gui.click(centre(*registry.find("Copy")), body);
  // Exactly one call: the frames before and after the press must not copy again.
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0], log.to_clipboard_text());
  EXPECT_NE(copies[0].find("That image is no longer in the reconstruction."), std::string::npos);
  // Nothing else puts text there.
  gui.click(centre(*registry.find("Latest")), body);
  EXPECT_EQ(copies.size(), 1u);
}

TEST(ActionLogPanel, TooltipsShowWhileHovered) {
  vyo_explorer::widgets::HeadlessGui gui;
  ui::Registry registry;
  // One entry over the limit of 10,000, so that the "(1 dropped)" label is drawn and can be
  // hovered.
  ActionLog log = log_with(10'001);
  const auto body = [&] {
    ui::RecordingScope recording(registry);
    show(log);
  };
  gui.frame(body);
  for (const char* label : {"(1 dropped)", "Clear", "Detailed timing"}) {
    const ui::Record* r = registry.find(label);
    ASSERT_NE(r, nullptr) << label;
    gui.hover(centre(*r), body);
    // Looked up again, since the hovered state belongs to the frames drawn after r was fetched.
    EXPECT_TRUE(registry.find(label)->hovered) << label;
    // Dear ImGui's tooltip window is up.
    ImGuiWindow* tip = ImGui::FindWindowByName("##Tooltip_00");
    ASSERT_NE(tip, nullptr) << label;
    // Active tells of the current frame and WasActive of the one before, so the check does not
    // depend on where in the frame cycle hover() stops.
    EXPECT_TRUE(tip->Active || tip->WasActive) << label;
  }
}

// Walks one log through unfolding, folding, the timing switch and clearing. Each step relies on
// the state the one before it left, so their order matters.
TEST(ActionLogPanel, PanelClearsSwitchesTimingAndUnfoldsOnClick) {
  vyo_explorer::widgets::HeadlessGui gui;
  ui::Registry registry;
  ActionLog log = log_with(3, {{1, 2}});
  Outcome outcome;
  const auto body = [&] {
    ui::RecordingScope recording(registry);
    outcome = show(log);
  };
  gui.frame(body);
  EXPECT_EQ(registry.find("3 entries")->role, ui::Role::Label);
  // Only the entry with a breakdown senses clicks.
  const std::string folded = "##entry" + std::to_string(log.entries()[1].revision);
  ASSERT_NE(registry.find(folded), nullptr);
  EXPECT_TRUE(registry.find(folded)->enabled);
  EXPECT_FALSE(registry.find("##entry" + std::to_string(log.entries()[0].revision))->enabled);
  // Checks only the kind and the text, because the time before them comes from the system clock.
  EXPECT_NE(registry.find(folded)->hover.find("  Edit\nentry 1"), std::string::npos);

  gui.click(centre(*registry.find(folded)), body);
  EXPECT_TRUE(log.expanded.contains(log.entries()[1].revision));
  // show() toggles the entry after its list is drawn, so the breakdown rows first appear in the
  // next frame.
  gui.frame(body);
  // Its two stages and the elsewhere row are drawn under it.
  const std::string first_detail = "##detail" + std::to_string(log.entries()[1].revision) + ".0";
  ASSERT_NE(registry.find(first_detail), nullptr);
  // The recorded value is the row's whole text, indent included; a stage at the top level has no
  // leading blanks.
  EXPECT_EQ(registry.find(first_detail)->value, ui::Value(std::string("stage 0")));
  EXPECT_GT(registry.find(first_detail)->rect.y, registry.find(folded)->rect.y);
  gui.click(centre(*registry.find(folded)), body);
  // The second click on the same row takes the revision out of the set again.
  EXPECT_TRUE(log.expanded.empty());

  gui.click(centre(*registry.find("Detailed timing")), body);
  EXPECT_TRUE(log.detailed_timing());
  // The switch writes its own entry, which is why show() must set it only when the checkbox has
  // changed.
  EXPECT_EQ(log.entries().back().text, "Detailed timing on");
  gui.click(centre(*registry.find("Clear")), body);
  // outcome holds only the latest frame's result, so this has to be read before another frame runs
  // and replaces it.
  EXPECT_TRUE(outcome.cleared);
  EXPECT_TRUE(log.entries().empty());
  // The header is drawn before the toolbar clears the log, so the new count needs a further frame.
  gui.frame(body);
  EXPECT_NE(registry.find("0 entries"), nullptr);
}

TEST(ActionLogPanel, EntryHoverNamesTheZoneAndTheKind) {
  vyo_explorer::widgets::HeadlessGui gui;
  ui::Registry registry;
  ActionLog log(Clock::system(), TimeZone::fixed(-3h - 30min));
  // The time is 01:00 UTC on 2 January. Three and a half hours less is 21:30 on 1 January, so the
  // expected hover shows that the date shifts along with the time.
  log.record_at(WallTime(std::chrono::sys_days(std::chrono::year(2025) / 1 / 2)) + 1h,
                Kind::query("get_scene"), std::nullopt, false, "Answered get_scene");
  gui.frame([&] {
    ui::RecordingScope recording(registry);
    show(log);
  });
  // The first entry of a new log has revision 1.
  const ui::Record* row = registry.find("##entry1");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->hover, "2025-01-01 21:30:00 -03:30  get_scene\nAnswered get_scene");
  EXPECT_EQ(row->value, ui::Value(std::string("Answered get_scene")));
}

TEST(ActionLogPanel, HeaderCountsEntriesAndDropped) {
  EXPECT_EQ(entry_count_text(1), "1 entry");
  EXPECT_EQ(entry_count_text(2), "2 entries");
  EXPECT_EQ(entry_count_text(0), "0 entries");
  vyo_explorer::widgets::HeadlessGui gui;
  ui::Registry registry;
  // Two entries over the limit: 10,000 are kept and two are counted as dropped.
  ActionLog log = log_with(10'002);
  gui.frame([&] {
    ui::RecordingScope recording(registry);
    show(log);
  });
  EXPECT_NE(registry.find("10000 entries"), nullptr);
  const ui::Record* dropped = registry.find("(2 dropped)");
  ASSERT_NE(dropped, nullptr);
  EXPECT_EQ(dropped->hover, "The log keeps the most recent 10000 entries.");

  // Clear: no entries, no dropped label, and revisions go on counting.
  const std::uint64_t last = log.last_revision();
  const auto body = [&] {
    ui::RecordingScope recording(registry);
    show(log);
  };
  gui.click(centre(*registry.find("Clear")), body);
  gui.frame(body);
  EXPECT_NE(registry.find("0 entries"), nullptr);
  // Searches each recorded label for the word and not for one exact text, so a leftover label with
  // another count would also be caught.
  for (const auto& r : registry.records()) EXPECT_EQ(r.label.find("dropped"), std::string::npos) << r.label;
  log.record(Kind::View, "after");
  // Revisions are not used again after clearing. Rows are identified and unfolded by revision, so
  // a reused number could pass an old entry's state on to a new one.
  EXPECT_EQ(log.entries().back().revision, last + 1);
  gui.frame(body);
  EXPECT_NE(registry.find("1 entry"), nullptr);
}

TEST(ActionLogPanel, OnlyVisibleRowsAreDrawnAndLatestReachesTheEnd) {
  vyo_explorer::widgets::HeadlessGui gui(ImVec2(800, 400));
  ui::Registry registry;
  // Breakdowns near the start and at the very end put expansions both far above the view and
  // inside it.
  ActionLog log = log_with(5'000, {{4'999, 3}, {10, 3}});
  log.expanded = {log.entries()[10].revision, log.entries()[4'999].revision};
  const auto body = [&] {
    ui::RecordingScope recording(registry);
    show(log);
  };
  gui.frame(body);
  // A scroll request takes effect in the frame after it is made, so the list reaches the end only
  // in this second frame.
  gui.frame(body);
  std::size_t rows_drawn = 0;
  for (const auto& r : registry.records()) rows_drawn += r.role == ui::Role::Row ? 1 : 0;
  EXPECT_GT(rows_drawn, 0u);
  // A loose bound: 400 points hold far fewer than 100 text lines, while drawing the whole list
  // would record over 5,000 rows.
  EXPECT_LT(rows_drawn, 100u);
  // The list follows new entries: the newest one and its breakdown are in view.
  const std::string newest = "##detail" + std::to_string(log.entries()[4'999].revision) + ".2";
  // Index 2 is the last of the three stages and so the last flat row of the list.
  EXPECT_NE(registry.find(newest), nullptr);
  const std::string first = "##entry" + std::to_string(log.entries()[0].revision);
  EXPECT_EQ(registry.find(first), nullptr);

  // Scrolled away from the end, the list stays put as entries arrive; Latest brings the newest back.
  gui.move_pointer(centre(*registry.find(newest)));
  // The wheel acts on the window under the pointer, which was placed over the list just before.
  // Positive steps scroll up, away from the end.
  for (int i = 0; i < 4; ++i) {
    gui.wheel(5);
    gui.frame(body);
  }
  log.record(Kind::View, "newest");
  const std::string added = "##entry" + std::to_string(log.entries().back().revision);
  // Two frames, so that a wrongly requested scroll to the end would have had time to take effect.
  gui.frame(body);
  gui.frame(body);
  EXPECT_EQ(registry.find(added), nullptr);
  gui.click(centre(*registry.find("Latest")), body);
  // "Latest" sets its scroll target during the click, and the rows at that position are drawn in
  // the frame after.
  gui.frame(body);
  EXPECT_NE(registry.find(added), nullptr);
}

// The brightest pixel of a box of the picture: where a glyph covers its pixel fully, the text colour.
std::array<int, 3> brightest(const orvane_core::camera::image::ImageU8& image, int x0, int x1, int y0, int y1) {
  std::array<int, 3> best{0, 0, 0};
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      const auto p = track_view::testing::pixel(image, x, y);
      // Compares the sum of the three channels, which finds text only if it is brighter than what
      // lies behind it. An empty box gives black.
      if (p[0] + p[1] + p[2] > best[0] + best[1] + best[2]) best = {p[0], p[1], p[2]};
    }
  }
  return best;
}

// Adding a half rounds to the nearest byte: 0.6 gives 153.5, cut to 153, and 0.95 gives 242.75,
// cut to 242.
std::array<int, 3> bytes_of(const ImVec4& c) {
  return {static_cast<int>(c.x * 255 + 0.5f), static_cast<int>(c.y * 255 + 0.5f), static_cast<int>(c.z * 255 + 0.5f)};
}

TEST(ActionLogPanel, RowsAreDrawnInTheirActorsAndOutcomesColours) {
  vyo_explorer::widgets::HeadlessGui gui(ImVec2(900, 300));
  // Makes Dear ImGui build anti-aliased lines from plain geometry instead of sampling lines baked
  // into the font atlas.
  ImGui::GetStyle().AntiAliasedLinesUseTex = false;
  ui::Registry registry;
  ActionLog log(Clock::system(), TimeZone::fixed(0s));
  log.record(Kind::Edit, "Deleted point pt3d_1");
  log.fail(Kind::Edit, "That image is no longer in the reconstruction.");
  {
    // Entries recorded while this object lives are credited to Mcp, so the braces mark exactly
    // which two rows that covers.
    const ActingAs mcp(log, Actor::Mcp);
    log.record_at(WallTime(std::chrono::sys_days(std::chrono::year(2025) / 1 / 2)), Kind::query("get_scene"),
                  std::nullopt, false, "Answered get_scene");
    log.record(Kind::Edit, "Deleted point pt3d_2");
  }
  log.record_as(Actor::Viewer, Kind::Session, "Started VyO Explorer");
  gui.frame([&] {
    ui::RecordingScope recording(registry);
    show(log);
  });
  const auto picture = track_view::testing::rasterize(ImGui::GetDrawData(), nullptr, {0, 0, 0});
  const RowColours colours = RowColours::from_style();
  struct Expect {
    ImVec4 actor, text;
  };
  // In recording order: a plain edit, a failure, a query by Mcp, an edit by Mcp and an entry by
  // the viewer. The third and fourth share an actor but differ in colour, because a query is weak
  // whoever made it.
  const std::vector<Expect> expected = {{colours.normal, colours.normal}, {colours.normal, colours.error},
                                        {colours.weak, colours.weak},     {colours.link, colours.normal},
                                        {colours.weak, colours.normal}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const ui::Record* row = registry.find("##entry" + std::to_string(log.entries()[i].revision));
    ASSERT_NE(row, nullptr) << i;
    const int y0 = static_cast<int>(row->rect.y), y1 = static_cast<int>(row->rect.y + row->rect.height);
    const int x = static_cast<int>(row->rect.x);
    // The offsets repeat the panel's column widths: the actor column starts at 14 + 76 = 90 and
    // ends at 90 + 62 = 152. If those widths change, these numbers must follow.
    const auto actor = brightest(picture, x + 90, x + 152, y0, y1);
    // The text starts after the took column, at 152 + 64 = 216.
    const auto text = brightest(picture, x + 216, static_cast<int>(row->rect.x + row->rect.width), y0, y1);
    for (int k = 0; k < 3; ++k) {
      // The margin of 12 allows for glyphs that cover no pixel completely and so stay a little
      // darker than their colour.
      EXPECT_NEAR(actor[k], bytes_of(expected[i].actor)[k], 12) << "row " << i << " actor channel " << k;
      EXPECT_NEAR(text[k], bytes_of(expected[i].text)[k], 12) << "row " << i << " text channel " << k;
    }
  }
}

}  // namespace
}  // namespace vyo_explorer::action_log::panel
