/*
 * Turns a posed image into cached matrices and intrinsics, then maps between world space and
 * pixels with them. Both projections move their input into the camera frame, reject what the
 * camera cannot see, and leave the lens model and focal scaling to image_point. The ray method
 * runs the same chain backwards. Cameras look down their negative z axis, so a point in front has
 * a negative camera z.
 */
#include "orvane_core/bench/track_at_pixel/neighbourhood/view_camera.hpp"

#include <cmath>

namespace orvane_core::bench::track_at_pixel::neighbourhood {

namespace g = orvane_core_base::geometry;
using camera::intrinsics::CameraModelKind;

// A kind not listed here counts as not wide, so project_homogeneous refuses its directions on or
// behind the image plane.
bool is_wide(CameraModelKind kind) {
  switch (kind) {
    case CameraModelKind::OpenCvFisheye:
    case CameraModelKind::SimpleRadialFisheye:
    case CameraModelKind::RadialFisheye:
    case CameraModelKind::ThinPrismFisheye:
    case CameraModelKind::RadTanThinPrismFisheye:
    case CameraModelKind::Equirectangular:
    case CameraModelKind::EquidistantFisheye:
    case CameraModelKind::OrvaneFisheye:
      return true;
    default:
      return false;
  }
}

ViewCamera::ViewCamera(const ProjectedImage& img) : image(&img) {
  rotation = img.cam_from_world.rotation.to_rotation_matrix();
  translation = img.cam_from_world.translation;
  const Vec3 rt = g::mul(g::transpose(rotation), translation);
  centre = {-rt[0], -rt[1], -rt[2]};
  const auto k = img.camera.model.focal_principal();
  fx = k.fx;
  fy = k.fy;
  cx = k.cx;
  cy = k.cy;
  mean_focal_px = 0.5 * (fx + fy);
  width = img.camera.width;
  height = img.camera.height;
  wide = is_wide(img.camera.model.kind());
}

// Divides by the length of c without a check, so callers must rule out the zero vector first.
std::optional<Vec2> ViewCamera::image_point(const Vec3& c) const {
  const double n = g::norm(c);
  const Vec3 d{c[0] / n, c[1] / n, c[2] / n};
  const auto m = image->camera.model.distort_ray(d);
  if (!m) return std::nullopt;
  return Vec2{fx * (*m)[0] + cx, fy * (*m)[1] + cy};
}

std::optional<Vec2> ViewCamera::project(const Vec3& point) const {
  const Vec3 r = g::mul(rotation, point);
  const Vec3 c{r[0] + translation[0], r[1] + translation[1], r[2] + translation[2]};
  if (c[2] >= -kInFrontMargin) return std::nullopt;
  return image_point(c);
}

std::optional<Vec2> ViewCamera::project_homogeneous(const Vec3& xyz, double w) const {
  const Vec3 r = g::mul(rotation, xyz);
  const Vec3 c{r[0] + translation[0] * w, r[1] + translation[1] * w, r[2] + translation[2] * w};
  // Must come before image_point, where a zero vector would be divided by its zero length.
  if (g::dot(c, c) == 0.0) return std::nullopt;
  if (!wide && c[2] >= -kInFrontMargin) return std::nullopt;
  const auto p = image_point(c);
  if (!p || !std::isfinite((*p)[0]) || !std::isfinite((*p)[1])) return std::nullopt;
  return p;
}

// Only the inverse rotation is applied, because a direction is not affected by the translation.
Vec3 ViewCamera::ray(const Vec2& pixel) const {
  const Vec3 d = image->camera.model.undistort_to_ray({(pixel[0] - cx) / fx, (pixel[1] - cy) / fy});
  return g::mul(g::transpose(rotation), d);
}

}  // namespace orvane_core::bench::track_at_pixel::neighbourhood
