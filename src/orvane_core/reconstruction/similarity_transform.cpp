/*
 * Applies one similarity transform to a whole reconstruction, working on a copy so the caller's
 * input is untouched. A bad scale is refused before anything is copied; after that, points go
 * first, then camera poses, rig offsets, patch half-vectors, depths and constraint distances. The
 * fourth point coordinate decides between finite and infinite handling, and it still gives the
 * same answer in the later loops because the point loop keeps it.
 */
#include "orvane_core/reconstruction/similarity_transform.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/shortest_digits.hpp"

namespace orvane_core::reconstruction {

namespace g = orvane_core_base::geometry;

namespace {

// NaN and infinities are spelled out here, so the digit routine receives finite values only.
std::string number_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  return orvane_core_base::numeric::plain_decimal(orvane_core_base::numeric::shortest_digits(v));
}

void scale_optional(std::optional<double>& v, double s) {
  if (v) *v *= s;
}

}  // namespace

std::expected<ZuvoReconstruction, ReconstructionError> apply_se3_transform(const ZuvoReconstruction& r,
                                                                           const g::Se3Transform& tf) {
  const double s = tf.scale;
  // The comparison is negated so that zero and negative scales fail together.
  if (!std::isfinite(s) || !(s > 0.0))
    return std::unexpected(ReconstructionError::invalid(
        fmt::format("the transform's scale must be finite and positive, not {}", number_text(s))));
  ZuvoReconstruction out = r;
  const g::Mat3 rot = tf.rotation.to_rotation_matrix();
  auto rotate = [&rot](double x, double y, double z) {
    return g::Vec3{rot[0][0] * x + rot[0][1] * y + rot[0][2] * z,
                   rot[1][0] * x + rot[1][1] * y + rot[1][2] * z,
                   rot[2][0] * x + rot[2][1] * y + rot[2][2] * z};
  };
  auto& pts = out.point_set.points;
  std::vector<g::Vec3> xyz;
  xyz.reserve(pts.size());
  // The old coordinates are kept apart because the loop below overwrites positions while still
  // reading the originals for points at infinity.
  for (const auto& p : pts) xyz.push_back({p.position_xyzw[0], p.position_xyzw[1], p.position_xyzw[2]});
  const std::vector<g::Vec3> mapped = tf.apply_to_points(xyz);
  for (std::size_t i = 0; i < pts.size(); ++i) {
    auto& p = pts[i];
    if (p.position_xyzw[3] != 0.0) {
      p.position_xyzw = {mapped[i][0], mapped[i][1], mapped[i][2], p.position_xyzw[3]};
    } else {
      g::Vec3 d = rotate(xyz[i][0], xyz[i][1], xyz[i][2]);
      const double n2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
      // Rescales the direction to unit length: (0, 3, 4) has n2 = 25 and becomes (0, 0.6, 0.8). A
      // zero vector skips the division and stays zero.
      if (n2 > 0.0) {
        const double n = std::sqrt(n2);
        d = {d[0] / n, d[1] / n, d[2] / n};
      }
      p.position_xyzw = {d[0], d[1], d[2], 0.0};
    }
    const g::Vec3 nrm = rotate(p.normal[0], p.normal[1], p.normal[2]);
    p.normal = {static_cast<float>(nrm[0]), static_cast<float>(nrm[1]), static_cast<float>(nrm[2])};
  }
  for (auto& im : out.image_table.images) {
    const auto pose =
        tf.apply_to_camera_pose(g::RotQuaternion::unnormalized(im.quaternion_wxyz[0], im.quaternion_wxyz[1],
                                                               im.quaternion_wxyz[2], im.quaternion_wxyz[3]),
                                {im.translation_xyz[0], im.translation_xyz[1], im.translation_xyz[2]});
    im.quaternion_wxyz = pose.rotation.to_wxyz_array();
    im.translation_xyz = {pose.translation[0], pose.translation[1], pose.translation[2]};
  }
  // Sensor offsets take the scale but no rotation or shift. A scale within epsilon of 1 leaves the
  // stored values exactly as they were.
  if (auto& rig = out.image_table.rig_frame_data;
      rig && std::abs(s - 1.0) > std::numeric_limits<double>::epsilon())
    for (double& v : rig->sensor_translations_xyz.values) v *= s;
  for (auto* half : {&out.point_set.patch_u_halfvec_xyz, &out.point_set.patch_v_halfvec_xyz}) {
    if (!*half) continue;
    auto& a = **half;
    // Must hold before the raw row pointers below are formed; surplus rows and columns past the
    // third are left alone.
    ORVANE_CHECK(a.rows() >= pts.size() && a.shape.size() == 2 && a.shape[1] >= 3,
                 "patch half-vectors hold a row of three per point");
    const std::size_t cols = a.shape[1];
    for (std::size_t i = 0; i < pts.size(); ++i) {
      float* row = &a.values[i * cols];
      g::Vec3 v = rotate(row[0], row[1], row[2]);
      // With s = 2, a half-vector of length 0.5 grows to 1 for a finite point and stays 0.5 for
      // one at infinity.
      const double k = pts[i].position_xyzw[3] == 0.0 ? 1.0 : s;
      for (int c = 0; c < 3; ++c) row[c] = static_cast<float>(v[c] * k);
    }
  }
  // Depths change by the scale alone, so a median of 4 becomes 10 at s = 2.5; absent values stay
  // absent.
  for (auto& d : out.image_table.depth_statistics.images) {
    scale_optional(d.histogram_min_z, s);
    scale_optional(d.histogram_max_z, s);
    scale_optional(d.observed.min_z, s);
    scale_optional(d.observed.max_z, s);
    scale_optional(d.observed.median_z, s);
    scale_optional(d.observed.mean_z, s);
  }
  if (auto& c = out.point_set.constraints)
    for (double& d : c->constraint_distances)
      if (std::isfinite(d)) d *= s;
  // Recounted from the points, replacing whatever count was copied in.
  out.point_set.infinity_point_count = 0;
  for (const auto& p : pts)
    if (p.position_xyzw[3] == 0.0) ++out.point_set.infinity_point_count;
  return out;
}

}  // namespace orvane_core::reconstruction
