#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "orvane_core_base/geometry/primitives/small_matrix.hpp"

// Least-squares intersection of ray bundles. Bundles come in compressed-row form: `dirs` (unit world
// directions, unit length is the caller's contract) and `centers` (the camera centre of each ray) are
// parallel, and bundle t owns rays offsets[t] up to offsets[t+1] (a decreasing pair is an empty bundle).
// M = offsets.size() − 1 bundles, none for fewer than two offsets. Results come one per bundle, in order.

namespace orvane_core::reconstruction::triangulation {

using orvane_core_base::geometry::Vec3;

struct Triangulation {
  Vec3 point{};  // minimises Σ|(I − d·dᵀ)(x − c)|², minimum-norm along unobservable directions
  Vec3 eigenvalues{};  // of A = Σ(I − d·dᵀ), ascending, each clamped below at 0
  double condition_number = 0.0;  // largest / smallest eigenvalue; +∞ when the smallest is 0
  bool in_front_of_all_cameras = false;  // at least one ray, and d·(x − c) > 0 along every ray
};

struct DepthUncertainty {
  double depth = 0.0;  // along the mean viewing direction, from the mean camera centre (signed)
  double sigma = 0.0;  // one-sigma depth uncertainty; +∞ when the bundle cannot see depth
  double inverse_depth_z = 0.0;  // depth / sigma
  double resolvable_distance = 0.0;  // 2 · r.m.s. centre spread across the view / r.m.s. angular noise
};

// One Triangulation per bundle: the pseudo-inverse solve of A·x = Σ(I − d·dᵀ)·c, dropping eigen
// directions with eigenvalue ≤ 10⁻¹²·λmax. Unequal `dirs` and `centers`, or an offset beyond the rays,
// are contract breaks.
std::vector<Triangulation> triangulate_batch(std::span<const Vec3> dirs, std::span<const Vec3> centers,
                                             std::span<const std::size_t> offsets);

// The one bundle of all given rays, only when its point and condition number are finite and it lies in
// front of every ray.
std::optional<Triangulation> triangulate_track(std::span<const Vec3> dirs, std::span<const Vec3> centers);

// For bundles already triangulated (`tris`, only their points are read), the depth uncertainty along
// the mean viewing direction from per-ray angular noise `sigma_rad` (radians, one per ray). Unequal
// `dirs` and `centers`, a `sigma_rad` not one per ray, `tris` not one per bundle, or an offset beyond
// the rays are contract breaks.
std::vector<DepthUncertainty> depth_uncertainty_batch(std::span<const Triangulation> tris,
                                                      std::span<const Vec3> dirs,
                                                      std::span<const Vec3> centers,
                                                      std::span<const std::size_t> offsets,
                                                      std::span<const double> sigma_rad);

}  // namespace orvane_core::reconstruction::triangulation
