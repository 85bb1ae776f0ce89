/*
 * Moves the viewer's camera for one view command. set_view stops a running ease, takes a snapshot,
 * then hands the command to the form function for its type, which resolves and checks its input,
 * writes the new camera straight into the viewer and returns the row to log. A refusal ends the
 * call there; otherwise one log row is written and the reply is rendered from the camera as it
 * then stands. For an eased call the snapshot is put back last, and a pending animation is given
 * both ends. The jump is therefore always worked out in full first, and the ease only replays it.
 */
#include "vyo_explorer/mcp/view.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numbers>

#include "orvane_core_base/numeric/check.hpp"
#include "vyo_explorer/mcp/bench/observation_place.hpp"
#include "vyo_explorer/mcp/render.hpp"
#include "vyo_explorer/mcp/resolve.hpp"

namespace vyo_explorer::mcp::view {

namespace {

using orvane_core::camera::Camera;
using orvane_core_base::geometry::RotQuaternion;
using orvane_core_base::geometry::Vec3;

// Both bounds are accepted values, in degrees as the commands give them. The camera itself keeps
// radians, so a value is checked first and converted when it is stored.
constexpr double FOV_LOWEST_DEG = 5.0;
constexpr double FOV_HIGHEST_DEG = 160.0;
constexpr double RADIANS_PER_DEGREE = std::numbers::pi / 180.0;
// Serves as the lower limit for the length of a vector, the length of a quaternion and the cross
// product of roll and view direction. The look-at pair in place does not use it.
constexpr double SHORTEST_DIRECTION = 1e-9;
constexpr double SMALLEST_TILT = 1e-9;

// What a form leaves: the row to write and its subject.
struct ViewRow {
  std::string text;
  // Only fov and place fill this, both with string literals, so the view cannot dangle once the
  // form has returned.
  std::optional<std::string_view> subject;
};
using FormResult = std::expected<ViewRow, ToolError>;

// The camera values an ease runs between, with the look-through state.
struct CameraSnapshot {
  Vec3 position;
  RotQuaternion orientation;
  double distance = 0.0;
  Vec3 world_up;
  double fov = 0.0;
  // Captured for the ease but not written by put_back; set_view decides separately whether the
  // look-through holds during the ease.
  std::optional<viewer_3d::CameraView> looking_through;

  // The values are listed in member order, because the aggregate is filled by position. A member
  // added or moved above needs the same change here.
  static CameraSnapshot of(const viewer_3d::Viewer3D& v) {
    return {v.camera.camera.position, v.camera.camera.orientation, v.camera.camera.distance, v.camera.world_up,
            v.camera.fov_short_axis, v.camera_view};
  }
  // Restores the five camera values only. camera_view and maintain_z_up stay as the call left
  // them, so a placement that turned maintain_z_up off does so at once even when the camera eases.
  void put_back(viewer_3d::Viewer3D& v) const {
    v.camera.camera.position = position;
    v.camera.camera.orientation = orientation;
    v.camera.camera.distance = distance;
    v.camera.world_up = world_up;
    v.camera.fov_short_axis = fov;
  }
};

std::unexpected<ToolError> refuse(std::string_view sentence) { return std::unexpected(ToolError(sentence)); }

// Very large components overflow to infinity when squared, and a NaN carries through, so callers
// with unchecked input test the result with isfinite.
double view_length(const Vec3& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }
Vec3 view_difference(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

// `v` over its length, or nothing when that length is not finite or below the smallest direction.
std::optional<Vec3> unit_direction(const Vec3& v) {
  const double n = view_length(v);
  // The isfinite test has to be there for NaN, since NaN < SHORTEST_DIRECTION is false and would
  // let the vector through. A vector such as (0, 0, 1e-10) is turned down for its length.
  if (!std::isfinite(n) || n < SHORTEST_DIRECTION) return std::nullopt;
  return Vec3{v[0] / n, v[1] / n, v[2] / n};
}

std::string no_direction(std::string_view name) {
  return fmt::format("{} has no direction \u2014 expected a non-zero vector.", name);
}

std::optional<ToolError> fov_out_of_range(double degrees) {
  // Written as "inside the range" rather than "outside it" so that NaN, which fails both
  // comparisons, falls through to the refusal. 5 and 160 pass, 4.99 does not.
  if (degrees >= FOV_LOWEST_DEG && degrees <= FOV_HIGHEST_DEG) return std::nullopt;
  return ToolError(fmt::format("fov_short_axis_deg must be between {} and {} degrees \u2014 got {}.",
                               plain_decimal(FOV_LOWEST_DEG), plain_decimal(FOV_HIGHEST_DEG), plain_decimal(degrees)));
}

// Takes over the whole pose, including the field of view and the look-through state. fit copies
// its result by hand instead, because it keeps the field of view and leaves camera view.
void apply_pose(viewer_3d::Viewer3D& v, const viewer_3d::CameraViewPose& pose) {
  v.camera.camera.orientation = pose.orientation;
  v.camera.camera.position = pose.position;
  v.camera.camera.distance = pose.distance;
  v.camera.world_up = pose.world_up;
  v.camera.fov_short_axis = pose.fov;
  v.camera_view = pose.view;
}

// Expects an id that a resolver has just returned. A missing node is then a broken invariant, not
// bad input, so it trips the check instead of giving a refusal.
const scene::SceneNode& resolved_node(const state::AppState& app, std::uint32_t id) {
  const scene::SceneNode* node = app.node(scene::ReconId{id});
  ORVANE_CHECK(node != nullptr, "a resolved reconstruction is in the node list");
  return *node;
}

FormResult fit(state::AppState& app, viewer_3d::Viewer3D& v, const view_command::Fit& c) {
  const auto [w, h] = v.viewport_px;
  // Tested before anything is resolved, so an unlaid viewport is reported even when the label is
  // wrong too. A height of 0 would also be the divisor of the aspect ratio below.
  if (w == 0 || h == 0) {
    return refuse("The 3D viewport has not been laid out yet \u2014 there is no aspect ratio to frame against.");
  }
  scene::FitPoints points;
  std::string text;
  // A reconstruction named by label is framed even when it is hidden or another one is soloed;
  // visibility matters only for the whole scene.
  if (c.reconstruction_label) {
    const auto id = resolve_reconstruction(app, c.reconstruction_label);
    if (!id) return std::unexpected(id.error());
    const scene::SceneNode& node = resolved_node(app, *id);
    points = scene::FitPoints::of(node);
    text = "Framed " + node.label;
  } else {
    for (const scene::SceneNode& node : app.nodes) {
      // With a solo set, just that node counts, and it must still be visible. A hidden solo node
      // leaves nothing to frame.
      if (node.visible && (!app.solo || *app.solo == node.id)) points.extend(scene::FitPoints::of(node));
    }
    text = "Framed the scene";
  }
  // Directions alone are enough to try a fit. With neither points nor directions compute_fit is
  // not called, and the empty result leads to the same refusal as a fit that finds no answer.
  const auto framed = points.points.empty() && points.directions.empty()
                          ? std::nullopt
                          : v.camera.compute_fit(points.points, points.directions, v.maintain_z_up,
                                                 double(w) / double(h));
  if (!framed) return refuse("Nothing is drawn \u2014 there are no points to frame.");
  v.camera.camera.orientation = framed->camera.orientation;
  v.camera.camera.position = framed->camera.position;
  v.camera.camera.distance = framed->camera.distance;
  v.camera.world_up = framed->world_up;
  // The framed camera is no longer the one of an image, so a look-through ends here. The field of
  // view is left as it was.
  v.camera_view.reset();
  return ViewRow{std::move(text), std::nullopt};
}

FormResult look_through(state::AppState& app, viewer_3d::Viewer3D& v, const view_command::LookThrough& c) {
  const auto id = resolve_reconstruction(app, c.reconstruction_label);
  if (!id) return std::unexpected(id.error());
  const auto image = resolve_camera_image(app, *id, c.camera_image);
  if (!image) return std::unexpected(image.error());
  const scene::SceneNode& node = resolved_node(app, *id);
  // The index is about to be used to compute the view, so it is held against the image count of
  // the very node it was resolved for.
  ORVANE_CHECK(image->second < node.recon().image_count(), "a resolved image is in the image table");
  const viewer_3d::NodeFrame frame = viewer_3d::node_frame(node);
  const ImVec2 px(float(v.viewport_px[0]), float(v.viewport_px[1]));
  apply_pose(v, viewer_3d::compute_camera_view(v.camera, px, frame, image->second));
  return ViewRow{viewer_3d::looking_through_row(frame, image->second), std::nullopt};
}

FormResult bench_observation(state::AppState& app, viewer_3d::Viewer3D& v, const view_command::BenchObservation& c) {
  const auto id = resolve_reconstruction(app, c.reconstruction_label);
  if (!id) return std::unexpected(id.error());
  // The label is resolved to an id first, and the place found then names the reconstruction and
  // image to show. The node below is taken from the place, not from the id.
  const auto place = bench::observation_place(app, scene::ReconId{*id}, c.track, c.observation);
  if (!place) return std::unexpected(place.error());
  const scene::SceneNode& node = resolved_node(app, place->recon.value);
  ORVANE_CHECK(place->image < node.recon().image_count(), "a bench observation's image is in the image table");
  const viewer_3d::NodeFrame frame = viewer_3d::node_frame(node);
  const ImVec2 px(float(v.viewport_px[0]), float(v.viewport_px[1]));
  // Unlike look_through, this also passes the current camera_view and the observation's pixel, so
  // the view is computed toward that spot in the image.
  apply_pose(v, viewer_3d::feature_view(v.camera, v.camera_view, px, frame, place->image,
                                        ImVec2(place->pixel[0], place->pixel[1])));
  return ViewRow{fmt::format("{} toward bench observation {}", viewer_3d::looking_through_row(frame, place->image),
                             c.observation),
                 std::nullopt};
}

FormResult point(state::AppState& app, viewer_3d::Viewer3D& v, const view_command::Point& c) {
  const auto found = resolve_point(app, c.point);
  if (!found) return std::unexpected(found.error());
  const scene::SceneNode& node = resolved_node(app, found->first);
  const std::string id = scene::point_id(node, found->second);
  // One of three outcomes: a position to centre on, a direction for a point at infinity, or
  // neither, which is refused below.
  const scene::WorldPoint where = scene::world_point(app.nodes, node.id, found->second);
  viewer_3d::ViewportMotion motion = v.motion();
  std::string text;
  if (const auto* at = std::get_if<scene::WorldPosition>(&where)) {
    if (!viewer_3d::turn_and_move_target_to(motion, at->xyz, v.time)) {
      return refuse(fmt::format("Point {} cannot be brought to the middle of the view from here.", id));
    }
    text = "Centred on point " + id;
  } else if (const auto* toward = std::get_if<scene::WorldDirection>(&where)) {
    viewer_3d::turn_toward_bearing(motion, toward->xyz, v.time);
    text = fmt::format("Turned toward point {}, which is at infinity", id);
  } else {
    return refuse(fmt::format("Point {} is not in the version on screen.", id));
  }
  // The viewer's move is taken at once; an ease asked for is laid over the whole call afterwards.
  if (!v.animation.idle()) {
    // This reference aliases v.animation, so the end values have to be copied out before stop() is
    // called. set_view stopped any earlier ease, so a running one here was begun by the move
    // above. Without the copy, the reply and the end snapshot would describe the start of the
    // move.
    const viewer_3d::CameraAnimation& a = v.animation;
    v.camera.camera.position = a.to_position;
    v.camera.camera.orientation = a.to_orientation;
    v.camera.camera.distance = a.to_distance;
    v.camera.fov_short_axis = a.to_fov;
    v.camera.world_up = a.to_up;
    v.camera_view = a.view_after;
    v.animation.stop();
  }
  return ViewRow{std::move(text), std::nullopt};
}

FormResult fov(viewer_3d::Viewer3D& v, const view_command::Fov& c) {
  if (auto bad = fov_out_of_range(c.fov_short_axis_deg)) return std::unexpected(*bad);
  // Only the angle changes, so a look-through stays on. 45 degrees is stored as pi / 4.
  v.camera.fov_short_axis = c.fov_short_axis_deg * RADIANS_PER_DEGREE;
  return ViewRow{fmt::format("Field of view {:.1f}\u00b0", c.fov_short_axis_deg), "field of view"};
}

// Works out roll, direction, distance and field of view in locals, and writes to the viewer only
// after the last refusal. Where inputs overlap, up wins over world_up, orientation_wxyz over
// forward, forward over the look-at pair, and target_distance over the length between position and
// target.
FormResult place(viewer_3d::Viewer3D& v, const Placement& p) {
  // 1. The look-at pair.
  std::optional<Vec3> look_dir;
  double look_distance = 0.0;
  if (p.position && p.target) {
    const Vec3 d = view_difference(*p.target, *p.position);
    look_distance = view_length(d);
    // Compared with exactly zero, not SHORTEST_DIRECTION: points 1e-12 apart still give a sound
    // unit vector after the division, so they are accepted.
    if (look_distance == 0.0 || !std::isfinite(look_distance)) {
      return refuse("position and target are the same point \u2014 the view has no direction.");
    }
    look_dir = Vec3{d[0] / look_distance, d[1] / look_distance, d[2] / look_distance};
  }
  // 2. The roll.
  Vec3 roll = v.camera.world_up;
  // Remembers that the caller named a roll, because only then may maintain_z_up be turned off.
  // Otherwise the roll is the camera's current world up.
  const bool roll_given = p.up || p.world_up;
  if (p.up) {
    const auto r = unit_direction(*p.up);
    if (!r) return refuse(no_direction("up"));
    roll = *r;
  } else if (p.world_up) {
    const auto r = unit_direction(*p.world_up);
    if (!r) return refuse(no_direction("world_up"));
    roll = *r;
  }
  // 3. The orientation: exact, from a direction, or kept.
  std::optional<RotQuaternion> exact;
  std::optional<Vec3> facing;
  if (p.orientation_wxyz) {
    const auto& q = *p.orientation_wxyz;
    const bool finite = std::all_of(q.begin(), q.end(), [](double x) { return std::isfinite(x); });
    // Non-finite input is given length 0 and meets the refusal below. The second isfinite there
    // catches finite components whose squares overflow.
    const double n = finite ? std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]) : 0.0;
    if (!finite || !std::isfinite(n) || n < SHORTEST_DIRECTION) {
      return refuse("orientation_wxyz is not a rotation \u2014 expected four finite numbers that are not all zero.");
    }
    // Any non-zero scale is accepted, since the length is divided out: (2, 0, 0, 0) has n = 2 and
    // becomes (1, 0, 0, 0).
    exact = RotQuaternion::unnormalized(q[0] / n, q[1] / n, q[2] / n, q[3] / n);
  } else if (p.forward) {
    facing = unit_direction(*p.forward);
    if (!facing) return refuse(no_direction("forward"));
  } else if (look_dir) {
    facing = look_dir;
  }
  // For unit vectors this length is the sine of the angle between them, so it is near 0 for the
  // same and for opposite directions. An exact orientation leaves facing empty and skips the test,
  // as it already fixes the roll.
  if (facing && view_length(orvane_core_base::geometry::cross(roll, *facing)) < SHORTEST_DIRECTION) {
    return refuse("up is parallel to the view direction \u2014 the roll is undefined.");
  }
  // 4. The orbit distance.
  double distance = v.camera.camera.distance;
  if (p.target_distance) {
    // The negated comparison turns down NaN as well as zero and negative values. There is no lower
    // limit beyond that; 1e-300 passes.
    if (!(*p.target_distance > 0.0) || !std::isfinite(*p.target_distance)) {
      return refuse("target_distance must be greater than zero.");
    }
    distance = *p.target_distance;
  } else if (look_dir) {
    distance = look_distance;
  }
  // 5. A field of view riding along.
  if (p.fov_short_axis_deg) {
    // Checked here although it is applied last, so that a bad angle cannot leave the camera half
    // moved.
    if (auto bad = fov_out_of_range(*p.fov_short_axis_deg)) return std::unexpected(*bad);
  }
  // 6. Every check passed: apply.
  const Vec3 old_target = v.camera.camera.target();
  // The old target was read just above, since it follows from the position, orientation and
  // distance that are overwritten from here on.
  v.camera_view.reset();
  if (roll_given) {
    // The angle in radians between the roll and +Z. A roll of (0, 1, 0) gives pi / 2 and turns
    // maintain_z_up off; (0, 0, 1) gives 0 and leaves the flag as it is, never turning it on. The
    // clamp keeps rounding from pushing acos out of its domain.
    const double tilt = std::acos(std::clamp(roll[2] / view_length(roll), -1.0, 1.0));
    if (tilt > SMALLEST_TILT) v.maintain_z_up = false;
  }
  // Must come before the orientation, which is built from this world up.
  v.camera.world_up = roll;
  if (facing) {
    v.camera.camera.orientation = Camera::orientation_from_forward(*facing, v.camera.world_up);
  } else if (exact) {
    v.camera.camera.orientation = *exact;
  }
  v.camera.camera.distance = distance;
  if (p.position) {
    v.camera.camera.position = *p.position;
  } else {
    // Without a position the eye is set behind the target along the view axis. With target (0, 0,
    // 0), distance 4 and forward (0, 0, -1) the eye lands at (0, 0, 4). forward() has to be read
    // after the orientation was written.
    const Vec3 around = p.target ? Vec3(*p.target) : old_target;
    const Vec3 f = v.camera.camera.forward();
    v.camera.camera.position = view_difference(around, Vec3{distance * f[0], distance * f[1], distance * f[2]});
  }
  if (p.fov_short_axis_deg) v.camera.fov_short_axis = *p.fov_short_axis_deg * RADIANS_PER_DEGREE;
  // The wording depends only on whether a quaternion was given, not on whether the camera really
  // returned to an earlier view.
  return ViewRow{exact ? "Camera restored" : "Camera placed", "camera"};
}

bool same_image(const std::optional<viewer_3d::CameraView>& a, const std::optional<viewer_3d::CameraView>& b) {
  // Two empty states do not count as the same image; set_view then clears camera_view, which is
  // the right result for them too.
  return a && b && a->recon == b->recon && a->image == b->image;
}

}  // namespace

std::string plain_decimal(double value) {
  // Handled apart because to_chars would write "nan", perhaps with a sign.
  if (std::isnan(value)) return "NaN";
  // Fixed notation of a double can run to over 300 characters, as with 1e308 or the smallest
  // subnormals, and this leaves room for them.
  char buffer[512];
  const auto done = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (done.ec != std::errc()) return fmt::format("{}", value);
  return std::string(buffer, done.ptr);
}

// A refused call writes no row and returns before any ease is set up. Since the old ease is
// stopped before the snapshot is taken, an interrupted ease continues from the in-between camera
// on screen rather than from its planned end.
std::expected<Json, ToolError> set_view(state::AppState& app, viewer_3d::Viewer3D& viewer, const ViewCommand& view,
                                        bool animate) {
  // 1. A running ease stops where it is, whatever comes of the call.
  viewer.animation.stop();
  // 2. Where the camera stands now.
  const CameraSnapshot before = CameraSnapshot::of(viewer);
  // 3. The form; each refuses before it changes anything.
  const FormResult row = std::visit(
      [&](const auto& c) -> FormResult {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, view_command::Fit>) {
          return fit(app, viewer, c);
        } else if constexpr (std::is_same_v<T, view_command::LookThrough>) {
          return look_through(app, viewer, c);
        } else if constexpr (std::is_same_v<T, view_command::ExitCameraView>) {
          // Only the look-through state goes; the camera keeps its pose and field of view.
          viewer.camera_view.reset();
          return ViewRow{"Left camera view", std::nullopt};
        } else if constexpr (std::is_same_v<T, view_command::Point>) {
          return point(app, viewer, c);
        } else if constexpr (std::is_same_v<T, view_command::BenchObservation>) {
          return bench_observation(app, viewer, c);
        } else if constexpr (std::is_same_v<T, view_command::Place>) {
          return place(viewer, c.placement);
        } else {
          // The last branch takes whatever type is left, which is Fov. A new command type needs
          // its own branch above this one.
          return fov(viewer, c);
        }
      },
      view);
  if (!row) return std::unexpected(row.error());
  // 4. One View row.
  action_log::ActionLog& log = app.action_log;
  log.write(log.clock().wall(), action_log::Kind::View, row->subject, false, row->text,
            action_log::Work::just_now(log.clock().now()));
  // 5. The reply describes where the camera ends.
  Json reply = Json::object();
  // Rendered while the viewer still holds the end camera. After put_back below it would describe
  // the start.
  reply.as_object()["view"] = render::view(app, viewer);
  // 6. An ease from where the camera was to where the call put it.
  if (animate) {
    const CameraSnapshot end = CameraSnapshot::of(viewer);
    // The viewer goes back to the old camera so that nothing jumps on screen before the ease
    // plays.
    before.put_back(viewer);
    viewer_3d::CameraAnimation ease;
    ease.phase = viewer_3d::CameraAnimation::Phase::Pending;
    ease.from_position = before.position;
    ease.to_position = end.position;
    ease.from_orientation = before.orientation;
    ease.to_orientation = end.orientation;
    ease.from_distance = before.distance;
    ease.to_distance = end.distance;
    ease.from_fov = before.fov;
    ease.to_fov = end.fov;
    ease.from_up = before.world_up;
    ease.to_up = end.world_up;
    // The look-through state of the end is handed to the animation and takes effect when it
    // finishes.
    ease.view_after = end.looking_through;
    ease.flash_after = false;
    viewer.animation = ease;
    // During the ease a look-through stays on only if both ends look through the same image, as
    // when just the field of view changes. Otherwise the camera is between views and belongs to no
    // image.
    viewer.camera_view = same_image(before.looking_through, end.looking_through) ? before.looking_through : std::nullopt;
  }
  return reply;
}

}  // namespace vyo_explorer::mcp::view
