// The slot's AppState operations: starting a task, the busy check and the per-frame poll.

#include <system_error>
#include <thread>

#include "vyo_explorer/background/running.hpp"
#include "vyo_explorer/state/app_state.hpp"

namespace vyo_explorer::state {

namespace bg = background;

// Starts a task on a loaded node and returns std::nullopt, or a sentence saying why not. The slot
// is checked before the node, so a busy app reports the running task even when the target is gone
// too.
std::optional<std::string> AppState::start_background_task(const bg::Operation& operation, ReconId target,
                                                           bg::Job job) {
  if (background_task)
    return background::still_running(background_task->operation.name, background_task->label);
  const SceneNode* n = node(target);
  if (!n) return std::string("That reconstruction is no longer loaded.");
  return start_task(operation, target, n->label, std::move(job));
}

// The target is optional, for work that belongs to no node. The busy check is repeated because
// this can be called without going through start_background_task.
std::optional<std::string> AppState::start_task(const bg::Operation& operation, std::optional<ReconId> target,
                                                std::string label, bg::Job job) {
  if (background_task)
    return background::still_running(background_task->operation.name, background_task->label);
  auto launched = launch_worker(operation, target, std::move(label), std::move(job));
  if (!launched) return std::move(launched.error());
  // Nothing is changed until the launch has succeeded, so a failed start uses up no serial and
  // leaves the busy state and the slot as they were.
  launched->serial = next_operation_serial++;
  bg::set_busy(*busy, bg::Busy{launched->label, std::string(operation.name)});
  background_task.emplace(std::move(*launched));
  return std::nullopt;
}

// Must run before the task is in the slot: it only builds the two ends, the worker's and the
// app's, which share the cancel and pending flags and the collector.
std::expected<bg::BackgroundTask, std::string> AppState::launch_worker(const bg::Operation& operation,
                                                                      std::optional<ReconId> target,
                                                                      std::string label, bg::Job job) {
  auto [sender, receiver] = bg::report_channel();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto pending = std::make_shared<std::atomic<bool>>(false);
  // The weak sender has to be taken before the sender is moved into the worker below. The task
  // also keeps this collector, so it should not be what holds the channel open once the worker
  // ends.
  auto collector = progress::Collector::reporting(action_log.detailed_timing(),
                                                  bg::progressed(sender.weak(), pending, request_repaint));
  bg::Worker worker{std::move(sender), operation, std::move(job), collector, cancel, request_repaint};
  try {
    std::thread thread([w = std::move(worker)]() mutable { w.run(); });
    // Nothing joins the thread; its result arrives only through the receiver.
    thread.detach();
  } catch (const std::system_error& e) {
    return std::unexpected("Could not start a worker thread for " + std::string(operation.name) + ": " + e.what());
  }

  // Remembers which version the job started from, so the landing can detect a node that changed in
  // the meantime.
  std::optional<document::VersionSerial> target_version;
  if (target)
    if (const SceneNode* n = node(*target)) target_version = n->history.current_version().serial;
  // The 0 is a placeholder serial that start_task fills in. The actor is copied now because
  // another may be acting by the time the job lands.
  return bg::BackgroundTask{std::move(receiver), operation, std::move(label), target,
                            std::chrono::steady_clock::now(), collector, cancel, pending, 0,
                            action_log.actor, target_version, {}};
}

// A task without a target compares unequal to any id, so it makes no node busy.
std::optional<std::string> AppState::busy_refusal(ReconId id) const {
  if (background_task && background_task->target == id) return background_task->busy_sentence();
  return std::nullopt;
}

std::optional<std::string> AppState::bench_item_busy_refusal(ReconId id) const {
  // The jobs that land as one bench step replacing their item on the bench current at landing, and push
  // nothing when the item is gone.
  static constexpr const bg::Operation* kItemJobs[] = {
      &bg::operations::FIT_TRACK,       &bg::operations::FIT_NORMAL,       &bg::operations::FINITE_DIFFERENCE_NORMAL,
      &bg::operations::GRID_PLANE_NORMAL, &bg::operations::SET_TRACK_STAGE, &bg::operations::SEARCH_DESCRIPTORS,
      &bg::operations::GEOMETRY_SEARCH};
  // Matching is by operation name. A listed job lets bench edits on its own node go ahead; others
  // fall through to the ordinary refusal.
  if (background_task && background_task->target == id)
    for (const bg::Operation* job : kItemJobs)
      if (background_task->operation.name == job->name) return std::nullopt;
  return busy_refusal(id);
}

bg::Polled AppState::poll_background_task() {
  bg::Polled out;
  if (!background_task) return out;
  // Cleared before draining: a report that arrives during the loop can set it again, whereas
  // clearing afterwards could wipe out that signal.
  background_task->report_pending->store(false, std::memory_order_release);
  std::unique_ptr<bg::Finished> result;
  for (;;) {
    bg::Report report;
    const auto got = background_task->receiver.try_receive(report);
    if (got == bg::ReportReceiver::Polled::Got) {
      out.active = true;
      if (report.finished) {
        result = std::move(report.finished);
        break;
      }
      continue;
    }
    // The worker went away without a final report, so a failure is made up here; otherwise the
    // slot would stay occupied for good.
    if (got == bg::ReportReceiver::Polled::Disconnected) {
      result = std::make_unique<bg::Finished>(bg::Failed{std::string(background_task->operation.name) + " of " +
                                                         background_task->label + " stopped without an answer."});
      out.active = true;
    }
    break;
  }
  if (result) {
    // The task is moved out and the slot freed before finish runs, so the landing code sees an app
    // that is no longer busy.
    bg::BackgroundTask task = std::move(*background_task);
    background_task.reset();
    bg::set_busy(*busy, std::nullopt);
    out.replaced = finish(std::move(task), std::move(*result));
  }
  return out;
}

}  // namespace vyo_explorer::state
