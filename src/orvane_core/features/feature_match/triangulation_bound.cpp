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

// A lower bound on the smallest eigenvalue of a symmetric positive definite 4×4: 1 / trace of its
// inverse, from its LDLᵀ factors; 0 when the factorisation fails.
double smallest_eigenvalue_floor(const M4& s) {
  double l[16] = {}, d[4], inv_d[4];
  for (int j = 0; j < 4; ++j) {
    double dj = s[4 * j + j];
    for (int k = 0; k < j; ++k) dj -= l[4 * j + k] * l[4 * j + k] * d[k];
    if (!(dj > 0.0) || !std::isfinite(dj)) return 0.0;
    d[j] = dj;
    inv_d[j] = 1.0 / dj;
    for (int i = j + 1; i < 4; ++i) {
      double v = s[4 * i + j];
      for (int k = 0; k < j; ++k) v -= l[4 * i + k] * l[4 * j + k] * d[k];
      l[4 * i + j] = v * inv_d[j];
    }
  }
  // S⁻¹ = L⁻ᵀ·D⁻¹·L⁻¹, so its trace sums the squared rows of L⁻¹ (unit lower) weighted by 1/d.
  double li[16] = {};
  double trace = 0.0;
  for (int i = 0; i < 4; ++i) {
    li[4 * i + i] = 1.0;
    double row = 1.0;
    for (int j = 0; j < i; ++j) {
      double v = 0.0;
      for (int k = j; k < i; ++k) v -= l[4 * i + k] * li[4 * k + j];
      li[4 * i + j] = v;
      row += v * v;
    }
    trace += row * inv_d[i];
  }
  if (!(trace > 0.0) || !std::isfinite(trace)) return 0.0;
  return 1.0 / trace;
}

// Where a computed quantity v, known to within ±margin, stands against zero.
enum class Sign { positive, not_positive, unsure };
Sign sign_of(double v, double margin) {
  if (v > margin) return Sign::positive;
  if (v < -margin) return Sign::not_positive;
  return Sign::unsure;
}

}  // namespace

Verdict bounded_depth_size_verdict(const std::array<double, 16>& a, const DepthSizeTest& test) {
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
  // the true singular vector (sin θ ≤ |r| / gap); the decomposition's own error is bounded alike.
  M4 b{};
  double frob = 0.0;
  for (int i = 0; i < 16; ++i) frob += a[i] * a[i];
  for (int i = 0; i < 4; ++i)
    for (int j = i; j < 4; ++j) {
      const double s = a[i] * a[j] + a[4 + i] * a[4 + j] + a[8 + i] * a[8 + j] + a[12 + i] * a[12 + j];
      b[4 * i + j] = b[4 * j + i] = s;
    }
  const V4 av = times(a, v);
  const V4 bv = times_transposed(a, av);
  const double rayleigh = av[0] * av[0] + av[1] * av[1] + av[2] * av[2] + av[3] * av[3];
  double residual = 0.0;
  for (int i = 0; i < 4; ++i) residual += (bv[i] - rayleigh * v[i]) * (bv[i] - rayleigh * v[i]);
  residual = std::sqrt(residual);
  const double rounding = ROUNDING * EPS * frob;
  // B + frob·v·vᵀ moves the found eigenvalue out of the way; its smallest eigenvalue then stands for the
  // second one of B, up to twice the residual.
  M4 shifted = b;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) shifted[4 * i + j] += frob * v[i] * v[j];
  const double second = 0.999 * smallest_eigenvalue_floor(shifted) - rounding;
  const double gap = second - 2.0 * (residual + rounding) - rayleigh;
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
  const double inv_w = 1.0 / w;
  const double x[3] = {v[0] * inv_w, v[1] * inv_w, v[2] * inv_w};

  // Depths as the test computes them, with how far they can move with v and with rounding.
  struct Depth {
    double value, margin;
  };
  auto depth = [&](const std::array<double, 3>& row, double t, double c) {
    const double value = row[0] * x[0] + row[1] * x[1] + row[2] * x[2] + t;
    const double lin = row[0] * v[0] + row[1] * v[1] + row[2] * v[2] + t * w;
    const double moved = c * e / (aw - e) + std::abs(lin) * e / (aw * (aw - e));
    const double rounded =
        32.0 * EPS * (std::abs(row[0] * x[0]) + std::abs(row[1] * x[1]) + std::abs(row[2] * x[2]) + std::abs(t));
    return Depth{value, moved + rounded};
  };
  const Depth d1 = depth(test.depth_row1, test.depth_t1, test.depth_norm1);
  switch (sign_of(d1.value, d1.margin)) {
    case Sign::not_positive: return Verdict::reject;
    case Sign::unsure: return Verdict::unsure;
    case Sign::positive: break;
  }
  const Depth d2 = depth(test.depth_row2, test.depth_t2, test.depth_norm2);
  switch (sign_of(d2.value, d2.margin)) {
    case Sign::not_positive: return Verdict::reject;
    case Sign::unsure: return Verdict::unsure;
    case Sign::positive: break;
  }

  // The size ratio, known to within a relative tolerance.
  const double relative = d1.margin / d1.value + d2.margin / d2.value;
  if (!(relative < 1e-3)) return Verdict::unsure;
  const double tol = 2.0 * relative + 64.0 * EPS;
  const double s = d1.value / d2.value;
  const auto& t = test.predicted;
  const double predicted = 0.5 * (std::sqrt(s * t[0] * (s * t[0]) + s * t[2] * (s * t[2])) +
                                  std::sqrt(s * t[1] * (s * t[1]) + s * t[3] * (s * t[3])));
  if (!(predicted > 1e-300) || !std::isfinite(predicted)) return Verdict::unsure;
  const double ratio = test.observed_size / predicted;
  if (!std::isfinite(ratio)) return Verdict::unsure;
  const double lo = ratio * (1.0 - tol), hi = ratio * (1.0 + tol);
  // ratio ≥ ratio_min and ratio ≤ ratio_max, each certain, impossible or unsure.
  const bool above_min = lo >= test.ratio_min, below_min = hi < test.ratio_min;
  const bool under_max = hi <= test.ratio_max, over_max = lo > test.ratio_max;
  if (below_min || over_max) return Verdict::reject;
  if (above_min && under_max) return Verdict::keep;
  return Verdict::unsure;
}

}  // namespace orvane_core::features::feature_match::geometric_filter
