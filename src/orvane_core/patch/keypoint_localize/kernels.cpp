/*
 * Computes the weighted sums behind a shift search: Σ wt·x, Σ w·x and Σ w·x² over the support
 * cells, at one position or at each shift of a square window. A companion adds up hole values over
 * the same window, so shifts that touch missing samples can be told apart. Window bounds are
 * checked before samples are read; then scalar or AVX2 code runs, chosen by dispatchers from the
 * processor and the window or the offsets at hand. For several channels at one cell, a precomputed
 * layout replaces gathers by plain loads where samples are adjacent. No state is kept between
 * calls.
 */
#include "orvane_core/patch/keypoint_localize/kernels.hpp"

#include <immintrin.h>

#include <algorithm>
#include <vector>

#include "orvane_core_base/numeric/avx2_fma.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::patch::keypoint_localize::kernels {

using orvane_core_base::numeric::use_avx2_fma;

namespace {

// Every plane value a window of half-width g around (r0, c0) reads, with
// `extra` values past the last column of each row, must lie inside the plane.
void check_window(std::size_t plane_len, std::size_t stride, const SupportView& s, std::int64_t g,
                  std::int64_t r0, std::int64_t c0, std::size_t extra) {
  // The callers divide by the resolution to split a cell into row and column, so zero has to be
  // refused here.
  ORVANE_CHECK(s.resolution > 0, "shift search: the resolution is 0");
  // The signs are tested while the values are still signed; after the casts below a negative start
  // would become a huge index.
  ORVANE_CHECK(g >= 0 && r0 - g >= 0 && c0 - g >= 0, "shift search: the window starts outside the tile");
  ORVANE_CHECK(s.weights.size() >= s.cells.size() && s.weighted_template.size() >= s.cells.size(),
               "shift search: the support weights or template are shorter than "
               "the support");
  const auto R = static_cast<std::int64_t>(s.resolution);
  // With r0 = 4, g = 2 and R = 8 the lowest core starts at row 6 and ends at row 4 + 2 + 8 − 1 =
  // 13.
  const auto last_row = static_cast<std::size_t>(r0 + g + R - 1);
  const auto last_col = static_cast<std::size_t>(c0 + g + R - 1);
  // Only columns that count must lie inside the row. The `extra` values enter the next check
  // alone: they may run into the following row but not past the end of the plane.
  ORVANE_CHECK(last_col < stride, "shift search: the window ends beyond a tile row");
  ORVANE_CHECK(last_row * stride + last_col + extra < plane_len,
               "shift search: the window ends beyond the tile");
  // Support cells ascend, so the last is the largest.
  ORVANE_CHECK(s.cells.empty() || s.cells.back() < static_cast<std::size_t>(R) * static_cast<std::size_t>(R),
               "shift search: a support sample lies beyond the grid");
}

// dst[m] += src[m] over the whole blocks of eight; returns where it stopped. Each element takes the same
// single addition as the scalar loop.
__attribute__((target("avx2"))) std::size_t add_row_avx2(float* dst, const float* src, std::size_t n) {
  // The caller adds the up to seven elements left over. Loads and stores are unaligned because
  // rows start at arbitrary columns.
  std::size_t m = 0;
  for (; m + 8 <= n; m += 8) _mm256_storeu_ps(dst + m, _mm256_add_ps(_mm256_loadu_ps(dst + m), _mm256_loadu_ps(src + m)));
  return m;
}

void check_grids(std::size_t n, std::span<float> a, std::span<float> b, std::span<float> c) {
  ORVANE_CHECK(a.size() >= n * n && b.size() >= n * n && c.size() >= n * n,
               "shift search: a grid is smaller than the window");
}

}  // namespace

// Entry (j, m) of the n × n grid grows by the hole values under the support when the core's
// top-left cell is at (r0 − g + j, c0 − g + m). With holes of 0 and 1 that is the number of
// missing samples. The grid is added to, not cleared, so it must come in as zeros for a plain
// count.
void accumulate_count(std::span<const float> holes, std::size_t stride, const SupportView& support,
                      std::int64_t g, std::int64_t r0, std::int64_t c0, std::span<float> grid_invalid) {
  check_window(holes.size(), stride, support, g, r0, c0, 0);
  const auto n = static_cast<std::size_t>(2 * g + 1);
  ORVANE_CHECK(grid_invalid.size() >= n * n, "shift search: the hole grid is smaller than the window");
  const std::size_t R = support.resolution;
  const bool avx2 = use_avx2_fma();
  for (std::size_t cell : support.cells) {
    const std::size_t r = cell / R, q = cell % R;
    for (std::size_t j = 0; j < n; ++j) {
      // For R = 8, cell 11 is row 1, column 3. With r0 = c0 = 4, g = 2 and j = 0 the run of n
      // values starts at row 3, column 5 of the tile.
      const float* src = holes.data() + (static_cast<std::size_t>(r0 - g) + r + j) * stride +
                         static_cast<std::size_t>(c0 - g) + q;
      float* dst = grid_invalid.data() + j * n;
      const std::size_t m0 = avx2 ? add_row_avx2(dst, src, n) : 0;
      for (std::size_t m = m0; m < n; ++m) dst[m] += src[m];
    }
  }
}

// Handles windows of any width that fits the plane. Grids are row-major with the zero shift at g ·
// n + g, index 12 for g = 2. The three sums let a caller form a weighted mean, variance and
// correlation for each shift without reading the plane again.
void compute_channel_grids_scalar(std::span<const float> plane, std::size_t stride,
                                  const SupportView& support, std::int64_t g, std::int64_t r0,
                                  std::int64_t c0, std::span<float> grid_tx, std::span<float> grid_x,
                                  std::span<float> grid_xx) {
  check_window(plane.size(), stride, support, g, r0, c0, 0);
  const auto n = static_cast<std::size_t>(2 * g + 1);
  check_grids(n, grid_tx, grid_x, grid_xx);
  // The sums grow in the grids themselves, one support cell after another, so old contents must be
  // cleared first. The vector version keeps its sums in registers and needs no such step.
  std::fill_n(grid_tx.begin(), n * n, 0.0f);
  std::fill_n(grid_x.begin(), n * n, 0.0f);
  std::fill_n(grid_xx.begin(), n * n, 0.0f);
  const std::size_t R = support.resolution;
  for (std::size_t k = 0; k < support.cells.size(); ++k) {
    const std::size_t r = support.cells[k] / R, q = support.cells[k] % R;
    const float wt = support.weighted_template[k], w = support.weights[k];
    for (std::size_t j = 0; j < n; ++j) {
      const float* src = plane.data() + (static_cast<std::size_t>(r0 - g) + r + j) * stride +
                         static_cast<std::size_t>(c0 - g) + q;
      float* tx = grid_tx.data() + j * n;
      float* gx = grid_x.data() + j * n;
      float* gxx = grid_xx.data() + j * n;
      for (std::size_t m = 0; m < n; ++m) {
        const float x = src[m];
        // w · x² is formed as (w · x) · x, the same grouping as in the vector kernels.
        const float wx = w * x;
        tx[m] += wt * x;
        gx[m] += wx;
        gxx[m] += wx * x;
      }
    }
  }
}

// The loops are turned round here: one row of shifts at a time, its sums held in two registers
// each while the support is walked. The processor must have AVX2 and FMA, which is not tested
// here. Fused steps round once, so results can differ from the scalar kernel in the last bits.
__attribute__((target("avx2,fma"))) void compute_channel_grids_avx2(
    std::span<const float> plane, std::size_t stride, const SupportView& support, std::int64_t g,
    std::int64_t r0, std::int64_t c0, std::span<float> grid_tx, std::span<float> grid_x,
    std::span<float> grid_xx) {
  const auto n = static_cast<std::size_t>(2 * g + 1);
  // Must come before 16 − n, which is unsigned and would wrap for a wider window. A negative g is
  // caught too, since n then becomes huge.
  ORVANE_CHECK(n <= 16, "compute_channel_grids_avx2: the window is wider than 16 shifts");
  // Sixteen values are loaded whatever n is, so for g = 3 and n = 7 nine more than needed must
  // exist in the plane. The largest demand is 15, at n = 1, which a stride with 15 spare values a
  // row covers.
  check_window(plane.size(), stride, support, g, r0, c0, 16 - n);
  check_grids(n, grid_tx, grid_x, grid_xx);
  const std::size_t R = support.resolution;
  const std::size_t row0 = static_cast<std::size_t>(r0 - g), col0 = static_cast<std::size_t>(c0 - g);
  alignas(32) float out[3][16];
  for (std::size_t j = 0; j < n; ++j) {
    __m256 tx0 = _mm256_setzero_ps(), tx1 = _mm256_setzero_ps();
    __m256 x0 = _mm256_setzero_ps(), x1 = _mm256_setzero_ps();
    __m256 xx0 = _mm256_setzero_ps(), xx1 = _mm256_setzero_ps();
    for (std::size_t k = 0; k < support.cells.size(); ++k) {
      const std::size_t r = support.cells[k] / R, q = support.cells[k] % R;
      const float* src = plane.data() + (row0 + r + j) * stride + col0 + q;
      const __m256 a = _mm256_loadu_ps(src), b = _mm256_loadu_ps(src + 8);
      const __m256 wt = _mm256_set1_ps(support.weighted_template[k]);
      const __m256 w = _mm256_set1_ps(support.weights[k]);
      tx0 = _mm256_fmadd_ps(wt, a, tx0);
      tx1 = _mm256_fmadd_ps(wt, b, tx1);
      const __m256 wa = _mm256_mul_ps(w, a), wb = _mm256_mul_ps(w, b);
      x0 = _mm256_add_ps(x0, wa);
      x1 = _mm256_add_ps(x1, wb);
      xx0 = _mm256_fmadd_ps(wa, a, xx0);
      xx1 = _mm256_fmadd_ps(wb, b, xx1);
    }
    // The sums pass through a scratch buffer because storing 16 values straight into a grid would
    // overwrite its next row, or run past its end, when n is below 16. Lanes from n on hold sums
    // over unwanted columns and are dropped.
    _mm256_store_ps(out[0], tx0);
    _mm256_store_ps(out[0] + 8, tx1);
    _mm256_store_ps(out[1], x0);
    _mm256_store_ps(out[1] + 8, x1);
    _mm256_store_ps(out[2], xx0);
    _mm256_store_ps(out[2] + 8, xx1);
    std::copy_n(out[0], n, grid_tx.begin() + j * n);
    std::copy_n(out[1], n, grid_x.begin() + j * n);
    std::copy_n(out[2], n, grid_xx.begin() + j * n);
  }
}

void compute_channel_grids(std::span<const float> plane, std::size_t stride, const SupportView& support,
                           std::int64_t g, std::int64_t r0, std::int64_t c0, std::span<float> grid_tx,
                           std::span<float> grid_x, std::span<float> grid_xx) {
  // The vector kernel serves g up to 7, which gives 15 shifts; g = 8 would give 17. A negative g
  // goes to the scalar kernel, whose window check rejects it.
  if (g >= 0 && 2 * g + 1 < 17 && use_avx2_fma())
    compute_channel_grids_avx2(plane, stride, support, g, r0, c0, grid_tx, grid_x, grid_xx);
  else
    compute_channel_grids_scalar(plane, stride, support, g, r0, c0, grid_tx, grid_x, grid_xx);
}

// The single-position case, with g = 0 and no grids. The result is Σ wt·x, Σ w·x, Σ w·x² in that
// order, as in the other cell kernels.
std::array<float, 3> score_cell_one_channel_scalar(std::span<const float> plane, std::size_t stride,
                                                   const SupportView& support, std::int64_t row,
                                                   std::int64_t col) {
  check_window(plane.size(), stride, support, 0, row, col, 0);
  const std::size_t R = support.resolution;
  float a = 0.0f, b = 0.0f, c = 0.0f;
  const float* base = plane.data() + static_cast<std::size_t>(row) * stride + static_cast<std::size_t>(col);
  for (std::size_t k = 0; k < support.cells.size(); ++k) {
    // With R = 8 and a stride of 64, cell 11 lies 1 · 64 + 3 = 67 values after the core's top-left
    // cell.
    const float x = base[(support.cells[k] / R) * stride + support.cells[k] % R];
    const float wx = support.weights[k] * x;
    a += support.weighted_template[k] * x;
    b += wx;
    c += wx * x;
  }
  return {a, b, c};
}

// offsets[k] must be the row · stride + column index of support cell k, for the same stride as
// this plane. The window check works on the cells; of the offsets only the count is compared.
__attribute__((target("avx2,fma"))) std::array<float, 3> score_cell_one_channel_avx2(
    std::span<const float> plane, std::size_t stride, const SupportView& support,
    std::span<const std::int32_t> offsets, std::int64_t row, std::int64_t col) {
  check_window(plane.size(), stride, support, 0, row, col, 0);
  const std::size_t len = support.cells.size();
  ORVANE_CHECK(offsets.size() >= len, "score_cell_one_channel_avx2: fewer offsets than support samples");
  const float* base = plane.data() + static_cast<std::size_t>(row) * stride + static_cast<std::size_t>(col);
  __m256 a = _mm256_setzero_ps(), b = _mm256_setzero_ps(), c = _mm256_setzero_ps();
  std::size_t k = 0;
  for (; k + 8 <= len; k += 8) {
    const __m256i idx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(offsets.data() + k));
    // The offsets count floats, hence the scale of 4 bytes.
    const __m256 x = _mm256_i32gather_ps(base, idx, 4);
    const __m256 wx = _mm256_mul_ps(_mm256_loadu_ps(support.weights.data() + k), x);
    a = _mm256_fmadd_ps(_mm256_loadu_ps(support.weighted_template.data() + k), x, a);
    b = _mm256_add_ps(b, wx);
    c = _mm256_fmadd_ps(wx, x, c);
  }
  alignas(32) float la[8], lb[8], lc[8];
  _mm256_store_ps(la, a);
  _mm256_store_ps(lb, b);
  _mm256_store_ps(lc, c);
  float sa = 0.0f, sb = 0.0f, sc = 0.0f;
  // Lanes are added from 0 to 7 and the tail after them. Float sums depend on their order, and
  // cell_channels_avx2 follows the same sequence, so a change here has to be made there as well.
  for (int i = 0; i < 8; ++i) {
    sa += la[i];
    sb += lb[i];
    sc += lc[i];
  }
  for (; k < len; ++k) {
    const float x = base[offsets[k]];
    const float wx = support.weights[k] * x;
    sa += support.weighted_template[k] * x;
    sb += wx;
    sc += wx * x;
  }
  return {sa, sb, sc};
}

namespace {

// Eight set lanes then eight clear ones: read from 8 − s, the first s lanes are set.
alignas(32) constexpr std::int32_t kLaneMasks[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};

// The sums of G channels at one cell, lane for lane and in the order of score_cell_one_channel_avx2: only
// the loads differ, a plain load for a block whose eight samples are consecutive, and the channels run side
// by side. A block of two runs (layout 1 to 7) blends two plain loads.
template <std::size_t G>
__attribute__((target("avx2,fma"))) void cell_channels_avx2(const float* const* bases,
                                                            const float* const* templates,
                                                            const float* weights, const std::int32_t* offsets,
                                                            const std::uint8_t* layout, std::size_t len,
                                                            std::array<float, 3>* out) {
  __m256 a[G], b[G], c[G];
#pragma GCC unroll 4
  for (std::size_t j = 0; j < G; ++j) a[j] = b[j] = c[j] = _mm256_setzero_ps();
  std::size_t k = 0;
  for (; k + 8 <= len; k += 8) {
    const __m256 w = _mm256_loadu_ps(weights + k);
    __m256 x[G];
    // 8 means eight consecutive offsets, 1 to 7 the length of the first of two runs, and 0 any
    // other pattern, which takes a gather.
    const std::uint8_t split = layout[k / 8];
    if (split == 8) {
#pragma GCC unroll 4
      for (std::size_t j = 0; j < G; ++j) x[j] = _mm256_loadu_ps(bases[j] + offsets[k]);
    } else if (split != 0) {
      // Lanes below the split from the first run, the rest from the second, each by one plain load.
      const __m256 first = _mm256_castsi256_ps(
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kLaneMasks + 8 - split)));
      // Offsets 10, 11, 12, 76 to 80 have split 3, so a = 10 and b = 76 − 3 = 73. The load at 73
      // puts 76 to 80 into lanes 3 to 7, and the load at 10 supplies lanes 0 to 2. These two
      // integers hide the accumulator arrays of the same names inside this branch.
      const std::int32_t a = offsets[k], b = offsets[k + split] - static_cast<std::int32_t>(split);
#pragma GCC unroll 4
      for (std::size_t j = 0; j < G; ++j)
        x[j] = _mm256_blendv_ps(_mm256_loadu_ps(bases[j] + b), _mm256_loadu_ps(bases[j] + a), first);
    } else {
      const __m256i idx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(offsets + k));
#pragma GCC unroll 4
      for (std::size_t j = 0; j < G; ++j) x[j] = _mm256_i32gather_ps(bases[j], idx, 4);
    }
#pragma GCC unroll 4
    for (std::size_t j = 0; j < G; ++j) {
      const __m256 wx = _mm256_mul_ps(w, x[j]);
      a[j] = _mm256_fmadd_ps(_mm256_loadu_ps(templates[j] + k), x[j], a[j]);
      b[j] = _mm256_add_ps(b[j], wx);
      c[j] = _mm256_fmadd_ps(wx, x[j], c[j]);
    }
  }
  for (std::size_t j = 0; j < G; ++j) {
    alignas(32) float la[8], lb[8], lc[8];
    _mm256_store_ps(la, a[j]);
    _mm256_store_ps(lb, b[j]);
    _mm256_store_ps(lc, c[j]);
    float sa = 0.0f, sb = 0.0f, sc = 0.0f;
    for (int i = 0; i < 8; ++i) {
      sa += la[i];
      sb += lb[i];
      sc += lc[i];
    }
    // Each channel starts its tail at k, the last multiple of eight the block loop reached. The
    // layout has no entry for these samples.
    for (std::size_t t = k; t < len; ++t) {
      const float v = bases[j][offsets[t]];
      const float wx = weights[t] * v;
      sa += templates[j][t] * v;
      sb += wx;
      sc += wx * v;
    }
    out[j] = {sa, sb, sc};
  }
}

}  // namespace

// Sorting the blocks once for a set of offsets spares the cell kernel from inspecting them at each
// position. A remainder shorter than eight gets no entry: 20 offsets give 2.
std::vector<std::uint8_t> block_layout(std::span<const std::int32_t> offsets) {
  std::vector<std::uint8_t> out(offsets.size() / 8);
  for (std::size_t b = 0; b < out.size(); ++b) {
    const std::int32_t* o = offsets.data() + 8 * b;
    // Compared in 64 bits so that adding 1 to the largest 32-bit offset cannot overflow.
    auto follows = [&](std::size_t i) { return std::int64_t{o[i]} == std::int64_t{o[i - 1]} + 1; };
    // `split` ends up at the last break found, so it describes the block only when there is
    // exactly one.
    std::size_t breaks = 0, split = 8;
    for (std::size_t i = 1; i < 8; ++i)
      if (!follows(i)) {
        ++breaks;
        split = i;
      }
    // The second run is read from `split` values before its start, which must not lie before the first
    // run's last value.
    const bool two_runs = breaks == 1 && std::int64_t{o[split]} - static_cast<std::int64_t>(split) >= std::int64_t{o[split - 1]};
    // Offsets 0 to 3 followed by 5 to 8 break once, at 4, but 5 − 4 = 1 lies before 3, so the
    // block gets 0. When the condition holds, both loads of eight stay between the block's first
    // and last offset and so read nothing outside the span of its samples.
    out[b] = breaks == 0 ? 8 : two_runs ? static_cast<std::uint8_t>(split) : 0;
  }
  return out;
}

// The templates lie channel after channel, one value per support cell, and take the place of
// support.weighted_template in the sums; that one must still be long enough to pass the window
// check. The caller has to make sure that the processor has AVX2 and FMA.
void score_cell_channels_avx2(std::span<const std::span<const float>> planes, std::size_t stride,
                              const SupportView& support, std::span<const float> weighted_templates,
                              const BlockLayout& layout, std::int64_t row, std::int64_t col,
                              std::span<std::array<float, 3>> out) {
  const std::size_t len = support.cells.size();
  const std::span<const std::int32_t> offsets = layout.offsets();
  ORVANE_CHECK(offsets.size() == len, "score_cell_channels_avx2: the layout's offsets are not one per support sample");
  ORVANE_CHECK(weighted_templates.size() >= planes.size() * len && out.size() >= planes.size(),
               "score_cell_channels_avx2: the templates or the output are shorter than the channels");
  // A negative row or column wraps here, but the value is not used until check_window has accepted
  // the position in the loop below.
  const std::size_t at = static_cast<std::size_t>(row) * stride + static_cast<std::size_t>(col);
  // Seven channels run as 4 + 3. A group of four keeps twelve accumulators, which fits the sixteen
  // vector registers of AVX2 on x86-64.
  for (std::size_t j = 0; j < planes.size(); j += 4) {
    const std::size_t g = std::min<std::size_t>(4, planes.size() - j);
    const float* bases[4];
    const float* templates[4];
    for (std::size_t i = 0; i < g; ++i) {
      check_window(planes[j + i].size(), stride, support, 0, row, col, 0);
      bases[i] = planes[j + i].data() + at;
      templates[i] = weighted_templates.data() + (j + i) * len;
    }
    const float* w = support.weights.data();
    // The group size is a template argument, so the run-time count is matched to an instance here.
    // g is at least 1 inside this loop, which leaves exactly that case to the default.
    switch (g) {
      case 4: cell_channels_avx2<4>(bases, templates, w, offsets.data(), layout.splits().data(), len, out.data() + j); break;
      case 3: cell_channels_avx2<3>(bases, templates, w, offsets.data(), layout.splits().data(), len, out.data() + j); break;
      case 2: cell_channels_avx2<2>(bases, templates, w, offsets.data(), layout.splits().data(), len, out.data() + j); break;
      default: cell_channels_avx2<1>(bases, templates, w, offsets.data(), layout.splits().data(), len, out.data() + j); break;
    }
  }
}

std::array<float, 3> score_cell_one_channel(std::span<const float> plane, std::size_t stride,
                                            const SupportView& support, std::span<const std::int32_t> offsets,
                                            std::int64_t row, std::int64_t col) {
  // Fewer offsets than support cells select the scalar version, which derives each index from the
  // cells and needs none.
  if (use_avx2_fma() && offsets.size() >= support.cells.size())
    return score_cell_one_channel_avx2(plane, stride, support, offsets, row, col);
  return score_cell_one_channel_scalar(plane, stride, support, row, col);
}

}  // namespace orvane_core::patch::keypoint_localize::kernels
