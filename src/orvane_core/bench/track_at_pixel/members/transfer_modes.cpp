/*
 * Selects and orders the depth modes worth transferring, and derives a seed radius from a mode's
 * footprints. Filtering comes before sorting, so the distance comparisons run only on modes that
 * are large enough to be used.
 */
#include "orvane_core/bench/track_at_pixel/members/transfer_modes.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "orvane_core/bench/track_at_pixel/members/helpers.hpp"
#include "orvane_core_base/numeric/median.hpp"

namespace orvane_core::bench::track_at_pixel::members {

namespace {

// Scans the whole mode, so no order within it is assumed; an empty mode gives infinity and would
// sort last.
double nearest_distance(const std::vector<NearbyObservation>& mode) {
  double best = std::numeric_limits<double>::infinity();
  for (const NearbyObservation& o : mode) {
    if (o.distance_px < best) best = o.distance_px;
  }
  return best;
}

}  // namespace

std::vector<std::vector<NearbyObservation>> transfer_modes(std::vector<std::vector<NearbyObservation>> modes,
                                                           const TransferOptions& options) {
  std::erase_if(modes, [&](const auto& mode) { return mode.size() < options.min_pairs; });
  // Ties keep the order in which the modes came in.
  std::stable_sort(modes.begin(), modes.end(), [](const auto& a, const auto& b) {
    return nearest_distance(a) < nearest_distance(b);
  });
  return modes;
}

double transfer_seed_radius(std::span<const NearbyObservation> mode, const TransferOptions& options) {
  // Uses up to eight neighbours in stored order; the minimum keeps first() within the span for
  // shorter modes.
  std::vector<double> halves = half_px_of(mode.first(std::min<std::size_t>(8, mode.size())));
  const double radius =
      halves.empty() ? options.default_radius_px : orvane_core_base::numeric::median_in_place(halves);
  return clamp_radius(radius, options.min_radius_px, options.max_radius_px);
}

}  // namespace orvane_core::bench::track_at_pixel::members
