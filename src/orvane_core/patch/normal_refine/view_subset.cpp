/*
 * Reduces the facing directions to their components in the tangent plane and selects greedily on a
 * running 2 × 2 sum of their outer products. One pass scores the views by cosine, the best becomes
 * the anchor, and each later round tries the remaining facing views against sums that already hold
 * the earlier picks. Picks are only flagged, so the final scan over the flags yields the ascending
 * order.
 */
#include "orvane_core/patch/normal_refine/view_subset.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>

#include "orvane_core/patch/normal_refine/parameterization.hpp"

namespace orvane_core::patch::normal_refine {

using orvane_core_base::geometry::vec_ops::operator+;
using orvane_core_base::geometry::vec_ops::operator-;
using orvane_core_base::geometry::vec_ops::operator*;
using orvane_core_base::geometry::dot;
using orvane_core_base::geometry::norm;

std::vector<std::size_t> select_refine_subset(const OrientedPatch& patch, std::span<const Vec3> dirs,
                                              std::uint32_t k) {
  const std::size_t n = dirs.size();
  auto everything = [n] {
    std::vector<std::size_t> all(n);
    std::iota(all.begin(), all.end(), std::size_t{0});
    return all;
  };
  if (k == 0 || n <= k || patch.w == 0.0) return everything();

  const Vec3 normal = patch.normal();
  const auto [t1, t2] = tangent_basis(normal);
  constexpr double kNone = -std::numeric_limits<double>::infinity();
  std::vector<double> score(n, kNone);
  std::vector<std::array<double, 2>> info(n, {0.0, 0.0});
  std::vector<bool> selected(n, false);
  for (std::size_t i = 0; i < n; ++i) {
    const double c = std::clamp(dot(normal, dirs[i]), -1.0, 1.0);
    // The negated test also skips a NaN cosine; the score stays kNone, which bars the view from
    // both the anchor and the greedy rounds.
    if (!(c > 0.0)) continue;
    score[i] = c;
    const Vec3 perp = dirs[i] - c * normal;
    if (norm(perp) > 1e-6) info[i] = {dot(perp, t1), dot(perp, t2)};
  }

  std::size_t anchor = n;
  for (std::size_t i = 0; i < n; ++i)
    if (score[i] != kNone && (anchor == n || score[i] >= score[anchor])) anchor = i;
  if (anchor == n) return everything();
  selected[anchor] = true;
  std::size_t count = 1;
  double sxx = info[anchor][0] * info[anchor][0];
  double syy = info[anchor][1] * info[anchor][1];
  double sxy = info[anchor][0] * info[anchor][1];
  while (count < k) {
    std::size_t best = n;
    double best_det = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      if (selected[i] || score[i] == kNone) continue;
      const double a = info[i][0], b = info[i][1];
      // With only the anchor (a0, b0) summed this equals (a0·b − b0·a)² up to rounding: a 30° tilt
      // at right angles to a 10° anchor gives (0.1736 · 0.5)² ≈ 0.0075, the same azimuth gives 0.
      const double det = (syy + b * b) * (sxx + a * a) - (sxy + a * b) * (sxy + a * b);
      // The first candidate is taken even at determinant 0, so a round fails only when no facing
      // view is left.
      if (best == n || det > best_det) {
        best = i;
        best_det = det;
      }
    }
    if (best == n) break;
    selected[best] = true;
    ++count;
    const double a = info[best][0], b = info[best][1];
    sxx += a * a;
    syy += b * b;
    sxy += a * b;
  }
  std::vector<std::size_t> out;
  out.reserve(count);
  for (std::size_t i = 0; i < n; ++i)
    if (selected[i]) out.push_back(i);
  return out;
}

}  // namespace orvane_core::patch::normal_refine
