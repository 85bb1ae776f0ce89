/*
 * Turns pointer rays and pixels into points, angles, normals and outlines on an oriented patch,
 * and carries out the edits expressed with them. view_of and pixel_ray lead from an image index
 * and a pixel to a world ray, which tilt_point and normal_line_point can meet with the patch's
 * plane or normal line. apply sends a PatchEdit to one step of the bench core and wraps that
 * step's report in the matching EditReport. The EditReport members at the end read the wrapped
 * report back by its kind. Nothing here keeps state between calls.
 */
#include "vyo_explorer/bench/geometry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vyo_explorer::bench::geometry {

namespace {

namespace cb = orvane_core::bench;
using orvane_core_base::geometry::vec_ops::operator+;
using orvane_core_base::geometry::vec_ops::operator-;
using orvane_core_base::geometry::vec_ops::operator*;
using orvane_core_base::geometry::cross;
using orvane_core_base::geometry::dot;
using orvane_core_base::geometry::norm;

// Serves both as the shortest usable length and as the cut-off for unitless quantities such as the
// cosine between a ray and a plane's normal.
constexpr double TINY = 1e-12;
constexpr double DEGREES_PER_RADIAN = 57.29577951308232;

// The finite test comes first because NaN compares false with TINY and would otherwise pass as a
// usable length.
bool length_fails(double length) { return !std::isfinite(length) || length < TINY; }

std::optional<Vec3> normalised(const Vec3& v) {
  const double length = norm(v);
  if (length_fails(length)) return std::nullopt;
  return (1.0 / length) * v;
}

// Into [−π, π]: a minus 2π times the whole number nearest to a / 2π, halves away from zero.
double wrapped(double a) {
  // For example 3π/2 is 0.75 of a turn, which rounds to 1, so the result is 3π/2 − 2π = −π/2: the
  // same turn taken the short way round.
  const double two_pi = 2.0 * std::numbers::pi;
  return a - two_pi * std::round(a / two_pi);
}

// Rodrigues' rotation of n about k by theta, right-handed. k must have unit length, so callers
// normalise it first.
Vec3 rotated(const Vec3& n, const Vec3& k, double theta) {
  const double c = std::cos(theta), s = std::sin(theta);
  return (c * n) + (s * cross(k, n)) + ((1.0 - c) * dot(k, n)) * k;
}

}  // namespace

// Meets the ray with the plane through the patch's centre, whose normal is the given one or else
// the patch's own. With centre (0,0,5), normal (0,0,1), origin (0,0,0) and direction (0,0,2), d
// becomes (0,0,1), tau is 5 and the point is (0,0,5).
std::optional<Vec3> tilt_point(const OrientedPatch& patch, const std::optional<Vec3>& normal, const Vec3& origin,
                               const Vec3& direction) {
  const auto d = normalised(direction);
  if (!d) return std::nullopt;
  const Vec3 m = normal ? *normal : patch.normal();
  const double q = dot(m, *d);
  // A ray parallel to the plane has no single meeting point, and dividing by q would blow up.
  if (std::abs(q) < TINY) return std::nullopt;
  const double tau = dot(m, patch.center - origin) / q;
  // Keeps only points ahead of the origin; a plane behind the viewer gives none.
  if (!std::isfinite(tau) || !(tau > 0.0)) return std::nullopt;
  return origin + tau * *d;
}

// The point on the line through the centre along the normal that comes closest to the pointer's
// line. For a centre at the origin, normal (0,0,1), ray origin (5,0,2) and direction (-1,0,0), g
// is 0, sigma is 2 and the point is (0,0,2).
std::optional<Vec3> normal_line_point(const OrientedPatch& patch, const Vec3& origin, const Vec3& direction) {
  if (patch.at_infinity()) return std::nullopt;
  const auto d = normalised(direction);
  if (!d) return std::nullopt;
  const Vec3 n = patch.normal();
  const double g = dot(*d, n);
  // 1 − g² is the squared sine of the angle between the ray and the normal. Looking straight along
  // the normal makes it vanish, and then every point of the line is equally close.
  if (1.0 - g * g < TINY) return std::nullopt;
  const Vec3 w0 = patch.center - origin;
  const double sigma = (g * dot(*d, w0) - dot(n, w0)) / (1.0 - g * g);
  if (!std::isfinite(sigma)) return std::nullopt;
  return patch.center + sigma * n;
}

// Signed angle from one point to the other as seen along the axis, in [−π, π] and right-handed:
// about (0,0,1), going from (1,0,0) to (0,1,0) gives +π/2. The axis must have unit length, since
// only then does subtracting dot(a, axis) * axis remove exactly the part along it.
std::optional<double> turn_about(const Vec3& centre, const Vec3& axis, const Vec3& from, const Vec3& to) {
  const Vec3 a = from - centre, b = to - centre;
  const Vec3 r1 = a - dot(a, axis) * axis, r2 = b - dot(b, axis) * axis;
  // A point on the axis has no direction around it. Writing the test as a negated greater-than
  // also turns NaN away.
  if (!(norm(r1) > TINY) || !(norm(r2) > TINY)) return std::nullopt;
  return std::atan2(dot(axis, cross(r1, r2)), dot(r1, r2));
}

// With an axis, the normal turns about it by the angle the pointer swept. Without one, the
// pointer's displacement itself tips the normal.
std::optional<Vec3> tilt_normal(const OrientedPatch& patch, const std::optional<Vec3>& axis, const Vec3& from,
                                const Vec3& to) {
  const Vec3 n = patch.normal();
  if (axis) {
    const auto theta = turn_about(patch.center, *axis, from, to);
    if (!theta) return std::nullopt;
    // Returns the normal untouched, so a pointer that has not turned leaves no rounding behind.
    if (*theta == 0.0) return n;
    const auto k = normalised(*axis);
    if (!k) return std::nullopt;
    return rotated(n, *k, *theta);
  }
  // The lever is four times the first half extent: with a half extent of 0.5 it is 2, so a drag of
  // 2 within the plane tips the normal by 45 degrees, and a longer drag approaches 90 without
  // reaching it.
  return normalised((to - from) + (4.0 * patch.half_extent[0]) * n);
}

// Chooses the tilt offer from how obliquely the patch is seen. For a centre at the origin, normal
// (0,0,1) and viewpoint (3,0,1), the cosine is about 0.32, so the offer is Toward with direction
// (1,0,0).
TiltOffer tilt_gesture(const OrientedPatch& patch, const Vec3& viewpoint) {
  if (patch.at_infinity()) return tilt_offer::Unavailable{};
  const Vec3 g = patch.center - viewpoint;
  const double length = norm(g);
  if (length_fails(length)) return tilt_offer::Unavailable{};
  const Vec3 n = patch.normal();
  // The bound is the cosine of 45 degrees. The absolute value treats a patch seen from behind like
  // one seen from the front.
  if (std::abs(dot(g, n)) / length > 0.7071067811865476) return tilt_offer::Facing{};
  const Vec3 e = (-1.0 / length) * g;
  // Takes the normal's part out of the direction to the viewer, leaving the in-plane direction.
  const auto p = normalised(e - dot(e, n) * n);
  if (!p) return tilt_offer::Unavailable{};
  return tilt_offer::Toward{*p};
}

// Lifts both pixels onto the patch's plane and compares their angles in its u and v axes, so the
// turn is measured on the patch and not in the foreshortened image.
std::optional<double> turn_between(const OrientedPatch& patch, const CameraIntrinsics& camera,
                                   const RigidTransform& pose, const Pixel& from, const Pixel& to) {
  std::array<double, 2> angle{};
  const Pixel pixels[2] = {from, to};
  for (int i = 0; i < 2; ++i) {
    const auto o = patch.keypoint_plane_offset(camera, pose, pixels[i]);
    if (!o) return std::nullopt;
    const double s = dot(*o, patch.u_axis), t = dot(*o, patch.v_axis);
    // A pixel that falls on the patch's centre has no angle.
    if (!(std::hypot(s, t) > TINY)) return std::nullopt;
    angle[i] = std::atan2(t, s);
  }
  // The raw difference of two atan2 results can reach nearly a full turn: from 170 to −170 degrees
  // it is −340, which wraps to +20.
  return wrapped(angle[1] - angle[0]);
}

// The same turn measured flat in the image, positive from +x toward +y; either pixel lying on the
// centre gives none.
std::optional<double> pixel_turn_between(const Pixel& centre, const Pixel& from, const Pixel& to) {
  if (std::hypot(from[0] - centre[0], from[1] - centre[1]) <= TINY) return std::nullopt;
  if (std::hypot(to[0] - centre[0], to[1] - centre[1]) <= TINY) return std::nullopt;
  return wrapped(std::atan2(to[1] - centre[1], to[0] - centre[0]) - std::atan2(from[1] - centre[1], from[0] - centre[0]));
}

// Pixel distance between the projections of s = 0 and s = 1 along the patch's first axis. Passing
// the fourth coordinate on lets a patch at infinity go through the same path.
std::optional<double> half_width_px(const OrientedPatch& patch, const CameraIntrinsics& camera,
                                    const RigidTransform& pose) {
  const auto at = [&](double s) -> std::optional<Pixel> {
    const auto c = patch.corner_homogeneous(s, 0.0);
    return camera.project_homogeneous(pose, {c[0], c[1], c[2]}, c[3]);
  };
  const auto a = at(0.0), b = at(1.0);
  if (!a || !b) return std::nullopt;
  return std::hypot((*b)[0] - (*a)[0], (*b)[1] - (*a)[1]);
}

// Falls back to the patch as given when the observation has no site or the anchoring fails, so
// callers always get a frame to draw.
OrientedPatch anchored_frame(const OrientedPatch& patch, const CameraIntrinsics& camera, const RigidTransform& pose,
                             const cb::Observation& observation) {
  const auto site = observation.site();
  if (!site) return patch;
  return patch.anchored_at_keypoint(camera, pose, *site).value_or(patch);
}

// Works in two passes: the corners alone give the size in pixels, which sets how finely the
// outline is then sampled.
ProjectedOutline project_outline(const OrientedPatch& patch, const CameraIntrinsics& camera,
                                 const RigidTransform& pose) {
  const double w = patch.w;
  const auto project = [&](const Vec3& p) { return camera.project_homogeneous(pose, p, w); };
  double lo_x = INFINITY, lo_y = INFINITY, hi_x = -INFINITY, hi_y = -INFINITY;
  bool any = false;
  for (const Vec3& corner : patch.boundary(1)) {
    const auto px = project(corner);
    // A corner that does not project is left out of the box, so the extent covers only those that
    // do.
    if (!px) continue;
    any = true;
    lo_x = std::min(lo_x, (*px)[0]);
    hi_x = std::max(hi_x, (*px)[0]);
    lo_y = std::min(lo_y, (*px)[1]);
    hi_y = std::max(hi_y, (*px)[1]);
  }
  const double extent = any ? std::max(hi_x - lo_x, hi_y - lo_y) : 0.0;
  const double quotient = std::ceil(extent / 12.0);
  // An extent of 60 gives 5 and stays at 8, 200 gives 17, and 768 or more gives 64. With no
  // projected corner the extent is 0 and k is 8; a NaN quotient fails both tests and also keeps 8,
  // so it never reaches the integer cast.
  std::size_t k = 8;
  if (std::isinf(quotient) && quotient > 0.0)
    k = 64;
  else if (quotient >= 8.0)
    k = static_cast<std::size_t>(std::min(quotient, 64.0));
  ProjectedOutline out;
  out.per_edge = k;
  // Samples that do not project are stored as empty and not skipped, so a sample's index still
  // tells its place along the outline.
  for (const Vec3& p : patch.boundary(k)) out.points.push_back(project(p));
  return out;
}

// The pose maps world to camera, so the transposed rotation takes the camera ray back to world
// axes. Only the origin uses the translation; a direction has none.
std::optional<Ray> pixel_ray(const CameraIntrinsics& camera, const RigidTransform& pose, const Pixel& pixel) {
  const Vec3 r = camera.pixel_to_ray(pixel);
  const auto world = normalised(orvane_core_base::geometry::mul(orvane_core_base::geometry::transpose(pose.to_rotation_matrix()), r));
  if (!world) return std::nullopt;
  return Ray{pose.inverse_translation_origin(), *world};
}

// Checks the image index and then the camera index its record holds, so a bad index in either
// table gives none.
std::optional<ImageView> view_of(const orvane_core::reconstruction::ImageTable& images, std::uint32_t image) {
  if (image >= images.images.size()) return std::nullopt;
  const auto& record = images.images[image];
  if (record.camera_index >= images.cameras.size()) return std::nullopt;
  return ImageView{images.cameras[record.camera_index],
                   RigidTransform::from_wxyz_translation(record.quaternion_wxyz, record.translation_xyz)};
}

// Multiplies by the rotation from the left. A quarter turn of the identity gives rows (0,−1) and
// (1,0): the first column (1,0) has moved to (0,1).
Shape2 spun_shape(const Shape2& a, double radians) {
  const double c = std::cos(radians), s = std::sin(radians);
  return Shape2{{{c * a[0][0] - s * a[1][0], c * a[0][1] - s * a[1][1]},
                 {s * a[0][0] + c * a[1][0], s * a[0][1] + c * a[1][1]}}};
}

std::expected<std::pair<EditableTrack, EditReport>, TrackEditError> apply(
    const EditableTrack& track, const orvane_core::reconstruction::EditedReconstruction& edited,
    const PatchEdit& edit) {
  using Result = std::expected<std::pair<EditableTrack, EditReport>, TrackEditError>;
  // Passes a step's error through unchanged; on success it moves the new track out and lets make
  // build the report of the right kind.
  const auto wrap = [](auto stepped, auto make) -> Result {
    if (!stepped) return std::unexpected(stepped.error());
    auto& [next, report] = *stepped;
    return std::pair{std::move(next), EditReport{make(report)}};
  };
  // The last branch takes whatever the named ones do not, so a new kind of edit needs its own
  // branch before it.
  return std::visit(
      [&](const auto& e) -> Result {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, patch_edit::TranslateToPixel>) {
          return wrap(cb::translate_patch_to_pixel(track, edited, e.viewpoint, e.pixel),
                      [](const auto& r) { return edit_report::TranslateToPixel{r}; });
        } else if constexpr (std::is_same_v<T, patch_edit::Translate>) {
          return wrap(cb::translate_patch(track, edited, e.by), [](const auto& r) { return edit_report::Translate{r}; });
        } else if constexpr (std::is_same_v<T, patch_edit::Resize>) {
          // Sized by length, so there is no pixel to report.
          return wrap(cb::resize_patch(track, edited, e.half_length, e.moved_edge),
                      [](const auto& r) { return edit_report::Resize{r, std::nullopt}; });
        } else if constexpr (std::is_same_v<T, patch_edit::ResizeToPixel>) {
          // The step's report does not carry the pixel it used: clamp the asked one the same way.
          return wrap(cb::resize_patch_to_pixel(track, edited, e.viewpoint, e.edge, e.pixel), [&](const auto& r) {
            const Pixel used = r.image ? cb::clamped_to_view(edited, *r.image, e.pixel).pixel : e.pixel;
            return edit_report::Resize{r, used};
          });
        } else if constexpr (std::is_same_v<T, patch_edit::Spin>) {
          return wrap(cb::spin_patch(track, e.radians), [](const auto& r) { return edit_report::Spin{r}; });
        } else if constexpr (std::is_same_v<T, patch_edit::SpinShape>) {
          // This edit is built here from the observation's current shape, so its angle, index and
          // cluster are checked before the shape is read; the index check must precede the access
          // below.
          if (!std::isfinite(e.radians)) return std::unexpected(TrackEditError::not_an_angle(e.radians));
          if (e.observation >= track.observations.size())
            return std::unexpected(TrackEditError::no_such_observation(e.observation, track.observations.size()));
          const cb::Observation& o = track.observations[e.observation];
          if (!o.cluster) return std::unexpected(TrackEditError::no_site(e.observation));
          const double degrees = e.radians * DEGREES_PER_RADIAN;
          return wrap(cb::shape_observation(track, e.observation, spun_shape(o.cluster->current_shape(), e.radians)),
                      [&](const auto& r) { return edit_report::SpinShape{degrees, r}; });
        } else if constexpr (std::is_same_v<T, patch_edit::Tilt>) {
          return wrap(cb::tilt_patch(track, edited, e.normal), [](const auto& r) { return edit_report::Tilt{r}; });
        } else if constexpr (std::is_same_v<T, patch_edit::Sight>) {
          return wrap(cb::sight_observation(track, edited, e.observation, e.pixel),
                      [](const auto& r) { return edit_report::Sight{r}; });
        } else {
          return wrap(cb::shape_observation(track, e.observation, e.shape),
                      [](const auto& r) { return edit_report::Shape{r}; });
        }
      },
      edit);
}

}  // namespace vyo_explorer::bench::geometry

namespace vyo_explorer::bench {

// A shape spin counts as a change only if the core reports one and the turn, held in degrees,
// exceeds the threshold, which equals 1e-9 radians. The other kinds rely on their step's own flag.
bool EditReport::changed() const {
  return std::visit(
      [](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, edit_report::SpinShape>) {
          return r.shape.changed && std::abs(r.degrees) > 5.7295779513082324e-08;
        } else {
          return r.step.changed;
        }
      },
      kind);
}

// The pixel the edit ended up using. Kinds that are not placed by a pixel give none, as does a
// resize by length.
std::optional<Pixel> EditReport::pixel() const {
  if (const auto* r = std::get_if<edit_report::TranslateToPixel>(&kind)) return r->step.pixel;
  if (const auto* r = std::get_if<edit_report::Resize>(&kind)) return r->pixel;
  if (const auto* r = std::get_if<edit_report::Sight>(&kind)) return r->step.pixel;
  return std::nullopt;
}

// The pixel before clamping, given only when the step did clamp.
std::optional<Pixel> EditReport::clamped_from() const {
  if (const auto* r = std::get_if<edit_report::TranslateToPixel>(&kind); r && r->step.clamped) return r->step.clamped_from;
  if (const auto* r = std::get_if<edit_report::Resize>(&kind); r && r->step.clamped) return r->step.clamped_from;
  if (const auto* r = std::get_if<edit_report::Sight>(&kind); r && r->step.clamped) return r->step.clamped_from;
  return std::nullopt;
}

// Does not consult changed(), so it should be called only for a report that changed nothing; the
// wording asserts as much.
std::string EditReport::no_effect_sentence(const EditReport& report, std::string_view label) {
  return std::visit(
      [&](const auto& r) -> std::string {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, edit_report::TranslateToPixel>) {
          return fmt::format("Moved {}: no effect, the patch already sits there", label);
        } else if constexpr (std::is_same_v<T, edit_report::Translate>) {
          // A move purely along the third component gets its own wording: (0,0,0.2) speaks of the
          // normal, while (0,0,0) and any sideways move fall to the general sentence.
          if (r.step.by[0] == 0.0 && r.step.by[1] == 0.0 && r.step.by[2] != 0.0)
            return fmt::format("Moved {} along its normal: no effect, the patch already stands there", label);
          return fmt::format("Moved {}: no effect, the patch already sits there", label);
        } else if constexpr (std::is_same_v<T, edit_report::Resize>) {
          return fmt::format("Resized {}: no effect, the patch is already that size", label);
        } else if constexpr (std::is_same_v<T, edit_report::Spin>) {
          return fmt::format("Spun {}: no effect, no turn was asked for", label);
        } else if constexpr (std::is_same_v<T, edit_report::SpinShape>) {
          return fmt::format("Spun observation {} of {}: no effect, no turn was asked for", r.shape.observation, label);
        } else if constexpr (std::is_same_v<T, edit_report::Tilt>) {
          // A tilt held back by its observations is told apart from one that asked for no turn.
          if (r.step.stopped)
            return fmt::format("Tilted {}: no effect, the patch already faces as far over as its observations allow",
                               label);
          return fmt::format("Tilted {}: no effect, no turn was asked for", label);
        } else if constexpr (std::is_same_v<T, edit_report::Sight>) {
          return fmt::format("Moved observation {} of {}: no effect, the sighting already sits there",
                             r.step.observation, label);
        } else {
          return fmt::format("Shaped observation {} of {}: no effect, the sighting already has that shape",
                             r.step.observation, label);
        }
      },
      report.kind);
}

}  // namespace vyo_explorer::bench
