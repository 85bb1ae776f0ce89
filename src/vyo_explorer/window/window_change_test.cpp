/*
 * Checks reading, writing, fitting and wording of WindowChange without opening a window. Two
 * helpers parse JSON text and read it at the path "window": one yields the error text for the
 * table of faults, the other the change for value checks. The fitting tests build their monitors
 * by hand, with numbers chosen so that a particular branch of fit_to_monitor decides the result.
 */
#include "vyo_explorer/window/window_change.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvane_archive_io/json_reader.hpp"

namespace vyo_explorer::window {
namespace {

// The window member read from JSON text at the path "window": the error text, or "" when it reads.
std::string change_error(const std::string& text) {
  // The text must be valid JSON even in the failing cases; the faults under test are those found
  // by from_json, not by the parser.
  auto value = orvane_archive_io::parse_json_value(text);
  EXPECT_TRUE(value) << text;
  auto change = WindowChange::from_json(*value, "window");
  return change ? std::string() : change.error().message();
}

WindowChange read_change(const std::string& text) {
  auto value = orvane_archive_io::parse_json_value(text);
  auto change = WindowChange::from_json(*value, "window");
  // The streamed part is evaluated just when the expectation fails, so error() is not called on a
  // change that was read.
  EXPECT_TRUE(change) << text << ": " << change.error().message();
  return change ? *change : WindowChange{};
}

// These two lack a path because the cases put their own in front. The monitor text carries its
// path, since faults in the monitor's shape or pairs are all reported at "window.monitor".
const std::string two_whole = "must be two whole numbers";
const std::string two_positive = "must be two whole numbers greater than zero";
const std::string monitor_shape =
    "window.monitor: must be an object with \"position\" (two whole numbers) and \"size\" (two whole numbers "
    "greater than zero)";

TEST(WindowChangeJson, BoundsAndMessages) {
  struct Case {
    std::string text;
    std::string error;  // "" reads
  };
  // The numeric rows sit on both sides of each limit: -2147483647 reads and -2147483648 does not,
  // 4294967295 reads as a size and 4294967296 does not. 1.0 and 1e2 fail although their values are
  // whole, because the written form must be an integer. The row with "size" and "focus" shows the
  // key check running first.
  const std::vector<Case> cases = {
      {R"([])", "window: must be an object or null"},
      {R"({"size": [1, 2], "focus": true})", "window: unknown key \"size\""},
      {R"({"outer_position": [-2147483648, 0]})", "window.outer_position: " + two_whole},
      {R"({"outer_position": [-2147483647, 0]})", ""},
      {R"({"outer_position": [2147483647, 2147483647]})", ""},
      {R"({"outer_position": [0, 2147483648]})", "window.outer_position: " + two_whole},
      {R"({"outer_position": [1.0, 2]})", "window.outer_position: " + two_whole},
      {R"({"outer_position": [1e2, 2]})", "window.outer_position: " + two_whole},
      {R"({"outer_position": [1]})", "window.outer_position: " + two_whole},
      {R"({"outer_position": "1, 2"})", "window.outer_position: " + two_whole},
      {R"({"outer_position": null})", ""},
      {R"({"inner_size": [0, 10]})", "window.inner_size: " + two_positive},
      {R"({"inner_size": [10.0, 10]})", "window.inner_size: " + two_positive},
      {R"({"inner_size": [10, 10, 10]})", "window.inner_size: " + two_positive},
      {R"({"inner_size": [-5, 10]})", "window.inner_size: " + two_positive},
      {R"({"inner_size": [4294967295, 1]})", ""},
      {R"({"inner_size": [4294967296, 1]})", "window.inner_size: " + two_positive},
      {R"({"focus": false})", "window.focus: can only ask for the foreground; omit it to leave focus alone"},
      {R"({"focus": 1})", "window.focus: can only ask for the foreground; omit it to leave focus alone"},
      {R"({"focus": null})", ""},
      {R"({"state": 3})", "window.state: must be one of normal, maximized, minimized, fullscreen"},
      {R"({"state": "Maximized"})",
       "window.state: unknown window state \"Maximized\"; the states are normal, maximized, minimized, "
       "fullscreen"},
      {R"({"monitor": {"position": [0, 0], "size": [1920, 1080]}})",
       "window.monitor: has nothing to fit — send outer_position or inner_size with it"},
      {R"({"monitor": 5, "inner_size": [1, 1]})", monitor_shape},
      {R"({"monitor": {"position": [0, 0]}, "inner_size": [1, 1]})", monitor_shape},
      {R"({"monitor": {"position": [0, 0], "size": [0, 1]}, "inner_size": [1, 1]})", monitor_shape},
      {R"({"monitor": {"position": [0.5, 0], "size": [1, 1]}, "inner_size": [1, 1]})", monitor_shape},
      {R"({"monitor": {"position": [0, 0], "size": [1, 1], "dpi": 96}, "inner_size": [1, 1]})",
       "window.monitor: unknown key \"dpi\""},
      // Checks run in order: the state's fault wins over the later ones.
      {R"({"state": "tiny", "inner_size": [0, 0], "focus": false})",
       "window.state: unknown window state \"tiny\"; the states are normal, maximized, minimized, "
       "fullscreen"},
      {R"({"inner_size": [0, 0], "monitor": 1})", "window.inner_size: " + two_positive},
  };
  // Expectations rather than assertions, so one bad row does not hide the rest; the JSON text is
  // printed to tell which row failed.
  for (const Case& c : cases) EXPECT_EQ(change_error(c.text), c.error) << c.text;
}

TEST(WindowChangeJson, ReadsEverySetting) {
  // Negative coordinates are normal: a monitor to the left of the origin has its corner at a
  // negative x, here -1920.
  WindowChange c = read_change(R"({"state": "fullscreen", "outer_position": [-7, 8], "inner_size": [640, 480],
      "monitor": {"position": [-1920, 0], "size": [1920, 1200]}, "focus": true})");
  EXPECT_EQ(c.state, WindowState::Fullscreen);
  EXPECT_EQ(c.outer_position, (std::array<std::int32_t, 2>{-7, 8}));
  EXPECT_EQ(c.inner_size, (std::array<std::uint32_t, 2>{640, 480}));
  EXPECT_EQ(c.monitor, (MonitorRect{{-1920, 0}, {1920, 1200}}));
  EXPECT_TRUE(c.focus);
  // An empty object is a valid change that sets nothing, equal to a default-built one.
  EXPECT_EQ(read_change("{}"), WindowChange{});
}

TEST(WindowChangeJson, WriteJson) {
  std::string empty;
  // The level has no effect on an empty change, which stays on one line.
  WindowChange{}.write_json(empty, 1);
  EXPECT_EQ(empty, "{}");

  WindowChange normal;
  normal.state = WindowState::Normal;
  std::string out;
  // Level 1 stands for an object nested once: its member is indented by four blanks and its
  // closing brace by two.
  normal.write_json(out, 1);
  EXPECT_EQ(out, "{\n    \"state\": \"normal\"\n  }");

  WindowChange all;
  all.state = WindowState::Minimized;
  // The extreme values are still accepted by from_json, which the read-back at the end of this
  // test relies on.
  all.outer_position = std::array<std::int32_t, 2>{-2147483647, 5};
  all.inner_size = std::array<std::uint32_t, 2>{4294967295u, 1};
  all.monitor = MonitorRect{{3, -4}, {100, 200}};
  all.focus = true;  // never written
  // Starts non-empty to show that write_json appends and leaves earlier text alone.
  std::string text = "x";
  all.write_json(text, 0);
  EXPECT_EQ(text,
            "x{\n  \"state\": \"minimized\",\n  \"outer_position\": [-2147483647, 5],\n  \"inner_size\": "
            "[4294967295, 1],\n  \"monitor\": { \"position\": [3, -4], \"size\": [100, 200] }\n}");
  // What is written reads back (apart from focus).
  all.focus = false;
  // substr(1) drops the leading "x", leaving the JSON object alone for the parser.
  EXPECT_EQ(read_change(text.substr(1)), all);
}

// The name and scale factor are fixed because fit_to_monitor reads neither.
MonitorInfo monitor_at(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h) {
  return MonitorInfo{std::nullopt, {x, y}, {w, h}, 1.0};
}

TEST(WindowFit, ScalesOntoTheCurrentMonitor) {
  WindowChange c;
  c.outer_position = std::array<std::int32_t, 2>{100, 50};
  c.inner_size = std::array<std::uint32_t, 2>{960, 540};
  c.monitor = MonitorRect{{0, 0}, {1920, 1080}};
  c.state = WindowState::Maximized;
  c.focus = true;
  // Twice the recorded size on both axes, and placed to the right of it. The window's left edge at
  // 100 lies before 1920, so it is not inside this monitor and has to be scaled.
  const MonitorInfo big = monitor_at(1920, 0, 3840, 2160);
  const FittedChange fitted = fit_to_monitor(c, {big}, big);
  // x is (100 - 0) * 2 + 1920 = 2120 and y is (50 - 0) * 2 + 0 = 100; the new monitor's corner is
  // added after scaling.
  EXPECT_EQ(fitted.change.outer_position, (std::array<std::int32_t, 2>{2120, 100}));
  EXPECT_EQ(fitted.change.inner_size, (std::array<std::uint32_t, 2>{1920, 1080}));
  EXPECT_EQ(fitted.fitted_from, c.monitor);
  // State and focus pass through untouched, but the recorded monitor moves from the change to
  // fitted_from.
  EXPECT_FALSE(fitted.change.monitor);
  EXPECT_EQ(fitted.change.state, WindowState::Maximized);
  EXPECT_TRUE(fitted.change.focus);
}

TEST(WindowFit, KeepsTheRecordedGeometryWhenItStillFits) {
  WindowChange c;
  c.outer_position = std::array<std::int32_t, 2>{-300, 50};  // partly off the recorded monitor
  c.inner_size = std::array<std::uint32_t, 2>{960, 540};
  c.monitor = MonitorRect{{0, 0}, {1920, 1080}};
  // The expected result of the keep-as-is cases: the same geometry with the monitor removed.
  WindowChange unscaled = c;
  unscaled.monitor.reset();
  const MonitorInfo same = monitor_at(0, 0, 1920, 1080);
  // The window spans x from -300 to 660 and so lies outside this monitor, which starts at 1920.
  // The first two cases below therefore cannot pass through the "whole window inside" rule.
  const MonitorInfo other = monitor_at(1920, 0, 1280, 1024);

  // The recorded monitor is still there.
  EXPECT_EQ(fit_to_monitor(c, {other, same}, other), (FittedChange{unscaled, std::nullopt}));
  // No current monitor known.
  EXPECT_EQ(fit_to_monitor(c, {other}, std::nullopt), (FittedChange{unscaled, std::nullopt}));
  // No monitor recorded.
  WindowChange no_monitor = unscaled;
  // Leaves at the first check, before any monitor is compared.
  EXPECT_EQ(fit_to_monitor(no_monitor, {other}, other), (FittedChange{unscaled, std::nullopt}));
  // The whole window (edges included) lies on a present monitor.
  WindowChange inside = c;
  // The right edge is 2240 + 960 = 3200 and the bottom edge 484 + 540 = 1024, exactly the
  // monitor's own edges, so a strict comparison would fail here.
  inside.outer_position = std::array<std::int32_t, 2>{1920 + 320, 1024 - 540};
  inside.inner_size = std::array<std::uint32_t, 2>{960, 540};
  WindowChange inside_kept = inside;
  inside_kept.monitor.reset();
  EXPECT_EQ(fit_to_monitor(inside, {other}, other), (FittedChange{inside_kept, std::nullopt}));
}

TEST(WindowFit, RoundsHalvesAwayFromZeroAndClamps) {
  WindowChange c;
  // The -1 gives the telling half: -0.5 becomes -1 when halves go away from zero, but would become
  // 0 if they went to the even neighbour.
  c.outer_position = std::array<std::int32_t, 2>{1, -1};
  c.inner_size = std::array<std::uint32_t, 2>{1, 3};
  c.monitor = MonitorRect{{0, 0}, {2, 2}};
  const MonitorInfo current = monitor_at(10, 10, 3, 1);  // rx = 1.5, ry = 0.5
  const FittedChange f = fit_to_monitor(c, {current}, current);
  EXPECT_EQ(f.change.outer_position, (std::array<std::int32_t, 2>{10 + 2, 10 - 1}));  // 1.5 -> 2, -0.5 -> -1
  EXPECT_EQ(f.change.inner_size, (std::array<std::uint32_t, 2>{2, 2}));               // 1.5 -> 2, 1.5 -> 2

  // A monitor with no known video mode scales sizes to nothing, which is raised to 1.
  const MonitorInfo blank = monitor_at(0, 0, 0, 0);
  // Without a position the inside test is skipped, so the size goes straight to scaling: 800 * 0
  // and 600 * 0 are both 0 before being raised.
  WindowChange size_only;
  size_only.inner_size = std::array<std::uint32_t, 2>{800, 600};
  size_only.monitor = MonitorRect{{5, 5}, {1920, 1080}};
  EXPECT_EQ(fit_to_monitor(size_only, {blank}, blank).change.inner_size,
            (std::array<std::uint32_t, 2>{1, 1}));

  // Huge ratios clamp instead of wrapping.
  WindowChange far;
  far.outer_position = std::array<std::int32_t, 2>{2147483647, -2147483647};
  far.inner_size = std::array<std::uint32_t, 2>{4294967295u, 4294967295u};
  far.monitor = MonitorRect{{-2147483647, 2147483647}, {1, 1}};
  // The ratio is 4000000000 on both axes. The x offset of 4294967294 times that is clamped to
  // 2147483647, and adding 2147483000 would overflow 32 bits, so the sum is saturated again. y
  // runs into the lower limit in the same two steps.
  const MonitorInfo wide = monitor_at(2147483000, -2147483000, 4000000000u, 4000000000u);
  const FittedChange g = fit_to_monitor(far, {wide}, wide);
  EXPECT_EQ(g.change.outer_position, (std::array<std::int32_t, 2>{2147483647, -2147483648}));
  EXPECT_EQ(g.change.inner_size, (std::array<std::uint32_t, 2>{4294967295u, 4294967295u}));
}

TEST(WindowLogText, Sentences) {
  // Move, size and state together show the order of the parts and that the fitting note attaches
  // to the size, not to the state that follows.
  WindowChange full;
  full.outer_position = std::array<std::int32_t, 2>{10, 20};
  full.inner_size = std::array<std::uint32_t, 2>{800, 600};
  full.state = WindowState::Maximized;
  const MonitorRect from{{0, 0}, {2560, 1440}};
  EXPECT_EQ(full.log_text(from),
            "Moved window to (10, 20); resized window to 800×600, fitted from a 2560×1440 monitor; maximized "
            "window");

  WindowChange move_only;
  move_only.outer_position = std::array<std::int32_t, 2>{-5, 0};
  move_only.focus = true;
  // With no size set, the note attaches to the move and still comes before the focus part.
  EXPECT_EQ(move_only.log_text(from),
            "Moved window to (-5, 0), fitted from a 2560×1440 monitor; focused window");

  WindowChange state_only;
  state_only.state = WindowState::Fullscreen;
  EXPECT_EQ(state_only.log_text(from), "Made window fullscreen");  // nothing was fitted
  state_only.state = WindowState::Normal;
  EXPECT_EQ(state_only.log_text(std::nullopt), "Restored window");
  state_only.state = WindowState::Minimized;
  state_only.focus = true;
  EXPECT_EQ(state_only.log_text(std::nullopt), "Minimized window; focused window");
  // A monitor passed to an empty change must not produce a sentence by itself.
  EXPECT_EQ(WindowChange{}.log_text(from), "");
}

// The accented Latin, Greek and Cyrillic words start with two-byte characters and so cover the
// decoding as well as the mapping. "×2" guards the exemption of 0xD7, which would otherwise become
// 0xF7, the division sign. "9 Lives" shows that the first character counts, not the first letter.
TEST(WindowLogText, LowerTouchesOnlyTheFirstCharacter) {
  EXPECT_EQ(lower("Moved Window"), "moved Window");
  EXPECT_EQ(lower(""), "");
  EXPECT_EQ(lower("already"), "already");
  EXPECT_EQ(lower("Élan"), "élan");
  EXPECT_EQ(lower("Ωmega"), "ωmega");
  EXPECT_EQ(lower("Фото"), "фото");
  EXPECT_EQ(lower("×2"), "×2");
  EXPECT_EQ(lower("9 Lives"), "9 Lives");
}

// The joined list pins the order of the names as users see it in messages, and "Normal" pins that
// lookup is case-sensitive.
TEST(WindowStateNames, WireNames) {
  EXPECT_EQ(all_window_state_wire_names(), "normal, maximized, minimized, fullscreen");
  EXPECT_EQ(window_state_from_wire_name("minimized"), WindowState::Minimized);
  EXPECT_EQ(window_state_from_wire_name("Normal"), std::nullopt);
  EXPECT_EQ(wire_name(WindowState::Fullscreen), "fullscreen");
}

}  // namespace
}  // namespace vyo_explorer::window
