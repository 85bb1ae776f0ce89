#include "orvane_core/features/feature_match/triangulation_bound.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvane_core::features::feature_match::geometric_filter {
namespace {

constexpr double EPS = std::numeric_limits<double>::epsilon();
// Rounding allowance, in units of EPS·|A|²_F, for the residual and Rayleigh quotient computed here and for
// the singular vector the full decomposition computes (Jacobi sweeps are backward stable with a small
// constant; this one is generous).
constexpr double ROUNDING = 1000.0;

using V4 = std::array<double, 4>;
using M4 = std::array<double, 16>;  // row-major

// The adjugate of a 4×4 (det·A⁻¹ for an invertible one), from the 2×2 minors of rows 0–1 and 2–3; no
// division, so an exactly singular matrix is no special case.
M4 adjugate(const M4& a) {
  const double a00 = a[0], a01 = a[1], a02 = a[2], a03 = a[3], a10 = a[4], a11 = a[5], a12 = a[6], a13 = a[7];
  const double a20 = a[8], a21 = a[9], a22 = a[10], a23 = a[11], a30 = a[12], a31 = a[13], a32 = a[14], a33 = a[15];
  const double s0 = a00 * a11 - a10 * a01, s1 = a00 * a12 - a10 * a02, s2 = a00 * a13 - a10 * a03;
  const double s3 = a01 * a12 - a11 * a02, s4 = a01 * a13 - a11 * a03, s5 = a02 * a13 - a12 * a03;
  const double c0 = a20 * a31 - a30 * a21, c1 = a20 * a32 - a30 * a22, c2 = a20 * a33 - a30 * a23;
  const double c3 = a21 * a32 - a31 * a22, c4 = a21 * a33 - a31 * a23, c5 = a22 * a33 - a32 * a23;
  return {a11 * c5 - a12 * c4 + a13 * c3,  -a01 * c5 + a02 * c4 - a03 * c3, a31 * s5 - a32 * s4 + a33 * s3,
          -a21 * s5 + a22 * s4 - a23 * s3, -a10 * c5 + a12 * c2 - a13 * c1, a00 * c5 - a02 * c2 + a03 * c1,
          -a30 * s5 + a32 * s2 - a33 * s1, a20 * s5 - a22 * s2 + a23 * s1,  a10 * c4 - a11 * c2 + a13 * c0,
          -a00 * c4 + a01 * c2 - a03 * c0, a30 * s4 - a31 * s2 + a33 * s0,  -a20 * s4 + a21 * s2 - a23 * s0,
          -a10 * c3 + a11 * c1 - a12 * c0, a00 * c3 - a01 * c1 + a02 * c0,  -a30 * s3 + a31 * s1 - a32 * s0,
          a20 * s3 - a21 * s1 + a22 * s0};
}

V4 times(const M4& m, const V4& v) {
  V4 out;
  for (int i = 0; i < 4; ++i)
    out[i] = m[4 * i] * v[0] + m[4 * i + 1] * v[1] + m[4 * i + 2] * v[2] + m[4 * i + 3] * v[3];
  return out;
}

V4 times_transposed(const M4& m, const V4& v) {
  V4 out;
  for (int j = 0; j < 4; ++j) out[j] = m[j] * v[0] + m[4 + j] * v[1] + m[8 + j] * v[2] + m[12 + j] * v[3];
  return out;
}

// Scales v to unit length; false when it has none or is not finite.
bool normalise(V4& v) {
  const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2] + v[3] * v[3]);
  if (!(n > 0.0) || !std::isfinite(n)) return false;
  const double inv = 1.0 / n;
  for (double& x : v) x *= inv;
  return true;
}

// A lower bound on the smallest eigenvalue of the symmetric 3×3 (g00, g01, g02, g11, g12, g22): 1 / trace
// of its inverse, from its LDLᵀ factors; 0 when it is not positive definite as computed.
double smallest_eigenvalue_floor3(double g00, double g01, double g02, double g11, double g12, double g22) {
  if (!(g00 > 0.0)) return 0.0;
  const double i0 = 1.0 / g00;
  const double l10 = g01 * i0, l20 = g02 * i0;
  const double d1 = g11 - l10 * g01;
  if (!(d1 > 0.0)) return 0.0;
  const double t = g12 - l20 * g01;
  const double l21 = t / d1;
  const double d2 = g22 - l20 * g02 - l21 * t;
  if (!(d2 > 0.0)) return 0.0;
  // L⁻¹ has rows (1), (−l10, 1), (l10·l21 − l20, −l21, 1); trace G⁻¹ = Σ |row i of L⁻¹|² / d_i.
  const double m = l10 * l21 - l20;
  const double num = g00 * d1 * d2;
  const double den = d1 * d2 + g00 * d2 * (l10 * l10 + 1.0) + g00 * d1 * (m * m + l21 * l21 + 1.0);
  const double floor = num / den;
  if (!(floor > 0.0) || !std::isfinite(floor)) return 0.0;
  return floor;
}

}  // namespace

Verdict bounded_depth_size_verdict(const std::array<double, 16>& a, const DepthSizeTest& test, double shape_size,
                                   double observed_size) {
  // A cheap null vector: the adjugate's columns lean towards the singular vector of the smallest
  // singular value, by σ₄/σ₃; one step of inverse iteration on AᵀA with it sharpens that to (σ₄/σ₃)³.
  const M4 adj = adjugate(a);
  int best = 0;
  double best_norm = -1.0;
  for (int j = 0; j < 4; ++j) {
    const double n = adj[j] * adj[j] + adj[4 + j] * adj[4 + j] + adj[8 + j] * adj[8 + j] + adj[12 + j] * adj[12 + j];
    if (n > best_norm) {
      best_norm = n;
      best = j;
    }
  }
  V4 v{adj[best], adj[4 + best], adj[8 + best], adj[12 + best]};
  // Unscaled: products of adjugates stay far inside the range of double for pixel-sized entries, and an
  // overflow only ends in unsure.
  v = times(adj, times_transposed(adj, v));
  if (!normalise(v)) return Verdict::unsure;

  // Its residual as an eigenvector of B = AᵀA and a floor under B's second eigenvalue bound its angle to
  // the true singular vector (sin θ ≤ |r| / (λ₂ − ρ)); the decomposition's own error is bounded alike.
  double frob = 0.0;
  for (int i = 0; i < 16; ++i) frob += a[i] * a[i];
  const V4 av = times(a, v);
  const V4 bv = times_transposed(a, av);
  const double rayleigh = av[0] * av[0] + av[1] * av[1] + av[2] * av[2] + av[3] * av[3];
  double residual = 0.0;
  for (int i = 0; i < 4; ++i) residual += (bv[i] - rayleigh * v[i]) * (bv[i] - rayleigh * v[i]);
  residual = std::sqrt(residual);
  const double rounding = ROUNDING * EPS * frob;
  // λ₂ is at least the smallest eigenvalue of B on any 3-dimensional subspace (Courant–Fischer); on v's
  // complement, spanned by the other columns of the reflection H = I − β·u·uᵀ that takes v to an axis,
  // that is the Gram matrix of the columns of A·H.
  int p = 0;
  for (int i = 1; i < 4; ++i)
    if (std::abs(v[i]) > std::abs(v[p])) p = i;
  const double sp = v[p] >= 0.0 ? 1.0 : -1.0;
  V4 u = v;
  u[p] += sp;
  const double beta = 2.0 / (u[0] * u[0] + u[1] * u[1] + u[2] * u[2] + u[3] * u[3]);
  V4 au = av;
  for (int i = 0; i < 4; ++i) au[i] += sp * a[4 * i + p];
  double c[3][4];
  for (int j = 0, col = 0; j < 4; ++j) {
    if (j == p) continue;
    const double f = beta * u[j];
    for (int i = 0; i < 4; ++i) c[col][i] = a[4 * i + j] - f * au[i];
    ++col;
  }
  const auto gram = [&](int x, int y) {
    return c[x][0] * c[y][0] + c[x][1] * c[y][1] + c[x][2] * c[y][2] + c[x][3] * c[y][3];
  };
  const double second =
      0.999 * smallest_eigenvalue_floor3(gram(0, 0), gram(0, 1), gram(0, 2), gram(1, 1), gram(1, 2), gram(2, 2)) -
      rounding;
  const double gap = second - rayleigh;
  if (!(gap > 0.0)) return Verdict::unsure;
  const double angle = (residual + 2.0 * rounding) / gap;
  if (!(angle < 1e-3)) return Verdict::unsure;
  // Either singular vector (up to sign) lies within this distance of v.
  const double e = 2.0 * angle;

  // The homogeneous coordinate: the decomposition gives no point below 1e-12.
  const double w = v[3];
  const double aw = std::abs(w);
  if (aw + e < 1e-12 * 0.999) return Verdict::reject;
  if (!(aw - e > 1e-12 * 1.001)) return Verdict::unsure;

  // Depth times w is linear in the vector: l = (row, t)·v. For the decomposition's vector v', the depth d
  // it computes satisfies |d·w' − l| ≤ |(row, t)|·(e + 37·EPS): e for the move from v to v', the rest for
  // the rounding of l here and of the division and sum there. The sign of w' is the sign of w.
  const auto lin = [&](const std::array<double, 3>& row, double t) {
    return row[0] * v[0] + row[1] * v[1] + row[2] * v[2] + t * w;
  };
  const double sw = w > 0.0 ? 1.0 : -1.0;
  const double l1 = sw * lin(test.depth_row1, test.depth_t1), k1 = test.depth_norm1 * (e + 37.0 * EPS);
  if (l1 < -k1) return Verdict::reject;
  if (!(l1 > k1)) return Verdict::unsure;
  const double l2 = sw * lin(test.depth_row2, test.depth_t2), k2 = test.depth_norm2 * (e + 37.0 * EPS);
  if (l2 < -k2) return Verdict::reject;
  if (!(l2 > k2)) return Verdict::unsure;

  // The size ratio: the test's d1/d2 is l1/l2 up to the relative error of each, and its predicted size is
  // that ratio times the shape's size, up to a few roundings, as are the sizes given.
  const double relative = (k1 * l2 + k2 * l1) / (l1 * l2);
  if (!(relative < 1e-3) || !(l1 < 1e100 * l2) || !(l2 < 1e100 * l1)) return Verdict::unsure;
  if (!(shape_size > 1e-100 && shape_size < 1e100) || !(observed_size > 1e-100 && observed_size < 1e100))
    return Verdict::unsure;
  const double tol = 2.0 * relative + 64.0 * EPS;
  const double ratio = observed_size * l2 / (l1 * shape_size);
  const double lo = ratio * (1.0 - tol), hi = ratio * (1.0 + tol);
  // ratio ≥ ratio_min and ratio ≤ ratio_max, each certain, impossible or unsure.
  const bool above_min = lo >= test.ratio_min, below_min = hi < test.ratio_min;
  const bool under_max = hi <= test.ratio_max, over_max = lo > test.ratio_max;
  if (below_min || over_max) return Verdict::reject;
  if (above_min && under_max) return Verdict::keep;
  return Verdict::unsure;
}

}  // namespace orvane_core::features::feature_match::geometric_filter
