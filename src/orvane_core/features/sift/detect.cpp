/*
 * Finds keypoints in one octave as local extrema of the differences between neighbouring Gaussian
 * levels, then refines each to sub-sample position and drops weak or edge-like ones. The octave's
 * interior rows are cut into stripes that run in parallel, and every stripe reads the shared scale
 * space without changing it. Within a stripe, rows of differences pass through a small ring buffer
 * for the neighbour test, while refinement goes back to the Gaussian levels. Results are joined in
 * stripe order, so thread scheduling does not affect the output, though the stripe height shapes
 * its order.
 */
#include "orvane_core/features/sift/detect.hpp"

#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <immintrin.h>

#include "orvane_core/features/sift/blur.hpp"
#include "orvane_core/features/sift/sift_math.hpp"

namespace orvane_core::features::sift {

namespace {

// Solves A·u = b by LU with partial pivoting in f32; false when a pivot is zero.
bool solve3(std::array<std::array<float, 3>, 3> a, std::array<float, 3> b, std::array<float, 3>& u) {
  for (int k = 0; k < 3; ++k) {
    int p = k;
    for (int i = k + 1; i < 3; ++i)
      if (std::fabs(a[i][k]) > std::fabs(a[p][k])) p = i;
    // Only an exact zero stops the solve; a tiny or NaN pivot goes through and can give non-finite
    // results, which the caller tests for.
    if (a[p][k] == 0.0f) return false;
    if (p != k) {
      std::swap(a[p], a[k]);
      std::swap(b[p], b[k]);
    }
    for (int i = k + 1; i < 3; ++i) {
      const float f = a[i][k] / a[k][k];
      for (int j = k + 1; j < 3; ++j) a[i][j] = a[i][j] - f * a[k][j];
      b[i] = b[i] - f * b[k];
    }
  }
  for (int i = 2; i >= 0; --i) {
    float v = b[i];
    for (int j = i + 1; j < 3; ++j) v = v - a[i][j] * u[j];
    u[i] = v / a[i][i];
  }
  return true;
}

// Random access to the differences for refinement, which may step to rows and levels that the ring
// buffer does not hold. It keeps a reference to the levels, so they must outlive it.
struct Levels {
  const std::vector<GrayImage>& g;
  std::size_t w;
  // D_k(y, x) straight from the Gaussian levels.
  float d(std::size_t k, std::int64_t y, std::int64_t x) const {
    const std::size_t i = static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x);
    return g[k + 1].data[i] - g[k].data[i];
  }
};

void subtract_row(const float* g0, const float* g1, float* dst, std::size_t n) {
  for (std::size_t x = 0; x < n; ++x) dst[x] = g1[x] - g0[x];
}

__attribute__((target("avx2"))) void subtract_row_avx2(const float* g0, const float* g1, float* dst, std::size_t n) {
  std::size_t x = 0;
  for (; x + 8 <= n; x += 8)
    _mm256_storeu_ps(dst + x, _mm256_sub_ps(_mm256_loadu_ps(g1 + x), _mm256_loadu_ps(g0 + x)));
  for (; x < n; ++x) dst[x] = g1[x] - g0[x];
}

// The rows around a candidate: n[k][j] is row y − 1 + j of D_{w−1+k}, all indexed by column.
using Neighbourhood = const float* [3][3];

// The 26-neighbour test of the candidate in column x.
inline bool is_extremum(const Neighbourhood& n, std::size_t x) {
  // The sign of v picks the test: a positive value must be a strict maximum, any other a strict
  // minimum. A tie or a NaN neighbour rejects the candidate. Column x needs a neighbour on both
  // sides.
  const float v = n[1][1][x];
  for (int k = 0; k < 3; ++k)
    for (int j = 0; j < 3; ++j)
      for (std::size_t xx = x - 1; xx <= x + 1; ++xx) {
        if (k == 1 && j == 1 && xx == x) continue;
        const float o = n[k][j][xx];
        if (v > 0 ? !(o < v) : !(o > v)) return false;
      }
  return true;
}

// Bit k set when column x + k passes the pre-threshold and the 26-neighbour test: the same decision as
// is_extremum, eight columns at a time.
__attribute__((target("avx2"))) unsigned extrema8_avx2(const Neighbourhood& n, std::size_t x, float pre) {
  const __m256 v = _mm256_loadu_ps(n[1][1] + x);
  // Clearing the sign bit gives the absolute value, so one compare serves maxima and minima.
  const __m256 cand = _mm256_cmp_ps(_mm256_andnot_ps(_mm256_set1_ps(-0.0f), v), _mm256_set1_ps(pre), _CMP_GT_OQ);
  if (_mm256_movemask_ps(cand) == 0) return 0;
  __m256 below = cand, above = cand;  // every neighbour below v, every neighbour above v
  // The nearest rows first, where most candidates fail; the decision does not depend on the order.
  static constexpr int kOrder[9][2] = {{1, 1}, {1, 0}, {1, 2}, {0, 1}, {2, 1}, {0, 0}, {0, 2}, {2, 0}, {2, 2}};
  for (const auto& kj : kOrder) {
    const int k = kj[0], j = kj[1];
    const float* r = n[k][j] + x;
    for (int xx = -1; xx <= 1; ++xx) {
      if (k == 1 && j == 1 && xx == 0) continue;
      // Over the three shifts this reads columns x − 1 to x + 8, so the caller must keep x + 8
      // within the row.
      const __m256 o = _mm256_loadu_ps(r + xx);
      below = _mm256_and_ps(below, _mm256_cmp_ps(o, v, _CMP_LT_OQ));
      above = _mm256_and_ps(above, _mm256_cmp_ps(o, v, _CMP_GT_OQ));
    }
    if (_mm256_movemask_ps(_mm256_or_ps(below, above)) == 0) return 0;
  }
  const __m256 pos = _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_GT_OQ);
  // Takes the maximum test where v is positive and the minimum test elsewhere, as the scalar form
  // does.
  return static_cast<unsigned>(_mm256_movemask_ps(_mm256_blendv_ps(above, below, pos)));
}

}  // namespace

// Parses a decimal row count with an optional leading plus. Missing, empty, malformed, zero or
// overflowing text gives 32, and large values are capped: "+64" gives 64, "100000" gives 65536.
// The result is never zero, which the stripe loop relies on to advance.
std::size_t stripe_rows_from(std::optional<std::string_view> value) {
  if (!value) return 32;
  std::string_view t = *value;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return 32;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 32;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned overflow would wrap silently to a small,
    // plausible count.
    if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 32;
    v = v * 10 + digit;
  }
  if (v == 0) return 32;
  return static_cast<std::size_t>(std::min<std::uint64_t>(v, 65536));
}

std::size_t STRIPE_ROWS() {
  // Read once, on the first call; later changes to the environment variable have no effect in this
  // process.
  static const std::size_t rows = [] {
    const char* v = std::getenv("ORVANE_SIFT_STRIPE_ROWS");
    return stripe_rows_from(v ? std::optional<std::string_view>(v) : std::nullopt);
  }();
  return rows;
}

// Scans rows a to b − 1 of octave o. Needs 1 ≤ a and b ≤ height − 1, as the rows just outside the
// stripe are read too, and L + 3 Gaussian levels to form the L + 2 differences.
std::vector<LocalizedKeypoint> detect_in_stripe(const ScaleSpace& ss, const SiftParams& params, std::size_t o,
                                                std::size_t a, std::size_t b, float pre) {
  const Octave& oct = ss.octaves[o];
  const std::size_t W = oct.width, H = oct.height;
  const std::uint32_t L = params.octave_layers;
  // D_0 … D_{L+1} for three consecutive rows at a time, row y in slot y mod 3: the differences are
  // formed one row ahead of the scan and read while still in cache. Every value is written before it is
  // read, so the buffer is kept per worker thread.
  thread_local std::vector<float> ring;
  if (ring.size() < (L + 2) * 3 * W) ring.resize((L + 2) * 3 * W);
  const bool wide = HAS_AVX2_FMA.get();
  // Three slots per level suffice because row y + 1 replaces row y − 2: row 11 goes to slot 2,
  // where row 8 was, while rows 9 and 10 stay for the test of row 10.
  auto drow = [&](std::size_t k, std::size_t y) { return &ring[(k * 3 + y % 3) * W]; };
  auto fill_row = [&](std::size_t y) {
    for (std::size_t k = 0; k < L + 2; ++k) {
      const float* g0 = &oct.levels[k].data[y * W];
      const float* g1 = &oct.levels[k + 1].data[y * W];
      if (wide) {
        subtract_row_avx2(g0, g1, drow(k, y), W);
      } else {
        subtract_row(g0, g1, drow(k, y), W);
      }
    }
  };
  // Keypoints of each searched level, joined level by level at the end: the scan order of the definition
  // (level, then row, then column) while the rows are visited once for all levels.
  thread_local std::vector<std::vector<LocalizedKeypoint>> by_level;
  if (by_level.size() < L) by_level.resize(L);
  for (std::size_t w = 0; w < L; ++w) by_level[w].clear();

  const Levels lv{oct.levels, W};
  const float contrast = static_cast<float>(params.contrast_threshold);
  const float r_edge = static_cast<float>(params.edge_threshold);
  // For principal curvatures in ratio r, trace² / determinant equals (r + 1)² / r, so the ratio
  // can be bounded without eigenvalues. A threshold of 10 gives 121 / 10 = 12.1.
  const float edge_bound = (r_edge + 1.0f) * (r_edge + 1.0f) / r_edge;
  const float Lf = static_cast<float>(L);
  std::vector<LocalizedKeypoint>* out = nullptr;
  // Newton refinement of a candidate, with at most five solves. It solves H·u = g, so the extremum
  // lies at −u from the current sample, which is why u is negated or subtracted below. The sample
  // may move out of the stripe, and two candidates that settle on the same point are both kept.
  auto localise = [&](std::size_t w, std::size_t y, std::size_t x) {
    std::int64_t cx = static_cast<std::int64_t>(x), cy = static_cast<std::int64_t>(y),
                 cs = static_cast<std::int64_t>(w);
    std::array<float, 3> g{}, u{};
    float Dc = 0, dxx = 0, dyy = 0, dxy = 0;
    bool converged = false;
    for (int solve = 0; solve < 5; ++solve) {
      const std::size_t s = static_cast<std::size_t>(cs);
      Dc = lv.d(s, cy, cx);
      const float xp = lv.d(s, cy, cx + 1), xm = lv.d(s, cy, cx - 1);
      const float yp = lv.d(s, cy + 1, cx), ym = lv.d(s, cy - 1, cx);
      const float sp = lv.d(s + 1, cy, cx), sm = lv.d(s - 1, cy, cx);
      g = {(xp - xm) / 2.0f, (yp - ym) / 2.0f, (sp - sm) / 2.0f};
      dxx = (xp + xm) - 2.0f * Dc;
      dyy = (yp + ym) - 2.0f * Dc;
      const float dss = (sp + sm) - 2.0f * Dc;
      dxy = (((lv.d(s, cy + 1, cx + 1) - lv.d(s, cy + 1, cx - 1)) - lv.d(s, cy - 1, cx + 1)) +
             lv.d(s, cy - 1, cx - 1)) / 4.0f;
      const float dxs = (((lv.d(s + 1, cy, cx + 1) - lv.d(s + 1, cy, cx - 1)) - lv.d(s - 1, cy, cx + 1)) +
                         lv.d(s - 1, cy, cx - 1)) / 4.0f;
      const float dys = (((lv.d(s + 1, cy + 1, cx) - lv.d(s + 1, cy - 1, cx)) - lv.d(s - 1, cy + 1, cx)) +
                         lv.d(s - 1, cy - 1, cx)) / 4.0f;
      const std::array<std::array<float, 3>, 3> hm{{{dxx, dxy, dxs}, {dxy, dyy, dys}, {dxs, dys, dss}}};
      if (!solve3(hm, g, u)) break;
      // Within half a sample on every axis, the current sample is the nearest one and no further
      // move is needed.
      if (std::fabs(u[0]) < 0.5f && std::fabs(u[1]) < 0.5f && std::fabs(u[2]) < 0.5f) {
        converged = true;
        break;
      }
      // Non-finite and huge offsets end the search before they are rounded to integers and added
      // to the position.
      if (!std::isfinite(u[0]) || !std::isfinite(u[1]) || !std::isfinite(u[2])) break;
      if (std::fabs(u[2]) > Lf || std::fabs(u[0]) > static_cast<float>(W) ||
          std::fabs(u[1]) > static_cast<float>(H))
        break;
      // For example, u[0] = 0.7 moves the sample one column to the left.
      cx += round_i32(-u[0]);
      cy += round_i32(-u[1]);
      cs += round_i32(-u[2]);
      // The next solve reads one sample to either side on each axis, so the position must stay off
      // the borders and the level within 1 to L.
      if (cs < 1 || cs > static_cast<std::int64_t>(L) || cx < 1 || cx > static_cast<std::int64_t>(W) - 2 ||
          cy < 1 || cy > static_cast<std::int64_t>(H) - 2)
        break;
    }
    if (!converged) return;
    // The fitted quadratic at offset −u has the value D − g·u / 2, and its magnitude is both the
    // contrast tested and the response stored.
    const float gu = (g[0] * u[0] + g[1] * u[1]) + g[2] * u[2];
    const float rho = std::fabs(Dc - gu / 2.0f);
    if (rho < contrast) return;
    const float tr = dxx + dyy;
    const float det = dxx * dyy - dxy * dxy;
    // A determinant of zero or less means a flat direction or curvatures of opposite sign; testing
    // it first also keeps the division valid.
    if (det <= 0.0f || tr * tr / det >= edge_bound) return;
    LocalizedKeypoint kp;
    kp.x = static_cast<float>(cx) - u[0];
    kp.y = static_cast<float>(cy) - u[1];
    kp.level = static_cast<float>(cs) - u[2];
    kp.size = keypoint_size(ss.sigma, L, static_cast<std::int32_t>(o), kp.level, ss.double_image);
    kp.octave = static_cast<std::int32_t>(o);
    kp.response = rho;
    out->push_back(kp);
  };
  // The loop only fills the row below the current one, so the first two rows must be ready
  // beforehand.
  fill_row(a - 1);
  fill_row(a);
  for (std::size_t y = a; y < b; ++y) {
    fill_row(y + 1);
    for (std::size_t w = 1; w <= L; ++w) {
      // Filed under the level where the candidate was found, even if refinement moves it to
      // another.
      out = &by_level[w - 1];
      Neighbourhood n;
      for (std::size_t k = 0; k < 3; ++k)
        for (std::size_t j = 0; j < 3; ++j) n[k][j] = drow(w - 1 + k, y - 1 + j);
      std::size_t x = 1;
      // With W = 20, blocks start at columns 1 and 9 and cover 1 to 16; the scalar loop below
      // finishes 17 and 18. Without AVX2 it takes the whole row.
      if (wide) {
        // Candidates come out in ascending column order, as the scan defines.
        for (; x + 8 <= W - 1; x += 8)
          for (unsigned bits = extrema8_avx2(n, x, pre); bits != 0; bits &= bits - 1)
            localise(w, y, x + static_cast<std::size_t>(__builtin_ctz(bits)));
      }
      for (; x + 1 < W; ++x)
        if (std::fabs(n[1][1][x]) > pre && is_extremum(n, x)) localise(w, y, x);
    }
  }
  std::size_t total = 0;
  for (std::size_t w = 0; w < L; ++w) total += by_level[w].size();
  std::vector<LocalizedKeypoint> found;
  found.reserve(total);
  for (std::size_t w = 0; w < L; ++w) found.insert(found.end(), by_level[w].begin(), by_level[w].end());
  return found;
}

std::vector<LocalizedKeypoint> detail::detect_octave_rows(const ScaleSpace& ss, const SiftParams& params,
                                                          std::size_t o, std::size_t stripe_rows) {
  // Looser than the final contrast test, because refinement can raise a sample's magnitude above
  // the threshold.
  const float pre = static_cast<float>(params.contrast_threshold) * 0.8f;
  const Octave& oct = ss.octaves[o];
  const std::size_t W = oct.width, H = oct.height;
  // No interior sample has all its neighbours here; it also keeps H − 1 from wrapping when the
  // height is zero.
  if (W < 3 || H < 3) return {};
  std::vector<std::pair<std::size_t, std::size_t>> stripes;
  // Half-open stripes over rows 1 to H − 2. With H = 100 and 32 rows each: [1, 33), [33, 65), [65,
  // 97), [97, 99). A stripe_rows of zero would never advance.
  for (std::size_t a = 1;;) {
    const std::size_t e = a + stripe_rows;
    const std::size_t b = std::min(H - 1, e);
    stripes.emplace_back(a, b);
    if (e >= H - 1) break;
    a = b;
  }
  // One slot per stripe, so the tasks write without locking.
  std::vector<std::vector<LocalizedKeypoint>> found(stripes.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, stripes.size(), 1), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i < r.end(); ++i)
      found[i] = detect_in_stripe(ss, params, o, stripes[i].first, stripes[i].second, pre);
  });
  std::vector<LocalizedKeypoint> out;
  for (auto& f : found) out.insert(out.end(), f.begin(), f.end());
  return out;
}

std::vector<LocalizedKeypoint> detect_octave(const ScaleSpace& ss, const SiftParams& params, std::size_t o) {
  return detail::detect_octave_rows(ss, params, o, STRIPE_ROWS());
}

}  // namespace orvane_core::features::sift
