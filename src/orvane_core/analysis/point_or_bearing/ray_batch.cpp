/*
 * Turns per-track pixel observations into flat arrays of weighted rays, and tests whether a 3D
 * point suits a set of such rays. Tracks are filled independently in parallel, then a serial pass
 * joins them, so the result does not depend on scheduling. The point test takes plain direction
 * and centre spans, the form in which a batch hands out one track.
 */
#include "orvane_core/analysis/point_or_bearing/ray_batch.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>

#include "orvane_core/reconstruction/triangulation/point_or_bearing/ray_weight.hpp"
#include "orvane_core_base/geometry/primitives/rot_quaternion.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::analysis::point_or_bearing {

namespace g = orvane_core_base::geometry;
namespace tpob = reconstruction::triangulation::point_or_bearing;

RayBatch track_rays(const reconstruction::ImageTable& table, std::span<const ObservationPixel> observations,
                    std::span<const std::size_t> offsets, double sigma_px) {
  // Offsets hold one entry more than there are tracks; the empty case is separate because size() -
  // 1 would wrap around.
  const std::size_t m = offsets.empty() ? 0 : offsets.size() - 1;
  for (std::size_t t = 0; t < m; ++t)
    ORVANE_CHECK(offsets[t] <= offsets[t + 1], "observation offsets must not decrease");
  // With the order checked above, bounding the last offset bounds them all, so the workers can
  // index observations directly.
  ORVANE_CHECK(offsets.empty() || offsets.back() <= observations.size(),
               "observation offsets must lie within the observations");
  const auto& images = table.images;
  const auto& cameras = table.cameras;
  // One slot per track lets workers append without a lock.
  std::vector<std::vector<ObservationRay>> per_track(m);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, m, 64), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t t = r.begin(); t != r.end(); ++t) {
      auto& out = per_track[t];
      for (std::size_t k = offsets[t]; k < offsets[t + 1]; ++k) {
        const auto& [image, px] = observations[k];
        if (!std::isfinite(px[0]) || !std::isfinite(px[1]) || image >= images.size()) continue;
        const auto& im = images[image];
        if (im.camera_index >= cameras.size()) continue;
        const auto q = g::RotQuaternion::unnormalized(im.quaternion_wxyz[0], im.quaternion_wxyz[1],
                                                      im.quaternion_wxyz[2], im.quaternion_wxyz[3]);
        const auto ray = tpob::observed_ray(cameras[im.camera_index], q, px, sigma_px);
        if (!ray) continue;
        out.push_back({ray->weight, ray->direction, im.camera_center()});
      }
    }
  });
  RayBatch batch;
  std::size_t total = 0;
  for (const auto& rays : per_track) total += rays.size();
  batch.dirs.reserve(total);
  batch.centers.reserve(total);
  batch.weights.reserve(total);
  batch.offsets.reserve(m + 1);
  for (const auto& rays : per_track) {
    for (const auto& ray : rays) {
      batch.dirs.push_back(ray.dir);
      batch.centers.push_back(ray.center);
      batch.weights.push_back(ray.weight);
    }
    // The end is recorded even for a track that kept no rays, so track numbers still match the
    // input: tracks keeping 2, 0 and 3 rays give offsets 0, 2, 2, 5.
    batch.offsets.push_back(batch.dirs.size());
  }
  return batch;
}

bool is_usable_point(const Vec3& point, std::span<const Vec3> dirs, std::span<const Vec3> centers,
                     double min_distance) {
  if (!std::isfinite(point[0]) || !std::isfinite(point[1]) || !std::isfinite(point[2])) return false;
  const std::size_t n = std::min(dirs.size(), centers.size());
  for (std::size_t i = 0; i < n; ++i) {
    const Vec3 v{point[0] - centers[i][0], point[1] - centers[i][1], point[2] - centers[i][2]};
    const double along = dirs[i][0] * v[0] + dirs[i][1] * v[1] + dirs[i][2] * v[2];
    // Only the sign matters here. The negated comparison also rejects NaN, and a point exactly on
    // a centre fails even when min_distance is 0.
    if (!(along > 0.0)) return false;
    const double length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (!(length >= min_distance)) return false;
  }
  return true;
}

}  // namespace orvane_core::analysis::point_or_bearing
