#pragma once

// Levelling the viewport back to +Z up: world up swings toward +Z with a bounded acceleration and
// speed and settles on it exactly.

#include "orvane_core_base/geometry/primitives/small_matrix.hpp"
#include "vyo_explorer/viewport_camera/viewport_camera.hpp"

namespace vyo_explorer::viewer_3d::righting {

using orvane_core_base::geometry::Vec3;

struct Step {
  Vec3 up{0.0, 0.0, 1.0};
  double speed = 0.0;  // rad/s
};

// One step of dt seconds (clamped to 0..0.05) from `up` at `speed`: accelerates at 20 rad/s² up to
// 4 rad/s, decelerating so as to stop exactly on +Z, which it snaps to once within reach.
// `forward` gives the turning axis when up points straight down.
Step step(const Vec3& up, const Vec3& forward, double speed, double dt);

// The per-frame levelling of the viewport: when `runs` (Maintain Z-up on, no camera view, no camera
// lock, no animation) and world up is not exactly +Z, one `step` of world up with the view direction
// kept; otherwise the speed drops to 0. True while world up is still not +Z (a repaint is wanted).
bool apply(camera::ViewportCamera& cam, double& speed, bool runs, double dt);

}  // namespace vyo_explorer::viewer_3d::righting
