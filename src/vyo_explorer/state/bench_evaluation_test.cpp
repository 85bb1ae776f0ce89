/*
 * Checks the background evaluation of bench readings at three levels: real runs started with
 * spawn_evaluation, the bare channel with no thread, and the bookkeeping that picks and forgets
 * readings. The run tests poll app.evaluations.running as a frame loop would, and learn what
 * happened on the other thread through values shared by pointer. The bookkeeping tests start no
 * evaluation: Benches builds two nodes with two items each, and settle writes finished readings
 * straight into the settled map.
 */
#include "vyo_explorer/state/bench_evaluation.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <thread>

#include "vyo_explorer/background/test_model.hpp"
#include "vyo_explorer/state/app_state.hpp"
#include "vyo_explorer/state/job_test_support.hpp"

namespace vyo_explorer::state {
namespace {

namespace live = bench::live;
namespace cb = orvane_core::bench;
using testing::Viewer;

// Polls the running evaluation until it answers or its thread is gone.
live::Receiver::Polled wait_for(AppState& app, live::Measured& out) {
  // A minute is only a ceiling against a hang: the loop returns on the first poll that is not
  // Empty. Running has to be set before the call, since it is dereferenced without a check.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto got = app.evaluations.running->receiver.try_receive(out);
    if (got != live::Receiver::Polled::Empty) return got;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ADD_FAILURE() << "the evaluation never answered";
  return live::Receiver::Polled::Empty;
}

// Each call makes a new track, and Inputs::same compares tracks by pointer, so two results never
// count as the same reading, even for one node.
live::Inputs some_inputs(ReconId recon) {
  return {live::ItemSubject{recon, 1}, std::make_shared<const cb::EditableTrack>(), {}};
}

TEST(BenchEvaluation, ThreadIsNamedAndAnswersThenWakesTheWindow) {
  Viewer m;
  auto wakes = std::make_shared<std::atomic<int>>(0);
  // The counter is captured by shared pointer, so a wake-up arriving on the evaluation thread
  // still has a live counter to raise.
  m.app.request_repaint = std::make_shared<const std::function<void()>>([wakes] { ++*wakes; });
  auto name = std::make_shared<std::string>();
  auto handle = std::make_shared<orvane_progress::Progress>();
  ASSERT_EQ(m.app.spawn_evaluation(some_inputs(m.a),
                                   [name, handle](const orvane_progress::Progress& p) {
                                     char buffer[64] = {};
                                     pthread_getname_np(pthread_self(), buffer, sizeof buffer);
                                     *name = buffer;
                                     *handle = p;
                                     // 0.25 has an exact binary form, so the equality check
                                     // further down needs no tolerance.
                                     auto track = std::make_unique<cb::EditableTrack>();
                                     track->thresholds.min_zncc = 0.25;
                                     return live::Measured{std::move(track)};
                                   }),
            std::nullopt);
  live::Measured answer;
  ASSERT_EQ(wait_for(m.app, answer), live::Receiver::Polled::Got);
  // "vyo-explorer " takes 13 characters, which leaves room for just the "be" of "bench" within the
  // 15.
  EXPECT_EQ(*name, "vyo-explorer be") << "the system keeps 15 bytes of \"vyo-explorer bench evaluation\"";
  const auto* track = std::get_if<std::unique_ptr<cb::EditableTrack>>(&answer.value);
  ASSERT_TRUE(track && *track);
  EXPECT_EQ((*track)->thresholds.min_zncc, 0.25);
  // The job filled name and handle before returning its answer, so both can be read once Got is
  // seen. The handle must span the whole range, 0 to 1, at depth 0 and with no sink.
  EXPECT_EQ(handle->sink, nullptr);
  EXPECT_EQ(handle->offset, 0.0f);
  EXPECT_EQ(handle->scale, 1.0f);
  EXPECT_EQ(handle->depth, 0);
  EXPECT_FALSE(handle->is_cancelled());
  // The wake-up follows the send; wait for the thread to end.
  EXPECT_EQ(wait_for(m.app, answer), live::Receiver::Polled::Disconnected);
  EXPECT_EQ(*wakes, 1);
}

TEST(BenchEvaluation, ANewRunStopsTheOneStillRunningAndALateAnswerIsDropped) {
  Viewer m;
  auto wakes = std::make_shared<std::atomic<int>>(0);
  m.app.request_repaint = std::make_shared<const std::function<void()>>([wakes] { ++*wakes; });
  auto first_stopped = std::make_shared<std::atomic<bool>>(false);
  ASSERT_EQ(m.app.spawn_evaluation(some_inputs(m.a),
                                   [first_stopped](const orvane_progress::Progress& p) {
                                     while (!p.is_cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                     // Reached only after cancellation, so a true value proves
                                     // that the flag got through to the job's own progress handle.
                                     first_stopped->store(true);
                                     return live::Measured{live::Measured::Cancelled{}};
                                   }),
            std::nullopt);
  // Copied before the second spawn, which replaces running and with it the only other path from
  // here to the first run's flag.
  const auto first_flag = m.app.evaluations.running->cancel;
  ASSERT_EQ(m.app.spawn_evaluation(some_inputs(m.b),
                                   [](const orvane_progress::Progress&) {
                                     return live::Measured{std::string("Cannot evaluate t: no views")};
                                   }),
            std::nullopt);
  EXPECT_TRUE(first_flag->load()) << "the earlier run was told to stop";
  // With one flag for both, stopping the first run would cancel the second as it starts.
  EXPECT_NE(m.app.evaluations.running->cancel, first_flag);
  EXPECT_EQ(std::get<live::ItemSubject>(m.app.evaluations.running->inputs.subject).recon, m.b);
  live::Measured answer;
  ASSERT_EQ(wait_for(m.app, answer), live::Receiver::Polled::Got);
  EXPECT_EQ(std::get<std::string>(answer.value), "Cannot evaluate t: no views");
  // The first run's receiver went away with the old running, so its end cannot be polled. The test
  // watches for its two traces instead: the stored flag and the second wake-up, one coming from
  // each run.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((!first_stopped->load() || *wakes < 2) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(first_stopped->load());
  EXPECT_EQ(*wakes, 2) << "a dropped run still wakes the window, harmlessly";
}

TEST(BenchEvaluation, ChannelEnds) {
  auto channel = std::make_shared<live::Channel>();
  live::Measured out;
  {
    // The receiver outlives the inner scope, so the sender is destroyed without having sent. The
    // poll has to report that as Disconnected; Empty would keep a caller waiting for good.
    live::Receiver receiver(channel);
    { live::Sender sender(channel); }
    EXPECT_EQ(receiver.try_receive(out), live::Receiver::Polled::Disconnected) << "a thread gone without an answer";
  }
  auto second = std::make_shared<live::Channel>();
  live::Sender sender(second);
  { live::Receiver receiver(second); }
  EXPECT_FALSE(sender.send(live::Measured{std::string("late")})) << "nobody listens any more";
}

// Nodes a and b each with bench items "t", "u".
struct Benches {
  Viewer m;
  std::map<std::pair<ReconId, std::string>, cb::ItemId> ids;
  Benches() {
    for (ReconId r : {m.a, m.b}) {
      cb::Bench bench;
      // Every put yields a new bench that replaces the old one, and the order of the puts, "t"
      // then "u", is the bench order the tests rely on.
      for (const char* label : {"t", "u"}) bench = bench.put(label, cb::EditableTrack{}).first;
      for (const auto& e : bench.entries()) ids[{r, e.label}] = e.id;
      m.node(r).history.replace_current_bench(std::make_shared<const cb::Bench>(std::move(bench)));
    }
  }
  std::optional<std::pair<ReconId, cb::ItemId>> next() const {
    // Reduces the inputs to node and item for easy comparison. A point subject would make std::get
    // throw, so this suits only scenes where items are being picked.
    auto inputs = m.app.next_unevaluated();
    if (!inputs) return std::nullopt;
    const auto& item = std::get<live::ItemSubject>(inputs->subject);
    return std::pair{item.recon, item.item};
  }
  void settle(ReconId r, const std::string& label) {
    // The inputs come from the app itself, so they hold the track pointer and serial current at
    // this moment. A later change to the track makes the entry stale, and settling again
    // overwrites it.
    auto inputs = *m.app.evaluation_inputs(live::ItemSubject{r, ids.at({r, label})});
    m.app.evaluations.settled.insert_or_assign({r, ids.at({r, label})}, live::SettledEntry{inputs, std::nullopt});
  }
  std::pair<ReconId, cb::ItemId> item(ReconId r, const std::string& label) const { return {r, ids.at({r, label})}; }
};

TEST(BenchEvaluation, NextUnevaluatedOrder) {
  Benches s;
  EXPECT_EQ(s.next(), s.item(s.m.a, "t")) << "scene order, then bench order";
  s.m.app.focused_item = FocusedItem{s.m.b, s.ids.at({s.m.b, "u"})};
  EXPECT_EQ(s.next(), s.item(s.m.b, "u")) << "the focused item first";
  s.settle(s.m.b, "u");
  EXPECT_EQ(s.next(), s.item(s.m.a, "t"));
  s.settle(s.m.a, "t");
  EXPECT_EQ(s.next(), s.item(s.m.a, "u"));

  // A node whose reconstruction the slot works on waits until the slot is free.
  auto gate = testing::occupy_slot(s.m.app, s.m.a);
  // Node a still has "u" unread, but it is occupied, so the choice passes over it to b's first
  // item instead of waiting.
  EXPECT_EQ(s.next(), s.item(s.m.b, "t"));
  gate->store(true);
  s.m.land();
  EXPECT_EQ(s.next(), s.item(s.m.a, "u")) << "the next frame after the slot clears picks it";

  // A changed track needs reading again even though its item was settled.
  auto& h = s.m.node(s.m.a).history;
  cb::EditableTrack changed;
  // The replacement is another track object, so the settled entry for a's "t" no longer matches by
  // pointer, and "t" comes ahead of the unread "u" again.
  changed.thresholds.min_zncc = 0.5;
  h.replace_current_bench(std::make_shared<const cb::Bench>(*h.current_version().bench->replace("t", changed)));
  EXPECT_EQ(s.next(), s.item(s.m.a, "t"));

  // Covers all four items, including "t" with its changed track, after which nothing is left to
  // pick.
  for (const auto& [key, id] : s.ids) s.settle(key.first, key.second);
  EXPECT_EQ(s.next(), std::nullopt);
}

TEST(BenchEvaluation, ForgettingSettledReadings) {
  Benches s;
  for (const auto& [key, id] : s.ids) s.settle(key.first, key.second);
  ASSERT_EQ(s.m.app.evaluations.settled.size(), 4u);
  s.m.app.forget_settled_tracks();
  EXPECT_EQ(s.m.app.evaluations.settled.size(), 4u) << "everything still exists";

  auto& h = s.m.node(s.m.a).history;
  // Leaves three readings: a's "t" and both of b's. Closing b then takes two more, which is why
  // the next size expected is 1.
  h.replace_current_bench(std::make_shared<const cb::Bench>(*h.current_version().bench->discard("u")));
  s.m.app.forget_settled_tracks();
  EXPECT_EQ(s.m.app.evaluations.settled.count(s.item(s.m.a, "u")), 0u) << "a discarded item, its node still loaded";
  EXPECT_EQ(s.m.app.evaluations.settled.count(s.item(s.m.a, "t")), 1u);

  ASSERT_EQ(s.m.app.close_node(s.m.b), std::nullopt);
  s.m.app.forget_settled_tracks();
  EXPECT_EQ(s.m.app.evaluations.settled.size(), 1u) << "a closed node's readings go";
  ASSERT_EQ(s.m.app.close_node(s.m.a), std::nullopt);
  s.m.app.forget_settled_tracks();
  EXPECT_TRUE(s.m.app.evaluations.settled.empty());
}

}  // namespace
}  // namespace vyo_explorer::state
