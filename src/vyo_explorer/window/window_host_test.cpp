/*
 * Checks WindowHost::apply and the monitor functions, mostly through a fake host that records the
 * operations it receives as text in `calls`. The expected lists therefore fix the order of the
 * steps as well as their arguments, while the fake's fields show the resulting state. Tests set
 * the fake's switches before calling apply, because its first observe already depends on them. The
 * last test needs no host and passes rectangles straight to monitor_holding_centre.
 */
#include "vyo_explorer/window/window_host.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vyo_explorer/window/fake_window_host.hpp"

namespace vyo_explorer::window {
namespace {

using Calls = std::vector<std::string>;

// The top edge is at y 0 and the height is 1080, so tests lay screens side by side through x
// alone: one at 0 with width 1920 covers x 0 to 1919, and the next starts at 1920.
MonitorInfo screen(const char* name, std::int32_t x, std::uint32_t w) {
  return MonitorInfo{std::string(name), {x, 0}, {w, 1080}, 1.0};
}

// Index 1 makes "right" the current monitor.
FakeWindowHost host_in(WindowState state) {
  FakeWindowHost host({screen("left", 0, 1920), screen("right", 1920, 2560)}, 1);
  host.state = state;
  return host;
}

// Every list begins with `observe`, even when nothing is asked. In the move, size and focus case
// the window starts minimized, so it goes to normal, is moved and sized, returns to minimized and
// only then gets focus.
TEST(WindowHostApply, CallOrders) {
  struct Case {
    const char* name;
    WindowState before;
    bool positionable;
    WindowChange change;
    Calls calls;
    WindowState after;
  };
  WindowChange minimize;
  minimize.state = WindowState::Minimized;
  WindowChange resize;
  resize.inner_size = std::array<std::uint32_t, 2>{640, 480};
  WindowChange focus_only;
  focus_only.focus = true;
  WindowChange move_and_size;
  move_and_size.outer_position = std::array<std::int32_t, 2>{10, 20};
  move_and_size.inner_size = std::array<std::uint32_t, 2>{800, 600};
  move_and_size.focus = true;
  // Copied from the change above, so it keeps the position and size; focus is cleared, so no
  // `focus` call ends its list.
  WindowChange move_then_maximize = move_and_size;
  move_then_maximize.focus = false;
  move_then_maximize.state = WindowState::Maximized;

  const std::vector<Case> cases = {
      {"only a state of minimized",
       WindowState::Normal,
       false,
       minimize,
       {"observe", "set_state(minimized)"},
       WindowState::Minimized},
      {"a size on a maximized window",
       WindowState::Maximized,
       false,
       resize,
       {"observe", "set_state(normal)", "set_inner_size(640, 480)", "set_state(maximized)"},
       WindowState::Maximized},
      {"a size on a normal window",
       WindowState::Normal,
       false,
       resize,
       {"observe", "set_state(normal)", "set_inner_size(640, 480)"},
       WindowState::Normal},
      {"a size on a fullscreen window",
       WindowState::Fullscreen,
       false,
       resize,
       {"observe", "set_state(normal)", "set_inner_size(640, 480)", "set_state(fullscreen)"},
       WindowState::Fullscreen},
      {"only focus", WindowState::Minimized, false, focus_only, {"observe", "focus"}, WindowState::Minimized},
      {"move, size and focus",
       WindowState::Minimized,
       true,
       move_and_size,
       {"observe", "set_state(normal)", "set_outer_position(10, 20)", "set_inner_size(800, 600)",
        "set_state(minimized)", "focus"},
       WindowState::Minimized},
      {"a named state wins over the observed one",
       WindowState::Fullscreen,
       true,
       move_then_maximize,
       {"observe", "set_state(normal)", "set_outer_position(10, 20)", "set_inner_size(800, 600)",
        "set_state(maximized)"},
       WindowState::Maximized},
      {"nothing asked", WindowState::Maximized, false, WindowChange{}, {"observe"}, WindowState::Maximized},
  };
  for (const Case& c : cases) {
    // A fresh host for each case keeps recorded calls and state from leaking into the next.
    FakeWindowHost host = host_in(c.before);
    host.positionable = c.positionable;
    EXPECT_TRUE(host.apply(c.change)) << c.name;
    EXPECT_EQ(host.calls, c.calls) << c.name;
    EXPECT_EQ(host.state, c.after) << c.name;
  }
}

// The change asks for a move, size, state and focus together, so a call list holding only
// `observe` shows that the unknown position stops all of them. The fake reports no outer position
// unless `positionable` is set.
TEST(WindowHostApply, RefusesAMoveWithoutAnOuterPositionBeforeChangingAnything) {
  FakeWindowHost host = host_in(WindowState::Maximized);
  WindowChange change;
  change.outer_position = std::array<std::int32_t, 2>{10, 20};
  change.inner_size = std::array<std::uint32_t, 2>{800, 600};
  change.state = WindowState::Fullscreen;
  change.focus = true;
  auto result = host.apply(change);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "This platform does not let an application position its own window.");
  EXPECT_EQ(host.calls, Calls{"observe"});
  EXPECT_EQ(host.state, WindowState::Maximized);
  EXPECT_EQ(host.inner_size, (std::array<std::uint32_t, 2>{800, 600}));  // the fake's starting size
  EXPECT_FALSE(host.focused);
}

TEST(WindowHostApply, WithoutAWindow) {
  FakeWindowHost host = host_in(WindowState::Normal);
  host.has_window = false;
  WindowChange change;
  change.focus = true;
  auto result = host.apply(change);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "This viewer has no window to read or change — the window tools need a running viewer.");
  // Compared before the direct observe below, which uses the same recorded operation.
  EXPECT_EQ(host.calls, Calls{"observe"});
  EXPECT_EQ(host.observe(), std::nullopt);
}

TEST(WindowHostObserve, MonitorListPutsTheWindowsMonitorFirst) {
  FakeWindowHost host({screen("a", 0, 1920), screen("b", 1920, 2560), screen("c", 4480, 1280)}, 1);
  auto o = host.observe();
  ASSERT_TRUE(o);
  ASSERT_TRUE(o->monitor);
  EXPECT_EQ(o->monitor->name, "b");
  ASSERT_EQ(o->monitors.size(), 3u);
  // Only the current monitor moves to the front; "a" and "c" keep their relative order and "b" is
  // not repeated.
  EXPECT_EQ(o->monitors[0].name, "b");
  EXPECT_EQ(o->monitors[1].name, "a");
  EXPECT_EQ(o->monitors[2].name, "c");
  EXPECT_FALSE(o->outer_position);

  // A window whose monitor cannot be told still gives an observation, with every monitor listed.
  host.current_monitor.reset();
  o = host.observe();
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->monitor);
  ASSERT_EQ(o->monitors.size(), 3u);
  EXPECT_EQ(o->monitors[0].name, "a");
}

TEST(WindowHostObserve, MonitorHoldingTheCentre) {
  const std::vector<MonitorInfo> monitors = {screen("a", 0, 1920), screen("b", 1920, 2560)};
  // Most of this window lies on "b", but its centre (1900, 400) is on "a".
  EXPECT_EQ(monitor_holding_centre(monitors, {1500, 100}, {800, 600}), 0u);
  EXPECT_EQ(monitor_holding_centre(monitors, {1600, 100}, {800, 600}), 1u);  // centre at x 2000
  EXPECT_EQ(monitor_holding_centre(monitors, {1520, 0}, {800, 600}), 1u);    // centre on the edge x 1920
  // Centre x is -900 + 400 = -500, left of both screens.
  EXPECT_EQ(monitor_holding_centre(monitors, {-900, 0}, {800, 600}), std::nullopt);
  // Centre y is 2000 + 300 = 2300, below the 1080 rows of both screens.
  EXPECT_EQ(monitor_holding_centre(monitors, {0, 2000}, {800, 600}), std::nullopt);
}

}  // namespace
}  // namespace vyo_explorer::window
