/*
 * Checks how a saved layout reaches the dock state and the window: from a file through
 * load_layout_file, as an arrangement through apply_layout, and as a whole document through
 * apply_window_layout. The tests compare arrangements by turning the dock state back into a
 * Layout, and see window effects through a fake host and the WindowRecord that observe_window
 * fills. A recurring rule is that a refused document leaves both dock and window as they were. The
 * later tests follow the restore geometry, the size and place a maximized window comes back to,
 * including on a host that answers late.
 */
#include "vyo_explorer/layout/layout_application.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <fstream>
#include <string>
#include <unistd.h>

#include "vyo_explorer/dock/placement.hpp"
#include "vyo_explorer/window/fake_window_host.hpp"

namespace vyo_explorer::dock {
namespace {

using action_log::ActionLog;
using layout::Layout;
using layout::LayoutNode;
using layout::WindowLayout;
using window::FakeWindowHost;
using window::WindowState;
using D = layout::SplitDirection;

// Builds a log with a fixed zero offset, so the machine's time zone plays no part. The level set
// here is spdlog's global one, so it stays at warn for the tests that run afterwards in the same
// process.
ActionLog application_log() {
  spdlog::set_level(spdlog::level::warn);
  return ActionLog(action_log::Clock::system(), action_log::TimeZone::fixed(std::chrono::seconds(0)));
}

// A scratch folder of this test process, removed with the fixture.
class LayoutFiles : public ::testing::Test {
 protected:
  // The process id in the name keeps test processes that run at the same time out of each other's
  // folder. TearDown deletes the whole tree, so nothing a test writes here outlives it.
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("layout_files_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // The stream is a temporary, destroyed at the end of its statement, so the text is flushed and
  // the file closed before the path is handed out. Binary mode keeps the bytes as given.
  std::filesystem::path write(const std::string& name, const std::string& text) const {
    const auto path = dir / name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::filesystem::path dir;
};

// An arrangement that differs from the default one, with one floating window next to the main
// tree. Starting from it lets a test tell "left alone" from "reset to the default".
Layout custom_arrangement() {
  Layout l{LayoutNode::split(D::TopBottom, 0.25f, LayoutNode::leaf({Tab::ActionLog, Tab::Scene}, Tab::Scene),
                             LayoutNode::leaf({Tab::Viewer3D})),
           {}};
  l.windows.push_back({LayoutNode::leaf({Tab::TrackView}), layout::LayoutRect{10, 20, 300, 200}});
  return l;
}

// Starts the loading state from the default layout while the file holds another, so the final
// equality can only come from the load.
TEST_F(LayoutFiles, ASavedLayoutRoundTripsThroughAFile) {
  ActionLog log = application_log();
  FakeWindowHost host;
  WindowRecord record;
  DockState saved = custom_arrangement().to_dock();
  // Adds a panel that custom_arrangement lacks, so the saved dock is one changed after its layout
  // was applied. The call also takes the log, which is why the load's row is read below with
  // back().
  show_panel(saved, log, Tab::EditHistory);
  WindowLayout document;
  document.layout = Layout::from_dock(saved);
  const auto path = write("saved.json", document.to_json());

  DockState state = Layout::default_layout().to_dock();
  load_layout_file(state, record, log, host, path);
  EXPECT_EQ(Layout::from_dock(state), Layout::from_dock(saved));
  EXPECT_EQ(log.entries().back().text, "Loaded layout from " + path.string());
  EXPECT_FALSE(log.entries().back().failed);
  // Nothing was asked of the window, so it was not touched.
  EXPECT_TRUE(host.calls.empty());
}

// Runs each bad document on a fresh log, host, record and dock, so that one case's row or failure
// flag can't satisfy the next.
TEST_F(LayoutFiles, ABadFileWritesOneFailedRowAndChangesNothing) {
  struct Case {
    std::string name;
    std::optional<std::string> text;  // none: the file does not exist
    std::string why;
    // False only for the case whose document is well formed but asks for a window state with no
    // window there to take it.
    bool has_window = true;
  };
  const std::vector<Case> cases = {
      {"missing.json", std::nullopt, "No such file or directory"},
      {"prose.json", "this is not json", "not valid JSON: "},
      {"twice.json", R"({"layout": {"main": {"tabs": ["scene", "scene"]}}})", "layout"},
      {"old.json", R"({"vyo_explorer_layout": 1})", "Layout version 1 is not one this viewer reads (2)"},
      {"window.json", R"({"window": {"state": "maximized"}, "layout": "default"})",
       "window: This viewer has no window to read or change — the window tools need a running viewer.", false},
  };
  for (const Case& c : cases) {
    ActionLog log = application_log();
    FakeWindowHost host;
    host.has_window = c.has_window;
    WindowRecord record;
    DockState state = custom_arrangement().to_dock();
    // Taken from the dock rather than from custom_arrangement itself, so both sides of the later
    // comparison have gone through the same conversion.
    const Layout before = Layout::from_dock(state);
    // Without text the path is formed but no file is written, which is what makes the missing-file
    // case.
    const auto path = c.text ? write(c.name, *c.text) : dir / c.name;
    load_layout_file(state, record, log, host, path);
    EXPECT_EQ(Layout::from_dock(state), before) << c.name;
    // An ASSERT, because the next line indexes the first entry and must not run on an empty log.
    ASSERT_EQ(log.entries().size(), 1u) << c.name;
    const auto& row = log.entries()[0];
    EXPECT_TRUE(row.failed) << c.name;
    EXPECT_EQ(row.kind.tag(), action_log::Kind::Layout);
    const std::string head = "Load layout from " + path.string() + ": ";
    // substr shortens to what is there, so a row shorter than the head fails the comparison
    // instead of throwing.
    EXPECT_EQ(row.text.substr(0, head.size()), head) << row.text;
    // The search starts after the head because the path could match by itself: the scratch
    // folder's name contains "layout", the very word expected for twice.json.
    EXPECT_NE(row.text.find(c.why, head.size()), std::string::npos) << row.text;
    EXPECT_TRUE(log.failed_user_action);
    EXPECT_EQ(host.state, WindowState::Normal);
  }
}

// A split fraction of 1.5 lies outside the open range 0 to 1, so the arrangement is refused with a
// path under "layout" and the dock keeps the default.
TEST(LayoutApplication, ApplyLayoutValidatesFirst) {
  DockState state = Layout::default_layout().to_dock();
  Layout bad{LayoutNode::split(D::LeftRight, 1.5f, LayoutNode::leaf({Tab::Scene}), LayoutNode::leaf({Tab::Viewer3D})),
             {}};
  const auto refused = apply_layout(state, bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().path.substr(0, 6), "layout");
  EXPECT_EQ(Layout::from_dock(state), Layout::default_layout());
  ASSERT_TRUE(apply_layout(state, custom_arrangement()));
  // The expected side also passes through to_dock, so whatever that conversion changes is changed
  // on both sides.
  EXPECT_EQ(Layout::from_dock(state), Layout::from_dock(custom_arrangement().to_dock()));
  // One surface for the main tree and one for the floating window.
  EXPECT_EQ(state.surfaces.size(), 2u);
}

// Observes one host three times, as normal, maximized and gone. Only the normal observation sets
// the restore geometry.
TEST(LayoutApplication, ObservingKeepsTheNormalGeometryToComeBackTo) {
  FakeWindowHost host({window::MonitorInfo{}}, 0);
  host.positionable = true;
  host.position = {40, 50};
  WindowRecord record;
  observe_window(record, host);
  ASSERT_TRUE(record.observed);
  // The host was given a monitor, yet the cached observation holds an empty list and just the
  // window's current monitor.
  EXPECT_TRUE(record.observed->monitors.empty());
  EXPECT_TRUE(record.observed->monitor);
  EXPECT_EQ(record.restore, (RestoreGeometry{{{40, 50}}, {800, 600}}));
  // Maximized: the cached observation follows, the restore geometry stays.
  host.state = WindowState::Maximized;
  host.inner_size = {1920, 1080};
  observe_window(record, host);
  EXPECT_EQ(record.observed->state, WindowState::Maximized);
  EXPECT_EQ(record.restore, (RestoreGeometry{{{40, 50}}, {800, 600}}));
  // No window: the observation goes, the restore geometry stays.
  host.has_window = false;
  observe_window(record, host);
  EXPECT_FALSE(record.observed);
  EXPECT_TRUE(record.restore);
}

// While maximized, an asked size can't show at once, so it is kept in the restore geometry and the
// state stays maximized.
TEST(LayoutApplication, ASizeAskedOfAMaximizedWindowBecomesItsRestoreSize) {
  FakeWindowHost host;
  host.state = WindowState::Maximized;
  WindowRecord record;
  observe_window(record, host);
  EXPECT_FALSE(record.restore);
  DockState state = custom_arrangement().to_dock();
  WindowLayout document;
  document.window.emplace().inner_size = std::array<std::uint32_t, 2>{1024, 700};
  const auto applied = apply_window_layout(state, record, host, document);
  ASSERT_TRUE(applied) << applied.error().message();
  ASSERT_TRUE(*applied);
  EXPECT_EQ((*applied)->change.inner_size, (std::array<std::uint32_t, 2>{1024, 700}));
  EXPECT_EQ(host.state, WindowState::Maximized);
  // The document named no position and none was known before, so the position stays empty.
  EXPECT_EQ(record.restore, (RestoreGeometry{std::nullopt, {1024, 700}}));
  // The arrangement was left alone.
  EXPECT_EQ(Layout::from_dock(state), Layout::from_dock(custom_arrangement().to_dock()));

  // A later change keeps what it does not name; "default" restores the stock grid.
  document.window.emplace().inner_size = std::array<std::uint32_t, 2>{900, 650};
  document.layout = layout::StockArrangement{};
  ASSERT_TRUE(apply_window_layout(state, record, host, document));
  EXPECT_EQ(record.restore, (RestoreGeometry{std::nullopt, {900, 650}}));
  EXPECT_EQ(Layout::from_dock(state), Layout::default_layout());

  // A document asking nothing of the window gives no change and does not touch it.
  host.calls.clear();
  // Two layers are checked: the outer result says the document was accepted, the empty optional
  // inside says no window change was made.
  const auto nothing = apply_window_layout(state, record, host, WindowLayout{});
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
  EXPECT_TRUE(host.calls.empty());
}

// A window system that carries out requests a few observations late: after a maximized window is
// resized, it shows the old size in the normal state first, then the window maximized again.
class LaggingHost final : public window::WindowHost {
 public:
  void set_state(WindowState s) override { inner.set_state(s); }
  std::expected<void, std::string> set_outer_position(std::int32_t x, std::int32_t y) override {
    return inner.set_outer_position(x, y);
  }
  // Starts the countdown that observe works off; the other requests pass through without lag.
  void set_inner_size(std::uint32_t w, std::uint32_t h) override {
    inner.set_inner_size(w, h);
    lag = frames_of_lag;
  }
  void focus() override { inner.focus(); }
  // With frames_of_lag 6, the countdown after each decrement reads 5, 4, 3, reported as maximized,
  // then 2, 1, 0, reported as normal. All six show 1920 by 1061; the seventh call shows the inner
  // host unchanged.
  std::optional<window::WindowObservation> observe() override {
    auto o = inner.observe();
    if (o && lag > 0) {
      --lag;
      o->state = lag >= frames_of_lag / 2 ? WindowState::Maximized : WindowState::Normal;
      o->inner_size = {1920, 1061};
    }
    return o;
  }
  FakeWindowHost inner;
  int frames_of_lag = 6;
  int lag = 0;
};

TEST(LayoutApplication, TheNormalFramesOfAnUnmaximizeOnTheWayDoNotReplaceTheAskedSize) {
  for (const int frames_of_lag : {0, 2, 6, 40}) {
    SCOPED_TRACE(frames_of_lag);
    LaggingHost host;
    host.frames_of_lag = frames_of_lag;
    host.inner.state = WindowState::Maximized;
    host.inner.inner_size = {1920, 1061};
    WindowRecord record;
    // Differs from both the asked 900 by 650 and the lagging 1920 by 1061, so a wrong restore size
    // shows where it came from.
    record.restore = RestoreGeometry{std::nullopt, {1280, 720}};
    observe_window(record, host);
    DockState state = custom_arrangement().to_dock();
    WindowLayout document;
    document.window.emplace().inner_size = std::array<std::uint32_t, 2>{900, 650};
    ASSERT_TRUE(apply_window_layout(state, record, host, document));
    // The frames that follow, until the window shows maximized again and after.
    for (int frame = 0; frame < frames_of_lag + 5; ++frame) observe_window(record, host);
    ASSERT_EQ(record.observed->state, WindowState::Maximized);
    EXPECT_EQ(record.restore, (RestoreGeometry{std::nullopt, {900, 650}}));
    // Restored, the window comes back at the asked size; resized in the normal state, it is followed
    // again.
    host.inner.state = WindowState::Normal;
    observe_window(record, host);
    EXPECT_EQ(record.restore, (RestoreGeometry{std::nullopt, {900, 650}}));
    host.inner.inner_size = {1000, 700};
    observe_window(record, host);
    EXPECT_EQ(record.restore, (RestoreGeometry{std::nullopt, {1000, 700}}));
  }
}

// The fullscreen request is valid by itself; the scene panel listed twice is what refuses the
// document. The arrangement therefore has to be checked before the host is asked for anything.
TEST(LayoutApplication, AnInvalidArrangementStopsTheWindowChangeToo) {
  FakeWindowHost host;
  WindowRecord record;
  DockState state = custom_arrangement().to_dock();
  WindowLayout document;
  document.window.emplace().state = WindowState::Fullscreen;
  document.layout = Layout{LayoutNode::leaf({Tab::Scene, Tab::Scene}), {}};
  EXPECT_FALSE(apply_window_layout(state, record, host, document));
  EXPECT_EQ(host.state, WindowState::Normal);
  EXPECT_EQ(Layout::from_dock(state), Layout::from_dock(custom_arrangement().to_dock()));
}

}  // namespace
}  // namespace vyo_explorer::dock
