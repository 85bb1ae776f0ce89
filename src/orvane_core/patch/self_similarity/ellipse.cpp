/*
 * Measures how far a similarity surface stays at or above τ around the zero shift and turns that
 * region into an ellipse with "at least" flags. Each unit cell is cut into strips of v whose kept
 * part of u has one form, the strips are integrated in closed form or by quadrature, and the cell
 * results are moved to the zero shift and summed. The fit takes its axes from those moments, then
 * walks the square's edges and the undefined shifts to decide which axes may really be longer, and
 * caps the lengths last. Mapping to another plane works on the finished ellipse alone and derives
 * the flags again from the old ones.
 */
#include "orvane_core/patch/self_similarity/ellipse.hpp"

#include <fmt/format.h>
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "orvane_core_base/numeric/avx2_fma.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/checked_size.hpp"
#include "orvane_core_base/numeric/constants.hpp"

namespace orvane_core::patch::self_similarity {

namespace {

using orvane_core_base::numeric::kInf;
using orvane_core_base::numeric::kNaN;

// Nodes and weights of the 8-point Gauss–Legendre rule on [−1, 1].
constexpr std::array<double, 8> kNodes{-0.9602898564975363, -0.7966664774136267, -0.5255324099163290,
                                       -0.1834346424956498, 0.1834346424956498,  0.5255324099163290,
                                       0.7966664774136267,  0.9602898564975363};
// The weights sum to 2, the length of [−1, 1], so each leaf scales them by (hi − lo) / 2.
constexpr std::array<double, 8> kWeights{0.1012285362903763, 0.2223810344533745, 0.3137066458778873,
                                         0.3626837833783620, 0.3626837833783620, 0.3137066458778873,
                                         0.2223810344533745, 0.1012285362903763};
// Bisection goes depth first and leaves at most one waiting interval per level. An interval split
// at depth 39 therefore brings the stack to at most 41 entries, which fits in 42.
constexpr std::size_t kStack = 42;
constexpr int kMaxSplitDepth = 39;

// Read access to a (2r + 1)² surface by shift.
class Surface {
 public:
  // The side and the count are computed with overflow checks, because a huge r could otherwise
  // wrap round to a count that happens to match the span. With r = 0 the surface is a single
  // value.
  Surface(std::span<const double> z, std::size_t r) : z_(z), r_(static_cast<std::int64_t>(r)) {
    std::size_t side = 0, count = 0;
    const bool fits = orvane_core_base::numeric::add_fits(r, r, side) &&
                      orvane_core_base::numeric::add_fits(side, 1, side) &&
                      orvane_core_base::numeric::mul_fits(side, side, count);
    if (!fits || z.size() != count)
      ::orvane::contract_violation(
          fmt::format("self-similarity ellipse: the surface holds {} values, not (2r + 1)² for r = {}",
                      z.size(), r)
              .c_str());
    side_ = static_cast<std::int64_t>(side);
  }
  std::int64_t r() const { return r_; }
  bool inside(std::int64_t x, std::int64_t y) const { return -r_ <= x && x <= r_ && -r_ <= y && y <= r_; }
  // Valid only for a shift inside the square. With r = 3, shift (1, 0) gives (0 + 3)·7 + (1 + 3) =
  // 25.
  std::size_t index(std::int64_t x, std::int64_t y) const {
    return static_cast<std::size_t>((y + r_) * side_ + (x + r_));
  }
  double at(std::int64_t x, std::int64_t y) const { return z_[index(x, y)]; }
  // Does no bounds check, so callers test inside() first. Infinite values are left out as well as
  // NaN.
  bool region(std::int64_t x, std::int64_t y, double tau) const {
    const double v = at(x, y);
    return std::isfinite(v) && v >= tau;
  }

 private:
  std::span<const double> z_;
  std::int64_t r_;
  std::int64_t side_ = 1;
};

// Integrals of 1, u, u², v, v² and uv over the kept part of one unit cell, measured from the
// cell's own corner (u, v) = (0, 0).
struct LocalMoments {
  double area = 0.0, u = 0.0, uu = 0.0, v = 0.0, vv = 0.0, uv = 0.0;
};

// The part [K, L] of u ∈ [0, 1] where the bilinear cell reaches τ at height v.
struct Span {
  double k, l;
};

// The bilinear cell z(u, v) = z00 + g·u + k·v + o·u·v. At a fixed v it is linear in u, so the kept
// part of a row is one interval.
struct Cell {
  double z00, g, k, o, tau;
  // A rising row keeps the part right of the crossing, a falling row the part left of it. For
  // example z0 = 0.95, slope −0.95 and τ = 0.9 give a crossing at 0.0526 and the span [0, 0.0526].
  // A row that misses τ gives k == l, at 1 when rising and at 0 otherwise, which cell_moments
  // tests for.
  Span at(double v) const {
    const double z0 = z00 + k * v;
    const double slope = g + o * v;
    double lo = 0.0, hi = 0.0;
    if (slope > 0.0) {
      lo = std::min(1.0, std::max(0.0, (tau - z0) / slope));
      hi = 1.0;
    } else if (slope < 0.0) {
      lo = 0.0;
      hi = std::min(1.0, std::max(0.0, (tau - z0) / slope));
    } else {
      lo = 0.0;
      hi = z0 >= tau ? 1.0 : 0.0;
    }
    return {lo, std::max(hi, lo)};
  }
};

// The 8-point rule over one leaf interval, node by node.
void leaf_scalar(const Cell& cell, double lo, double hi, LocalMoments& m) {
  const double half = 0.5 * (hi - lo), centre = 0.5 * (lo + hi);
  for (std::size_t q = 0; q < 8; ++q) {
    const double v = centre + half * kNodes[q];
    const double w = kWeights[q] * (hi - lo) / 2.0;
    const Span s = cell.at(v);
    const double len = s.l - s.k;
    const double sq = s.l * s.l - s.k * s.k;
    m.area += w * len;
    m.u += w * sq / 2.0;
    m.uu += w * (s.l * s.l * s.l - s.k * s.k * s.k) / 3.0;
    m.v += w * v * len;
    m.vv += w * v * v * len;
    m.uv += w * v * sq / 2.0;
  }
}

#pragma GCC push_options
#pragma GCC target("avx2")
// The same, the eight nodes' terms four at a time with the scalar operations in their order, then added
// node by node in the scalar order, so the bits agree.
void leaf_avx2(const Cell& cell, double lo, double hi, LocalMoments& m) {
  const __m256d zero = _mm256_setzero_pd(), one = _mm256_set1_pd(1.0), two = _mm256_set1_pd(2.0),
                three = _mm256_set1_pd(3.0);
  const __m256d half = _mm256_set1_pd(0.5 * (hi - lo)), centre = _mm256_set1_pd(0.5 * (lo + hi));
  const __m256d length = _mm256_set1_pd(hi - lo), tau = _mm256_set1_pd(cell.tau);
  // Each row takes 64 bytes, so both offsets, 0 and 4, meet the 32-byte alignment that
  // _mm256_store_pd requires.
  alignas(32) double terms[6][8];
  for (std::size_t h = 0; h < 8; h += 4) {
    // Multiplies and adds stay separate here and below. A fused multiply-add rounds once instead
    // of twice and would break the bit equality with leaf_scalar.
    const __m256d v = _mm256_add_pd(centre, _mm256_mul_pd(half, _mm256_loadu_pd(kNodes.data() + h)));
    const __m256d w = _mm256_div_pd(_mm256_mul_pd(_mm256_loadu_pd(kWeights.data() + h), length), two);
    const __m256d z0 = _mm256_add_pd(_mm256_set1_pd(cell.z00), _mm256_mul_pd(_mm256_set1_pd(cell.k), v));
    const __m256d slope = _mm256_add_pd(_mm256_set1_pd(cell.g), _mm256_mul_pd(_mm256_set1_pd(cell.o), v));
    // Cell::at without its branches: min(1, max(0, x)) is x > 0 ? x : 0, then that < 1 ? it : 1.
    const __m256d cut = _mm256_min_pd(_mm256_max_pd(_mm256_div_pd(_mm256_sub_pd(tau, z0), slope), zero), one);
    // The comparisons give all-ones or all-zero lanes, so an AND with a value keeps it or yields
    // 0.0.
    const __m256d rising = _mm256_cmp_pd(slope, zero, _CMP_GT_OQ);
    const __m256d falling = _mm256_cmp_pd(slope, zero, _CMP_LT_OQ);
    const __m256d level = _mm256_and_pd(_mm256_cmp_pd(z0, tau, _CMP_GE_OQ), one);
    const __m256d k = _mm256_and_pd(rising, cut);
    // Lanes with zero slope divide by zero in `cut`, but neither mask is set there, so they take
    // `level` and the quotient is never used.
    __m256d l = _mm256_blendv_pd(_mm256_blendv_pd(level, cut, falling), one, rising);
    l = _mm256_max_pd(k, l);  // std::max(l, k): k only when l < k
    const __m256d len = _mm256_sub_pd(l, k);
    const __m256d sq = _mm256_sub_pd(_mm256_mul_pd(l, l), _mm256_mul_pd(k, k));
    const __m256d cube =
        _mm256_sub_pd(_mm256_mul_pd(_mm256_mul_pd(l, l), l), _mm256_mul_pd(_mm256_mul_pd(k, k), k));
    const __m256d wv = _mm256_mul_pd(w, v);
    _mm256_store_pd(terms[0] + h, _mm256_mul_pd(w, len));
    _mm256_store_pd(terms[1] + h, _mm256_div_pd(_mm256_mul_pd(w, sq), two));
    _mm256_store_pd(terms[2] + h, _mm256_div_pd(_mm256_mul_pd(w, cube), three));
    _mm256_store_pd(terms[3] + h, _mm256_mul_pd(wv, len));
    _mm256_store_pd(terms[4] + h, _mm256_mul_pd(_mm256_mul_pd(wv, v), len));
    _mm256_store_pd(terms[5] + h, _mm256_div_pd(_mm256_mul_pd(wv, sq), two));
  }
  for (std::size_t q = 0; q < 8; ++q) {
    m.area += terms[0][q];
    m.u += terms[1][q];
    m.uu += terms[2][q];
    m.v += terms[3][q];
    m.vv += terms[4][q];
    m.uv += terms[5][q];
  }
}
#pragma GCC pop_options

// The crossing (τ − z0) / slope has a pole where the slope g + o·v vanishes, and a fixed rule
// loses accuracy near it. Intervals are halved until none is longer than its distance to the pole.
// With the pole at 0, [0, 1] splits, [0.5, 1] is a leaf because 0.5 is not above 0.5, and [0, 0.5]
// splits again, down to depth 40.
void integrate_numerically(const Cell& cell, double t0, double t1, bool vector, LocalMoments& m) {
  struct Interval {
    double lo, hi;
    int depth;
  };
  // Without a uv term there is no pole: the 0.0 is a filler, and the infinite distance below makes
  // the whole strip one leaf. The terms are then polynomials in v of degree 3 at most, which eight
  // nodes integrate exactly up to rounding.
  const double pole = cell.o != 0.0 ? -cell.g / cell.o : 0.0;
  std::array<Interval, kStack> stack;
  std::size_t size = 0;
  stack[size++] = {t0, t1, 0};
  while (size > 0) {
    const Interval it = stack[--size];
    // Zero when the pole lies within the interval, so such an interval keeps splitting until the
    // depth limit.
    const double dist = cell.o == 0.0 ? kInf : std::max({pole - it.hi, it.lo - pole, 0.0});
    if (it.depth <= kMaxSplitDepth && it.hi - it.lo > dist && size + 2 <= kStack) {
      const double mid = 0.5 * (it.lo + it.hi);
      // The upper half goes on first, so the lower half is taken first and leaves are added in
      // ascending v.
      stack[size++] = {mid, it.hi, it.depth + 1};
      stack[size++] = {it.lo, mid, it.depth + 1};
      continue;
    }
    if (vector)
      leaf_avx2(cell, it.lo, it.hi, m);
    else
      leaf_scalar(cell, it.lo, it.hi, m);
  }
}

// z01 is the corner at u = 1, v = 0 and z10 the one at u = 0, v = 1. A bilinear cell never falls
// below its lowest corner, so four corners at or above τ mean a full cell.
LocalMoments cell_moments(double z00, double z01, double z10, double z11, double tau, bool vector) {
  LocalMoments m;
  if (z00 >= tau && z01 >= tau && z10 >= tau && z11 >= tau) {
    m.area = 1.0;
    m.u = m.v = 0.5;
    m.uu = m.vv = 1.0 / 3.0;
    m.uv = 0.25;
    return m;
  }
  const Cell cell{z00, z01 - z00, z10 - z00, z11 - z10 - z01 + z00, tau};
  // The inner breakpoints lie strictly inside (0, 1), so the sorted list is 0, the inner ones sorted, 1.
  // Missing ones stand as 1 and only add empty intervals; three sort by min and max without branches.
  std::array<double, 3> inner{1.0, 1.0, 1.0};
  std::size_t found = 0;
  auto add_break = [&](double b) {
    if (b > 0.0 && b < 1.0) inner[found++] = b;
  };
  // The form of the row span can change at three heights: where the side u = 0 crosses τ, where
  // the side u = 1 crosses it, and where the slope changes sign. Each adds one entry at most,
  // which is why `inner` holds three.
  if (cell.k != 0.0) add_break((tau - z00) / cell.k);
  if (z11 != z01) add_break((tau - z01) / (z11 - z01));
  if (cell.o != 0.0) add_break(-cell.g / cell.o);
  const double lo01 = std::min(inner[0], inner[1]), hi01 = std::max(inner[0], inner[1]);
  const double mid = std::min(hi01, inner[2]), top = std::max(hi01, inner[2]);
  const std::array<double, 5> breaks{0.0, std::min(lo01, mid), std::max(lo01, mid), top, 1.0};
  for (std::size_t i = 0; i + 1 < breaks.size(); ++i) {
    const double t0 = breaks[i], t1 = breaks[i + 1];
    if (!(t1 > t0)) continue;
    // Between breakpoints the span stays empty, full or partial, so one probe at the middle
    // settles the strip. With z00 = 1, the other corners 0 and τ = 0.9, the only inner break is
    // 0.1: the strip [0, 0.1] is partial and goes to the quadrature, and [0.1, 1] is empty.
    const Span s = cell.at(0.5 * (t0 + t1));
    if (s.k == s.l) continue;
    if (s.k == 0.0 && s.l == 1.0) {
      // Full-width strip: u integrates to 1/2, u² to 1/3, and uv to half of d2 / 2.
      const double d = t1 - t0, d2 = t1 * t1 - t0 * t0;
      m.area += d;
      m.u += d / 2.0;
      m.uu += d / 3.0;
      m.v += d2 / 2.0;
      m.vv += (t1 * t1 * t1 - t0 * t0 * t0) / 3.0;
      m.uv += d2 / 4.0;
      continue;
    }
    integrate_numerically(cell, t0, t1, vector, m);
  }
  return m;
}

// Semi-axes and major angle of a symmetric 2 × 2 matrix read as E.
struct AxesAngle {
  double a, b, angle;
};

// The eigenvalues are m ± rho, and the semi-axes are their square roots. If rho is negligible
// beside m, or m is not positive, no direction stands out and the angle stays NaN.
AxesAngle axes_of(const Mat2& e) {
  const double m = (e[0][0] + e[1][1]) / 2.0;
  const double d = (e[0][0] - e[1][1]) / 2.0;
  const double rho = std::sqrt(e[0][1] * e[0][1] + d * d);
  double angle = kNaN;
  if (m > 0.0 && rho > 1e-12 * m) {
    angle = std::atan2(2.0 * e[0][1], e[0][0] - e[1][1]) / 2.0;
    // Half of atan2 lies in [−π/2, π/2], so negative angles move up by π. A tiny negative one can
    // round to π itself, which the next line folds to 0 to keep the range half-open.
    if (angle < 0.0) angle += std::numbers::pi;
    if (angle >= std::numbers::pi) angle = 0.0;
  }
  // Rounding can push m − rho slightly below zero for a very thin ellipse; the clamp keeps the
  // square root from returning NaN.
  return {std::sqrt(std::max(m + rho, 0.0)), std::sqrt(std::max(m - rho, 0.0)), angle};
}

// R(θ)·diag(a², b²)·R(θ)ᵀ, or diag(m², m²) for the larger semi-axis m when θ is NaN.
Mat2 matrix_of(double a, double b, double angle) {
  if (std::isnan(angle)) {
    const double m = std::max(a, b);
    return {{{m * m, 0.0}, {0.0, m * m}}};
  }
  const double c = std::cos(angle), s = std::sin(angle);
  const double a2 = a * a, b2 = b * b;
  return {{{a2 * c * c + b2 * s * s, (a2 - b2) * s * c}, {(a2 - b2) * s * c, a2 * s * s + b2 * c * c}}};
}

bool all_finite(const Mat2& m) {
  return std::isfinite(m[0][0]) && std::isfinite(m[0][1]) && std::isfinite(m[1][0]) && std::isfinite(m[1][1]);
}

}  // namespace

std::optional<Run> run_extent(std::int64_t fixed, std::int64_t start, double tau,
                              std::span<const double> surface, std::size_t r, FixedAxis axis) {
  const Surface s(surface, r);
  auto at = [&](std::int64_t c) { return axis == FixedAxis::X ? s.at(fixed, c) : s.at(c, fixed); };
  auto inside = [&](std::int64_t c) {
    return axis == FixedAxis::X ? s.inside(fixed, c) : s.inside(c, fixed);
  };
  auto region = [&](std::int64_t c) { return inside(c) && std::isfinite(at(c)) && at(c) >= tau; };
  // Only the position of `start` is checked, not its value. fit_ellipse passes shifts it has
  // already found in the region.
  if (!inside(start)) return std::nullopt;
  std::int64_t lo = start, hi = start;
  while (region(lo - 1)) --lo;
  while (region(hi + 1)) ++hi;
  // A run that reaches the edge has no shift beyond it to interpolate towards, so its end is
  // unknown. This test must also come before the reads at lo − 1 and hi + 1.
  if (!inside(lo - 1) || !inside(hi + 1)) return std::nullopt;
  const double z_lo = at(lo), z_hi = at(hi), below_lo = at(lo - 1), above_hi = at(hi + 1);
  if (!std::isfinite(below_lo) || !std::isfinite(above_hi) || !std::isfinite(z_lo) || !std::isfinite(z_hi))
    return std::nullopt;
  Run run;
  run.e_lo = lo;
  run.e_hi = hi;
  // With `start` in the region, z_lo ≥ τ > below_lo, so the divisor is positive. A lone 1 between
  // zeros with τ = 0.9 gives the ends −0.1 and 0.1.
  run.lo = static_cast<double>(lo) - (z_lo - tau) / (z_lo - below_lo);
  run.hi = static_cast<double>(hi) + (z_hi - tau) / (z_hi - above_hi);
  return run;
}

RegionMoments region_moments(std::span<const double> surface, std::size_t r, double tau) {
  const Surface s(surface, r);
  const std::int64_t ri = s.r();
  // Chosen once for the whole surface; both quadratures give the same bits, so this affects speed
  // alone.
  const bool vector = orvane_core_base::numeric::use_avx2_fma();
  RegionMoments total;
  // Rows i and i + 1 of the surface (checked to hold (2r + 1)² values), read through plain pointers.
  const std::size_t side = 2 * static_cast<std::size_t>(ri) + 1;
  // There is one cell fewer than shifts in each direction. With r = 0 no cell exists and the
  // moments stay zero.
  for (std::int64_t i = -ri; i < ri; ++i) {
    const double* row0 = surface.data() + static_cast<std::size_t>(i + ri) * side;
    const double* row1 = row0 + side;
    for (std::int64_t j = -ri; j < ri; ++j) {
      const auto col = static_cast<std::size_t>(j + ri);
      const double z00 = row0[col], z01 = row0[col + 1], z10 = row1[col], z11 = row1[col + 1];
      if (!std::isfinite(z00) || !std::isfinite(z01) || !std::isfinite(z10) || !std::isfinite(z11)) continue;
      // A bilinear cell never exceeds its highest corner, so one with every corner below τ adds
      // nothing.
      if (!(z00 >= tau || z01 >= tau || z10 >= tau || z11 >= tau)) continue;
      const LocalMoments m = cell_moments(z00, z01, z10, z11, tau, vector);
      const double x = static_cast<double>(j), y = static_cast<double>(i);
      total.area += m.area;
      // Moves the cell's moments to the zero shift by expanding (x + u)² = u² + 2xu + x², and (x +
      // u)(y + v) likewise for xy.
      total.xx += m.uu + 2.0 * x * m.u + x * x * m.area;
      total.yy += m.vv + 2.0 * y * m.v + y * y * m.area;
      total.xy += m.uv + y * m.u + x * m.v + y * x * m.area;
    }
  }
  return total;
}

SelfSimilarityEllipse fit_ellipse(std::span<const double> surface, std::size_t r, double tau) {
  const Surface s(surface, r);
  const std::int64_t ri = s.r();
  const RegionMoments mom = region_moments(surface, r, tau);
  Mat2 c{};
  // With no area C stays zero, which leads to zero axes and a NaN angle instead of a division by
  // zero.
  if (mom.area > 0.0) c = {{{mom.xx / mom.area, mom.xy / mom.area}, {mom.xy / mom.area, mom.yy / mom.area}}};
  // A filled ellipse has second moment a²/4 along a semi-axis a, hence E = 4C. A full square with
  // r = 3 has xx / area = 36·3 / 36 = 3, so E = 12 and the axis is √12 before the cap.
  const Mat2 e{{{4.0 * c[0][0], 4.0 * c[0][1]}, {4.0 * c[1][0], 4.0 * c[1][1]}}};
  const AxesAngle ax = axes_of(e);

  // Contacts with the edges of the square, and the width of the runs along the edges they touch.
  bool contact = false;
  std::array<bool, 2> open{false, false};  // [x, y]
  std::array<double, 2> width{0.0, 0.0};   // [x, y]
  constexpr std::array<std::array<std::int64_t, 2>, 4> kDirections{{{1, 0}, {-1, 0}, {0, 1}, {0, -1}}};
  for (std::int64_t y = -ri; y <= ri; ++y) {
    for (std::int64_t x = -ri; x <= ri; ++x) {
      // Only shifts on an edge of the square have a neighbour outside it.
      if (x != -ri && x != ri && y != -ri && y != ri) continue;
      if (!s.region(x, y, tau)) continue;
      for (const auto& d : kDirections) {
        if (s.inside(x + d[0], y + d[1])) continue;
        contact = true;
        // Leaving the square along one axis opens that axis at once. The other, along the edge,
        // stays closed only if the run on the edge is bounded and no wider than the region just
        // inside.
        const int dir_axis = d[0] != 0 ? 0 : 1, edge_axis = 1 - dir_axis;
        open[dir_axis] = true;
        // The single shift touches every edge and has no run to measure, so both axes open.
        if (ri == 0) {
          open[edge_axis] = true;
          continue;
        }
        const FixedAxis fixed_axis = dir_axis == 0 ? FixedAxis::X : FixedAxis::Y;
        const std::int64_t fixed = dir_axis == 0 ? x : y, along = dir_axis == 0 ? y : x;
        const std::optional<Run> run = run_extent(fixed, along, tau, surface, r, fixed_axis);
        if (!run) {
          open[edge_axis] = true;
          continue;
        }
        // The neighbouring line one shift in from the edge. Each integer shift of the edge run
        // must be in the region there too, and the run's continuous ends may pass the inner ones
        // by 1e-4 at most. A region that flares towards the edge fails this and opens the edge
        // axis.
        const std::int64_t inward = fixed - (dir_axis == 0 ? d[0] : d[1]);
        bool holds = true;
        for (std::int64_t e2 = run->e_lo; e2 <= run->e_hi && holds; ++e2)
          holds = dir_axis == 0 ? s.region(inward, e2, tau) : s.region(e2, inward, tau);
        if (holds) {
          const std::optional<Run> inner = run_extent(inward, run->e_lo, tau, surface, r, fixed_axis);
          holds = inner && run->lo >= inner->lo - 1e-4 && inner->hi + 1e-4 >= run->hi;
        }
        if (!holds) {
          open[edge_axis] = true;
          continue;
        }
        const double lo = run->lo, hi = run->hi;
        // Mean of t² over [lo, hi], in the same units as an entry of C. The run [−0.1, 0.1] gives
        // 0.002 / 0.6 = 0.01 / 3. A run of zero length would divide by zero, so it uses lo²
        // directly.
        const double mean_sq = hi > lo ? (hi * hi * hi - lo * lo * lo) / (3.0 * (hi - lo)) : lo * lo;
        width[edge_axis] = std::max(width[edge_axis], mean_sq);
      }
    }
  }

  // Undefined shifts next to the region: their components and the shifts around them. A surface without
  // undefined shifts has none to visit.
  const std::size_t side = static_cast<std::size_t>(2 * ri + 1);
  const bool any_undefined =
      std::any_of(surface.begin(), surface.end(), [](double v) { return !std::isfinite(v); });
  std::vector<bool> visited(any_undefined ? side * side : 0, false);
  std::vector<std::array<double, 2>> undefined;
  std::vector<std::array<std::int64_t, 2>> todo;
  // Starting past ri skips the loop when nothing is undefined; `visited` is empty then and must
  // not be indexed.
  for (std::int64_t y = any_undefined ? -ri : ri + 1; y <= ri; ++y) {
    for (std::int64_t x = -ri; x <= ri; ++x) {
      if (!s.region(x, y, tau)) continue;
      for (std::int64_t ny = y - 1; ny <= y + 1; ++ny) {
        for (std::int64_t nx = x - 1; nx <= x + 1; ++nx) {
          if ((nx == x && ny == y) || !s.inside(nx, ny) || std::isfinite(s.at(nx, ny)) ||
              visited[s.index(nx, ny)])
            continue;
          visited[s.index(nx, ny)] = true;
          todo.push_back({nx, ny});
          while (!todo.empty()) {
            const auto [qx, qy] = todo.back();
            todo.pop_back();
            for (std::int64_t py = qy - 1; py <= qy + 1; ++py) {
              for (std::int64_t px = qx - 1; px <= qx + 1; ++px) {
                // The undefined component touches the edge, so nothing bounds the region in either
                // direction there.
                if (!s.inside(px, py)) {
                  contact = true;
                  open = {true, true};
                  continue;
                }
                // Takes in the component and the finite shifts around it. Repeats do no harm,
                // since the list is only searched for a far point or a maximum.
                undefined.push_back({static_cast<double>(px), static_cast<double>(py)});
                if (!std::isfinite(s.at(px, py)) && !visited[s.index(px, py)]) {
                  visited[s.index(px, py)] = true;
                  todo.push_back({px, py});
                }
              }
            }
          }
        }
      }
    }
  }

  SelfSimilarityEllipse out;
  out.axes = {ax.a, ax.b};
  out.major_angle = ax.angle;
  out.matrix = e;
  bool major = contact;
  if (!major)
    for (const auto& p : undefined)
      if (2.0 * std::hypot(p[0], p[1]) > ax.a) {
        major = true;
        break;
      }
  struct Test {
    std::array<double, 2> d;
    double width;
  };
  std::array<Test, 3> tests{};
  std::size_t test_count = 0;
  if (contact) {
    // With contact, only the closed axis can still bound the ellipse, so it is the one direction
    // tested, together with its run width. If both axes are open there are no tests and `minor`
    // stays true.
    if (open[0] && !open[1]) tests[test_count++] = {{0.0, 1.0}, width[1]};
    if (open[1] && !open[0]) tests[test_count++] = {{1.0, 0.0}, width[0]};
  } else {
    // Without contact, the minor direction and both grid axes are tried. One direction whose
    // extent does not exceed the minor semi-axis is enough to call that axis exact.
    if (!std::isnan(ax.angle)) tests[test_count++] = {{-std::sin(ax.angle), std::cos(ax.angle)}, 0.0};
    tests[test_count++] = {{1.0, 0.0}, 0.0};
    tests[test_count++] = {{0.0, 1.0}, 0.0};
  }
  bool minor = true;
  for (const Test& t : std::span(tests).first(test_count)) {
    const auto& d = t.d;
    // dᵀ·C·d, the region's second moment along d, raised below to the largest squared projection
    // of an undefined shift.
    double spread = d[0] * (c[0][0] * d[0] + c[0][1] * d[1]) + d[1] * (c[1][0] * d[0] + c[1][1] * d[1]);
    for (const auto& p : undefined) {
      const double pd = p[0] * d[0] + p[1] * d[1];
      spread = std::max(spread, pd * pd);
    }
    const double extent = 2.0 * std::sqrt(std::max({spread, t.width, 0.0}));
    if (extent <= ax.b + 1e-4) {
      minor = false;
      break;
    }
  }
  const double cap = static_cast<double>(r);
  if (ax.a >= cap) major = true;
  if (ax.b >= cap) minor = true;
  out.axes_is_at_least = {major, minor};
  // The matrix is rebuilt only when a cap applies, so it agrees with the shortened axes. The angle
  // is kept even if both axes end up equal to r.
  if (ax.a > cap || ax.b > cap) {
    out.axes = {std::min(ax.a, cap), std::min(ax.b, cap)};
    out.matrix = matrix_of(out.axes[0], out.axes[1], ax.angle);
  }
  return out;
}

std::optional<SelfSimilarityEllipse> SelfSimilarityEllipse::mapped(const Mat2& a) const {
  if (!all_finite(a) || !all_finite(matrix)) return std::nullopt;
  const double det = a[0][0] * a[1][1] - a[0][1] * a[1][0];
  if (det == 0.0 || !std::isfinite(det)) return std::nullopt;
  Mat2 ae{};
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) ae[i][j] = a[i][0] * matrix[0][j] + a[i][1] * matrix[1][j];
  Mat2 e{};
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) e[i][j] = ae[i][0] * a[j][0] + ae[i][1] * a[j][1];
  // Finite inputs can still overflow in the products, so the result is checked again.
  if (!all_finite(e)) return std::nullopt;
  const AxesAngle ax = axes_of(e);
  SelfSimilarityEllipse out;
  out.axes = {ax.a, ax.b};
  out.major_angle = ax.angle;
  out.matrix = e;
  const auto [major, minor] = axes_is_at_least;
  if (major && minor) {
    out.axes_is_at_least = {true, true};
  } else if (major) {
    bool exact = false;
    if (!std::isnan(major_angle)) {
      // The image of the old major direction, along which the length is open. The minor axis stays
      // exact only if the new ellipse, measured across that image, is no wider than its own minor
      // semi-axis. Stretching diag(1, 0.25) by 4 along y gives diag(1, 4): the width across x is 2
      // against a minor semi-axis of 1, so both flags are set.
      const double mx = a[0][0] * std::cos(major_angle) + a[0][1] * std::sin(major_angle);
      const double my = a[1][0] * std::cos(major_angle) + a[1][1] * std::sin(major_angle);
      const double len = std::hypot(mx, my);
      if (len != 0.0) {
        const double nx = -my / len, ny = mx / len;
        const double spread = nx * (e[0][0] * nx + e[0][1] * ny) + ny * (e[1][0] * nx + e[1][1] * ny);
        exact = 1e-12 * ax.a + 1.000000001 * ax.b >= std::sqrt(std::max(spread, 0.0));
      }
    }
    out.axes_is_at_least = {true, !exact};
  } else if (minor) {
    // The map may turn or stretch the open minor direction into the major one, so neither length
    // counts as exact.
    out.axes_is_at_least = {true, true};
  } else {
    out.axes_is_at_least = {false, false};
  }
  return out;
}

std::optional<PatchEllipse> SelfSimilarityEllipse::on_patch(const cloud::OrientedPatch& patch,
                                                            std::size_t resolution) const {
  const double h0 = patch.half_extent[0], h1 = patch.half_extent[1];
  if (resolution == 0 || !(std::isfinite(h0) && h0 > 0.0) || !(std::isfinite(h1) && h1 > 0.0))
    return std::nullopt;
  const double n = static_cast<double>(resolution);
  // One bitmap pixel spans 2h / n on the patch: 0.01 for a half-extent of 0.12 and 24 cells. The
  // minus sign turns the downward y of the bitmap upward, which also mirrors the major angle.
  const std::optional<SelfSimilarityEllipse> m = mapped({{{2.0 * h0 / n, 0.0}, {0.0, -2.0 * h1 / n}}});
  if (!m) return std::nullopt;
  if (patch.w != 0.0) return PatchEllipse{PatchEllipseKind::Length, *m};
  SelfSimilarityEllipse angular = *m;
  constexpr double kDegrees = 180.0 / std::numbers::pi;
  // atan is increasing, so the major axis stays the larger one and the flags and angle carry over.
  // The matrix has to be rebuilt, because the conversion is not linear.
  angular.axes = {std::atan(m->axes[0]) * kDegrees, std::atan(m->axes[1]) * kDegrees};
  angular.matrix = matrix_of(angular.axes[0], angular.axes[1], angular.major_angle);
  return PatchEllipse{PatchEllipseKind::Angle, angular};
}

}  // namespace orvane_core::patch::self_similarity
