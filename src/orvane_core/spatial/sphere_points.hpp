#pragma once

// Sets of unit vectors spread evenly over the sphere: a random draw and an inverse-square relaxation.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "orvane_progress/progress.hpp"

namespace orvane_core::spatial::sphere_points {

// Shared by the draw and the relaxation; lengths are in units of the spacing √(4π/n).
struct SphereRelaxParams {
  std::uint32_t iterations = 50;
  float step_size = 0.05f;
  float cutoff_multiplier = 5.0f;
  std::optional<std::uint64_t> seed;
};

// n uniformly random unit vectors, x, y, z per point. With a seed, from ChaCha12 keyed by it (the same
// set on any thread count); without, from a per-thread generator the operating system seeds.
std::vector<float> random_sphere_points(std::size_t n, std::optional<std::uint64_t> seed);

// Pushes the points apart in place by inverse-square repulsion between neighbours within
// cutoff_multiplier spacings, `iterations` passes of one step each (step_size spacings along the
// tangential force). Forces run on the pool; the result does not depend on the thread count. A length
// that is not a multiple of 3 is a contract break ("points must be a flat array of 3D coords"). Polls
// `progress` before every pass and stops with Cancelled, the points then part-way relaxed.
std::expected<void, orvane_progress::Cancelled> relax_sphere_points(std::vector<float>& points,
                                                                    const SphereRelaxParams& params,
                                                                    const orvane_progress::Progress& progress);

// random_sphere_points(n, params.seed), then relax_sphere_points with the same parameters.
std::expected<std::vector<float>, orvane_progress::Cancelled> evenly_distributed_sphere_points(
    std::size_t n, const SphereRelaxParams& params, const orvane_progress::Progress& progress);

}  // namespace orvane_core::spatial::sphere_points
