#include "orvane_core/geometry/homography_estimation/homography_estimation.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include <Eigen/Dense>

#include "orvane_core/geometry/eigen_mat3.hpp"
#include "orvane_core/geometry/epipolar_estimation/epipolar_estimation.hpp"
#include "orvane_core/geometry/focal_vote/prof.hpp"
#include "orvane_core/geometry/ransac/lo_ransac.hpp"
#include "orvane_core_base/geometry/primitives/null_space.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/simd.hpp"

namespace orvane_core::geometry::homography_estimation {

namespace simd = orvane_core_base::numeric::simd;

namespace {

using Eigen9 = Eigen::Matrix<double, 9, 9>;

Eigen::Matrix3d em(const Mat3& m) { return to_eigen(m); }

// The adjugate over the determinant, shared by both scorers so that they see the same H⁻¹.
Mat3 inverse_by_adjugate(const Mat3& h, double det) {
  Mat3 a;
  a[0][0] = h[1][1] * h[2][2] - h[1][2] * h[2][1];
  a[0][1] = h[0][2] * h[2][1] - h[0][1] * h[2][2];
  a[0][2] = h[0][1] * h[1][2] - h[0][2] * h[1][1];
  a[1][0] = h[1][2] * h[2][0] - h[1][0] * h[2][2];
  a[1][1] = h[0][0] * h[2][2] - h[0][2] * h[2][0];
  a[1][2] = h[0][2] * h[1][0] - h[0][0] * h[1][2];
  a[2][0] = h[1][0] * h[2][1] - h[1][1] * h[2][0];
  a[2][1] = h[0][1] * h[2][0] - h[0][0] * h[2][1];
  a[2][2] = h[0][0] * h[1][1] - h[0][1] * h[1][0];
  for (auto& row : a)
    for (double& v : row) v /= det;
  return a;
}

double determinant(const Mat3& h) {
  return h[0][0] * (h[1][1] * h[2][2] - h[1][2] * h[2][1]) - h[0][1] * (h[1][0] * h[2][2] - h[1][2] * h[2][0]) +
         h[0][2] * (h[1][0] * h[2][1] - h[1][1] * h[2][0]);
}

inline double transfer_error(const Mat3& h, const Mat3& hi, const Point2& x, const Point2& y) {
  const double w1 = (h[2][0] * x[0] + h[2][1] * x[1]) + h[2][2];
  const double w2 = (hi[2][0] * y[0] + hi[2][1] * y[1]) + hi[2][2];
  if (std::fabs(w1) < 1e-12 || std::fabs(w2) < 1e-12) return INFINITY;
  const double fu = ((h[0][0] * x[0] + h[0][1] * x[1]) + h[0][2]) / w1 - y[0];
  const double fv = ((h[1][0] * x[0] + h[1][1] * x[1]) + h[1][2]) / w1 - y[1];
  const double bu = ((hi[0][0] * y[0] + hi[0][1] * y[1]) + hi[0][2]) / w2 - x[0];
  const double bv = ((hi[1][0] * y[0] + hi[1][1] * y[1]) + hi[1][2]) / w2 - x[1];
  return (fu * fu + fv * fv) + (bu * bu + bv * bv);
}

#pragma GCC push_options
#pragma GCC target("avx2")

// The four mask bytes of each four-bit lane pattern.
constexpr auto kMaskBytes = [] {
  std::array<std::array<std::uint8_t, 4>, 16> t{};
  for (unsigned b = 0; b < 16; ++b)
    for (unsigned k = 0; k < 4; ++k) t[b][k] = static_cast<std::uint8_t>((b >> k) & 1);
  return t;
}();

// (row0·a + row1·b) + row2, four lanes.
inline __m256d dot2(const std::array<double, 3>& row, __m256d a, __m256d b) {
  return _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(row[0]), a), _mm256_mul_pd(_mm256_set1_pd(row[1]), b)),
                       _mm256_set1_pd(row[2]));
}

// With a `bar` above 0 it stops once the points left cannot lift the count above the bar, returning a
// count not above it (the mask then partly written).
std::size_t score4(const Mat3& h, const Mat3& hi, const Point2* x, const Point2* y, std::size_t n, double bound,
                   std::uint8_t* mask, std::size_t bar) {
  const __m256d sign = _mm256_set1_pd(-0.0);
  const __m256d tiny = _mm256_set1_pd(1e-12);
  const __m256d inf = _mm256_set1_pd(INFINITY);
  const __m256d lim = _mm256_set1_pd(bound);
  std::size_t count = 0;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    if (count + (n - i) <= bar) return count;
    const __m256d x0 = _mm256_setr_pd(x[i][0], x[i + 1][0], x[i + 2][0], x[i + 3][0]);
    const __m256d x1 = _mm256_setr_pd(x[i][1], x[i + 1][1], x[i + 2][1], x[i + 3][1]);
    const __m256d y0 = _mm256_setr_pd(y[i][0], y[i + 1][0], y[i + 2][0], y[i + 3][0]);
    const __m256d y1 = _mm256_setr_pd(y[i][1], y[i + 1][1], y[i + 2][1], y[i + 3][1]);
    const __m256d w1 = dot2(h[2], x0, x1);
    const __m256d fu = _mm256_sub_pd(_mm256_div_pd(dot2(h[0], x0, x1), w1), y0);
    const __m256d fv = _mm256_sub_pd(_mm256_div_pd(dot2(h[1], x0, x1), w1), y1);
    const __m256d forward = _mm256_add_pd(_mm256_mul_pd(fu, fu), _mm256_mul_pd(fv, fv));
    // The backward part is never negative, so four points whose forward part alone is past the bound
    // (or not a number) are outliers whatever it is: their backward divisions are skipped.
    if (_mm256_movemask_pd(_mm256_cmp_pd(forward, lim, _CMP_LE_OQ)) == 0) {
      std::memset(mask + i, 0, 4);
      continue;
    }
    const __m256d w2 = dot2(hi[2], y0, y1);
    const __m256d bu = _mm256_sub_pd(_mm256_div_pd(dot2(hi[0], y0, y1), w2), x0);
    const __m256d bv = _mm256_sub_pd(_mm256_div_pd(dot2(hi[1], y0, y1), w2), x1);
    __m256d e = _mm256_add_pd(forward, _mm256_add_pd(_mm256_mul_pd(bu, bu), _mm256_mul_pd(bv, bv)));
    const __m256d small = _mm256_or_pd(_mm256_cmp_pd(_mm256_andnot_pd(sign, w1), tiny, _CMP_LT_OQ),
                                       _mm256_cmp_pd(_mm256_andnot_pd(sign, w2), tiny, _CMP_LT_OQ));
    e = _mm256_blendv_pd(e, inf, small);
    const int bits = _mm256_movemask_pd(_mm256_cmp_pd(e, lim, _CMP_LE_OQ));
    std::memcpy(mask + i, kMaskBytes[static_cast<std::size_t>(bits)].data(), 4);
    count += static_cast<std::size_t>(std::popcount(static_cast<unsigned>(bits)));
  }
  for (; i < n; ++i) {
    const bool in = transfer_error(h, hi, x[i], y[i]) <= bound;
    mask[i] = in ? 1 : 0;
    count += in ? 1 : 0;
  }
  return count;
}

#pragma GCC pop_options

// Σ r1·r1ᵀ + r2·r2ᵀ over the two DLT rows of each pair, r1 = (a, 0, s) and r2 = (0, a, t) in blocks
// of three, with a = (−x₀, −x₁, −1), s = y₀·(x₀, x₁, 1) and t = y₁·(x₀, x₁, 1). Only the blocks where a
// row pair can be non-zero are summed, in pair order: a product with a structural zero adds a signed
// zero, which leaves a sum started at +0 unchanged, so every entry has the bits of the full 81-entry
// sum. The (a, a) block serves both diagonal blocks; the matrix is symmetric and is mirrored.
struct NormalBlocks {
  double aa[3][4], as[3][4], at[3][4], st[3][4];  // [row][column]; the fourth column is unused
};

// The pairs are normalised as they are read: x = (p − c)·s in each set's frame, as the normalised lists
// hold them.
inline Point2 in_frame(const Point2& p, const epipolar_estimation::HartleyFrame& f) {
  return {(p[0] - f.cx) * f.s, (p[1] - f.cy) * f.s};
}

void normal_blocks(std::span<const Point2> p1, std::span<const Point2> p2, const epipolar_estimation::HartleyFrame& f1,
                   const epipolar_estimation::HartleyFrame& f2, NormalBlocks& b) {
  b = NormalBlocks{};
  for (std::size_t i = 0; i < p1.size(); ++i) {
    const Point2 x = in_frame(p1[i], f1);
    const Point2 y = in_frame(p2[i], f2);
    const double a[3] = {-x[0], -x[1], -1.0};
    const double s[3] = {y[0] * x[0], y[0] * x[1], y[0]};
    const double t[3] = {y[1] * x[0], y[1] * x[1], y[1]};
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) {
        b.aa[r][c] += a[r] * a[c];
        b.as[r][c] += a[r] * s[c];
        b.at[r][c] += a[r] * t[c];
        b.st[r][c] += s[r] * s[c] + t[r] * t[c];
      }
  }
}

#pragma GCC push_options
#pragma GCC target("avx2")

// The same sums, a block row per four-lane register: every lane does the scalar entry's operations.
void normal_blocks_avx2(std::span<const Point2> p1, std::span<const Point2> p2,
                        const epipolar_estimation::HartleyFrame& f1, const epipolar_estimation::HartleyFrame& f2,
                        NormalBlocks& b) {
  __m256d aa[3], as[3], at[3], st[3];
  for (int r = 0; r < 3; ++r) aa[r] = as[r] = at[r] = st[r] = _mm256_setzero_pd();
  for (std::size_t i = 0; i < p1.size(); ++i) {
    const Point2 x{(p1[i][0] - f1.cx) * f1.s, (p1[i][1] - f1.cy) * f1.s};
    const Point2 y{(p2[i][0] - f2.cx) * f2.s, (p2[i][1] - f2.cy) * f2.s};
    const double a[3] = {-x[0], -x[1], -1.0};
    const double s[3] = {y[0] * x[0], y[0] * x[1], y[0]};
    const double t[3] = {y[1] * x[0], y[1] * x[1], y[1]};
    const __m256d va = _mm256_setr_pd(a[0], a[1], a[2], 0.0);
    const __m256d vs = _mm256_setr_pd(s[0], s[1], s[2], 0.0);
    const __m256d vt = _mm256_setr_pd(t[0], t[1], t[2], 0.0);
    for (int r = 0; r < 3; ++r) {
      const __m256d ar = _mm256_set1_pd(a[r]);
      aa[r] = _mm256_add_pd(aa[r], _mm256_mul_pd(ar, va));
      as[r] = _mm256_add_pd(as[r], _mm256_mul_pd(ar, vs));
      at[r] = _mm256_add_pd(at[r], _mm256_mul_pd(ar, vt));
      st[r] = _mm256_add_pd(st[r], _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(s[r]), vs),
                                                 _mm256_mul_pd(_mm256_set1_pd(t[r]), vt)));
    }
  }
  for (int r = 0; r < 3; ++r) {
    _mm256_storeu_pd(b.aa[r], aa[r]);
    _mm256_storeu_pd(b.as[r], as[r]);
    _mm256_storeu_pd(b.at[r], at[r]);
    _mm256_storeu_pd(b.st[r], st[r]);
  }
}

#pragma GCC pop_options

Eigen9 normal_matrix(std::span<const Point2> p1, std::span<const Point2> p2, const epipolar_estimation::HartleyFrame& f1,
                     const epipolar_estimation::HartleyFrame& f2) {
  NormalBlocks b;
  if (simd::cpu_has_avx2())
    normal_blocks_avx2(p1, p2, f1, f2, b);
  else
    normal_blocks(p1, p2, f1, f2, b);
  Eigen9 m = Eigen9::Zero();
  for (int r = 0; r < 3; ++r)
    for (int c = r; c < 3; ++c) {
      m(r, c) = m(c, r) = b.aa[r][c];
      m(3 + r, 3 + c) = m(3 + c, 3 + r) = b.aa[r][c];
      m(6 + r, 6 + c) = m(6 + c, 6 + r) = b.st[r][c];
    }
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      m(r, 6 + c) = m(6 + c, r) = b.as[r][c];
      m(3 + r, 6 + c) = m(6 + c, 3 + r) = b.at[r][c];
    }
  return m;
}

}  // namespace

namespace {

// The checks every scorer starts with: a singular H scores nothing; otherwise `body(H⁻¹)` scores.
template <class Body>
std::size_t score_with_inverse(const Mat3& h, std::span<const Point2> points1, std::span<const Point2> points2,
                               std::span<std::uint8_t> mask, Body&& body) {
  const std::size_t n = points1.size();
  ORVANE_CHECK(points2.size() >= n && mask.size() >= n, "score_h: point or mask list too short");
  const double det = determinant(h);
  if (det == 0.0) {
    std::fill(mask.begin(), mask.begin() + static_cast<std::ptrdiff_t>(n), 0);
    return 0;
  }
  return body(inverse_by_adjugate(h, det));
}

}  // namespace

std::size_t score_h_scalar(const Mat3& h, std::span<const Point2> points1, std::span<const Point2> points2,
                           double max_error_sq, std::span<std::uint8_t> mask) {
  return score_with_inverse(h, points1, points2, mask, [&](const Mat3& hi) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < points1.size(); ++i) {
      const bool in = transfer_error(h, hi, points1[i], points2[i]) <= max_error_sq;
      mask[i] = in ? 1 : 0;
      count += in ? 1 : 0;
    }
    return count;
  });
}

std::size_t score_h_avx2(const Mat3& h, std::span<const Point2> points1, std::span<const Point2> points2,
                         double max_error_sq, std::span<std::uint8_t> mask) {
  return score_with_inverse(h, points1, points2, mask, [&](const Mat3& hi) {
    return score4(h, hi, points1.data(), points2.data(), points1.size(), max_error_sq, mask.data(), 0);
  });
}

std::size_t score_h(const Mat3& h, std::span<const Point2> points1, std::span<const Point2> points2,
                    double max_error_sq, std::span<std::uint8_t> mask) {
  return focal_vote::prof::SCORE_H.time([&] {
    if (simd::use_avx2() && mask.size() >= points1.size() && points2.size() >= points1.size())
      return score_h_avx2(h, points1, points2, max_error_sq, mask);
    return score_h_scalar(h, points1, points2, max_error_sq, mask);
  });
}

std::optional<Mat3> homography_dlt(std::span<const Point2> points1, std::span<const Point2> points2) {
  return focal_vote::prof::H_DLT.time([&]() -> std::optional<Mat3> {
    const std::size_t n = points1.size();
    if (n < 4 || points2.size() != n) return std::nullopt;
    for (std::size_t i = 0; i < n; ++i)
      if (!std::isfinite(points1[i][0]) || !std::isfinite(points1[i][1]) || !std::isfinite(points2[i][0]) ||
          !std::isfinite(points2[i][1]))
        return std::nullopt;
    Eigen::Matrix<double, 9, 1> h;
    // Each set's frame; the normalised points are formed where they are read.
    const auto [f1, f2] = epipolar_estimation::hartley_frames_pair(points1, points2);
    if (!f1 || !f2) return std::nullopt;
    if (n == 4 && !orvane_core_base::geometry::EIGEN_MINSOLVE.get()) {
      orvane_core_base::geometry::Rows8x9 rows{};
      for (std::size_t i = 0; i < 4; ++i) {
        const Point2 x = in_frame(points1[i], *f1);
        const Point2 y = in_frame(points2[i], *f2);
        rows[2 * i] = {-x[0], -x[1], -1.0, 0.0, 0.0, 0.0, y[0] * x[0], y[0] * x[1], y[0]};
        rows[2 * i + 1] = {0.0, 0.0, 0.0, -x[0], -x[1], -1.0, y[1] * x[0], y[1] * x[1], y[1]};
      }
      const auto v = orvane_core_base::geometry::null9_from_8rows(rows);
      if (!v) return std::nullopt;
      for (int k = 0; k < 9; ++k) h(k) = (*v)[static_cast<std::size_t>(k)];
    } else {
      const Eigen9 m = normal_matrix(points1, points2, *f1, *f2);
      if (!m.allFinite()) return std::nullopt;
      const Eigen::SelfAdjointEigenSolver<Eigen9> solver(m);
      if (solver.info() != Eigen::Success || !(solver.eigenvalues().maxCoeff() > 0.0)) return std::nullopt;
      h = solver.eigenvectors().col(0);
    }
    const Mat3& transform1 = f1->transform;
    const Mat3& transform2 = f2->transform;
    Eigen::Matrix3d hn;
    hn << h(0), h(1), h(2), h(3), h(4), h(5), h(6), h(7), h(8);
    const Eigen::Matrix3d t1 = em(transform1), t2 = em(transform2);
    const double det2 = t2.determinant();
    if (det2 == 0.0) return std::nullopt;
    const Eigen::Matrix3d hm = t2.inverse() * hn * t1;
    const double s = hm.norm();
    if (!(s >= 1e-300) || !hm.allFinite()) return std::nullopt;
    const Eigen::Matrix3d out = hm / s;
    Mat3 r;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) r[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)] = out(i, j);
    return r;
  });
}

std::optional<HomographyEstimate> estimate_homography(std::span<const Point2> points1,
                                                      std::span<const Point2> points2,
                                                      const RansacOptions& options) {
  const std::size_t n = points1.size();
  if (n < 4 || points2.size() != n) return std::nullopt;
  const double bound_sq = options.max_error_px * options.max_error_px;
  ransac::LoRansacSettings settings{4, 4, options.confidence, options.seed, options.max_iterations,
                                    options.local_optimization};
  std::vector<Point2> a, b;
  auto solve = [&](std::span<const std::size_t> sample, std::vector<Mat3>& out) {
    ransac::gather_pairs(points1, points2, sample, a, b);
    if (auto h = homography_dlt(a, b)) out.push_back(*h);
  };
  // Told the count to beat, the four-wide scorer stops once it cannot (see lo_ransac.hpp).
  const bool wide = simd::use_avx2();
  auto score = [&](const Mat3& h, std::span<std::uint8_t> mask, std::size_t bar) {
    if (!wide) return score_h(h, points1, points2, bound_sq, mask);
    return focal_vote::prof::SCORE_H.time([&] {
      return score_with_inverse(h, points1, points2, mask, [&](const Mat3& hi) {
        return score4(h, hi, points1.data(), points2.data(), n, bound_sq, mask.data(), bar);
      });
    });
  };
  auto refit = [&](const Mat3&, std::span<const std::size_t> inliers) {
    ransac::gather_pairs(points1, points2, inliers, a, b);
    return homography_dlt(a, b);
  };
  auto best = ransac::lo_ransac<Mat3>(n, settings, solve, score, refit);
  if (!best) return std::nullopt;
  const std::size_t count = score_h(best->model, points1, points2, bound_sq, best->mask);
  if (count < options.min_inliers) return std::nullopt;
  return HomographyEstimate{best->model, std::move(best->mask), best->iterations};
}

}  // namespace orvane_core::geometry::homography_estimation
