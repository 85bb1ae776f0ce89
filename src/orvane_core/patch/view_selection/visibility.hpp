#pragma once

#include <optional>

#include "orvane_core/patch/cloud/oriented_patch.hpp"
#include "orvane_core/patch/normal_refine/params.hpp"

// Cheap geometry of a patch in one view. A camera point of the patch is R·X + w·t for the world point X and
// the pose (R, t); a pixel is the principal point plus the focal lengths times distort_ray of it.
namespace orvane_core::patch::view_selection {

using cloud::AffineShape;
using cloud::OrientedPatch;
using cloud::Vec2d;
using normal_refine::CameraIntrinsics;
using normal_refine::ProjectedImage;
using normal_refine::RigidTransform;

// Whether the view could see the patch: it faces the camera, its centre can be imaged (in front of a
// perspective camera, or with a pixel for the wide-angle models), and the box of its 9 × 9 grid's pixels,
// grown by one pixel more than the longest grid step, meets the image. True when some grid point has no
// finite pixel, since the footprint is then unbounded.
bool view_could_see_patch(const OrientedPatch& patch, const CameraIntrinsics& camera,
                          const RigidTransform& cam_from_world);

// The centre's pixel and the 2 × 2 shape whose columns are the pixel offsets of the +u and +v half-axis tips.
struct ProjectedFrame {
  Vec2d center{0.0, 0.0};
  AffineShape shape{};
};

// The patch's frame in the view (only camera and pose are read); none when a point has no pixel.
std::optional<ProjectedFrame> projected_patch_frame(const OrientedPatch& patch, const ProjectedImage& view);

// The largest singular value of [[a, b], [c, d]]: hypot((a + d)/2, (c − b)/2) + hypot((a − d)/2, (b + c)/2).
double affine_sigma_major(double a, double b, double c, double d);

}  // namespace orvane_core::patch::view_selection
