#pragma once

#include <utility>

#include "orvane_core/patch/cloud/oriented_patch.hpp"

// Candidate normals near a current unit normal c, named by two tangent angles (a, b) in radians.
namespace orvane_core::patch::normal_refine {

using cloud::OrientedPatch;
using orvane_core_base::geometry::Vec3;

// Two unit vectors (t1, t2) completing the normalised n to a right-handed frame: t1 is the projection of the
// coordinate axis along n's smallest component (ties prefer x, then y), t2 = n̂ × t1.
std::pair<Vec3, Vec3> tangent_basis(const Vec3& n);

// exp_c(a, b) = cos θ·c + sin θ·(a·t1 + b·t2)/θ with θ = hypot(a, b); c itself below θ = 1e-12. Not
// renormalised: unit to rounding for an orthonormal (c, t1, t2).
Vec3 exp_tilt(const Vec3& c, const Vec3& t1, const Vec3& t2, double a, double b);

// The patch re-framed about `normal`: centre and half extents kept, v_axis as up hint, w copied.
OrientedPatch candidate_patch(const OrientedPatch& patch, const Vec3& normal);

}  // namespace orvane_core::patch::normal_refine
