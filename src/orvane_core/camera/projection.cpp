/*
 * Maps rays to pixels and back for whichever lens model a CameraIntrinsics holds, and derives
 * pixel Jacobians and pixel-radius conversions from that. std::visit picks the model, and
 * per-model templates run with its focal lengths and principal point passed in beside it. analytic
 * supplies closed-form Jacobians and numeric supplies central differences; pixel_jacobian chooses
 * between them at compile time. The radius conversions use a direct formula where the lens has
 * one, else the Jacobian's smaller eigenvalue, else the first parameter. An empty optional means
 * there is no pixel or no derivative.
 */
#include <algorithm>
#include <array>
#include <cmath>

#include "orvane_core/camera/camera_intrinsics.hpp"
#include "orvane_core/camera/pinhole_jacobian.hpp"
#include "orvane_core/camera/projection_loops.hpp"
#include "orvane_core/camera/projection_ops.hpp"
#include "orvane_core_base/geometry/primitives/rigid_transform.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::camera::intrinsics {

namespace {

namespace po = projection_ops;
namespace ops = distortion::ops;
using M = CameraModel;

using ops::distortion_jacobian;

template <class T>
std::optional<PointJacobian> distorted_pinhole_jacobian(const T& m, const FocalPrincipal& k, const Vec3& p) {
  // Tested before the divisions below, which need a nonzero Z; a positive Z would also give a
  // point behind the camera a mirrored image.
  if (p[2] >= 0.0) return std::nullopt;
  // u has y down while the ray has y up: p = (1, 2, −4) gives u = (0.25, −0.5).
  const Vec2 u{p[0] / -p[2], p[1] / p[2]};
  if (!ops::forward_projection_invertible(m, u)) return std::nullopt;
  return through_distortion(k, p, ops::distort(m, u), distortion_jacobian(m, u[0], u[1]));
}

// A vision-frame kernel's result to the canonical pixel Jacobian: columns Y and Z negated, rows scaled.
std::optional<PointJacobian> from_vision(const std::optional<PointJacobian>& v, const FocalPrincipal& k) {
  // The kernels are called with (X, −Y, −Z), so by the chain rule the derivatives in Y and Z
  // change sign. On the axis at depth 2 with focal length 100, a kernel diagonal of 0.5 becomes 50
  // in x and −50 in y.
  if (!v) return std::nullopt;
  const auto& j = v->jacobian;
  return PointJacobian{po::to_pixel(k, v->point),
                       {{{k.fx * j[0][0], -(k.fx * j[0][1]), -(k.fx * j[0][2])},
                         {k.fy * j[1][0], -(k.fy * j[1][1]), -(k.fy * j[1][2])}}}};
}

template <class T>
std::optional<PointJacobian> analytic(const T& m, const FocalPrincipal& k, const Vec3& p) {
  namespace eq = distortion::kernels::equidistant;
  // if constexpr discards the branches not taken for T, which lets them name fields such as k1 or
  // theta_max that other models may lack.
  if constexpr (std::is_same_v<T, M::Pinhole> || std::is_same_v<T, M::SimplePinhole>) {
    return pinhole_jacobian(k, p);
  } else if constexpr (std::is_same_v<T, M::OrvanePinhole>) {
    if (!ops::active(m)) return pinhole_jacobian(k, p);
    return orvane_pinhole_jacobian(m, k, p);
  } else if constexpr (std::is_same_v<T, M::SimpleRadial> || std::is_same_v<T, M::Radial> ||
                       std::is_same_v<T, M::OpenCv> || std::is_same_v<T, M::FullOpenCv>) {
    return distorted_pinhole_jacobian(m, k, p);
  } else if constexpr (std::is_same_v<T, M::SimpleRadialFisheye>) {
    return from_vision(eq::radial_fisheye_ray_jacobian(p[0], -p[1], -p[2], m.k1), k);
  } else if constexpr (std::is_same_v<T, M::EquidistantFisheye>) {
    return from_vision(eq::radial_fisheye_ray_jacobian(p[0], -p[1], -p[2], 0.0), k);
  } else if constexpr (std::is_same_v<T, M::OrvaneFisheye>) {
    return from_vision(distortion::kernels::orvane_fisheye::orvane_fisheye_ray_jacobian(
                           m.coefficients, p[0], -p[1], -p[2], m.theta_max),
                       k);
  } else {
    return std::nullopt;  // only numerically, through pixel_jacobian
  }
}

// These types reach the last branch of analytic. A model added to the variant belongs either here
// or in a branch there; in neither, pixel_jacobian would be empty for it.
template <class T>
inline constexpr bool kNumericJacobian =
    std::is_same_v<T, M::OpenCvFisheye> || std::is_same_v<T, M::RadialFisheye> ||
    std::is_same_v<T, M::ThinPrismFisheye> || std::is_same_v<T, M::RadTanThinPrismFisheye> ||
    std::is_same_v<T, M::Equirectangular>;

template <class T>
std::optional<Mat2x3> numeric(const T& m, const FocalPrincipal& k, const Vec3& p) {
  const double n2 = p[0] * p[0] + p[1] * p[1] + p[2] * p[2];
  // Written as a negation so that NaN is refused along with the zero vector, which has no length
  // to scale the step by.
  if (!(n2 > 0.0)) return std::nullopt;
  // The step follows the point's distance, so the relative change is the same at any depth: (0, 0,
  // −2) gets h = 2e-6.
  const double h = 1e-6 * std::sqrt(n2);
  Mat2x3 j{};
  for (int axis = 0; axis < 3; ++axis) {
    Vec3 plus = p, minus = p;
    plus[axis] += h;
    minus[axis] -= h;
    // A probe without a pixel drops the whole Jacobian, so at the edge of the lens's domain the
    // result can be empty although p itself projects.
    const auto a = po::ray_to_pixel(m, k, plus);
    if (!a) return std::nullopt;
    const auto b = po::ray_to_pixel(m, k, minus);
    if (!b) return std::nullopt;
    j[0][axis] = ((*a)[0] - (*b)[0]) / (2.0 * h);
    j[1][axis] = ((*a)[1] - (*b)[1]) / (2.0 * h);
  }
  return j;
}

struct Eigenvalues {
  double max, min;
};
// The eigenvalues of J·Jᵀ, the smaller one from the determinant and clamped at 0.
Eigenvalues jjt_eigenvalues(const Mat2x3& j) {
  const double a = j[0][0] * j[0][0] + j[0][1] * j[0][1] + j[0][2] * j[0][2];
  const double d = j[1][0] * j[1][0] + j[1][1] * j[1][1] + j[1][2] * j[1][2];
  const double c = j[0][0] * j[1][0] + j[0][1] * j[1][1] + j[0][2] * j[1][2];
  const double max = (a + d + std::sqrt((a - d) * (a - d) + 4.0 * c * c)) / 2.0;
  // The eigenvalues multiply to the determinant, so min = det / max, which avoids subtracting the
  // root above from a + d. With a = 40000, d = 62500, c = 0: max = 62500 and min = 2.5e9 / 62500 =
  // 40000.
  const double min = max > 0.0 ? std::max((a * d - c * c) / max, 0.0) : 0.0;
  return {max, min};
}

}  // namespace

Vec3 CameraIntrinsics::pixel_to_ray(const Vec2& pixel) const {
  return std::visit([&](const auto& m) { return po::pixel_to_ray(m, ops::focal_principal(m), pixel); },
                    model.value);
}

std::optional<Vec2> CameraIntrinsics::ray_to_pixel(const Vec3& ray) const {
  return std::visit([&](const auto& m) { return po::ray_to_pixel(m, ops::focal_principal(m), ray); },
                    model.value);
}

Vec2 CameraIntrinsics::project(const Vec2& point) const {
  return std::visit([&](const auto& m) { return po::project(m, ops::focal_principal(m), point); },
                    model.value);
}

Vec2 CameraIntrinsics::unproject(const Vec2& pixel) const {
  return std::visit([&](const auto& m) { return po::unproject(m, ops::focal_principal(m), pixel); },
                    model.value);
}

std::optional<Vec2> CameraIntrinsics::project_homogeneous(const orvane_core_base::geometry::RigidTransform& pose,
                                                          const Vec3& xyz, double w) const {
  const Mat3 r = pose.to_rotation_matrix();
  const Vec3 rx = orvane_core_base::geometry::mul(r, xyz);
  const Vec3& t = pose.translation;
  // With w = 0 the translation drops out and xyz is a direction. The sign of w counts: (−xyz, −w)
  // gives the opposite ray.
  const Vec3 p{rx[0] + w * t[0], rx[1] + w * t[1], rx[2] + w * t[2]};
  if (is_perspective(model.kind()) && p[2] >= 0.0) return std::nullopt;
  return ray_to_pixel(p);
}

std::optional<PointJacobian> CameraIntrinsics::ray_to_pixel_with_jacobian(const Vec3& point) const {
  return std::visit([&](const auto& m) { return analytic(m, ops::focal_principal(m), point); }, model.value);
}

std::optional<Mat2x3> CameraIntrinsics::pixel_jacobian(const Vec3& point) const {
  return std::visit(
      [&](const auto& m) -> std::optional<Mat2x3> {
        using T = std::decay_t<decltype(m)>;
        const FocalPrincipal k = ops::focal_principal(m);
        if constexpr (kNumericJacobian<T>) {
          return numeric(m, k, point);
        } else {
          const auto r = analytic(m, k, point);
          if (!r) return std::nullopt;
          return r->jacobian;
        }
      },
      model.value);
}

double CameraIntrinsics::pixel_radius_to_angle(const Vec3& point, double radius_px) const {
  const double n2 = point[0] * point[0] + point[1] * point[1] + point[2] * point[2];
  const CameraModelKind kind = model.kind();
  const FocalPrincipal k = model.focal_principal();
  // Distance from the principal point is f·θ in this lens, so the angle does not depend on the
  // point and a zero vector is accepted.
  if (kind == CameraModelKind::EquidistantFisheye) return radius_px / k.fx;
  // At (0, 0, −2) with f = 500, 5 px give 5·2 / (2·500) = 0.01 rad. A zero vector skips this, as
  // the quotient would be 0/0.
  if (n2 > 0.0 &&
      (kind == CameraModelKind::SimplePinhole || (kind == CameraModelKind::Pinhole && k.fx == k.fy)))
    return radius_px * std::abs(point[2]) / (std::sqrt(n2) * k.fx);
  if (const auto j = pixel_jacobian(point)) {
    const Eigenvalues e = jjt_eigenvalues(*j);
    // A turn by α moves the point by |p|·α, so |p|·√min is the fewest pixels per radian and the
    // result is the widest angle the radius covers.
    if (e.max > 0.0 && n2 > 0.0 && e.min > 0.0) return radius_px / (std::sqrt(n2) * std::sqrt(e.min));
  }
  return radius_px / model.first_parameter();
}

double CameraIntrinsics::pixel_radius_to_world(const Vec3& point, double radius_px) const {
  const double len = std::sqrt(point[0] * point[0] + point[1] * point[1] + point[2] * point[2]);
  const CameraModelKind kind = model.kind();
  const FocalPrincipal k = model.focal_principal();
  // The floor of 1e-6 keeps a positive pixel radius from shrinking to zero for a point on the
  // camera plane.
  if (kind == CameraModelKind::SimplePinhole) return radius_px * std::max(std::abs(point[2]), 1e-6) / k.fx;
  if (kind == CameraModelKind::EquidistantFisheye) return radius_px * std::max(len, 1e-6) / k.fx;
  if (kind == CameraModelKind::Pinhole && k.fx == k.fy)
    return radius_px * std::max(std::abs(point[2]), 1e-6) / k.fx;
  if (const auto j = pixel_jacobian(point)) {
    const Eigenvalues e = jjt_eigenvalues(*j);
    // √min is in pixels per unit of length: fx = 400 and fy = 500 at depth 2 give √40000 = 200, so
    // 4 px cover 0.02.
    if (e.max > 0.0 && e.min > 0.0) return radius_px / std::sqrt(e.min);
  }
  return radius_px * std::max(len, 1e-6) / model.first_parameter();
}

void ray_to_pixel_each(const CameraIntrinsics& camera, std::span<const Vec3> rays,
                       std::span<std::optional<Vec2>> out) {
  ORVANE_CHECK(out.size() == rays.size(), "projection output length differs from its input");
  std::visit(
      [&](const auto& m) {
        const FocalPrincipal k = ops::focal_principal(m);
        for (std::size_t i = 0; i < rays.size(); ++i) out[i] = po::ray_to_pixel(m, k, rays[i]);
      },
      camera.model.value);
}

void ray_to_pixel_with_jacobian_each(const CameraIntrinsics& camera, std::span<const Vec3> points,
                                     std::span<std::optional<PointJacobian>> out) {
  ORVANE_CHECK(out.size() == points.size(), "projection output length differs from its input");
  std::visit(
      [&](const auto& m) {
        const FocalPrincipal k = ops::focal_principal(m);
        for (std::size_t i = 0; i < points.size(); ++i) out[i] = analytic(m, k, points[i]);
      },
      camera.model.value);
}

}  // namespace orvane_core::camera::intrinsics
