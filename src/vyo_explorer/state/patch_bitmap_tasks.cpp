// Making the display bitmaps of shown reconstructions on workers of their own, and attaching them.

#include "vyo_explorer/state/patch_bitmap_tasks.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>

#include "orvane_core/patch/display_bitmaps/display_bitmaps.hpp"
#include "vyo_explorer/state/app_state.hpp"
#include "vyo_explorer/state/background_edits.hpp"

namespace vyo_explorer::state {

namespace bg = background;
namespace rc = orvane_core::reconstruction;

namespace patch_bitmaps {

// Four conditions must hold: the patches have extents, no bitmaps are stored, there is at least
// one point, and the observations carry inline keypoints.
bool needed(const rc::ZuvoReconstruction& r) {
  const auto& ps = r.point_set;
  return ps.patch_u_halfvec_xyz.has_value() && !ps.patch_bitmaps_y_x_rgba && r.point_count() > 0 &&
         rc::inline_keypoints(ps.observation_source) != nullptr;
}

Task::Task(scene::ReconId node_id, std::shared_ptr<const rc::ZuvoReconstruction> for_base,
           std::shared_ptr<std::shared_ptr<const rc::ZuvoReconstruction>> made_into, bg::BackgroundTask running)
    : node(node_id), base(std::move(for_base)), made(std::move(made_into)), task(std::move(running)) {}

// Also runs after a normal landing, when the worker has already ended and the flag no longer
// matters. The pointer is tested because it may be null.
Task::~Task() {
  if (task.cancel) task.cancel->store(true);
}

// The result travels through the shared made pointer, not through the returned value, which is
// Unchanged on success.
bg::Job job(std::shared_ptr<const rc::ZuvoReconstruction> base,
            std::shared_ptr<orvane_core::camera::photograph_cache::PhotographCache> cache,
            std::shared_ptr<std::shared_ptr<const rc::ZuvoReconstruction>> made) {
  return [base = std::move(base), cache = std::move(cache),
          made = std::move(made)](const orvane_progress::Progress& progress) -> bg::Finished {
    auto phase = progress.phase("patch bitmaps");
    auto rendered = orvane_core::patch::display_bitmaps::render_display_patch_bitmaps(*base, *cache, phase.child());
    // The outer result is empty when rendering was cancelled; the inner one is empty when there
    // was nothing to make, which leaves made null.
    if (!rendered) return bg::Cancelled{};
    if (*rendered) {
      // The base is shared and const, so the bitmaps go into a copy and readers of the base see no
      // change.
      auto copy = std::make_shared<rc::ZuvoReconstruction>(*base);
      background_edits::set_patch_bitmaps(*copy, std::move(**rendered));
      *made = std::move(copy);
    }
    return bg::Unchanged{};
  };
}

}  // namespace patch_bitmaps

std::optional<std::string> AppState::start_patch_bitmaps(ReconId id) {
  const SceneNode* n = node(id);
  if (n == nullptr) return std::string("That reconstruction is no longer loaded.");
  // Must come before edited(), which is used for the current version's base.
  if (n->history.current_version().released()) return n->label + "'s current version is no longer held.";
  const auto& base = n->edited().shared_base();
  if (!patch_bitmaps::needed(*base)) return n->label + " needs no patch bitmaps.";
  // Matched on node and base together: a node whose base has changed may start a new task while
  // the one for its old base is still running.
  for (const auto& t : patch_bitmap_tasks)
    if (t->node == id && t->base == base) return background::still_running(patch_bitmaps::MAKE.name, n->label);
  auto made = std::make_shared<std::shared_ptr<const rc::ZuvoReconstruction>>();
  auto launched = launch_worker(patch_bitmaps::MAKE, id, n->label, patch_bitmaps::job(base, photograph_cache, made));
  if (!launched) return std::move(launched.error());
  patch_bitmap_tasks.push_back(std::make_unique<patch_bitmaps::Task>(id, base, std::move(made), std::move(*launched)));
  return std::nullopt;
}

std::vector<ReconId> AppState::poll_patch_bitmaps(bool& active) {
  std::vector<ReconId> replaced;
  std::vector<ReconId> again;
  for (std::size_t i = 0; i < patch_bitmap_tasks.size();) {
    patch_bitmaps::Task& t = *patch_bitmap_tasks[i];
    // Cleared before the queue is drained, so a report that arrives during the draining can raise
    // the flag again.
    t.task.report_pending->store(false, std::memory_order_release);
    bool ended = false;
    for (;;) {
      bg::Report report;
      const auto got = t.task.receiver.try_receive(report);
      if (got == bg::ReportReceiver::Polled::Empty) break;
      active = true;
      // A disconnected channel counts as an end as well, otherwise a worker that went without a
      // final report would stay in the list for good.
      if (got == bg::ReportReceiver::Polled::Disconnected || report.finished) {
        ended = true;
        break;
      }
    }
    if (!ended) {
      ++i;
      continue;
    }
    // Taken out of the list before landing. The index is not advanced, because erasing moves the
    // next task into this position.
    std::unique_ptr<patch_bitmaps::Task> done = std::move(patch_bitmap_tasks[i]);
    patch_bitmap_tasks.erase(patch_bitmap_tasks.begin() + static_cast<std::ptrdiff_t>(i));
    SceneNode* const at = node(done->node);
    // Made for a node that went, or cancelled: nothing to attach.
    if (at == nullptr || done->task.cancel->load()) continue;
    SceneNode& n = *at;
    if (!*done->made) {
      // As before bitmaps were made after the open: the patches stay undrawn, the log says why.
      spdlog::info("No patch bitmaps for {}: no photograph its patches are seen in could be read", n.label);
      continue;
    }
    // Swaps the old base for the one with bitmaps under the node's versions. A result of 0 means
    // no version stood on it, so nothing is logged or reported as replaced.
    if (n.history.rebase(done->base, *done->made) > 0) {
      replaced.push_back(n.id);
      action_log.record_done_as(done->task.actor, action_log::Kind::File, done->task.started,
                                "Made the patch bitmaps of " + n.label, done->task.collector.take());
    }
    // An edit gave the node another base meanwhile: that one's bitmaps are made next.
    if (!n.history.current_version().released() && n.edited().shared_base() != *done->made &&
        n.edited().shared_base() != done->base)
      again.push_back(n.id);
  }
  // Started only after the loop, since starting appends to the list being walked. A refusal is
  // ignored: the new base may need no bitmaps.
  for (const ReconId id : again) (void)start_patch_bitmaps(id);
  return replaced;
}

std::optional<std::string> AppState::patch_bitmaps_line(ReconId id) const {
  for (const auto& t : patch_bitmap_tasks) {
    if (t->node != id) continue;
    std::string line = "Making patch bitmaps for " + t->task.label + "...";
    if (const auto fraction = t->task.collector.fraction())
      line += fmt::format(" {}%", static_cast<int>(std::floor(std::clamp(*fraction, 0.0f, 1.0f) * 100.0f)));
    return line;
  }
  return std::nullopt;
}

}  // namespace vyo_explorer::state
