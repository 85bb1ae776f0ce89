#pragma once

// The viewport camera's short animated moves: a 0.2 s smoothstep from the camera's pose to a new one.

#include <cstdint>
#include <optional>

#include "orvane_core_base/geometry/primitives/rot_quaternion.hpp"
#include "vyo_explorer/viewport_camera/viewport_camera.hpp"

namespace vyo_explorer::viewer_3d {

using orvane_core_base::geometry::RotQuaternion;
using orvane_core_base::geometry::Vec3;

// The image the viewport looks through.
struct CameraView {
  // The looked-through camera's camera-to-world rotation in display coordinates, as it was when the
  // view was entered or switched.
  RotQuaternion reference;
  std::uint32_t recon = 0;
  std::uint32_t image = 0;
};

inline constexpr double kAnimationSeconds = 0.2;

struct CameraAnimation {
  enum class Phase { Pending, Running, Idle };

  Phase phase = Phase::Idle;
  double start = 0.0;                    // GUI time (s) the running animation began
  std::optional<CameraView> view_after;  // installed as the camera view when the animation completes
  Vec3 from_position{0.0, 0.0, 0.0};
  Vec3 to_position{0.0, 0.0, 0.0};
  RotQuaternion from_orientation;  // world-to-camera
  RotQuaternion to_orientation;
  double from_distance = 0.0;
  double to_distance = 0.0;
  double from_fov = 0.0;  // fov_short_axis, radians
  double to_fov = 0.0;
  Vec3 from_up{0.0, 0.0, 1.0};
  Vec3 to_up{0.0, 0.0, 1.0};
  bool flash_after = false;  // start the target indicator's flash when done

  // A running animation that starts at `time` from the camera's current values; every "to" value
  // equals its "from" value until the caller sets the ones its move changes.
  static CameraAnimation starting_from(const camera::ViewportCamera& cam, double time);

  bool idle() const { return phase == Phase::Idle; }
  // Input that moves the camera ends the animation where it is; its view is not installed.
  void stop() { phase = Phase::Idle; }
};

struct AnimationFrame {
  bool repaint = false;  // the animation is still running
  bool flash = false;    // it just completed with flash_after: the panel's target flash starts now
};

// One frame of the animation at GUI time `now`: pending starts now; running moves the camera along a
// smoothstep of e / 0.2 (slerp for the orientation, normalised blend for world up); at e ≥ 0.2 the camera
// takes every "to" value, `camera_view` takes `view_after` and the animation becomes idle.
AnimationFrame step_animation(CameraAnimation& animation, camera::ViewportCamera& cam,
                              std::optional<CameraView>& camera_view, double now);

}  // namespace vyo_explorer::viewer_3d
