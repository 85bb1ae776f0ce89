/*
 * Projects points of a patch into a camera, to tell cheaply whether the view could see it and what
 * its frame looks like in pixels. Both patch functions place points with the same CameraFrame and
 * turn them into pixels through pixel_of, while affine_sigma_major is plain matrix arithmetic.
 */
#include "orvane_core/patch/view_selection/visibility.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace orvane_core::patch::view_selection {

using orvane_core_base::geometry::vec_ops::operator+;
using orvane_core_base::geometry::vec_ops::operator-;
using orvane_core_base::geometry::vec_ops::operator*;
using orvane_core_base::geometry::Mat3;
using orvane_core_base::geometry::mul;
using orvane_core_base::geometry::Vec3;

namespace {

struct CameraFrame {
  Mat3 r;
  Vec3 t;
  double w;
  // The translation is weighted by w, so with w = 0 it drops out and the point is only rotated.
  Vec3 operator()(const Vec3& x) const { return mul(r, x) + w * t; }
};

CameraFrame camera_frame_of(const OrientedPatch& patch, const RigidTransform& pose) {
  return {pose.rotation.to_rotation_matrix(), pose.translation, patch.w};
}

std::optional<Vec2d> pixel_of(const CameraIntrinsics& camera, const Vec3& p) {
  const std::optional<camera::Vec2> px = camera.ray_to_pixel(p);
  if (!px) return std::nullopt;
  return Vec2d{(*px)[0], (*px)[1]};
}

}  // namespace

bool view_could_see_patch(const OrientedPatch& patch, const CameraIntrinsics& camera,
                          const RigidTransform& cam_from_world) {
  if (!patch.is_front_facing(cam_from_world)) return false;
  const CameraFrame to_camera = camera_frame_of(patch, cam_from_world);
  const Vec3 centre = to_camera(patch.center);
  if (camera::intrinsics::is_perspective(camera.model.kind())) {
    // The camera looks along −Z, so a depth of zero or more lies on the camera plane or behind it.
    if (centre[2] >= 0.0) return false;
  } else if (!camera.ray_to_pixel(centre)) {
    return false;
  }
  std::array<std::array<Vec2d, 9>, 9> px{};  // [t index][s index]
  for (int j = 0; j < 9; ++j)
    for (int i = 0; i < 9; ++i) {
      // Runs from −1 to 1 in steps of 0.25, with index 4 at the centre.
      const double s = i / 4.0 - 1.0, t = j / 4.0 - 1.0;
      const Vec3 x = patch.center + (s * patch.half_extent[0]) * patch.u_axis +
                     (t * patch.half_extent[1]) * patch.v_axis;
      const std::optional<Vec2d> p = pixel_of(camera, to_camera(x));
      if (!p || !std::isfinite((*p)[0]) || !std::isfinite((*p)[1])) return true;
      px[j][i] = *p;
    }
  // The longest gap between neighbouring grid pixels allows for an outline that bulges between
  // samples.
  double step = 0.0;
  double min_x = px[0][0][0], max_x = min_x, min_y = px[0][0][1], max_y = min_y;
  for (int j = 0; j < 9; ++j)
    for (int i = 0; i < 9; ++i) {
      const Vec2d& p = px[j][i];
      if (i + 1 < 9) step = std::max(step, std::hypot(px[j][i + 1][0] - p[0], px[j][i + 1][1] - p[1]));
      if (j + 1 < 9) step = std::max(step, std::hypot(px[j + 1][i][0] - p[0], px[j + 1][i][1] - p[1]));
      min_x = std::min(min_x, p[0]);
      max_x = std::max(max_x, p[0]);
      min_y = std::min(min_y, p[1]);
      max_y = std::max(max_y, p[1]);
    }
  // With a step of 4 px the margin is 5 px: a box ending at x = −5 still counts, one ending at
  // −5.1 does not.
  const double margin = 1.0 + step;
  const double width = camera.width, height = camera.height;
  return max_x + margin >= 0.0 && min_x - margin < width && max_y + margin >= 0.0 && min_y - margin < height;
}

std::optional<ProjectedFrame> projected_patch_frame(const OrientedPatch& patch, const ProjectedImage& view) {
  const CameraFrame to_camera = camera_frame_of(patch, view.cam_from_world);
  const std::optional<Vec2d> c = pixel_of(view.camera, to_camera(patch.center));
  const std::optional<Vec2d> u =
      pixel_of(view.camera, to_camera(patch.center + patch.half_extent[0] * patch.u_axis));
  const std::optional<Vec2d> v =
      pixel_of(view.camera, to_camera(patch.center + patch.half_extent[1] * patch.v_axis));
  if (!c || !u || !v) return std::nullopt;
  ProjectedFrame out;
  out.center = *c;
  // With the centre at (60, 40), the u tip at (70, 40) and the v tip at (60, 36.25), the rows are
  // {10, 0} and {0, −3.75}.
  out.shape = {{{(*u)[0] - (*c)[0], (*v)[0] - (*c)[0]}, {(*u)[1] - (*c)[1], (*v)[1] - (*c)[1]}}};
  return out;
}

double affine_sigma_major(double a, double b, double c, double d) {
  // For [[2, 0], [0, 1]] the terms are 1.5 and 0.5, which sum to 2.
  return std::hypot((a + d) / 2.0, (c - b) / 2.0) + std::hypot((a - d) / 2.0, (b + c) / 2.0);
}

}  // namespace orvane_core::patch::view_selection
