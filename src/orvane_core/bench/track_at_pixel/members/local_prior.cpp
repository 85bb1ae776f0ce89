/*
 * Turns the reconstructed points seen near a pixel into one estimate of depth, footprint, normal
 * and seed radius. The neighbours pass through three narrowing steps: all within the radius, those
 * with a usable finite depth, and those in the depth range around the nearest one. The later steps
 * read the list as ordered nearest first, so that order has to survive the filtering. A second
 * function sizes a search disc from image area and keypoint count alone.
 */
#include "orvane_core/bench/track_at_pixel/members/local_prior.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "orvane_core/bench/track_at_pixel/members/helpers.hpp"
#include "orvane_core_base/numeric/median.hpp"

namespace orvane_core::bench::track_at_pixel::members {

stage::Prior local_prior(const neighbourhood::ObservationIndex& index, const neighbourhood::ViewCamera& view,
                         std::uint32_t image, const neighbourhood::Vec2& pixel,
                         const ConstellationOptions& options) {
  using orvane_core_base::numeric::median_in_place;
  stage::Prior prior;
  const std::vector<NearbyObservation> near = index.near(image, pixel, view, options.prior_radius_px);
  // Counted before the depth filter, so it can exceed the sum of the mode sizes.
  prior.neighbours = near.size();
  std::vector<NearbyObservation> kept;
  for (const NearbyObservation& o : near) {
    // Everything below dereferences depth unchecked, which holds only because entries without one
    // are dropped here.
    if (o.depth && *o.depth > 0.0 && !o.at_infinity) kept.push_back(o);
  }
  if (!kept.empty()) {
    const auto modes = depth_modes(kept, options.depth_mode_gap);
    std::size_t populous = 0;
    for (const auto& mode : modes) {
      std::vector<double> depths;
      for (const NearbyObservation& o : mode) depths.push_back(*o.depth);
      prior.depth_modes.emplace_back(median_in_place(depths), mode.size());
      // A lone point at another depth does not make an edge; two modes of at least two points each
      // do.
      if (mode.size() >= 2) ++populous;
    }
    prior.edge = populous >= 2;

    // Modes are depth-sorted, so their ends are their first and last depths.
    const double nearest = *kept.front().depth;
    // Until a mode is found to contain it, the range is just the nearest depth itself.
    double lo = nearest, hi = nearest;
    for (const auto& mode : modes) {
      if (*mode.front().depth <= nearest && nearest <= *mode.back().depth) {
        lo = *mode.front().depth;
        hi = *mode.back().depth;
        break;
      }
    }
    std::vector<NearbyObservation> chosen;
    for (const NearbyObservation& o : kept) {
      if (chosen.size() >= options.prior_k) break;
      if (*o.depth >= lo && *o.depth <= hi) chosen.push_back(o);
    }
    if (!chosen.empty()) {
      std::vector<double> depths;
      for (const NearbyObservation& o : chosen) depths.push_back(*o.depth);
      prior.depth = median_in_place(depths);
      std::vector<double> halves = half_px_of(chosen);
      if (!halves.empty()) prior.half_px = median_in_place(halves);

      std::array<double, 3> n{0.0, 0.0, 0.0};
      for (const NearbyObservation& o : chosen) {
        // The added 1 keeps the weight finite at zero distance: 1 px gives 0.5, 9 px gives 0.1.
        const double w = 1.0 / (o.distance_px + 1.0);
        for (int k = 0; k < 3; ++k) n[k] += o.normal[k] * w;
      }
      const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
      // Opposing normals can cancel out; the normal and its spread then stay unset instead of
      // being divided by almost zero.
      if (length > 1e-9) {
        const std::array<double, 3> unit{n[0] / length, n[1] / length, n[2] / length};
        double spread = 0.0;
        for (const NearbyObservation& o : chosen) {
          const double dot = unit[0] * o.normal[0] + unit[1] * o.normal[1] + unit[2] * o.normal[2];
          // Rounding can push the dot product slightly past 1, where acos would return NaN.
          spread += std::acos(std::clamp(dot, -1.0, 1.0)) * 180.0 / std::numbers::pi;
        }
        prior.normal = unit;
        prior.normal_spread_deg = spread / static_cast<double>(chosen.size());
      }
    }
  }
  prior.radius_px = clamp_radius(prior.half_px.value_or(options.default_radius_px), options.min_radius_px,
                                 options.max_radius_px);
  return prior;
}

float constellation_radius(const neighbourhood::ViewCamera& view, std::size_t keypoints, std::size_t target) {
  // Guards the division by the keypoint count below.
  if (keypoints == 0) return 0.0F;
  const double area = static_cast<double>(view.width) * static_cast<double>(view.height);
  return static_cast<float>(
      std::sqrt(area * static_cast<double>(target) / (static_cast<double>(keypoints) * std::numbers::pi)));
}

}  // namespace orvane_core::bench::track_at_pixel::members
