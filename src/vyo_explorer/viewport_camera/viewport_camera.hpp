#pragma once

// The 3-D viewport's camera: an orbit camera around a target point that can also fly, look around on
// the spot, roll and frame a set of points. Geometry is double precision; screen positions and
// rectangles are the GUI toolkit's single-precision points.

#include <imgui.h>

#include <numbers>
#include <optional>
#include <span>
#include <utility>

#include "orvane_core/camera/viewport_camera.hpp"
#include "orvane_core_base/geometry/primitives/small_matrix.hpp"

namespace vyo_explorer::viewer_3d::camera {

using orvane_core::camera::Camera;
using orvane_core_base::geometry::Mat4;
using orvane_core_base::geometry::RotQuaternion;
using orvane_core_base::geometry::Vec3;

// A viewport rectangle in GUI points, corners min (top left) and max (bottom right).
struct ScreenRect {
  ImVec2 min;
  ImVec2 max;
};

// A framed camera with the world-up it was framed for.
struct FitCamera {
  Camera camera;
  Vec3 world_up{0.0, 0.0, 1.0};
};

// width / height, or 16/9 when either side is not positive (a collapsed panel still gets a sane view).
double viewport_aspect(double width, double height);

// The start-up view: `look_at` with eye (0, −5, 2), target (0, 0, 0) and up (0, 0, 1).
Camera default_view_camera();

struct ViewportCamera {
  Camera camera = default_view_camera();
  // The axis orbiting and looking around turn about, and the up hint of every rebuilt orientation.
  Vec3 world_up{0.0, 0.0, 1.0};
  // Field of view across the viewport's shorter side, radians.
  double fov_short_axis = std::numbers::pi / 4.0;
  // Near clip distance; the far plane is at infinity.
  double near = 0.1;

  // The vertical field of view at aspect a (width / height): fov_short_axis when a ≥ 1, else widened so
  // that fov_short_axis spans the width. A non-positive or non-finite a counts as 16/9.
  double vertical_fov(double aspect) const;
  // Reversed-depth projection with the far plane at infinity (row-major m[row][col]): P[0][0] = 1/(t·a),
  // P[1][1] = 1/t, P[2][3] = near, P[3][2] = −1, with t = tan(vertical_fov / 2).
  Mat4 projection(double aspect) const;

  // Eases `near` toward 1/1000 of the farthest scene distance (at least 1e−4), time constant 1/8 s.
  void update_clip_planes(const Vec3& scene_centre, double scene_radius, double dt);
  // Slides eye and target in the view plane; (dx, dy) in points of a viewport of the given size.
  void pan(double dx, double dy, double width, double height);
  // Scales the distance by 1 − 0.1·steps (never below 0.1), keeping the target.
  void zoom(double steps);
  // Turntable about world_up around the target, 0.01 radian per point.
  void orbit(double dx, double dy);
  // Turns the view direction around the eye about world_up, 0.01 radian per point.
  void nodal_pan(double dx, double dy);
  // Rolls world_up about the view direction by `angle` radians (right-hand rule).
  void tilt(double angle);
  // Moves the eye along the level forward, right and up axes (world units).
  void fly_move(double forward, double right, double up);

  // (eye, distance) that frames the 20th to 80th percentile of the points with the current orientation;
  // non-finite points are skipped; nothing when no finite point is left. The distance is at least 0.1.
  std::optional<std::pair<Vec3, double>> compute_zoom_to_fit(std::span<const Vec3> points,
                                                             double aspect) const;
  // A framed camera: from the finite positions when there are any, else looking toward the densest
  // cluster of bearings (directions of points at infinity) from the default eye.
  std::optional<FitCamera> compute_fit(std::span<const Vec3> positions, std::span<const Vec3> bearings,
                                       bool maintain_z_up, double aspect) const;

  // Screen position of the homogeneous point (p, w) in the rectangle; nothing behind the eye.
  std::optional<ImVec2> project_homogeneous(const Vec3& p, double w, const ScreenRect& rect) const;
  // Screen position of the finite point p at the given aspect; not tested against the rectangle.
  std::optional<ImVec2> project_to_screen_unchecked(const Vec3& p, const ScreenRect& rect,
                                                    double aspect) const;
  // Both ends of the segment a–b on screen, cut at the near plane; nothing when wholly behind it.
  std::optional<std::pair<ImVec2, ImVec2>> project_line_clipped(const Vec3& a, const Vec3& b,
                                                                const ScreenRect& rect) const;

 private:
  std::optional<ImVec2> project_clip(const Vec3& p, double w, const ScreenRect& rect, double aspect) const;
};

}  // namespace vyo_explorer::viewer_3d::camera
