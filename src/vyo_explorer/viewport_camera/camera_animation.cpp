/*
 * Moves the viewport camera from one pose to another over a few frames. A caller takes an
 * animation from the camera's current values, sets its targets, then steps it once per frame; the
 * step writes straight into the camera and reports whether another frame is needed.
 */
#include "vyo_explorer/viewport_camera/camera_animation.hpp"

#include "vyo_explorer/viewport_camera/vector_math.hpp"

namespace vyo_explorer::viewer_3d {

CameraAnimation CameraAnimation::starting_from(const camera::ViewportCamera& cam, double time) {
  CameraAnimation a;
  a.phase = Phase::Running;
  a.start = time;
  a.from_position = a.to_position = cam.camera.position;
  a.from_orientation = a.to_orientation = cam.camera.orientation;
  a.from_distance = a.to_distance = cam.camera.distance;
  a.from_fov = a.to_fov = cam.fov_short_axis;
  a.from_up = a.to_up = cam.world_up;
  return a;
}

AnimationFrame step_animation(CameraAnimation& animation, camera::ViewportCamera& cam,
                              std::optional<CameraView>& camera_view, double now) {
  using Phase = CameraAnimation::Phase;
  AnimationFrame frame;
  if (animation.phase == Phase::Idle) return frame;
  // The clock starts at the first step, so time spent pending is not counted and this frame shows
  // the "from" pose.
  if (animation.phase == Phase::Pending) {
    animation.phase = Phase::Running;
    animation.start = now;
  }
  const double e = now - animation.start;
  if (e < kAnimationSeconds) {
    const double u = e / kAnimationSeconds;
    // Eases in and out: at e = 0.05, u = 0.25 and s = 2.5 × 0.0625 ≈ 0.156.
    const double s = (3.0 - 2.0 * u) * u * u;
    cam.camera.position = animation.from_position + s * (animation.to_position - animation.from_position);
    cam.camera.distance = animation.from_distance + s * (animation.to_distance - animation.from_distance);
    cam.fov_short_axis = animation.from_fov + s * (animation.to_fov - animation.from_fov);
    cam.camera.orientation = animation.from_orientation.slerp(animation.to_orientation, s);
    cam.world_up = normalized((1.0 - s) * animation.from_up + s * animation.to_up);
    frame.repaint = true;
    return frame;
  }
  // Exact targets are assigned, so a late frame cannot overshoot.
  animation.phase = Phase::Idle;
  cam.camera.position = animation.to_position;
  cam.camera.orientation = animation.to_orientation;
  cam.camera.distance = animation.to_distance;
  cam.fov_short_axis = animation.to_fov;
  cam.world_up = animation.to_up;
  // An empty `view_after` clears the current view.
  camera_view = animation.view_after;
  frame.flash = animation.flash_after;
  return frame;
}

}  // namespace vyo_explorer::viewer_3d
