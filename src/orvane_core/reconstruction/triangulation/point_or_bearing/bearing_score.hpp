#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "orvane_core/reconstruction/triangulation/point_or_bearing/track.hpp"

namespace orvane_core::reconstruction::triangulation::point_or_bearing {

// How strongly a track's rays ask for a depth. Costs are in noise units: compare with 25.
struct BearingScore {
  Vec3 bearing{};  // the best unit bearing
  double bearing_cost = 0.0;  // Σ|rᵢ|² of the bearing
  double depth_score = 0.0;  // Gauss-Newton decrease predicted by freeing the inverse depth; 0 when none
  double midpoint_bound = 0.0;  // bearing_cost minus the in-front weighted midpoint's cost; 0 when none
  std::size_t num_views = 0;  // usable rays
  bool bearing_in_front_of_all_cameras = false;  // u·dᵢ > 0 for every usable ray
};

// The score of one track from parallel `dirs`, `centers` and 2×3 noise `weights`; nothing when fewer
// than two rays are usable or the bearing cost is not finite. Unequal lengths are contract breaks.
std::optional<BearingScore> bearing_score(std::span<const Vec3> dirs, std::span<const Vec3> centers,
                                          std::span<const Mat2x3> weights);

// bearing_score of every track (track t owns entries offsets[t] up to offsets[t+1]) on the process-wide
// pool, in track order. An offset beyond the arrays or a decreasing pair is a contract break.
std::vector<std::optional<BearingScore>> bearing_score_batch(std::span<const Vec3> dirs,
                                                             std::span<const Vec3> centers,
                                                             std::span<const std::size_t> offsets,
                                                             std::span<const Mat2x3> weights);

// Checks the compressed-row offsets of `n` entries and returns the number of tracks.
std::size_t checked_track_count(std::span<const std::size_t> offsets, std::size_t n);

}  // namespace orvane_core::reconstruction::triangulation::point_or_bearing
