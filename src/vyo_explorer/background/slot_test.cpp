/*
 * Runs real jobs on worker threads through a test Viewer and checks what the slot, the busy record
 * and the action log hold afterwards. A Gate keeps a job waiting until the test lets it go, which
 * makes the "still running" state stable enough to inspect. Results take effect when the test's
 * own thread polls the slot, so `background_task` can be read between start and landing. The last
 * tests use the report channel by itself or swap it under a running task.
 */
#include "vyo_explorer/background/slot.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "vyo_explorer/background/test_model.hpp"

namespace vyo_explorer::background {
namespace {

using testing::Viewer;
using testing::returning;
using testing::Rows;

// A job that waits until the test opens its gate, then gives `result`.
struct Gate {
  // Both flags are shared with the job, which moves to another thread while the test keeps its own
  // handles: `open` lets the job finish, `ran` shows that it started.
  std::shared_ptr<std::atomic<bool>> open = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> ran = std::make_shared<std::atomic<bool>>(false);

  // The result is moved out when the job runs, so each job is good for one run. Several jobs from
  // one Gate have their own results but share both flags.
  Job job(Finished result = Unchanged{"done"}) const {
    return [open = open, ran = ran, r = std::make_shared<Finished>(std::move(result))](
               const orvane_progress::Progress&) mutable {
      ran->store(true);
      while (!open->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return std::move(*r);
    };
  }
};

TEST(BackgroundSlot, OneTaskAtATimeWithSerialsInStartOrder) {
  Viewer m;
  Gate first;
  ASSERT_EQ(m.app.start_background_task(operations::BUNDLE_ADJUST, m.a, first.job()), std::nullopt);
  EXPECT_EQ(m.app.background_task->serial, 1u);
  EXPECT_EQ(busy(*m.app.busy), (Busy{"a", "Bundle adjust"}));

  Gate second;
  // The refusal names the operation that holds the slot and its label, not the one being asked
  // for.
  EXPECT_EQ(m.app.start_background_task(operations::FIT_TRACK, m.b, second.job()),
            "Bundle adjust is still running on a.");
  EXPECT_EQ(m.app.start_task(operations::OPEN, std::nullopt, "x", second.job()),
            "Bundle adjust is still running on a.");
  // Only the node being worked on is busy; the other one stays free to edit although the slot is
  // taken.
  EXPECT_EQ(m.app.busy_refusal(m.a), "a is busy: Bundle adjust is still running.");
  EXPECT_EQ(m.app.busy_refusal(m.b), std::nullopt);

  first.open->store(true);
  m.land();
  // Both refused starts were given jobs from this Gate, so one flag covers the two.
  EXPECT_FALSE(second.ran->load()) << "a refused job is dropped unrun";
  EXPECT_EQ(busy(*m.app.busy), std::nullopt);
  EXPECT_EQ(m.rows(), Rows{"edit: done"});

  // The refused starts took no serial.
  for (std::uint64_t want : {2u, 3u}) {
    // The first start took serial 1. Had the two refused ones taken 2 and 3, this loop would begin
    // at 4 instead of 2.
    Gate g;
    // Opened before the start, so the job does not wait; the task still stays in the slot until it
    // is landed below.
    g.open->store(true);
    ASSERT_EQ(m.app.start_task(operations::OPEN, std::nullopt, "x", g.job()), std::nullopt);
    EXPECT_EQ(m.app.background_task->serial, want);
    EXPECT_EQ(m.app.busy_refusal(m.a), std::nullopt) << "an open works on no node";
    m.land();
    EXPECT_EQ(m.app.last_finished->serial, want);
  }
}

TEST(BackgroundSlot, StartOnAClosedNodeIsRefused) {
  Viewer m;
  ASSERT_EQ(m.app.close_node(m.b), std::nullopt);
  Gate g;
  EXPECT_EQ(m.app.start_background_task(operations::BUNDLE_ADJUST, m.b, g.job()),
            "That reconstruction is no longer loaded.");
  EXPECT_FALSE(m.app.background_task);
  // The closed node is refused before a serial is handed out, so the next one is still 1.
  EXPECT_EQ(m.app.next_operation_serial, 1u);
}

TEST(BackgroundSlot, AbnormalStopLandsAsAFailureAndFreesTheSlot) {
  Viewer m;
  m.rows();
  ASSERT_EQ(m.app.start_background_task(operations::RETRIANGULATE_ALL, m.a,
                                        [](const orvane_progress::Progress&) -> Finished {
                                          // The text "boom" appears in no row: `Worker::run`
                                          // catches whatever is thrown and answers with its own
                                          // fixed sentence.
                                          throw std::runtime_error("boom");
                                        }),
            std::nullopt);
  m.land();
  EXPECT_EQ(m.rows(), Rows{"failed edit: Retriangulate all points stopped without an answer."});
  EXPECT_FALSE(m.app.background_task);
  EXPECT_EQ(busy(*m.app.busy), std::nullopt);
  Gate g;
  g.open->store(true);
  // A second start succeeding is the proof that the failure did not leave the slot occupied.
  EXPECT_EQ(m.app.start_background_task(operations::BUNDLE_ADJUST, m.a, g.job()), std::nullopt);
  m.land();
}

TEST(BackgroundSlot, ManyProgressEventsSendOneNoticeUntilTheWindowPolls) {
  Viewer m;
  auto repaints = std::make_shared<std::atomic<int>>(0);
  m.app.request_repaint = std::make_shared<const std::function<void()>>([repaints] { ++*repaints; });
  auto burst = std::make_shared<std::atomic<int>>(0);  // bursts the test asked for
  auto sent = std::make_shared<std::atomic<int>>(0);   // bursts the job finished
  auto finish = std::make_shared<std::atomic<bool>>(false);
  ASSERT_EQ(m.app.start_background_task(
                operations::BUNDLE_ADJUST, m.a,
                [=](const orvane_progress::Progress& p) -> Finished {
                  // The job waits while `sent` equals `burst`. Raising `burst` by one releases 500
                  // events, and `sent` follows once they are all recorded, so the test can look at
                  // the count of repaints while the job is quiet.
                  for (;;) {
                    while (sent->load() == burst->load() && !finish->load())
                      std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    if (finish->load()) break;
                    // The second burst runs from 0 to 0.998 again and never passes the highest
                    // fraction of the first, yet it must still cause a notice.
                    for (int i = 0; i < 500; ++i) p.set_fraction(static_cast<float>(i) / 500.0f);
                    ++*sent;
                  }
                  for (int i = 0; i < 50; ++i) p.set_fraction(1.0f);
                  return Unchanged{"done"};
                }),
            std::nullopt);
  auto wait_for = [&](int n) {
    burst->store(n);
    while (sent->load() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  wait_for(1);
  EXPECT_EQ(repaints->load(), 1) << "500 events, one notice";
  // This poll takes the one queued notice: something was found, but no node was replaced and the
  // task goes on.
  auto polled = m.app.poll_background_task();
  EXPECT_TRUE(polled.active);
  EXPECT_FALSE(polled.replaced);
  EXPECT_TRUE(m.app.background_task);
  EXPECT_FALSE(m.app.poll_background_task().active) << "the channel was drained";

  wait_for(2);
  EXPECT_EQ(repaints->load(), 2) << "after a poll the next event sends a new notice";

  // The result queued behind the second notice and the final events lands in one frame.
  finish->store(true);
  while (repaints->load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  while (m.app.background_task) {
    polled = m.app.poll_background_task();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(polled.active);
  EXPECT_EQ(m.rows(), Rows{"edit: done"});
}

TEST(BackgroundSlot, WorkerThreadsAreNamedAfterTheOperation) {
  Viewer m;
  // Filled on the worker thread and read only after landing: first the system's thread name, then
  // the full one.
  auto names = std::make_shared<std::pair<std::string, std::string>>();
  ASSERT_EQ(m.app.start_background_task(operations::CONVERT_EMBEDDED, m.a,
                                        [names](const orvane_progress::Progress&) -> Finished {
                                          char buf[64] = {};
                                          pthread_getname_np(pthread_self(), buf, sizeof buf);
                                          names->first = buf;
                                          names->second = current_worker_name();
                                          return Unchanged{"done"};
                                        }),
            std::nullopt);
  m.land();
  // "vyo-explorer " takes 13 of the 15 bytes, which leaves room for two letters of the operation's
  // name.
  EXPECT_EQ(names->first, "vyo-explorer Co");
  EXPECT_EQ(names->second, "vyo-explorer Convert to embedded patches");

  // Cut to at most 15 bytes, never inside a character.
  EXPECT_EQ(os_thread_name("vyo-explorer Open"), "vyo-explorer Op");
  // The accented letter takes bytes 14 and 15, so the name fits exactly and is kept whole.
  EXPECT_EQ(os_thread_name("vyo-explorer é"), "vyo-explorer é");
  // Here it would take bytes 15 and 16; a cut at 15 would split it, so only 14 bytes remain.
  EXPECT_EQ(os_thread_name("vyo-explorer xé"), "vyo-explorer x");
  EXPECT_EQ(os_thread_name("short"), "short");
  for (const Operation* op : operations::ALL) EXPECT_TRUE(op->cancellable) << op->name;
}

TEST(BackgroundSlot, CancelStopsTheJobAndLandsAsCancelled) {
  Viewer m;
  ASSERT_EQ(m.app.start_background_task(operations::PRUNE_COVERED, m.a,
                                        [](const orvane_progress::Progress& p) -> Finished {
                                          while (!p.is_cancelled())
                                            std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                          return Cancelled{};
                                        }),
            std::nullopt);
  // An empty answer means the request was accepted. The flag is shared, so it works even if the
  // job has not begun: its first check then sees it.
  EXPECT_EQ(m.app.background_task->request_cancel(), std::nullopt);
  m.land();
  // A cancel is asked for: its row is no failure, though the outcome is no success either.
  EXPECT_EQ(m.rows(), Rows{"edit: Prune covered observations of a cancelled"});
  ASSERT_TRUE(m.app.last_finished);
  EXPECT_TRUE(m.app.last_finished->outcome.cancelled);
  EXPECT_FALSE(m.app.last_finished->outcome.success);

  Operation stubborn{action_log::Kind::Edit, "Stubborn", false};
  EXPECT_EQ(cancel_refusal(stubborn), "Stubborn cannot be cancelled: it never asks whether it should stop.");
}

TEST(ReportChannel, DisconnectsWhenEveryCountedSenderIsGone) {
  auto [sender, receiver] = report_channel();
  Report r;
  {
    auto weak = sender.weak();
    // Two counted senders exist now, the original and this copy. The original's end leaves one, so
    // the channel reads Empty; the end of the block leaves none, so it reads Disconnected.
    auto copy = sender;
    EXPECT_TRUE(copy.send(Report{}));
    EXPECT_EQ(receiver.try_receive(r), ReportReceiver::Polled::Got);
    EXPECT_EQ(receiver.try_receive(r), ReportReceiver::Polled::Empty);
    { auto gone = std::move(sender); }
    EXPECT_EQ(receiver.try_receive(r), ReportReceiver::Polled::Empty) << "a copy still sends";
  }
  EXPECT_EQ(receiver.try_receive(r), ReportReceiver::Polled::Disconnected) << "a weak sender does not count";

  auto [s2, r2] = report_channel();
  { auto dropped = std::move(r2); }
  // The report is discarded along with its result, and the sender learns of it from the false
  // return.
  EXPECT_FALSE(s2.send(Report{std::make_unique<Finished>(Cancelled{})})) << "the receiver is gone";
}

TEST(ReportChannel, AWorkerThatEndsWithoutAResultLandsAsAFailure) {
  Viewer m;
  Gate g;
  g.open->store(true);
  ASSERT_EQ(m.app.start_background_task(operations::FIT_NORMAL, m.a, g.job()), std::nullopt);
  // Stand in for a worker that vanished: swap in a receiver whose senders are all gone.
  {
    auto [sender, receiver] = report_channel();
    // The new channel's only sender dies at the end of this block with nothing queued, so the next
    // poll finds it Disconnected.
    m.app.background_task->receiver = std::move(receiver);
  }
  m.land();
  // The sentence includes "of a", which the one made in `Worker::run` lacks, so this failure was
  // written on the polling side.
  EXPECT_EQ(m.rows(), Rows{"failed bench: Fit normal of a stopped without an answer."});
}

}  // namespace
}  // namespace vyo_explorer::background
