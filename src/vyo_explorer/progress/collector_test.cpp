/*
 * Feeds the collector hand-made events and real progress handles, then compares the rows and
 * values it returns. Many cases share a rig whose clock stands still until the test moves it,
 * which makes the times of open phases exact; finished phases take their time from the end event
 * instead. Where a case checks both lists, it reads the live snapshot first, because taking the
 * summary empties it. Other cases cover handles, notification, several threads and logging, and
 * the logging case swaps the process-wide default logger for its own and puts it back.
 */
#include "vyo_explorer/progress/collector.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

namespace vyo_explorer::progress {
namespace {

using namespace std::chrono_literals;
namespace op = orvane_progress;

// A collector on a clock that moves only when the test says so.
struct CollectorRig {
  // Shared with the clock lambda below, so a test moves the collector's time by changing
  // `*rig.now`. It must be declared before `collector`, whose initializer reads it.
  std::shared_ptr<Instant> now = std::make_shared<Instant>(Instant(50s));
  // A supplied clock also turns off processor time, so `cpu` stays empty and whole rows can be
  // compared with ==.
  Collector collector{false, [n = now] { return *n; }};

  CollectorRig() { spdlog::set_level(spdlog::level::warn); }  // keep test output readable

  void start(std::string_view name, std::uint8_t depth) { collector.sink()(op::PhaseStart{name, depth}); }
  void end(std::string_view name, std::uint8_t depth, std::chrono::nanoseconds elapsed,
           std::optional<std::string_view> note = std::nullopt) {
    collector.sink()(op::PhaseEnd{elapsed, name, note, depth});
  }
  // A phase with nothing inside it; use start() and end() apart when events must fall between
  // them.
  void run(std::string_view name, std::uint8_t depth, std::chrono::nanoseconds elapsed,
           std::optional<std::string_view> note = std::nullopt) {
    start(name, depth);
    end(name, depth, elapsed, note);
  }
};

// Leaves both notes and `cpu` empty, so comparing against this row also checks that the collector
// set none of them.
Phase row(std::string name, std::chrono::nanoseconds elapsed, std::uint32_t runs, std::uint8_t depth) {
  Phase p;
  p.name = std::move(name);
  p.elapsed = elapsed;
  p.runs = runs;
  p.depth = depth;
  return p;
}

TEST(Collector, RepeatedPhasesMergeUnderTheirParent) {
  CollectorRig rig;
  rig.start("load", 0);
  rig.run("read", 1, 2ms);
  rig.run("read", 1, 3ms);
  rig.run("read", 1, 4ms);
  rig.end("load", 0, 20ms);
  rig.start("write", 0);
  rig.run("read", 1, 1ms);  // same name, other parent
  rig.end("write", 0, 5ms);
  const Live live = rig.collector.live();
  // Three runs of "read" stay three rows here, in the order they started.
  EXPECT_EQ(live.details, (std::vector<Detail>{row("load", 20ms, 1, 0), row("read", 2ms, 1, 1), row("read", 3ms, 1, 1),
                                               row("read", 4ms, 1, 1), row("write", 5ms, 1, 0),
                                               row("read", 1ms, 1, 1)}));
  EXPECT_TRUE(live.open.empty());
  // The runs under "load" add up to 2 + 3 + 4 = 9 ms over 3 runs, while the one under "write" has
  // another parent and keeps its own row. Rows stand in the order of their first start.
  EXPECT_EQ(rig.collector.take(), (std::vector<Detail>{row("load", 20ms, 1, 0), row("read", 9ms, 3, 1),
                                                       row("write", 5ms, 1, 0), row("read", 1ms, 1, 1)}));
}

TEST(Collector, MismatchedEventsCloseOrAreIgnored) {
  CollectorRig rig;
  rig.start("outer", 0);
  rig.start("first", 1);
  rig.start("second", 1);  // abandons "first"
  rig.run("inner", 2, 1ms);
  rig.end("stray", 2, 9ms);  // innermost open phase is at depth 1: ignored
  rig.end("second", 1, 3ms);
  rig.end("outer", 0, 10ms);
  rig.end("outer", 0, 10ms);  // nothing open: ignored
  const Live live = rig.collector.live();
  // "first" stays in the live list with 0 ms and a run count of 1, because a live row counts its
  // run from the start. Its summary row still has 0 runs, so take() leaves it out below.
  EXPECT_EQ(live.details,
            (std::vector<Detail>{row("outer", 10ms, 1, 0), row("first", 0ms, 1, 1), row("second", 3ms, 1, 1),
                                 row("inner", 1ms, 1, 2)}));
  // "first" never ended; the parent of "second" is "outer" and "inner" merges under "second".
  EXPECT_EQ(rig.collector.take(), (std::vector<Detail>{row("outer", 10ms, 1, 0), row("second", 3ms, 1, 1),
                                                       row("inner", 1ms, 1, 2)}));
}

TEST(Collector, NotesKeepTheFirstAndTheLatestDifferentOne) {
  struct Case {
    std::vector<std::optional<std::string_view>> notes;
    std::optional<std::string> note, last_note;
  };
  // In the first case the third note equals the first, which clears "B". In the third case a run
  // without a note leaves "B" in place. In the fifth, "C" replaces "B" as the latest.
  const std::vector<Case> cases = {
      {{"A", "B", "A"}, "A", std::nullopt},
      {{"A", "B"}, "A", "B"},
      {{"A", "B", std::nullopt}, "A", "B"},
      {{std::nullopt, "A"}, "A", std::nullopt},
      {{"A", "B", "C"}, "A", "C"},
      {{std::nullopt}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    CollectorRig rig;
    // Same name and no parent, so all runs of a case fold into one summary row.
    for (const auto& n : c.notes) rig.run("solve", 0, 1ms, n);
    const auto rows = rig.collector.take();
    ASSERT_EQ(rows.size(), 1u);
    const auto& p = std::get<Phase>(rows[0]);
    EXPECT_EQ(p.note, c.note);
    EXPECT_EQ(p.last_note, c.last_note);
    EXPECT_EQ(p.runs, c.notes.size());
  }
  CollectorRig rig;
  rig.run("solve", 0, 1ms, "A");
  rig.run("solve", 0, 1ms);
  // A live row carries its own run's note only.
  EXPECT_EQ(std::get<Phase>(rig.collector.live().details[0]).note, "A");
  EXPECT_EQ(std::get<Phase>(rig.collector.live().details[1]).note, std::nullopt);
}

TEST(Collector, FractionsNeverGoBack) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> reports;
    std::optional<float> fraction;
  };
  // The first report is compared with 0, which is why -0.5 and a lone NaN both give 0. No report
  // at all gives no value, which differs from 0.
  const std::vector<Case> cases = {
      {{}, std::nullopt},        {{0.2f, 0.5f, 0.3f}, 0.5f}, {{0.4f, nan}, 0.4f},
      {{-0.5f}, 0.0f},           {{nan}, 0.0f},              {{nan, 0.7f}, 0.7f},
      {{1.0f, 0.0f}, 1.0f},
  };
  for (const Case& c : cases) {
    CollectorRig rig;
    for (float f : c.reports) rig.collector.sink()(op::Fraction{f});
    EXPECT_EQ(rig.collector.fraction(), c.fraction);
  }
}

TEST(Collector, TakeLeavesOutUnfinishedPhasesButKeepsMessagesAndStatus) {
  CollectorRig rig;
  rig.run("read", 0, 1ms);
  rig.start("never ends", 0);
  // The event lists depth before the warning flag, while the collector's own Message lists the
  // flag first, as in the expected row below.
  rig.collector.sink()(op::Message{"3 images skipped", 1, true});
  rig.collector.sink()(op::Status{"Reading images"});
  // The event's order is done, total, label: 4 of 10 images. The collector's Count puts the total
  // first, so the check below reads {10, "images", 4}.
  rig.collector.sink()(op::Count{4, 10, "images"});
  rig.collector.sink()(op::Fraction{0.4f});
  EXPECT_EQ(rig.collector.take(),
            (std::vector<Detail>{row("read", 1ms, 1, 0), Message{"3 images skipped", true, 1}}));
  EXPECT_TRUE(rig.collector.live().details.empty());
  EXPECT_TRUE(rig.collector.live().open.empty());
  EXPECT_EQ(rig.collector.status(), "Reading images");
  EXPECT_EQ(rig.collector.count(), (Count{10, "images", 4}));
  EXPECT_EQ(rig.collector.fraction(), 0.4f);
  // The merge map went too: the same phase again is a fresh row.
  rig.run("read", 0, 2ms);
  // 2 ms and not 3: the first take() removed the earlier millisecond along with its row.
  EXPECT_EQ(rig.collector.take(), (std::vector<Detail>{row("read", 2ms, 1, 0)}));
}

TEST(Collector, LiveSnapshotTimesOpenPhasesUpToNow) {
  CollectorRig rig;
  rig.start("bundle adjust", 0);
  *rig.now += 3ms;
  rig.start("round", 1);
  rig.collector.sink()(op::Message{"trimmed 4", 2, false});
  *rig.now += 2ms;
  const Live live = rig.collector.live();
  // These are positions in `details`; the message at position 2 is a row too, but never an open
  // one.
  EXPECT_EQ(live.open, (std::vector<std::size_t>{0, 1}));
  // The outer phase saw both clock steps, 3 + 2 = 5 ms; "round" began after the first and saw 2
  // ms.
  EXPECT_EQ(std::get<Phase>(live.details[0]).elapsed, 5ms);
  EXPECT_EQ(std::get<Phase>(live.details[1]).elapsed, 2ms);
  EXPECT_EQ(live.details[2], Detail(Message{"trimmed 4", false, 2}));
  EXPECT_EQ(rig.collector.status(), std::nullopt);
}

TEST(Collector, HandlesReportPhasesAndDetailPhasesByTheFlag) {
  for (const bool detail : {false, true}) {
    Collector collector(detail);
    {
      // The guards end their phases when this block closes, in reverse order of declaration. That
      // has to happen before take(), which would leave out open phases.
      auto outer = collector.phase("uploads");
      auto fine = outer.child().detail_phase("points");
      auto plain = fine.child().phase("colours");
    }
    std::vector<std::string> names;
    for (const Detail& d : collector.take()) names.push_back(std::get<Phase>(d).name);
    // Without the flag "points" leaves no row, but the phase below it is still reported.
    EXPECT_EQ(names, detail ? (std::vector<std::string>{"uploads", "points", "colours"})
                            : (std::vector<std::string>{"uploads", "colours"}));
  }
}

TEST(Collector, NotifyRunsAfterEachEventWithTheLockReleased) {
  spdlog::set_level(spdlog::level::warn);
  std::atomic<int> notified = 0;
  // Null until it is assigned below, which must happen before the first event, since the callback
  // reads through it.
  std::shared_ptr<Collector> shared;
  bool reader_waited = false;
  auto collector = Collector::reporting(false, [&] {
    ++notified;
    // Another thread must be able to read now; if the lock were still held this would time out.
    auto read = std::async(std::launch::async, [&] { return shared->status(); });
    reader_waited = reader_waited || read.wait_for(10s) != std::future_status::ready;
  });
  // The copy shares the record and its mutex, so reading through it tests the same lock that the
  // events take.
  shared = std::make_shared<Collector>(collector);
  const auto handle = collector.progress();
  {
    auto phase = handle.phase("job");
    handle.message(false, "{} done", 3);
  }
  handle.set_fraction(0.5f);
  // Four events: the start of "job", the message, the end of "job" as its guard leaves the block,
  // and the fraction.
  EXPECT_EQ(notified.load(), 4);
  EXPECT_FALSE(reader_waited);
}

TEST(Collector, ReportsFromSeveralThreadsAreAllKept) {
  spdlog::set_level(spdlog::level::warn);
  Collector collector(false);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&collector] {
      const auto handle = collector.progress();
      for (int i = 0; i < 500; ++i) handle.message(false, "m{}", i);
    });
  }
  // Joining first makes sure that all events are recorded before take() runs.
  for (auto& t : threads) t.join();
  // 4 threads with 500 messages each. Messages are never merged, even though all threads send the
  // same texts.
  EXPECT_EQ(collector.take().size(), 2000u);
}

TEST(Collector, MessagesGoToTheLoggerByWeight) {
  const auto previous = spdlog::default_logger();
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
  auto capture = std::make_shared<spdlog::logger>("capture", sink);
  // Logger name, level and text. The name comes out as the target's rather than "capture", because
  // the collector logs through a clone that has its own name and shares this sink.
  capture->set_pattern("%n|%l|%v");
  // The clone takes its level from this logger, so "fine" would be dropped at a stricter one.
  capture->set_level(spdlog::level::info);
  spdlog::set_default_logger(capture);
  Collector collector(false);
  collector.sink()(op::Message{"fine", 0, false});
  collector.sink()(op::Message{"careful", 0, true});
  spdlog::set_default_logger(previous);
  EXPECT_EQ(sink->last_formatted(), (std::vector<std::string>{"vyo_explorer::progress|info|fine\n",
                                                              "vyo_explorer::progress|warning|careful\n"}));
}

}  // namespace
}  // namespace vyo_explorer::progress
