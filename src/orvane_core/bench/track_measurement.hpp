#pragma once

// The track-stage measurement a reading writes for one observation from what its rounds found, and the
// drift of a refined cluster member from its seed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "orvane_core/bench/classify.hpp"
#include "orvane_core/bench/rounds.hpp"
#include "orvane_core/bench/track.hpp"

namespace orvane_core::bench {

// The observation's new track slot: its keypoint and walked fields kept, the round's reading (or the
// reason), the offsets from the patch centre's and the position's projections, the ray angle and the
// self-similarity of its own tile at side R. The flag tells whether it counts as measured.
std::pair<TrackMeasurement, bool> track_measurement(const Observation& observation, const std::optional<Reading>& reading,
                                                    const std::optional<Unmeasured>& reason, const ProjectedImage& view,
                                                    const OrientedPatch& patch, const std::optional<Vec3>& position,
                                                    std::uint32_t resolution);

// |A⁻¹·(position − seed)|·R₀/(2·r): the drift in the seed's own keypoint frame, in pixels of the R₀ grid
// spanning the 2·r square; none for a radius that is not positive, a singular seed shape or a result
// that is not finite.
std::optional<double> cluster_shift_px(const Vec2d& seed_position, const Shape2& seed_shape, const Vec2d& position,
                                       double radius, std::uint32_t refine_resolution);

}  // namespace orvane_core::bench
