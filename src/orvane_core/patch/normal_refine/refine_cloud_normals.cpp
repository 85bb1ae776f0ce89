/*
 * Runs the single-patch refinement over a whole cloud in parallel. All indexes are checked first,
 * then each task gathers the views of its patch and fills that patch's slot in a shared result
 * vector. The cloud is only read while tasks run and is written after they have all ended,
 * provided that the call was not cancelled.
 */
#include "orvane_core/patch/normal_refine/refine_cloud_normals.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <chrono>

#include "orvane_core/camera/remap.hpp"
#include "orvane_core/patch/cloud/point_tracks.hpp"
#include "orvane_core/patch/normal_refine/prof.hpp"
#include "orvane_core/patch/normal_refine/refine_patch_normal.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/pool_task.hpp"

namespace orvane_core::patch::normal_refine {

std::vector<NormalRefineResult> refine_patch_cloud_normals(
    cloud::PatchCloud& cloud, std::span<const ProjectedImage> views,
    std::span<const std::vector<std::uint32_t>> patch_views, std::uint32_t resolution,
    const NormalRefineParams& params, std::optional<PatchViewKeypoints> patch_view_keypoints,
    std::atomic<std::uint64_t>* progress, const std::atomic<bool>* cancel) {
  const std::size_t n = cloud.patches.size();
  ORVANE_CHECK(patch_views.size() == n, "patch_views must be parallel to the cloud");
  ORVANE_CHECK(!patch_view_keypoints || patch_view_keypoints->size() == n,
               "patch_view_keypoints must be parallel to the cloud");
  // Every index is checked here, on the calling thread, so that no task reads past a table.
  for (std::size_t i = 0; i < n; ++i) {
    for (std::uint32_t j : patch_views[i])
      ORVANE_CHECK(j < views.size(), "refine_patch_cloud_normals: a view index lies beyond the views");
    // A longer keypoint list passes; only a shorter one would leave a view without its entry.
    ORVANE_CHECK(!patch_view_keypoints || (*patch_view_keypoints)[i].size() >= patch_views[i].size(),
                 "refine_patch_cloud_normals: a keypoint list is shorter than its view list");
  }
  const bool profiling = orvane_core_base::profiling::enabled();
  if (profiling) {
    // Both modules are cleared because the report printed at the end includes the resampling
    // figures too.
    prof::reset();
    camera::remap::prof::reset();
  }
  const auto start = std::chrono::steady_clock::now();
  // Sized up front so that each task writes only its own element, which needs no lock and keeps
  // patch order whatever the scheduling.
  std::vector<NormalRefineResult> results(n);
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, n, 1), [&](const tbb::blocked_range<std::size_t>& range) {
        // Each patch's renders are small: they run on this task's thread rather than as nested loops.
        const orvane_core_base::numeric::PoolTaskMark mark;
        // Reused across the patches of this range: clear keeps the capacity, so later patches
        // seldom allocate.
        std::vector<ProjectedImage> own;
        for (std::size_t i = range.begin(); i != range.end(); ++i) {
          // Polled once per patch, so a patch already under way is finished and counted. The
          // return leaves only this range; the other ranges see the flag for themselves.
          if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) return;
          own.clear();
          // Builds the list in patch_views order, so position k of own matches entry k of the
          // patch's keypoint list.
          for (std::uint32_t j : patch_views[i]) own.push_back(views[j]);
          ViewKeypoints keypoints;
          if (patch_view_keypoints)
            keypoints = std::span<const std::optional<Keypoint>>((*patch_view_keypoints)[i]);
          results[i] = refine_patch_normal(cloud.patches[i], own, resolution, params, keypoints);
          if (progress) progress->fetch_add(1);
        }
      });
  if (profiling)
    prof::report(n, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  // Skipped patches hold no result: a cancelled call leaves the cloud as it was.
  if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) return results;
  // Sequential and after the loop, so a flag raised once the last patch was done still keeps the
  // cloud unchanged.
  for (std::size_t i = 0; i < n; ++i) cloud.patches[i] = results[i].patch;
  return results;
}

std::vector<std::vector<std::uint32_t>> view_indices_from_reconstruction(
    const reconstruction::ZuvoReconstruction& reconstruction, const cloud::PatchCloud& cloud) {
  return cloud::track_image_lists(reconstruction, cloud);
}

}  // namespace orvane_core::patch::normal_refine
