#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "orvane_core_base/geometry/primitives/small_matrix.hpp"

// The two geometric priors of the normal search. Directions are unit vectors from the patch centre towards
// the views' camera centres, in refine-view order.
namespace orvane_core::patch::normal_refine {

using orvane_core_base::geometry::Vec3;

// λ·(Σ_v (d_v·n)²)/M over all M directions, summed in view order; 0 when λ is exactly 0 or M is 0. A flat Φ
// then settles on the normal that faces the cameras.
double fronto_prior(const Vec3& normal, std::span<const Vec3> dirs, double lambda);

// Whether the obliquity prior reaches the consensus: for any power other than 0 (NaN included).
inline bool obliquity_applies(double power) { return power != 0.0; }

// Appends max(|d_v·n|^p, 1e-6) (a NaN power giving the floor) for each kept view position v, in order. A
// position beyond the directions is a contract break.
void fill_kept_obliquity_priors(std::span<const std::size_t> kept, std::span<const Vec3> dirs,
                                const Vec3& normal, double power, std::vector<double>& out);

}  // namespace orvane_core::patch::normal_refine
