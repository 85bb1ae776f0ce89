#pragma once

// The least-squares meeting point of the sightings' rays, and the rule for dropping the worst sighting.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "orvane_core/bench/nearby/sighting.hpp"

namespace orvane_core::bench::nearby {

struct RayMeeting {
  std::vector<Sighting> sightings;  // those kept, in the order they came in
  std::vector<double> reproj_px;    // one per kept sighting
  Vec3 position{};
};

// The point nearest every sighting's ray (Σ (I − d dᵀ) X = Σ (I − d dᵀ) c, solved by LU with partial
// pivoting) with each sighting's pixel residual; none for no sightings, a singular system, or a point
// that some camera cannot image in front of it. cameras: one per image, indexed by the sightings.
std::optional<std::pair<Vec3, std::vector<double>>> meet_rays(std::span<const ViewCamera> cameras,
                                                              std::span<const Sighting> sightings);

// The index of the first largest residual (NaN ignored), with that residual; (0, −∞) when none counts.
std::pair<std::size_t, double> first_largest(std::span<const double> residuals);

// meet_rays, dropping the first sighting with the largest residual while that residual is above
// max_reproj_px; none when two sightings are left, when the worst belongs to keep_image, or when the
// rays do not meet. Fewer than two sightings give none.
std::optional<RayMeeting> meet_dropping_worst(std::span<const ViewCamera> cameras,
                                              std::vector<Sighting> sightings, std::uint32_t keep_image,
                                              double max_reproj_px);

}  // namespace orvane_core::bench::nearby
