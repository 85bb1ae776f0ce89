/*
 * Converts batches of rays to pixels and of pixels to rays, four at a time on AVX2. The public
 * entry points offer a batch to lane_spline first, then check the CPU and visit the concrete
 * model, and their boolean answer says whether a lane form did the work. Going to pixels, a ray
 * passes through the lens step and the focal scaling, and one without a pixel is stored as a NaN
 * pair. Going to rays, the perspective lenses with distortion are inverted by a damped Newton
 * solve built on the same distortion terms and Jacobian, and the other models go to
 * lane_fisheye_rays. Elements left over after the last full group of four take the scalar
 * projection_ops path.
 */
#include "orvane_core/camera/lane_projection.hpp"

#include <immintrin.h>

#include <limits>
#include <type_traits>
#include <variant>

#include "orvane_core/camera/lane_arith.hpp"
#include "orvane_core/camera/lane_equirectangular.hpp"
#include "orvane_core/camera/lane_fisheye_rays.hpp"
#include "orvane_core/camera/lane_prism_maps.hpp"
#include "orvane_core/camera/lane_spline.hpp"
#include "orvane_core/camera/projection_ops.hpp"
#include "orvane_core_base/numeric/simd.hpp"

namespace orvane_core::camera::lane_projection {

namespace {

using M = intrinsics::CameraModel;
using namespace lane_arith;

template <class T>
inline constexpr bool kPerspectiveLanes = std::is_same_v<T, M::Pinhole> || std::is_same_v<T, M::SimplePinhole> ||
                                          std::is_same_v<T, M::SimpleRadial> || std::is_same_v<T, M::Radial> ||
                                          std::is_same_v<T, M::OpenCv> || std::is_same_v<T, M::FullOpenCv>;
// Membership here selects the fisheye stages in rays_to_pixels_avx2. The models outside it and
// outside the perspective list never reach those stages, since fisheye_radial's last branch reads
// k1 without checking that it exists.
template <class T>
inline constexpr bool kFisheyeLanes = std::is_same_v<T, M::OpenCvFisheye> || std::is_same_v<T, M::SimpleRadialFisheye> ||
                                      std::is_same_v<T, M::RadialFisheye> || std::is_same_v<T, M::EquidistantFisheye> ||
                                      std::is_same_v<T, M::ThinPrismFisheye> ||
                                      std::is_same_v<T, M::RadTanThinPrismFisheye>;
// The fisheyes whose polynomial can fold back, leaving rays without a pixel.
template <class T>
inline constexpr bool kFolds =
    std::is_same_v<T, M::OpenCvFisheye> || std::is_same_v<T, M::SimpleRadialFisheye> ||
    std::is_same_v<T, M::RadialFisheye>;
template <class T>
inline constexpr bool kLanes = kPerspectiveLanes<T> || kFisheyeLanes<T> || std::is_same_v<T, M::Equirectangular>;

// The radial-tangential family as radial_tangential() gives it: the radial factor s at r² and ds/d(r²);
// SIMPLE_RADIAL and RADIAL have no tangential terms.
template <class T>
__attribute__((target("avx2"), always_inline)) inline void radial_factor(const T& m, D4 r2, D4& s, D4& sp) {
  // Both outputs are functions of r², not r, so the Jacobian multiplies sp by 2x or 2y. With k1 =
  // 0.1, k2 = 0.01 and r² = 2, the last branch gives s = 1 + 2·(0.1 + 0.02) = 1.24 and sp = 0.1 +
  // 0.04 = 0.14.
  const D4 one = all(1.0), k1 = all(m.k1);
  if constexpr (std::is_same_v<T, M::SimpleRadial>) {
    s = one + k1 * r2;
    sp = k1;
  } else if constexpr (std::is_same_v<T, M::FullOpenCv>) {
    const D4 k2 = all(m.k2), k3 = all(m.k3), k4 = all(m.k4), k5 = all(m.k5), k6 = all(m.k6), three = all(3.0);
    const D4 num = one + r2 * (k1 + r2 * (k2 + r2 * k3));
    const D4 den = one + r2 * (k4 + r2 * (k5 + r2 * k6));
    // Term-by-term derivatives of num and den with respect to r², combined by the quotient rule
    // for sp.
    const D4 dnum = k1 + r2 * (all(2.0 * m.k2) + r2 * three * k3);
    const D4 dden = k4 + r2 * (all(2.0 * m.k5) + r2 * three * k6);
    s = num / den;
    sp = (dnum * den - num * dden) / (den * den);
  } else {
    const D4 k2 = all(m.k2);
    s = one + r2 * (k1 + k2 * r2);
    sp = k1 + all(2.0 * m.k2) * r2;
  }
}
// A model without the coefficient yields zero, which lets the same terms and Jacobian code serve
// the purely radial lenses.
template <class T>
inline constexpr double tangential_1(const T& m) {
  if constexpr (requires { m.p1; }) return m.p1;
  return 0.0;
}
template <class T>
inline constexpr double tangential_2(const T& m) {
  if constexpr (requires { m.p2; }) return m.p2;
  return 0.0;
}
// radial_tangential_jacobian: {j0, cross, cross, j3}.
template <class T>
__attribute__((target("avx2"), always_inline)) inline void jacobian(const T& m, D4 x, D4 y, D4 s, D4 sp, D4& cross,
                                                                 D4& j0, D4& j3) {
  const double p1 = tangential_1(m), p2 = tangential_2(m);
  const D4 two = all(2.0), two_p1 = all(2.0 * p1), two_p2 = all(2.0 * p2);
  // One cross term is enough because the map's Jacobian is symmetric: ∂xd/∂y and ∂yd/∂x both come
  // to 2xy·sp + 2·p1·x + 2·p2·y. These formulas are the derivatives of the expressions in terms,
  // so a change to either needs the matching change in the other.
  cross = two * x * y * sp + two_p1 * x + two_p2 * y;
  j0 = s + two * x * x * sp + two_p1 * y + all(6.0 * p2) * x;
  j3 = s + two * y * y * sp + all(6.0 * p1) * y + two_p2 * x;
}
// opencv_terms.
template <class T>
__attribute__((target("avx2"), always_inline)) inline void terms(const T& m, D4 x, D4 y, D4 s, D4& xd, D4& yd) {
  const double p1 = tangential_1(m), p2 = tangential_2(m);
  const D4 two = all(2.0), two_p1 = all(2.0 * p1), two_p2 = all(2.0 * p2);
  const D4 r2 = x * x + y * y;
  xd = s * x + two_p1 * x * y + all(p2) * (r2 + two * x * x);
  yd = s * y + all(p1) * (r2 + two * y * y) + two_p2 * x * y;
}

// distort_ray's lens step on p = (x, y) after its Z < 0 test: the distorted point and the lanes that
// pass the model's invertibility test.
template <class T>
__attribute__((target("avx2"), always_inline)) inline __m256d lens(const T& m, D4 x, D4 y, D4& xd, D4& yd) {
  const D4 one = all(1.0), zero = all(0.0);
  // Without distortion nothing can fold, so all lanes pass and the caller's Z test alone decides.
  if constexpr (std::is_same_v<T, M::Pinhole> || std::is_same_v<T, M::SimplePinhole>) {
    xd = x;
    yd = y;
    return all_lanes();
  } else if constexpr (std::is_same_v<T, M::SimpleRadial>) {
    const D4 r2 = x * x + y * y;
    const D4 k1 = all(m.k1);
    // The factor must stay positive and so must 1 + 3·k1·r², the slope of r·(1 + k1·r²). With k1 =
    // -0.1 and r² = 4 the factor is still 0.6, but the slope is -0.2: the image radius is already
    // shrinking, and the lane is rejected.
    const __m256d ok = both(gt(one + k1 * r2, zero), gt(one + all(3.0 * m.k1) * r2, zero));
    const D4 s = one + k1 * r2;
    xd = s * x;
    yd = s * y;
    return ok;
  } else if constexpr (std::is_same_v<T, M::Radial>) {
    const D4 r2 = x * x + y * y;
    const D4 r4 = r2 * r2;
    const D4 k1 = all(m.k1), k2 = all(m.k2);
    // The second test is the slope of r·(1 + k1·r² + k2·r⁴) with respect to r, hence the factors 3
    // and 5.
    const __m256d ok = both(gt(one + k1 * r2 + k2 * r4, zero),
                            gt(one + all(3.0 * m.k1) * r2 + all(5.0 * m.k2) * r4, zero));
    const D4 s = one + r2 * (k1 + k2 * r2);
    xd = s * x;
    yd = s * y;
    return ok;
  } else {
    const D4 r2 = x * x + y * y;
    const D4 k1 = all(m.k1), k2 = all(m.k2);
    // This first test looks at k1 and k2 alone, for FullOpenCv too; the rational factor with its
    // other coefficients enters through the determinant test below.
    __m256d ok = not_le(one + r2 * (k1 + k2 * r2), zero);
    D4 s, sp;
    radial_factor(m, r2, s, sp);
    D4 cross, j0, j3;
    jacobian(m, x, y, s, sp, cross, j0, j3);
    // A positive determinant j0·j3 - cross² means that the map keeps its orientation at this
    // point. The distorted point is computed for rejected lanes as well, so callers must apply the
    // mask.
    ok = both(ok, gt(j0 * j3, cross * cross));
    terms(m, x, y, s, xd, yd);
    return ok;
  }
}

// distort_ray of the fisheye lenses in stages, which the block loop runs as separate passes. The angle
// from the axis, 1 / rho and the lanes on the axis:
struct FisheyeAngle {
  // On the axis inv_rho can be infinite, and whatever it produces is meaningless until
  // fisheye_point clears those lanes through on_axis.
  D4 theta, inv_rho;
  __m256d on_axis;
};
// Takes rho and theta already computed, for the block loop that spreads them over separate passes;
// the overload below works them out from the ray itself.
__attribute__((target("avx2"), always_inline)) inline FisheyeAngle fisheye_angle(D4 rho, D4 theta) {
  return {theta, all(1.0) / rho, lt(rho, all(kOnAxisEpsilon))};
}
__attribute__((target("avx2"), always_inline)) inline FisheyeAngle fisheye_angle(D4 X, D4 Y, D4 Z) {
  const D4 rho = sqrt(X * X + Y * Y);
  return fisheye_angle(rho, axis_angle(reduce_axis_angle_of_z(rho, Z)));
}
// The lens's radial polynomial, then the distorted point and the lanes that have one.
struct LensRadial {
  D4 u, v, q, g;  // (u, v) on the equidistant plane, q = u² + v², g the polynomial; or X, −Y, 1 / rho, td
  __m256d ok, on_axis;
};
template <class T>
__attribute__((target("avx2"), always_inline)) inline LensRadial fisheye_radial(const T& m, const FisheyeAngle& a, D4 X,
                                                                           D4 Y) {
  const D4 zero = all(0.0), one = all(1.0);
  const D4 theta = a.theta, inv_rho = a.inv_rho;
  // These defaults are what the polynomial fisheyes need, with only g left to fill. The other
  // lenses overwrite u and v, and the thin-prism ones q and g as well.
  LensRadial r{X, -Y, inv_rho, zero, all_lanes(), a.on_axis};
  if constexpr (std::is_same_v<T, M::EquidistantFisheye> || std::is_same_v<T, M::ThinPrismFisheye> ||
                std::is_same_v<T, M::RadTanThinPrismFisheye>) {
    // Scales (X, -Y) to length theta. For X = 3, Y = -4 and theta = 1, rho is 5 and s is 0.2,
    // giving u = 0.6 and v = 0.8, whose length is 1.
    const D4 s = theta * inv_rho;
    r.u = s * X;
    r.v = s * -Y;
    if constexpr (!std::is_same_v<T, M::EquidistantFisheye>) r.q = r.u * r.u + r.v * r.v;
    if constexpr (std::is_same_v<T, M::ThinPrismFisheye>) {
      r.g = r.q * (all(m.k1) + r.q * (all(m.k2) + r.q * (all(m.k3) + r.q * all(m.k4))));
    } else if constexpr (std::is_same_v<T, M::RadTanThinPrismFisheye>) {
      const D4 q = r.q;
      r.g = one + q * (all(m.k0) +
                       q * (all(m.k1) + q * (all(m.k2) + q * (all(m.k3) + q * (all(m.k4) + q * all(m.k5))))));
    }
  } else {
    // Coefficients that the model lacks stay zero, so one polynomial covers all three lenses.
    double k1 = m.k1, k2 = 0.0, k3 = 0.0, k4 = 0.0;
    if constexpr (requires { m.k2; }) k2 = m.k2;
    if constexpr (requires { m.k3; }) k3 = m.k3;
    if constexpr (requires { m.k4; }) k4 = m.k4;
    const D4 t2 = theta * theta;
    // The distorted angle td. With k1 = -0.5 alone and theta = 1.5 it is 1.5·(1 - 0.5·2.25) =
    // -0.1875, which the test below turns into a lane without a pixel. A theta of zero also gives
    // g = 0 but is no fold, hence the theta > 0 condition.
    r.g = theta * (one + t2 * (all(k1) + t2 * (all(k2) + t2 * (all(k3) + t2 * all(k4)))));
    // The polynomial folding back leaves no pixel.
    r.ok = _mm256_andnot_pd(both(gt(theta, zero), _mm256_cmp_pd(r.g.v, zero.v, _CMP_LE_OQ)), r.ok);
  }
  return r;
}
template <class T>
__attribute__((target("avx2"), always_inline)) inline __m256d fisheye_point(const T& m, const LensRadial& r,
                                                                            D4& xd, D4& yd) {
  const D4 u = r.u, v = r.v, q = r.q;
  if constexpr (std::is_same_v<T, M::EquidistantFisheye>) {
    xd = u;
    yd = v;
  } else if constexpr (std::is_same_v<T, M::ThinPrismFisheye>) {
    thin_prism_point(m, u, v, q, r.g, xd, yd);
  } else if constexpr (std::is_same_v<T, M::RadTanThinPrismFisheye>) {
    rad_tan_point(m, u, v, q, r.g, xd, yd);
  } else {
    const D4 s = r.g * q;  // td / rho
    xd = s * u;
    yd = s * v;
  }
  // Zero on the axis: the mask's complement keeps the other lanes' bits.
  xd = {but_not(xd.v, r.on_axis)};
  yd = {but_not(yd.v, r.on_axis)};
  // An axis lane counts as having a pixel even where the fold test rejected it. With xd and yd
  // zero it lands on (cx, cy), for a ray pointing straight backward as well as straight ahead.
  return _mm256_or_pd(r.ok, r.on_axis);
}
template <class T>
__attribute__((target("avx2"), always_inline)) inline __m256d fisheye(const T& m, D4 X, D4 Y, D4 Z, D4& xd, D4& yd) {
  return fisheye_point(m, fisheye_radial(m, fisheye_angle(X, Y, Z), X, Y), xd, yd);
}

// The loops share i, each taking up where the one before stopped, so each ray is written once. For
// n = 70 a fisheye model runs one block of 64, one group of four and two scalar rays; a model
// without a block loop runs 17 groups of four and the same two scalar rays.
template <class T>
__attribute__((target("avx2"))) void rays_to_pixels_avx2(const T& model, const Vec3* in, Vec2* out,
                                                         std::size_t n) {
  // A copy the output stores cannot alias, so the coefficients stay out of the loops.
  const T m = model;
  const auto k = distortion::ops::focal_principal(m);
  const D4 fx = all(k.fx), fy = all(k.fy), cx = all(k.cx), cy = all(k.cy), zero = all(0.0);
  const __m256d nan = _mm256_set1_pd(std::numeric_limits<double>::quiet_NaN());
  std::size_t i = 0;
  // Blocks of rays in passes, each pass's loop a short dependency chain, so that the processor overlaps
  // many groups' latencies; the intermediate values wait in small buffers.
  constexpr std::size_t kGroups = 16;
  if constexpr (kFisheyeLanes<T>) {
    // One division or root per pass: the root, the angle's reduction, its rational, then 1 / rho with
    // the lens polynomial, then the pixels.
    D4 xs[kGroups], ys[kGroups], zs[kGroups], rho[kGroups], theta[kGroups];
    AxisAngle reduced[kGroups];
    // Without a polynomial the lens step is too short to earn a pass of its own.
    constexpr bool kMergeLast = std::is_same_v<T, M::EquidistantFisheye>;
    // When the last two passes are merged this buffer is not used, and a single element keeps the
    // declaration valid.
    LensRadial radial[kMergeLast ? 1 : kGroups];
    for (; i + 4 * kGroups <= n; i += 4 * kGroups) {
      for (std::size_t g = 0; g < kGroups; ++g) {
        load_rays(in[i + 4 * g].data(), xs[g], ys[g], zs[g]);
        rho[g] = sqrt(xs[g] * xs[g] + ys[g] * ys[g]);
      }
      for (std::size_t g = 0; g < kGroups; ++g) reduced[g] = reduce_axis_angle_of_z(rho[g], zs[g]);
      for (std::size_t g = 0; g < kGroups; ++g) theta[g] = axis_angle(reduced[g]);
      // A lambda is a function of its own, so it carries the AVX2 target itself in order to inline
      // the lane helpers.
      const auto radial_of = [&](std::size_t g) __attribute__((target("avx2"), always_inline)) {
        return fisheye_radial(m, fisheye_angle(rho[g], theta[g]), xs[g], ys[g]);
      };
      if constexpr (!kMergeLast) {
        for (std::size_t g = 0; g < kGroups; ++g) radial[g] = radial_of(g);
      }
      for (std::size_t g = 0; g < kGroups; ++g) {
        D4 xd, yd;
        const __m256d ok = fisheye_point(m, kMergeLast ? radial_of(g) : radial[g], xd, yd);
        const D4 u = cx + fx * xd, v = cy + fy * yd;
        // Every ray has a pixel unless the polynomial folds.
        if constexpr (kFolds<T>) {
          store_pixels(pick(ok, u, D4{nan}).v, pick(ok, v, D4{nan}).v, out[i + 4 * g].data());
        } else {
          // The mask is dropped because it is all ones here: only the polynomial branch of
          // fisheye_radial ever clears a lane.
          store_pixels(u.v, v.v, out[i + 4 * g].data());
        }
      }
    }
  } else if constexpr (std::is_same_v<T, M::FullOpenCv> || std::is_same_v<T, M::OpenCv>) {
    // The divisions by -Z fill the first pass and the lens step the second. The remaining
    // perspective models skip blocks and go straight to the loop of four.
    D4 xs[kGroups], ys[kGroups];
    __m256d ahead[kGroups];
    for (; i + 4 * kGroups <= n; i += 4 * kGroups) {
      for (std::size_t g = 0; g < kGroups; ++g) {
        D4 X, Y, Z;
        load_rays(in[i + 4 * g].data(), X, Y, Z);
        // The camera looks along -Z and image y runs opposite to Y, so the ray (1, 2, -2) becomes
        // x = 0.5, y = -1.
        xs[g] = X / -Z;
        ys[g] = -Y / -Z;
        // The division above ran for all lanes, including those with Z ≥ 0; this mask is what
        // keeps their quotients from being stored as pixels.
        ahead[g] = not_ge(Z, zero);
      }
      for (std::size_t g = 0; g < kGroups; ++g) {
        D4 xd, yd;
        const __m256d ok = both(ahead[g], lens(m, xs[g], ys[g], xd, yd));
        store_pixels(_mm256_blendv_pd(nan, (cx + fx * xd).v, ok), _mm256_blendv_pd(nan, (cy + fy * yd).v, ok),
                     out[i + 4 * g].data());
      }
    }
  }
  // Handles full groups left over from the blocks, through the same lens functions but with all
  // stages run back to back.
  for (; i + 4 <= n; i += 4) {
    D4 X, Y, Z;
    load_rays(in[i].data(), X, Y, Z);
    D4 xd, yd;
    __m256d ok;
    if constexpr (kPerspectiveLanes<T>) {
      const D4 x = X / -Z, y = -Y / -Z;
      ok = both(not_ge(Z, zero), lens(m, x, y, xd, yd));
    } else {
      ok = fisheye(m, X, Y, Z, xd, yd);
    }
    const __m256d u = _mm256_blendv_pd(nan, (cx + fx * xd).v, ok);
    const __m256d v = _mm256_blendv_pd(nan, (cy + fy * yd).v, ok);
    store_pixels(u, v, out[i].data());
  }
  // At most three rays remain. An empty scalar result becomes the same NaN pair that the lanes
  // store.
  for (; i < n; ++i) {
    const auto p = projection_ops::ray_to_pixel(m, k, in[i]);
    out[i] = p ? *p : Vec2{std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN()};
  }
}

// The pinhole models are absent: they have lanes towards pixels, but the Newton path for rays does
// not take them.
template <class T>
inline constexpr bool kNewtonLanes = std::is_same_v<T, M::SimpleRadial> || std::is_same_v<T, M::Radial> ||
                                     std::is_same_v<T, M::OpenCv> || std::is_same_v<T, M::FullOpenCv>;

// undistort_newton's evaluation: the residual of the map at (x, y) against d and its derivative.
struct Eval4 {
  // The residual (rx, ry) and the symmetric Jacobian {j0, cross, cross, j3}, always taken at the
  // same point.
  D4 rx, ry, cross, j0, j3;
};
template <class T>
__attribute__((target("avx2"), always_inline)) inline Eval4 eval(const T& m, D4 x, D4 y, D4 d0, D4 d1) {
  D4 s, sp;
  radial_factor(m, x * x + y * y, s, sp);
  D4 fx, fy;
  terms(m, x, y, s, fx, fy);
  Eval4 e{fx - d0, fy - d1, {}, {}, {}};
  jacobian(m, x, y, s, sp, e.cross, e.j0, e.j3);
  return e;
}

// undistort_newton on G groups of four points in lockstep (the groups' dependency chains overlap):
// each lane takes the scalar solve's steps and tests in its order and stops where it stops; a lane
// that ends in the fixed-point fallback is finished by the scalar code. Writes the undistorted points.
template <int G, class T>
__attribute__((target("avx2"))) void undistort_newton_groups(const T& m, const double* dx0, const double* dy0,
                                                             double* ux, double* uy) {
  const D4 zero = all(0.0), tolerance = all(1e-10);
  D4 d0[G], d1[G], x[G], y[G];
  Eval4 e[G];
  __m256d active[G];
  // A set bit hands that lane to the scalar fixed-point code after the loop. Each lane is either
  // written on convergence or flagged here, so no output is left unset.
  int fallback[G];  // lane bits
  for (int g = 0; g < G; ++g) {
    d0[g] = D4{_mm256_loadu_pd(dx0 + 4 * g)};
    d1[g] = D4{_mm256_loadu_pd(dy0 + 4 * g)};
    // The distorted point itself is the starting guess.
    x[g] = d0[g];
    y[g] = d1[g];
    e[g] = eval(m, x[g], y[g], d0[g], d1[g]);
    active[g] = all_lanes();
    fallback[g] = 0;
  }
  for (int iter = 0; iter < 100 && any_of(active); ++iter) {
    D4 dx[G], dy[G], norm2[G];
    __m256d pending[G];
    for (int g = 0; g < G; ++g) {
      const Eval4& eg = e[g];
      const D4 det = eg.j0 * eg.j3 - eg.cross * eg.cross;
      // An active lane whose determinant does not test positive leaves before its step is used;
      // the division below still runs for it, but the result is masked out.
      const __m256d folds = _mm256_andnot_pd(gt(det, zero), active[g]);
      fallback[g] |= _mm256_movemask_pd(folds);
      active[g] = _mm256_andnot_pd(folds, active[g]);
      // Solves the symmetric 2×2 system by Cramer's rule. With j0 = 2, j3 = 1, cross = 1 and
      // residual (0.3, 0.2), det is 1 and the step is (0.1, 0.1).
      dx[g] = (eg.j3 * eg.rx - eg.cross * eg.ry) / det;
      dy[g] = (eg.j0 * eg.ry - eg.cross * eg.rx) / det;
      const __m256d done =
          _mm256_and_pd(_mm256_cmp_pd((abs(eg.rx) + abs(eg.ry)).v, tolerance.v, _CMP_LT_OQ), active[g]);
      if (any(done)) {
        // A converged lane still takes the full step just computed, and that final point is what
        // gets checked and written, not x[g] and y[g]. If the point fails the invertibility test,
        // the lane falls back instead of keeping a solution from another branch.
        const D4 px = x[g] - dx[g], py = y[g] - dy[g];
        const int bits = _mm256_movemask_pd(done);
        for (int i = 0; i < 4; ++i) {
          if (!(bits >> i & 1)) continue;
          const Vec2 p{lane(px, i), lane(py, i)};
          if (distortion::ops::forward_projection_invertible(m, p)) {
            ux[4 * g + i] = p[0];
            uy[4 * g + i] = p[1];
          } else {
            fallback[g] |= 1 << i;
          }
        }
        active[g] = _mm256_andnot_pd(done, active[g]);
      }
      // The squared residual before the step, which a trial point must beat.
      norm2[g] = eg.rx * eg.rx + eg.ry * eg.ry;
      pending[g] = active[g];
    }
    // Halve the step until the residual drops; the accepted point's evaluation carries over.
    double lambda = 1.0;
    // Tries λ = 1, 1/2, … down to 1/1024. One shared λ serves all lanes because they all start
    // pending at trial 0 and drop out when accepted.
    for (int trial = 0; trial < 11 && any_of(pending); ++trial, lambda *= 0.5) {
      const D4 l = all(lambda);
      for (int g = 0; g < G; ++g) {
        if (!any(pending[g])) continue;
        const D4 tx = x[g] - l * dx[g], ty = y[g] - l * dy[g];
        const Eval4 t = eval(m, tx, ty, d0[g], d1[g]);
        // The comparison is strict and ordered, so an equal or NaN residual never counts as
        // better.
        const __m256d better =
            _mm256_and_pd(_mm256_cmp_pd((t.rx * t.rx + t.ry * t.ry).v, norm2[g].v, _CMP_LT_OQ), pending[g]);
        x[g] = pick(better, tx, x[g]);
        y[g] = pick(better, ty, y[g]);
        // e[g] must always describe the point in x[g], y[g]. The next iteration uses it without
        // evaluating again, so position and evaluation are replaced under the same mask.
        e[g] = Eval4{pick(better, t.rx, e[g].rx), pick(better, t.ry, e[g].ry), pick(better, t.cross, e[g].cross),
                     pick(better, t.j0, e[g].j0), pick(better, t.j3, e[g].j3)};
        pending[g] = _mm256_andnot_pd(better, pending[g]);
      }
    }
    for (int g = 0; g < G; ++g) {
      // A lane that none of the eleven step lengths improved stops here and falls back.
      fallback[g] |= _mm256_movemask_pd(pending[g]);
      active[g] = _mm256_andnot_pd(pending[g], active[g]);
    }
  }
  for (int g = 0; g < G; ++g) {
    // Lanes still active after the last iteration did not converge, so they fall back too.
    fallback[g] |= _mm256_movemask_pd(active[g]);
    for (int i = 0; i < 4; ++i) {
      if (!(fallback[g] >> i & 1)) continue;
      // Starts over from the distorted input; nothing of the Newton iterate is reused.
      const Vec2 p = distortion::ops::undistort_fixed_point(m, Vec2{dx0[4 * g + i], dy0[4 * g + i]});
      ux[4 * g + i] = p[0];
      uy[4 * g + i] = p[1];
    }
  }
}

// The rays of G groups of four pixels.
template <int G, class T>
__attribute__((target("avx2"), always_inline)) inline void pixel_rays(const T& m, D4 fx, D4 fy, D4 cx, D4 cy,
                                                                   const Vec2* in, Vec3* out) {
  const D4 one = all(1.0);
  // The aligned loads and stores below require 32-byte alignment.
  alignas(32) double d0[4 * G], d1[4 * G], ux[4 * G], uy[4 * G];
  for (int g = 0; g < G; ++g) {
    D4 u, v;
    load_pixels(in[4 * g].data(), u, v);
    _mm256_store_pd(d0 + 4 * g, ((u - cx) / fx).v);
    _mm256_store_pd(d1 + 4 * g, ((v - cy) / fy).v);
  }
  undistort_newton_groups<G>(m, d0, d1, ux, uy);
  for (int g = 0; g < G; ++g) {
    const D4 px{_mm256_load_pd(ux + 4 * g)}, py{_mm256_load_pd(uy + 4 * g)};
    // Normalizes (px, -py, -1), undoing x = X / -Z and y = -Y / -Z. For px = py = 2 the length is
    // 3 and the ray is (2/3, -2/3, -1/3).
    const D4 len = sqrt(px * px + py * py + one);
    store_rays(px / len, -(py / len), -one / len, out[4 * g].data());
  }
}

template <class T>
__attribute__((target("avx2"))) void pixels_to_rays_avx2(const T& m, const Vec2* in, Vec3* out, std::size_t n) {
  const auto k = distortion::ops::focal_principal(m);
  const D4 fx = all(k.fx), fy = all(k.fy), cx = all(k.cx), cy = all(k.cy);
  std::size_t i = 0;
  // Two groups at a time while eight pixels remain, then one group, then single pixels: n = 15
  // splits into 8 + 4 + 3.
  for (; i + 8 <= n; i += 8) pixel_rays<2>(m, fx, fy, cx, cy, in + i, out + i);
  for (; i + 4 <= n; i += 4) pixel_rays<1>(m, fx, fy, cx, cy, in + i, out + i);
  for (; i < n; ++i) out[i] = projection_ops::pixel_to_ray(m, k, in[i]);
}

// f(concrete model), whose answer says whether it ran a lane form; false without AVX2.
template <class F>
bool cpu_has_avx2_and(const intrinsics::CameraModel& model, const F& f) {
  // This must come before the visit, because f calls functions compiled for AVX2, which would hit
  // illegal instructions on a CPU without it.
  if (!orvane_core_base::numeric::simd::cpu_has_avx2()) return false;
  return std::visit(f, model.value);
}

}  // namespace

// Answers for the model alone, without asking about the CPU, so rays_to_pixels can still return
// false for a model that passes here.
bool has_lanes(const intrinsics::CameraModel& model) {
  if (lane_spline::has_lanes(model)) return true;
  return std::visit([](const auto& m) { return kLanes<std::decay_t<decltype(m)>>; }, model.value);
}

// As with has_lanes, the CPU is not consulted; the answer covers the same three routes that
// pixels_to_rays tries.
bool has_undistortion_lanes(const intrinsics::CameraModel& model) {
  if (lane_spline::has_undistortion_lanes(model)) return true;
  return std::visit([](const auto& m) { return kNewtonLanes<std::decay_t<decltype(m)>>; }, model.value) ||
         lane_fisheye_rays::has_lanes(model);
}

bool pixels_to_rays(const intrinsics::CameraModel& model, const Vec2* in, Vec3* out, std::size_t n) {
  if (lane_spline::pixels_to_rays(model, in, out, n)) return true;
  return cpu_has_avx2_and(model, [&](const auto& m) {
    if constexpr (kNewtonLanes<std::decay_t<decltype(m)>>) pixels_to_rays_avx2(m, in, out, n);
    // When the Newton lanes have run, the || stops before the fisheye call, so out is not written
    // twice. Otherwise lane_fisheye_rays visits the model itself and returns false, with nothing
    // written, for one it does not handle. Its AVX2 requirement is met by the check in
    // cpu_has_avx2_and.
    return kNewtonLanes<std::decay_t<decltype(m)>> || lane_fisheye_rays::pixels_to_rays(model, in, out, n);
  });
}

bool rays_to_pixels(const intrinsics::CameraModel& model, const Vec3* in, Vec2* out, std::size_t n) {
  if (lane_spline::rays_to_pixels(model, in, out, n)) return true;
  return cpu_has_avx2_and(model, [&](const auto& m) {
    // Equirectangular also satisfies kLanes, so it has to be picked out before the general branch.
    if constexpr (std::is_same_v<std::decay_t<decltype(m)>, M::Equirectangular>)
      equirectangular_rays_to_pixels(m, in, out, n);
    else if constexpr (kLanes<std::decay_t<decltype(m)>>)
      rays_to_pixels_avx2(m, in, out, n);
    // False means that neither branch above ran and out is untouched by them, leaving the batch to
    // the caller.
    return kLanes<std::decay_t<decltype(m)>>;
  });
}

}  // namespace orvane_core::camera::lane_projection
