/*
 * Runs the single-patch selection over a whole cloud in parallel and collects the results in cloud
 * order. All table sizes and view indexes are checked on the calling thread first; the tasks then
 * share read-only inputs and write to separate result slots. Cancellation is polled between
 * patches, and the progress counter rises after each stored result. When profiling is on, the
 * figures are reset before the loop and reported after it.
 */
#include "orvane_core/patch/view_selection/select_cloud_views.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <chrono>

#include "orvane_core/camera/remap.hpp"
#include "orvane_core/patch/cloud/point_tracks.hpp"
#include "orvane_core/patch/view_selection/prof.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/pool_task.hpp"

namespace orvane_core::patch::view_selection {

std::vector<ViewSelection> select_patch_cloud_views(const cloud::PatchCloud& cloud,
                                                    std::span<const ProjectedImage> views,
                                                    std::span<const std::vector<std::uint32_t>> track_views,
                                                    std::optional<TrackKeypointLists> track_keypoints,
                                                    const ViewSelectionParams& params,
                                                    std::atomic<std::uint64_t>* progress,
                                                    const std::atomic<bool>* cancel) {
  const std::size_t n = cloud.patches.size();
  ORVANE_CHECK(track_views.size() == n, "track_views must be parallel to the cloud");
  ORVANE_CHECK(!track_keypoints || track_keypoints->size() == n,
               "track_keypoints must be parallel to track_views");
  // Every index is checked here, on the calling thread, so that no task reads past a table.
  for (std::size_t i = 0; i < n; ++i) {
    // The outer sizes are known to match by now, so indexing both lists with i is valid; this
    // compares the inner lists patch by patch.
    ORVANE_CHECK(!track_keypoints || (*track_keypoints)[i].size() == track_views[i].size(),
                 "track_keypoints must be parallel to track_views");
    for (std::uint32_t t : track_views[i])
      ORVANE_CHECK(t < views.size(), "view selection: a track view index lies beyond the views");
  }
  // The flag is read once, so the reset and the report are either both done or both skipped.
  const bool profiling = orvane_core_base::profiling::enabled();
  if (profiling) {
    prof::reset();
    camera::remap::prof::reset();
  }
  const auto start = std::chrono::steady_clock::now();
  // Sized up front so that each task assigns its own element without a lock. A patch skipped by
  // cancellation keeps its default-constructed selection.
  std::vector<ViewSelection> results(n);
  // A grain size of 1 lets the range split down to single patches, which helps when their costs
  // differ widely.
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, n, 1), [&](const tbb::blocked_range<std::size_t>& range) {
        const orvane_core_base::numeric::PoolTaskMark mark;
        for (std::size_t i = range.begin(); i != range.end(); ++i) {
          // Relaxed order is enough because the flag publishes no other data. The return drops the
          // rest of this range, and other ranges see the flag at their own next patch; a patch
          // already running is finished.
          if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) return;
          std::optional<std::span<const std::optional<Keypoint>>> keypoints;
          // The span refers to the caller's list without copying it, so the lists must outlive the
          // call.
          if (track_keypoints) keypoints = std::span<const std::optional<Keypoint>>((*track_keypoints)[i]);
          auto selection = select_patch_views(cloud.patches[i], views, track_views[i], keypoints, params,
                                              orvane_progress::Progress::none());
          ORVANE_CHECK(selection.has_value(), "Progress::none never cancels");
          results[i] = std::move(*selection);
          // Counted after the result is stored, so the counter does not run ahead of finished
          // patches; after a cancellation it may end below n.
          if (progress) progress->fetch_add(1);
        }
      });
  if (profiling)
    prof::report(n, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return results;
}

// The result has one list per patch, so it can be passed on as TrackKeypointLists provided the
// track-view lists follow the same observation order.
std::vector<std::vector<std::optional<Keypoint>>> track_keypoints_from_reconstruction(
    const reconstruction::ZuvoReconstruction& reconstruction, const cloud::PatchCloud& cloud) {
  return cloud::track_keypoint_lists(reconstruction, cloud);
}

}  // namespace orvane_core::patch::view_selection
