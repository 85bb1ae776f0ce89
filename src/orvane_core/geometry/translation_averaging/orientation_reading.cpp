/*
 * Rays are grouped by point, groups of two or more are flattened into arrays and triangulated in
 * one batch, and each resulting point then votes on whether it lies in front of its cameras. The
 * vote of a point is its widest ray angle times its front count minus its behind count. Rays
 * without a partner are dropped before triangulation and reach none of the totals.
 */
#include "orvane_core/geometry/translation_averaging/orientation_reading.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>
#include <vector>

#include "orvane_core/reconstruction/triangulation/bundle_triangulation.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::geometry::translation_averaging {

namespace {
using orvane_core_base::geometry::dot;
using orvane_core_base::geometry::Vec3;
}  // namespace

OrientationReading orientation_reading(std::span<const double> centres, std::span<const double> rays_world,
                                       std::span<const std::uint32_t> point_of_ray,
                                       std::span<const std::uint32_t> frame_of_ray, double angular_bound) {
  const std::size_t n_ray = point_of_ray.size();
  if (frame_of_ray.size() != n_ray) {
    const std::string m =
        fmt::format("frame_of_ray length mismatch (left: {}, right: {})", frame_of_ray.size(), n_ray);
    orvane::contract_violation(m.c_str());
  }
  if (rays_world.size() != 3 * n_ray) {
    const std::string m =
        fmt::format("rays_world must be n_ray * 3 (left: {}, right: {})", rays_world.size(), 3 * n_ray);
    orvane::contract_violation(m.c_str());
  }
  const std::size_t n_frame = centres.size() / 3;
  for (std::uint32_t f : frame_of_ray)
    ORVANE_CHECK(f < n_frame, "index out of range: a ray's frame has no centre");

  // Groups by first appearance of the point; rays keep ray order inside a group.
  std::unordered_map<std::uint32_t, std::size_t> group_of_point;
  // Walking this vector rather than the hash map keeps the order of the floating-point sum
  // independent of hashing.
  std::vector<std::vector<std::size_t>> groups;
  for (std::size_t r = 0; r < n_ray; ++r) {
    const auto [it, inserted] = group_of_point.try_emplace(point_of_ray[r], groups.size());
    if (inserted) groups.emplace_back();
    groups[it->second].push_back(r);
  }
  std::vector<Vec3> dirs, ctrs;
  // Group t owns the flat range offsets[t] to offsets[t + 1], hence the leading 0: counted groups
  // of 3 and 2 rays give {0, 3, 5}.
  std::vector<std::size_t> offsets{0};
  std::vector<const std::vector<std::size_t>*> counted;
  for (const auto& g : groups) {
    if (g.size() < 2) continue;
    for (std::size_t r : g) {
      dirs.push_back({rays_world[3 * r], rays_world[3 * r + 1], rays_world[3 * r + 2]});
      const std::size_t f = frame_of_ray[r];
      ctrs.push_back({centres[3 * f], centres[3 * f + 1], centres[3 * f + 2]});
    }
    offsets.push_back(dirs.size());
    counted.push_back(&g);
  }
  OrientationReading out;
  // The defaults stand when no point has two rays, so margin_frac stays 1 while obs_frac stays 0.
  if (counted.empty()) return out;
  const auto tris = reconstruction::triangulation::triangulate_batch(dirs, ctrs, offsets);
  for (std::size_t t = 0; t < counted.size(); ++t) {
    const std::size_t b = offsets[t], e = offsets[t + 1], n = e - b;
    // The smallest dot product belongs to the widest angle, so one acos per point is enough. This
    // relies on rays of unit length; the clamp absorbs rounding that would push the value outside
    // the domain of acos.
    double m = 1.0;
    for (std::size_t j = b; j < e; ++j)
      for (std::size_t k = j; k < e; ++k) m = std::min(m, dot(dirs[j], dirs[k]));
    const double theta = std::acos(std::clamp(m, -1.0, 1.0));
    const Vec3& x = tris[t].point;
    std::size_t front = 0;
    for (std::size_t r = b; r < e; ++r) {
      const Vec3 rel{x[0] - ctrs[r][0], x[1] - ctrs[r][1], x[2] - ctrs[r][2]};
      // A point exactly level with the camera, with a dot product of 0, counts as behind.
      if (dot(rel, dirs[r]) > 0.0) ++front;
    }
    // Thinness is tested first, so a narrow point is counted as thin even if it also lies behind a
    // camera.
    if (theta <= angular_bound) {
      ++out.thin;
    } else if (front < n) {
      ++out.behind;
    } else {
      ++out.pts;
    }
    // Thin points vote as well, with little weight because theta is small. For theta = 0.2 and 2
    // of 3 rays in front, the term is 0.2 · (2 − 1) = 0.2.
    out.angw += theta * (static_cast<double>(front) - static_cast<double>(n - front));
    out.obs_front += front;
    out.obs_total += n;
  }
  const double total = static_cast<double>(std::max<std::size_t>(out.obs_total, 1));
  out.obs_frac = static_cast<double>(out.obs_front) / total;
  out.angw_per_obs = out.angw / total;
  // Distance from an even split, whichever side wins: fractions of 0.75 and 0.25 both give 0.5,
  // and 0.5 gives 0.
  out.margin_frac = std::abs(2.0 * out.obs_frac - 1.0);
  return out;
}

}  // namespace orvane_core::geometry::translation_averaging
