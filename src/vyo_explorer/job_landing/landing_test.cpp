/*
 * Runs background jobs through the app's single task slot and checks what their results leave
 * behind: node versions, action log rows and the record of the last operation. A case starts a
 * job, sometimes holds it at a gate while it alters the app, then calls land() and compares the
 * outcome. The expected row lists hold just what was logged since the previous rows() call, so the
 * order of those calls matters. Jobs run on a worker thread, while the landing is driven from the
 * test's own thread.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "orvane_archive_io/workspace.hpp"
#include "orvane_core/reconstruction/conversion.hpp"
#include "vyo_explorer/background/test_model.hpp"
#include "vyo_explorer/state/open.hpp"

namespace vyo_explorer::background {
namespace {

namespace rc = orvane_core::reconstruction;
namespace fs = std::filesystem;
using action_log::Actor;
using testing::Viewer;
using testing::returning;
using testing::Rows;
using testing::TempDir;
using testing::write_demo;

// Builds a successful edit without running a real operation: the point count makes the landed
// reconstruction recognisable, while the label and the sentence end up in the version and in the
// log row respectively.
Edited edited_result(std::size_t points, std::string version_label, std::string sentence) {
  return Edited{rc::demo(points), std::move(version_label), std::move(sentence),
                rc::PointMap{rc::PointMap::Removed{}}};
}

TEST(Landing, EditedResultPushesOntoTheCurrentVersionAsTheStartingActor) {
  Viewer m;
  m.app.action_log.actor = Actor::Mcp;
  // std::nullopt means the task started; a refusal would come back as a sentence. The actor must
  // be set before this call, because the task copies it at launch.
  ASSERT_EQ(m.app.start_background_task(operations::BUNDLE_ADJUST, m.a,
                                        returning(edited_result(10, "Bundle adjusted", "Bundle adjusted a"))),
            std::nullopt);
  m.app.action_log.actor = Actor::User;  // another actor acts while it runs
  // Read before landing, since the log row names both the version the edit started from and the
  // one it created.
  const auto before = m.node(m.a).history.current_version().serial;
  const auto polled = m.land();
  EXPECT_EQ(polled.replaced, m.a);
  const auto& h = m.node(m.a).history;
  // The version the node began with stays in the history and the edit is added after it, so one
  // landing takes the count from 1 to 2.
  ASSERT_EQ(h.versions.size(), 2u);
  EXPECT_EQ(h.current_version().label, "Bundle adjusted");
  EXPECT_EQ(m.node(m.a).recon().point_count(), 10u);
  EXPECT_EQ(m.rows(), Rows{fmt::format("edit: Bundle adjusted a ({} → {})", before.text(),
                                       h.current_version().serial.text())});
  EXPECT_EQ(m.last_row().actor, Actor::Mcp);
  EXPECT_EQ(m.app.action_log.actor, Actor::User) << "the log's actor is restored";
  const auto& details = m.last_row().details;
  // Searches by phase name rather than by position, so other timing entries may come before or
  // after the push without breaking the check.
  EXPECT_TRUE(std::any_of(details.begin(), details.end(), [](const auto& d) {
    const auto* phase = std::get_if<progress::Phase>(&d);
    return phase && phase->name == "push version";
  }));
  ASSERT_TRUE(m.app.last_finished);
  EXPECT_TRUE(m.app.last_finished->outcome.success);
  // Serials are handed out from a counter in the app, so the first task of a fresh viewer gets 1.
  EXPECT_EQ(m.app.last_finished->serial, 1u);
  EXPECT_EQ(m.app.last_finished->label, "a");
}

TEST(Landing, NodeGoneOrChangedMeanwhileAppliesNothing) {
  Viewer m;
  // Closed while it ran.
  {
    // The gate holds the worker until the test has changed the app. Without it the job could
    // finish first and the change would not reliably fall within its run. It is shared because the
    // detached worker may outlive this scope.
    auto gate = std::make_shared<std::atomic<bool>>(false);
    ASSERT_EQ(m.app.start_background_task(operations::BUNDLE_ADJUST, m.b,
                                          [gate](const orvane_progress::Progress&) -> Finished {
                                            while (!gate->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                            return edited_result(10, "x", "x");
                                          }),
              std::nullopt);
    // Closing is refused while busy; the task's record loses its node the way a landing would see it.
    m.app.background_task->target = state::ReconId{999999};
    gate->store(true);
    EXPECT_EQ(m.land().replaced, std::nullopt);
    // The sentence can still name b although the target id no longer matches a node: the task
    // keeps its own copy of the label, taken when it started.
    EXPECT_EQ(m.rows(), Rows{"failed edit: Bundle adjust of b finished, but it is no longer loaded."});
  }
  // Changed while it ran: a version pushed meanwhile is not silently overwritten.
  for (int variant = 0; variant < 2; ++variant) {
    auto gate = std::make_shared<std::atomic<bool>>(false);
    Finished result = variant == 0 ? Finished(edited_result(10, "x", "x"))
                                   : Finished(BenchTrack{"t", "Fitted t", "Fitted t", nullptr});
    // BenchTrack carries a unique_ptr, so Finished cannot be copied. Holding it through a
    // shared_ptr keeps the lambda copyable, and the job moves the value out in its single run.
    auto shared = std::make_shared<Finished>(std::move(result));
    const auto& op = variant == 0 ? operations::ADD_IMAGE_TO_TRACKS : operations::FIT_TRACK;
    ASSERT_EQ(m.app.start_background_task(op, m.a,
                                          [gate, shared](const orvane_progress::Progress&) -> Finished {
                                            while (!gate->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                            return std::move(*shared);
                                          }),
              std::nullopt);
    auto& h = m.node(m.a).history;
    // Moves the current version past the serial recorded at launch, which is how the landing can
    // tell that the node changed.
    h.push_creating(h.current(), rc::PointMap{rc::PointMap::Removed{}}, "meanwhile", std::nullopt);
    // Counted after the extra push, so the check below fails if the landing adds anything. The
    // same node serves both rounds: the count is 2 in the first and 3 in the second.
    const std::size_t count = h.versions.size();
    gate->store(true);
    EXPECT_EQ(m.land().replaced, std::nullopt);
    EXPECT_EQ(m.node(m.a).history.versions.size(), count);
    EXPECT_EQ(m.rows(), Rows{fmt::format("failed {}: {} of a finished, but a changed while it ran; nothing was applied.",
                                         variant == 0 ? "edit" : "bench", op.name)});
  }
}

// The node itself is unchanged here, so the version check passes. The landing is refused because
// a's bench has no item labelled "track 1" to replace, and the history stays at its one version.
TEST(Landing, BenchTrackWhoseLabelLeftTheBenchPushesNothing) {
  Viewer m;
  ASSERT_EQ(m.app.start_background_task(
                operations::FIT_TRACK, m.a,
                returning(BenchTrack{"track 1", "Fitted track 1", "Fitted track 1",
                                     std::make_unique<orvane_core::bench::EditableTrack>()})),
            std::nullopt);
  m.land();
  EXPECT_EQ(m.node(m.a).history.versions.size(), 1u);
  EXPECT_EQ(m.rows(), Rows{"failed bench: Fit track of track 1 finished, and track 1 is no longer on a's bench."});
}

TEST(Landing, OpenedFilesBecomeNodesAndFailuresRowsBeforeTheOpenSentence) {
  Viewer m;
  TempDir dir;
  const fs::path good = dir.path / "good.zuvo";
  ASSERT_TRUE(write_demo(good, 30));
  const fs::path bad1 = dir.path / "bad1.zuvo", bad2 = dir.path / "bad2.zuvo";
  std::ofstream(bad1) << "not a reconstruction";
  std::ofstream(bad2) << "not one either";

  // The good file sits between two bad ones, so one failure must not stop the files after it. The
  // rows still list both failures first and the opened file last.
  m.app.open_files({bad1, good, bad2});
  ASSERT_TRUE(m.app.background_task);
  EXPECT_EQ(m.app.background_task->label, "3 files");
  // Opening adds nodes and replaces none, so there is no replaced id even though the landing
  // succeeded.
  EXPECT_EQ(m.land().replaced, std::nullopt);
  auto rows = m.rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_TRUE(rows[0].starts_with("failed file: Failed to load " + bad1.string() + ": ")) << rows[0];
  EXPECT_TRUE(rows[1].starts_with("failed file: Failed to load " + bad2.string() + ": ")) << rows[1];
  EXPECT_EQ(rows[2], "file: Opened good from " + good.string());
  // The viewer starts with two nodes, a and b, and only the good file adds one. New nodes go at
  // the back, and the last one becomes selected.
  ASSERT_EQ(m.app.nodes.size(), 3u);
  EXPECT_EQ(m.app.nodes.back().recon().point_count(), 30u);
  EXPECT_EQ(m.app.last_finished->opened, m.app.nodes.back().id);
  EXPECT_EQ(m.app.selected_recon, m.app.nodes.back().id);
  // Built at open, but none of the demo's photographs exist, so the node is left without thumbnails.
  EXPECT_FALSE(m.app.nodes.back().thumbnails);

  // Both failing: one row for the first, the outcome row carries the second.
  m.app.open_files({bad1, bad2});
  m.land();
  rows = m.rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].find(bad1.string()) != std::string::npos);
  EXPECT_TRUE(rows[1].starts_with("failed file: Failed to load " + bad2.string()));
  EXPECT_FALSE(m.app.last_finished->outcome.success);

  // The same file twice gives two nodes.
  m.app.open_files({good, good});
  m.land();
  // The name "good" is taken by the earlier open, so the two copies become "good (2)" and "good
  // (3)". Labels are numbered and duplicates are not merged.
  EXPECT_EQ(m.rows(), Rows{"file: Opened good (2) from " + good.string() + "; good (3) from " + good.string()});
}

TEST(Landing, OpenRefusalsAndCancellation) {
  Viewer m;
  TempDir dir;
  EXPECT_EQ(m.app.start_open({}), "There is no file to open.");
  // A directory is rejected before any worker starts: the failure row is there at once, without a
  // landing, and the slot stays free.
  m.app.open_files({dir.path});
  EXPECT_EQ(m.rows(), Rows{"failed file: Failed to load " + dir.path.string() + ": it is not a file"});
  EXPECT_FALSE(m.app.background_task);
  EXPECT_EQ(state::open::not_a_file(dir.path / "missing"),
            "Failed to load " + (dir.path / "missing").string() + ": No such file or directory");

  const fs::path good = dir.path / "g.zuvo";
  ASSERT_TRUE(write_demo(good, 30));
  auto gate = std::make_shared<std::atomic<bool>>(false);
  // Keeps the slot occupied so that the open below meets a running task. The refusal names that
  // task and its label, not the file.
  ASSERT_EQ(m.app.start_background_task(operations::BUNDLE_ADJUST, m.a,
                                        [gate](const orvane_progress::Progress&) -> Finished {
                                          while (!gate->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                          return Unchanged{"nothing"};
                                        }),
            std::nullopt);
  EXPECT_EQ(m.app.start_open({good}), "Bundle adjust is still running on a.");
  gate->store(true);
  m.land();
  // Discards the rows of the finished bundle adjustment, so the count of one further down covers
  // just the cancelled open.
  m.rows();

  // A cancelled open opens nothing, whichever file it was on.
  auto job = state::open::open_job({good, good, good});
  // The flag is set before the job is called, and the job runs directly on this thread, so the
  // cancelled result does not depend on timing.
  std::atomic<bool> cancel{true};
  const auto result = job(orvane_progress::Progress::create(nullptr, &cancel));
  EXPECT_TRUE(std::holds_alternative<Cancelled>(result));
  ASSERT_EQ(m.app.start_open({good}), std::nullopt);
  // The worker is already running, so the request may arrive after the file has been read. Both
  // endings are valid, which is why the check accepts either row.
  m.app.background_task->request_cancel();
  m.land();
  const auto rows = m.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0] == "file: Open of g cancelled" || rows[0].starts_with("file: Opened g")) << rows[0];
}

TEST(Landing, IndexBuildsAndTheRecordOfTheLastOperation) {
  Viewer m;
  EXPECT_FALSE(m.app.last_finished) << "the first landing creates it";
  // A cancelled build can still have written one index. The landing attaches that index to the
  // node and names it in the row, instead of dropping it with the cancellation.
  ASSERT_EQ(m.app.start_background_task(
                operations::BUILD_INDEX_FILES, m.a,
                returning(IndexFiles{{IndexFilesEnd::Kind::Cancelled, ""}, WrittenSiftIndex{"/data/a.kdf"}, {}})),
            std::nullopt);
  m.land();
  EXPECT_EQ(m.rows(), Rows{"bench: Build index files of a cancelled after it wrote the SIFT index /data/a.kdf"});
  EXPECT_TRUE(m.app.sift_indexes.contains(m.a)) << "the written index is attached";
  ASSERT_TRUE(m.app.last_finished);
  EXPECT_EQ(m.app.last_finished->operation.name, "Build index files");

  // With neither index written, the same cancellation gives the short row without a path.
  ASSERT_EQ(m.app.start_background_task(operations::BUILD_INDEX_FILES, m.b,
                                        returning(IndexFiles{{IndexFilesEnd::Kind::Cancelled, ""}, {}, {}})),
            std::nullopt);
  m.land();
  EXPECT_EQ(m.rows(), Rows{"bench: Build index files of b cancelled"});
  ASSERT_EQ(m.app.start_background_task(operations::BUILD_INDEX_FILES, m.b,
                                        returning(IndexFiles{{IndexFilesEnd::Kind::Done, "Built"}, {}, {}})),
            std::nullopt);
  m.land();
  EXPECT_EQ(m.rows(), Rows{"bench: Built"});
  // Cancelled operations use up a serial too: the two cancelled builds took 1 and 2, so the
  // completed one is 3.
  EXPECT_EQ(m.app.last_finished->serial, 3u);
  EXPECT_EQ(m.app.last_finished->label, "b");
  // A job's own failure sentence goes into the row unchanged, after the operation's "failed bench"
  // prefix.
  ASSERT_EQ(m.app.start_background_task(operations::FIT_TRACK, m.b, returning(Failed{"It broke."})), std::nullopt);
  m.land();
  EXPECT_EQ(m.rows(), Rows{"failed bench: It broke."});
}

}  // namespace
}  // namespace vyo_explorer::background
