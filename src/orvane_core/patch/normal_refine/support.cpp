/*
 * Computes the window weights of a patch grid, gathers the positive ones into a support, and
 * scores a patch's middle square and nine parts by mean ZNCC over several rows. Parts::read checks
 * all lengths and indexes first, because the kernels below it work on raw pointers; it then scores
 * the middle square from the support-compacted stacks and the parts from the full-grid stacks.
 * Supports are memoised per thread, so building one takes no lock. The last two functions
 * re-anchor a patch at a view's keypoint and mark the cells that land in that view.
 */
#include "orvane_core/patch/normal_refine/support.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "orvane_core/camera/warp_map.hpp"
#include "orvane_core/patch/normal_refine/prof.hpp"
#include "orvane_core_base/numeric/avx2_fma.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/checked_size.hpp"

namespace orvane_core::patch::normal_refine {

using orvane_core_base::geometry::vec_ops::operator+;
using orvane_core_base::geometry::vec_ops::operator-;
using orvane_core_base::geometry::vec_ops::operator*;
using orvane_core_base::geometry::cross;
using orvane_core_base::geometry::dot;
using orvane_core_base::geometry::norm;
using orvane_core_base::geometry::Vec3;
using orvane_core_base::numeric::checked_mul;
using orvane_core_base::numeric::use_avx2_fma;

namespace {

// Both factors are widened before the product: in 32 bits a resolution of 65536 would wrap to 0.
std::size_t grid_cells(std::uint32_t resolution) {
  return static_cast<std::size_t>(resolution) * static_cast<std::size_t>(resolution);
}

// std::isfinite by the exponent bits, which vectorises.
bool finite_bits(float v) { return (std::bit_cast<std::uint32_t>(v) & 0x7f800000u) != 0x7f800000u; }

// broken[c] = 1 where any of the `rows` rows of either stack (rows `len` apart) holds a value that is not
// finite at cell c, 0 elsewhere; eight cells at a time, the rest by finite_bits.
__attribute__((target("avx2"))) void mark_broken_avx2(const float* first, const float* second, std::size_t rows,
                                                      std::size_t len, std::uint8_t* broken) {
  // An exponent field of all ones is what infinities and NaNs share, so one integer comparison
  // finds both.
  const __m256i exponent = _mm256_set1_epi32(0x7f800000);
  std::size_t c = 0;
  for (; c + 8 <= len; c += 8) {
    __m256i bad = _mm256_setzero_si256();
    for (std::size_t r = 0; r < rows; ++r) {
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(first + r * len + c));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(second + r * len + c));
      bad = _mm256_or_si256(bad, _mm256_cmpeq_epi32(_mm256_and_si256(a, exponent), exponent));
      bad = _mm256_or_si256(bad, _mm256_cmpeq_epi32(_mm256_and_si256(b, exponent), exponent));
    }
    // A bad lane is all ones, so its sign bit is set and lands in bit j of the mask, which belongs
    // to cell c + j.
    const int bits = _mm256_movemask_ps(_mm256_castsi256_ps(bad));
    for (int j = 0; j < 8; ++j) broken[c + j] = static_cast<std::uint8_t>((bits >> j) & 1);
  }
  // The tail that does not fill a block: with 36 cells the loop above covers 0 to 31 and this one
  // 32 to 35.
  for (; c < len; ++c) {
    std::uint8_t bad = 0;
    for (std::size_t r = 0; r < rows; ++r)
      bad |= static_cast<std::uint8_t>(!finite_bits(first[r * len + c]) | !finite_bits(second[r * len + c]));
    broken[c] = bad;
  }
}

// The ZNCC terms of G rows at once over the given positions: per row the mean and sum of squared deviations
// of the second and the first row (two passes each), and the cross sum. Every row's sums take their terms
// in position order, exactly as one row at a time would, so the chains side by side change no bit. Without
// weights each term has weight 1 and the mean divides by the position count.
template <std::size_t G, bool Weighted>
void spread_terms(const float* const* second, const float* const* first, std::span<const std::size_t> positions,
                  std::span<const double> weights, double total, double* ds, double* df, double* num) {
  // First pass: the sums behind the means. `total` must be the sum of the weights at these
  // positions, or their count without weights, or the means come out wrong.
  double s2[G] = {}, s1[G] = {};
  for (std::size_t p : positions) {
    if constexpr (Weighted) {
      const double w = weights[p];
      #pragma GCC unroll 4
      for (std::size_t k = 0; k < G; ++k) {
        s2[k] += w * static_cast<double>(second[k][p]);
        s1[k] += w * static_cast<double>(first[k][p]);
      }
    } else {
      #pragma GCC unroll 4
      for (std::size_t k = 0; k < G; ++k) {
        s2[k] += static_cast<double>(second[k][p]);
        s1[k] += static_cast<double>(first[k][p]);
      }
    }
  }
  double m2[G], m1[G], d2[G] = {}, d1[G] = {}, x[G] = {};
  #pragma GCC unroll 4
  for (std::size_t k = 0; k < G; ++k) {
    m2[k] = s2[k] / total;
    m1[k] = s1[k] / total;
  }
  // Second pass: the deviations need the finished means, so the two passes cannot be merged
  // without changing the rounding.
  for (std::size_t p : positions) {
    if constexpr (Weighted) {
      const double w = weights[p];
      #pragma GCC unroll 4
      for (std::size_t k = 0; k < G; ++k) {
        const double a = static_cast<double>(second[k][p]) - m2[k];
        const double b = static_cast<double>(first[k][p]) - m1[k];
        // The grouping of these products is part of the result: w · (a · a) and a · (b · w) may
        // round differently when regrouped, and scores would then change in their last bits.
        d2[k] += w * (a * a);
        d1[k] += w * (b * b);
        x[k] += a * (b * w);
      }
    } else {
      #pragma GCC unroll 4
      for (std::size_t k = 0; k < G; ++k) {
        const double a = static_cast<double>(second[k][p]) - m2[k];
        const double b = static_cast<double>(first[k][p]) - m1[k];
        d2[k] += a * a;
        d1[k] += b * b;
        x[k] += a * b;
      }
    }
  }
  #pragma GCC unroll 4
  for (std::size_t k = 0; k < G; ++k) {
    ds[k] = d2[k];
    df[k] = d1[k];
    num[k] = x[k];
  }
}

// The mean ZNCC over `rows` rows (row r of a stack starts at r·row_len): a flat second row leaves the
// average, a flat first row counts as 0; NaN when no row counts.
template <bool Weighted>
double mean_zncc(const float* second_stack, const float* first_stack, std::size_t row_len, std::size_t rows,
                 std::span<const std::size_t> positions, std::span<const double> weights, double total) {
  constexpr std::size_t kGroup = 4;
  double sum = 0.0;
  std::size_t counted = 0;
  // Rows go in groups of four with a smaller last group, so 6 rows become 4 + 2. The scores are
  // still added in row order.
  for (std::size_t r = 0; r < rows; r += kGroup) {
    const std::size_t g = std::min(kGroup, rows - r);
    // Just the first g pointers are set, so the template argument chosen below has to equal g. The
    // default case is g = 1, since r < rows rules out 0.
    const float* second[kGroup];
    const float* first[kGroup];
    for (std::size_t k = 0; k < g; ++k) {
      second[k] = second_stack + (r + k) * row_len;
      first[k] = first_stack + (r + k) * row_len;
    }
    double ds[kGroup], df[kGroup], num[kGroup];
    switch (g) {
      case 4: spread_terms<4, Weighted>(second, first, positions, weights, total, ds, df, num); break;
      case 3: spread_terms<3, Weighted>(second, first, positions, weights, total, ds, df, num); break;
      case 2: spread_terms<2, Weighted>(second, first, positions, weights, total, ds, df, num); break;
      default: spread_terms<1, Weighted>(second, first, positions, weights, total, ds, df, num); break;
    }
    for (std::size_t k = 0; k < g; ++k) {
      // The reference is tested first, so a row where both sides are flat leaves the average. Rows
      // scoring 0.9, flat candidate and flat reference give 0.9 / 2 = 0.45. A NaN sum is not below
      // the bound and is therefore not taken for a flat row.
      if (ds[k] < 1e-6) continue;
      ++counted;
      if (df[k] < 1e-6) continue;
      sum += num[k] / std::sqrt(ds[k] * df[k]);
    }
  }
  return counted > 0 ? sum / static_cast<double>(counted) : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

std::vector<double> window_weights(WindowKind window, std::uint32_t resolution, double sigma) {
  const std::uint32_t r = resolution;
  std::vector<double> out(grid_cells(r));
  // At R = 24 the step is 1/12 and the first coordinate −23/24, so a corner has ρ² ≈ 1.84 and
  // falls outside the disk. A resolution of 0 skips the loops and returns an empty vector.
  const double step = 2.0 / static_cast<double>(r);
  const double denom = (sigma + sigma) * sigma;
  for (std::uint32_t row = 0; row < r; ++row) {
    // y grows downwards here, opposite to the patch's t, which makes no difference because it
    // enters squared.
    const double y = (static_cast<double>(row) + 0.5) * step - 1.0;
    for (std::uint32_t col = 0; col < r; ++col) {
      const double x = (static_cast<double>(col) + 0.5) * step - 1.0;
      const double rho2 = x * x + y * y;
      double w = 1.0;
      // The uniform window never looks at sigma. The disk test is strict, so a cell at exactly ρ²
      // = 1 keeps its weight.
      if (window != WindowKind::Uniform)
        w = (window == WindowKind::GaussianDisk && rho2 > 1.0) ? 0.0 : std::exp(-rho2 / denom);
      out[std::size_t{row} * r + col] = w;
    }
  }
  return out;
}

namespace {

// Walks the weights in flat index order, which keeps the cells ascending and the three lists
// parallel: entry i of each describes the same cell.
Support computed_support(WindowKind window, std::uint32_t resolution, double sigma) {
  const std::vector<double> w = window_weights(window, resolution, sigma);
  Support s;
  for (std::size_t i = 0; i < w.size(); ++i) {
    // Written as a negated comparison so that a NaN weight is dropped along with zeros.
    if (!(w[i] > 0.0)) continue;
    s.cells.push_back(i);
    s.weights.push_back(w[i]);
    s.sqrt_weights.push_back(static_cast<float>(std::sqrt(w[i])));
    s.total += w[i];
  }
  return s;
}

// The supports this thread built last: every localisation, refinement and fusion of a patch asks for
// the same few, and a copy costs far less than the window's exponentials.
struct SupportMemo {
  struct Entry {
    WindowKind window;
    std::uint32_t resolution;
    // The bits of sigma serve as the key, so the match is exact: a NaN finds its own entry again,
    // while 0.0 and −0.0 are separate keys.
    std::uint64_t sigma_bits;
    Support support;
  };
  static constexpr std::size_t kEntries = 4;
  std::vector<Entry> entries;
  // The slot to overwrite next once all are taken.
  std::size_t next = 0;
};

}  // namespace

Support build_support(WindowKind window, std::uint32_t resolution, double sigma) {
  // Each thread has its own memo, so lookups and replacements need no lock. Callers receive a copy
  // and may change it without touching the entry.
  thread_local SupportMemo memo;
  const auto bits = std::bit_cast<std::uint64_t>(sigma);
  for (const SupportMemo::Entry& e : memo.entries)
    if (e.window == window && e.resolution == resolution && e.sigma_bits == bits) return e.support;
  Support s = computed_support(window, resolution, sigma);
  // A large grid is not kept: its copy would cost what it saves, and it would hold memory.
  if (s.cells.size() > 4096) return s;
  // The limit counts cells of positive weight: a uniform 64 × 64 grid has exactly 4096 and is
  // still kept, 65 × 65 is not. The entry takes a copy of `s`, which is returned below.
  SupportMemo::Entry entry{window, resolution, bits, s};
  if (memo.entries.size() < SupportMemo::kEntries) {
    memo.entries.push_back(std::move(entry));
  } else {
    // Slots are replaced in the order they were filled: the fifth distinct support takes slot 0,
    // the sixth slot 1. A hit does not protect an entry from replacement.
    memo.entries[memo.next] = std::move(entry);
    memo.next = (memo.next + 1) % SupportMemo::kEntries;
  }
  return s;
}

// `resolution` must be the one the support was built with, because rows and columns are recovered
// from its flat indexes by dividing by it.
Parts::Parts(const Support& support, std::uint32_t resolution) : cell_count(grid_cells(resolution)) {
  const std::size_t r = resolution;
  // R = 24 gives lo = 6 and hi = 18, a middle square of 12 × 12 cells. Below R = 4 lo is 0 and the
  // square is the whole grid.
  const std::size_t lo = r / 4, hi = r - r / 4;
  for (std::size_t p = 0; p < support.cells.size(); ++p) {
    const std::size_t row = support.cells[p] / r, col = support.cells[p] % r;
    if (lo <= row && row < hi && lo <= col && col < hi) core.push_back(p);
  }
  // The middle band takes the remainder: R = 10 splits into 3, 4 and 3. Below R = 3 the outer
  // bands are empty and all cells go to parts[1][1].
  const std::size_t third = r / 3;
  auto band = [&](std::size_t k) -> std::size_t { return k < third ? 0 : k < r - third ? 1 : 2; };
  for (std::size_t cell : build_support(WindowKind::Uniform, resolution, 1.0).cells)
    parts[band(cell / r)][band(cell % r)].push_back(cell);
}

PartScores Parts::read(std::span<const float> first_support, std::span<const float> second_support,
                       std::span<const float> first_full, std::span<const float> second_full,
                       std::size_t rows, std::span<const double> support_weights) const {
  const std::size_t n = support_weights.size();
  // The products are overflow-checked because a wrapped length would be small and let a short
  // stack pass the checks below.
  const std::size_t support_len = checked_mul(rows, n, "Parts::read");
  const std::size_t full_len = checked_mul(rows, cell_count, "Parts::read");
  ORVANE_CHECK(first_support.size() >= support_len && second_support.size() >= support_len,
               "Parts::read: a support stack is shorter than rows × support cells");
  ORVANE_CHECK(first_full.size() >= full_len && second_full.size() >= full_len,
               "Parts::read: a full-grid stack is shorter than rows × grid cells");
  // The index lists are public members, so they are checked on each call before the kernels use
  // them unchecked.
  for (std::size_t p : core)
    ORVANE_CHECK(p < n, "Parts::read: a core position lies beyond the support weights");
  for (const auto& band : parts)
    for (const auto& part : band)
      for (std::size_t c : part)
        ORVANE_CHECK(c < cell_count, "Parts::read: a part cell lies beyond the grid");

  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  PartScores out;
  out.core = nan;
  double total = 0.0;
  // The mean is taken over the middle square, so its divisor is the weight of the core alone and
  // not the total of the support. With no core or no weight the score stays NaN.
  for (std::size_t p : core) total += support_weights[p];
  if (!core.empty() && total > 0.0)
    out.core = mean_zncc<true>(second_support.data(), first_support.data(), n, rows, core, support_weights, total);

  // Per grid cell, whether any row of either full stack holds a value that is not finite there: one
  // linear pass instead of one per part.
  std::vector<std::uint8_t> broken(cell_count, 0);
  if (use_avx2_fma()) {
    // Compiled for AVX2 whatever the build's baseline, so it may run only behind this check. Both
    // branches set the same flags.
    mark_broken_avx2(first_full.data(), second_full.data(), rows, cell_count, broken.data());
  } else {
    for (std::size_t r = 0; r < rows; ++r) {
      const float* first = first_full.data() + r * cell_count;
      const float* second = second_full.data() + r * cell_count;
      for (std::size_t c = 0; c < cell_count; ++c)
        broken[c] |= static_cast<std::uint8_t>(!finite_bits(first[c]) | !finite_bits(second[c]));
    }
  }
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      const std::vector<std::size_t>& cells = parts[i][j];
      double& score = out.parts[i][j];
      score = nan;
      bool finite = true;
      for (std::size_t c : cells) finite &= broken[c] == 0;
      // With no rows nothing is marked as broken, so the row count is tested here as well.
      if (!finite || cells.empty() || rows == 0) continue;
      // The unweighted kernel never reads the weights, hence the empty span; the cell count as
      // total yields the plain mean.
      score = mean_zncc<false>(second_full.data(), first_full.data(), cell_count, rows, cells, {},
                               static_cast<double>(cells.size()));
    }
  }
  return out;
}

OrientedPatch view_render_patch(const OrientedPatch& patch, const ProjectedImage& view,
                                const std::optional<Keypoint>& keypoint) {
  if (!keypoint) return patch;
  const std::optional<Vec3> o = patch.keypoint_plane_offset(view.camera, view.cam_from_world, *keypoint);
  if (!o) return patch;
  // Adding back just the u and v components drops any part of the offset that leaves the patch
  // plane.
  const Vec3 center =
      patch.center + dot(*o, patch.u_axis) * patch.u_axis + dot(*o, patch.v_axis) * patch.v_axis;
  // The normal is rebuilt from the axes and scaled to length 1, so it stays unit even if the axes
  // are not exactly so.
  const Vec3 c = cross(patch.u_axis, patch.v_axis);
  const Vec3 normal = (1.0 / norm(c)) * c;
  OrientedPatch out = OrientedPatch::from_center_normal(center, normal, patch.v_axis, patch.half_extent);
  // from_center_normal is not given w, so it has to be carried over by hand.
  out.w = patch.w;
  return out;
}

std::vector<bool> view_valid_mask(const OrientedPatch& patch, const ProjectedImage& view,
                                  std::uint32_t resolution, std::span<const double> weights,
                                  const std::optional<Keypoint>& keypoint) {
  return prof::MASK.time([&] {
    const std::size_t cells = grid_cells(resolution);
    // A longer span is accepted and its surplus ignored; a shorter one would be read past its end
    // below.
    ORVANE_CHECK(weights.size() >= cells, "view_valid_mask: fewer window weights than grid cells");
    const OrientedPatch p = view_render_patch(patch, view, keypoint);
    const camera::warp_map::WarpMap map =
        camera::warp_map::WarpMap::from_patch(p, view.camera, view.cam_from_world, resolution);
    // A span owns nothing, so `map` stays a named local for as long as the coordinates are read.
    const std::span<const float> xy = map.coordinates();
    std::vector<bool> mask(cells, false);
    // Coordinates are stored as pairs, so cell i starts at 2 · i; a NaN there marks a cell without
    // a pixel in the view.
    for (std::size_t i = 0; i < cells; ++i) mask[i] = weights[i] > 0.0 && !std::isnan(xy[2 * i]);
    return mask;
  });
}

}  // namespace orvane_core::patch::normal_refine
