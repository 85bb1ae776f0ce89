/*
 * Drives the action log through its public calls and checks the rows, revisions, timings and texts
 * that come out. Nearly every test builds a fresh fixture whose two clocks stand still until moved
 * by hand, so durations and printed times can be compared exactly. The usual path is to record a
 * row, move the clocks, call settle with a frame start and a frame breakdown, then read the
 * entries back. Later tests cover how those rows are shown: duration texts, aligned lines, zone
 * offsets, breakdown rows, clipboard text and the logger. Tests with many variants walk a local
 * table of cases.
 */
#include "vyo_explorer/action_log/action_log.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "vyo_explorer/action_log/detail_row.hpp"
#include "vyo_explorer/widgets/widgets.hpp"

namespace vyo_explorer::action_log {
namespace {

using namespace std::chrono_literals;
using progress::Message;
using progress::Phase;
using progress::phase_row;

// A wall clock and a monotonic clock that move only when the test says so.
struct LogClocks {
  // Expected strings in later tests spell out this instant, 2024-03-09 14:05:07.250 UTC, so
  // changing it breaks them. The 250 ms make the fraction visible where a pattern prints
  // milliseconds, and leave room to advance a little without the printed second changing.
  WallTime wall = WallTime(std::chrono::sys_days(std::chrono::year(2024) / 3 / 9)) + 14h + 5min + 7s + 250ms;
  // Starts well above zero so that tests can pass a start time in the past, such as now - 100ms,
  // and still have a positive time point. It has no relation to the wall time.
  Instant now = Instant(1000s);
};

// The clocks are held by shared pointer and the log's two callbacks each keep a copy, so the
// callbacks read the same values the test changes.
struct LogFixture {
  std::shared_ptr<LogClocks> clocks = std::make_shared<LogClocks>();
  ActionLog log;

  // The callbacks copy `clocks` while `log` is being initialised, so `clocks` must stay declared
  // before `log`; members are initialised in declaration order.
  explicit LogFixture(std::chrono::seconds offset = 0s)
      : log(Clock{[c = clocks] { return c->wall; }, [c = clocks] { return c->now; }},
            TimeZone::fixed(offset)) {
    // This is a process-wide setting that reaches the loggers registered at that moment, so a test
    // that wants to see info rows has to install its own logger after building the fixture.
    spdlog::set_level(spdlog::level::warn);  // thousands of rows would flood the test output
  }

  // Moves both clocks by the same amount, so the printed time and the measured durations stay in
  // step.
  void advance(std::chrono::nanoseconds d) {
    clocks->wall += d;
    clocks->now += d;
  }
};

// The texts run from "1" to "n" at depth 0, so a row's text tells its original position after a
// cap has removed some of its neighbours.
std::vector<Detail> numbered_messages(int n) {
  std::vector<Detail> rows;
  for (int i = 1; i <= n; ++i) rows.push_back(Message{std::to_string(i), false, 0});
  return rows;
}

// Throws when the row holds a phase instead of a message, which fails the test rather than
// comparing the wrong thing.
std::string message_text(const Detail& d) { return std::get<Message>(d).text; }

// Revisions start at 1 while the texts count from 0, so "row 1" has revision 2. After 10,001
// recordings revision 1 is gone, and position 0 belongs to revision 2.
TEST(ActionLog, TheTenThousandAndFirstRowEvictsTheOldest) {
  LogFixture f;
  for (int i = 0; i < 10'001; ++i) f.log.record(Kind::Scene, "row " + std::to_string(i));
  // A reference to the live buffer, not a snapshot: the later expectations see the rows recorded
  // after this line.
  const auto& entries = f.log.entries();
  EXPECT_EQ(entries.size(), 10'000u);
  EXPECT_EQ(f.log.dropped(), 1u);
  EXPECT_EQ(entries.front().revision, 2u);
  EXPECT_EQ(entries.front().text, "row 1");
  EXPECT_EQ(entries.back().revision, 10'001u);
  EXPECT_FALSE(f.log.index_of(1).has_value());
  EXPECT_EQ(f.log.index_of(2), 0u);
  EXPECT_EQ(f.log.index_of(10'001), 9'999u);
  f.log.record(Kind::Scene, "next");
  EXPECT_EQ(entries.back().revision, 10'002u);
  EXPECT_EQ(f.log.dropped(), 2u);
  // Positions still bisect once the buffer has wrapped around its storage.
  for (int i = 0; i < 8'000; ++i) f.log.record(Kind::Scene, "more");
  // 10,002 + 8,000 = 18,002 recordings, of which the last 10,000 are kept, so the oldest has
  // revision 18,002 - 10,000 + 1 = 8,003.
  EXPECT_EQ(entries.front().revision, 8'003u);
  // Tries both ends of the kept range and some revisions between them. The lookup is asserted
  // first because the next line dereferences it.
  for (std::uint64_t rev : {8'003u, 12'000u, 16'384u, 16'385u, 18'002u}) {
    ASSERT_TRUE(f.log.index_of(rev).has_value());
    EXPECT_EQ(entries[*f.log.index_of(rev)].revision, rev);
  }
}

// The first keyed row has no partner to merge with, so it evicts the oldest row of a full log. The
// second replaces that keyed row in place, so the size and the dropped count stay as they were.
TEST(ActionLog, ACoalescingRowDropsNothing) {
  LogFixture f;
  for (int i = 0; i < 10'000; ++i) f.log.record(Kind::Scene, "row");
  f.log.record_at(f.clocks->wall, Kind::Display, "k", false, "first");
  EXPECT_EQ(f.log.dropped(), 1u);
  f.log.record_at(f.clocks->wall, Kind::Display, "k", false, "second");
  EXPECT_EQ(f.log.dropped(), 1u);
  EXPECT_EQ(f.log.entries().size(), 10'000u);
  EXPECT_EQ(f.log.entries().back().text, "second");
}

// Goes through the different ways of recording with `quiet` raised and expects no row, no
// revision, no waiting pair and no attention flag, and the actor put back.
TEST(ActionLog, MutedRecordingsChangeNothing) {
  LogFixture f;
  f.log.quiet = 1;
  f.log.record(Kind::File, "a");
  f.log.fail(Kind::File, "b");
  f.log.write(f.clocks->wall, Kind::Edit, "k", true, "c", Work::just_now(f.clocks->now));
  f.log.record_as(Actor::Mcp, Kind::View, "d");
  f.log.record_done_as(Actor::Viewer, Kind::Edit, f.clocks->now, "e", numbered_messages(3));
  f.log.set_detailed_timing(true);
  EXPECT_TRUE(f.log.entries().empty());
  EXPECT_EQ(f.log.last_revision(), 0u);
  EXPECT_EQ(f.log.awaiting_count(), 0u);
  EXPECT_FALSE(f.log.failed_user_action);
  EXPECT_EQ(f.log.actor, Actor::User);
  {
    Muted inner(f.log);  // nested muting lowers back to the outer level
  }
  // The guard counts down by one instead of resetting to 0; otherwise leaving an inner guard would
  // end the outer muting early.
  EXPECT_EQ(f.log.quiet, 1u);
  f.log.quiet = 0;
  {
    Muted muted(f.log);
    f.log.record(Kind::File, "muted");
  }
  f.log.record(Kind::File, "heard");
  ASSERT_EQ(f.log.entries().size(), 1u);
  // Revision 1 shows that discarded recordings did not use up revision numbers.
  EXPECT_EQ(f.log.entries().back().revision, 1u);
}

// Two keyed rows merge when they share key, kind and actor, neither has failed, and the second
// comes from 0 to 1 s after the first, both bounds included. Apart from the gap cases, each
// non-merging case breaks one of these conditions with the gap held at 400 ms.
TEST(ActionLog, KeyedRowsCoalesceWithinOneSecond) {
  struct Case {
    const char* name;
    // Added to the wall time handed to the second recording; the fixture's own clocks do not move.
    // The window is therefore judged by the entries' wall times, and a negative gap stands for a
    // wall clock that was set back.
    std::chrono::nanoseconds gap;
    std::optional<std::string_view> first_key, second_key;
    bool first_failed = false, second_failed = false;
    Kind second_kind = Kind::Display;
    Actor second_actor = Actor::User;
    bool coalesces;
  };
  const std::vector<Case> cases = {
      {"0.4 s apart", 400ms, "size", "size", false, false, Kind::Display, Actor::User, true},
      {"exactly 1 s apart", 1s, "size", "size", false, false, Kind::Display, Actor::User, true},
      {"1.001 s apart", 1001ms, "size", "size", false, false, Kind::Display, Actor::User, false},
      {"same instant", 0s, "size", "size", false, false, Kind::Display, Actor::User, true},
      {"clock went back", -1ms, "size", "size", false, false, Kind::Display, Actor::User, false},
      {"different keys", 400ms, "size", "fog", false, false, Kind::Display, Actor::User, false},
      {"first failed", 400ms, "size", "size", true, false, Kind::Display, Actor::User, false},
      {"second failed", 400ms, "size", "size", false, true, Kind::Display, Actor::User, false},
      {"first has no key", 400ms, std::nullopt, "size", false, false, Kind::Display, Actor::User, false},
      {"second has no key", 400ms, "size", std::nullopt, false, false, Kind::Display, Actor::User, false},
      {"different kinds", 400ms, "size", "size", false, false, Kind::View, Actor::User, false},
      {"different actors", 400ms, "size", "size", false, false, Kind::Display, Actor::Mcp, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogFixture f;
    const WallTime t0 = f.clocks->wall;
    f.log.record_at(t0, Kind::Display, c.first_key, c.first_failed, "first");
    // Changed between the two recordings, so the first row belongs to the user and just the second
    // to the case's actor.
    f.log.actor = c.second_actor;
    f.log.record_at(t0 + c.gap, c.second_kind, c.second_key, c.second_failed, "second");
    const auto& entries = f.log.entries();
    ASSERT_EQ(entries.size(), c.coalesces ? 1u : 2u);
    EXPECT_EQ(entries.back().text, "second");
    // A merged row takes over the revision of the newer recording, so revision 1 no longer exists
    // after a merge. Code that holds a revision must expect the lookup to fail.
    EXPECT_EQ(entries.back().revision, 2u);
    EXPECT_EQ(entries.back().at, t0 + c.gap);
    // Both recordings still wait for their timing, the replaced one's pair included.
    EXPECT_EQ(f.log.awaiting_count(), 2u);
  }
}

// Key and instant are equal for all three rows, so the tool name alone decides: "b" replaces "a",
// and "c" gets a row of its own.
TEST(ActionLog, QueryKindsCoalesceOnlyForTheSameTool) {
  LogFixture f;
  const WallTime t0 = f.clocks->wall;
  f.log.record_at(t0, Kind::query("get_scene"), "q", false, "a");
  f.log.record_at(t0, Kind::query("get_scene"), "q", false, "b");
  f.log.record_at(t0, Kind::query("get_points"), "q", false, "c");
  EXPECT_EQ(f.log.entries().size(), 2u);
  EXPECT_EQ(Kind::query("get_points").label(), "get_points");
  EXPECT_EQ(Kind::query("get_points").wire_name(), "query");
  EXPECT_FALSE(Kind::query("a") == Kind::query("b"));
  // The tag is compared first, so a tool that happens to be called "edit" is not the Edit kind.
  EXPECT_FALSE(Kind(Kind::Edit) == Kind::query("edit"));
}

TEST(ActionLog, NamesOfActorsAndKinds) {
  EXPECT_EQ(Actor::all_wire_names(), "user, mcp, viewer");
  EXPECT_EQ(Actor(Actor::Mcp).label(), "MCP");
  EXPECT_EQ(Actor(Actor::Viewer).wire_name(), "viewer");
  EXPECT_EQ(Kind(Kind::Animation).label(), "Animation");
  EXPECT_EQ(Kind(Kind::Input).wire_name(), "input");
  EXPECT_EQ(Kind(Kind::Session).wire_name(), "session");
}

// The guard's scope must close before the second failure, so that this one counts as the user's. A
// failure by the agent leaves the flag down.
TEST(ActionLog, OnlyAFailedUserRecordingAsksForAttention) {
  LogFixture f;
  f.log.record(Kind::Edit, "fine");
  EXPECT_FALSE(f.log.failed_user_action);
  {
    ActingAs mcp(f.log, Actor::Mcp);
    f.log.fail(Kind::Edit, "refused for the agent");
  }
  EXPECT_FALSE(f.log.failed_user_action);
  f.log.fail(Kind::Edit, "refused for the person");
  EXPECT_TRUE(f.log.failed_user_action);
  EXPECT_TRUE(f.log.entries().back().failed);
}

// Covers all 18 combinations of previous actor, recording actor and muting. Muting matters because
// a discarded recording could return early and leave the temporary actor in place.
TEST(ActionLog, RecordingAsAnActorRestoresThePreviousOneOnEveryPath) {
  for (const Actor before : {Actor::User, Actor::Mcp, Actor::Viewer}) {
    for (const Actor as : {Actor::User, Actor::Mcp, Actor::Viewer}) {
      for (const bool muted : {false, true}) {
        LogFixture f;
        f.log.actor = before;
        f.log.quiet = muted ? 1 : 0;
        f.log.record_as(as, Kind::Session, "VyO Explorer 0.3.0 started");
        EXPECT_EQ(f.log.actor, before);
        f.log.record_done_as(as, Kind::Edit, f.clocks->now, "done", {});
        EXPECT_EQ(f.log.actor, before);
        if (muted) {
          EXPECT_TRUE(f.log.entries().empty());
          EXPECT_EQ(f.log.last_revision(), 0u);
        } else {
          ASSERT_EQ(f.log.entries().size(), 2u);
          EXPECT_EQ(f.log.entries()[0].actor, as);
          EXPECT_EQ(f.log.entries()[1].actor, as);
          EXPECT_EQ(f.log.entries()[0].revision, 1u);
          EXPECT_EQ(f.log.entries()[0].at, f.clocks->wall);
          EXPECT_FALSE(f.log.entries()[0].failed);
          EXPECT_FALSE(f.log.entries()[0].key.has_value());
        }
      }
    }
  }
}

// Setting the switch to the value it already has records nothing. Real changes are keyed, so on
// and off 500 ms apart leave one row with the later text and revision 2, while a change 2 s later
// starts a new row.
TEST(ActionLog, DetailedTimingSwitchRecordsOneRowPerSecond) {
  {
    LogFixture f;
    f.log.set_detailed_timing(false);  // unchanged: nothing
    EXPECT_TRUE(f.log.entries().empty());
    f.log.set_detailed_timing(true);
    f.log.set_detailed_timing(true);
    ASSERT_EQ(f.log.entries().size(), 1u);
    EXPECT_EQ(f.log.entries().back().text, "Detailed timing on");
    EXPECT_EQ(f.log.entries().back().kind, Kind(Kind::Display));
    EXPECT_TRUE(f.log.detailed_timing());
  }
  {
    LogFixture f;
    f.log.set_detailed_timing(true);
    f.advance(500ms);
    f.log.set_detailed_timing(false);
    ASSERT_EQ(f.log.entries().size(), 1u);
    EXPECT_EQ(f.log.entries().back().text, "Detailed timing off");
    EXPECT_EQ(f.log.entries().back().revision, 2u);
    f.advance(2s);
    f.log.set_detailed_timing(true);
    EXPECT_EQ(f.log.entries().size(), 2u);
  }
}

// Of 200 rows 128 are kept, so 72 are counted as dropped. `capped` puts the count last, after rows
// 1 to 128; `capped_recent` puts it first, before rows 73 to 200.
TEST(ActionLog, BreakdownsAreCappedBothWays) {
  const auto rows = numbered_messages(200);
  const auto front = capped(rows);
  ASSERT_EQ(front.size(), 129u);
  EXPECT_EQ(message_text(front[0]), "1");
  EXPECT_EQ(message_text(front[127]), "128");
  EXPECT_EQ(front[128], Detail(Message{"72 more events dropped", false, 0}));

  const auto recent = capped_recent(rows);
  ASSERT_EQ(recent.size(), 129u);
  EXPECT_EQ(recent[0], Detail(Message{"72 earlier events dropped", false, 0}));
  EXPECT_EQ(message_text(recent[1]), "73");
  EXPECT_EQ(message_text(recent[128]), "200");

  // Exactly 128 rows pass through unchanged, without a counting row.
  const auto exact = numbered_messages(128);
  EXPECT_EQ(capped(exact), exact);
  EXPECT_EQ(capped_recent(exact), exact);
  // With 129 rows the result is still 129 long, because the message takes the place of the single
  // row it counts.
  EXPECT_EQ(message_text(capped(numbered_messages(129))[128]), "1 more events dropped");

  LogFixture f;
  f.log.record_done(Kind::Edit, f.clocks->now, "big", rows);
  // A recording cuts its breakdown from the front, so the earliest rows are the ones an entry
  // keeps.
  EXPECT_EQ(f.log.entries().back().details, front);
}

TEST(ActionLog, SettlingTimesEntriesByTheFrameThatDrewThem) {
  LogFixture f;
  // Recorded before the frame's uploads began: settled by that frame.
  f.log.record(Kind::Selection, "Selected image 3");
  f.advance(5ms);
  // The frame begins 5 ms after the first row and 2 ms before the second. Settling compares start
  // times with this instant, so just the first row is due.
  const Instant frame1 = f.clocks->now;
  f.advance(2ms);
  // Recorded during the frame's interface pass: waits for the next frame.
  f.log.record(Kind::Selection, "Deselected image");
  f.advance(10ms);
  f.log.settle(frame1, {});
  // Time runs from the recording to the settle call, not to the frame's start: 5 + 2 + 10 = 17 ms.
  EXPECT_EQ(f.log.entries()[0].took, 17ms);
  EXPECT_FALSE(f.log.entries()[1].took.has_value());
  EXPECT_EQ(f.log.awaiting_count(), 1u);
  f.advance(3ms);
  const Instant frame2 = f.clocks->now;
  f.advance(4ms);
  f.log.settle(frame2, {});
  // Recorded at 7 ms and settled at 24 ms on the test's timeline, so 17 ms again; the frame it had
  // to wait for is included.
  EXPECT_EQ(f.log.entries()[1].took, 17ms);
  EXPECT_EQ(f.log.awaiting_count(), 0u);
  // Nothing waits: the frame's breakdown is dropped.
  f.log.settle(f.clocks->now, {phase_row("present", 1ms, 1, 0)});
  EXPECT_TRUE(f.log.entries()[1].details.empty());
}

// All three entries get a duration, but the frame's rows go to the newest alone, so one frame's
// cost is not shown three times.
TEST(ActionLog, ThreeEntriesSettledInOneFrameGiveTheNewestTheFrame) {
  LogFixture f;
  f.log.record(Kind::View, "one");
  f.log.record(Kind::View, "two");
  // The work is said to have begun 30 ms ago; with the 8 ms until settling, the entry took 38 ms.
  f.log.record_done(Kind::Edit, f.clocks->now - 30ms, "three", {phase_row("solve", 20ms, 1, 0)});
  const Instant frame = f.clocks->now;
  f.advance(8ms);
  const std::vector<Detail> frame_rows = {phase_row("uploads", 2ms, 1, 0), phase_row("points", 1ms, 1, 1),
                                          Message{"note", false, 0}, phase_row("present", 3ms, 1, 0)};
  f.log.settle(frame, frame_rows);
  const auto& e = f.log.entries();
  EXPECT_TRUE(e[0].details.empty());
  EXPECT_TRUE(e[1].details.empty());
  EXPECT_EQ(e[2].took, 38ms);
  ASSERT_EQ(e[2].details.size(), 6u);
  EXPECT_EQ(e[2].details[0], Detail(phase_row("solve", 20ms, 1, 0)));
  // 5 ms is the sum of the frame's depth 0 phases, 2 + 3. "points" lies at depth 1 and is already
  // part of "uploads", so adding it would count it twice.
  Phase overhead = phase_row("overhead: uploading and drawing", 5ms, 1, 0);
  overhead.note = "also settled 2 earlier entries";
  EXPECT_EQ(e[2].details[1], Detail(overhead));
  // The frame's rows sit one level deeper than they came in, under the overhead row. The entry's
  // own rows stay in front at their old depth.
  EXPECT_EQ(e[2].details[2], Detail(phase_row("uploads", 2ms, 1, 1)));
  EXPECT_EQ(e[2].details[3], Detail(phase_row("points", 1ms, 1, 2)));
  EXPECT_EQ(e[2].details[4], Detail(Message{"note", false, 1}));
  EXPECT_EQ(e[2].details[5], Detail(phase_row("present", 3ms, 1, 1)));
  // 38 ms drawn, 20 solving and 5 uploading and drawing.
  EXPECT_EQ(ActionLog::elsewhere(e[2]), 13ms);
}

// A partial sum would pass for the whole processor time, so one top-level phase without a
// measurement leaves the overhead row without one as well. A frame with no phases gives an absent
// value, not zero.
TEST(ActionLog, TheOverheadRowCarriesTheFramesProcessorTimeOnlyWhenEveryTopPhaseMeasuredIt) {
  const auto timed = [](std::string name, std::chrono::nanoseconds cpu, std::uint8_t depth) {
    Phase p = phase_row(std::move(name), 1ms, 1, depth);
    p.cpu = cpu;
    return p;
  };
  struct Case {
    std::vector<Detail> frame;
    std::optional<std::chrono::nanoseconds> cpu;
  };
  // A nested phase's time is already in its parent's.
  for (const Case& c : {Case{{timed("uploads", 2ms, 0), timed("points", 1ms, 1), timed("present", 3ms, 0)}, 5ms},
                        Case{{timed("uploads", 2ms, 0), phase_row("present", 1ms, 1, 0)}, std::nullopt},
                        Case{{Message{"only a note", false, 0}}, std::nullopt}}) {
    LogFixture f;
    f.log.record_done(Kind::Edit, f.clocks->now, "edit", {});
    const Instant frame = f.clocks->now;
    f.advance(1ms);
    f.log.settle(frame, c.frame);
    const auto& details = f.log.entries()[0].details;
    ASSERT_FALSE(details.empty());
    const auto& overhead = std::get<Phase>(details[0]);
    EXPECT_EQ(overhead.name, "overhead: uploading and drawing");
    // The row count printed on failure identifies the case: 4, 3 and 2 rows, the overhead row
    // included.
    EXPECT_EQ(overhead.cpu, c.cpu) << details.size();
  }
}

// Settling can cap a list that was already capped. The old counting row must then be folded into
// the new count, not kept as an ordinary row or counted as one dropped event.
TEST(ActionLog, SettlingACappedBreakdownCountsEveryDroppedRow) {
  struct Case {
    int own;  // rows the entry was recorded with
    std::size_t rows;
    std::string kept_last;  // the 128th row
    std::string last;
  };
  // 200 rows keep 128 and drop 72; the overhead row and the frame's three rows are dropped as well. Below
  // the cap the frame's rows fill it, and only what passes it is counted.
  for (const Case& c : {Case{200, 129, "128", "76 more events dropped"}, Case{126, 129, "1", "2 more events dropped"},
                        Case{124, 128, "3", "3"}}) {
    LogFixture f;
    f.log.record_done(Kind::Edit, f.clocks->now, "big", numbered_messages(c.own));
    // The frame starts at the very instant the work did, and the entry is still settled: the
    // comparison includes equality.
    f.log.settle(f.clocks->now, numbered_messages(3));
    const auto& details = f.log.entries().back().details;
    ASSERT_EQ(details.size(), c.rows) << c.own;
    EXPECT_EQ(message_text(details.back()), c.last) << c.own;
    EXPECT_EQ(message_text(details[127]), c.kept_last) << c.own;
  }
}

// The note counts the other entries settled by the same frame, not the one carrying it. With a
// single entry there is no note, and for one other the noun is singular.
TEST(ActionLog, OverheadNoteCountsOtherEntries) {
  struct Case {
    int entries;
    std::optional<std::string> note;
  };
  for (const Case& c : {Case{1, std::nullopt}, Case{2, "also settled 1 earlier entry"}}) {
    LogFixture f;
    for (int i = 0; i < c.entries; ++i) f.log.record(Kind::View, "x");
    f.log.settle(f.clocks->now, {phase_row("scene render", 1ms, 1, 0)});
    const auto& overhead = std::get<Phase>(f.log.entries().back().details.at(0));
    EXPECT_EQ(overhead.note, c.note);
  }
}

// When the waiting list is full, the oldest pairs give way. Of 1,100 pairs 1,024 remain, so the
// first 76 entries, positions 0 to 75, stay without a duration although the entries themselves are
// still in the log.
TEST(ActionLog, WaitingPairsAreCappedAndClearedEntriesForgotten) {
  LogFixture f;
  for (int i = 0; i < 1'100; ++i) f.log.record(Kind::Scene, "row");
  EXPECT_EQ(f.log.awaiting_count(), 1'024u);
  f.advance(1ms);
  f.log.settle(f.clocks->now, {});
  EXPECT_FALSE(f.log.entries()[75].took.has_value());
  EXPECT_TRUE(f.log.entries()[76].took.has_value());

  f.log.record(Kind::Scene, "before clear");
  f.log.clear();
  EXPECT_TRUE(f.log.entries().empty());
  // Clearing removes the entries but not their waiting pairs. The pair left behind finds no entry
  // at the next settle and is discarded there.
  EXPECT_EQ(f.log.awaiting_count(), 1u);
  f.log.settle(f.clocks->now, {});
  EXPECT_EQ(f.log.awaiting_count(), 0u);
  f.log.record(Kind::Scene, "after clear");
  // 1,100 rows and the one before the clear used revisions 1 to 1,101. Numbering goes on, so an
  // old revision cannot come to mean a new row.
  EXPECT_EQ(f.log.entries().back().revision, 1'102u);
}

// The recording itself already queued a pair starting now, and this call adds a second for the
// same revision starting 100 ms earlier. The result is 100 + 1 = 101 ms, not 1 ms.
TEST(ActionLog, AwaitTimingTimesTheLatestEntryFromAnEarlierStart) {
  LogFixture f;
  f.log.record(Kind::File, "Opened a.zuvo");
  f.log.await_timing(f.clocks->now - 100ms);
  f.advance(1ms);
  f.log.settle(f.clocks->now, {});
  // The later of the two pairs decides.
  EXPECT_EQ(f.log.entries().back().took, 101ms);
}

// The unit is chosen from the unrounded duration, so 999,999 ns is still "<1 ms". Exact halves go
// to the even digit: 61.25 has an exact binary form and gives 61.2, while 1.05 is stored slightly
// above the half and gives 1.1.
TEST(ActionLog, TookTexts) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  };
  for (const Case& c : {Case{0ns, "<1 ms"}, Case{400us, "<1 ms"}, Case{999'999ns, "<1 ms"}, Case{1ms, "1 ms"},
                        Case{12'400us, "12 ms"}, Case{999'400us, "999 ms"},
                        // Below a second it stays in milliseconds, even where that rounds to 1000.
                        Case{999'500us, "1000 ms"}, Case{999'600us, "1000 ms"}, Case{999'999'999ns, "1000 ms"},
                        Case{1000ms, "1.0 s"}, Case{1049ms, "1.0 s"}, Case{1050ms, "1.1 s"},
                        Case{1234ms, "1.2 s"}, Case{61'250ms, "61.2 s"}}) {
    EXPECT_EQ(format_took(c.d), c.text) << c.d.count();
  }
}

TEST(ActionLog, LinesKeepTheirColumns) {
  LogFixture f(2h);
  f.log.record(Kind::Edit, "Deleted image 4");
  // A frame start 1 s ahead makes the entry due at once. The clock has not moved since the
  // recording, so the duration is zero and prints as "<1 ms".
  f.log.settle(f.clocks->now + 1s, {});
  f.advance(12'400us);  // not settled: the entry above already was
  {
    ActingAs viewer(f.log, Actor::Viewer);
    f.log.fail(Kind::File, "Cannot write a.zuvo");
  }
  const auto& e = f.log.entries();
  EXPECT_EQ(f.log.line(e[0]), "2024-03-09 16:05:07  User      <1 ms  Deleted image 4");
  // A failure is marked by "!" directly after the actor's label. The row was not settled, so its
  // duration column is filled with blanks and the text still begins at column 38.
  EXPECT_EQ(f.log.line(e[1]), "2024-03-09 16:05:07  Viewer!          Cannot write a.zuvo");
  EXPECT_EQ(f.log.line(e[0]).find("<1 ms"), 31u);
  EXPECT_EQ(f.log.line(e[0]).find("Deleted"), 38u);
}

// The offset is applied before the date is taken, so the day can change: 14:05 minus 15 hours is
// 23:05 on the 8th, and plus 10 hours is 00:05 on the 10th.
TEST(ActionLog, WallTimesInTheLogZone) {
  struct Case {
    std::chrono::seconds offset;
    const char* pattern;
    const char* text;
  };
  const std::vector<Case> cases = {
      {0s, "%Y-%m-%dT%H:%M:%S%.3f%:z", "2024-03-09T14:05:07.250+00:00"},
      {5h + 30min, "%Y-%m-%dT%H:%M:%S%.3f%:z", "2024-03-09T19:35:07.250+05:30"},
      {-15h, "%Y-%m-%d %H:%M:%S %:z", "2024-03-08 23:05:07 -15:00"},
      {0s, "%H:%M:%S", "14:05:07"},
      {10h, "%Y-%m-%d %H:%M:%S", "2024-03-10 00:05:07"},
      {0s, "100%% at %H", "100% at 14"},
  };
  for (const Case& c : cases) {
    LogFixture f(c.offset);
    EXPECT_EQ(f.log.format(f.clocks->wall, c.pattern), c.text);
  }
}

// The result depends on the machine running the test, so just a bound is checked; no zone in use
// lies more than 14 hours from UTC.
TEST(ActionLog, LocalZoneFollowsTheProcessZone) {
  const WallTime at = WallTime(std::chrono::sys_days(std::chrono::year(2024) / 7 / 1)) + 12h;
  const auto offset = TimeZone::local().offset_at(at);
  EXPECT_LE(std::chrono::abs(offset), 14h);
}

// Messages and nested phases do not count as accounted time, so with those alone the result is
// absent rather than the full 10 ms. Phases of 4 + 7 = 11 ms exceed the 10 ms taken, and the
// result stops at 0 instead of going negative.
TEST(ActionLog, ElsewhereIsWhatTopLevelPhasesLeave) {
  Entry e;
  EXPECT_FALSE(ActionLog::elsewhere(e).has_value());
  e.took = 10ms;
  EXPECT_FALSE(ActionLog::elsewhere(e).has_value());
  e.details = {Message{"m", false, 0}, phase_row("deep", 9ms, 1, 1)};
  EXPECT_FALSE(ActionLog::elsewhere(e).has_value());
  e.details.push_back(phase_row("a", 4ms, 1, 0));
  EXPECT_EQ(ActionLog::elsewhere(e), 6ms);
  e.details.push_back(phase_row("b", 7ms, 1, 0));
  EXPECT_EQ(ActionLog::elsewhere(e), 0ms);
}

TEST(ActionLog, BreakdownRows) {
  Phase noted = phase_row("read", 3ms, 3, 1);
  noted.note = "a.jpg";
  noted.last_note = "c.jpg";
  Phase once = phase_row("decode", 1500us, 1, 2);
  once.note = "only";
  const std::vector<Detail> details = {phase_row("load", 20ms, 1, 0),
                                       noted,
                                       once,
                                       Message{"slow disk", true, 1},
                                       Message{"fine", false, 0},
                                       phase_row("overhead: uploading and drawing", 2ms, 1, 0),
                                       phase_row("present", 1ms, 1, 1)};
  // The second value is the elsewhere time. It adds a row of its own, so seven details give eight
  // rows.
  const panel::DetailView view{details, 4ms};
  ASSERT_EQ(panel::detail_row_count(view), 8u);
  std::vector<std::string> texts, tooks;
  for (std::size_t i = 0; i < 8; ++i) {
    const auto row = panel::detail_row(view, i);
    texts.push_back(panel::detail_text(row));
    tooks.push_back(row.took);
  }
  // Each depth level indents by two blanks, and the repeat count and last note appear for a phase
  // that ran several times. The elsewhere row goes in front of the overhead row, so the row
  // numbers behind it are one higher than the detail positions.
  EXPECT_EQ(texts, (std::vector<std::string>{"load", "  read x3  a.jpg ... c.jpg", "    decode  only",
                                             "  ! slow disk", "• fine", "elsewhere",
                                             "overhead: uploading and drawing", "  present"}));
  // Messages have no duration, hence the empty texts. "decode" took 1.5 ms, which rounds to 2.
  EXPECT_EQ(tooks, (std::vector<std::string>{"20 ms", "3 ms", "2 ms", "", "", "4 ms", "2 ms", "1 ms"}));
  EXPECT_TRUE(panel::detail_row(view, 3).warning);
  EXPECT_TRUE(panel::detail_row(view, 6).overhead);
  EXPECT_EQ(panel::detail_row(view, 3).marker, "!");

  // Without an overhead row the elsewhere row comes last; without the time there is none.
  const std::vector<Detail> plain = {phase_row("load", 20ms, 1, 0)};
  EXPECT_EQ(panel::detail_row(panel::DetailView{plain, 1ms}, 1).label, "elsewhere");
  EXPECT_EQ(panel::detail_row_count(panel::DetailView{plain, std::nullopt}), 1u);
}

// The first entry took 10 + 2 = 12 ms, 4 of them in "undo", leaving 8 elsewhere. The second took 2
// ms with 1 ms of overhead, leaving 1. A separator line stands between an entry's own part and the
// overhead.
TEST(ActionLog, ClipboardTextUnfoldsExpandedEntries) {
  LogFixture f;
  f.log.record_done(Kind::Edit, f.clocks->now - 10ms, "Undid move (v3 → v2)", {phase_row("undo", 4ms, 1, 0)});
  f.log.record(Kind::View, "Framed all");
  f.advance(2ms);
  f.log.settle(f.clocks->now - 1ms, {phase_row("present", 1ms, 1, 0)});
  f.log.expanded.insert(1);
  f.log.expanded.insert(99);  // an evicted revision matches nothing
  // Only the newest settled entry gets the frame, so the first shows only its own phase and elsewhere.
  const std::string first_only =
      "2024-03-09 14:05:07  User      12 ms  Undid move (v3 → v2)\n"
      "                                4 ms  undo\n"
      "                                8 ms  elsewhere\n"
      "2024-03-09 14:05:07  User       2 ms  Framed all\n";
  EXPECT_EQ(f.log.to_clipboard_text(), first_only);
  // Assigning the set folds entry 1 again as well as unfolding entry 2, so the first entry is back
  // to a single line.
  f.log.expanded = {2};
  EXPECT_EQ(
      f.log.to_clipboard_text(),
      "2024-03-09 14:05:07  User      12 ms  Undid move (v3 → v2)\n"
      "2024-03-09 14:05:07  User       2 ms  Framed all\n"
      "                                1 ms  elsewhere\n"
      "                                      ---\n"
      "                                1 ms  overhead: uploading and drawing  also settled 1 earlier entry\n"
      "                                1 ms    present\n");
}

TEST(ActionLog, EveryRecordingGoesToTheLoggerUnderItsTarget) {
  LogFixture f;
  const auto previous = spdlog::default_logger();
  // Holds up to 8 messages, more than this test records, so an unwanted one would show up in the
  // comparison instead of being pushed out.
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
  // Built after the fixture, whose constructor lowers the output of registered loggers to
  // warnings; this one keeps its default level and lets info rows through.
  auto capture = std::make_shared<spdlog::logger>("capture", sink);
  capture->set_pattern("%n|%l|%v");
  spdlog::set_default_logger(capture);
  f.log.record(Kind::File, "Opened a.zuvo");
  f.log.quiet = 1;
  f.log.record(Kind::File, "muted");
  f.log.quiet = 0;
  // Changes the logger already in use. The log has to respect its level at the time of each
  // recording, so the third row must not reach the sink.
  capture->set_level(spdlog::level::warn);
  f.log.record(Kind::File, "below the level");
  // The default logger is shared by the whole process, so it is put back before the expectation
  // and later tests do not write into this sink.
  spdlog::set_default_logger(previous);
  EXPECT_EQ(sink->last_formatted(),
            (std::vector<std::string>{"vyo_explorer::action_log|info|2024-03-09 14:05:07  User             "
                                      "Opened a.zuvo\n"}));
}

TEST(ActionLog, VersionStepText) {
  EXPECT_EQ(version_step_text("Deleted image 4", 3, 4), "Deleted image 4 (v3 → v4)");
}

// A change counts as the user's when the control was also active, clicked, focused or just
// released from a drag. A change alone comes from the program, and a click without a change has
// nothing to report.
TEST(ActionLog, OverlayChangesRecordOnlyUserChanges) {
  struct Case {
    vyo_explorer::widgets::Response r;
    bool records;
  };
  using R = vyo_explorer::widgets::Response;
  const std::vector<Case> cases = {
      {R{}, false},
      {R{.changed = true}, false},  // a value set by the program
      {R{.changed = true, .active = true}, true},
      {R{.clicked = true, .changed = true}, true},
      {R{.changed = true, .drag_ended = true}, true},
      {R{.changed = true, .focused = true}, true},
      {R{.clicked = true}, false},
  };
  for (const Case& c : cases) {
    LogFixture f;
    f.log.changed(c.r, Kind::Display, "point size", control_text(Control::PointSize, 3.25));
    ASSERT_EQ(f.log.entries().size(), c.records ? 1u : 0u);
    if (c.records) {
      EXPECT_EQ(f.log.entries().back().text, "Point size 3.2");
      EXPECT_EQ(f.log.entries().back().key, "point size");
    }
  }
  LogFixture f;
  const R drag{.changed = true, .active = true};
  // Two steps of one drag 300 ms apart share a key, so the log keeps one row with the final value
  // instead of one row per frame.
  f.log.changed(drag, Kind::Display, "fov", control_text(Control::FieldOfView, 60.04));
  f.advance(300ms);
  f.log.changed(drag, Kind::Display, "fov", control_text(Control::FieldOfView, 61.0));
  ASSERT_EQ(f.log.entries().size(), 1u);
  EXPECT_EQ(f.log.entries().back().text, "Field of view 61.0°");
}

// The number of decimals depends on the control: two for the opacity, three for the scene scale
// and one for the others tried here.
TEST(ActionLog, OverlayControlTexts) {
  EXPECT_EQ(control_text(Control::PatchOpacity, 0.5), "Patch opacity 0.50");
  EXPECT_EQ(control_text(Control::InfinityPointSize, 2), "∞ point size 2.0 px");
  EXPECT_EQ(control_text(Control::SceneScale, 1.23456), "Scene scale 1.235");
  EXPECT_EQ(control_text(Control::EdlWidth, 1.5), "EDL width 1.5");
  EXPECT_EQ(toggle_text(Toggle::PointsAtInfinity, false), "Points at ∞ off");
  EXPECT_EQ(toggle_text(Toggle::Patches, true), "Patches on");
  // The part of the label from "##" on serves as a widget identifier and is not visible on screen,
  // so it is cut from the row's text.
  EXPECT_EQ(checkbox_text("Show tracks##hud", true), "Show tracks on");
}

}  // namespace
}  // namespace vyo_explorer::action_log
