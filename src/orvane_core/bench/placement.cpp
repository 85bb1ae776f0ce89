/*
 * Implements the manual edits of a track: spinning, tilting, moving and resizing its patch, and
 * reshaping or placing a single observation. Each step takes the track by const reference and
 * returns an edited copy with a report, or an error; the input is never changed. Steps that point
 * with a pixel go through `pointed_at` or a clamp to the photograph first, then reduce to the
 * plain step in patch units. When the patch changes, its bitmap is dropped because it no longer
 * shows the patch, and keypoints are either kept without their other readings or reprojected onto
 * the new patch.
 */
#include "orvane_core/bench/placement.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "orvane_archive_io/debug_quote.hpp"
#include "orvane_core/camera/camera_intrinsics.hpp"
#include "orvane_core/reconstruction/edited/edited_reconstruction.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::bench {

using orvane_core_base::geometry::vec_ops::operator+;
using orvane_core_base::geometry::vec_ops::operator-;
using orvane_core_base::geometry::vec_ops::operator*;
using orvane_core_base::geometry::cross;
using orvane_core_base::geometry::dot;
using orvane_core_base::geometry::norm;

namespace {
bool finite_vec(const Vec3& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }
// Divides by the length without a check, so callers must pass a vector known not to be zero.
Vec3 unit_vec(const Vec3& v) { return (1.0 / norm(v)) * v; }
const Vec3& axis_of(const OrientedPatch& f, int axis) { return axis == 0 ? f.u_axis : f.v_axis; }

// Rodrigues: v turned by `angle` about the unit axis k.
Vec3 rotate(const Vec3& v, const Vec3& k, double angle) {
  const double c = std::cos(angle), s = std::sin(angle);
  return c * v + s * cross(k, v) + (dot(k, v) * (1.0 - c)) * k;
}

// Every track reading dropped but the keypoint; observations without a track slot are left alone.
void drop_track_readings(std::vector<Observation>& observations) {
  for (Observation& o : observations)
    if (o.track) o.track = o.track->keypoint_only();
}

// The stage, then the frame, as every patch step checks them.
std::expected<const OrientedPatch*, TrackEditError> patch_of(const EditableTrack& track) {
  const TrackStage* ts = track.track_stage();
  if (!ts) return std::unexpected(TrackEditError::wrong_stage(StageKind::Track, StageKind::Cluster));
  if (!ts->frame) return std::unexpected(TrackEditError::no_patch_yet());
  return &*ts->frame;
}

// References into one track's stage, so it is valid only while that track lives and its stage and
// frame are not replaced.
struct TrackPayload {
  std::optional<Vec3>& position;
  OrientedPatch& frame;
  std::optional<PatchBitmap>& bitmap;
};
// The mutable position, frame and bitmap of a track-stage track with a frame.
TrackPayload track_payload_mut(EditableTrack& track) {
  TrackStage* ts = track.track_stage();
  ORVANE_CHECK(ts != nullptr && ts->frame.has_value(), "patch steps check the stage and the frame first");
  return {ts->position, *ts->frame, ts->bitmap};
}

// Gives nothing when the point does not project or the pixel is not finite, so a stored keypoint
// is always a real number pair. `w` is the homogeneous weight, passed along so that points at
// infinity project as directions.
std::optional<std::array<float, 2>> projected(const ImageView& view, const Vec3& xyz, double w) {
  const auto px = view.camera->project_homogeneous(view.pose, xyz, w);
  if (!px || !std::isfinite((*px)[0]) || !std::isfinite((*px)[1])) return std::nullopt;
  return std::array<float, 2>{static_cast<float>((*px)[0]), static_cast<float>((*px)[1])};
}

double distance(const Vec2d& a, const Vec2d& b) { return std::hypot(a[0] - b[0], a[1] - b[1]); }

// The signed area scale of a shape. Callers compare its absolute value, so mirrored shapes are
// accepted and only flattened ones refused.
double det2(const Shape2& s) { return s[0][0] * s[1][1] - s[0][1] * s[1][0]; }
}  // namespace

// Each edge is a sign and an axis, 0 for u and 1 for v, so "-v" becomes {-1, 1}. The match is
// exact: spaces or capitals are refused, and the error quotes the text given.
std::expected<Edge, std::string> Edge::parse(std::string_view text) {
  if (text == "+u") return Edge{1, 0};
  if (text == "-u") return Edge{-1, 0};
  if (text == "+v") return Edge{1, 1};
  if (text == "-v") return Edge{-1, 1};
  return std::unexpected(orvane_archive_io::debug_quoted_clipped(text) + " is not an edge; use +u, -u, +v or -v");
}

// Checks the camera index as well as the image index, so a broken table entry is reported like a
// missing image. The view points at the camera inside `edited`, which must outlive it.
std::expected<ImageView, TrackEditError> view_of(const EditedReconstruction& edited, std::uint32_t image) {
  const auto& table = edited.base().image_table;
  if (image >= table.images.size() || table.images[image].camera_index >= table.cameras.size())
    return std::unexpected(TrackEditError::image_not_in_reconstruction(image));
  const auto& im = table.images[image];
  return ImageView{&table.cameras[im.camera_index],
                   RigidTransform::from_wxyz_translation(im.quaternion_wxyz, im.translation_xyz)};
}

ClampedPixel clamp_to_photograph(const camera::intrinsics::CameraIntrinsics& camera, const Vec2d& pixel) {
  ClampedPixel out{pixel, pixel, false};
  const std::array<std::uint32_t, 2> size{camera.width, camera.height};
  for (int i = 0; i < 2; ++i) {
    // The largest double below the size, so a clamped coordinate still truncates to the last
    // pixel: in a 640-wide image, 640 becomes just under 640 and falls in column 639. An empty
    // dimension leaves only 0.
    const double top = size[i] == 0 ? 0.0 : std::nextafter(static_cast<double>(size[i]), 0.0);
    const double v = pixel[i];
    // NaN is handled apart because `std::clamp` would pass it through; it becomes 0 and counts as
    // clamped. Infinities go to the nearest border.
    const double c = std::isnan(v) ? 0.0 : std::clamp(v, 0.0, top);
    out.pixel[i] = c;
    out.clamped = out.clamped || std::isnan(v) || c != v;
  }
  return out;
}

ClampedPixel clamped_to_view(const EditedReconstruction& edited, std::uint32_t image, const Vec2d& pixel) {
  const auto view = view_of(edited, image);
  // Without a view there is no size to clamp to, so the pixel is returned as given and marked
  // unclamped. Errors about the image are left to the callers.
  if (!view) return ClampedPixel{pixel, pixel, false};
  return clamp_to_photograph(*view->camera, pixel);
}

// The length of the shape's first column times the radius: a first column of (3, 4) with radius 2
// gives 5 · 2 = 10 px.
double half_width_px(const Shape2& shape, double radius) { return std::hypot(shape[0][0], shape[1][0]) * radius; }

// Finds where the pointer's ray meets the patch plane, as an offset from the frame's centre. For
// an observation the frame is first moved so that its centre lies under that observation's site,
// which makes the offset run from the sighting to the pointer. For an image the track's own centre
// is used and `site` stays empty.
std::expected<Pointed, TrackEditError> pointed_at(const EditableTrack& track, const EditedReconstruction& edited,
                                                  Viewpoint viewpoint, const Vec2d& pixel) {
  Pointed out;
  if (viewpoint.kind == Viewpoint::Kind::Observation) {
    if (viewpoint.index >= track.observations.size())
      return std::unexpected(TrackEditError::no_such_observation(viewpoint.index, track.observations.size()));
    const Observation& o = track.observations[viewpoint.index];
    out.site = o.site();
    if (!out.site) return std::unexpected(TrackEditError::no_site(viewpoint.index));
    out.image = o.image;
  } else {
    // For an image viewpoint the index is the image number itself, and `view_of` checks its range
    // further down.
    out.image = static_cast<std::uint32_t>(viewpoint.index);
  }
  const auto frame = patch_of(track);
  if (!frame) return std::unexpected(frame.error());
  const auto view = view_of(edited, out.image);
  if (!view) return std::unexpected(view.error());
  out.pixel = clamp_to_photograph(*view->camera, pixel);
  out.frame = **frame;
  if (out.site) {
    const auto o = out.frame.keypoint_plane_offset(*view->camera, view->pose, *out.site);
    if (!o) return std::unexpected(TrackEditError::do_not_meet(viewpoint));
    out.frame.center = out.frame.center + *o;
    // A centre at infinity is a direction and must keep unit length, so it is rescaled after the
    // shift. A length near zero has no direction left and is reported as not meeting.
    if (out.frame.at_infinity()) {
      const double len = norm(out.frame.center);
      if (!(len > 1e-12)) return std::unexpected(TrackEditError::do_not_meet(viewpoint));
      out.frame.center = (1.0 / len) * out.frame.center;
    }
  }
  // Measured with the clamped pixel and the shifted frame, so the offset matches what the reports
  // give as the pixel used.
  const auto hit = out.frame.keypoint_plane_offset(*view->camera, view->pose, out.pixel.pixel);
  if (!hit) return std::unexpected(TrackEditError::do_not_meet(viewpoint));
  out.offset = *hit;
  return out;
}

// Lifts each keypoint onto the plane of `frame`, adds `displacement` and projects it back into its
// own image. `frame` must therefore be the patch before the move. An observation without a
// keypoint starts from the patch centre, so it gains one. Each track slot is replaced by a fresh
// measurement, even where there was none, and the return value counts those that received a
// keypoint.
std::size_t carry_keypoints(std::vector<Observation>& observations, const EditedReconstruction& edited,
                            const OrientedPatch& frame, const Vec3& displacement) {
  std::size_t placed = 0;
  for (Observation& o : observations) {
    const bool has_old = o.track && o.track->keypoint;
    const Vec2d old = has_old ? Vec2d{(*o.track->keypoint)[0], (*o.track->keypoint)[1]} : Vec2d{0.0, 0.0};
    TrackMeasurement fresh;
    const auto view = view_of(edited, o.image);
    if (view) {
      std::optional<Vec3> at;
      if (has_old) {
        const auto off = frame.keypoint_plane_offset(*view->camera, view->pose, old);
        if (off) {
          Vec3 p = frame.center + *off;
          if (frame.at_infinity()) {
            // At infinity the lifted point is a direction, so it is made unit length before the
            // displacement is added, to be on the same scale as the centre.
            const double len = norm(p);
            if (len > 1e-12) at = (1.0 / len) * p;
          } else {
            at = p;
          }
        }
      } else {
        at = frame.center;
      }
      if (at) {
        fresh.keypoint = projected(*view, *at + displacement, frame.w);
        if (fresh.keypoint) {
          ++placed;
        } else {
          fresh.reason = unmeasured::NoProjection{};
        }
      }
    }
    o.track = fresh;
  }
  return placed;
}

// Turns the patch in its own plane, so its centre, normal and size stay as they were. Keypoints
// stay too, but scores taken with the old orientation are dropped.
StepResult<SpinReport> spin_patch(const EditableTrack& track, double angle_rad) {
  if (!std::isfinite(angle_rad)) return std::unexpected(TrackEditError::not_an_angle(angle_rad));
  const auto frame = patch_of(track);
  if (!frame) return std::unexpected(frame.error());
  // Turns up to 1e-9 rad return the track untouched, which keeps its bitmap and readings.
  const SpinReport report{angle_rad * 180.0 / std::numbers::pi, std::abs(angle_rad) > 1e-9};
  if (!report.changed) return std::pair{track, report};
  EditableTrack out = track;
  TrackPayload p = track_payload_mut(out);
  // Taken once before either axis changes, so both turn about the same vector. At +90° u becomes
  // the old v, and v becomes the old −u.
  const Vec3 n = p.frame.normal();
  p.frame.u_axis = rotate(p.frame.u_axis, n, angle_rad);
  p.frame.v_axis = rotate(p.frame.v_axis, n, angle_rad);
  p.bitmap.reset();
  drop_track_readings(out.observations);
  return std::pair{std::move(out), report};
}

// Turns the patch about its centre towards the asked normal, but only as far as the cameras that
// see it allow. If the turn is cut short, the report names the observation that limited it.
StepResult<TiltReport> tilt_patch(const EditableTrack& track, const EditedReconstruction& edited, const Vec3& normal) {
  const double asked_len = norm(normal);
  if (!finite_vec(normal) || !(asked_len >= 1e-12))
    return std::unexpected(TrackEditError::not_a_direction(normal[0], normal[1], normal[2]));
  const auto frame = patch_of(track);
  if (!frame) return std::unexpected(frame.error());
  const OrientedPatch& f = **frame;
  // A patch at infinity faces along its own bearing, so it has no normal that could be chosen
  // freely.
  if (f.at_infinity()) return std::unexpected(TrackEditError::at_infinity());
  const Vec3 N = f.normal();
  const Vec3 A = (1.0 / asked_len) * normal;
  const double g = std::clamp(dot(N, A), -1.0, 1.0);
  // The part of the asked direction across the current normal. N and h then span the plane the
  // normal turns in, and at angle θ the normal is cos θ · N + sin θ · h.
  const Vec3 t = A - g * N;
  const double tn = norm(t);
  double angle = std::atan2(tn, g);
  // When the asked normal is parallel or exactly opposite there is no perpendicular part to steer
  // by. An opposite one still has to turn 180°, so the turn then goes towards u.
  const Vec3 h = tn > 1e-12 ? (1.0 / tn) * t : f.u_axis;

  TiltReport report;
  report.asked = A;
  const double cos_max = std::cos(MAX_TILT_DEG * std::numbers::pi / 180.0);
  for (std::size_t i = 0; i < track.observations.size(); ++i) {
    const auto view = view_of(edited, track.observations[i].image);
    if (!view) continue;
    // The camera's centre in the world, so `l` is the direction from the patch to the camera.
    const Vec3 to_camera = view->pose.inverse_translation_origin() - f.center;
    const double d = norm(to_camera);
    if (!std::isfinite(d) || !(d > 1e-12)) continue;
    const Vec3 l = (1.0 / d) * to_camera;
    const double x = dot(N, l);
    if (!(x >= cos_max)) continue;  // already beyond the cap: it does not limit the turn
    const double y = dot(h, l);
    const double r = std::hypot(x, y);
    // The cosine between the turned normal and the camera is r · cos(θ − atan2(y, x)), which stays
    // at or above `cos_max` up to this angle. For a camera straight ahead, x = 1 and y = 0, so the
    // cap is `MAX_TILT_DEG` itself; a camera leaning 30° towards h allows 30° more.
    const double cap = std::atan2(y, x) + std::acos(std::clamp(cos_max / r, -1.0, 1.0));
    // The angle only ever shrinks through the loop, so the last observation to lower it is the
    // tightest one and is the one reported.
    if (angle > cap) {
      angle = std::max(cap, 0.0);
      report.stopped = Stop{i, track.observations[i].image};
    }
  }
  report.degrees = angle * 180.0 / std::numbers::pi;
  // Nothing is turned if the normal already matches or the cap leaves no room. `stopped` may still
  // be set here, and it tells the second case from the first.
  if (!(angle > 1e-9)) {
    report.normal = N;
    return std::pair{track, report};
  }
  // The axis is N × h in this order so that a positive angle carries N towards h.
  const Vec3 k = unit_vec(cross(N, h));
  EditableTrack out = track;
  TrackPayload p = track_payload_mut(out);
  // A copy, because the loop below needs the old axes and plane after `p.frame` has been turned.
  const OrientedPatch old = p.frame;
  p.frame.u_axis = rotate(old.u_axis, k, angle);
  p.frame.v_axis = rotate(old.v_axis, k, angle);
  p.bitmap.reset();
  // Each sighting keeps its in-plane coordinates and is laid out on the turned plane.
  for (Observation& o : out.observations) {
    const bool has_kp = o.track && o.track->keypoint;
    const Vec2d kp = has_kp ? Vec2d{(*o.track->keypoint)[0], (*o.track->keypoint)[1]} : Vec2d{0.0, 0.0};
    TrackMeasurement fresh;
    const auto view = view_of(edited, o.image);
    if (view) {
      std::optional<Vec3> at;
      if (has_kp) {
        if (const auto off = old.keypoint_plane_offset(*view->camera, view->pose, kp))
          at = old.center + dot(*off, old.u_axis) * p.frame.u_axis + dot(*off, old.v_axis) * p.frame.v_axis;
      } else {
        at = old.center;
      }
      if (at) fresh.keypoint = projected(*view, *at, old.w);
    }
    if (fresh.keypoint) {
      ++report.placed;
    } else {
      fresh.reason = unmeasured::NoProjection{};
    }
    o.track = fresh;
  }
  report.normal = p.frame.normal();
  report.changed = true;
  return std::pair{std::move(out), report};
}

// `by` is given in the patch's own axes: along u, along v and along the normal.
StepResult<TranslateReport> translate_patch(const EditableTrack& track, const EditedReconstruction& edited,
                                            const Vec3& by) {
  if (!finite_vec(by)) return std::unexpected(TrackEditError::not_a_displacement(by[0], by[1], by[2]));
  const auto frame = patch_of(track);
  if (!frame) return std::unexpected(frame.error());
  const OrientedPatch& f = **frame;
  // Moving along the normal means nothing for a direction at infinity, so only in-plane moves are
  // accepted there.
  if (f.at_infinity() && by[2] != 0.0) return std::unexpected(TrackEditError::at_infinity());
  const double len = std::hypot(by[0], by[1], by[2]);
  if (!std::isfinite(len)) return std::unexpected(TrackEditError::not_a_displacement(by[0], by[1], by[2]));
  TranslateReport report;
  report.by = by;
  report.center = f.center;
  // Moves below a millionth of the half length count as none and leave bitmap and readings in
  // place: with a half length of 0.2 the limit is 2e-7.
  if (len == 0.0 || len <= 1e-6 * f.half_extent[0]) return std::pair{track, report};
  const Vec3 d = by[0] * f.u_axis + by[1] * f.v_axis + by[2] * f.normal();
  Vec3 c = f.center + d;
  // Overflow in any coordinate makes the squared length non-finite, so one test covers all three.
  if (!std::isfinite(dot(c, c))) return std::unexpected(TrackEditError::not_a_place(c[0], c[1], c[2]));
  if (f.at_infinity()) {
    const double n = norm(c);
    if (!(n > 1e-12)) return std::unexpected(TrackEditError::not_a_place(c[0], c[1], c[2]));
    c = (1.0 / n) * c;
  }
  EditableTrack out = track;
  TrackPayload p = track_payload_mut(out);
  p.frame.center = c;
  p.position = c;
  p.bitmap.reset();
  // `f` refers to the input track's frame, not the copy's, so it still holds the old centre that
  // the keypoints must be lifted from.
  report.placed = carry_keypoints(out.observations, edited, f, d);
  report.center = c;
  report.moved = norm(c - f.center);
  report.changed = true;
  return std::pair{std::move(out), report};
}

StepResult<TranslateToPixelReport> translate_patch_to_pixel(const EditableTrack& track,
                                                            const EditedReconstruction& edited, Viewpoint viewpoint,
                                                            const Vec2d& pixel) {
  if (!std::isfinite(pixel[0]) || !std::isfinite(pixel[1]))
    return std::unexpected(TrackEditError::not_a_pixel(pixel[0], pixel[1]));
  const auto pointed = pointed_at(track, edited, viewpoint, pixel);
  if (!pointed) return std::unexpected(pointed.error());
  // The offset lies in the patch plane, so its u and v components describe it in full and the move
  // along the normal is zero.
  const Vec3 by{dot(pointed->offset, pointed->frame.u_axis), dot(pointed->offset, pointed->frame.v_axis), 0.0};
  auto moved = translate_patch(track, edited, by);
  if (!moved) return std::unexpected(moved.error());
  auto& [out, t] = *moved;
  TranslateToPixelReport report;
  // For an image viewpoint this is 0 and does not refer to observation 0.
  report.observation = viewpoint.kind == Viewpoint::Kind::Observation ? viewpoint.index : 0;
  report.image = pointed->image;
  report.center = t.center;
  report.moved = t.moved;
  report.placed = t.placed;
  report.changed = t.changed;
  report.clamped = pointed->pixel.clamped;
  report.clamped_from = pointed->pixel.given;
  if (viewpoint.kind == Viewpoint::Kind::Observation) {
    // After a move the keypoint was lifted, shifted and projected again, so the stored site is
    // read back instead of assuming it equals the pointer. Without a move it is still the site it
    // was.
    report.pixel = t.changed ? out.observations[viewpoint.index].site() : pointed->site;
  } else {
    report.pixel = pointed->pixel.pixel;
  }
  return std::pair{std::move(out), report};
}

// Makes the patch square with the given half length. Without an edge the centre stays. With one,
// the opposite edge stays put and the centre shifts, so keypoints are carried along with it.
StepResult<ResizeReport> resize_patch(const EditableTrack& track, const EditedReconstruction& edited,
                                      double half_length, std::optional<Edge> moved_edge) {
  if (!std::isfinite(half_length) || !(half_length > 0.0))
    return std::unexpected(TrackEditError::not_a_size(half_length));
  const auto frame = patch_of(track);
  if (!frame) return std::unexpected(frame.error());
  const OrientedPatch& f = **frame;
  // Compares within a millionth of the current extent. For a zero or non-finite extent a relative
  // tolerance has no meaning, so the test is exact.
  const auto same = [&](double current) {
    if (current == 0.0 || !std::isfinite(current)) return half_length == current;
    return std::abs(half_length - current) <= 1e-6 * std::abs(current);
  };
  ResizeReport report;
  report.was = f.half_extent[0];
  // Both extents must match, so an oblong patch is still made square even if one side already has
  // the asked length.
  if (same(f.half_extent[0]) && same(f.half_extent[1])) {
    report.half = f.half_extent[0];
    return std::pair{track, report};
  }
  EditableTrack out = track;
  TrackPayload p = track_payload_mut(out);
  if (!moved_edge) {
    p.frame.half_extent = {half_length, half_length};
    p.bitmap.reset();
    drop_track_readings(out.observations);
    report.half = half_length;
    report.changed = true;
    return std::pair{std::move(out), report};
  }
  const Vec3& axis = axis_of(f, moved_edge->axis);
  // From half length 0.2 to 0.25 on +u, the centre moves by +0.05: the far edge stays at 0.05 −
  // 0.25 = −0.2 and the dragged one reaches 0.3.
  Vec3 c = f.center + (moved_edge->sign * (half_length - f.half_extent[moved_edge->axis])) * axis;
  double half = half_length;
  if (f.at_infinity()) {
    const double n = norm(c);
    if (!(n > 1e-12)) return std::unexpected(TrackEditError::not_a_size(half_length));
    c = (1.0 / n) * c;
    // Rescaling the centre to unit length shrinks or grows everything by 1/n, so the half length
    // is divided as well to keep the patch's angular size.
    half = half_length / n;
  }
  p.frame.center = c;
  p.frame.half_extent = {half, half};
  p.position = c;
  p.bitmap.reset();
  carry_keypoints(out.observations, edited, f, c - f.center);
  report.half = half;
  report.changed = true;
  return std::pair{std::move(out), report};
}

StepResult<ResizeReport> resize_patch_to_pixel(const EditableTrack& track, const EditedReconstruction& edited,
                                               Viewpoint viewpoint, Edge edge, const Vec2d& pixel) {
  if (!std::isfinite(pixel[0]) || !std::isfinite(pixel[1]))
    return std::unexpected(TrackEditError::not_a_pixel(pixel[0], pixel[1]));
  if (track.track_stage()) {
    const auto pointed = pointed_at(track, edited, viewpoint, pixel);
    if (!pointed) return std::unexpected(pointed.error());
    const OrientedPatch& f = pointed->frame;
    // The pointer's distance from the centre, positive in the direction of the dragged edge.
    const double s = edge.sign * dot(axis_of(f, edge.axis), pointed->offset);
    // The new square spans from the fixed opposite edge at −h to the pointer at s, so its half
    // length is (s + h) / 2: with h = 0.2 and s = 0.3 that is 0.25. A pointer dragged past the
    // opposite edge gives a negative value, which `resize_patch` refuses.
    auto resized = resize_patch(track, edited, (s + f.half_extent[edge.axis]) * 0.5, edge);
    if (!resized) return std::unexpected(resized.error());
    if (viewpoint.kind == Viewpoint::Kind::Observation) resized->second.observation = viewpoint.index;
    resized->second.image = pointed->image;
    resized->second.clamped = pointed->pixel.clamped;
    resized->second.clamped_from = pointed->pixel.given;
    return resized;
  }
  // From here on the track is at the cluster stage, where each observation has its own shape in
  // its image, so a bare image names nothing to resize.
  if (viewpoint.kind == Viewpoint::Kind::Image)
    return std::unexpected(TrackEditError::wrong_stage(StageKind::Track, StageKind::Cluster));
  const std::size_t i = viewpoint.index;
  if (i >= track.observations.size())
    return std::unexpected(TrackEditError::no_such_observation(i, track.observations.size()));
  const Observation& o = track.observations[i];
  const auto site = o.site();
  if (!site || !o.cluster) return std::unexpected(TrackEditError::no_site(i));
  const ClampedPixel clamped = clamped_to_view(edited, o.image, pixel);
  const Shape2 S = o.cluster->current_shape();
  const double det = det2(S);
  // The determinant divides below. Writing the test as a negated comparison also refuses NaN.
  if (!(std::abs(det) >= 1e-9)) return std::unexpected(TrackEditError::shape_spans_no_area(S));
  const double radius = track.cluster_stage()->radius;
  const Vec2d B{clamped.pixel[0] - (*site)[0], clamped.pixel[1] - (*site)[1]};
  // S⁻¹·B, the pointer in keypoint-frame units.
  const Vec2d local{(S[1][1] * B[0] - S[0][1] * B[1]) / det, (-S[1][0] * B[0] + S[0][0] * B[1]) / det};
  // The growth factor that keeps the opposite edge in place. With radius 10 and the pointer at 14
  // along +u, G = (1.4 + 1) / 2 = 1.2, so the shape spans −10 to 14, which is 12 either side of a
  // centre moved by 2.
  const double G = (local[edge.axis] / (edge.sign * radius) + 1.0) * 0.5;
  if (!std::isfinite(G) || !(G > 0.0)) return std::unexpected(TrackEditError::not_a_size(G));
  ResizeReport report;
  report.observation = i;
  report.image = o.image;
  report.clamped = clamped.clamped;
  report.clamped_from = clamped.given;
  report.was = half_width_px(S, radius);
  if (std::abs(G - 1.0) <= 1e-6) {
    report.half = report.was;
    return std::pair{track, report};
  }
  const double step = edge.sign * radius * (G - 1.0);
  // The shift is made in keypoint units along one axis, and that axis's column of S turns it into
  // image pixels.
  const Vec2d position{(*site)[0] + step * S[0][edge.axis], (*site)[1] + step * S[1][edge.axis]};
  const Shape2 grown{{{G * S[0][0], G * S[0][1]}, {G * S[1][0], G * S[1][1]}}};
  EditableTrack out = track;
  // A fresh seed replaces the whole cluster measurement, because results measured with the old
  // shape and place do not apply to the new ones.
  out.observations[i].cluster = ClusterMeasurement::seed(position, grown);
  report.half = half_width_px(grown, radius);
  report.changed = true;
  return std::pair{std::move(out), report};
}

// Sets the shape of one observation and keeps its site, which must already exist. The observation
// need not have a cluster measurement yet; without one the report's old half width stays 0.
StepResult<ShapeReport> shape_observation(const EditableTrack& track, std::size_t observation, const Shape2& shape) {
  const double det = det2(shape);
  const bool finite = std::isfinite(shape[0][0]) && std::isfinite(shape[0][1]) && std::isfinite(shape[1][0]) &&
                      std::isfinite(shape[1][1]);
  if (!finite || !(std::abs(det) >= 1e-9)) return std::unexpected(TrackEditError::shape_spans_no_area(shape));
  const ClusterStage* cs = track.cluster_stage();
  if (!cs) return std::unexpected(TrackEditError::wrong_stage(StageKind::Cluster, StageKind::Track));
  if (observation >= track.observations.size())
    return std::unexpected(TrackEditError::no_such_observation(observation, track.observations.size()));
  const Observation& o = track.observations[observation];
  const auto site = o.site();
  if (!site) return std::unexpected(TrackEditError::no_site(observation));
  ShapeReport report{observation, o.image, shape, half_width_px(shape, cs->radius), 0.0, false};
  if (o.cluster) {
    const Shape2& current = o.cluster->current_shape();
    report.was_half_px = half_width_px(current, cs->radius);
    double scale = 0.0;
    for (const auto& row : current)
      for (double v : row) scale = std::max(scale, std::abs(v));
    // The tolerance follows the largest entry of the current shape, so small entries are not held
    // to a tighter limit than large ones: a largest entry of 4 allows differences up to 4e-6.
    const double tol = scale == 0.0 || !std::isfinite(scale) ? 0.0 : 1e-6 * scale;
    bool same = true;
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 2; ++c) same = same && std::abs(shape[r][c] - current[r][c]) <= tol;
    if (same) return std::pair{track, report};
  }
  EditableTrack out = track;
  out.observations[observation].cluster = ClusterMeasurement::seed(*site, shape);
  report.changed = true;
  return std::pair{std::move(out), report};
}

// Works at both stages and needs no patch. It replaces the observation's measurement with the
// clamped pixel and pins it.
StepResult<SightReport> sight_observation(const EditableTrack& track, const EditedReconstruction& edited,
                                          std::size_t observation, const Vec2d& pixel) {
  if (!std::isfinite(pixel[0]) || !std::isfinite(pixel[1]))
    return std::unexpected(TrackEditError::not_a_pixel(pixel[0], pixel[1]));
  if (observation >= track.observations.size())
    return std::unexpected(TrackEditError::no_such_observation(observation, track.observations.size()));
  const Observation& o = track.observations[observation];
  SightReport report;
  report.observation = observation;
  report.image = o.image;
  report.was = o.site();
  const ClampedPixel clamped = clamped_to_view(edited, o.image, pixel);
  report.pixel = clamped.pixel;
  report.clamped = clamped.clamped;
  report.clamped_from = clamped.given;
  EditableTrack out = track;
  Observation& target = out.observations[observation];
  if (const ClusterStage* cs = track.cluster_stage()) {
    Shape2 shape = kIdentityShape;
    if (o.cluster) {
      shape = o.cluster->current_shape();
    } else if (cs->reference < track.observations.size() && track.observations[cs->reference].cluster) {
      shape = track.observations[cs->reference].cluster->current_shape();
    }
    target.cluster = ClusterMeasurement::seed(clamped.pixel, shape);
  } else {
    TrackMeasurement m;
    m.keypoint = std::array<float, 2>{static_cast<float>(clamped.pixel[0]), static_cast<float>(clamped.pixel[1])};
    target.track = m;
  }
  // Set even if the pixel hardly moved, so the returned track can differ from the input although
  // `changed` is false. The other steps return the track as it was in that case.
  target.pinned = true;
  report.moved_px = report.was ? distance(*report.was, clamped.pixel) : 0.0;
  // A first placement always counts as a change, even though its distance is reported as 0.
  // Otherwise a move must exceed 0.001 px.
  report.changed = !report.was || report.moved_px > 0.001;
  return std::pair{std::move(out), report};
}

}  // namespace orvane_core::bench
