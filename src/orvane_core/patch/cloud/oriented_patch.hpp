#pragma once

// The oriented patch is a camera-level primitive (the warp maps take it); the patch stages know it,
// and the plain vectors of its frame, by these names.

#include "orvane_core/camera/oriented_patch.hpp"

namespace orvane_core::patch::cloud {

using camera::oriented_patch::AffineShape;
using camera::oriented_patch::OrientedPatch;
using camera::oriented_patch::Vec2d;
using orvane_core_base::geometry::RigidTransform;
using orvane_core_base::geometry::Vec3;
using orvane_core_base::geometry::Vec4;

}  // namespace orvane_core::patch::cloud
