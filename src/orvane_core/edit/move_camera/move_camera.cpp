/*
 * Computes the placement edit in one pass over the tracks that the chosen image observes, working
 * on a clone of the input. The new pose is written into the clone first, so the rays taken from it
 * afterwards already reflect the move, while the old positions, offsets and distances are still
 * read from the input. A track is then re-triangulated, turned or kept, and derived fields are
 * rebuilt at the end. The residual helpers sample the image's keypoints before and after the move,
 * so the report can compare both states.
 */
#include "orvane_core/edit/move_camera/move_camera.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "orvane_core/geometry/resect_images/held_out.hpp"
#include "orvane_core/reconstruction/recompute.hpp"
#include "orvane_core/reconstruction/triangulation/bundle_triangulation.hpp"
#include "orvane_core/reconstruction/triangulation/retriangulate/rescale_patch_frame.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/median.hpp"

namespace orvane_core::edit::move_camera {

using orvane_core::reconstruction::inline_keypoints;
using orvane_core::reconstruction::NdArray;
using orvane_core::reconstruction::observation_reprojection_residual;
using orvane_core::reconstruction::Point3D;
using orvane_core::reconstruction::ZuvoImage;

namespace g = orvane_core_base::geometry;
namespace triangulation = orvane_core::reconstruction::triangulation;

// Only UnusableCamera carries its own text; NotFinitePlacement breaks out of the switch to the
// sentence at the end.
std::string MoveCameraError::message() const {
  switch (kind) {
    case Kind::PastImages:
      return fmt::format("image {} is past the {} images of the reconstruction", image, image_count);
    case Kind::NoPoseToMove:
      return fmt::format("image {} carries no pose to move", image);
    case Kind::NotFinitePlacement:
      break;
    case Kind::UnusableCamera:
      return text;
  }
  return "the pose is not a finite placement: its rotation must be a unit quaternion and its translation finite";
}

namespace {

// Gives the world-to-camera rotation as stored, without rescaling it, so a quaternion slightly off
// unit length keeps its values.
g::RotQuaternion stored_rotation(const ZuvoImage& im) {
  const auto& q = im.quaternion_wxyz;
  return g::RotQuaternion::unnormalized(q[0], q[1], q[2], q[3]);
}

// The world-to-camera image pose of a world-from-camera placement: (R*, −R*·C), not renormalised.
ZuvoImage posed(ZuvoImage im, const g::RotQuaternion& camera_to_world, const g::Vec3& centre) {
  // The conjugate equals the inverse for a unit quaternion, which is why the placement's norm is
  // checked before this is reached from move_camera. With the identity rotation, a centre of (0.1,
  // 0, 0) is stored as translation (-0.1, 0, 0).
  const g::RotQuaternion r = camera_to_world.conjugate();
  const g::Vec3 rc = r.rotate_vector(centre);
  im.quaternion_wxyz = r.to_wxyz_array();
  im.translation_xyz = {-rc[0], -rc[1], -rc[2]};
  return im;
}

// Reads a row of the flat x, y array: row 3 is at values 6 and 7. There is no bounds check here,
// so the row must have a keypoint.
std::array<double, 2> keypoint(const NdArray<float>& kp, std::size_t row) {
  return {kp.values[2 * row], kp.values[2 * row + 1]};
}

}  // namespace

// Reverses what posed() does: the stored rotation is conjugated back to camera-to-world and the
// centre is recovered from the image.
g::Se3Transform pose_of(const ZuvoReconstruction& r, std::size_t image) {
  ORVANE_CHECK(image < r.image_count(), "image index is below the image count");
  const auto& im = r.image_table.images[image];
  g::Se3Transform t;
  t.rotation = stored_rotation(im).conjugate();
  t.translation = im.camera_center();
  t.scale = 1.0;
  return t;
}

// Scans every observation instead of using a per-image index. The row number addresses both the
// observation and its keypoint, so the two arrays must stay in the same order.
std::vector<ReprojectionSample> image_reprojection_samples(const ZuvoReconstruction& r, std::size_t image) {
  std::vector<ReprojectionSample> out;
  const auto* kp = inline_keypoints(r.point_set.observation_source);
  if (!kp) return out;
  const auto& ps = r.point_set;
  for (std::size_t row = 0; row < ps.observations.size(); ++row) {
    const auto& o = ps.observations[row];
    // Testing the y slot, 2 * row + 1, covers the x slot before it as well.
    if (o.image_index != image || 2 * row + 1 >= kp->values.size()) continue;
    const auto& p = ps.points[o.point_index].position_xyzw;
    out.push_back({{p[0], p[1], p[2]}, keypoint(*kp, row), p[3] == 0.0});
  }
  return out;
}

// Walks indexes up to the bound and skips those without a live point, so deletions leave gaps that
// cost nothing. An image that observes a point twice gives two samples.
std::vector<ReprojectionSample> edited_image_reprojection_samples(
    const orvane_core::reconstruction::EditedReconstruction& edited, std::size_t image) {
  std::vector<ReprojectionSample> out;
  for (std::uint32_t index = 0; index < edited.index_bound(); ++index) {
    const auto view = edited.point(index);
    if (!view) continue;
    const auto observations = view->observations();
    for (std::size_t k = 0; k < observations.size(); ++k) {
      if (observations[k].image_index != image) continue;
      const auto px = view->keypoint_xy(k);
      if (!px) continue;
      const auto& p = view->point().position_xyzw;
      out.push_back({{p[0], p[1], p[2]}, {(*px)[0], (*px)[1]}, p[3] == 0.0});
    }
  }
  return out;
}

// Samples without a residual or with a non-finite length are left out of both figures, so the
// quantiles may rest on fewer samples than were passed in. With no length left there is no result.
std::optional<std::pair<double, double>> residual_quantiles_px(const camera::intrinsics::CameraIntrinsics& camera,
                                                               const g::Se3Transform& world_from_camera,
                                                               std::span<const ReprojectionSample> samples) {
  // The temporary image carries nothing but the pose, which is what the residual needs besides the
  // camera.
  const ZuvoImage im = posed(ZuvoImage{}, world_from_camera.rotation, world_from_camera.translation);
  std::vector<double> lengths;
  for (const auto& s : samples) {
    const std::array<double, 4> xyzw{s.position[0], s.position[1], s.position[2], s.at_infinity ? 0.0 : 1.0};
    const auto res = observation_reprojection_residual(im, camera, xyzw, s.observed_px);
    if (!res) continue;
    const double len = std::hypot((*res)[0], (*res)[1]);
    if (std::isfinite(len)) lengths.push_back(len);
  }
  if (lengths.empty()) return std::nullopt;
  std::ranges::sort(lengths);
  const double med = orvane_core_base::numeric::median(lengths);
  // The 90th percentile interpolates between neighbouring ranks, so the lengths must be sorted.
  // For 1, 2, 3, 4 the position is 0.9 * 3 = 2.7, giving 0.3 * 3 + 0.7 * 4 = 3.7. For one length
  // both ranks are 0.
  const double p = 0.9 * static_cast<double>(lengths.size() - 1);
  const auto i = static_cast<std::size_t>(std::floor(p));
  const auto j = static_cast<std::size_t>(std::ceil(p));
  const double f = p - static_cast<double>(i);
  return std::pair{med, (1.0 - f) * lengths[i] + f * lengths[j]};
}

std::expected<std::pair<ZuvoReconstruction, MoveCameraReport>, MoveCameraError> move_camera(
    const ZuvoReconstruction& r, std::size_t image, const g::RigidTransform& world_from_camera) {
  using Kind = MoveCameraError::Kind;
  // The range check has to come first, since the following line takes a reference into the image
  // table.
  if (image >= r.image_count()) return std::unexpected(MoveCameraError{Kind::PastImages, image, r.image_count(), {}});
  const ZuvoImage& old_im = r.image_table.images[image];
  // An image whose stored quaternion or translation has a non-finite entry counts as having no
  // pose.
  const bool pose_finite = std::ranges::all_of(old_im.quaternion_wxyz, [](double v) { return std::isfinite(v); }) &&
                           std::ranges::all_of(old_im.translation_xyz, [](double v) { return std::isfinite(v); });
  if (!pose_finite) return std::unexpected(MoveCameraError{Kind::NoPoseToMove, image, r.image_count(), {}});
  const auto& q = world_from_camera.rotation;
  const double norm = std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
  const auto& c_new = world_from_camera.translation;
  // Written as a negated <= so that a NaN norm, which fails every comparison, is refused too.
  if (!(std::abs(norm - 1.0) <= kUnitTolerance) ||
      !std::ranges::all_of(c_new, [](double v) { return std::isfinite(v); }))
    return std::unexpected(MoveCameraError{Kind::NotFinitePlacement, image, r.image_count(), {}});
  // The moved image's points are placed anew through every camera that sees them.
  if (auto refusal = r.image_table.unusable_camera())
    return std::unexpected(MoveCameraError{Kind::UnusableCamera, image, r.image_count(), std::move(*refusal)});

  const auto* kp_in = inline_keypoints(r.point_set.observation_source);
  const auto& camera = r.image_table.cameras[old_im.camera_index];
  const g::Vec3 c_old = old_im.camera_center();

  MoveCameraReport report;
  report.image = image;
  if (kp_in) {
    const auto samples = image_reprojection_samples(r, image);
    report.residual_before_px = residual_quantiles_px(camera, pose_of(r, image), samples);
  }

  ZuvoReconstruction out = r.clone_for_edit();
  // Must precede the track loop, which takes its rays and camera centres from out.
  out.image_table.images[image] = posed(old_im, q, c_new);

  const auto& ps = r.point_set;
  std::vector<std::uint32_t> observed;
  // Comparing with the last entry alone removes duplicates because a point's observations lie next
  // to each other, as the offsets used below also require. A point this image sees twice is
  // counted once.
  for (const auto& o : ps.observations)
    if (o.image_index == image && (observed.empty() || observed.back() != o.point_index))
      observed.push_back(o.point_index);
  report.observed = observed.size();

  const auto scale = geometry::resect_images::scene_scale(r);
  // New camera-to-world times old world-to-camera: the turn from the old pose to the new one in
  // world axes, the identity when the rotation is unchanged.
  const g::RotQuaternion dq = q * stored_rotation(old_im);
  // The absolute value of w treats q and -q as the same rotation, keeping the angle within 0 to
  // 180 degrees. The ratio inside atan2 cancels a small scale error in the quaternion.
  report.rotation_deg =
      2.0 * std::atan2(std::sqrt(dq.x * dq.x + dq.y * dq.y + dq.z * dq.z), std::abs(dq.w)) * (180.0 / std::numbers::pi);
  report.translation = std::hypot(c_new[0] - c_old[0], c_new[1] - c_old[1], c_new[2] - c_old[2]);
  if (scale) report.translation_scene = report.translation / *scale;

  const auto* kp = inline_keypoints(out.point_set.observation_source);
  auto& points = out.point_set.points;
  std::vector<g::Vec3> dirs, centres;
  // Each pass raises exactly one of retriangulated, kept and rotated_bearings, so together they
  // add up to observed.
  for (const std::uint32_t p : observed) {
    const std::size_t begin = ps.observation_offsets[p], end = ps.observation_offsets[p + 1];
    dirs.clear();
    centres.clear();
    // All or nothing: without inline keypoints, or when one observation yields no ray, the whole
    // track is treated as having none and the point stays.
    bool rays = kp != nullptr;
    for (std::size_t row = begin; rays && row < end; ++row) {
      const auto img = ps.observations[row].image_index;
      const auto px = keypoint(*kp, row);
      const auto ray = out.image_table.world_ray(img, px[0], px[1]);
      if (!ray) {
        rays = false;
        break;
      }
      dirs.push_back(*ray);
      centres.push_back(out.image_table.images[img].camera_center());
    }
    Point3D& point = points[p];
    if (point.position_xyzw[3] == 0.0) {
      // With one observation, the ray of that keypoint at the new pose is the entire evidence for
      // the direction. A bearing with more observations is kept as it is.
      if (rays && end - begin == 1) {
        point.position_xyzw = {dirs[0][0], dirs[0][1], dirs[0][2], 0.0};
        ++report.rotated_bearings;
      } else {
        ++report.kept;
      }
      continue;
    }
    const auto tri = rays && dirs.size() >= 2 ? triangulation::triangulate_track(dirs, centres) : std::nullopt;
    if (!tri) {
      ++report.kept;
      continue;
    }
    // The old position comes from the input and is measured against the input's cameras, because
    // the clone already holds the new pose and is about to get the new point. The patch frame is
    // rescaled from this distance.
    const auto& old_xyzw = ps.points[p].position_xyzw;
    const double old_distance = r.image_table.placement_scale({old_xyzw[0], old_xyzw[1], old_xyzw[2]});
    point.position_xyzw = {tri->point[0], tri->point[1], tri->point[2], point.position_xyzw[3]};
    reconstruction::bundle_adjust::rescale_patch_frame(out, p, old_distance, tri->point);
    // The error is the root mean square of the residual lengths over the track: lengths 3 and 4
    // give sqrt((9 + 16) / 2), about 3.54. Rows without a finite residual are skipped, and if none
    // remains the previous error stands.
    double sum = 0.0;
    std::size_t n = 0;
    for (std::size_t row = begin; row < end; ++row) {
      const auto& im = out.image_table.images[ps.observations[row].image_index];
      const auto res = observation_reprojection_residual(im, out.image_table.cameras[im.camera_index],
                                                         points[p].position_xyzw, keypoint(*kp, row));
      if (!res || !std::isfinite((*res)[0]) || !std::isfinite((*res)[1])) continue;
      sum += (*res)[0] * (*res)[0] + (*res)[1] * (*res)[1];
      ++n;
    }
    if (n > 0) points[p].error = static_cast<float>(std::sqrt(sum / static_cast<double>(n)));
    ++report.retriangulated;
  }
  // Runs after the last change to points and poses, so that derived fields are computed from the
  // final values.
  out.rebuild_derived_fields();
  if (kp_in) {
    const auto samples = image_reprojection_samples(out, image);
    report.residual_after_px = residual_quantiles_px(camera, pose_of(out, image), samples);
  }
  return std::pair{std::move(out), std::move(report)};
}

}  // namespace orvane_core::edit::move_camera
