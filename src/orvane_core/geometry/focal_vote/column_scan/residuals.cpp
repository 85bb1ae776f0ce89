/*
 * Measures how well ray pairs fit an epipolar matrix or a rotation, one pair at a time or four at
 * a time with AVX2. The epipolar side divides each ray's product with the plane normal by the
 * normal's length, for either image or for both in one inlier count that can stop early. The
 * rotation side computes clamped cosines first and turns them into angles afterwards; the cosine
 * band serves to compare such cosines with angle thresholds. Scalar and vector code follow the
 * same order of operations, because results must not depend on which one handles a pair, so a
 * change in one needs the same change in the other. The public entry points choose the path from
 * the CPU switch and the shape of the input.
 */
#include "orvane_core/geometry/focal_vote/column_scan/residuals.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "orvane_core_base/geometry/primitives/acos_poly.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/simd.hpp"

namespace orvane_core::geometry::focal_vote::column_scan::residuals {

namespace simd = orvane_core_base::numeric::simd;

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kHalfPi = 1.5707963267948966;

// The transpose swaps the roles of the two images: the same residual code with eᵀ and exchanged
// ray lists measures image 1 instead of image 2.
Mat3 transposed(const Mat3& m) {
  return {{{m[0][0], m[1][0], m[2][0]}, {m[0][1], m[1][1], m[2][1]}, {m[0][2], m[1][2], m[2][2]}}};
}

// The residual of `x` against the plane whose normal is m·y; every sum as (p + p) + p.
inline double plane_residual(const Mat3& m, const Vec3& y, const Vec3& x) {
  const double l0 = (m[0][0] * y[0] + m[0][1] * y[1]) + m[0][2] * y[2];
  const double l1 = (m[1][0] * y[0] + m[1][1] * y[1]) + m[1][2] * y[2];
  const double l2 = (m[2][0] * y[0] + m[2][1] * y[1]) + m[2][2] * y[2];
  const double num = std::fabs((x[0] * l0 + x[1] * l1) + x[2] * l2);
  const double len = std::sqrt((l0 * l0 + l1 * l1) + l2 * l2);
  // The floor keeps a zero normal from dividing 0 by 0. For l = (0, 2, 0) and x = (0, 0.6, 0.8)
  // the result is 1.2 / 2 = 0.6, the sine of the angle between the unit ray and the plane. The
  // argument order in max and min lets a NaN through instead of replacing it with the limit.
  const double r = num / std::max(len, 1e-15);
  return std::min(r, 1.0);
}

// Whether the larger of two residuals, the other where one is not a number, is under `bound`.
inline bool both_sides_below(double two, double one, double bound) {
  // If both are NaN the comparison is false, so the pair counts as an outlier.
  if (std::isnan(two)) return one < bound;
  return std::isnan(one) ? two < bound : std::max(two, one) < bound;
}

// The pairs from `i` on, one by one, counted on from `count`: nothing once over `max_outliers` are out.
inline std::optional<std::size_t> count_both_sides_from(const Mat3& e, const Mat3& et, const Vec3* rays1,
                                                        const Vec3* rays2, std::size_t i, std::size_t n,
                                                        double bound, std::size_t max_outliers,
                                                        std::uint8_t* mask, std::size_t count) {
  for (; i < n; ++i) {
    const bool in = both_sides_below(plane_residual(e, rays1[i], rays2[i]), plane_residual(et, rays2[i], rays1[i]),
                                     bound);
    mask[i] = in ? 1 : 0;
    count += in ? 1 : 0;
    // i + 1 pairs have been looked at, so the difference is the number of outliers so far: at i =
    // 9 with 6 inliers it is 4, and a budget of 3 gives up. The mask is then filled only up to
    // this pair. The caller's count must cover exactly the pairs before the starting i.
    if (i + 1 - count > max_outliers) return std::nullopt;
  }
  return count;
}

// The cosine between b and the rotated a, for unit rays. Rounding can push it slightly past 1,
// where the arc cosine would be NaN, hence the clamp; a NaN input stays NaN.
inline double rotation_cosine(const Mat3& r, const Vec3& a, const Vec3& b) {
  const double p0 = (r[0][0] * a[0] + r[0][1] * a[1]) + r[0][2] * a[2];
  const double p1 = (r[1][0] * a[0] + r[1][1] * a[1]) + r[1][2] * a[2];
  const double p2 = (r[2][0] * a[0] + r[2][1] * a[1]) + r[2][2] * a[2];
  const double c = (b[0] * p0 + b[1] * p1) + b[2] * p2;
  return std::clamp(c, -1.0, 1.0);
}

// The correction factor in asin(s) ≈ s + s·z·polynomial(z) with z = s². Its callers keep z within
// 0 to 0.25 for cosines in [-1, 1]. Regrouping the terms would change the last bits and part it
// from the four-lane form.
inline double polynomial(double z) {
  const double q =
      z * (0.017352913993464503 +
           z * (0.013962288953824856 +
                z * (0.01158174875867126 +
                     z * (0.009513962068006003 +
                          z * (0.009846417300000855 +
                               z * (0.0012909120006875199 +
                                    z * (0.02336097864008306 + z * (-0.024103731139602444 + z * 0.03238761648605816))))))));
  return 0.16666666666666666 +
         z * (0.07500000000000406 + z * (0.04464285714150171 + z * (0.030381944571586314 + z * (0.02237215339997836 + q))));
}

#pragma GCC push_options
#pragma GCC target("avx2")

// Repeats the scalar polynomial step by step with a separate multiply and add. A fused
// multiply-add rounds once instead of twice and would break the bit equality.
inline __m256d polynomial4(__m256d z) {
  __m256d q = _mm256_add_pd(_mm256_set1_pd(-0.024103731139602444), _mm256_mul_pd(z, _mm256_set1_pd(0.03238761648605816)));
  q = _mm256_add_pd(_mm256_set1_pd(0.02336097864008306), _mm256_mul_pd(z, q));
  q = _mm256_add_pd(_mm256_set1_pd(0.0012909120006875199), _mm256_mul_pd(z, q));
  q = _mm256_add_pd(_mm256_set1_pd(0.009846417300000855), _mm256_mul_pd(z, q));
  q = _mm256_add_pd(_mm256_set1_pd(0.009513962068006003), _mm256_mul_pd(z, q));
  q = _mm256_add_pd(_mm256_set1_pd(0.01158174875867126), _mm256_mul_pd(z, q));
  q = _mm256_add_pd(_mm256_set1_pd(0.013962288953824856), _mm256_mul_pd(z, q));
  q = _mm256_add_pd(_mm256_set1_pd(0.017352913993464503), _mm256_mul_pd(z, q));
  q = _mm256_mul_pd(z, q);
  __m256d p = _mm256_add_pd(_mm256_set1_pd(0.02237215339997836), q);
  p = _mm256_add_pd(_mm256_set1_pd(0.030381944571586314), _mm256_mul_pd(z, p));
  p = _mm256_add_pd(_mm256_set1_pd(0.04464285714150171), _mm256_mul_pd(z, p));
  p = _mm256_add_pd(_mm256_set1_pd(0.07500000000000406), _mm256_mul_pd(z, p));
  p = _mm256_add_pd(_mm256_set1_pd(0.16666666666666666), _mm256_mul_pd(z, p));
  return p;
}

// The four-lane twin of acos_poly. Lanes cannot branch, so both cases are computed for all four
// and the right one is picked per lane at the end.
inline __m256d acos4(__m256d x) {
  const __m256d sign_mask = _mm256_set1_pd(-0.0);
  // -0.0 has only the sign bit set: and-not with it gives the absolute value, and or-ing the
  // masked bit back copies a sign.
  const __m256d a = _mm256_andnot_pd(sign_mask, x);
  const __m256d half = _mm256_set1_pd(0.5);
  // The ordered comparison is false for NaN, so such a lane takes the small branch, as the scalar
  // test a > 0.5 does.
  const __m256d big = _mm256_cmp_pd(a, half, _CMP_GT_OQ);
  // Both branches per lane, then a blend.
  const __m256d z_big = _mm256_div_pd(_mm256_sub_pd(_mm256_set1_pd(1.0), a), _mm256_set1_pd(2.0));
  const __m256d z_small = _mm256_mul_pd(x, x);
  const __m256d z = _mm256_blendv_pd(z_small, z_big, big);
  const __m256d s = _mm256_blendv_pd(a, _mm256_sqrt_pd(z_big), big);
  const __m256d h = _mm256_add_pd(s, _mm256_mul_pd(_mm256_mul_pd(z, s), polynomial4(z)));
  const __m256d two_h = _mm256_add_pd(h, h);
  const __m256d negative = _mm256_cmp_pd(x, _mm256_setzero_pd(), _CMP_LT_OQ);
  const __m256d big_result = _mm256_blendv_pd(two_h, _mm256_sub_pd(_mm256_set1_pd(kPi), two_h), negative);
  // Puts the sign of x on h, the lane form of copysign.
  const __m256d signed_h = _mm256_or_pd(_mm256_andnot_pd(sign_mask, h), _mm256_and_pd(sign_mask, x));
  const __m256d small_result = _mm256_sub_pd(_mm256_set1_pd(kHalfPi), signed_h);
  return _mm256_blendv_pd(small_result, big_result, big);
}

// Four three-vectors from i on, one lane each, a row per coordinate.
struct Lanes3 {
  __m256d c[3];
};

inline Lanes3 load4(const Vec3* v, std::size_t i) {
  Lanes3 out;
  // Lane k holds vector i + k, so stored results and mask bits come out in list order. Reads up to
  // v[i + 3]; the caller must make sure that it exists.
  for (int k = 0; k < 3; ++k) out.c[k] = _mm256_setr_pd(v[i][k], v[i + 1][k], v[i + 2][k], v[i + 3][k]);
  return out;
}

// m·v lane by lane.
inline Lanes3 times4(const Mat3& m, const Lanes3& v) {
  Lanes3 out;
  for (int k = 0; k < 3; ++k) {
    out.c[k] = _mm256_add_pd(
        _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(m[k][0]), v.c[0]), _mm256_mul_pd(_mm256_set1_pd(m[k][1]), v.c[1])),
        _mm256_mul_pd(_mm256_set1_pd(m[k][2]), v.c[2]));
  }
  return out;
}

inline __m256d dot4(const Lanes3& a, const Lanes3& b) {
  return _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(a.c[0], b.c[0]), _mm256_mul_pd(a.c[1], b.c[1])),
                       _mm256_mul_pd(a.c[2], b.c[2]));
}

// min(|x·l| / max(|l|, 1e-15), 1) with l = m·y, for the four pairs from i on.
inline __m256d epipolar4(const Mat3& m, const Vec3* y, const Vec3* x, std::size_t i) {
  const __m256d floor = _mm256_set1_pd(1e-15);
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d sign_mask = _mm256_set1_pd(-0.0);
  const Lanes3 l = times4(m, load4(y, i));
  const __m256d num = _mm256_andnot_pd(sign_mask, dot4(load4(x, i), l));
  const __m256d len = _mm256_sqrt_pd(dot4(l, l));
  // Operand order keeps NaN as the scalar max and min do.
  const __m256d r = _mm256_div_pd(num, _mm256_max_pd(floor, len));
  // The x86 min and max return their second operand when either one is NaN, which is why r and len
  // stand second.
  return _mm256_min_pd(one, r);
}

void epipolar_avx2_core(const Mat3& m, const Vec3* y, const Vec3* x, std::size_t n,
                                                          double* out) {
  std::size_t i = 0;
  // Written as i + 4 <= n because n - 4 would wrap around for lists shorter than four. The
  // remaining zero to three pairs go through the scalar form.
  for (; i + 4 <= n; i += 4) _mm256_storeu_pd(out + i, epipolar4(m, y, x, i));
  for (; i < n; ++i) out[i] = plane_residual(m, y[i], x[i]);
}

// Four bits, one per pair from i on: whether the larger of the two sides' residuals (the other's where one
// is not a number) is under `bound`.
inline int both_sides_below4(const Mat3& e, const Mat3& et, const Vec3* rays1, const Vec3* rays2,
                             std::size_t i, __m256d bound) {
  const __m256d two = epipolar4(e, rays1, rays2, i);
  const __m256d one = epipolar4(et, rays2, rays1, i);
  // A side passes if it is under the bound or NaN, so a NaN side leaves the decision to the other:
  // NaN and 0.1 under a bound of 0.3 give 1. Two NaNs would pass both tests, so that case is
  // removed through the mask called neither.
  const __m256d two_ok = _mm256_or_pd(_mm256_cmp_pd(two, bound, _CMP_LT_OQ), _mm256_cmp_pd(two, two, _CMP_UNORD_Q));
  const __m256d one_ok = _mm256_or_pd(_mm256_cmp_pd(one, bound, _CMP_LT_OQ), _mm256_cmp_pd(one, one, _CMP_UNORD_Q));
  const __m256d neither = _mm256_and_pd(_mm256_cmp_pd(two, two, _CMP_UNORD_Q), _mm256_cmp_pd(one, one, _CMP_UNORD_Q));
  return _mm256_movemask_pd(_mm256_andnot_pd(neither, _mm256_and_pd(two_ok, one_ok)));
}

std::optional<std::size_t> count_both_sides_avx2(const Mat3& e, const Vec3* rays1, const Vec3* rays2,
                                                 std::size_t n, double bound, std::size_t max_outliers,
                                                 std::uint8_t* mask) {
  const Mat3 et = transposed(e);
  const __m256d b = _mm256_set1_pd(bound);
  std::size_t count = 0, i = 0;
  for (; i + 4 <= n; i += 4) {
    const int bits = both_sides_below4(e, et, rays1, rays2, i, b);
    for (int k = 0; k < 4; ++k) mask[i + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>((bits >> k) & 1);
    count += static_cast<std::size_t>(__builtin_popcount(static_cast<unsigned>(bits)));
    // Tested once per block rather than per pair. The number of outliers cannot fall again, so the
    // decision to give up is the same as in the scalar loop, though the mask may be filled a
    // little further.
    if (i + 4 - count > max_outliers) return std::nullopt;
  }
  return count_both_sides_from(e, et, rays1, rays2, i, n, bound, max_outliers, mask, count);
}

void cosines_avx2_core(const Mat3& r, const Vec3* a, const Vec3* b, std::size_t n,
                                                         double* out) {
  const __m256d lo = _mm256_set1_pd(-1.0);
  const __m256d hi = _mm256_set1_pd(1.0);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d c = dot4(load4(b, i), times4(r, load4(a, i)));
    // With c and then the inner result as second operand a NaN survives, as it does in the scalar
    // clamp.
    _mm256_storeu_pd(out + i, _mm256_min_pd(hi, _mm256_max_pd(lo, c)));
  }
  for (; i < n; ++i) out[i] = rotation_cosine(r, a[i], b[i]);
}

// Works in place: each block is loaded before its own four values are overwritten.
void acos_avx2_core(double* v, std::size_t n) {
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) _mm256_storeu_pd(v + i, acos4(_mm256_loadu_pd(v + i)));
  for (; i < n; ++i) v[i] = acos_poly(v[i]);
}

#pragma GCC pop_options

}  // namespace

double acos_poly(double x) {
  const double a = std::fabs(x);
  double z;
  double s;
  if (a > 0.5) {
    z = (1.0 - a) / 2.0;
    s = std::sqrt(z);
  } else {
    z = x * x;
    s = a;
  }
  const double h = s + (z * s) * polynomial(z);
  if (a > 0.5) return x >= 0.0 ? 2.0 * h : kPi - (h + h);
  return kHalfPi - std::copysign(h, x);
}

// Does not test the CPU: the caller must know that AVX2 is available. This holds for the other
// functions with this suffix too.
void acos_slice_avx2(std::span<double> values) { acos_avx2_core(values.data(), values.size()); }

// Stores the cosines a little above and a little below that of each threshold. The cosine falls as
// the angle grows, so a cosine beyond the upper bound means an angle under the threshold, and one
// beyond the lower bound an angle over it. For t = 0.5 the bounds are about 0.8775825629 and
// 0.8775825609.
CosineBand::CosineBand(std::span<const double> thresholds)
    : thresholds_(thresholds.begin(), thresholds.end()), above_(thresholds.size()), below_(thresholds.size()) {
  constexpr double kBand = 1e-9;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < thresholds.size(); ++i) {
    const double t = thresholds[i];
    // Close to 0 the cosine is so flat that the band would be far wider than the threshold: 1 -
    // cos(1e-6) is about 5e-13. A NaN threshold fails both comparisons. Such entries get infinite
    // bounds, which no cosine can lie beyond.
    const bool banded = t > 1e-6 && t < kHalfPi;
    const double c = banded ? std::cos(t) : 0.0;
    above_[i] = banded ? c + kBand : kInf;
    below_[i] = banded ? c - kBand : -kInf;
  }
}

std::size_t CosineBand::count(std::span<const double> cosines) const {
  std::size_t k = 0;
  // Runs over the thresholds, so there must be at least as many cosines; extra ones are not read.
  // The bool adds as 0 or 1.
  for (std::size_t i = 0; i < above_.size(); ++i) k += under(i, cosines[i]);
  return k;
}

std::vector<std::uint8_t> CosineBand::collect(std::span<const double> cosines) const {
  std::vector<std::uint8_t> out(above_.size());
  for (std::size_t i = 0; i < above_.size(); ++i) out[i] = under(i, cosines[i]) ? 1 : 0;
  return out;
}

void epipolar_residuals_scalar(const Mat3& e, std::span<const Vec3> rays1, std::span<const Vec3> rays2, bool image2,
                               std::span<double> out) {
  const std::size_t n = rays1.size();
  // rays1 sets the number of pairs. The other lists may be longer, and their surplus is left
  // alone.
  ORVANE_CHECK(rays2.size() >= n && out.size() >= n, "epipolar residuals: ray or output list too short");
  if (image2) {
    for (std::size_t i = 0; i < n; ++i) out[i] = plane_residual(e, rays1[i], rays2[i]);
  } else {
    const Mat3 et = transposed(e);
    for (std::size_t i = 0; i < n; ++i) out[i] = plane_residual(et, rays2[i], rays1[i]);
  }
}

void epipolar_residuals_avx2(const Mat3& e, std::span<const Vec3> rays1, std::span<const Vec3> rays2, bool image2,
                             std::span<double> out) {
  const std::size_t n = rays1.size();
  ORVANE_CHECK(rays2.size() >= n && out.size() >= n, "epipolar residuals: ray or output list too short");
  if (image2)
    epipolar_avx2_core(e, rays1.data(), rays2.data(), n, out.data());
  else
    epipolar_avx2_core(transposed(e), rays2.data(), rays1.data(), n, out.data());
}

void epipolar_residuals(const Mat3& e, std::span<const Vec3> rays1, std::span<const Vec3> rays2, bool image2,
                        std::span<double> out) {
  // Lists that are too short go to the scalar form, whose check reports them.
  if (simd::use_avx2() && out.size() >= rays1.size() && rays2.size() >= rays1.size())
    epipolar_residuals_avx2(e, rays1, rays2, image2, out);
  else
    epipolar_residuals_scalar(e, rays1, rays2, image2, out);
}

std::optional<std::size_t> count_both_sides_below(const Mat3& e, std::span<const Vec3> rays1,
                                                  std::span<const Vec3> rays2, double bound,
                                                  std::size_t max_outliers, std::span<std::uint8_t> mask) {
  const std::size_t n = rays1.size();
  ORVANE_CHECK(rays2.size() >= n && mask.size() >= n, "epipolar inliers: ray or mask list too short");
  // The sizes are checked before this point because the vector path receives bare pointers. Both
  // paths return the same count, or both give up.
  if (simd::use_avx2()) return count_both_sides_avx2(e, rays1.data(), rays2.data(), n, bound, max_outliers, mask.data());
  return count_both_sides_from(e, transposed(e), rays1.data(), rays2.data(), 0, n, bound, max_outliers, mask.data(),
                               0);
}

// out sets the number of pairs, and both pointers must have that many rays behind them; nothing is
// checked here.
void rotation_cosines_avx2(const Mat3& r, const Vec3* rays1, const Vec3* rays2, std::span<double> out) {
  cosines_avx2_core(r, rays1, rays2, out.size(), out.data());
}

void rotation_residuals(const Mat3& r, std::span<const Vec3> rays1, std::span<const Vec3> rays2,
                        std::span<const std::size_t> indexes, std::span<double> out) {
  const std::size_t n = std::min(indexes.size(), out.size());
  // Read once, so that all angles of one call come from the same arc cosine, whichever path
  // computes them.
  const bool libm = orvane_core_base::geometry::LIBM_ACOS.get();
  if (n >= 1 && simd::use_avx2()) {
    const std::size_t first = indexes[0];
    // Consecutive indexes let the vector code load neighbouring rays directly. Testing first
    // against the sizes comes before the subtraction, which would otherwise wrap around. With 10
    // rays, first = 8 and n = 3, the test 3 <= 2 fails and the list takes the loop below.
    bool run = first <= rays1.size() && first <= rays2.size() && n <= rays1.size() - first &&
               n <= rays2.size() - first;
    // Every listed index must continue the run, not just the last.
    for (std::size_t i = 1; run && i < n; ++i) run = indexes[i] == first + i;
    if (run) {
      const auto dst = out.first(n);
      rotation_cosines_avx2(r, rays1.data() + first, rays2.data() + first, dst);
      if (libm) {
        for (double& v : dst) v = std::acos(v);
      } else {
        acos_slice_avx2(dst);
      }
      return;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t j = indexes[i];
    // Lists with gaps, repeats or bad indexes end up here, so an index past the rays fails this
    // check instead of being read. Angles of earlier pairs are already in out by then.
    ORVANE_CHECK(j < rays1.size() && j < rays2.size(), "rotation residuals: pair index past the ray lists");
    const double c = rotation_cosine(r, rays1[j], rays2[j]);
    out[i] = libm ? std::acos(c) : acos_poly(c);
  }
}

}  // namespace orvane_core::geometry::focal_vote::column_scan::residuals
