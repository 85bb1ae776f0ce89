/*
 * Draws the tab through `show` in a headless window and checks the records a RecordingScope
 * collects during the frame. Time comes from a hand-moved clock that the task's start, its
 * collector and the drawing call read alike, so expected texts such as "1.5 s elapsed" are exact.
 * Tests of the running view build a BackgroundTask without a worker and drive its collector or its
 * cancel flag directly; tests of the finished view fill a FinishedTask by hand. Records are looked
 * up by shown text with `registry.find` or by id prefix with `named`, and a click is aimed at the
 * centre of a recorded rectangle.
 */
#include "vyo_explorer/background/panel.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "vyo_explorer/widgets/headless_gui.hpp"
#include "vyo_explorer/widgets/widgets.hpp"

namespace vyo_explorer::background::panel {
namespace {

using namespace std::chrono_literals;
namespace ui = vyo_explorer::widgets;

// A clock the test moves by hand.
struct TestClock {
  // The instant is shared, so the function handed to a collector sees each later `*clock.now +=`.
  // It starts 1000 s past the epoch, which keeps it apart from the default `Instant{}`.
  std::shared_ptr<Instant> now = std::make_shared<Instant>(Instant{} + 1000s);
  std::function<Instant()> fn() const {
    return [n = now] { return *n; };
  }
};

// The sending half of the channel dies with `channel` on return, so the task's receiver has no
// counted sender left. That is enough for drawing, but such a task is not fit for a test that
// waits for a result. The start time is the clock's present value, so elapsed time counts from
// this call.
BackgroundTask task_of(const Operation& operation, const TestClock& clock) {
  auto channel = report_channel();
  return BackgroundTask{std::move(channel.second),
                        operation,
                        "demo-a",
                        std::nullopt,
                        *clock.now,
                        progress::Collector(false, clock.fn()),
                        std::make_shared<std::atomic<bool>>(false),
                        std::make_shared<std::atomic<bool>>(false),
                        1,
                        action_log::Actor::User,
                        std::nullopt, {}};
}

ImVec2 centre(const ui::Record& r) { return ImVec2(r.rect.x + r.rect.width / 2, r.rect.y + r.rect.height / 2); }

// Gives the first record whose id begins with `prefix`, or null when none does. A prefix such as
// "##phase1" would also match "##phase10", so with more than ten rows the order of the records
// decides which one comes back.
const ui::Record* named(const ui::Registry& registry, std::string_view prefix) {
  for (const auto& r : registry.records()) {
    if (r.name.starts_with(prefix)) return &r;
  }
  return nullptr;
}

// With neither a task nor a last run the tab leaves exactly one record, and it asks for no further
// frame because nothing on it moves.
TEST(BackgroundTaskPanel, NothingRunningWhenNoOperationHasRun) {
  vyo_explorer::widgets::HeadlessGui gui;
  ui::Registry registry;
  Outcome outcome;
  gui.frame([&] {
    ui::RecordingScope recording(registry);
    outcome = show(nullptr, nullptr, Instant{});
  });
  ASSERT_EQ(registry.records().size(), 1u);
  EXPECT_EQ(registry.records()[0].label, "Nothing running");
  EXPECT_FALSE(outcome.repaint_within);
}

TEST(BackgroundTaskPanel, RunningViewMovesWithTheClock) {
  vyo_explorer::widgets::HeadlessGui gui;
  ui::Registry registry;
  TestClock clock;
  // The phases below are opened on this task's own collector, so the view reads them without a
  // worker thread.
  BackgroundTask task = task_of(operations::RETRIANGULATE_ALL, clock);
  const auto body = [&] {
    ui::RecordingScope recording(registry);
    return show(&task, nullptr, *clock.now);
  };
  // A phase stays open as long as its object lives. Holding both by pointer lets the test end the
  // inner one with `reset()` while the outer one runs on. The inner phase is opened on the outer
  // one's child, which makes it row 1, indented by two blanks.
  auto outer = std::make_unique<orvane_progress::Phase>(task.collector.phase("retriangulate"));
  auto inner = std::make_unique<orvane_progress::Phase>(outer->child().phase("triangulate points"));
  *clock.now += 1500ms;
  Outcome outcome;
  gui.frame([&] { outcome = body(); });
  EXPECT_EQ(outcome.repaint_within, 100ms);
  EXPECT_NE(registry.find("Retriangulate all points"), nullptr);
  EXPECT_NE(registry.find("demo-a"), nullptr);
  EXPECT_NE(registry.find("1.5 s elapsed"), nullptr);
  // No fraction: a spinner and the innermost open phase.
  EXPECT_NE(named(registry, "##spinner"), nullptr);
  EXPECT_NE(registry.find("triangulate points"), nullptr);
  // Both phases are open: their rows carry the marker, and their times grow.
  const ui::Record* row = named(registry, "##phase1");
  ASSERT_NE(row, nullptr);
  // Both phases opened before the clock moved by 1500 ms, so the row's time equals the task's
  // elapsed time: 1.5 s here and 2.5 s after the next 1000 ms.
  EXPECT_EQ(row->value, ui::Value(std::string("  triangulate points  1.5 s \u25B6")));
  *clock.now += 1000ms;
  gui.frame([&] { outcome = body(); });
  EXPECT_EQ(named(registry, "##phase1")->value, ui::Value(std::string("  triangulate points  2.5 s \u25B6")));
  EXPECT_NE(registry.find("2.5 s elapsed"), nullptr);
  inner.reset();
  gui.frame([&] { outcome = body(); });
  // Ended: its final time, without the marker.
  const auto& ended = std::get<std::string>(named(registry, "##phase1")->value);
  EXPECT_TRUE(ended.starts_with("  triangulate points  ")) << ended;
  EXPECT_EQ(ended.find("\u25B6"), std::string::npos) << ended;
  EXPECT_EQ(registry.find("triangulate points"), nullptr);  // the spinner's name is the outer phase now
  EXPECT_NE(registry.find("retriangulate"), nullptr);

  // Cancel is enabled with its hover and sets the flag.
  const ui::Record* cancel = registry.find("Cancel");
  ASSERT_NE(cancel, nullptr);
  EXPECT_TRUE(cancel->enabled);
  EXPECT_EQ(cancel->hover, "Ask the operation to stop.");
  // The button reports the request only in the frame that sets the flag. Or-ing the outcomes keeps
  // that true value even if the click draws further frames after it.
  gui.click(centre(*cancel), [&] {
    const Outcome o = body();
    outcome.cancel_requested = outcome.cancel_requested || o.cancel_requested;
  });
  EXPECT_TRUE(outcome.cancel_requested);
  EXPECT_TRUE(task.cancel->load());
}

TEST(BackgroundTaskPanel, AnOperationThatNeverChecksRefusesCancel) {
  vyo_explorer::widgets::HeadlessGui gui;
  ui::Registry registry;
  TestClock clock;
  // The last field is `cancellable`; false makes `request_cancel` return its refusal before it
  // touches the flag.
  const Operation stubborn{action_log::Kind::Edit, "Stubborn step", false};
  BackgroundTask task = task_of(stubborn, clock);
  const auto body = [&] {
    ui::RecordingScope recording(registry);
    show(&task, nullptr, *clock.now);
  };
  gui.frame(body);
  const ui::Record* cancel = registry.find("Cancel");
  ASSERT_NE(cancel, nullptr);
  EXPECT_FALSE(cancel->enabled);
  EXPECT_EQ(cancel->hover, "Stubborn step cannot be cancelled: it never asks whether it should stop.");
  // The click lands on the disabled button on purpose: the flag must stay false, since a job that
  // never reads it would leave the user waiting for a stop.
  gui.click(centre(*cancel), body);
  EXPECT_FALSE(task.cancel->load());
}

TEST(BackgroundTaskPanel, CancelStaysInANarrowPanel) {
  // Beside the elapsed time where both fit, below it in a leaf too narrow for both; inside the panel either way.
  for (const float width : {400.0f, 140.0f}) {
    SCOPED_TRACE(width);
    vyo_explorer::widgets::HeadlessGui gui(ImVec2(width, 400));
    ui::Registry registry;
    TestClock clock;
    BackgroundTask task = task_of(operations::RETRIANGULATE_ALL, clock);
    *clock.now += 240ms;
    gui.frame([&] {
      ui::RecordingScope recording(registry);
      show(&task, nullptr, *clock.now);
    });
    // Below one second the time is written in whole milliseconds, so the 240 ms step gives this
    // text.
    const ui::Record* elapsed = registry.find("240 ms elapsed");
    const ui::Record* cancel = registry.find("Cancel");
    ASSERT_NE(elapsed, nullptr);
    ASSERT_NE(cancel, nullptr);
    EXPECT_LE(cancel->rect.x + cancel->rect.width, width);
    // The limit of 200 only tells the two cases apart. At 400 Cancel must start right of the time
    // and above its lower edge, so both share a line; at 140 it must start at or below that edge.
    if (width > 200.0f) {
      EXPECT_GT(cancel->rect.x, elapsed->rect.x + elapsed->rect.width);
      EXPECT_LT(cancel->rect.y, elapsed->rect.y + elapsed->rect.height);
    } else {
      EXPECT_GE(cancel->rect.y, elapsed->rect.y + elapsed->rect.height);
    }
  }
}

TEST(BackgroundTaskPanel, TheBarShowsTheCount) {
  struct Case {
    std::optional<std::uint64_t> total;
    bool counted;
    std::string text;
  };
  // The three cases are a count with a total, a count without one, and no count at all. In the
  // last the total of 10 is never passed on, so the bar has a value but no text.
  for (const Case& c : {Case{10, true, "images 3/10"}, Case{std::nullopt, true, "images 3"}, Case{10, false, ""}}) {
    vyo_explorer::widgets::HeadlessGui gui;
    ui::Registry registry;
    TestClock clock;
    BackgroundTask task = task_of(operations::BUNDLE_ADJUST, clock);
    const auto progress = task.collector.progress();
    progress.set_fraction(0.6f);
    progress.set_fraction(0.5f);  // a fraction that goes back leaves the bar where it was
    // A count does not move the bar: 3 of 10 would be 0.3, yet the value checked below is still
    // the 0.6 set as a fraction.
    if (c.counted) progress.count(3, c.total, "images");
    gui.frame([&] {
      ui::RecordingScope recording(registry);
      show(&task, nullptr, *clock.now);
    });
    const ui::Record* bar = named(registry, "##progress");
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->label, c.text);
    ASSERT_TRUE(std::holds_alternative<double>(bar->value));
    EXPECT_FLOAT_EQ(static_cast<float>(std::get<double>(bar->value)), 0.6f);
    // A known fraction replaces the spinner, so the two are never expected together.
    EXPECT_EQ(named(registry, "##spinner"), nullptr);
  }
  // The total comes first in `Count` and the number done last, hence 10 before 3 for "3/10".
  EXPECT_EQ(bar_text(progress::Count{10, "images", 3}), "images 3/10");
  EXPECT_EQ(bar_text(std::nullopt), "");
}

TEST(BackgroundTaskPanel, FinishedViewShowsTheLastRun) {
  vyo_explorer::widgets::HeadlessGui gui(ImVec2(320, 400));
  ui::Registry registry;
  FinishedTask last{{}, operations::BUNDLE_ADJUST, "demo-a", {}, std::nullopt, std::nullopt, {}, 1, nullptr};
  last.outcome = {true, "Bundle adjust of a-reconstruction-with-a-long-name finished: 12 cameras and 4000 points "
                        "refined, 3 rejected"};
  last.elapsed = 2300ms;
  // The last number of a phase row or a message is its depth, and each level indents by two
  // blanks. The message's `true` puts "!" before its text, so at depth 1 it reads "  ! diverged
  // once".
  last.stages = {progress::phase_row("solve", 2s, 1, 0), progress::Message{"diverged once", true, 1}};
  gui.frame([&] {
    ui::RecordingScope recording(registry);
    const Outcome o = show(nullptr, &last, Instant{});
    EXPECT_FALSE(o.repaint_within);
  });
  const ui::Record* name = registry.find("Bundle adjust");
  const ui::Record* took = registry.find("2.3 s");
  ASSERT_NE(name, nullptr);
  ASSERT_NE(took, nullptr);
  EXPECT_EQ(name->rect.y, took->rect.y);
  // The time sits in the right-hand 56 points.
  EXPECT_NEAR(took->rect.x, name->rect.x + (320 - 2 * ImGui::GetStyle().WindowPadding.x) - 56, 1.0f);
  // The outcome line is cut in the middle, the whole line in its hover.
  const ui::Record* line = nullptr;
  for (const auto& r : registry.records()) {
    // The shortened label is not known beforehand, so the line is found by its hover, which
    // carries the full sentence.
    if (r.hover == last.outcome.sentence) line = &r;
  }
  ASSERT_NE(line, nullptr);
  EXPECT_NE(line->label, last.outcome.sentence);
  EXPECT_NE(line->label.find("\u2026"), std::string::npos);
  EXPECT_TRUE(line->label.starts_with("Bundle adjust of"));
  EXPECT_TRUE(line->label.ends_with("rejected"));
  EXPECT_EQ(named(registry, "##phase0")->value, ui::Value(std::string("solve  2.0 s")));
  EXPECT_EQ(named(registry, "##phase1")->value, ui::Value(std::string("  ! diverged once")));
}


// A row too long for the panel takes more lines rather than leaving words out: its count and its time
// stay whole; a row that fits keeps one line.
TEST(BackgroundTaskPanel, APhaseRowTooLongTakesMoreLinesAndKeepsItsCountsAndTime) {
  vyo_explorer::widgets::HeadlessGui gui(ImVec2(300, 300));
  ui::Registry registry;
  FinishedTask last{{}, operations::BUNDLE_ADJUST, "demo-a", {}, std::nullopt, std::nullopt, {}, 1, nullptr};
  last.outcome = {true, "Opened demo-a"};
  last.elapsed = 40ms;
  progress::Phase derive = progress::phase_row("derive", 2ms, 1, 1);
  // The note stands between the name and the time, and makes this row too wide for a 300 point
  // window.
  derive.note = "1234567 observations of 30 images";
  last.stages = {progress::phase_row("open", 40ms, 1, 0), derive};
  gui.frame([&] {
    ui::RecordingScope recording(registry);
    (void)show(nullptr, &last, Instant{});
  });
  const ui::Record* row = named(registry, "##phase1");
  const ui::Record* open = named(registry, "##phase0");
  ASSERT_NE(row, nullptr);
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(row->value, ui::Value(std::string("  derive  1234567 observations of 30 images  2 ms")));
  // Nothing is cut from a wrapped row, so it needs no hover to show the rest.
  EXPECT_EQ(row->hover, "");
  const float line = ImGui::GetTextLineHeight();
  // Half a point of slack absorbs rounding; the row must still be about two text lines tall.
  EXPECT_GE(row->rect.height, 2 * line - 0.5f);
  EXPECT_NEAR(open->rect.height, line, 0.5f);
  // The second row starts where the first ends, so a taller row pushes later ones down without
  // overlap or gap.
  EXPECT_NEAR(open->rect.y + open->rect.height, row->rect.y, 0.5f);
  EXPECT_EQ(open->value, ui::Value(std::string("open  40 ms")));
  EXPECT_EQ(open->hover, "");
}

}  // namespace
}  // namespace vyo_explorer::background::panel
