/*
 * Finds eigenvectors of symmetric 3×3 matrices in two ways, one matrix at a time or four together:
 * a closed form that gives the direction of the smallest eigenvalue, and an implicit QR iteration
 * that also gives the two larger eigenvalues. Both divide the matrix by its largest magnitude
 * first, and the scalar versions hand a matrix whose scale is not finite to Eigen. The four-matrix
 * entry points run AVX2 lanes when the CPU has them and the four scales are finite, and otherwise
 * call the scalar versions one by one. The lanes repeat the scalar arithmetic operation by
 * operation, with selects in place of branches, so a change to a formula, a grouping or a test on
 * one side has to be made on the other. Results count only where the returned flag is true.
 */
#include "orvane_core/analysis/adjacency_surfel_normals/symmetric_eigen3.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <immintrin.h>

#include "orvane_core_base/numeric/eigen_instances.hpp"
#include "orvane_core_base/numeric/simd.hpp"

namespace orvane_core::analysis::adjacency_surfel_normals {

namespace {

// 2⁻⁵², the yardstick for the closed form's tests on eigenvalue gaps and for deflation in the
// iteration; both work on matrices already scaled to about 1.
constexpr double kEps3 = std::numeric_limits<double>::epsilon();

// Symmetric3 holds the lower triangle, so each off-diagonal entry is written twice here.
Eigen::Matrix3d full_of(const Symmetric3& m) {
  Eigen::Matrix3d a;
  a << m.a00, m.a10, m.a20, m.a10, m.a11, m.a21, m.a20, m.a21, m.a22;
  return a;
}

Vec3 cross_of3(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// Sums of three contiguous entries in the library's order: the first two, then the third.
double squared_norm3(const Vec3& a) { return (a[0] * a[0] + a[1] * a[1]) + a[2] * a[2]; }
// The grouping is part of the result: another order of the sum can round differently from the
// lanes, which add in this same order.
double dot_of3(const Vec3& a, const Vec3& b) { return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]; }

bool finite_vec3(const Vec3& a) { return std::isfinite(a[0]) && std::isfinite(a[1]) && std::isfinite(a[2]); }

double max_abs6(double a, double b, double c, double d, double e, double f) {
  return std::max(std::max(std::max(std::abs(a), std::abs(b)), std::max(std::abs(c), std::abs(d))),
                  std::max(std::abs(e), std::abs(f)));
}

// The kernel of a rank-two symmetric matrix with diagonal t00, t11, t22 and off-diagonal entries m10,
// m20, m21: the longer of the cross products of its column with the largest diagonal entry (the first
// of equals) and the next two columns in turn, normalised; `representative` is that column. Kept in
// registers and chosen by selects: through memory the columns would wait on store forwarding.
void kernel_of3(double t00, double t11, double t22, double m10, double m20, double m21, Vec3& res,
                Vec3& representative) {
  // The columns of a symmetric rank-two matrix span the plane orthogonal to its kernel, so a cross
  // product of two independent ones points along it. For diag(0, 1, 3) the representative is (0,
  // 0, 3); its product with column 0 is zero, the one with column 1 is (-3, 0, 0), and the result
  // is (-1, 0, 0).
  const Vec3 col0{t00, m10, m20}, col1{m10, t11, m21}, col2{m20, m21, t22};
  const double a0 = std::abs(t00), a1 = std::abs(t11), a2 = std::abs(t22);
  const bool one = a1 > a0;
  const bool two = a2 > (one ? a1 : a0);
  const Vec3& rep = two ? col2 : one ? col1 : col0;
  const Vec3& next = two ? col0 : one ? col2 : col1;
  const Vec3& after = two ? col1 : one ? col0 : col2;
  representative = rep;
  const Vec3 c0 = cross_of3(rep, next);
  const double n0 = squared_norm3(c0);
  const Vec3 c1 = cross_of3(rep, after);
  const double n1 = squared_norm3(c1);
  // Taking the longer product avoids a pair of nearly parallel columns, whose product would be
  // mostly rounding error.
  const bool first = n0 > n1;
  const Vec3 c = first ? c0 : c1;
  const double r = std::sqrt(first ? n0 : n1);
  // When both products are zero the rank is below two and 0/0 gives NaN; the callers detect that
  // by testing the vectors for finiteness.
  res = {c[0] / r, c[1] / r, c[2] / r};
}

// The cosine and sine of a third of atan2(y, x): one function for the scalar and the four-lane closed
// form, so that both reach the same library calls.
__attribute__((noinline)) void third_angle(double y, double x, double& cos_theta, double& sin_theta) {
  // With y ≥ 0 the arc tangent lies in [0, π], so the third lies in [0, π/3]. That range is what
  // makes the three root formulas of the callers come out in ascending order.
  const double theta = std::atan2(y, x) * (1.0 / 3.0);
  cos_theta = std::cos(theta);
  sin_theta = std::sin(theta);
}

// Takes the matrices whose shift or scale is not finite. Eigen sorts eigenvalues ascending, so
// column 0 belongs to the smallest; on failure `normal` is left as it was.
bool library_closed_form(const Symmetric3& m, Vec3& normal) {
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> es;
  es.computeDirect(full_of(m));
  if (es.info() != Eigen::Success || !es.eigenvectors().allFinite()) return false;
  normal = {es.eigenvectors()(0, 0), es.eigenvectors()(1, 0), es.eigenvectors()(2, 0)};
  return true;
}

// The same fallback for the iteration: `lambda1` and `lambda2` are the middle and the largest
// eigenvalue, and `out` is untouched on failure.
bool library_iterative(const Symmetric3& m, IterativeEigen& out) {
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> es;
  es.compute(full_of(m));
  if (es.info() != Eigen::Success || !es.eigenvectors().allFinite()) return false;
  out.normal = {es.eigenvectors()(0, 0), es.eigenvectors()(1, 0), es.eigenvectors()(2, 0)};
  out.lambda1 = es.eigenvalues()(1);
  out.lambda2 = es.eigenvalues()(2);
  return true;
}

// Sorting the eigenvalues ascending (the first smallest winning a tie) with their vectors, the finite
// test and the scaling back, for one lane: q is column-major, q[col][row].
bool finish_iterative(double (&diag)[3], double (&q)[3][3], double scale, IterativeEigen& out) {
  // Selection sort over three entries: {3, 1, 2} becomes {1, 3, 2} after the first pass and {1, 2,
  // 3} after the second. The strict comparison keeps the earlier of two equal values in front.
  for (int i = 0; i < 2; ++i) {
    int k = 0;
    double least = diag[i];
    for (int j = 1; j < 3 - i; ++j)
      if (diag[i + j] < least) {
        least = diag[i + j];
        k = j;
      }
    if (k > 0) {
      std::swap(diag[i], diag[i + k]);
      // Column i of Q belongs to diag[i], so each swap of eigenvalues must be made on the columns
      // as well.
      for (int r = 0; r < 3; ++r) std::swap(q[i][r], q[i + k][r]);
    }
  }
  for (int j = 0; j < 3; ++j)
    if (!std::isfinite(q[j][0]) || !std::isfinite(q[j][1]) || !std::isfinite(q[j][2])) return false;
  // Dividing a matrix by a positive number leaves its eigenvectors alone and divides its
  // eigenvalues, so the scale goes back into the lambdas only.
  out.normal = {q[0][0], q[0][1], q[0][2]};
  out.lambda1 = diag[1] * scale;
  out.lambda2 = diag[2] * scale;
  return true;
}

}  // namespace

// Solves the characteristic cubic for the eigenvalues, then reads the eigenvector of the smallest
// from cross products of columns of the matrix minus an eigenvalue. The sign of `normal` is
// whatever the cross product gives, so a caller that needs an orientation has to set it.
bool closed_form_normal(const Symmetric3& a, Vec3& normal) {
  // Shifted to the mean eigenvalue and scaled into [-1, 1]; the library sums a diagonal's three entries
  // as the first plus the sum of the other two.
  const double shift = (a.a00 + (a.a11 + a.a22)) / 3.0;
  // Subtracting a multiple of the identity changes no eigenvector but centres the eigenvalues on
  // zero, which reduces cancellation in the cubic. For diag(1, 2, 6) the shift is 3 and the
  // diagonal becomes (-2, -1, 3).
  double m00 = a.a00 - shift, m11 = a.a11 - shift, m22 = a.a22 - shift, m10 = a.a10, m20 = a.a20, m21 = a.a21;
  const double scale = max_abs6(m00, m10, m20, m11, m21, m22);
  // The shift can overflow even for finite entries, for instance three diagonal entries of 1e308.
  if (!std::isfinite(shift) || !std::isfinite(scale)) return library_closed_form(a, normal);
  // A scale of zero means a multiple of the identity. Skipping the division avoids 0/0; the three
  // roots then come out equal and the identity case below answers.
  if (scale > 0.0) {
    m00 /= scale;
    m10 /= scale;
    m20 /= scale;
    m11 /= scale;
    m21 /= scale;
    m22 /= scale;
  }

  // The roots of the characteristic polynomial, ascending.
  const double s_inv3 = 1.0 / 3.0;
  const double s_sqrt3 = std::sqrt(3.0);
  // Coefficients of x³ - c2·x² + c1·x - c0: determinant, sum of the principal 2×2 minors, and
  // trace. With diag(-2/3, -1/3, 1) they are 2/9, -7/9 and 0.
  const double c0 = m00 * m11 * m22 + 2.0 * m10 * m20 * m21 - m00 * m21 * m21 - m11 * m20 * m20 - m22 * m10 * m10;
  const double c1 = m00 * m11 - m10 * m10 + m00 * m22 - m20 * m20 + m11 * m22 - m21 * m21;
  const double c2 = m00 + m11 + m22;
  const double c2_over_3 = c2 * s_inv3;
  double a_over_3 = (c2 * c2_over_3 - c1) * s_inv3;
  // In exact arithmetic this is not negative, because a symmetric matrix has real roots; rounding
  // can push it slightly below zero, and the square root further down would then be NaN.
  a_over_3 = std::max(a_over_3, 0.0);
  const double half_b = 0.5 * (c0 + c2_over_3 * (2.0 * c2_over_3 * c2_over_3 - c1));
  double q = a_over_3 * a_over_3 * a_over_3 - half_b * half_b;
  // Clamped for the same reason: two equal eigenvalues make it zero, and rounding may land on
  // either side.
  q = std::max(q, 0.0);
  const double rho = std::sqrt(a_over_3);
  double cos_theta, sin_theta;
  third_angle(std::sqrt(q), half_b, cos_theta, sin_theta);
  // For the scaled diag(-2/3, -1/3, 1), rho is about 0.509 and the angle about 0.190, which gives
  // -0.667, -0.333 and 1.0.
  const double e[3] = {c2_over_3 - rho * (cos_theta + s_sqrt3 * sin_theta),
                       c2_over_3 - rho * (cos_theta - s_sqrt3 * sin_theta), c2_over_3 + 2.0 * rho * cos_theta};

  // All eigenvalues agree to rounding, so any direction is an eigenvector. A fixed axis is
  // returned because the columns below would be nearly zero and their cross products meaningless.
  if ((e[2] - e[0]) <= kEps3) {
    normal = {1.0, 0.0, 0.0};
    return true;
  }
  // Of the two extreme eigenvalues, k becomes the one farther from the middle, whose eigenvector
  // is the better determined, and l the other. With roots -2/3, -1/3 and 1 the gaps are 4/3 and
  // 1/3, so k = 2 and l = 0.
  double d0 = e[2] - e[1];
  const double d1 = e[1] - e[0];
  int k = 0, l = 2;
  if (d0 > d1) {
    std::swap(k, l);
    d0 = d1;
  }
  Vec3 vec[3];
  // The saved column of the matrix minus e[k] is orthogonal to vec[k], so it lies in the plane of
  // the other two eigenvectors. It is stored in vec[l] for the case where those two share an
  // eigenvalue.
  kernel_of3(m00 - e[k], m11 - e[k], m22 - e[k], m10, m20, m21, vec[k], vec[l]);
  if (d0 <= 2 * kEps3 * d1) {
    // The other two eigenvalues are numerically one: the saved column, made orthogonal and unit.
    const double s = dot_of3(vec[k], vec[l]);
    Vec3& v = vec[l];
    v = {v[0] - s * v[0], v[1] - s * v[1], v[2] - s * v[2]};
    const double z = squared_norm3(v);
    // A zero column is left as it is; dividing by its length would turn it into NaN.
    if (z > 0.0) {
      const double r = std::sqrt(z);
      v = {v[0] / r, v[1] / r, v[2] / r};
    }
  } else {
    // The gap is wide enough for a kernel of its own, which overwrites the column saved in vec[l].
    Vec3 unused;
    kernel_of3(m00 - e[l], m11 - e[l], m22 - e[l], m10, m20, m21, vec[l], unused);
  }
  // The middle eigenvector, the normalised cross product of two finite unit vectors, is finite whenever
  // they are, so it is not formed.
  if (!finite_vec3(vec[0]) || !finite_vec3(vec[2])) return false;
  // k and l index the ascending roots, so entry 0 belongs to the smallest eigenvalue whichever of
  // the two was computed first.
  normal = vec[0];
  return true;
}

// Reduces the scaled matrix to tridiagonal form, drives the subdiagonal to zero with QR steps
// while collecting the rotations in q, then sorts and scales back. Returns false when the
// iteration limit is passed or a vector is not finite.
bool iterative_eigen(const Symmetric3& a, IterativeEigen& out) {
  double scale = max_abs6(a.a00, a.a10, a.a20, a.a11, a.a21, a.a22);
  if (!std::isfinite(scale)) return library_iterative(a, out);
  // Lets the zero matrix through without 0/0: the iteration has nothing to do and the result is
  // the normal (1, 0, 0) with both lambdas 0.
  if (scale == 0.0) scale = 1.0;
  const double m00 = a.a00 / scale, m10 = a.a10 / scale, m20 = a.a20 / scale, m11 = a.a11 / scale,
               m21 = a.a21 / scale, m22 = a.a22 / scale;

  // Tridiagonal form T = Qᵀ·M·Q; Q is column-major, q[col][row].
  double diag[3], sub[2];
  double q[3][3] = {{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}};
  diag[0] = m00;
  const double v1norm2 = m20 * m20;
  // An m20 of at most about 1.5e-154 is treated as zero: the matrix is then tridiagonal as it
  // stands, and q stays the identity. This also keeps a vanishing beta out of the division below.
  if (v1norm2 <= std::numeric_limits<double>::min()) {
    diag[1] = m11;
    diag[2] = m22;
    sub[0] = m10;
    sub[1] = m21;
  } else {
    // One reflection in the last two coordinates carries (m10, m20) onto (beta, 0). For (0.6, 0.8)
    // beta is 1 and the block {m01, m02; m02, -m01} is {0.6, 0.8; 0.8, -0.6}, which is its own
    // inverse.
    const double beta = std::sqrt(m10 * m10 + v1norm2);
    const double inv_beta = 1.0 / beta;
    const double m01 = m10 * inv_beta;
    const double m02 = m20 * inv_beta;
    const double qq = 2.0 * m01 * m21 + m02 * (m22 - m11);
    diag[1] = m11 + m02 * qq;
    diag[2] = m22 - m02 * qq;
    sub[0] = beta;
    sub[1] = m21 - m01 * qq;
    q[1][1] = m01;
    q[1][2] = m02;
    q[2][1] = m02;
    q[2][2] = -m01;
  }

  // Implicit symmetric QR steps with Wilkinson shifts, deflating from the end.
  constexpr double kConsiderAsZero = std::numeric_limits<double>::min();
  const double precision_inv = 1.0 / kEps3;
  // A limit on QR steps for the whole matrix, thirty per dimension.
  constexpr int kMaxIterations = 30 * 3;
  int end = 2, start = 0, iter = 0;
  while (end > 0) {
    // Only the current block needs testing, since a start above 0 means that the entry before it
    // is already zero.
    for (int i = start; i < end; ++i) {
      if (std::abs(sub[i]) < kConsiderAsZero) {
        sub[i] = 0.0;
      } else {
        const double scaled_sub = precision_inv * sub[i];
        // Equivalent to |sub| ≤ ε·√(|d_i| + |d_i+1|), without a square root: beside two diagonal
        // entries of 0.5, anything up to about 2.2e-16 is dropped.
        if (scaled_sub * scaled_sub <= (std::abs(diag[i]) + std::abs(diag[i + 1]))) sub[i] = 0.0;
      }
    }
    while (end > 0 && sub[end - 1] == 0.0) end--;
    if (end <= 0) break;
    iter++;
    // The count is left above the limit here, and that is how the test after the loop tells giving
    // up from convergence.
    if (iter > kMaxIterations) break;
    start = end - 1;
    while (start > 0 && sub[start - 1] != 0) start--;

    // The shift is the eigenvalue of the trailing 2×2 block closer to its last diagonal entry,
    // which makes the last subdiagonal entry shrink fast. For {3, 2; 2, 0}, td = 1.5, e = 2 and h
    // = 2.5, so mu = 0 - 4/4 = -1, where the eigenvalues are 4 and -1.
    const double td = (diag[end - 1] - diag[end]) * 0.5;
    const double e = sub[end - 1];
    double mu = diag[end];
    if (td == 0.0) {
      mu -= std::abs(e);
    } else if (e != 0.0) {
      const double e2 = e * e;
      double h;
      {
        // The hypotenuse of td and e, with the larger factored out so that squaring cannot
        // overflow. Infinity is tested before NaN and wins when both occur; the lanes keep that
        // precedence.
        const double x = std::abs(td), y = std::abs(e);
        if (std::isinf(x) || std::isinf(y)) {
          h = std::numeric_limits<double>::infinity();
        } else if (std::isnan(x) || std::isnan(y)) {
          h = std::numeric_limits<double>::quiet_NaN();
        } else {
          const double p = std::max(x, y);
          if (p == 0.0) {
            h = 0.0;
          } else {
            const double qp = std::min(y, x) / p;
            h = p * std::sqrt(1.0 + qp * qp);
          }
        }
      }
      // The square of a tiny nonzero e can underflow to zero, so the quotient is then formed by
      // dividing by e in two steps. In both forms h takes the sign of td, so the sum adds
      // magnitudes and cannot cancel.
      if (e2 == 0.0)
        mu -= e / ((td + (td > 0.0 ? h : -h)) / e);
      else
        mu -= e2 / (td + (td > 0.0 ? h : -h));
    }
    // The first rotation is chosen from the first column of the shifted block; the shift itself is
    // not subtracted from the matrix. From then on z is the entry outside the tridiagonal band
    // that the next rotation has to remove.
    double x = diag[start] - mu;
    double z = sub[start];
    for (int k = start; k < end && z != 0.0; ++k) {
      double c, s;
      if (z == 0.0) {
        c = x < 0.0 ? -1.0 : 1.0;
        s = 0.0;
      } else if (x == 0.0) {
        c = 0.0;
        s = z < 0.0 ? 1.0 : -1.0;
      } else if (std::abs(x) > std::abs(z)) {
        // Dividing the smaller by the larger keeps |t| at most 1. For x = 4 and z = 3, t = 0.75, u
        // = 1.25, c = 0.8 and s = -0.6, and s·x + c·z = 0 as wanted.
        const double t = z / x;
        double u = std::sqrt(1.0 + t * t);
        if (x < 0.0) u = -u;
        c = 1.0 / u;
        s = -t * c;
      } else {
        const double t = x / z;
        double u = std::sqrt(1.0 + t * t);
        if (z < 0.0) u = -u;
        s = -1.0 / u;
        c = -t * s;
      }
      // The rotation is applied from both sides to the 2×2 block at k. These two products need the
      // old entries, so they come before the writes, and diag[k] is written while diag[k + 1] and
      // sub[k] still hold their old values.
      const double sdk = s * diag[k] + c * sub[k];
      const double dkp1 = s * sub[k] + c * diag[k + 1];
      diag[k] = c * (c * diag[k] - s * sub[k]) - s * (c * sub[k] - s * diag[k + 1]);
      diag[k + 1] = s * sdk + c * dkp1;
      sub[k] = c * sdk - s * dkp1;
      // The rotation also turns the entry before the block, folding the removed z into it.
      if (k > start) sub[k - 1] = c * sub[k - 1] - s * z;
      x = sub[k];
      // Inside the block the rotation spills into row k + 2. That spill becomes the new z, to be
      // removed against sub[k] in the next pass; it has to be taken before sub[k + 1] is scaled.
      if (k < end - 1) {
        z = -s * sub[k + 1];
        sub[k + 1] = c * sub[k + 1];
      }
      // Q = Q·G on columns k and k + 1.
      for (int i = 0; i < 3; ++i) {
        // Both old values are read first because each new column depends on both.
        const double xi = q[k][i], yi = q[k + 1][i];
        q[k][i] = c * xi + -s * yi;
        q[k + 1][i] = s * xi + c * yi;
      }
    }
  }
  if (iter > kMaxIterations) return false;

  return finish_iterative(diag, q, scale, out);
}

namespace {

using V4 = __m256d;

// Enables AVX2 for the marked functions alone, so the rest can run on CPUs without it; the entry
// points must check the CPU before calling into them.
#define ORVANE_AVX2 __attribute__((target("avx2"), always_inline)) inline

// The blend looks at the sign bit of each lane, and a set bit takes `yes`. The intrinsic expects
// the operands the other way round.
ORVANE_AVX2 V4 sel4(V4 mask, V4 yes, V4 no) { return _mm256_blendv_pd(no, yes, mask); }
// -0.0 has only the sign bit set, so masking it out gives the magnitude, and flipping it negates
// zeros and NaNs too, without arithmetic.
ORVANE_AVX2 V4 abs4(V4 x) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), x); }
ORVANE_AVX2 V4 neg4(V4 x) { return _mm256_xor_pd(_mm256_set1_pd(-0.0), x); }
// The ordered comparisons are false when either side is NaN, as in C++. `ne4` is the unordered
// one, true on NaN like the scalar !=.
ORVANE_AVX2 V4 lt4(V4 a, V4 b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
ORVANE_AVX2 V4 le4(V4 a, V4 b) { return _mm256_cmp_pd(a, b, _CMP_LE_OQ); }
ORVANE_AVX2 V4 gt4(V4 a, V4 b) { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }
ORVANE_AVX2 V4 eq4(V4 a, V4 b) { return _mm256_cmp_pd(a, b, _CMP_EQ_OQ); }
ORVANE_AVX2 V4 ne4(V4 a, V4 b) { return _mm256_cmp_pd(a, b, _CMP_NEQ_UQ); }
ORVANE_AVX2 V4 and4(V4 a, V4 b) { return _mm256_and_pd(a, b); }
ORVANE_AVX2 V4 or4(V4 a, V4 b) { return _mm256_or_pd(a, b); }
ORVANE_AVX2 V4 andnot4(V4 a, V4 b) { return _mm256_andnot_pd(a, b); }  // b and not a
ORVANE_AVX2 bool any4(V4 m) { return _mm256_movemask_pd(m) != 0; }
ORVANE_AVX2 V4 mul4(V4 a, V4 b) { return _mm256_mul_pd(a, b); }

// The Givens rotation that zeroes z against x, each lane by the scalar rule's branch for its values.
ORVANE_AVX2 void givens4(V4 x, V4 z, V4& c, V4& s) {
  // Each lane computes both quotient forms and selects one afterwards. Divisions by zero may occur
  // in lanes whose quotient is then replaced.
  const V4 zero = _mm256_setzero_pd(), one = _mm256_set1_pd(1.0);
  const V4 big = gt4(abs4(x), abs4(z));
  const V4 t = _mm256_div_pd(sel4(big, z, x), sel4(big, x, z));
  V4 u = _mm256_sqrt_pd(_mm256_add_pd(one, _mm256_mul_pd(t, t)));
  u = sel4(lt4(sel4(big, x, z), zero), neg4(u), u);
  const V4 r = _mm256_div_pd(one, u);
  const V4 c_big = r, s_big = _mm256_mul_pd(neg4(t), c_big);
  const V4 s_small = neg4(r), c_small = _mm256_mul_pd(neg4(t), s_small);  // −1/u is −(1/u) exactly
  c = sel4(big, c_big, c_small);
  s = sel4(big, s_big, s_small);
  // The later select wins, so the z = 0 case is applied last because the scalar code tests it
  // first.
  const V4 x0 = eq4(x, zero), z0 = eq4(z, zero);
  c = sel4(x0, zero, c);
  s = sel4(x0, sel4(lt4(z, zero), one, neg4(one)), s);
  c = sel4(z0, sel4(lt4(x, zero), neg4(one), one), c);
  s = sel4(z0, zero, s);
}

// hypot(a, b) by the library's rule: the larger times √(1 + (smaller/larger)²).
ORVANE_AVX2 V4 hypot4(V4 a, V4 b) {
  const V4 x = abs4(a), y = abs4(b), zero = _mm256_setzero_pd();
  const V4 p = _mm256_max_pd(x, y);
  const V4 qp = _mm256_div_pd(_mm256_min_pd(x, y), p);
  V4 h = _mm256_mul_pd(p, _mm256_sqrt_pd(_mm256_add_pd(_mm256_set1_pd(1.0), _mm256_mul_pd(qp, qp))));
  // The overrides run in reverse of the scalar tests: zero, then NaN, then infinity, so that
  // infinity prevails over NaN.
  h = sel4(eq4(p, zero), zero, h);
  const V4 inf = _mm256_set1_pd(std::numeric_limits<double>::infinity());
  const V4 nan = _mm256_set1_pd(std::numeric_limits<double>::quiet_NaN());
  h = sel4(or4(_mm256_cmp_pd(x, x, _CMP_UNORD_Q), _mm256_cmp_pd(y, y, _CMP_UNORD_Q)), nan, h);
  h = sel4(or4(eq4(x, inf), eq4(y, inf)), inf, h);
  return h;
}

// Whether a subdiagonal entry is negligible beside its two diagonal neighbours.
ORVANE_AVX2 V4 negligible4(V4 sub, V4 da, V4 db, V4 precision_inv, V4 tiny) {
  const V4 scaled = _mm256_mul_pd(precision_inv, sub);
  return or4(lt4(abs4(sub), tiny), le4(_mm256_mul_pd(scaled, scaled), _mm256_add_pd(abs4(da), abs4(db))));
}

// Columns k, k + 1 of Q turned by the rotation where `mask` is set.
ORVANE_AVX2 void rotate_columns4(V4 (&qk)[3], V4 (&qk1)[3], V4 c, V4 s, V4 mask) {
  // Lanes outside the mask get their old values back, so a finished matrix is not disturbed while
  // others are still iterating.
  for (int r = 0; r < 3; ++r) {
    const V4 xi = qk[r], yi = qk1[r];
    qk[r] = sel4(mask, _mm256_add_pd(_mm256_mul_pd(c, xi), _mm256_mul_pd(neg4(s), yi)), xi);
    qk1[r] = sel4(mask, _mm256_add_pd(_mm256_mul_pd(s, xi), _mm256_mul_pd(c, yi)), yi);
  }
}

// The scalar iteration in lockstep: the loop runs until the slowest lane is done, and masks freeze
// the others. It needs AVX2 and finite, nonzero scales. The eigenvalues leave unsorted and still
// scaled, for finish_iterative to complete.
__attribute__((target("avx2"))) void iterative4_avx2(const Symmetric3 (&m)[4], const double (&scale)[4],
                                                     double (&diag_out)[4][3], double (&q_out)[4][3][3],
                                                     bool (&converged)[4]) {
  // Regroups the four matrices so that one register holds the same entry of each.
  double scaled[6][4];
  for (int l = 0; l < 4; ++l) {
    scaled[0][l] = m[l].a00 / scale[l];
    scaled[1][l] = m[l].a10 / scale[l];
    scaled[2][l] = m[l].a20 / scale[l];
    scaled[3][l] = m[l].a11 / scale[l];
    scaled[4][l] = m[l].a21 / scale[l];
    scaled[5][l] = m[l].a22 / scale[l];
  }
  const V4 m00 = _mm256_loadu_pd(scaled[0]), m10 = _mm256_loadu_pd(scaled[1]), m20 = _mm256_loadu_pd(scaled[2]),
           m11 = _mm256_loadu_pd(scaled[3]), m21 = _mm256_loadu_pd(scaled[4]), m22 = _mm256_loadu_pd(scaled[5]);
  const V4 zero = _mm256_setzero_pd(), one = _mm256_set1_pd(1.0), two = _mm256_set1_pd(2.0),
           half = _mm256_set1_pd(0.5), all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
  const V4 tiny = _mm256_set1_pd(std::numeric_limits<double>::min());

  // Tridiagonal form.
  const V4 v1norm2 = _mm256_mul_pd(m20, m20);
  // Lanes already tridiagonal may divide by a zero beta below; the selects on this mask discard
  // what comes of it.
  const V4 plain = le4(v1norm2, tiny);
  const V4 beta = _mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(m10, m10), v1norm2));
  const V4 inv_beta = _mm256_div_pd(one, beta);
  const V4 m01 = _mm256_mul_pd(m10, inv_beta), m02 = _mm256_mul_pd(m20, inv_beta);
  const V4 qq = _mm256_add_pd(_mm256_mul_pd(_mm256_mul_pd(two, m01), m21),
                              _mm256_mul_pd(m02, _mm256_sub_pd(m22, m11)));
  V4 d0 = m00;
  V4 d1 = sel4(plain, m11, _mm256_add_pd(m11, _mm256_mul_pd(m02, qq)));
  V4 d2 = sel4(plain, m22, _mm256_sub_pd(m22, _mm256_mul_pd(m02, qq)));
  V4 s0 = sel4(plain, m10, beta);
  V4 s1 = sel4(plain, m21, _mm256_sub_pd(m21, _mm256_mul_pd(m01, qq)));
  V4 q[3][3] = {{one, zero, zero}, {zero, sel4(plain, one, m01), sel4(plain, zero, m02)},
                {zero, sel4(plain, zero, m02), sel4(plain, one, neg4(m01))}};

  const V4 precision_inv = _mm256_set1_pd(1.0 / kEps3);
  // Masks stand in for the scalar indices: end2 means end = 2, end1 means end = 1, neither means
  // the lane is done, and start0 means start = 0. Each lane begins with end = 2 and start = 0.
  V4 active = all, failed = zero, end2 = all, end1 = zero, start0 = all;
  V4 iter = zero;
  const V4 max_iter = _mm256_set1_pd(30.0 * 3.0);
  while (any4(active)) {
    // Negligible subdiagonal entries set to 0 within [start, end).
    s0 = sel4(and4(and4(active, start0), negligible4(s0, d0, d1, precision_inv, tiny)), zero, s0);
    s1 = sel4(and4(and4(active, end2), negligible4(s1, d1, d2, precision_inv, tiny)), zero, s1);
    // The end of the largest unreduced block.
    const V4 new_end2 = and4(end2, ne4(s1, zero));
    // A lane whose s1 has vanished drops from end = 2 to 1, and if s0 is zero too it drops
    // straight on to 0 in the same pass, like the scalar inner loop.
    const V4 new_end1 = and4(or4(andnot4(new_end2, end2), end1), ne4(s0, zero));
    end2 = and4(active, new_end2);
    end1 = and4(active, new_end1);
    active = or4(end2, end1);
    iter = sel4(active, _mm256_add_pd(iter, one), iter);
    // A lane over the limit is marked failed and retired, so it cannot hold up the remaining
    // lanes.
    const V4 over = and4(active, gt4(iter, max_iter));
    failed = or4(failed, over);
    active = andnot4(over, active);
    end2 = and4(end2, active);
    end1 = and4(end1, active);
    if (!any4(active)) break;
    // A block ending at 1 can only start at 0; one ending at 2 starts at 0 if s0 still links it to
    // the first row, and at 1 otherwise.
    start0 = or4(end1, and4(end2, ne4(s0, zero)));
    const V4 start1 = andnot4(start0, end2);

    // Wilkinson shift.
    const V4 td = sel4(end2, _mm256_mul_pd(_mm256_sub_pd(d1, d2), half), _mm256_mul_pd(_mm256_sub_pd(d0, d1), half));
    const V4 e = sel4(end2, s1, s0);
    V4 mu = sel4(end2, d2, d1);
    {
      const V4 e2 = _mm256_mul_pd(e, e);
      const V4 h = hypot4(td, e);
      const V4 denom = _mm256_add_pd(td, sel4(gt4(td, zero), h, neg4(h)));
      const V4 mu_small = _mm256_sub_pd(mu, _mm256_div_pd(e, _mm256_div_pd(denom, e)));
      const V4 mu_usual = _mm256_sub_pd(mu, _mm256_div_pd(e2, denom));
      const V4 mu_e = sel4(eq4(e2, zero), mu_small, mu_usual);
      // The outer select gives td = 0 precedence over the test on e, matching the order of the
      // scalar branches.
      mu = sel4(eq4(td, zero), _mm256_sub_pd(mu, abs4(e)), sel4(ne4(e, zero), mu_e, mu));
    }
    V4 x = _mm256_sub_pd(sel4(start0, d0, d1), mu);
    V4 z = sel4(start0, s0, s1);

    // k = 0, for blocks that start at 0.
    const V4 k0 = and4(and4(active, start0), ne4(z, zero));
    {
      V4 c, s;
      givens4(x, z, c, s);
      // New entries are formed from the old ones first and blended in together afterwards, which
      // replaces the careful write order of the scalar step.
      const V4 sdk = _mm256_add_pd(_mm256_mul_pd(s, d0), _mm256_mul_pd(c, s0));
      const V4 dkp1 = _mm256_add_pd(_mm256_mul_pd(s, s0), _mm256_mul_pd(c, d1));
      const V4 nd0 = _mm256_sub_pd(_mm256_mul_pd(c, _mm256_sub_pd(_mm256_mul_pd(c, d0), _mm256_mul_pd(s, s0))),
                                   _mm256_mul_pd(s, _mm256_sub_pd(_mm256_mul_pd(c, s0), _mm256_mul_pd(s, d1))));
      const V4 nd1 = _mm256_add_pd(_mm256_mul_pd(s, sdk), _mm256_mul_pd(c, dkp1));
      const V4 ns0 = _mm256_sub_pd(_mm256_mul_pd(c, sdk), _mm256_mul_pd(s, dkp1));
      d0 = sel4(k0, nd0, d0);
      d1 = sel4(k0, nd1, d1);
      s0 = sel4(k0, ns0, s0);
      x = sel4(k0, ns0, x);
      // Only blocks reaching row 2 have a further entry for the rotation to spill into. z must be
      // taken from s1 before s1 is scaled on the next line.
      const V4 chase = and4(k0, end2);
      z = sel4(chase, _mm256_mul_pd(neg4(s), s1), z);
      s1 = sel4(chase, _mm256_mul_pd(c, s1), s1);
      rotate_columns4(q[0], q[1], c, s, k0);
    }
    // k = 1, for blocks that end at 2: those that start there, and those that went on from k = 0.
    const V4 k1 = and4(and4(end2, ne4(z, zero)), or4(start1, k0));
    {
      V4 c, s;
      givens4(x, z, c, s);
      const V4 sdk = _mm256_add_pd(_mm256_mul_pd(s, d1), _mm256_mul_pd(c, s1));
      const V4 dkp1 = _mm256_add_pd(_mm256_mul_pd(s, s1), _mm256_mul_pd(c, d2));
      const V4 nd1 = _mm256_sub_pd(_mm256_mul_pd(c, _mm256_sub_pd(_mm256_mul_pd(c, d1), _mm256_mul_pd(s, s1))),
                                   _mm256_mul_pd(s, _mm256_sub_pd(_mm256_mul_pd(c, s1), _mm256_mul_pd(s, d2))));
      const V4 nd2 = _mm256_add_pd(_mm256_mul_pd(s, sdk), _mm256_mul_pd(c, dkp1));
      const V4 ns1 = _mm256_sub_pd(_mm256_mul_pd(c, sdk), _mm256_mul_pd(s, dkp1));
      // Uses the z left by the k = 0 step, so it is meaningful only in lanes that began at 0; the
      // select below leaves s0 alone in the others.
      const V4 ns0 = _mm256_sub_pd(_mm256_mul_pd(c, s0), _mm256_mul_pd(s, z));
      d1 = sel4(k1, nd1, d1);
      d2 = sel4(k1, nd2, d2);
      s1 = sel4(k1, ns1, s1);
      s0 = sel4(and4(k1, start0), ns0, s0);
      rotate_columns4(q[1], q[2], c, s, k1);
    }
  }
  alignas(32) double lane[4];
  const V4 diags[3] = {d0, d1, d2};
  for (int i = 0; i < 3; ++i) {
    _mm256_store_pd(lane, diags[i]);
    for (int l = 0; l < 4; ++l) diag_out[l][i] = lane[l];
  }
  for (int col = 0; col < 3; ++col)
    for (int row = 0; row < 3; ++row) {
      _mm256_store_pd(lane, q[col][row]);
      for (int l = 0; l < 4; ++l) q_out[l][col][row] = lane[l];
    }
  const int failed_bits = _mm256_movemask_pd(failed);
  // The movemask puts the sign bit of lane l into bit l, so a clear bit means that the lane
  // converged.
  for (int l = 0; l < 4; ++l) converged[l] = ((failed_bits >> l) & 1) == 0;
}


// One component of a cross product; the other two come from passing the indices in cyclic order.
ORVANE_AVX2 V4 cross_x4(V4 a1, V4 a2, V4 b1, V4 b2) {
  return _mm256_sub_pd(_mm256_mul_pd(a1, b2), _mm256_mul_pd(a2, b1));
}
ORVANE_AVX2 V4 norm2_4(V4 x, V4 y, V4 z) {
  return _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(x, x), _mm256_mul_pd(y, y)), _mm256_mul_pd(z, z));
}

// kernel_of3 in four lanes.
ORVANE_AVX2 void kernel4(V4 t00, V4 t11, V4 t22, V4 m10, V4 m20, V4 m21, V4 (&res)[3], V4 (&rep)[3]) {
  const V4 a0 = abs4(t00), a1 = abs4(t11), a2 = abs4(t22);
  const V4 one = gt4(a1, a0);
  const V4 two = gt4(a2, sel4(one, a1, a0));
  const V4 col[3][3] = {{t00, m10, m20}, {m10, t11, m21}, {m20, m21, t22}};
  V4 next[3], after[3];
  for (int i = 0; i < 3; ++i) {
    // `two` is tested outermost because column 2 wins whenever its diagonal entry exceeds the
    // larger of the other two, whatever `one` says.
    rep[i] = sel4(two, col[2][i], sel4(one, col[1][i], col[0][i]));
    next[i] = sel4(two, col[0][i], sel4(one, col[2][i], col[1][i]));
    after[i] = sel4(two, col[1][i], sel4(one, col[0][i], col[2][i]));
  }
  const V4 c0[3] = {cross_x4(rep[1], rep[2], next[1], next[2]), cross_x4(rep[2], rep[0], next[2], next[0]),
                    cross_x4(rep[0], rep[1], next[0], next[1])};
  const V4 c1[3] = {cross_x4(rep[1], rep[2], after[1], after[2]), cross_x4(rep[2], rep[0], after[2], after[0]),
                    cross_x4(rep[0], rep[1], after[0], after[1])};
  const V4 n0 = norm2_4(c0[0], c0[1], c0[2]), n1 = norm2_4(c1[0], c1[1], c1[2]);
  const V4 first = gt4(n0, n1);
  const V4 r = _mm256_sqrt_pd(sel4(first, n0, n1));
  for (int i = 0; i < 3; ++i) res[i] = _mm256_div_pd(sel4(first, c0[i], c1[i]), r);
}

// False for NaN as well as for either infinity, since an ordered comparison with NaN fails.
ORVANE_AVX2 V4 finite4(V4 x) {
  return _mm256_cmp_pd(abs4(x), _mm256_set1_pd(std::numeric_limits<double>::infinity()), _CMP_LT_OQ);
}

// closed_form_normal in four lanes, for matrices whose shift and scale are finite in every lane.
__attribute__((target("avx2"))) void closed_form4_avx2(const double (&entries)[6][4], Vec3 (&normal)[4],
                                                       bool (&ok)[4]) {
  const V4 zero = _mm256_setzero_pd(), two = _mm256_set1_pd(2.0);
  const V4 a00 = _mm256_loadu_pd(entries[0]), a10 = _mm256_loadu_pd(entries[1]),
           a20 = _mm256_loadu_pd(entries[2]), a11 = _mm256_loadu_pd(entries[3]),
           a21 = _mm256_loadu_pd(entries[4]), a22 = _mm256_loadu_pd(entries[5]);
  const V4 shift = _mm256_div_pd(_mm256_add_pd(a00, _mm256_add_pd(a11, a22)), _mm256_set1_pd(3.0));
  V4 m00 = _mm256_sub_pd(a00, shift), m11 = _mm256_sub_pd(a11, shift), m22 = _mm256_sub_pd(a22, shift),
     m10 = a10, m20 = a20, m21 = a21;
  const V4 scale = _mm256_max_pd(_mm256_max_pd(_mm256_max_pd(abs4(m00), abs4(m10)), _mm256_max_pd(abs4(m20), abs4(m11))),
                                 _mm256_max_pd(abs4(m21), abs4(m22)));
  const V4 scaling = gt4(scale, zero);
  m00 = sel4(scaling, _mm256_div_pd(m00, scale), m00);
  m10 = sel4(scaling, _mm256_div_pd(m10, scale), m10);
  m20 = sel4(scaling, _mm256_div_pd(m20, scale), m20);
  m11 = sel4(scaling, _mm256_div_pd(m11, scale), m11);
  m21 = sel4(scaling, _mm256_div_pd(m21, scale), m21);
  m22 = sel4(scaling, _mm256_div_pd(m22, scale), m22);

  const V4 s_inv3 = _mm256_set1_pd(1.0 / 3.0), s_sqrt3 = _mm256_set1_pd(std::sqrt(3.0));
  // The nesting spells out the scalar expression's left-to-right evaluation; regrouping the terms
  // could change the last bits.
  const V4 c0 = _mm256_sub_pd(
      _mm256_sub_pd(_mm256_sub_pd(_mm256_add_pd(mul4(mul4(m00, m11), m22), mul4(mul4(mul4(two, m10), m20), m21)),
                                  mul4(mul4(m00, m21), m21)),
                    mul4(mul4(m11, m20), m20)),
      mul4(mul4(m22, m10), m10));
  const V4 c1 = _mm256_sub_pd(
      _mm256_add_pd(_mm256_sub_pd(_mm256_add_pd(_mm256_sub_pd(mul4(m00, m11), mul4(m10, m10)), mul4(m00, m22)),
                                  mul4(m20, m20)),
                    mul4(m11, m22)),
      mul4(m21, m21));
  const V4 c2 = _mm256_add_pd(_mm256_add_pd(m00, m11), m22);
  const V4 c2_over_3 = mul4(c2, s_inv3);
  V4 a_over_3 = mul4(_mm256_sub_pd(mul4(c2, c2_over_3), c1), s_inv3);
  // A select and not a vector maximum: the maximum instruction returns its second operand on NaN,
  // while this keeps a NaN as std::max does in the scalar form.
  a_over_3 = sel4(lt4(a_over_3, zero), zero, a_over_3);
  const V4 half_b = mul4(_mm256_set1_pd(0.5),
                        _mm256_add_pd(c0, mul4(c2_over_3, _mm256_sub_pd(mul4(mul4(two, c2_over_3), c2_over_3), c1))));
  V4 q = _mm256_sub_pd(mul4(mul4(a_over_3, a_over_3), a_over_3), mul4(half_b, half_b));
  q = sel4(lt4(q, zero), zero, q);
  const V4 rho = _mm256_sqrt_pd(a_over_3);
  alignas(32) double y[4], x[4], cs[4], sn[4];
  _mm256_store_pd(y, _mm256_sqrt_pd(q));
  _mm256_store_pd(x, half_b);
  // The trigonometry leaves the registers and goes lane by lane through the shared scalar
  // function.
  for (int l = 0; l < 4; ++l) third_angle(y[l], x[l], cs[l], sn[l]);
  const V4 cos_theta = _mm256_load_pd(cs), sin_theta = _mm256_load_pd(sn);
  const V4 e0 = _mm256_sub_pd(c2_over_3, mul4(rho, _mm256_add_pd(cos_theta, mul4(s_sqrt3, sin_theta))));
  const V4 e1 = _mm256_sub_pd(c2_over_3, mul4(rho, _mm256_sub_pd(cos_theta, mul4(s_sqrt3, sin_theta))));
  const V4 e2 = _mm256_add_pd(c2_over_3, mul4(mul4(two, rho), cos_theta));

  const V4 eps = _mm256_set1_pd(kEps3);
  // Such lanes cannot return early, so they run on, possibly into NaN, and get the fixed axis when
  // the results are written.
  const V4 identity = le4(_mm256_sub_pd(e2, e0), eps);
  V4 d0 = _mm256_sub_pd(e2, e1);
  const V4 d1 = _mm256_sub_pd(e1, e0);
  const V4 swapped = gt4(d0, d1);
  d0 = sel4(swapped, d1, d0);
  const V4 ek = sel4(swapped, e2, e0), el = sel4(swapped, e0, e2);
  V4 vk[3], rep[3];
  kernel4(_mm256_sub_pd(m00, ek), _mm256_sub_pd(m11, ek), _mm256_sub_pd(m22, ek), m10, m20, m21, vk, rep);
  // The other vector both ways, each lane then taking its own.
  const V4 s = _mm256_add_pd(_mm256_add_pd(mul4(vk[0], rep[0]), mul4(vk[1], rep[1])), mul4(vk[2], rep[2]));
  V4 orth[3];
  for (int i = 0; i < 3; ++i) orth[i] = _mm256_sub_pd(rep[i], mul4(s, rep[i]));
  const V4 z = norm2_4(orth[0], orth[1], orth[2]);
  const V4 positive = gt4(z, zero);
  const V4 rz = _mm256_sqrt_pd(z);
  for (int i = 0; i < 3; ++i) orth[i] = sel4(positive, _mm256_div_pd(orth[i], rz), orth[i]);
  V4 vl[3], unused[3];
  // Computed for every lane, including those that will take the column saved from the first
  // kernel; `degenerate` picks between the two below.
  kernel4(_mm256_sub_pd(m00, el), _mm256_sub_pd(m11, el), _mm256_sub_pd(m22, el), m10, m20, m21, vl, unused);
  const V4 degenerate = le4(d0, mul4(mul4(two, eps), d1));
  V4 col0[3], col2[3];
  for (int i = 0; i < 3; ++i) {
    vl[i] = sel4(degenerate, orth[i], vl[i]);
    // In swapped lanes the first kernel belongs to the largest eigenvalue, so the two vectors
    // change places to put the smallest one's in col0.
    col0[i] = sel4(swapped, vl[i], vk[i]);
    col2[i] = sel4(swapped, vk[i], vl[i]);
  }
  const V4 finite = and4(and4(and4(finite4(col0[0]), finite4(col0[1])), and4(finite4(col0[2]), finite4(col2[0]))),
                         and4(finite4(col2[1]), finite4(col2[2])));
  // An identity lane counts as good even if its kernels are NaN, because its normal does not come
  // from them.
  const int good = _mm256_movemask_pd(or4(identity, finite));
  const int ident = _mm256_movemask_pd(identity);
  alignas(32) double out[3][4];
  for (int i = 0; i < 3; ++i) _mm256_store_pd(out[i], col0[i]);
  for (int l = 0; l < 4; ++l) {
    ok[l] = (good >> l) & 1;
    // Written for failed lanes too, where the scalar version leaves its output alone, so `ok` has
    // to be checked before `normal` is read.
    normal[l] = (ident >> l) & 1 ? Vec3{1.0, 0.0, 0.0} : Vec3{out[0][l], out[1][l], out[2][l]};
  }
}

#undef ORVANE_AVX2

}  // namespace

// Solves four matrices with the lanes only if all of them qualify; a single scale that is not
// finite sends the whole group to the scalar version, which can hand that matrix to Eigen.
void iterative_eigen4(const Symmetric3 (&m)[4], IterativeEigen (&out)[4], bool (&ok)[4]) {
  double scale[4];
  bool finite = orvane_core_base::numeric::simd::cpu_has_avx2();
  for (int l = 0; l < 4; ++l) {
    scale[l] = max_abs6(m[l].a00, m[l].a10, m[l].a20, m[l].a11, m[l].a21, m[l].a22);
    finite = finite && std::isfinite(scale[l]);
    if (scale[l] == 0.0) scale[l] = 1.0;
  }
  if (!finite) {
    for (int l = 0; l < 4; ++l) ok[l] = iterative_eigen(m[l], out[l]);
    return;
  }
  double diag[4][3], q[4][3][3];
  bool converged[4];
  iterative4_avx2(m, scale, diag, q, converged);
  // A lane that did not converge skips the sorting step and leaves its `out` entry unchanged.
  for (int l = 0; l < 4; ++l) ok[l] = converged[l] && finish_iterative(diag[l], q[l], scale[l], out[l]);
}

void closed_form_normal4(const Symmetric3 (&m)[4], Vec3 (&normal)[4], bool (&ok)[4]) {
  double entries[6][4];
  bool plain = orvane_core_base::numeric::simd::cpu_has_avx2();
  for (int l = 0; l < 4; ++l) {
    const Symmetric3& a = m[l];
    // Shift and scale are computed here only to decide whether the lanes may run, with the same
    // grouping as in the scalar version so that both judge overflow alike. The lanes receive the
    // raw entries and derive the two again.
    const double shift = (a.a00 + (a.a11 + a.a22)) / 3.0;
    const double scale = max_abs6(a.a00 - shift, a.a10, a.a20, a.a11 - shift, a.a21, a.a22 - shift);
    plain = plain && std::isfinite(shift) && std::isfinite(scale);
    entries[0][l] = a.a00;
    entries[1][l] = a.a10;
    entries[2][l] = a.a20;
    entries[3][l] = a.a11;
    entries[4][l] = a.a21;
    entries[5][l] = a.a22;
  }
  // Without AVX2, or with one matrix whose shift or scale is not finite, each of the four takes
  // the scalar path.
  if (!plain) {
    for (int l = 0; l < 4; ++l) ok[l] = closed_form_normal(m[l], normal[l]);
    return;
  }
  closed_form4_avx2(entries, normal, ok);
}

}  // namespace orvane_core::analysis::adjacency_surfel_normals
