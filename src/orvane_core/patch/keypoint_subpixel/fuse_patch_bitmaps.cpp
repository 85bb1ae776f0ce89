/*
 * Fuses a patch's photographs into one RGBA bitmap at given keypoints, for a single patch or for a
 * whole cloud in parallel. The cloud version checks its input, packs the available views into a
 * dense list, then lets worker tasks gather each patch's track and call the single-patch version.
 * Each task writes only its own patches' slots, and the slots are copied into rows by point index
 * after the loop ends, so the results need no lock.
 */
#include "orvane_core/patch/keypoint_subpixel/fuse_patch_bitmaps.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstring>

#include "orvane_core/patch/keypoint_subpixel/refine_patch_keypoints.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/checked_size.hpp"
#include "orvane_core_base/numeric/pool_task.hpp"

namespace orvane_core::patch::keypoint_subpixel {

using orvane_core_base::numeric::checked_mul;

std::optional<std::vector<std::uint8_t>> fuse_patch_bitmap(const cloud::OrientedPatch& patch,
                                                           std::span<const ProjectedImage> views,
                                                           std::span<const std::uint32_t> view_indices,
                                                           std::span<const Pixel> keypoints,
                                                           const KeypointRefineOptions& options) {
  ORVANE_CHECK(keypoints.size() == view_indices.size(), "keypoints must be parallel to view_set");
  std::vector<std::optional<Pixel>> seeds(keypoints.begin(), keypoints.end());
  return fuse_at_seeds(patch, views, view_indices, std::span<const std::optional<Pixel>>(seeds), options);
}

std::expected<PatchBitmaps, orvane_progress::Cancelled> fuse_patch_cloud_bitmaps(
    const cloud::PatchCloud& cloud, const reconstruction::ZuvoReconstruction& reconstruction,
    std::span<const std::optional<ProjectedImage>> views, const KeypointRefineOptions& options,
    std::atomic<std::uint64_t>* counter, const orvane_progress::Progress& progress) {
  const auto* keypoints = reconstruction::inline_keypoints(reconstruction.point_set.observation_source);
  ORVANE_CHECK(keypoints != nullptr, "fuse_patch_cloud_bitmaps needs a reconstruction with inline keypoints");
  const std::size_t images = reconstruction.image_count(), points = reconstruction.point_count();
  ORVANE_CHECK(views.size() == images, "fuse_patch_cloud_bitmaps: one view slot per image");
  ORVANE_CHECK(cloud.point_indexes.size() == cloud.patches.size(),
               "point_indexes must be parallel to the cloud");
  const auto& obs = reconstruction.point_set.observations;
  const auto& offsets = reconstruction.point_set.observation_offsets;
  // The loops below index these columns without further checks: offsets needs one entry past the
  // last point, and each observation owns two keypoint values.
  ORVANE_CHECK(offsets.size() == points + 1 && offsets.back() <= obs.size() &&
                   keypoints->values.size() >= 2 * obs.size(),
               "fuse_patch_cloud_bitmaps: the observation columns do not match the points");
  // Every point index is checked before any row is touched.
  for (std::uint32_t p : cloud.point_indexes)
    ORVANE_CHECK(p < points, "fuse_patch_cloud_bitmaps: a patch's point index lies beyond the points");

  std::vector<ProjectedImage> compact;
  // Maps an image index to its place in compact. With photographs for images 1 and 3 of 4, it
  // holds none, 0, none, 1.
  std::vector<std::optional<std::uint32_t>> position(images);
  for (std::size_t i = 0; i < images; ++i)
    if (views[i]) {
      position[i] = static_cast<std::uint32_t>(compact.size());
      compact.push_back(*views[i]);
    }
  const std::uint32_t resolution = std::max<std::uint32_t>(options.resolution, 2);
  const std::size_t row_bytes =
      checked_mul(checked_mul(resolution, resolution, "patch bitmaps"), 4, "patch bitmaps");
  const std::size_t n = cloud.patches.size();
  // Kept at 1 or more because it is a divisor below: 250 patches give 2, 40 patches give 1.
  const std::size_t step = std::max<std::size_t>(n / 100, 1);
  std::atomic<std::size_t> done{0};
  std::vector<std::optional<std::vector<std::uint8_t>>> produced(n);
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, n, 1), [&](const tbb::blocked_range<std::size_t>& range) {
        const orvane_core_base::numeric::PoolTaskMark mark;
        std::vector<std::uint32_t> view_indices;
        std::vector<Pixel> kps;
        for (std::size_t i = range.begin(); i != range.end(); ++i) {
          // Passes over the remaining patches cheaply; their empty slots do not matter, because
          // the check after the loop discards everything.
          if (progress.is_cancelled()) continue;
          const std::uint32_t p = cloud.point_indexes[i];
          view_indices.clear();
          kps.clear();
          for (std::size_t o = offsets[p]; o < offsets[p + 1]; ++o) {
            const std::uint32_t image = obs[o].image_index;
            // The observation is left out of both lists together, so they stay parallel, as
            // fuse_patch_bitmap demands.
            if (image >= images || !position[image]) continue;
            view_indices.push_back(*position[image]);
            kps.push_back({static_cast<double>(keypoints->values[2 * o]),
                           static_cast<double>(keypoints->values[2 * o + 1])});
          }
          produced[i] = fuse_patch_bitmap(cloud.patches[i], compact, view_indices, kps, options);
          if (counter) counter->fetch_add(1, std::memory_order_relaxed);
          // fetch_add gives each finished patch its own number, so just one task sees n. Tasks may
          // still report out of order.
          const std::size_t now = done.fetch_add(1, std::memory_order_relaxed) + 1;
          if (now % step == 0 || now == n) progress.count(now, n, "patches");
        }
      });
  if (progress.is_cancelled()) return std::unexpected(orvane_progress::Cancelled{});
  PatchBitmaps out;
  out.points = points;
  out.resolution = resolution;
  // Rows start as zeros, and a patch that produced nothing leaves its row so. At resolution 24 a
  // row is 24 · 24 · 4 = 2304 bytes.
  out.bytes.assign(checked_mul(points, row_bytes, "patch bitmaps"), 0);
  // Copied in cloud order on one thread, so if two patches with bitmaps share a point, the later
  // one wins whatever the task timing. The size test keeps each copy within one row.
  for (std::size_t i = 0; i < n; ++i)
    if (produced[i] && produced[i]->size() == row_bytes)
      std::memcpy(out.bytes.data() + static_cast<std::size_t>(cloud.point_indexes[i]) * row_bytes,
                  produced[i]->data(), row_bytes);
  return out;
}

}  // namespace orvane_core::patch::keypoint_subpixel
