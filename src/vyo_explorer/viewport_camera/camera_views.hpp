#pragma once

// Looking through an image's camera, stepping from image to image with the look-around offset kept,
// turning toward a feature or a direction, and re-targeting the orbit on a point. Each move either
// sets the viewport camera at once or starts the viewport's animation toward the new pose.
//
// The 3-D viewport panel owns the camera, the camera view and the animation; the moves take them
// through `ViewportMotion`, and a scene node through `NodeFrame`. The moves that write an Action Log
// row return its text for the caller to record as a View row.

#include <cstdint>
#include <optional>
#include <string>

#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"
#include "orvane_core_base/geometry/primitives/se3_transform.hpp"
#include "vyo_explorer/viewport_camera/camera_animation.hpp"
#include "vyo_explorer/viewport_camera/viewport_camera.hpp"

namespace vyo_explorer::viewer_3d {

using orvane_core_base::geometry::Se3Transform;

// One scene node as the camera views read it: its id, its current version and its display transform
// (reconstruction coordinates to world).
struct NodeFrame {
  std::uint32_t recon = 0;
  const orvane_core::reconstruction::ZuvoReconstruction* reconstruction = nullptr;
  Se3Transform display;
};

// The viewport state a camera move reads and changes.
struct ViewportMotion {
  camera::ViewportCamera& camera;
  std::optional<CameraView>& camera_view;
  CameraAnimation& animation;
  ImVec2 viewport_px{0.0f, 0.0f};  // the viewport's size in physical pixels (for its aspect)
  bool camera_locked = false;      // a camera is being moved in camera-lock mode
};

// A pose for looking through an image.
struct CameraViewPose {
  RotQuaternion orientation;  // world-to-camera, display frame
  Vec3 position{0.0, 0.0, 0.0};
  double distance = 0.0;
  Vec3 world_up{0.0, 0.0, 1.0};
  double fov = 0.0;  // fov_short_axis
  CameraView view;
};

// The image's camera in display coordinates: its centre, its orientation, its observed median depth
// (scaled) as orbit distance when known, its up as world up, and a field of view that fits the whole
// image for perspective models (the current one for fisheye models). `image` must be in range.
CameraViewPose compute_camera_view(const camera::ViewportCamera& cam, ImVec2 viewport_px,
                                   const NodeFrame& node, std::uint32_t image);

// In camera view only: image `image`'s pose with the current look-around offset from the looked-through
// camera carried over, world up kept in the camera's frame, the field of view unchanged.
std::optional<CameraViewPose> compute_switch_camera_view(const camera::ViewportCamera& cam,
                                                         const std::optional<CameraView>& camera_view,
                                                         const NodeFrame& node, std::uint32_t image);

// Takes the switch pose at once, when there is one.
void switch_camera_view(ViewportMotion& m, const NodeFrame& node, std::uint32_t image);

// "Looking through {}" with the image's name, "?" when the index is out of range.
std::string looking_through_row(const NodeFrame& node, std::uint32_t image);

// Animates into the image's camera view; the view is installed when the animation completes.
// Returns the View row to record.
std::string enter_camera_view(ViewportMotion& m, const NodeFrame& node, std::uint32_t image, double time);

// Animates the switch pose (field of view unchanged), or enters when not in camera view.
// Returns the View row to record.
std::string animated_switch_camera_view(ViewportMotion& m, const NodeFrame& node, std::uint32_t image,
                                        double time);

// The switch pose in camera view, else the camera-view pose, turned so that the feature at the
// full-resolution pixel lies within the middle half of the view.
CameraViewPose feature_view(const camera::ViewportCamera& cam, const std::optional<CameraView>& camera_view,
                            ImVec2 viewport_px, const NodeFrame& node, std::uint32_t image, ImVec2 pixel);

// Animates into `feature_view`, its field of view included. Returns the View row to record.
std::string look_through_toward_feature(ViewportMotion& m, const NodeFrame& node, std::uint32_t image,
                                        ImVec2 pixel, double time);

// Animates a turn that brings the direction into the middle half of the view; false when it is already
// there or a camera lock is active.
bool turn_toward_bearing(ViewportMotion& m, const Vec3& direction, double time);

// Moves the orbit target onto the point, turning first when the point lies outside the middle two
// thirds of the view; false during a camera lock or when the point is not in front.
bool turn_and_move_target_to(ViewportMotion& m, const Vec3& point, double time);

// Animates the eye sideways (and to the given orientation) so that the point becomes the orbit target
// at its current depth, and flashes the target; leaves the camera view unless a camera is locked.
// False when the point is not in front along that orientation.
bool pan_target_onto(ViewportMotion& m, const Vec3& point, const RotQuaternion& orientation, double time);

// Alt-click re-targeting: turns to face the picked surface point and takes its distance as orbit
// distance. `click_rect` and `click_pixels_per_point` are the panel rectangle and GUI scale stored at the
// click; `pixel` is in physical pixels, `depth` the distance along the view axis. False when nothing moved.
bool apply_pick_result(ViewportMotion& m, const camera::ScreenRect& click_rect, float click_pixels_per_point,
                       std::uint32_t pixel_x, std::uint32_t pixel_y, float depth, double time);

// The orientation, turned as little as possible and kept level with `world_up`, that shows `direction`
// within the middle half of a view with tan(fov_v / 2) = `tan_half_fov_v` and the given aspect; a
// direction beside or behind the eye is looked at straight.
RotQuaternion orientation_bringing_into(const RotQuaternion& orientation, const Vec3& world_up,
                                        const Vec3& direction, double tan_half_fov_v, double aspect);

}  // namespace vyo_explorer::viewer_3d
