// The live evaluation over real readings of a small scene whose photographs are made up at run time.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "vyo_explorer/background/test_model.hpp"
#include "vyo_explorer/state/app_state.hpp"
#include "vyo_explorer/state/edit_test_scenes.hpp"
#include "vyo_explorer/state/job_test_support.hpp"

namespace vyo_explorer::state {
namespace {

namespace fs = std::filesystem;
namespace cb = orvane_core::bench;
namespace live = bench::live;
namespace pc = orvane_core::camera::photograph_cache;
namespace img = orvane_core::camera::image;
using State = live::Evaluation::State;

// Four posed 640 × 480 cameras over 25 framed points; every photograph is its own noise, so readings
// come out low and the bars turn unpinned observations out. The decoder waits while `hold` is set.
struct LiveScene {
  // Declared before the viewer, so it is destroyed after it: members go in reverse order, and the
  // photograph files outlast the app that reads them.
  testing::TempDir dir;
  testing::Viewer m;
  ReconId id;
  // Held by shared pointer because the decoder keeps its own copy of it and of the counter, so a
  // decode still waiting stays valid even after these members are destroyed.
  std::shared_ptr<std::atomic<bool>> hold = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<int>> decoded = std::make_shared<std::atomic<int>>(0);

  // `missing` lists image indexes whose files are not written. The decoder answers an Io error for
  // them, which is how a test gets a reading that fails.
  explicit LiveScene(std::vector<std::uint32_t> missing = {}) {
    auto r = testing::four_cameras();
    // Without a patch frame a track-stage track is unevaluable, and no reading of it would start.
    testing::add_patch_frames(r);
    r.workspace_dir = dir.path;
    for (std::uint32_t i = 0; i < r.image_count(); ++i) {
      if (std::find(missing.begin(), missing.end(), i) != missing.end()) continue;
      const fs::path path = dir.path / r.image_table.images[i].name;
      fs::create_directories(path.parent_path());
      // The content is a placeholder. The decoder below checks that the file exists and makes up
      // the pixels itself.
      std::ofstream(path) << "pixels";
    }
    m.app.photograph_cache = std::make_shared<pc::PhotographCache>(
        std::uint64_t{1} << 30, 6,
        [hold = hold, decoded = decoded](const fs::path& p) -> std::expected<img::ImageU8, img::ImageDecodeError> {
          while (hold->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          // Counted after the hold is lifted and before the existence check, so a failed read
          // counts as well, while a decode still waiting does not.
          ++*decoded;
          if (!fs::exists(p)) return std::unexpected(img::ImageDecodeError{img::ImageDecodeError::Kind::Io, p.string(), ""});
          // Seeded from the path, so decoding one photograph twice gives the same pixels, while
          // different photographs get unrelated noise and do not match each other.
          std::mt19937 noise(static_cast<std::uint32_t>(std::hash<std::string>{}(p.string())));
          std::vector<std::uint8_t> bytes(640 * 480 * 3);
          for (auto& b : bytes) b = static_cast<std::uint8_t>(noise() & 0xFF);
          return img::ImageU8(640, 480, 3, std::move(bytes));
        });
    id = m.app.append_node(SceneNode::from_path(dir.path / "s.zuvo", std::move(r)));
    // Each test starts with nothing focused and with the rows of the setup already taken, so later
    // checks of focus and rows see just what the test itself did.
    m.app.focused_item.reset();
    m.rows();
  }

  SceneNode& node() { return m.node(id); }
  // Puts the point on the bench and leaves nothing focused.
  std::string put(std::uint32_t point) {
    // A failure is reported here, and the empty label returned in its place lets the helper finish
    // without reading a missing value.
    auto label = m.app.put_point_on_bench(id, point);
    EXPECT_TRUE(label.has_value());
    // The focused item is read first and hides the viewed point, so a focus left behind would
    // change the order that the tests check.
    m.app.set_focused_item(std::nullopt);
    return label.value_or("");
  }
  // Returns the shared pointer itself. The tests compare these pointers: an equal one means the
  // track was left alone, a different one means an edit or a landed reading replaced it.
  cb::SharedTrack track(const std::string& label) { return node().history.current_version().bench->track(label); }
  std::optional<live::Evaluation> state(const std::string& label) { return m.app.bench_evaluation(id, label); }
  // Call this only while a reading is running. The reference points into that run, so copy what is
  // needed before driving another frame.
  const live::Inputs& running() { return m.app.evaluations.running->inputs; }

  // Frames until no reading is running and nothing is left to start.
  void settle() {
    // The deadline turns a reading that hangs into a test failure instead of an endless loop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      const bool changed = m.app.drive_bench_evaluation();
      // Both conditions are needed. A frame may take an answer and leave work for the next one,
      // and a frame may change nothing because a reading is still in flight.
      if (!changed && !m.app.evaluations.running) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "the evaluation never settled";
  }
  // Frames until the running reading has answered; the frame that took it may start the next one.
  void collect() {
    // The address of the cancel flag tells one run from the next. With no run it is null, and the
    // loop below then returns after a single frame.
    const auto* before = m.app.evaluations.running ? m.app.evaluations.running->cancel.get() : nullptr;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      m.app.drive_bench_evaluation();
      // Two outcomes end the wait: no run is left, or the run in the slot has another flag, which
      // means that the same frame took the answer and started the next reading.
      if (!m.app.evaluations.running || m.app.evaluations.running->cancel.get() != before) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "the reading never answered";
  }
};

// An observation counts as read when it has a score or a reason for having none, so a reading that
// could not score any patch is still recognised.
bool has_readings(const cb::EditableTrack& t) {
  for (const auto& o : t.observations)
    if (o.track && (o.track->zncc || o.track->reason)) return true;
  return false;
}

// A landed reading swaps the track inside the current version's bench. The pointer changes, while
// the version count, the serial and the action rows stay as they were, so undo gets no extra step.
TEST(LiveEvaluation, AReadingLandsInPlaceWithoutAVersionOrARow) {
  LiveScene s;
  const std::string a = s.put(3);
  const auto before = s.track(a);
  const auto versions = s.node().history.versions.size();
  const auto serial = s.node().history.current_version().serial;
  s.m.rows();
  // An item is pending as soon as it is on the bench, before any frame has been driven.
  EXPECT_EQ(s.state(a)->state, State::Pending);
  ASSERT_TRUE(s.m.app.drive_bench_evaluation());
  EXPECT_TRUE(s.m.app.bench_evaluation_running(s.id, a));
  s.settle();
  ASSERT_EQ(s.state(a), live::Evaluation::settled());
  EXPECT_FALSE(s.m.app.bench_evaluation_running(s.id, a));
  const auto after = s.track(a);
  EXPECT_NE(after, before);
  EXPECT_TRUE(has_readings(*after));
  EXPECT_EQ(after->observations.size(), before->observations.size());
  EXPECT_EQ(s.node().history.versions.size(), versions);
  EXPECT_EQ(s.node().history.current_version().serial, serial);
  EXPECT_EQ(s.m.rows(), testing::Rows{});
  EXPECT_FALSE(s.m.app.drive_bench_evaluation()) << "nothing is left to read";
}

TEST(LiveEvaluation, AnEditCancelsTheRunAndTheEditedTrackRunsNext) {
  LiveScene s;
  const std::string a = s.put(3);
  // Set before the first frame, so the reading cannot finish before the edit below. Without the
  // hold the test would depend on timing.
  s.hold->store(true);
  ASSERT_TRUE(s.m.app.drive_bench_evaluation());
  const auto first = s.running().track;
  const auto flag = s.m.app.evaluations.running->cancel;
  ASSERT_EQ(first, s.track(a));

  cb::Thresholds bars;
  bars.min_zncc = 0.5;
  ASSERT_EQ(s.m.app.apply_bench_thresholds(s.id, a, bars), std::nullopt);
  const auto edited = s.track(a);
  ASSERT_NE(edited, first);
  // The edit itself does not touch the run. The next frame compares the run's track with the bench
  // and raises the flag.
  EXPECT_FALSE(flag->load());
  EXPECT_FALSE(s.m.app.drive_bench_evaluation()) << "no second run while one is in flight";
  EXPECT_TRUE(flag->load()) << "the stale run is told to stop";
  EXPECT_EQ(s.state(a)->state, State::Pending);
  // The slot is still taken, but by the old track, so the edited one does not count as running.
  EXPECT_FALSE(s.m.app.bench_evaluation_running(s.id, a));

  s.hold->store(false);
  s.collect();
  ASSERT_TRUE(s.m.app.evaluations.running) << "the frame that dropped the stale answer starts the edited track";
  EXPECT_EQ(s.running().track, edited);
  // Still the same pointer: had the old answer landed, it would have put another track here and
  // lost the new bars.
  EXPECT_EQ(s.track(a), edited) << "the stale answer was dropped";
  s.settle();
  EXPECT_EQ(s.state(a), live::Evaluation::settled());
  EXPECT_EQ(s.track(a)->thresholds.min_zncc, 0.5);
  EXPECT_TRUE(has_readings(*s.track(a)));
}

// A run stays valid as long as the current version holds the very track it reads, whichever
// version that is. Undo may therefore change the version under a run without cancelling it.
TEST(LiveEvaluation, AnUndoSharingTheRunningTrackLetsItLand) {
  LiveScene s;
  const std::string a = s.put(3);
  const std::string b = s.put(7);
  // Nothing read yet, so the photographs are not cached and the held decoder keeps the run in flight.
  cb::Thresholds bars;
  bars.max_shift_px = 4.0;
  ASSERT_EQ(s.m.app.apply_bench_thresholds(s.id, a, bars), std::nullopt);  // a fresh track for a
  const auto shared = s.track(a);
  s.hold->store(true);
  ASSERT_TRUE(s.m.app.drive_bench_evaluation());
  ASSERT_EQ(s.running().track, shared);
  // A step on the other item, then undo: both versions hold a's running track.
  ASSERT_EQ(s.m.app.apply_bench_thresholds(s.id, b, bars), std::nullopt);
  // The step on b replaced b's track alone, so the version returned to and the one undone share
  // a's pointer.
  ASSERT_EQ(s.m.app.undo(s.id), std::nullopt);
  ASSERT_EQ(s.track(a), shared);
  const auto versions = s.node().history.versions.size();
  const auto cursor = s.node().history.cursor;
  EXPECT_FALSE(s.m.app.drive_bench_evaluation());
  EXPECT_FALSE(s.m.app.evaluations.running->cancel->load());
  EXPECT_TRUE(s.m.app.bench_evaluation_running(s.id, a));
  s.hold->store(false);
  s.collect();
  EXPECT_NE(s.track(a), shared) << "landed in the version undo went back to";
  EXPECT_TRUE(has_readings(*s.track(a)));
  EXPECT_EQ(s.track(a)->thresholds.max_shift_px, 4.0);
  EXPECT_EQ(s.node().history.versions.size(), versions);
  EXPECT_EQ(s.node().history.cursor, cursor);
  // After the undo the version one past the cursor is the one redo would restore. The reading
  // landed at the cursor, so this one keeps the track without readings.
  EXPECT_EQ(s.node().history.versions[cursor + 1].bench->track(a), shared) << "the redo version is untouched";
}

// A reading is made with the in set of its time. When it changes that set it has to be repeated,
// and when the set stays the same the item settles, which ends the loop.
TEST(LiveEvaluation, ARepaintReadsTwiceThenSettles) {
  LiveScene s;
  const std::string a = s.put(3);
  // Bars nothing fails, and one observation out and free: the first reading turns it in.
  auto loose = *s.track(a);
  loose.thresholds = {-1.0, -1.0, 64.0, 100.0, 100.0, 0.0};
  loose.observations[0].verdict = cb::Verdict::Out;
  // A pinned verdict would be kept by the reading. Unpinned, this observation can move from out to
  // in.
  loose.observations[0].pinned = false;
  auto& h = s.node().history;
  // The bench is held as const, so the change is made on a copy with one track replaced. It goes
  // into the current version without adding one.
  h.replace_current_bench(std::make_shared<const cb::Bench>(*h.current_version().bench->replace(a, loose)));
  ASSERT_EQ(s.track(a)->verdict_counts().first, 3u);
  ASSERT_TRUE(s.m.app.drive_bench_evaluation());
  s.collect();
  const auto first = s.track(a);
  ASSERT_TRUE(first->repainted());
  // Three observations were in before the reading and four are in after it, so the scores were
  // made without the fourth and the track is read again.
  EXPECT_EQ(first->verdict_counts().first, 4u);
  ASSERT_TRUE(s.m.app.evaluations.running) << "read again at once under the new in set";
  EXPECT_EQ(s.running().track, first);
  EXPECT_EQ(s.state(a)->state, State::Pending);
  s.collect();
  EXPECT_FALSE(s.m.app.evaluations.running);
  EXPECT_EQ(s.state(a), live::Evaluation::settled());
  // The second reading started with four in and ends with four in, so nothing asks for a third.
  EXPECT_EQ(s.track(a)->verdict_counts(), first->verdict_counts());
  EXPECT_FALSE(s.m.app.drive_bench_evaluation());
}

// Drives its own loop instead of settle(), because it has to note each track as its reading
// starts.
TEST(LiveEvaluation, ThreeItemsInBenchOrderThenTheFocusedFirst) {
  LiveScene s;
  const std::vector<std::string> labels{s.put(3), s.put(7), s.put(11)};
  std::vector<std::string> order;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // Owning the last track keeps its memory from being reused, so a new track cannot appear at the
  // same address and be overlooked.
  cb::SharedTrack last;
  while (std::chrono::steady_clock::now() < deadline) {
    const bool changed = s.m.app.drive_bench_evaluation();
    // Runs start and are collected inside a frame on this thread, so looking once per frame misses
    // none. An item read twice would come with a new track and add its label again, which the
    // comparison below would catch.
    if (s.m.app.evaluations.running && s.running().track != last) {
      last = s.running().track;
      const auto& item = std::get<live::ItemSubject>(s.running().subject);
      order.push_back(AppState::item_label(s.m.app.nodes, item.recon, item.item));
    }
    if (!changed && !s.m.app.evaluations.running) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(order, labels);
  for (const auto& l : labels) EXPECT_EQ(s.state(l), live::Evaluation::settled()) << l;

  // A change to all three: the focused one is read first, the rest in bench order.
  cb::Thresholds bars;
  bars.min_zncc = 0.6;
  for (const auto& l : labels) ASSERT_EQ(s.m.app.apply_bench_thresholds(s.id, l, bars), std::nullopt);
  // The middle item is focused on purpose: bench order would start with labels[0], so this result
  // can only come from the focus.
  ASSERT_EQ(s.m.app.focus_bench_item(s.id, labels[1]), std::nullopt);
  ASSERT_TRUE(s.m.app.drive_bench_evaluation());
  const auto& item = std::get<live::ItemSubject>(s.running().subject);
  EXPECT_EQ(AppState::item_label(s.m.app.nodes, item.recon, item.item), labels[1]);
}

TEST(LiveEvaluation, FailuresStayUntilTheInputsChange) {
  LiveScene s({3});
  const std::string a = s.put(3);
  s.settle();
  const auto failed = s.state(a);
  ASSERT_EQ(failed->state, State::Failed);
  EXPECT_EQ(failed->sentence, "Cannot evaluate " + a + ": Cannot read img_3.jpg.");
  // The count also includes failed decodes, so an equal count after the next frame shows that no
  // photograph was tried again.
  const int reads = *s.decoded;
  EXPECT_FALSE(s.m.app.drive_bench_evaluation()) << "a failed item is not retried";
  EXPECT_EQ(*s.decoded, reads);

  // Busy: the node is passed over, and the refusal is recorded only when a reading was started.
  cb::Thresholds bars;
  bars.min_zncc = 0.6;
  // New bars give a new track. The failure was recorded for the old inputs, so the item is pending
  // again.
  ASSERT_EQ(s.m.app.apply_bench_thresholds(s.id, a, bars), std::nullopt);
  EXPECT_EQ(s.state(a)->state, State::Pending);
  auto gate = testing::occupy_slot(s.m.app, s.id);
  EXPECT_FALSE(s.m.app.drive_bench_evaluation()) << "nothing else to read while the node is busy";
  EXPECT_FALSE(s.m.app.evaluations.running);
  gate->store(true);
  // Opening the gate only lets the job end. Landing it here takes its result, so the node is free
  // again for the checks below.
  s.m.land();

  // A track-stage track without a patch frame is never started.
  auto unframed = *s.track(a);
  unframed.track_stage()->frame.reset();
  auto& h = s.node().history;
  h.replace_current_bench(std::make_shared<const cb::Bench>(*h.current_version().bench->replace(a, unframed)));
  const auto refused = s.state(a);
  // Unevaluable is found from the track alone, before any run, unlike Failed, which is the answer
  // of a run.
  ASSERT_EQ(refused->state, State::Unevaluable);
  EXPECT_TRUE(refused->sentence.starts_with("Cannot evaluate " + a + ": the track carries no patch frame"));
  EXPECT_FALSE(s.m.app.drive_bench_evaluation());
  EXPECT_FALSE(s.m.app.evaluations.running);
}

TEST(LiveEvaluation, ARunThatDiesWithoutAnAnswerFails) {
  LiveScene s;
  const std::string a = s.put(3);
  // Real, current inputs are used so that the failure is recorded against what the bench holds
  // now. For outdated inputs the item would still be pending.
  auto inputs = *s.m.app.evaluation_inputs(live::ItemSubject{s.id, *s.node().history.current_version().bench->id(a)});
  auto channel = std::make_shared<live::Channel>();
  { live::Sender gone(channel); }
  // The sender is already destroyed without sending, so the receiver can see that no answer will
  // come. This stands for a worker that ended early.
  s.m.app.evaluations.running.emplace(
      live::Running{live::Receiver(channel), inputs, std::make_shared<std::atomic<bool>>(false)});
  s.hold->store(true);  // the next start waits in its decoder
  // Recording the failure counts as a change although no new reading starts.
  EXPECT_TRUE(s.m.app.drive_bench_evaluation());
  EXPECT_EQ(s.state(a), live::Evaluation::failed("The evaluation stopped without an answer."));
  EXPECT_FALSE(s.m.app.evaluations.running) << "failed, so not picked again";
  s.hold->store(false);
}

// Calls the job directly on this thread, without the app's slot or channel, so each outcome is
// seen in its returned value.
TEST(LiveEvaluation, TheReadingJobStopsBeforeAndAfterItsPhotographs) {
  LiveScene s({3});
  const std::string a = s.put(3);
  const auto track = *s.track(a);
  const auto job = [&](std::vector<std::uint32_t> images) {
    return ::vyo_explorer::bench::evaluate_job("A", s.node().edited(), track, *s.m.app.view_sources_for(s.id, images));
  };
  std::atomic<bool> stop{true};
  // The progress keeps a pointer to `stop` and not its value, so clearing the flag later lets the
  // same object serve the two uncancelled calls.
  const auto stopped = orvane_progress::Progress::create(nullptr, &stop);
  EXPECT_TRUE(std::holds_alternative<live::Measured::Cancelled>(job({0, 1})(stopped).value));
  EXPECT_EQ(*s.decoded, 0) << "cancelled before any photograph is decoded";
  stop = false;
  // Image 3 has no file, so one unreadable photograph fails the whole reading even though image 0
  // can be read.
  const auto failed = job({0, 3})(stopped);
  ASSERT_TRUE(std::holds_alternative<std::string>(failed.value));
  EXPECT_EQ(std::get<std::string>(failed.value), "Cannot evaluate A: Cannot read img_3.jpg.");
  const auto read = job({0, 1, 2})(stopped);
  const auto* evaluated = std::get_if<std::unique_ptr<cb::EditableTrack>>(&read.value);
  // Both checks matter: the first is null when the job was cancelled or failed, the second guards
  // against an empty result.
  ASSERT_TRUE(evaluated && *evaluated);
  EXPECT_TRUE(has_readings(**evaluated));
  EXPECT_TRUE((*evaluated)->track_stage()->bitmap) << "a framed track without a bitmap gets one fused";
}

TEST(LiveEvaluation, ClosingANodeDropsItsReadings) {
  LiveScene s;
  s.put(3);
  s.settle();
  // One item was read, so one record is kept. It has to go with its node, or records of closed
  // nodes would pile up.
  ASSERT_EQ(s.m.app.evaluations.settled.size(), 1u);
  ASSERT_EQ(s.m.app.close_node(s.id), std::nullopt);
  s.m.app.drive_bench_evaluation();
  EXPECT_TRUE(s.m.app.evaluations.settled.empty());
}

// Selects the point on the scene's node and draws Track View once.
void show(LiveScene& s, std::uint32_t point) {
  s.m.app.select_point(s.id, point);
  // A pass starts with no point shown, and the refresh after it marks the selected one as drawn.
  // In the other order the point would count as not drawn.
  s.m.app.viewed_tracks.begin_pass();
  s.m.app.refresh_viewed_track();
}

TEST(ViewedTracks, NinePointsKeepEightAndAnOlderOneComesForward) {
  LiveScene s;
  for (std::uint32_t p = 0; p < 9; ++p) show(s, p);
  const auto& cache = s.m.app.viewed_tracks;
  ASSERT_EQ(cache.entries.size(), 8u);
  // Entries run from newest to oldest. Nine points into eight places push out point 0, leaving 8
  // at the front and 1 at the back.
  EXPECT_EQ(cache.entries.front().key.point, 8u);
  EXPECT_EQ(cache.entries.back().key.point, 1u);
  EXPECT_EQ(cache.current, cache.entries.front().key);
  EXPECT_EQ(cache.entries.front().label, scene::point_id(s.node(), 8));
  // Position i holds point 8 - i, so entry 5 is point 3, the one shown again below. The pointer is
  // copied because the entry then moves to the front.
  const auto old = cache.entries[5].track;
  show(s, 3);
  EXPECT_EQ(cache.entries.front().track, old) << "brought forward, not rebuilt";
  EXPECT_EQ(cache.entries.size(), 8u);
  ASSERT_TRUE(s.m.app.viewed_key());
  EXPECT_EQ(*s.m.app.viewed_key(), (ViewedKey{s.node().history.current_version().recon_serial, s.id, 3}));
}

TEST(ViewedTracks, TheKeyFollowsFocusBenchStepsAndReconstructionEdits) {
  LiveScene s;
  const std::string a = s.put(3);
  show(s, 5);
  const auto key = s.m.app.viewed_key();
  ASSERT_TRUE(key);
  EXPECT_EQ(s.m.app.evaluation_of(*s.m.app.evaluation_inputs(live::PointSubject{s.id, 5})).state, State::Pending);

  // A bench step keeps the key and the entry.
  cb::Thresholds bars;
  bars.min_zncc = 0.6;
  ASSERT_EQ(s.m.app.apply_bench_thresholds(s.id, a, bars), std::nullopt);
  // The key is made of the reconstruction's serial, the node and the point. A bench step makes a
  // new version but leaves that serial unchanged.
  EXPECT_EQ(s.m.app.viewed_key(), key);

  // Focusing an item of the node hides the viewed point; unfocusing brings it back.
  ASSERT_EQ(s.m.app.focus_bench_item(s.id, a), std::nullopt);
  EXPECT_FALSE(s.m.app.viewed_key());
  s.m.app.set_focused_item(std::nullopt);
  s.m.app.select_point(s.id, 5);
  EXPECT_EQ(s.m.app.viewed_key(), key);

  // A new reconstruction gives a new key and a fresh entry.
  ASSERT_EQ(s.m.app.retriangulate_point(s.id, 0), std::nullopt);
  const auto moved = s.m.app.viewed_key();
  ASSERT_TRUE(moved);
  EXPECT_NE(moved, key);
  show(s, 5);
  // The entry for the earlier reconstruction stays beside the new one, so the same point is held
  // twice under different keys.
  EXPECT_EQ(s.m.app.viewed_tracks.entries.size(), 2u);
  EXPECT_EQ(s.m.app.viewed_tracks.entries.front().key, *moved);
  EXPECT_EQ(s.m.app.viewed_tracks.entries.front().status, live::Evaluation::pending());

  // Not drawn this pass: no viewed subject.
  s.m.app.viewed_tracks.begin_pass();
  EXPECT_FALSE(s.m.app.evaluation_inputs(live::PointSubject{s.id, 5}));
  EXPECT_FALSE(s.m.app.viewed_verdicts());
}

TEST(ViewedTracks, TheViewedPointIsReadFirstAndJudgedByTheViewedBars) {
  LiveScene s;
  const std::string a = s.put(3);
  show(s, 5);
  ASSERT_TRUE(s.m.app.drive_bench_evaluation());
  EXPECT_TRUE(std::holds_alternative<live::PointSubject>(s.running().subject)) << "before the bench item";
  EXPECT_TRUE(s.m.app.viewed_evaluation_running());
  // A copy of the pointer, taken before the reading lands, since landing replaces the track inside
  // the entry.
  const auto built = s.m.app.viewed_tracks.entries.front().track;
  s.collect();
  const auto& entry = s.m.app.viewed_tracks.entries.front();
  EXPECT_NE(entry.track, built);
  EXPECT_TRUE(has_readings(*entry.track));
  EXPECT_EQ(entry.status, live::Evaluation::settled());
  EXPECT_FALSE(s.m.app.viewed_evaluation_running());

  // Every bar at its lowest lets everything in; every bar out of reach turns everything out.
  const auto verdicts_under = [&](double zncc) {
    s.m.app.track_view_thresholds.min_zncc = zncc;
    s.m.app.track_view_thresholds.min_zncc_middle = zncc;
    // Verdicts are worked out from the stored readings and the current bars, so changing a bar
    // needs no new reading.
    return s.m.app.viewed_verdicts();
  };
  // A ZNCC score cannot exceed 1, so a bar of 2.0 cannot be met by any observation.
  const auto strict = verdicts_under(2.0);
  ASSERT_TRUE(strict);
  ASSERT_EQ(strict->size(), entry.track->observations.size());
  for (const auto& v : *strict) EXPECT_NE(v, std::optional(cb::Verdict::In));

  // Closing forgets the node's entries and the shown key.
  ASSERT_EQ(s.m.app.close_node(s.id), std::nullopt);
  EXPECT_TRUE(s.m.app.viewed_tracks.entries.empty());
  EXPECT_FALSE(s.m.app.viewed_tracks.current);
  (void)a;
}

TEST(ViewedTracks, APointWithoutAPatchFrameIsUnevaluableAtOnce) {
  testing::Viewer m;  // the demo nodes keep their patches in .sift files and carry no frames
  m.app.select_point(m.a, 2);
  m.app.refresh_viewed_track();
  ASSERT_EQ(m.app.viewed_tracks.entries.size(), 1u);
  const auto& entry = m.app.viewed_tracks.entries.front();
  // The refresh alone sets this status. No frame has been driven yet, and the one below finds
  // nothing to start.
  EXPECT_EQ(entry.status.state, State::Unevaluable);
  EXPECT_TRUE(entry.status.sentence.starts_with("Cannot evaluate " + entry.label + ": the track carries no patch frame"));
  EXPECT_FALSE(m.app.drive_bench_evaluation());
  EXPECT_FALSE(m.app.evaluations.running);
}

}  // namespace
}  // namespace vyo_explorer::state
