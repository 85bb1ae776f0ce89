#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "orvane_core/geometry/bundle_adjust/retriangulate.hpp"
#include "orvane_progress/progress.hpp"

namespace orvane_core::geometry::bundle_adjust {

// How the free points were stored at the end of an adjustment, and the noise level that decided it.
struct FreePointDecision {
  std::optional<double> sigma_px;
  std::size_t observation_count = 0;
  std::size_t outlier_count = 0;
  bool decided = false;
  bool converged = false;
  std::size_t to_finite = 0;
  std::size_t to_direction = 0;
  std::size_t unscored = 0;
};

// After the last round: measures the noise over the kept observations of finite points (gate 30,
// floored at 2⁻²³ × the largest image side), then stores each free point as a position or a direction
// by the point-or-bearing test (threshold 25). Rewrites `points` and the mask of `state` in place and
// reports its message when `schedule_len` is not 0.
FreePointDecision decide_free_points(const RoundState& state, const Constraints& constraints,
                                     std::span<const std::uint32_t> kept, bool converged,
                                     std::span<const Vec3> handed_points,
                                     std::span<const std::uint8_t> handed_mask, std::size_t schedule_len,
                                     const orvane_progress::Progress& progress);

}  // namespace orvane_core::geometry::bundle_adjust
