/*
 * Turns one pixel into a unit world ray and a 2×3 weight that maps small changes of that ray to
 * noise-scaled pixels. The pixel is normalised, undistorted and then distorted back as a check;
 * only a ray that survives has its Jacobian rotated into the world frame. Every failed step
 * returns nothing, so a caller gets a fully finite result or none.
 */
#include "orvane_core/reconstruction/triangulation/point_or_bearing/ray_weight.hpp"

#include <cmath>

namespace orvane_core::reconstruction::triangulation::point_or_bearing {

std::optional<ObservedRay> observed_ray(const camera::intrinsics::CameraIntrinsics& camera,
                                        const orvane_core_base::geometry::RotQuaternion& world_to_camera,
                                        const Vec2& pixel, double sigma_px) {
  if (!(std::isfinite(sigma_px) && sigma_px > 0.0)) return std::nullopt;
  const auto k = camera.model.focal_principal();
  const Vec2 normalised{(pixel[0] - k.cx) / k.fx, (pixel[1] - k.cy) / k.fy};
  Vec3 ray = camera.model.undistort_to_ray(normalised);
  const double len2 = ray[0] * ray[0] + ray[1] * ray[1] + ray[2] * ray[2];
  const double len = std::sqrt(len2);
  // An overflowing or NaN squared length makes len non-finite, so this test covers both.
  if (len2 == 0.0 || !std::isfinite(len)) return std::nullopt;
  ray = {ray[0] / len, ray[1] / len, ray[2] / len};

  // Outside the model's domain the undistortion may not invert the distortion; such a ray is not the
  // pixel's.
  const auto back = camera.model.distort_ray(ray);
  if (!back) return std::nullopt;
  const double du = k.fx * (*back)[0] + k.cx - pixel[0];
  const double dv = k.fy * (*back)[1] + k.cy - pixel[1];
  // The negated comparison also refuses a NaN distance.
  if (!(std::hypot(du, dv) <= 0.001)) return std::nullopt;

  const auto jac = camera.pixel_jacobian(ray);
  if (!jac) return std::nullopt;
  const auto r = world_to_camera.to_rotation_matrix();
  ObservedRay out;
  for (int i = 0; i < 3; ++i) out.direction[i] = r[0][i] * ray[0] + r[1][i] * ray[1] + r[2][i] * ray[2];
  // A world change dw is R·dw in the camera, so the Jacobian is multiplied by R on the right. With
  // sigma_px = 2, a shift of 1 px counts as 0.5.
  for (int row = 0; row < 2; ++row)
    for (int col = 0; col < 3; ++col)
      out.weight[row][col] =
          ((*jac)[row][0] * r[0][col] + (*jac)[row][1] * r[1][col] + (*jac)[row][2] * r[2][col]) / sigma_px;
  for (int i = 0; i < 3; ++i)
    if (!std::isfinite(out.direction[i]) || !std::isfinite(out.weight[0][i]) || !std::isfinite(out.weight[1][i]))
      return std::nullopt;
  return out;
}

}  // namespace orvane_core::reconstruction::triangulation::point_or_bearing
