/*
 * Carries normalised image points and camera rays through a lens and back, with the formula picked
 * at compile time from the model's type. Perspective models work on the ray divided by its depth,
 * fisheyes on the angle from the axis, the equirectangular one on longitude and latitude; 2-D
 * points have y down, canonical rays have Y up and look along −Z. distort_ray goes from ray to
 * distorted point and yields nullopt for rays its tests reject, while undistort_to_ray comes back
 * through undistort or an angle solver. The radial factor, its derivative and the Jacobian serve
 * the forward map, the fold tests and the Newton solver, so a changed formula must be changed in
 * its copies too. No state is kept between calls.
 */
#pragma once

// Per-model lens operations as inline overloads on the concrete model types, so that CameraModel's
// methods and the batch loops (which dispatch once per batch) share one definition and give the same bits.
// Internal to the camera folder.

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <span>

#include "orvane_core/camera/camera_model.hpp"
#include "orvane_core/camera/distortion/bspline.hpp"
#include "orvane_core/camera/distortion/kernels/equidistant.hpp"
#include "orvane_core/camera/distortion/kernels/lens_angle.hpp"
#include "orvane_core/camera/distortion/kernels/lens_sincos.hpp"
#include "orvane_core/camera/distortion/kernels/newton.hpp"
#include "orvane_core/camera/distortion/kernels/orvane_fisheye.hpp"
#include "orvane_core/camera/distortion/kernels/rad_tan.hpp"
#include "orvane_core/camera/distortion/kernels/thin_prism.hpp"

namespace orvane_core::camera::distortion::ops {

using M = intrinsics::CameraModel;
using intrinsics::FocalPrincipal;

// Decides two things below: distort_ray turns away rays with Z >= 0 for these models, and
// undistort_to_ray lifts their undistorted point to (x, y, 1) instead of going through an angle.
template <class T>
inline constexpr bool kPerspective =
    std::is_same_v<T, M::Pinhole> || std::is_same_v<T, M::SimplePinhole> ||
    std::is_same_v<T, M::SimpleRadial> || std::is_same_v<T, M::Radial> || std::is_same_v<T, M::OpenCv> ||
    std::is_same_v<T, M::FullOpenCv> || std::is_same_v<T, M::OrvanePinhole>;

template <class T>
inline FocalPrincipal focal_principal(const T& m) {
  // Chosen by whether the model has a member f, so a type with one focal length gets it in both
  // slots. A type without f must have fx and fy or the call does not compile.
  if constexpr (requires { m.f; })
    return {m.f, m.f, m.cx, m.cy};
  else
    return {m.fx, m.fy, m.cx, m.cy};
}

// A view, not a copy: it must not be used once the storage behind the coefficients is gone or has
// moved.
inline std::span<const double> coeffs(const M::OrvaneFisheye& m) { return m.coefficients; }
inline std::span<const double> coeffs(const M::OrvanePinhole& m) { return m.coefficients; }
// The bound handed on is an angle for the fisheye and a plane radius for the pinhole, in line with
// what each spline is evaluated on.
inline bool active(const M::OrvaneFisheye& m) { return bspline::is_active(m.coefficients, m.theta_max); }
inline bool active(const M::OrvanePinhole& m) { return bspline::is_active(m.coefficients, m.rho_max); }

inline Vec2 scale(double s, const Vec2& p) { return {s * p[0], s * p[1]}; }

// ---- distort ---------------------------------------------------------------------------------------

inline Vec2 opencv_terms(double x, double y, double s, double p1, double p2) {
  // s is the radial factor, already evaluated by the caller. With x = 1, y = 0, s = 1, p1 = 0.1,
  // p2 = 0.01, r2 is 1 and the result is (1 + 0.01·3, 0.1·1) = (1.03, 0.1). With p1 = p2 = 0 it
  // reduces to s·(x, y), which lets undistort_newton use it for the purely radial models too.
  const double r2 = x * x + y * y;
  return {s * x + 2.0 * p1 * x * y + p2 * (r2 + 2.0 * x * x),
          s * y + p1 * (r2 + 2.0 * y * y) + 2.0 * p2 * x * y};
}

// Horner form in r². radial_tangential and distortion_jacobian repeat this numerator and
// denominator with the same grouping; regrouping one copy alone can change the last bits between
// the forward map and its solver.
inline double full_opencv_factor(const M::FullOpenCv& m, double r2) {
  return (1.0 + r2 * (m.k1 + r2 * (m.k2 + r2 * m.k3))) / (1.0 + r2 * (m.k4 + r2 * (m.k5 + r2 * m.k6)));
}

// t + k1·t³ + k2·t⁵ + k3·t⁷ + k4·t⁹, odd in t, so zero stays zero. For t = 0.5 and k1 = 0.1 alone:
// 0.5·(1 + 0.25·0.1) = 0.5125.
inline double poly_theta(double t, double k1, double k2, double k3, double k4) {
  const double t2 = t * t;
  return t * (1.0 + t2 * (k1 + t2 * (k2 + t2 * (k3 + t2 * k4))));
}

// The radial polynomial of models 5, 6, 7 (the missing k are zero).
inline double fisheye_poly(const M::OpenCvFisheye& m, double t) {
  return poly_theta(t, m.k1, m.k2, m.k3, m.k4);
}
inline double fisheye_poly(const M::SimpleRadialFisheye& m, double t) { return poly_theta(t, m.k1, 0, 0, 0); }
inline double fisheye_poly(const M::RadialFisheye& m, double t) { return poly_theta(t, m.k1, m.k2, 0, 0); }

// u and v are the point at equidistant scale, its length being the angle from the axis, not
// tangent-plane coordinates. In the argument list p1 and p2 sit between k2 and k3; all are
// doubles, so a swapped pair would still compile.
inline Vec2 thin_prism(const M::ThinPrismFisheye& m, double u, double v) {
  return kernels::thin_prism::thin_prism_map(u, v, m.k1, m.k2, m.p1, m.p2, m.k3, m.k4, m.sx1, m.sy1);
}
// The initialiser is positional and must follow the order in which RadTanThinPrism takes its
// values.
inline kernels::rad_tan::RadTanThinPrism rad_tan_coeffs(const M::RadTanThinPrismFisheye& m) {
  return {m.k0, m.k1, m.k2, m.k3, m.k4, m.k5, m.p0, m.p1, m.s0, m.s1, m.s2, m.s3};
}
inline Vec2 thin_prism(const M::RadTanThinPrismFisheye& m, double u, double v) {
  return kernels::rad_tan::rad_tan_map(u, v, rad_tan_coeffs(m));
}

inline Vec2 distort(const M::Pinhole&, const Vec2& p) { return p; }
inline Vec2 distort(const M::SimplePinhole&, const Vec2& p) { return p; }
// The point is already a longitude and latitude: distort_ray and undistort_to_ray do the
// trigonometry, which leaves nothing for this step or for undistort.
inline Vec2 distort(const M::Equirectangular&, const Vec2& p) { return p; }
inline Vec2 distort(const M::SimpleRadial& m, const Vec2& p) {
  const double r2 = p[0] * p[0] + p[1] * p[1];
  return scale(1.0 + m.k1 * r2, p);
}
inline Vec2 distort(const M::Radial& m, const Vec2& p) {
  const double r2 = p[0] * p[0] + p[1] * p[1];
  return scale(1.0 + r2 * (m.k1 + m.k2 * r2), p);
}
inline Vec2 distort(const M::OpenCv& m, const Vec2& p) {
  const double r2 = p[0] * p[0] + p[1] * p[1];
  return opencv_terms(p[0], p[1], 1.0 + r2 * (m.k1 + m.k2 * r2), m.p1, m.p2);
}
inline Vec2 distort(const M::FullOpenCv& m, const Vec2& p) {
  const double r2 = p[0] * p[0] + p[1] * p[1];
  return opencv_terms(p[0], p[1], full_opencv_factor(m, r2), m.p1, m.p2);
}
// r is the tangent of the angle from the axis, so the arctangent gives the angle, the polynomial
// gives the distorted radius, and dividing by r makes a factor that keeps the direction. With r =
// 1 and all k zero the factor is π/4, about 0.785.
template <class T>
requires(std::is_same_v<T, M::OpenCvFisheye> || std::is_same_v<T, M::SimpleRadialFisheye> ||
         std::is_same_v<T, M::RadialFisheye>) inline Vec2 distort(const T& m, const Vec2& p) {
  const double r = std::sqrt(p[0] * p[0] + p[1] * p[1]);
  // Near the axis the ratio tends to 1 while the division tends to 0/0, so the point passes
  // through unchanged.
  if (r < kOnAxisEpsilon) return p;
  return scale(fisheye_poly(m, kernels::lens_angle::atan_nonnegative(r)) / r, p);
}
inline Vec2 distort(const M::EquidistantFisheye&, const Vec2& p) {
  const double r = std::sqrt(p[0] * p[0] + p[1] * p[1]);
  if (r < kOnAxisEpsilon) return p;
  return scale(kernels::lens_angle::atan_nonnegative(r) / r, p);
}
template <class T>
requires(std::is_same_v<T, M::ThinPrismFisheye> || std::is_same_v<T, M::RadTanThinPrismFisheye>) inline Vec2
    distort(const T& m, const Vec2& p) {
  const double r = std::sqrt(p[0] * p[0] + p[1] * p[1]);
  if (r < kOnAxisEpsilon) return p;
  // First to equidistant scale, then through the prism map. That map also shifts points sideways,
  // so it needs both coordinates and cannot be folded into one radial factor.
  const double s = kernels::lens_angle::atan_nonnegative(r) / r;
  return thin_prism(m, s * p[0], s * p[1]);
}
inline Vec2 distort(const M::OrvaneFisheye& m, const Vec2& p) {
  return kernels::orvane_fisheye::distort_orvane_fisheye(m.coefficients, p[0], p[1], m.theta_max);
}
inline Vec2 distort(const M::OrvanePinhole& m, const Vec2& p) {
  const double r = std::sqrt(p[0] * p[0] + p[1] * p[1]);
  // Without an active spline the lens is the identity. Otherwise Δ is added to the radius: r = 0.5
  // with Δ = 0.05 scales the point by 0.55 / 0.5 = 1.1.
  if (!active(m) || r < kOnAxisEpsilon) return p;
  return scale((r + bspline::delta(m.coefficients, m.rho_max, r)) / r, p);
}

// ---- forward_projection_invertible -------------------------------------------------------------------

// ---- d(xd, yd)/d(x, y) of the perspective models, {∂xd/∂x, ∂xd/∂y, ∂yd/∂x, ∂yd/∂y} -----------------

// The radial-tangential family, s the radial factor and sp = ds/d(r²).
inline std::array<double, 4> radial_tangential_jacobian(double x, double y, double s, double sp, double p1,
                                                        double p2) {
  // ∂xd/∂y and ∂yd/∂x are the same expression, so it is computed once. Check by hand: x = 1, y =
  // 0, k1 = 0.1 alone gives s = 1.1, sp = 0.1 and {1.3, 0, 0, 1.1}; 1.3 is 1 + 3·k1·r², the slope
  // of the radial map.
  const double cross = 2.0 * x * y * sp + 2.0 * p1 * x + 2.0 * p2 * y;
  return {s + 2.0 * x * x * sp + 2.0 * p1 * y + 6.0 * p2 * x, cross, cross,
          s + 2.0 * y * y * sp + 6.0 * p1 * y + 2.0 * p2 * x};
}

inline std::array<double, 4> distortion_jacobian(const M::SimpleRadial& m, double x, double y) {
  // sp is the derivative in r², not in r, hence plain k1; the factors 2x and 2y of the chain rule
  // are applied inside radial_tangential_jacobian.
  return radial_tangential_jacobian(x, y, 1.0 + m.k1 * (x * x + y * y), m.k1, 0.0, 0.0);
}
inline std::array<double, 4> distortion_jacobian(const M::Radial& m, double x, double y) {
  const double r2 = x * x + y * y;
  return radial_tangential_jacobian(x, y, 1.0 + r2 * (m.k1 + m.k2 * r2), m.k1 + 2.0 * m.k2 * r2, 0.0, 0.0);
}
inline std::array<double, 4> distortion_jacobian(const M::OpenCv& m, double x, double y) {
  const double r2 = x * x + y * y;
  return radial_tangential_jacobian(x, y, 1.0 + r2 * (m.k1 + m.k2 * r2), m.k1 + 2.0 * m.k2 * r2, m.p1, m.p2);
}
inline std::array<double, 4> distortion_jacobian(const M::FullOpenCv& m, double x, double y) {
  const double r2 = x * x + y * y;
  const double num = 1.0 + r2 * (m.k1 + r2 * (m.k2 + r2 * m.k3));
  const double den = 1.0 + r2 * (m.k4 + r2 * (m.k5 + r2 * m.k6));
  // dnum and dden are derivatives in r² as well, joined by the quotient rule below.
  const double dnum = m.k1 + r2 * (2.0 * m.k2 + r2 * 3.0 * m.k3);
  const double dden = m.k4 + r2 * (2.0 * m.k5 + r2 * 3.0 * m.k6);
  return radial_tangential_jacobian(x, y, num / den, (dnum * den - num * dden) / (den * den), m.p1, m.p2);
}
// The spline pinhole's Jacobian at (x, y) of radius r > 0 from Δ(r) and Δ'(r).
inline std::array<double, 4> spline_radial_jacobian(double x, double y, double r, const bspline::DeltaAndDeriv& d) {
  // g is the stretch across the radius and q is g'(r) / r, so along the radius the stretch is g +
  // r²·q = 1 + Δ'(r). With r = 0.5, Δ = 0.05, Δ' = 0.2: g = 1.1, q = 0.05 / 0.125 = 0.4, and 1.1 +
  // 0.25·0.4 = 1.2.
  const double g = (r + d.delta) / r;
  const double q = (d.deriv * r - d.delta) / (r * r * r);
  return {g + x * x * q, x * y * q, x * y * q, g + y * y * q};
}
inline std::array<double, 4> distortion_jacobian(const M::OrvanePinhole& m, double x, double y) {
  const double r = std::sqrt(x * x + y * y);
  // distort returns its input unchanged this close to the axis, so the matching derivative is the
  // identity; it also keeps r³ out of the divisor.
  if (r < kOnAxisEpsilon) return {1.0, 0.0, 0.0, 1.0};
  return spline_radial_jacobian(x, y, r, bspline::delta_and_deriv(m.coefficients, m.rho_max, r));
}

// ---- forward_projection_invertible -------------------------------------------------------------------

// The OPENCV family: a positive radial factor 1 + k1r² + k2r⁴ and a positive determinant of the exact
// derivative of `distort`.
template <class T>
inline bool opencv_invertible(const T& m, const Vec2& p) {
  // The determinant alone is not enough, since two negative stretches multiply to a positive one.
  // With k1 = −1 alone at (√2, 0) the factor is −1 and the Jacobian's diagonal is −5 and −1:
  // determinant 5, yet the point has been mirrored through the centre. distort_ray carries the
  // same two tests inline, so both places must change together.
  const double r2 = p[0] * p[0] + p[1] * p[1];
  if (1.0 + r2 * (m.k1 + m.k2 * r2) <= 0.0) return false;
  const auto j = distortion_jacobian(m, p[0], p[1]);
  return j[0] * j[3] > j[1] * j[2];
}

// The fallback for types with no overload of their own; an exact non-template overload wins over
// it. A new perspective model that can fold needs its own overload, or it will be accepted
// everywhere without a word. The polynomial fisheyes land here too, and distort_ray tests their
// distorted angle itself.
template <class T>
inline bool forward_projection_invertible(const T&, const Vec2&) {
  return true;
}
inline bool forward_projection_invertible(const M::SimpleRadial& m, const Vec2& p) {
  const double r2 = p[0] * p[0] + p[1] * p[1];
  // The first term keeps the point on its own side of the centre, the second is the slope of r +
  // k1·r³. For k1 = −0.2, r² = 1 gives 0.8 and 0.4 and passes; r² = 2 gives 0.6 and −0.2 and
  // fails, because the radius has begun to shrink again.
  return 1.0 + m.k1 * r2 > 0.0 && 1.0 + 3.0 * m.k1 * r2 > 0.0;
}
inline bool forward_projection_invertible(const M::Radial& m, const Vec2& p) {
  const double r2 = p[0] * p[0] + p[1] * p[1];
  const double r4 = r2 * r2;
  // The same pair for r + k1·r³ + k2·r⁵, whose derivative brings the factors 3 and 5.
  return 1.0 + m.k1 * r2 + m.k2 * r4 > 0.0 && 1.0 + 3.0 * m.k1 * r2 + 5.0 * m.k2 * r4 > 0.0;
}
inline bool forward_projection_invertible(const M::OpenCv& m, const Vec2& p) {
  return opencv_invertible(m, p);
}
inline bool forward_projection_invertible(const M::FullOpenCv& m, const Vec2& p) {
  return opencv_invertible(m, p);
}
inline bool forward_projection_invertible(const M::OrvanePinhole& m, const Vec2& p) {
  const double r = std::sqrt(p[0] * p[0] + p[1] * p[1]);
  if (!active(m) || r < kOnAxisEpsilon) return true;
  // Tests the sign of the distorted radius, the same condition spline_pinhole_distort_ray applies
  // to rd.
  return r + bspline::delta(m.coefficients, m.rho_max, r) > 0.0;
}

// The radial factor s of the radial-tangential family at r², ds/d(r²), and the tangential terms.
struct RadialTangential {
  double s, sp, p1, p2;
};
inline RadialTangential radial_tangential(const M::SimpleRadial& m, double r2) {
  return {1.0 + m.k1 * r2, m.k1, 0.0, 0.0};
}
inline RadialTangential radial_tangential(const M::Radial& m, double r2) {
  return {1.0 + r2 * (m.k1 + m.k2 * r2), m.k1 + 2.0 * m.k2 * r2, 0.0, 0.0};
}
inline RadialTangential radial_tangential(const M::OpenCv& m, double r2) {
  return {1.0 + r2 * (m.k1 + m.k2 * r2), m.k1 + 2.0 * m.k2 * r2, m.p1, m.p2};
}
// Keeps num / den equal to full_opencv_factor at the same r2, and returns its slope from the same
// four polynomials.
inline RadialTangential radial_tangential(const M::FullOpenCv& m, double r2) {
  const double num = 1.0 + r2 * (m.k1 + r2 * (m.k2 + r2 * m.k3));
  const double den = 1.0 + r2 * (m.k4 + r2 * (m.k5 + r2 * m.k6));
  const double dnum = m.k1 + r2 * (2.0 * m.k2 + r2 * 3.0 * m.k3);
  const double dden = m.k4 + r2 * (2.0 * m.k5 + r2 * 3.0 * m.k6);
  return {num / den, (dnum * den - num * dden) / (den * den), m.p1, m.p2};
}

// ---- distort_ray -------------------------------------------------------------------------------------

// The active spline pinhole's distort_ray with Δ(r) from `delta_at`: its invertibility test and its
// distortion share one spline evaluation.
template <class DeltaAt>
inline std::optional<Vec2> spline_pinhole_distort_ray(const Vec3& ray, const DeltaAt& delta_at) {
  const double X = ray[0], Y = ray[1], Z = ray[2];
  // Must come before the division: Z = 0 has no plane point, and a ray with Z > 0 points behind
  // the camera but would still divide to a plausible one.
  if (Z >= 0.0) return std::nullopt;
  // Canonical to image axes: depth is −Z, and Y changes sign because image y runs down. The ray
  // (1, 2, −4) becomes (0.25, −0.5).
  const Vec2 p{X / -Z, -Y / -Z};
  const double r = std::sqrt(p[0] * p[0] + p[1] * p[1]);
  if (r < kOnAxisEpsilon) return p;
  const double rd = r + delta_at(r);
  // Written as a negated comparison so that a NaN radius is refused along with zero and negative
  // ones.
  if (!(rd > 0.0)) return std::nullopt;
  return scale(rd / r, p);
}

template <class T>
inline std::optional<Vec2> distort_ray(const T& m, const Vec3& ray) {
  const double X = ray[0], Y = ray[1], Z = ray[2];
  if constexpr (std::is_same_v<T, M::OrvanePinhole>) {
    // An inactive spline is the simple pinhole, bit for bit (its batch form is that model's).
    if (!active(m)) return distort_ray(M::SimplePinhole{m.f, m.cx, m.cy}, ray);
    // Reached with the spline active, which spline_pinhole_distort_ray takes for granted and does
    // not check.
    return spline_pinhole_distort_ray(ray, [&](double r) { return bspline::delta(m.coefficients, m.rho_max, r); });
  } else if constexpr (std::is_same_v<T, M::OpenCv> || std::is_same_v<T, M::FullOpenCv>) {
    // The invertibility test and the distortion share one radial evaluation.
    if (Z >= 0.0) return std::nullopt;
    const Vec2 p{X / -Z, -Y / -Z};
    const double r2 = p[0] * p[0] + p[1] * p[1];
    // The tests of opencv_invertible in the same order, written out so that c can also feed the
    // distortion below.
    if (1.0 + r2 * (m.k1 + m.k2 * r2) <= 0.0) return std::nullopt;
    const RadialTangential c = radial_tangential(m, r2);
    const auto j = radial_tangential_jacobian(p[0], p[1], c.s, c.sp, c.p1, c.p2);
    // The negation refuses a NaN determinant, as the plain comparison in opencv_invertible does by
    // returning false.
    if (!(j[0] * j[3] > j[1] * j[2])) return std::nullopt;
    return opencv_terms(p[0], p[1], c.s, c.p1, c.p2);
  } else if constexpr (kPerspective<T>) {
    if (Z >= 0.0) return std::nullopt;
    const Vec2 p{X / -Z, -Y / -Z};
    if (!forward_projection_invertible(m, p)) return std::nullopt;
    return distort(m, p);
  } else if constexpr (std::is_same_v<T, M::Equirectangular>) {
    // The latitude asin(−Y / |ray|) as the arctangent of −Y over the horizontal length, which rounds
    // better near the poles; both arctangents in plain IEEE steps that the lane form repeats.
    const double h = std::sqrt(X * X + Z * Z);
    // Longitude is measured from −Z towards X, and latitude grows downwards because −Y goes in. No
    // direction is refused here; undistort_to_ray undoes the pair with sines and cosines.
    return Vec2{kernels::lens_angle::full_atan2(X, -Z), kernels::lens_angle::latitude(-Y, h)};
  } else if constexpr (std::is_same_v<T, M::OrvaneFisheye>) {
    // An inactive spline is the equidistant fisheye, bit for bit (its batch form is that model's).
    if (!active(m)) return distort_ray(M::EquidistantFisheye{m.f, m.cx, m.cy}, ray);
    // Y and Z change sign on the way in: the kernel is given the ray with y down and z forward.
    return kernels::orvane_fisheye::distort_ray_orvane_fisheye(m.coefficients, X, -Y, -Z, m.theta_max);
  } else {
    const double rho = std::sqrt(X * X + Y * Y);
    // On the axis there is no direction to scale along, so the image centre is returned before 1 /
    // rho is formed.
    if (rho < kOnAxisEpsilon) return Vec2{0.0, 0.0};
    // 1 / rho beside the angle's arithmetic rather than after it: one division for both components,
    // off the lane forms' longest dependency chain.
    const double inv_rho = 1.0 / rho;
    // The angle comes from rho and −Z themselves, with no division by depth here, so rays with Z
    // >= 0 are not turned away as they are in the perspective branches.
    const double theta = kernels::lens_angle::angle_from_axis(rho, -Z);
    if constexpr (std::is_same_v<T, M::EquidistantFisheye>) {
      const double s = theta * inv_rho;
      return Vec2{s * X, s * -Y};
    } else if constexpr (std::is_same_v<T, M::ThinPrismFisheye> ||
                         std::is_same_v<T, M::RadTanThinPrismFisheye>) {
      const double s = theta * inv_rho;
      return thin_prism(m, s * X, s * -Y);
    } else {
      const double td = fisheye_poly(m, theta);
      // A zero result is right at theta = 0, hence the first condition. For theta = 2 and k1 =
      // −0.3 alone, td = 2·(1 − 1.2) = −0.4: the point would land on the opposite side of the
      // centre, so the ray is refused.
      if (theta > 0.0 && td <= 0.0) return std::nullopt;  // the polynomial has folded back
      const double s = td * inv_rho;
      return Vec2{s * X, s * -Y};
    }
  }
}

// ---- undistort ---------------------------------------------------------------------------------------

template <class T>
inline Vec2 undistort_fixed_point(const T& m, const Vec2& d) {
  // Starts at the distorted point and adds the remaining error each round. For SimpleRadial with
  // k1 = 0.1 and d = (1.1, 0), the first pass maps 1.1 to 1.2331 and moves x to 0.9669, on the way
  // to 1.
  double x = d[0], y = d[1];
  for (int i = 0; i < 100; ++i) {
    const Vec2 f = distort(m, {x, y});
    const double ex = d[0] - f[0], ey = d[1] - f[1];
    x += ex;
    y += ey;
    // Checked after the correction is applied, so the returned point includes the last step. After
    // 100 rounds the current point is returned with no sign that the tolerance was missed.
    if (std::abs(ex) + std::abs(ey) < 1e-10) break;
  }
  return {x, y};
}

// The perspective lenses: damped Newton steps on the 2-D map from (xd, yd), with the exact derivative,
// which converge in a few steps where the fixed-point iteration crawls or runs away (a lens map steeper
// than 2). Every iterate keeps a positive determinant and the answer must pass the invertibility test;
// when Newton finds none the fixed-point iteration's last point stands in.
template <class T>
inline Vec2 undistort_newton(const T& m, const Vec2& d) {
  // The map and its derivative from one evaluation of the radial factor.
  struct Eval {
    double rx, ry;  // residual
    std::array<double, 4> j;
  };
  auto eval = [&](double x, double y) {
    // One radial evaluation supplies both residual and Jacobian, so T needs a radial_tangential
    // overload; the spline pinhole has none and is inverted by its own undistort.
    const RadialTangential c = radial_tangential(m, x * x + y * y);
    const Vec2 f = opencv_terms(x, y, c.s, c.p1, c.p2);
    return Eval{f[0] - d[0], f[1] - d[1], radial_tangential_jacobian(x, y, c.s, c.sp, c.p1, c.p2)};
  };
  double x = d[0], y = d[1];
  Eval e = eval(x, y);
  for (int iter = 0; iter < 100; ++iter) {
    const auto& j = e.j;
    const double det = j[0] * j[3] - j[1] * j[2];
    // Has to precede the division by det; the negated form also stops on NaN.
    if (!(det > 0.0)) break;  // the map folds here: no answer along this path
    // The 2×2 system solved by Cramer's rule; the step is subtracted below. With j = {1.3, 0, 0,
    // 1.1} and residual (0.13, 0), det = 1.43 and dx = 1.1·0.13 / 1.43 = 0.1.
    const double dx = (j[3] * e.rx - j[1] * e.ry) / det, dy = (j[0] * e.ry - j[2] * e.rx) / det;
    if (std::abs(e.rx) + std::abs(e.ry) < 1e-10) {
      // Within the tolerance: one more full step takes the point to rounding level.
      const Vec2 p{x - dx, y - dy};
      if (forward_projection_invertible(m, p)) return p;
      break;
    }
    // Halve the step until the residual drops; the accepted point's evaluation carries over.
    const double norm2 = e.rx * e.rx + e.ry * e.ry;
    double lambda = 1.0;
    bool accepted = false;
    // Tries lambda = 1, 1/2, down to 1/1024. A trial that yields NaN fails the comparison and is
    // simply halved again.
    for (int trial = 0; trial < 11 && !accepted; ++trial, lambda *= 0.5) {
      const double tx = x - lambda * dx, ty = y - lambda * dy;
      const Eval t = eval(tx, ty);
      if (t.rx * t.rx + t.ry * t.ry < norm2) {
        x = tx;
        y = ty;
        e = t;
        accepted = true;
      }
    }
    // Eleven refusals mean no step along this direction lowers the residual, so further rounds
    // would repeat the same trials.
    if (!accepted) break;
  }
  // Begins again from d and not from Newton's last point; its result is not put through the
  // invertibility test.
  return undistort_fixed_point(m, d);
}

// d / rho is the direction and tan(theta) the length on the plane, so callers must have ruled out
// rho near zero. A plane point exists just for angles below a quarter turn; undistort_to_ray uses
// sine and cosine for these lenses and is not bound by that.
inline Vec2 tan_scaled(const Vec2& d, double theta, double rho) { return scale(std::tan(theta) / rho, d); }

inline Vec2 undistort(const M::Pinhole&, const Vec2& d) { return d; }
inline Vec2 undistort(const M::SimplePinhole&, const Vec2& d) { return d; }
inline Vec2 undistort(const M::Equirectangular&, const Vec2& d) { return d; }
inline Vec2 undistort(const M::SimpleRadial& m, const Vec2& d) { return undistort_newton(m, d); }
inline Vec2 undistort(const M::Radial& m, const Vec2& d) { return undistort_newton(m, d); }
inline Vec2 undistort(const M::OpenCv& m, const Vec2& d) { return undistort_newton(m, d); }
inline Vec2 undistort(const M::FullOpenCv& m, const Vec2& d) { return undistort_newton(m, d); }

inline kernels::equidistant::ThetaRecovery recover_theta(const M::OpenCvFisheye& m, double rho) {
  return kernels::equidistant::recover_theta_equidistant(rho, m.k1, m.k2, m.k3, m.k4);
}
inline kernels::equidistant::ThetaRecovery recover_theta(const M::SimpleRadialFisheye& m, double rho) {
  return kernels::equidistant::recover_theta_equidistant(rho, m.k1, 0.0, 0.0, 0.0);
}
inline kernels::equidistant::ThetaRecovery recover_theta(const M::RadialFisheye& m, double rho) {
  return kernels::equidistant::recover_theta_equidistant(rho, m.k1, m.k2, 0.0, 0.0);
}

template <class T>
requires(std::is_same_v<T, M::OpenCvFisheye> || std::is_same_v<T, M::SimpleRadialFisheye> ||
         std::is_same_v<T, M::RadialFisheye>) inline Vec2 undistort(const T& m, const Vec2& d) {
  const double rho = std::sqrt(d[0] * d[0] + d[1] * d[1]);
  if (rho < kOnAxisEpsilon) return d;
  return tan_scaled(d, recover_theta(m, rho).theta, rho);
}
inline Vec2 undistort(const M::EquidistantFisheye&, const Vec2& d) {
  const double rho = std::sqrt(d[0] * d[0] + d[1] * d[1]);
  if (rho < kOnAxisEpsilon) return d;
  // For this lens the distorted radius is the angle, hence rho in both places.
  return tan_scaled(d, rho, rho);
}
inline Vec2 undistort(const M::ThinPrismFisheye& m, const Vec2& d) {
  return kernels::thin_prism::undistort_thin_prism_fisheye(d[0], d[1], m.k1, m.k2, m.p1, m.p2, m.k3, m.k4,
                                                           m.sx1, m.sy1);
}
// Undoes the prism map alone and stops at equidistant scale: the length of the result is the angle
// from the axis. undistort_to_ray starts from this, so it needs no tangent.
inline Vec2 recover_equidistant(const M::ThinPrismFisheye& m, const Vec2& d) {
  return kernels::thin_prism::recover_equidistant_thin_prism(d[0], d[1], m.k1, m.k2, m.p1, m.p2, m.k3, m.k4,
                                                             m.sx1, m.sy1);
}
inline Vec2 recover_equidistant(const M::RadTanThinPrismFisheye& m, const Vec2& d) {
  return kernels::rad_tan::recover_equidistant_rad_tan_thin_prism(d[0], d[1], m.k0, m.k1, m.k2, m.k3, m.k4,
                                                                  m.k5, m.p0, m.p1, m.s0, m.s1, m.s2, m.s3);
}
inline Vec2 undistort(const M::RadTanThinPrismFisheye& m, const Vec2& d) {
  const double rho = std::sqrt(d[0] * d[0] + d[1] * d[1]);
  if (rho < kOnAxisEpsilon) return d;
  const Vec2 uv = recover_equidistant(m, d);
  const double theta = std::sqrt(uv[0] * uv[0] + uv[1] * uv[1]);
  // tan(theta) / theta tends to 1 here, so the equidistant and the plane point coincide and the
  // division is skipped.
  if (theta < kOnAxisEpsilon) return uv;
  return scale(std::tan(theta) / theta, uv);
}
inline Vec2 undistort(const M::OrvaneFisheye& m, const Vec2& d) {
  const double rho = std::sqrt(d[0] * d[0] + d[1] * d[1]);
  if (rho < kOnAxisEpsilon) return d;
  if (!active(m)) return tan_scaled(d, rho, rho);
  const double theta = kernels::orvane_fisheye::recover_radial_bspline(m.coefficients, rho, m.theta_max).x;
  return tan_scaled(d, theta, rho);
}
inline Vec2 undistort(const M::OrvanePinhole& m, const Vec2& d) {
  const double rho = std::sqrt(d[0] * d[0] + d[1] * d[1]);
  if (!active(m) || rho < kOnAxisEpsilon) return d;
  // Borrows the fisheye's radial solver with rho_max as the bound; rec.x is then an undistorted
  // plane radius, not an angle, and so no tangent follows.
  const auto rec = kernels::orvane_fisheye::recover_radial_bspline(m.coefficients, rho, m.rho_max);
  // When the solver reports no solution the distorted point itself is the answer, and the caller
  // is not told.
  if (!rec.ok) return d;
  return scale(rec.x / rho, d);
}

// ---- undistort_to_ray --------------------------------------------------------------------------------

// Vision ray (X right, Y down, Z forward) to canonical (X right, Y up, looking along −Z).
inline Vec3 to_canonical(const Vec3& v) { return {v[0], -v[1], -v[2]}; }
inline constexpr Vec3 kOnAxisRay{0.0, 0.0, -1.0};

// rho must be the length of d and not zero; then sin² + cos² makes the result a unit vector. For d
// = (0.5, 0) and theta = rho = 0.5 it is about (0.479, 0, −0.878). Past a quarter turn the cosine
// turns negative and the ray points backwards, as a wide lens needs.
inline Vec3 angle_ray(const Vec2& d, double theta, double rho) {
  const double s = std::sin(theta);
  return {s * d[0] / rho, -(s * d[1] / rho), -std::cos(theta)};
}
// The same by lens_sincos, whose four-lane form gives these bits.
inline Vec3 lens_angle_ray(const Vec2& d, double theta, double rho) {
  const auto sc = kernels::lens_sincos::sin_cos(theta);
  return {sc.s * d[0] / rho, -(sc.s * d[1] / rho), -sc.c};
}

template <class T>
inline Vec3 undistort_to_ray(const T& m, const Vec2& d) {
  if constexpr (std::is_same_v<T, M::OrvaneFisheye>) {
    // An inactive spline is the equidistant fisheye, bit for bit.
    if (!active(m)) return undistort_to_ray(M::EquidistantFisheye{m.f, m.cx, m.cy}, d);
  }
  if constexpr (kPerspective<T>) {
    const Vec2 p = undistort(m, d);
    // The length of (x, y, 1). For p = (0.75, 0) it is 1.25 and the ray is (0.6, 0, −0.8).
    const double n = std::sqrt(p[0] * p[0] + p[1] * p[1] + 1.0);
    return {p[0] / n, -(p[1] / n), -1.0 / n};
  } else if constexpr (std::is_same_v<T, M::Equirectangular>) {
    const auto lon = kernels::lens_sincos::sin_cos(d[0]), lat = kernels::lens_sincos::sin_cos(d[1]);
    // The inverse of distort_ray's longitude and latitude, of unit length by construction: (0, 0)
    // gives (0, 0, −1), and a positive latitude gives a negative Y.
    return {lat.c * lon.s, -lat.s, -(lat.c * lon.c)};
  } else if constexpr (std::is_same_v<T, M::OpenCvFisheye>) {
    return to_canonical(kernels::equidistant::equidistant_fisheye_to_ray(d[0], d[1], m.k1, m.k2, m.k3, m.k4));
  } else if constexpr (std::is_same_v<T, M::RadialFisheye>) {
    // SimpleRadialFisheye is not merged in here with k2 = 0, because it takes its own branch below
    // without the wide-angle blend.
    return to_canonical(kernels::equidistant::equidistant_fisheye_to_ray(d[0], d[1], m.k1, m.k2, 0.0, 0.0));
  } else {
    const double rho = std::sqrt(d[0] * d[0] + d[1] * d[1]);
    if (rho < kOnAxisEpsilon) return kOnAxisRay;
    if constexpr (std::is_same_v<T, M::SimpleRadialFisheye>) {
      // Starts as the equidistant answer, which stays if k1 is exactly zero or the solver reports
      // failure.
      double theta = rho;
      if (m.k1 != 0.0) {
        const auto rec = recover_theta(m, rho);
        if (rec.ok) theta = rec.theta;
      }
      return lens_angle_ray(d, theta, rho);  // no wide-angle blend for this model
    } else if constexpr (std::is_same_v<T, M::EquidistantFisheye>) {
      return lens_angle_ray(d, rho, rho);
    } else if constexpr (std::is_same_v<T, M::OrvaneFisheye>) {
      const auto rec = kernels::orvane_fisheye::recover_radial_bspline(m.coefficients, rho, m.theta_max);
      // A failed solve falls back to the equidistant angle. This goes through std::sin and
      // std::cos by way of angle_ray; swapping in lens_angle_ray could change the last bits.
      return angle_ray(d, rec.ok ? rec.x : rho, rho);
    } else {  // thin-prism fisheyes
      const Vec2 uv = recover_equidistant(m, d);
      const double theta = std::sqrt(uv[0] * uv[0] + uv[1] * uv[1]);
      // Held with y down and z forward until to_canonical at the end; this starting value is the
      // axis itself and stands when theta is too small to divide by.
      Vec3 p{0.0, 0.0, 1.0};
      if (!(theta < kOnAxisEpsilon)) {
        const auto sc = kernels::lens_sincos::sin_cos(theta);
        p = {sc.s * uv[0] / theta, sc.s * uv[1] / theta, sc.c};
      }
      // Past a quarter turn of distorted radius the solved ray blends towards the equidistant one, as for
      // the polynomial fisheyes, whether or not the solve met its residual there.
      return to_canonical(kernels::equidistant::wide_angle_blend(p, d[0], d[1], rho));
    }
  }
}

// ---- has_distortion ----------------------------------------------------------------------------------

inline bool counts(double c) { return std::abs(c) > 1e-12; }
// True if at least one coefficient exceeds 1e-12 in size, so 1e-13 is treated as absent. This
// governs the has_distortion answer alone: distort still applies such a coefficient.
template <class... C>
inline bool any_counts(C... c) {
  return (counts(c) || ...);
}

inline bool has_distortion(const M::Pinhole&) { return false; }
inline bool has_distortion(const M::SimplePinhole&) { return false; }
inline bool has_distortion(const M::Equirectangular&) { return false; }
// False although distort is not the identity here: the arctangent is the projection itself, and
// there are no coefficients on top of it.
inline bool has_distortion(const M::EquidistantFisheye&) { return false; }
inline bool has_distortion(const M::SimpleRadial& m) { return counts(m.k1); }
inline bool has_distortion(const M::SimpleRadialFisheye& m) { return counts(m.k1); }
inline bool has_distortion(const M::Radial& m) { return any_counts(m.k1, m.k2); }
inline bool has_distortion(const M::RadialFisheye& m) { return any_counts(m.k1, m.k2); }
inline bool has_distortion(const M::OpenCv& m) { return any_counts(m.k1, m.k2, m.p1, m.p2); }
inline bool has_distortion(const M::OpenCvFisheye& m) { return any_counts(m.k1, m.k2, m.k3, m.k4); }
inline bool has_distortion(const M::ThinPrismFisheye& m) {
  return any_counts(m.k1, m.k2, m.p1, m.p2, m.k3, m.k4, m.sx1, m.sy1);
}
inline bool has_distortion(const M::FullOpenCv& m) {
  return any_counts(m.k1, m.k2, m.p1, m.p2, m.k3, m.k4, m.k5, m.k6);
}
inline bool has_distortion(const M::RadTanThinPrismFisheye& m) {
  return any_counts(m.k0, m.k1, m.k2, m.k3, m.k4, m.k5, m.p0, m.p1, m.s0, m.s1, m.s2, m.s3);
}
template <class T>
requires(std::is_same_v<T, M::OrvaneFisheye> ||
         std::is_same_v<T, M::OrvanePinhole>) inline bool has_distortion(const T& m) {
  // The coefficients may be non-zero while the spline is inactive, and distort ignores them then,
  // so this test comes first.
  if (!active(m)) return false;
  // counts is passed by name as a function, so adding an overload of it would make this call
  // ambiguous.
  return std::any_of(m.coefficients.begin(), m.coefficients.end(), counts);
}

}  // namespace orvane_core::camera::distortion::ops
