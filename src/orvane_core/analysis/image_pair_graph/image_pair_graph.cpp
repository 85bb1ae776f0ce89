/*
 * Builds two ranked lists of image pairs, one from track observations and one from sampled overlap
 * of view frusta. Both take directions from compute_camera_directions and drop pairs by comparing
 * dot products with one precomputed cosine. The covisibility path sorts packed keys, counts pairs
 * within a point, then filters and ranks. The frustum path builds one optional record per image
 * serially, then reads the records from parallel tasks that fill separate per-image lists, joined
 * in image order before the final sort.
 */
#include "orvane_core/analysis/image_pair_graph/image_pair_graph.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <unordered_map>

#include "orvane_core/camera/camera_frustum.hpp"
#include "orvane_core_base/geometry/primitives/rot_quaternion.hpp"
#include "orvane_core_base/numeric/chacha12.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::analysis::image_pair_graph {

namespace fr = orvane_core::camera::frustum;
using orvane_core_base::geometry::Mat3;
using orvane_core_base::geometry::RotQuaternion;
using orvane_core_base::geometry::Vec3;

namespace {

// From 0 to 180 degrees a wider angle gives a lower threshold: 60 gives 0.5, 90 gives about 0.
double cos_threshold(double angle_threshold_deg) {
  return std::cos(angle_threshold_deg * std::numbers::pi / 180.0);
}

// Expects unit vectors packed three per image. The bound is inclusive, and a NaN direction fails
// the comparison, so an image with a zero quaternion gets no pairs.
bool passes_angle(const std::vector<double>& dirs, std::size_t i, std::size_t j, double c) {
  const double d =
      dirs[3 * i] * dirs[3 * j] + dirs[3 * i + 1] * dirs[3 * j + 1] + dirs[3 * i + 2] * dirs[3 * j + 2];
  return d >= c;
}

// Per-image results that do not depend on the partner image, computed once and then only read by
// the pair loop.
struct FrustumRecord {
  fr::FrustumCorners corners;
  fr::FrustumPlanes planes;
  double volume = 0.0;
};

// The centre of the first bin whose running count reaches total·percent/100 (the last bin when none
// does).
double percentile_depth(std::span<const std::uint32_t> row, std::uint64_t total, double percent, double min_z,
                        double max_z) {
  // Counts {1, 4, 4, 1} over depths 1 to 5 at 95 percent give a goal of 9.5, reached in bin 3, so
  // the depth is 4.5. The row must not be empty, since bins - 1 would wrap; the caller's total > 0
  // test ensures that.
  const double goal = static_cast<double>(total) * percent / 100.0;
  const std::size_t bins = row.size();
  std::size_t b = bins - 1;
  std::uint64_t running = 0;
  for (std::size_t k = 0; k < bins; ++k) {
    running += row[k];
    if (static_cast<double>(running) >= goal) {
      b = k;
      break;
    }
  }
  return min_z + (static_cast<double>(b) + 0.5) * (max_z - min_z) / static_cast<double>(bins);
}

std::optional<FrustumRecord> frustum_record(std::span<const double> quaternions_wxyz,
                                            std::span<const double> translations, std::size_t k,
                                            double near_percentile, double far_percentile,
                                            const FrustumInputs& in) {
  const double min_z = in.histogram_min_z[k], max_z = in.histogram_max_z[k];
  // The empty record makes the pair loop skip this image both as i and as j.
  if (std::isnan(min_z)) return std::nullopt;
  const std::span<const std::uint32_t> row = in.histogram_counts.subspan(k * in.bins, in.bins);
  std::uint64_t total = 0;
  for (std::uint32_t c : row) total += c;
  // With an empty histogram both depths stay at the midpoint and, being equal, trigger the
  // whole-range fallback below.
  double near = (min_z + max_z) / 2.0, far = near;
  if (total > 0) {
    near = percentile_depth(row, total, near_percentile, min_z, max_z);
    far = percentile_depth(row, total, far_percentile, min_z, max_z);
  }
  // Two percentiles in the same bin give the same centre, which would make a frustum of zero
  // thickness.
  if (near >= far) {
    near = min_z;
    far = max_z;
  }
  const double* q = &quaternions_wxyz[4 * k];
  const RotQuaternion rq(q[0], q[1], q[2], q[3]);
  const Mat3 R = rq.to_rotation_matrix();
  const Vec3 t{translations[3 * k], translations[3 * k + 1], translations[3 * k + 2]};
  const Vec3 centre = rq.camera_center(t);
  FrustumRecord rec;
  rec.corners = fr::compute_frustum_corners(centre, R, in.widths[k], in.heights[k], in.fx[k], in.fy[k],
                                            in.cx[k], in.cy[k], near, far);
  rec.planes = fr::compute_frustum_planes(rec.corners);
  // The cross-section at depth z is z·z·wf·hf. A 640 by 480 image with focal lengths of 500 gives
  // 1.28 · 0.96 = 1.2288; depths 1.5 and 4.5 give areas 2.7648 and 24.8832, and the
  // truncated-pyramid formula gives a volume of 35.9424.
  const double wf = static_cast<double>(in.widths[k]) / in.fx[k];
  const double hf = static_cast<double>(in.heights[k]) / in.fy[k];
  const double an = near * near * wf * hf, af = far * far * wf * hf;
  rec.volume = (far - near) / 3.0 * (an + af + std::sqrt(an * af));
  return rec;
}

}  // namespace

std::vector<double> compute_camera_directions(std::span<const double> quaternions_wxyz, std::size_t n) {
  // Dividing the size, rather than multiplying n, keeps the check from wrapping for a huge n.
  ORVANE_CHECK(quaternions_wxyz.size() / 4 >= n, "quaternions_wxyz must hold 4 values per image");
  std::vector<double> out(3 * n);
  for (std::size_t k = 0; k < n; ++k) {
    const double* q = &quaternions_wxyz[4 * k];
    // The input need not have unit length: (2, 0, 0, 0) becomes w = 1 and ends as direction (0, 0,
    // -1). A zero quaternion divides 0 by 0 and becomes NaN.
    const double norm = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    const double w = q[0] / norm, x = q[1] / norm, y = q[2] / norm, z = q[3] / norm;
    const double r3[3] = {2.0 * (x * z - w * y), 2.0 * (y * z + w * x), w * w - x * x - y * y + z * z};
    const double len2 = r3[0] * r3[0] + r3[1] * r3[1] + r3[2] * r3[2];
    // NaN fails this comparison, so the scale is 1 and the NaN reaches the output.
    const double scale = len2 > 0.0 ? 1.0 / std::sqrt(len2) : 1.0;
    for (int a = 0; a < 3; ++a) out[3 * k + a] = -r3[a] * scale;
  }
  return out;
}

std::vector<CovisibilityPair> build_covisibility_pairs(std::span<const double> quaternions_wxyz,
                                                       std::size_t n,
                                                       std::span<const std::uint32_t> track_point_indexes,
                                                       double angle_threshold_deg,
                                                       std::span<const std::uint32_t> track_image_indexes) {
  ORVANE_CHECK(track_point_indexes.size() == track_image_indexes.size(),
               "track_image_indexes must have one entry per observation");
  // (point, image) once each, grouped by point with its images ascending.
  std::vector<std::uint64_t> seen(track_point_indexes.size());
  for (std::size_t k = 0; k < seen.size(); ++k) {
    ORVANE_CHECK(track_image_indexes[k] < n, "track image index out of range");
    // With the point in the high half, a plain sort groups observations by point and orders images
    // inside the group. Point 2 seen by images 0, 0 and 1 leaves two keys after unique.
    seen[k] = (std::uint64_t{track_point_indexes[k]} << 32) | track_image_indexes[k];
  }
  std::sort(seen.begin(), seen.end());
  seen.erase(std::unique(seen.begin(), seen.end()), seen.end());

  // Only counts are kept in the hash map; the list is sorted before it leaves.
  std::unordered_map<std::uint64_t, std::uint32_t> counts;
  for (std::size_t begin = 0; begin < seen.size();) {
    std::size_t end = begin;
    while (end < seen.size() && (seen[end] >> 32) == (seen[begin] >> 32)) ++end;
    // Images in a group are distinct and ascending, so a < b gives i < j and one key per pair.
    // Images 0, 3 and 7 add one to (0, 3), (0, 7) and (3, 7).
    for (std::size_t a = begin; a < end; ++a)
      for (std::size_t b = a + 1; b < end; ++b)
        ++counts[((seen[a] & 0xFFFFFFFFu) << 32) | (seen[b] & 0xFFFFFFFFu)];
    begin = end;
  }

  const std::vector<double> dirs = compute_camera_directions(quaternions_wxyz, n);
  const double c = cos_threshold(angle_threshold_deg);
  std::vector<CovisibilityPair> out;
  for (const auto& [key, count] : counts) {
    const auto i = static_cast<std::uint32_t>(key >> 32), j = static_cast<std::uint32_t>(key & 0xFFFFFFFFu);
    if (passes_angle(dirs, i, j, c)) out.push_back({i, j, count});
  }
  // Hash map order is unspecified; (i, j) is unique, so these three keys fix the order completely.
  std::sort(out.begin(), out.end(), [](const CovisibilityPair& a, const CovisibilityPair& b) {
    if (a.count != b.count) return a.count > b.count;
    if (a.i != b.i) return a.i < b.i;
    return a.j < b.j;
  });
  return out;
}

std::expected<std::vector<FrustumPair>, orvane_progress::Cancelled> build_frustum_intersection_pairs(
    std::span<const double> quaternions_wxyz, std::span<const double> translations, std::size_t n,
    double near_percentile, double far_percentile, double angle_threshold_deg, const FrustumInputs& in,
    std::size_t num_samples, std::uint64_t seed, const orvane_progress::Progress& progress) {
  ORVANE_CHECK(quaternions_wxyz.size() / 4 >= n && translations.size() / 3 >= n,
               "poses must hold a rotation and a translation per image");
  ORVANE_CHECK(in.fx.size() >= n && in.fy.size() >= n && in.cx.size() >= n && in.cy.size() >= n &&
                   in.widths.size() >= n && in.heights.size() >= n && in.histogram_min_z.size() >= n &&
                   in.histogram_max_z.size() >= n,
               "per-image arrays must hold an entry per image");
  // Zero bins skips the division; such rows sum to 0 and use the whole depth range.
  ORVANE_CHECK(in.bins == 0 || in.histogram_counts.size() / in.bins >= n,
               "histogram_counts must hold a row per image");

  const std::vector<double> dirs = compute_camera_directions(quaternions_wxyz, n);
  const double c = cos_threshold(angle_threshold_deg);
  std::vector<std::optional<FrustumRecord>> records(n);
  for (std::size_t k = 0; k < n; ++k)
    records[k] = frustum_record(quaternions_wxyz, translations, k, near_percentile, far_percentile, in);

  // One task handles a given i and alone appends to per_image[i], so no lock is needed.
  std::vector<std::vector<FrustumPair>> per_image(n);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) {
      if (!records[i]) continue;
      // One stream per image, in order of j: its pairs do not depend on how the images are shared out.
      auto rng = orvane_core_base::numeric::ChaCha12Rng::seed_from_u64(seed + i);
      const FrustumRecord& a = *records[i];
      for (std::size_t j = i + 1; j < n; ++j) {
        // This return ends the current block only; the check after the loop turns the cancellation
        // into the error result.
        if (progress.is_cancelled()) return;
        if (!records[j]) continue;
        const FrustumRecord& b = *records[j];
        // The cheap tests come before the sampling. Rejected pairs draw no random numbers, and
        // rejection depends on the inputs alone, so the stream stays reproducible.
        if (!passes_angle(dirs, i, j, c)) continue;
        if (!fr::frustums_can_intersect(a.corners, a.planes, b.corners, b.planes)) continue;
        // Both estimates advance the same rng, so reordering them changes the values of this pair
        // and of image i's later pairs.
        const double v1 = fr::estimate_frustum_intersection_volume(a.corners, a.planes, b.planes, num_samples,
                                                                   rng, a.volume, progress);
        const double v2 = fr::estimate_frustum_intersection_volume(b.corners, b.planes, a.planes, num_samples,
                                                                   rng, b.volume, progress);
        const double v = (v1 + v2) / 2.0;
        if (v > 0.0)
          per_image[i].push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j), v});
      }
    }
  });
  if (auto stop = progress.check_cancel(); !stop) return std::unexpected(stop.error());
  std::vector<FrustumPair> out;
  for (auto& list : per_image) out.insert(out.end(), list.begin(), list.end());
  // The joined list is already in ascending (i, j) order, and a stable sort is what preserves it
  // among equal volumes.
  std::stable_sort(out.begin(), out.end(),
                   [](const FrustumPair& a, const FrustumPair& b) { return a.volume > b.volume; });
  return out;
}

}  // namespace orvane_core::analysis::image_pair_graph
