/*
 * Works out where the viewport camera should go when looking through an image, turning or
 * re-targeting, and writes the result into the caller's ViewportMotion. The compute functions and
 * feature_view take their inputs as const and combine an image's pose with the node's display
 * transform into a CameraViewPose, which is then taken at once or passed to animate_to_pose. Turns
 * and target moves fill a CameraAnimation themselves. orientation_bringing_into is the solver
 * shared by feature_view, turn_toward_bearing and turn_and_move_target_to. Orientations map world
 * to camera, and a camera looks along its own -Z, so points in front have negative camera z.
 */
#include "vyo_explorer/viewport_camera/camera_views.hpp"

#include <algorithm>
#include <cmath>

#include "orvane_core_base/numeric/check.hpp"
#include "vyo_explorer/viewport_camera/vector_math.hpp"

namespace vyo_explorer::viewer_3d {

using orvane_core::camera::Camera;
using orvane_core_base::geometry::cross;
using orvane_core_base::geometry::dot;
using orvane_core_base::geometry::norm;

namespace {

const orvane_core::reconstruction::ZuvoReconstruction& recon_of(const NodeFrame& node) {
  ORVANE_CHECK(node.reconstruction != nullptr, "a camera view needs the node's current version");
  return *node.reconstruction;
}

// Checks the image index before it is used, so the pose helpers below can index without checks of
// their own. The returned reference points into the node's reconstruction and lasts only as long
// as that version does.
const orvane_core::reconstruction::ZuvoImage& image_of(const NodeFrame& node, std::uint32_t image) {
  const auto& r = recon_of(node);
  ORVANE_CHECK(image < r.image_count(), "camera views take an image of the node's current version");
  return r.image_table.images[image];
}

// The image's world-to-camera rotation in display coordinates: q_i ⊗ q_d⁻¹.
RotQuaternion display_orientation(const NodeFrame& node, std::uint32_t image) {
  const auto& q = image_of(node, image).quaternion_wxyz;
  // The right-hand factor acts first: it takes a display direction back to reconstruction
  // coordinates, then q_i takes that into the camera. Display scale and translation play no part
  // in a rotation; display_centre and view_distance bring them in.
  return unit(RotQuaternion(q[0], q[1], q[2], q[3]) * node.display.rotation.conjugate());
}

Vec3 display_centre(const NodeFrame& node, std::uint32_t image) {
  return node.display.apply_to_point(image_of(node, image).camera_center());
}

// The observed median depth in display units, or the current distance when the image has none.
double view_distance(const NodeFrame& node, std::uint32_t image, double current) {
  const auto& stats = recon_of(node).image_table.depth_statistics.images;
  // The statistics table may be shorter than the image table, so the index is tested against its
  // size before the entry is read. An entry without a median falls back in the same way.
  if (image >= stats.size() || !stats[image].observed.median_z) return current;
  const double d = *stats[image].observed.median_z * node.display.scale;
  // A corrupt statistic must not put the orbit target at the eye or at infinity.
  return std::isfinite(d) && d > 0.0 ? d : current;
}

double aspect_of(ImVec2 viewport_px) { return camera::viewport_aspect(viewport_px.x, viewport_px.y); }

// The short-axis field of view that shows the whole image in a viewport of aspect e.
double image_fov(const orvane_core::camera::intrinsics::CameraIntrinsics& cam, double e, double current) {
  // The fisheye models map the incidence angle: no pinhole field of view describes them.
  if (orvane_core::camera::intrinsics::is_angle_based(cam.model.kind())) return current;
  const auto fp = cam.model.focal_principal();
  const double w = cam.width;
  const double h = cam.height;
  double phi_y = 2.0 * std::atan(h / (2.0 * fp.fy));
  const double phi_x = 2.0 * std::atan(w / (2.0 * fp.fx));
  // Both angles are compared through the half-angle tangent, which is what scales with the aspect.
  // A 400 × 1000 image at f 500 in a viewport of aspect 0.5 has half tangents 0.4 and 1; the
  // height already shows 1 · 0.5 = 0.5 across, so phi_y stays and the short axis gets 2·atan(0.5).
  if (phi_x > 2.0 * std::atan(std::tan(phi_y / 2.0) * e)) phi_y = 2.0 * std::atan(std::tan(phi_x / 2.0) / e);
  const double fov = e >= 1.0 ? phi_y : 2.0 * std::atan(std::tan(phi_y / 2.0) * e);
  // A camera without a size or a usable focal length has no field of view to copy.
  return std::isfinite(fov) && fov > 0.0 ? fov : current;
}

const orvane_core::camera::intrinsics::CameraIntrinsics& camera_of(const NodeFrame& node,
                                                                   std::uint32_t image) {
  const auto& r = recon_of(node);
  const std::uint32_t c = image_of(node, image).camera_index;
  ORVANE_CHECK(c < r.image_table.cameras.size(), "an image's camera index is below the camera count");
  return r.image_table.cameras[c];
}

// The current view is dropped at the start and the new one waits in view_after, so no image counts
// as looked through while the camera travels. The pose must therefore be computed before this
// call, because the switch computation reads m.camera_view.
void animate_to_pose(ViewportMotion& m, const CameraViewPose& pose, double time) {
  m.camera_view.reset();
  CameraAnimation a = CameraAnimation::starting_from(m.camera, time);
  a.to_position = pose.position;
  a.to_orientation = pose.orientation;
  a.to_distance = pose.distance;
  a.to_fov = pose.fov;
  a.to_up = pose.world_up;
  a.view_after = pose.view;
  a.flash_after = false;
  m.animation = a;
}

// Camera coordinates of the direction and its NDC position, when it lies in front.
std::optional<std::pair<double, double>> ndc_of_direction(const RotQuaternion& orientation,
                                                          const Vec3& direction, double t, double a) {
  const Vec3 c = orientation.rotate_vector(direction);
  // Written as a negated comparison so that a NaN depth is refused along with directions beside or
  // behind the eye. It also keeps the divisions below away from zero.
  if (!(c[2] < -1e-10)) return std::nullopt;
  return std::pair{c[0] / (a * t * -c[2]), c[1] / (t * -c[2])};
}

bool within(const std::optional<std::pair<double, double>>& ndc, double limit) {
  return ndc && std::abs(ndc->first) <= limit && std::abs(ndc->second) <= limit;
}

}  // namespace

CameraViewPose compute_camera_view(const camera::ViewportCamera& cam, ImVec2 viewport_px,
                                   const NodeFrame& node, std::uint32_t image) {
  CameraViewPose pose;
  pose.position = display_centre(node, image);
  const RotQuaternion r = display_orientation(node, image);
  pose.orientation = r;
  pose.distance = view_distance(node, image, cam.camera.distance);
  pose.world_up = r.conjugate().rotate_vector({0.0, 1.0, 0.0});
  pose.fov = image_fov(camera_of(node, image), aspect_of(viewport_px), cam.fov_short_axis);
  // The reference is the camera-to-world rotation of the image itself. Later switches measure the
  // look-around offset against it, so it must stay the image's own orientation even when the user
  // looks elsewhere.
  pose.view = CameraView{r.conjugate(), node.recon, image};
  return pose;
}

std::optional<CameraViewPose> compute_switch_camera_view(const camera::ViewportCamera& cam,
                                                         const std::optional<CameraView>& camera_view,
                                                         const NodeFrame& node, std::uint32_t image) {
  if (!camera_view) return std::nullopt;
  const RotQuaternion r_new = display_orientation(node, image);
  const RotQuaternion r_old = camera_view->reference.conjugate();
  CameraViewPose pose;
  pose.position = display_centre(node, image);
  // cam.orientation · reference is the turn from the old image's camera to the current view,
  // expressed in that camera's frame. Multiplying it by r_new applies the same turn on top of the
  // new image: a view 30° left of the old camera ends 30° left of the new one. Renormalizing stops
  // rounding from building up over many switches.
  pose.orientation = unit(cam.camera.orientation * camera_view->reference * r_new);
  // World up goes into the old camera's frame and out through the new camera's, so it keeps its
  // angle to the image axes rather than its direction in the world.
  pose.world_up = normalized(r_new.conjugate().rotate_vector(r_old.rotate_vector(cam.world_up)));
  pose.distance = view_distance(node, image, cam.camera.distance);
  pose.fov = cam.fov_short_axis;
  pose.view = CameraView{r_new.conjugate(), node.recon, image};
  return pose;
}

void switch_camera_view(ViewportMotion& m, const NodeFrame& node, std::uint32_t image) {
  const auto pose = compute_switch_camera_view(m.camera, m.camera_view, node, image);
  // Without a current camera view there is no offset to carry, so nothing in the motion changes.
  // The field of view is not copied below because the switch pose holds the current one.
  if (!pose) return;
  m.camera.camera.orientation = pose->orientation;
  m.camera.camera.position = pose->position;
  m.camera.camera.distance = pose->distance;
  m.camera.world_up = pose->world_up;
  m.camera_view = pose->view;
}

// Tolerates a null reconstruction or an index out of range, which the pose functions refuse
// through their checks. The moves compute the pose first, so by the time they ask for the row the
// image has been verified.
std::string looking_through_row(const NodeFrame& node, std::uint32_t image) {
  const bool known = node.reconstruction != nullptr && image < node.reconstruction->image_count();
  return "Looking through " +
         (known ? node.reconstruction->image_table.images[image].name : std::string("?"));
}

std::string enter_camera_view(ViewportMotion& m, const NodeFrame& node, std::uint32_t image, double time) {
  const CameraViewPose pose = compute_camera_view(m.camera, m.viewport_px, node, image);
  animate_to_pose(m, pose, time);
  return looking_through_row(node, image);
}

std::string animated_switch_camera_view(ViewportMotion& m, const NodeFrame& node, std::uint32_t image,
                                        double time) {
  const auto pose = compute_switch_camera_view(m.camera, m.camera_view, node, image);
  if (!pose) return enter_camera_view(m, node, image, time);
  animate_to_pose(m, *pose, time);
  return looking_through_row(node, image);
}

CameraViewPose feature_view(const camera::ViewportCamera& cam, const std::optional<CameraView>& camera_view,
                            ImVec2 viewport_px, const NodeFrame& node, std::uint32_t image, ImVec2 pixel) {
  auto switched = compute_switch_camera_view(cam, camera_view, node, image);
  CameraViewPose pose = switched ? *switched : compute_camera_view(cam, viewport_px, node, image);
  const auto& q = image_of(node, image).quaternion_wxyz;
  const RotQuaternion q_i(q[0], q[1], q[2], q[3]);
  const Vec3 ray = camera_of(node, image).pixel_to_ray({pixel.x, pixel.y});
  // The ray leaves the camera by the inverse of the image's rotation into reconstruction
  // coordinates, then turns with the display. Only its direction matters, so the display
  // translation and scale are left out.
  const Vec3 b = node.display.rotation.rotate_vector(q_i.conjugate().rotate_vector(ray));
  const double e = aspect_of(viewport_px);
  // pose.fov is measured along the short axis, while the solver wants the vertical angle. In a
  // portrait viewport the short axis is horizontal, so its half tangent is divided by the aspect:
  // 0.5 at aspect 0.5 becomes 1.
  const double fov_v = e >= 1.0 ? pose.fov : 2.0 * std::atan(std::tan(pose.fov / 2.0) / e);
  // Only the orientation is turned. pose.view keeps the image's own orientation as reference, so
  // the turn counts as look-around offset in the next switch.
  pose.orientation = orientation_bringing_into(pose.orientation, pose.world_up, b, std::tan(fov_v / 2.0), e);
  return pose;
}

std::string look_through_toward_feature(ViewportMotion& m, const NodeFrame& node, std::uint32_t image,
                                        ImVec2 pixel, double time) {
  const CameraViewPose pose = feature_view(m.camera, m.camera_view, m.viewport_px, node, image, pixel);
  animate_to_pose(m, pose, time);
  return looking_through_row(node, image);
}

bool turn_toward_bearing(ViewportMotion& m, const Vec3& direction, double time) {
  if (m.camera_locked) return false;
  const double a = aspect_of(m.viewport_px);
  const double t = std::tan(m.camera.vertical_fov(a) / 2.0);
  if (within(ndc_of_direction(m.camera.camera.orientation, direction, t, a), 0.5)) return false;
  CameraAnimation anim = CameraAnimation::starting_from(m.camera, time);
  anim.to_orientation =
      orientation_bringing_into(m.camera.camera.orientation, m.camera.world_up, direction, t, a);
  // The eye stays where it is, so the view through the current image remains valid and is kept
  // after the turn.
  anim.view_after = m.camera_view;
  anim.flash_after = false;
  m.animation = anim;
  return true;
}

bool turn_and_move_target_to(ViewportMotion& m, const Vec3& point, double time) {
  if (m.camera_locked) return false;
  const double a = aspect_of(m.viewport_px);
  const double t = std::tan(m.camera.vertical_fov(a) / 2.0);
  const Vec3 v = point - m.camera.camera.position;
  const RotQuaternion& current = m.camera.camera.orientation;
  // A point between one half and two thirds is panned to without a turn, although the solver aims
  // for the middle half. Beyond two thirds the solver supplies the orientation, and the pan then
  // works along that new axis.
  if (within(ndc_of_direction(current, v, t, a), 2.0 / 3.0)) return pan_target_onto(m, point, current, time);
  return pan_target_onto(m, point, orientation_bringing_into(current, m.camera.world_up, v, t, a), time);
}

bool pan_target_onto(ViewportMotion& m, const Vec3& point, const RotQuaternion& orientation, double time) {
  const Vec3 f = orientation.conjugate().rotate_vector({0.0, 0.0, -1.0});
  const double depth = dot(point - m.camera.camera.position, f);
  // Tested before the camera view is reset and the animation replaced, so a refused move leaves
  // the state untouched.
  if (!(depth > 1e-10)) return false;
  if (!m.camera_locked) m.camera_view.reset();
  CameraAnimation anim = CameraAnimation::starting_from(m.camera, time);
  // Subtracting depth · f moves the eye only at right angles to the view axis. From (0, -10, 0)
  // looking along +Y, the point (1, 2, 0.5) has depth 12, and the eye goes to (1, -10, 0.5).
  anim.to_position = point - depth * f;
  anim.to_orientation = orientation;
  anim.to_distance = depth;
  anim.view_after.reset();
  anim.flash_after = true;
  m.animation = anim;
  return true;
}

bool apply_pick_result(ViewportMotion& m, const camera::ScreenRect& click_rect, float click_pixels_per_point,
                       std::uint32_t pixel_x, std::uint32_t pixel_y, float depth, double time) {
  if (!(depth > 0.0f)) return false;
  const double d = depth;
  const double scale = click_pixels_per_point > 0.0f ? click_pixels_per_point : 1.0;
  const double px = pixel_x / scale;
  const double py = pixel_y / scale;
  const double width = static_cast<double>(click_rect.max.x) - click_rect.min.x;
  const double height = static_cast<double>(click_rect.max.y) - click_rect.min.y;
  if (!(width > 0.0) || !(height > 0.0)) return false;
  const double cx = (static_cast<double>(click_rect.min.x) + click_rect.max.x) / 2.0;
  const double cy = (static_cast<double>(click_rect.min.y) + click_rect.max.y) / 2.0;
  // The pixel counts from the panel's corner, so the corner is added back before the centre is
  // subtracted. y changes sign because screen rows grow downward while camera y points up.
  const double x = (px + click_rect.min.x - cx) / (width / 2.0);
  const double y = -(py + click_rect.min.y - cy) / (height / 2.0);
  const double a = width / height;
  const double phi =
      a >= 1.0 ? m.camera.fov_short_axis : 2.0 * std::atan(std::tan(m.camera.fov_short_axis / 2.0) / a);
  const double t = std::tan(phi / 2.0);
  // depth runs along the view axis and not along the ray, so the camera-space point has z = -d and
  // its sideways parts grow with d.
  const Vec3 w = m.camera.camera.camera_to_world({a * x * t * d, y * t * d, -d});
  const Vec3 v = w - m.camera.camera.position;
  const double len = norm(v);
  if (!(len >= 1e-10)) return false;
  CameraAnimation anim = CameraAnimation::starting_from(m.camera, time);
  anim.to_orientation =
      Camera::orientation_from_forward({v[0] / len, v[1] / len, v[2] / len}, m.camera.world_up);
  // The eye stays put, so the orbit distance is the straight-line length to the point, which
  // exceeds the depth away from the centre. The floor of 0.1 keeps the target off the eye.
  anim.to_distance = std::max(len, 0.1);
  anim.view_after.reset();
  anim.flash_after = true;
  m.animation = anim;
  return true;
}

RotQuaternion orientation_bringing_into(const RotQuaternion& orientation, const Vec3& world_up,
                                        const Vec3& direction, double tan_half_fov_v, double aspect) {
  const double a = aspect;
  const double t = tan_half_fov_v;
  RotQuaternion q = orientation;
  // Levelling after a turn can push the direction out of the middle half again, so turn and level
  // repeat until the test passes. The cap of 16 rounds bounds the work and returns the last
  // orientation reached.
  for (int round = 0; round < 16; ++round) {
    const Vec3 c = q.rotate_vector(direction);
    if (c[2] >= -1e-10) return Camera::orientation_from_forward(normalized(direction), world_up);
    const double x = c[0] / (a * t * -c[2]);
    const double y = c[1] / (t * -c[2]);
    if (std::abs(x) <= 0.5 && std::abs(y) <= 0.5) return q;
    // The goal sits just inside the limit of 0.5, so rounding cannot fail the next test. A
    // coordinate already inside keeps its value, which keeps the turn small: (0.9, 0.1) aims at
    // (0.4995, 0.1).
    const double xt = std::clamp(x, -0.4995, 0.4995);
    const double yt = std::clamp(y, -0.4995, 0.4995);
    const Vec3 g = normalized({xt * a * t, yt * t, -1.0});
    const Vec3 cn = normalized(c);
    const Vec3 axis = cross(cn, g);
    const double cosine = dot(cn, g);
    if (cosine <= -1.0) return q;
    // Parallel directions give no usable rotation axis. When they point the same way the turn is
    // skipped and only the levelling runs.
    if (norm(axis) < std::ldexp(1.0, -52)) {
      if (cosine < 0.0) return q;
    } else {
      // The axis and angle carry the direction's present place onto its goal in camera
      // coordinates, so the turn multiplies q from the left. Rounding can lift the cosine above 1,
      // where acos gives NaN.
      const auto turn = RotQuaternion::from_axis_angle(axis, std::acos(std::min(cosine, 1.0)));
      if (turn) q = unit(*turn * q);
    }
    // Re-level: the turn may have rolled the view away from world up.
    q = Camera::orientation_from_forward(q.conjugate().rotate_vector({0.0, 0.0, -1.0}), world_up);
  }
  return q;
}

}  // namespace vyo_explorer::viewer_3d
