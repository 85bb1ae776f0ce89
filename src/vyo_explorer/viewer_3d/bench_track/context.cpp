/*
 * Turns a view and a pointer position into what a handle drag needs. The eye's direction to the
 * patch decides which handles can be held, and the pointer becomes a ray in node coordinates that
 * is met with a line or plane chosen by the handle. Nothing is stored between calls, so a drag
 * passes the current camera and patch each time.
 */
#include "vyo_explorer/viewer_3d/bench_track/context.hpp"

#include <cmath>

namespace vyo_explorer::viewer_3d::bench_track {

namespace {

namespace geo = vyo_explorer::bench::geometry;
using orvane_core_base::geometry::dot;
using orvane_core_base::geometry::norm;
using orvane_core_base::geometry::operator+;
using orvane_core_base::geometry::operator-;
using orvane_core_base::geometry::operator*;

// Guards the divisions below; NaN and infinity count as degenerate too.
bool degenerate(double length) { return !std::isfinite(length) || length < 1e-12; }

}  // namespace

// The result points into the shared track, so it is valid only while that track is alive. Null for
// a cluster stage or a track stage without a frame.
const orvane_core::bench::OrientedPatch* BenchContext::patch() const {
  if (!track) return nullptr;
  const auto* stage = track->track_stage();
  return stage != nullptr && stage->frame ? &*stage->frame : nullptr;
}

Viewing viewing(const orvane_core::bench::OrientedPatch& patch, const Vec3& eye_local) {
  const Vec3 d = patch.center - eye_local;
  const double length = norm(d);
  if (degenerate(length)) return {true, true};
  // Cosine between sight line and normal, its sign dropped so both sides of the patch count alike:
  // 1 is face-on, 0 edge-on.
  const double c = std::abs(dot(d, patch.normal())) / length;
  Viewing v;
  v.edge_on = patch.w != 0.0 && c < SIN_5_DEG;
  v.face_on = patch.w == 0.0 || c > COS_5_DEG;
  return v;
}

bool available(const HandleHit& hit, const Viewing& viewing) {
  if (std::holds_alternative<handle_hit::Tip>(hit)) return true;
  if (std::holds_alternative<handle_hit::Shaft>(hit)) return !viewing.face_on;
  return !viewing.edge_on;
}

NodeRay pointer_ray(const camera::ViewportCamera& camera, const camera::ScreenRect& rect,
                    const Se3Transform& inverse_display, ImVec2 pointer) {
  const double width = double(rect.max.x) - rect.min.x, height = double(rect.max.y) - rect.min.y;
  const double aspect = camera::viewport_aspect(width, height);
  const double t = std::tan(camera.vertical_fov(aspect) / 2.0);
  const double cx = (double(rect.min.x) + rect.max.x) / 2.0, cy = (double(rect.min.y) + rect.max.y) / 2.0;
  // Screen y grows downward, hence the minus. In an 800 × 600 rectangle at the origin, pointer
  // (450, 300) gives x = 0.125, y = 0.
  const double x = (pointer.x - cx) / (width / 2.0), y = -(pointer.y - cy) / (height / 2.0);
  const Vec3 eye = camera.camera.position;
  const Vec3 world = camera.camera.camera_to_world({aspect * x * t, y * t, -1.0});
  // The direction is only rotated and is not of unit length.
  return {inverse_display.apply_to_point(eye), inverse_display.rotation.rotate_vector(world - eye)};
}

std::optional<Vec3> ray_point(const camera::ViewportCamera& camera, const camera::ScreenRect& rect,
                              const orvane_core::bench::OrientedPatch& patch, const Se3Transform& inverse_display,
                              const HandleHit& hit, ImVec2 pointer) {
  const NodeRay ray = pointer_ray(camera, rect, inverse_display, pointer);
  const Vec3 &o = ray.origin, &r0 = ray.direction;
  if (std::holds_alternative<handle_hit::Shaft>(hit)) return geo::normal_line_point(patch, o, r0);
  if (const auto* tip = std::get_if<handle_hit::Tip>(&hit)) {
    // Edge-on, the tip turns in the plane that faces the viewer.
    std::optional<Vec3> plane;
    if (const auto* toward = std::get_if<geo::tilt_offer::Toward>(&tip->gesture)) plane = toward->direction;
    return geo::tilt_point(patch, plane, o, r0);
  }
  const double length = norm(r0);
  if (degenerate(length)) return std::nullopt;
  const Vec3 r = (1.0 / length) * r0;
  const Vec3 &c = patch.center, n = patch.normal();
  if (patch.w != 0.0) {
    const double q = dot(r, n);
    if (std::abs(q) < 1e-12) return std::nullopt;
    const double s = dot(c - o, n) / q;
    // Rejects a plane behind the eye; the negated form also catches NaN.
    if (!(s > 0.0 && std::isfinite(s))) return std::nullopt;
    return o + s * r;
  }
  const double cn = norm(c);
  if (degenerate(cn) || !(dot(r, (1.0 / cn) * c) > COS_85_DEG)) return std::nullopt;
  // The 85° test keeps this divisor positive. For c = (0, 0, -1) and r = (0.6, 0, -0.8) the result
  // is (0.75, 0, -1).
  return (1.0 / dot(r, c)) * r;
}

}  // namespace vyo_explorer::viewer_3d::bench_track
