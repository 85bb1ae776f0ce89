/*
 * Supplies photographs for display without making the caller wait where the cache can hold them. A
 * lookup first peeks at the cache; on a miss it queues a read and answers Loading, and the
 * finished read asks for a repaint so that the next lookup finds the result. A set of paths in
 * flight, guarded by a mutex, keeps a photograph from being queued twice. The rest compares two
 * snapshots of the Image Detail settings and logs what changed.
 */
#include "vyo_explorer/state/photograph_requests.hpp"

#include <fmt/format.h>
#include <oneapi/tbb/task_arena.h>

#include "orvane_core/reconstruction/photograph_path.hpp"
#include "vyo_explorer/state/app_state.hpp"

namespace vyo_explorer::state {

namespace rc = orvane_core::reconstruction;
using orvane_core::camera::photograph_cache::file_stamp;
using orvane_core::camera::photograph_cache::PeekState;

namespace photograph_requests {

bool PhotographRequests::contains(const std::filesystem::path& path) {
  std::lock_guard lock(mutex);
  return in_flight.contains(path);
}

// Returns true only for the call that queued the read. The shared pointers are copied into the
// task, so the requests and the cache stay alive until it ends.
bool PhotographRequests::request(const std::shared_ptr<PhotographRequests>& self,
                                 const std::shared_ptr<PhotographCache>& cache, const std::filesystem::path& path,
                                 const background::RepaintRequest& repaint) {
  {
    std::lock_guard lock(self->mutex);
    // The insertion is both the test and the claim, under one lock, so two callers cannot both
    // queue the same path.
    if (!self->in_flight.insert(path).second) return false;
  }
  // Enqueued work is not waited for, so this call returns at once.
  tbb::this_task_arena::enqueue([self, cache, path, repaint] {
    try {
      cache->get(path);
    } catch (...) {
      // The cache records what it could not read; a failure here must not leave the path in flight.
    }
    {
      // The lock is taken again only for the erase, not during the read, so other paths can be
      // requested meanwhile.
      std::lock_guard lock(self->mutex);
      self->in_flight.erase(path);
    }
    // Comes after the cache is filled and the path released, so a lookup prompted by the repaint
    // no longer finds this read in flight. Both the pointer and the function it holds may be
    // empty.
    if (repaint && *repaint) (*repaint)();
  });
  return true;
}

Displayed display_photograph(const std::shared_ptr<PhotographCache>& cache,
                             const std::shared_ptr<PhotographRequests>& requests,
                             const rc::ZuvoReconstruction& reconstruction, std::uint32_t image,
                             const background::RepaintRequest& repaint) {
  // An image index out of range gives a default Displayed, not an error text.
  if (image >= reconstruction.image_count()) return {};
  const auto path = rc::photograph_path_for_image(reconstruction, image);
  if (!path) return {Displayed::Kind::Unavailable, nullptr, std::string(NO_PHOTOGRAPH_PATH)};
  return display_photograph(cache, requests, *path, repaint);
}

Displayed display_photograph(const std::shared_ptr<PhotographCache>& cache,
                             const std::shared_ptr<PhotographRequests>& requests, const std::filesystem::path& path,
                             const background::RepaintRequest& repaint) {
  const PeekState state = cache->peek_state(path);
  if (state.kind == PeekState::Kind::Ready) return {Displayed::Kind::Ready, state.pyramid, {}};
  // A failed reading stands until the file changes: one that appears or is replaced is read again.
  if (state.kind == PeekState::Kind::Unreadable && file_stamp(path) == state.stamp)
    return {Displayed::Kind::Unavailable, nullptr, state.error};
  // A queued read hands its picture back only through the cache. Without a budget the photograph
  // is therefore read here, on the calling thread, and returned directly.
  if (cache->budget_bytes() > 0) {
    // The result is ignored because the answer is Loading whether this call queued the read or an
    // earlier one did.
    PhotographRequests::request(requests, cache, path, repaint);
    return {Displayed::Kind::Loading, nullptr, {}};
  }
  std::string reason;
  auto pyramid = cache->get_found(path, &reason).first;
  if (!pyramid) return {Displayed::Kind::Unavailable, nullptr, std::move(reason)};
  return {Displayed::Kind::Ready, std::move(pyramid), {}};
}

}  // namespace photograph_requests

void forget_unreadable_photograph(photograph_requests::PhotographCache& cache, const rc::ZuvoReconstruction& reconstruction,
                                  std::uint32_t image) {
  if (image >= reconstruction.image_count()) return;
  if (const auto path = rc::photograph_path_for_image(reconstruction, image)) cache.forget_unreadable(*path);
}

// Only looks into the cache and starts no read; null covers a bad index and a missing path too.
photograph_requests::Pyramid peek_full_res_pyramid(photograph_requests::PhotographCache& cache,
                                                   const rc::ZuvoReconstruction& reconstruction, std::uint32_t image) {
  if (image >= reconstruction.image_count()) return nullptr;
  const auto path = rc::photograph_path_for_image(reconstruction, image);
  if (!path) return nullptr;
  return cache.peek(*path);
}

namespace {

std::string on_off(std::string_view topic, bool on) { return fmt::format("{} {}", topic, on ? "on" : "off"); }

}  // namespace

ImageDetailSettings image_detail_settings(const AppState& app) {
  return {app.overlay_mode, app.max_features, app.feature_size_px, app.tracked_only, app.intrinsics};
}

// Writes one row per changed setting, so several changes between the snapshots give several rows
// and equal snapshots give none.
void record_image_detail_changes(action_log::ActionLog& log, const ImageDetailSettings& before,
                                 const ImageDetailSettings& after) {
  const auto row = [&](std::string_view topic, std::string text) {
    log.record_at(log.clock().wall(), action_log::Kind::Display, topic, false, std::move(text));
  };
  if (before.overlay_mode != after.overlay_mode)
    row("Overlay", fmt::format("Overlay {}", after.overlay_mode.display_name()));
  // An unset limit means no limit and is logged as "all".
  if (before.max_features != after.max_features)
    row("Max features", after.max_features ? fmt::format("Max features {}", *after.max_features)
                                           : std::string("Max features all"));
  const auto& bf = before.feature_size_px;
  const auto& af = after.feature_size_px;
  // Only the active bounds are compared; a change in the remembered ones alone logs nothing.
  if (bf.min_px != af.min_px || bf.max_px != af.max_px) {
    if (!af.min_px && !af.max_px)
      row("Feature size", "Feature size filter off");
    else
      row("Feature size", fmt::format("Feature size {:.1f}–{:.1f} px", af.min_px.value_or(af.remembered_min_px),
                                      af.max_px.value_or(af.remembered_max_px)));
  }
  if (before.tracked_only != after.tracked_only) row("Tracked only", on_off("Tracked only", after.tracked_only));
  const auto& bi = before.intrinsics;
  const auto& ai = after.intrinsics;
  if (bi.enabled != ai.enabled) row("Intrinsics", on_off("Intrinsics", ai.enabled));
  if (bi.axes != ai.axes) row("Intrinsics axes", on_off("Intrinsics axes", ai.axes));
  if (bi.rings != ai.rings) row("Intrinsics rings", on_off("Intrinsics rings", ai.rings));
  if (bi.distortion != ai.distortion) row("Intrinsics distortion", on_off("Intrinsics distortion", ai.distortion));
  // An unset scale is the automatic one, so switching between a number and automatic counts as a
  // change.
  if (bi.distortion_scale != ai.distortion_scale)
    row("Distortion scale", ai.distortion_scale ? fmt::format("Distortion scale {}×", *ai.distortion_scale)
                                                : std::string("Distortion scale auto"));
  if (bi.grid_cols != ai.grid_cols) row("Grid density", fmt::format("Grid density {}", ai.grid_cols));
}

}  // namespace vyo_explorer::state
