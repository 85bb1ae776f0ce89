#pragma once

#include <expected>

#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"
#include "orvane_core_base/geometry/primitives/se3_transform.hpp"

namespace orvane_core::reconstruction {

// A copy with its world moved by p' = s·R·p + t: finite points, camera poses, rig sensor translations,
// patch half-vectors of finite points, depth statistics and finite constraint distances follow the
// world; directions, normals and half-vectors of points at infinity are rotated only; pixels and counts
// stay. A scale that is not finite and positive would fold or collapse the world and is refused.
std::expected<ZuvoReconstruction, ReconstructionError> apply_se3_transform(
    const ZuvoReconstruction& r, const orvane_core_base::geometry::Se3Transform& transform);

}  // namespace orvane_core::reconstruction
