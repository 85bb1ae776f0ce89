/*
 * Turns a world-up vector by a small angle per call until it equals +Z, then reports that no
 * further frames are needed. The caller keeps the speed between calls, and apply hands it to step
 * along with the current view direction. step itself holds no state.
 */
#include "vyo_explorer/viewport_camera/righting.hpp"

#include <algorithm>
#include <cmath>

#include "vyo_explorer/viewport_camera/vector_math.hpp"

namespace vyo_explorer::viewer_3d::righting {

using orvane_core::camera::Camera;
using orvane_core_base::geometry::cross;
using orvane_core_base::geometry::dot;
using orvane_core_base::geometry::norm;
using orvane_core_base::geometry::RotQuaternion;

namespace {

constexpr Vec3 kZ{0.0, 0.0, 1.0};

bool is_exactly_z(const Vec3& v) { return v[0] == 0.0 && v[1] == 0.0 && v[2] == 1.0; }

}  // namespace

Step step(const Vec3& up, const Vec3& forward, double speed, double dt) {
  const double len2 = dot(up, up);
  if (len2 == 0.0) return {kZ, 0.0};
  const double len = std::sqrt(len2);
  const double theta = std::acos(std::clamp(up[2] / len, -1.0, 1.0));
  if (theta <= 1e-6) return {kZ, 0.0};
  // A NaN time step counts as no time at all.
  const double h = std::isnan(dt) ? 0.0 : std::min(std::max(dt, 0.0), 0.05);
  const double k = 20.0 * h;
  // Solves v²/40 + h·v/2 = theta, so the braking distance at 20 rad/s² plus half a step fits in
  // the remaining angle. From rest with h = 0.05 and theta = 1.57, v1 is about 7.4 but v2 is 1, so
  // this step turns 0.05 rad.
  const double v1 = -k / 2.0 + std::sqrt(k * k / 4.0 + 40.0 * theta);
  const double v2 = std::max(speed, 0.0) + k;
  double v = std::isnan(v1) ? v2 : std::min(v1, v2);
  v = std::min(v, 4.0);
  const double alpha = h * v;
  if (theta <= alpha) return {kZ, 0.0};

  Vec3 axis = cross(up, kZ);
  if (norm(axis) < 1e-9) {
    const Vec3 u = normalized(up);
    axis = forward - dot(forward, u) * u;
    if (norm(axis) < 1e-9) axis = cross(up, {1.0, 0.0, 0.0});
  }
  const auto q = RotQuaternion::from_axis_angle(axis, alpha);
  if (!q) return {normalized(up), v};
  return {normalized(q->rotate_vector(up)), v};
}

bool apply(camera::ViewportCamera& cam, double& speed, bool runs, double dt) {
  if (!runs || is_exactly_z(cam.world_up)) {
    speed = 0.0;
    return false;
  }
  const Vec3 f = cam.camera.forward();
  const Step s = step(cam.world_up, f, speed, dt);
  cam.world_up = s.up;
  speed = s.speed;
  // With the view along up, the cross product gives no sideways axis, so the previous orientation
  // stays for this frame.
  if (norm(cross(f, cam.world_up)) > 1e-9)
    cam.camera.orientation = Camera::orientation_from_forward(f, cam.world_up);
  return !is_exactly_z(cam.world_up);
}

}  // namespace vyo_explorer::viewer_3d::righting
