/*
 * Builds flat patches in world space from a normal, a direction or a keypoint's affine shape, and
 * finds where a pixel's ray meets a patch's plane. Pixels become world rays by applying the
 * transposed cam_from_world rotation to the camera's ray. The weight w picks the formula: finite
 * patches use the camera centre, patches at infinity use directions alone. In the functions that
 * return an optional, many tests are written as !(x > limit) so that NaN fails them as well.
 */
#include "orvane_core/camera/oriented_patch.hpp"

#include <cmath>

#include "orvane_core/camera/camera_intrinsics.hpp"
#include "orvane_core_base/numeric/lu.hpp"

namespace orvane_core::camera::oriented_patch {

using orvane_core_base::geometry::vec_ops::operator+;
using orvane_core_base::geometry::vec_ops::operator-;
using orvane_core_base::geometry::vec_ops::operator*;
using orvane_core_base::geometry::cross;
using orvane_core_base::geometry::dot;
using orvane_core_base::geometry::Mat3;
using orvane_core_base::geometry::mul;
using orvane_core_base::geometry::norm;
using orvane_core_base::geometry::transpose;

namespace {

bool finite_vec(const Vec3& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

// The unit world direction of a pixel's ray, or nothing where the camera has no usable ray.
std::optional<Vec3> unit_world_ray(const camera::intrinsics::CameraIntrinsics& camera, const Mat3& rt,
                                   const Vec2d& pixel) {
  const Vec3 r = camera.pixel_to_ray({pixel[0], pixel[1]});
  const double n2 = dot(r, r);
  const double n = std::sqrt(n2);
  // A NaN or infinite component makes n non-finite. Testing the square also catches a ray so short
  // that n2 underflows to 0, which would make 1/n infinite.
  if (n2 == 0.0 || !std::isfinite(n)) return std::nullopt;
  const Vec3 d = mul(rt, (1.0 / n) * r);
  if (!finite_vec(d)) return std::nullopt;
  return d;
}

}  // namespace

// Removes from the hint its part along n to get v, then takes u = v × n, which makes u × v = n.
// With n = (0, 0, 1) and v = (0, 1, 0), u is (1, 0, 0). u needs no scaling, being the product of
// two perpendicular unit vectors.
OrientedPatch OrientedPatch::from_center_normal(const Vec3& center, const Vec3& normal, const Vec3& up_hint,
                                                const Vec2d& half_extent) {
  const double len = norm(normal);
  const Vec3 n = len > 1e-12 ? (1.0 / len) * normal : Vec3{0.0, 0.0, 1.0};
  Vec3 p = up_hint - dot(up_hint, n) * n;
  double plen = norm(p);
  if (!(plen > 1e-9)) {
    // The replacement axis is never close to n: if |n.x| < 0.9 the x axis keeps a remainder of at
    // least √(1 − 0.81) ≈ 0.44, and otherwise |n.y| is at most 0.44, so the y axis keeps about
    // 0.9. The division by plen below depends on this.
    const Vec3 e = std::fabs(n[0]) < 0.9 ? Vec3{1.0, 0.0, 0.0} : Vec3{0.0, 1.0, 0.0};
    p = e - dot(e, n) * n;
    plen = norm(p);
  }
  OrientedPatch patch;
  patch.v_axis = (1.0 / plen) * p;
  patch.u_axis = cross(patch.v_axis, n);
  patch.center = center;
  patch.half_extent = half_extent;
  patch.w = 1.0;
  return patch;
}

OrientedPatch OrientedPatch::from_infinity_direction(const Vec3& direction, const Vec3& up_hint,
                                                     const Vec2d& half_extent) {
  // The direction is not normalized, so half_extent is measured at its own length: 0.1 on a
  // direction of length 2 spans a tangent of 0.05.
  OrientedPatch patch = from_center_normal(direction, -direction, up_hint, half_extent);
  patch.w = 0.0;
  return patch;
}

// Places the centre at distance depth along the keypoint's ray, then cuts the rays of the two
// half-axis tips with the plane through that centre perpendicular to d. The resulting patch
// squarely faces the keypoint's ray, but its two axes need not be perpendicular to each other.
std::optional<OrientedPatch> OrientedPatch::from_affine_shape_at_depth(
    const camera::intrinsics::CameraIntrinsics& camera, const RigidTransform& cam_from_world,
    const Vec2d& keypoint, const AffineShape& affine_shape, double depth) {
  if (!(depth > 0.0) || !std::isfinite(depth)) return std::nullopt;
  const Mat3 rt = transpose(cam_from_world.to_rotation_matrix());
  const Vec3 c = cam_from_world.inverse_translation_origin();
  const auto d = unit_world_ray(camera, rt, keypoint);
  if (!d) return std::nullopt;
  const Vec3 x = c + depth * *d;
  std::array<Vec3, 2> axes{};
  for (int k = 0; k < 2; ++k) {
    // A zero column has no half-axis; rounding of the tip's ray must not invent a tiny one.
    if (affine_shape[0][k] == 0.0 && affine_shape[1][k] == 0.0) return std::nullopt;
    const Vec2d tip{keypoint[0] + affine_shape[0][k], keypoint[1] + affine_shape[1][k]};
    const auto e = unit_world_ray(camera, rt, tip);
    if (!e) return std::nullopt;
    const double g = dot(*d, *e);
    // g is the cosine between the two rays; at 90° or more the tip's ray never reaches the plane
    // in front of the camera.
    if (!(g >= 1e-12) || !std::isfinite(g)) return std::nullopt;
    // The range at which the tip's ray has advanced by depth along d: depth 4 and g = 0.8 give 5,
    // so the tip lies 3 away from x.
    const double lambda = depth / g;
    axes[k] = (c + lambda * *e) - x;
  }
  // A .sift shape of positive determinant back-projects facing away; flip v to face the camera.
  if (dot(cross(axes[0], axes[1]), *d) > 0.0) axes[1] = -axes[1];
  const double l1 = norm(axes[0]);
  const double l2 = norm(axes[1]);
  if (!(l1 > 0.0) || !(l2 > 0.0) || !std::isfinite(l1) || !std::isfinite(l2)) return std::nullopt;
  OrientedPatch patch;
  // Lengths go to half_extent and directions to the axes, so any shear of the shape survives as
  // the angle between u and v.
  patch.half_extent = {l1, l2};
  patch.u_axis = (1.0 / l1) * axes[0];
  patch.v_axis = (1.0 / l2) * axes[1];
  patch.center = x;
  patch.w = 1.0;
  return patch;
}

// Scaled to unit length because the axes of a patch built from an affine shape can be oblique,
// which makes their cross product shorter than 1. The axes must not be parallel.
Vec3 OrientedPatch::normal() const {
  const Vec3 n = cross(u_axis, v_axis);
  return (1.0 / norm(n)) * n;
}

Vec4 OrientedPatch::corner_homogeneous(double s, double t) const {
  const double a = s * half_extent[0];
  const double b = t * half_extent[1];
  Vec4 out{};
  for (int i = 0; i < 3; ++i) out[i] = center[i] + a * u_axis[i] + b * v_axis[i];
  out[3] = w;
  return out;
}

std::vector<Vec3> OrientedPatch::boundary(std::size_t samples_per_edge) const {
  const std::size_t n = samples_per_edge > 0 ? samples_per_edge : 1;
  static constexpr std::array<Vec2d, 4> corners{{{-1.0, -1.0}, {1.0, -1.0}, {1.0, 1.0}, {-1.0, 1.0}}};
  std::vector<Vec3> out;
  out.reserve(4 * n);
  for (std::size_t e = 0; e < 4; ++e) {
    const Vec2d& a = corners[e];
    const Vec2d& b = corners[(e + 1) % 4];
    for (std::size_t i = 0; i < n; ++i) {
      // f stops short of 1, so an edge leaves its end corner to the next edge and no corner
      // appears twice. With n = 2, the first edge yields s = −1 and s = 0.
      const double f = static_cast<double>(i) / static_cast<double>(n);
      const Vec4 p = corner_homogeneous(a[0] + f * (b[0] - a[0]), a[1] + f * (b[1] - a[1]));
      // The weight is dropped here, so for a patch at infinity these are directions, not
      // positions.
      out.push_back({p[0], p[1], p[2]});
    }
  }
  return out;
}

bool OrientedPatch::is_front_facing(const RigidTransform& cam_from_world) const {
  if (w == 0.0) return true;
  const Vec3 c = cam_from_world.inverse_translation_origin();
  // The comparison is strict: a camera centre lying in the patch's plane does not count as in
  // front.
  return dot(normal(), c - center) > 0.0;
}

std::optional<Vec3> OrientedPatch::keypoint_plane_offset(const camera::intrinsics::CameraIntrinsics& camera,
                                                         const RigidTransform& cam_from_world,
                                                         const Vec2d& keypoint) const {
  const Mat3 rt = transpose(cam_from_world.to_rotation_matrix());
  const Vec3 d = mul(rt, camera.pixel_to_ray({keypoint[0], keypoint[1]}));
  if (w != 0.0) {
    const Vec3 n = normal();
    const double den = dot(d, n);
    // Refuses a ray nearly parallel to the plane. d is not normalized here, so the limit scales
    // with the ray's length, and a zero ray is refused too.
    if (!(std::fabs(den) >= 1e-12)) return std::nullopt;
    const Vec3 c = cam_from_world.inverse_translation_origin();
    // Solves (c + λ·d − center) · n = 0. With c at the origin, center (1, 0, −10), n = (0, 0, 1)
    // and d = (0, 0, −1), λ is 10 and the offset is (−1, 0, 0).
    const double lambda = dot(center - c, n) / den;
    // Perspective cameras accept a meeting point behind them: it still lies on the pixel's line.
    if (!camera::intrinsics::is_perspective(camera.model.kind()) && !(lambda > 0.0)) return std::nullopt;
    const Vec3 out = (c + lambda * d) - center;
    if (!finite_vec(out)) return std::nullopt;
    return out;
  }
  orvane_core_base::numeric::SquareMatrix<3> m{};
  for (int i = 0; i < 3; ++i) {
    m[i][0] = center[i];
    m[i][1] = u_axis[i];
    m[i][2] = v_axis[i];
  }
  // Writes d as a mix of center, u and v. The camera's position plays no part, since only
  // directions matter at infinity.
  const auto abc = orvane_core_base::numeric::lu_solve<3>(m, {d[0], d[1], d[2]});
  if (!abc) return std::nullopt;
  const double a = (*abc)[0];
  // A weight of center that is zero or negative means the ray points sideways to or away from the
  // patch's direction, so it never meets the tangent plane.
  if (!(a > 1e-12) || !std::isfinite(a)) return std::nullopt;
  return ((*abc)[1] / a) * u_axis + ((*abc)[2] / a) * v_axis;
}

std::optional<OrientedPatch> OrientedPatch::anchored_at_keypoint(const camera::intrinsics::CameraIntrinsics& camera,
                                                                 const RigidTransform& cam_from_world,
                                                                 const Vec2d& keypoint) const {
  const auto o = keypoint_plane_offset(camera, cam_from_world, keypoint);
  if (!o) return std::nullopt;
  OrientedPatch out = *this;
  out.center = center + *o;
  if (w == 0.0) {
    const double len = norm(out.center);
    if (!(len > 1e-12)) return std::nullopt;
    // A direction comes back at unit length whatever its length was, while the axes and
    // half_extent stay as they were.
    out.center = (1.0 / len) * out.center;
  }
  return out;
}

}  // namespace orvane_core::camera::oriented_patch
