#include "orvane_core/camera/lane_projection.hpp"

#include <immintrin.h>

#include <limits>
#include <type_traits>
#include <variant>

#include "orvane_core/camera/projection_ops.hpp"
#include "orvane_core/geometry/simd/simd.hpp"

namespace orvane_core::camera::lane_projection {

namespace {

using M = intrinsics::CameraModel;

template <class T>
inline constexpr bool kLanes = std::is_same_v<T, M::Pinhole> || std::is_same_v<T, M::SimplePinhole> ||
                               std::is_same_v<T, M::SimpleRadial> || std::is_same_v<T, M::Radial> ||
                               std::is_same_v<T, M::OpenCv> || std::is_same_v<T, M::FullOpenCv>;

// Four doubles with the arithmetic of the scalar expressions they transcribe: one IEEE operation per
// operator, never fused.
struct D4 {
  __m256d v;
};
__attribute__((target("avx2"), always_inline)) inline D4 all(double x) { return {_mm256_set1_pd(x)}; }
__attribute__((target("avx2"), always_inline)) inline D4 operator+(D4 a, D4 b) { return {_mm256_add_pd(a.v, b.v)}; }
__attribute__((target("avx2"), always_inline)) inline D4 operator-(D4 a, D4 b) { return {_mm256_sub_pd(a.v, b.v)}; }
__attribute__((target("avx2"), always_inline)) inline D4 operator*(D4 a, D4 b) { return {_mm256_mul_pd(a.v, b.v)}; }
__attribute__((target("avx2"), always_inline)) inline D4 operator/(D4 a, D4 b) { return {_mm256_div_pd(a.v, b.v)}; }
__attribute__((target("avx2"), always_inline)) inline D4 operator-(D4 a) {
  return {_mm256_xor_pd(a.v, _mm256_set1_pd(-0.0))};
}
// Lane masks: all ones where the comparison holds, with the scalar operators' NaN behaviour.
__attribute__((target("avx2"), always_inline)) inline __m256d gt(D4 a, D4 b) { return _mm256_cmp_pd(a.v, b.v, _CMP_GT_OQ); }
__attribute__((target("avx2"), always_inline)) inline __m256d not_ge(D4 a, D4 b) {
  return _mm256_cmp_pd(a.v, b.v, _CMP_NGE_UQ);
}
__attribute__((target("avx2"), always_inline)) inline __m256d not_le(D4 a, D4 b) {
  return _mm256_cmp_pd(a.v, b.v, _CMP_NLE_UQ);
}
__attribute__((target("avx2"), always_inline)) inline __m256d both(__m256d a, __m256d b) { return _mm256_and_pd(a, b); }

// distort_ray's lens step on p = (x, y) after its Z < 0 test: the distorted point and the lanes that
// pass the model's invertibility test.
template <class T>
__attribute__((target("avx2"), always_inline)) inline __m256d lens(const T& m, D4 x, D4 y, D4& xd, D4& yd) {
  const D4 one = all(1.0), zero = all(0.0);
  if constexpr (std::is_same_v<T, M::Pinhole> || std::is_same_v<T, M::SimplePinhole>) {
    xd = x;
    yd = y;
    return _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
  } else if constexpr (std::is_same_v<T, M::SimpleRadial>) {
    const D4 r2 = x * x + y * y;
    const D4 k1 = all(m.k1);
    const __m256d ok = both(gt(one + k1 * r2, zero), gt(one + all(3.0 * m.k1) * r2, zero));
    const D4 s = one + k1 * r2;
    xd = s * x;
    yd = s * y;
    return ok;
  } else if constexpr (std::is_same_v<T, M::Radial>) {
    const D4 r2 = x * x + y * y;
    const D4 r4 = r2 * r2;
    const D4 k1 = all(m.k1), k2 = all(m.k2);
    const __m256d ok = both(gt(one + k1 * r2 + k2 * r4, zero),
                            gt(one + all(3.0 * m.k1) * r2 + all(5.0 * m.k2) * r4, zero));
    const D4 s = one + r2 * (k1 + k2 * r2);
    xd = s * x;
    yd = s * y;
    return ok;
  } else {
    const D4 r2 = x * x + y * y;
    const D4 k1 = all(m.k1), k2 = all(m.k2), p1 = all(m.p1), p2 = all(m.p2), two = all(2.0);
    __m256d ok = not_le(one + r2 * (k1 + k2 * r2), zero);
    D4 s, sp;
    if constexpr (std::is_same_v<T, M::OpenCv>) {
      s = one + r2 * (k1 + k2 * r2);
      sp = k1 + all(2.0 * m.k2) * r2;
    } else {
      const D4 k3 = all(m.k3), k4 = all(m.k4), k5 = all(m.k5), k6 = all(m.k6), three = all(3.0);
      const D4 num = one + r2 * (k1 + r2 * (k2 + r2 * k3));
      const D4 den = one + r2 * (k4 + r2 * (k5 + r2 * k6));
      const D4 dnum = k1 + r2 * (all(2.0 * m.k2) + r2 * three * k3);
      const D4 dden = k4 + r2 * (all(2.0 * m.k5) + r2 * three * k6);
      s = num / den;
      sp = (dnum * den - num * dden) / (den * den);
    }
    const D4 two_p1 = all(2.0 * m.p1), two_p2 = all(2.0 * m.p2);
    const D4 cross = two * x * y * sp + two_p1 * x + two_p2 * y;
    const D4 j0 = s + two * x * x * sp + two_p1 * y + all(6.0 * m.p2) * x;
    const D4 j3 = s + two * y * y * sp + all(6.0 * m.p1) * y + two_p2 * x;
    ok = both(ok, gt(j0 * j3, cross * cross));
    const D4 r2b = x * x + y * y;
    xd = s * x + two_p1 * x * y + p2 * (r2b + two * x * x);
    yd = s * y + p1 * (r2b + two * y * y) + two_p2 * x * y;
    return ok;
  }
}

template <class T>
__attribute__((target("avx2"))) void rays_to_pixels_avx2(const T& m, const Vec3* in, Vec2* out, std::size_t n) {
  const auto k = distortion::ops::focal_principal(m);
  const D4 fx = all(k.fx), fy = all(k.fy), cx = all(k.cx), cy = all(k.cy), zero = all(0.0);
  const __m256d nan = _mm256_set1_pd(std::numeric_limits<double>::quiet_NaN());
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const double* r = in[i].data();
    const D4 X{_mm256_set_pd(r[9], r[6], r[3], r[0])};
    const D4 Y{_mm256_set_pd(r[10], r[7], r[4], r[1])};
    const D4 Z{_mm256_set_pd(r[11], r[8], r[5], r[2])};
    const D4 x = X / -Z, y = -Y / -Z;
    D4 xd, yd;
    const __m256d ok = both(not_ge(Z, zero), lens(m, x, y, xd, yd));
    const __m256d u = _mm256_blendv_pd(nan, (cx + fx * xd).v, ok);
    const __m256d v = _mm256_blendv_pd(nan, (cy + fy * yd).v, ok);
    const __m256d lo = _mm256_unpacklo_pd(u, v);  // u0 v0 u2 v2
    const __m256d hi = _mm256_unpackhi_pd(u, v);  // u1 v1 u3 v3
    double* o = out[i].data();
    _mm256_storeu_pd(o, _mm256_permute2f128_pd(lo, hi, 0x20));
    _mm256_storeu_pd(o + 4, _mm256_permute2f128_pd(lo, hi, 0x31));
  }
  for (; i < n; ++i) {
    const auto p = projection_ops::ray_to_pixel(m, k, in[i]);
    out[i] = p ? *p : Vec2{std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN()};
  }
}

}  // namespace

bool has_lanes(const intrinsics::CameraModel& model) {
  return std::visit([](const auto& m) { return kLanes<std::decay_t<decltype(m)>>; }, model.value);
}

bool rays_to_pixels(const intrinsics::CameraModel& model, const Vec3* in, Vec2* out, std::size_t n) {
  if (!geometry::simd::cpu_has_avx2()) return false;
  return std::visit(
      [&](const auto& m) {
        if constexpr (kLanes<std::decay_t<decltype(m)>>) {
          rays_to_pixels_avx2(m, in, out, n);
          return true;
        } else {
          return false;
        }
      },
      model.value);
}

}  // namespace orvane_core::camera::lane_projection
