/*
 * Sums the world directions to find their mean, rejects input that spreads too little around it,
 * then fits a rotation by repeated least squares. The first fit uses the whole set; each later
 * round ranks the pairs by angular error under the current rotation and refits on the best ones.
 * Inliers are counted at the end over the full set, not just the fitted subset.
 */
#include "orvane_core/geometry/resect_images/rotation_estimate.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <utility>
#include <vector>

#include "orvane_core/geometry/focal_vote/column_scan/kernels.hpp"
#include "orvane_core/geometry/resect_images/finite.hpp"
#include "orvane_core_base/geometry/primitives/rotation.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::geometry::resect_images {

namespace {

namespace gb = orvane_core_base::geometry;
using gb::Mat3;
using gb::Vec3;

constexpr const char* kNoSpread = "the bearings span no measurable angle";
constexpr int kTrimRounds = 4;

// The IEEE total order as a signed integer key.
std::int64_t total_key(double v) {
  const auto k = std::bit_cast<std::int64_t>(v);
  return k ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(k >> 63) >> 1);
}

}  // namespace

std::expected<RotationEstimate, std::string> rotation_estimate(
    std::span<const Vec3> directions, std::span<const Vec3> rays,
    const orvane_core::camera::intrinsics::CameraIntrinsics& camera) {
  ORVANE_CHECK(directions.size() == rays.size(), "rotation_estimate: directions and rays length mismatch");
  const std::size_t n = directions.size();
  const double f_px = finite::pixel_scale(camera);

  Vec3 sum{0.0, 0.0, 0.0};
  for (const Vec3& d : directions)
    for (std::size_t k = 0; k < 3; ++k) sum[k] += d[k];
  const double len = gb::norm(sum);
  // Directions that cancel exactly have no mean to measure from, so they keep the widest spread
  // and pass the check.
  double spread = std::numbers::pi;
  if (len != 0.0) {
    const Vec3 m{sum[0] / len, sum[1] / len, sum[2] / len};
    spread = 0.0;
    for (const Vec3& d : directions) {
      const double a = finite::angle_between(d, m);
      if (a > spread) spread = a;
    }
  }
  // Written as a negated comparison so that a NaN threshold also fails.
  if (!(spread > 1.0 / f_px)) return std::unexpected(std::string(kNoSpread));

  std::vector<std::size_t> all(n);
  for (std::size_t i = 0; i < n; ++i) all[i] = i;
  namespace cs = orvane_core::geometry::focal_vote::column_scan;
  auto r = cs::kabsch(directions, rays, all);
  if (!r) return std::unexpected(std::string(kNoSpread));
  Mat3 rot = *r;

  // Keeps 60 % but never fewer than three unless n is smaller: n = 10 keeps 6, while n = 4 rounds
  // to 2 and is raised to 3.
  const std::size_t keep = std::min(
      n, std::max<std::size_t>(3, static_cast<std::size_t>(std::lround(0.6 * static_cast<double>(n)))));
  std::vector<std::pair<double, std::size_t>> ranked(n);
  for (int round = 0; round < kTrimRounds; ++round) {
    // Ranking covers the full set each round, so a pair dropped earlier can come back once the
    // rotation improves.
    for (std::size_t i = 0; i < n; ++i)
      ranked[i] = {finite::angle_between(gb::mul(rot, directions[i]), rays[i]), i};
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return total_key(a.first) < total_key(b.first); });
    std::vector<std::size_t> subset(keep);
    for (std::size_t i = 0; i < keep; ++i) subset[i] = ranked[i].second;
    // Back to index order, so the refit depends on which pairs were kept and not on how they
    // ranked.
    std::sort(subset.begin(), subset.end());
    const auto refit = cs::kabsch(directions, rays, subset);
    // A failed refit is not an error: the rotation from the previous round stands.
    if (!refit) break;
    rot = *refit;
  }

  RotationEstimate out;
  // With a pixel scale of 1000 the bound is 0.003 rad.
  const double bound = 3.0 / f_px;
  for (std::size_t i = 0; i < n; ++i)
    if (finite::angle_between(gb::mul(rot, directions[i]), rays[i]) < bound) ++out.inliers;
  out.inlier_fraction = n == 0 ? 0.0 : static_cast<double>(out.inliers) / static_cast<double>(n);
  const gb::RotQuaternion q = gb::RotQuaternion::from_rotation_matrix(gb::orthonormalized(rot));
  out.rotation = gb::RotQuaternion(q.w, q.x, q.y, q.z);
  return out;
}

}  // namespace orvane_core::geometry::resect_images
