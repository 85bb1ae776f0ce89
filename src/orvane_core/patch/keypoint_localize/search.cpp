/*
 * Finds the shift at which a template best matches a context tile, and builds leave-one-out
 * templates from a stack of view vectors. search_shift scores the whole (2g + 1)² grid, while
 * search_shift_plus_descent climbs from the zero shift and scores just the cells it meets. Both
 * check the window first, score cells with channel_term and pass the best cell to refine_peak for
 * a subpixel offset. The caller puts the template into the SearchScratch beforehand; its buffers
 * are reused between calls, so searches running at once need one each. For the templates, the Gram
 * matrix must be filled before loo_consensus_template reads it.
 */
#include "orvane_core/patch/keypoint_localize/search.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "orvane_core/patch/keypoint_localize/kernels.hpp"
#include "orvane_core/patch/keypoint_localize/prof.hpp"
#include "orvane_core/patch/keypoint_localize/reserve.hpp"
#include "orvane_core/patch/normal_refine/consensus.hpp"
#include "orvane_core_base/numeric/avx2_fma.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::patch::keypoint_localize {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN_ = std::numeric_limits<double>::quiet_NaN();

// Reports failure as a plain bool and ignores the test limit; try_reserve_grids checks that limit
// itself and supplies the byte count.
template <class T>
bool reserve_or_fail(std::vector<T>& v, std::uint64_t count) {
  if (count > v.max_size()) return false;
  try {
    v.reserve(static_cast<std::size_t>(count));
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  return true;
}

// The scoring rule of one channel at one shift.
double channel_term(float a, float b, float cxx, double t, double total) {
  const double bd = b;
  // The weighted spread of the tile samples about their mean, from their sum b and their sum of
  // squares cxx. Samples 1, 2, 3, 4 with unit weights give b = 10, cxx = 30 and total = 4, so s =
  // 30 − 10 · 2.5 = 5.
  const double s = static_cast<double>(cxx) - bd * (bd / total);
  // Written as a negation so that a NaN spread also scores 0. A flat tile would otherwise divide
  // by almost nothing.
  if (!(s >= 1e-6)) return 0.0;
  // Subtracting b·t/total cancels the tile's mean and √s its contrast. The template's norm does
  // not appear, so the result is a correlation only for a template block of unit length.
  return (static_cast<double>(a) - bd * t / total) / std::sqrt(s);
}

// The parabola offset through three scores, 0 when either neighbour is missing
// or flat.
double parabola(double minus, double centre, double plus) {
  // Both markers of the score grids land here: −inf for a cell over holes, NaN for one outside the
  // window or not evaluated.
  if (!std::isfinite(minus) || !std::isfinite(plus)) return 0.0;
  const double d = minus - 2.0 * centre + plus;
  if (!(std::abs(d) >= 1e-12)) return 0.0;
  // Scores 0.6, 0.9, 0.8 give d = −0.4 and an offset of −0.1 / −0.4 = 0.25, towards the larger
  // neighbour. When the centre is the largest of the three the offset stays within half a step;
  // the clamp bounds the other cases.
  return std::clamp((minus - plus) * 0.5 / d, -1.0, 1.0);
}

// Σ rows[j·n + k] over k in f64, in order, for G rows: the rows' chains side by side.
template <std::size_t G>
void ordered_sums(const float* rows, std::size_t n, double* out) {
  double sums[G] = {};
  for (std::size_t k = 0; k < n; ++k) {
#pragma GCC unroll 4
    // Each row keeps its own chain of additions in sample order, so the sums have the same bits as
    // the running tsum of search_shift.
    for (std::size_t j = 0; j < G; ++j) sums[j] += rows[j * n + k];
  }
#pragma GCC unroll 4
  for (std::size_t j = 0; j < G; ++j) out[j] = sums[j];
}

// Handles whole blocks of eight and returns where it stopped; the caller finishes the tail. For n
// = 19 it returns 16 and leaves three products. Call it only after the processor check, since the
// instructions fault on a machine without AVX2.
__attribute__((target("avx2"))) std::size_t multiply_into_avx2(const float* a, const float* b, std::size_t n,
                                                                float* out) {
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) _mm256_storeu_ps(out + k, _mm256_mul_ps(_mm256_loadu_ps(a + k), _mm256_loadu_ps(b + k)));
  return k;
}

// The OR of the first whole blocks of eight; `done` is where it stopped.
__attribute__((target("avx2"))) std::uint32_t or_bits_avx2(const float* v, std::size_t n, std::size_t& done) {
  __m256i acc = _mm256_setzero_si256();
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) acc = _mm256_or_si256(acc, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + k)));
  done = k;
  alignas(32) std::uint32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc);
  std::uint32_t bits = 0;
  for (std::uint32_t lane : lanes) bits |= lane;
  return bits;
}

// out[k] = a[k]·b[k] in single precision.
void multiply_into(const float* a, const float* b, std::size_t n, float* out) {
  std::size_t k = 0;
  if (orvane_core_base::numeric::use_avx2_fma()) k = multiply_into_avx2(a, b, n, out);
  for (; k < n; ++k) out[k] = a[k] * b[k];
}

// The OR of the bit patterns of n floats.
std::uint32_t or_bits(const float* v, std::size_t n) {
  std::size_t k = 0;
  // The vector pass moves k forward through its reference parameter, so the loop below sees only
  // the tail.
  std::uint32_t bits = orvane_core_base::numeric::use_avx2_fma() ? or_bits_avx2(v, n, k) : 0;
  for (; k < n; ++k) bits |= std::bit_cast<std::uint32_t>(v[k]);
  return bits;
}

// Whether every hole value under a search window (rows r0 − g … r0 + g + R − 1, the same columns) is +0.0;
// check_search has kept the window inside the tile.
bool window_clear(const ContextTile& tile, std::uint32_t resolution, std::int64_t g, std::int64_t r0,
                  std::int64_t c0) {
  // The 2g + 1 shifts of an R-wide window cover 2g + R positions: g = 3 and R = 24 give 30.
  const std::size_t width = static_cast<std::size_t>(2 * g) + resolution;
  for (std::size_t y = 0; y < width; ++y) {
    const float* row = tile.holes.data() + (static_cast<std::size_t>(r0 - g) + y) * tile.stride +
                       static_cast<std::size_t>(c0 - g);
    // A test on bits, not values: −0.0 also counts as not clear, which merely sends the caller to
    // the ordinary hole sums.
    if (or_bits(row, width) != 0) return false;
  }
  return true;
}

// The half-width g and the side n = 2g + 1 of the square score grid. check_search makes it, so a
// search that has one has passed its range checks.
struct Window {
  std::int64_t g;
  std::size_t n;
};

// The search reads every tile row r0 − g … r0 + g + R − 1 and column c0 − g …
// c0 + g + R − 1.
Window check_search(const ContextTile& tile, const Support& support, const std::vector<bool>& flags,
                    std::size_t c, std::uint32_t resolution, std::int64_t g, std::int64_t r0,
                    std::int64_t c0) {
  ORVANE_CHECK(resolution > 0, "shift search: the resolution is 0");
  // The bound keeps n = 2g + 1 below 2³¹, so the n · n cells of the grid can be counted in 64
  // bits.
  ORVANE_CHECK(g >= 0 && g < (std::int64_t{1} << 30), "shift search: the half-width is out of range");
  // Capped before the cast, so that a huge unsigned side cannot turn negative; the cap can only
  // make the test below stricter.
  const auto side = static_cast<std::int64_t>(std::min<std::uint64_t>(tile.side, std::uint64_t{1} << 62));
  const auto R = static_cast<std::int64_t>(resolution);
  // With R = 24, g = 3 and r0 = 3 the rows 0 to 29 are read, so the side must be at least 30. The
  // kernels and the hole tests index the tile on the strength of this check.
  ORVANE_CHECK(r0 - g >= 0 && c0 - g >= 0 && r0 + g + R <= side && c0 + g + R <= side,
               "shift search: the window leaves the tile");
  ORVANE_CHECK(support.weights.size() == support.cells.size(), "shift search: one weight per support sample");
  // Flags past the tile's channels are not counted, just as the loops of both searches pass over
  // them. A wrong count would pair template blocks with the wrong planes or read past the
  // template.
  std::size_t set = 0;
  for (std::size_t i = 0; i < flags.size() && i < tile.channels; ++i) set += flags[i];
  ORVANE_CHECK(set == c, "shift search: the channel count is not the number of set flags");
  return {g, static_cast<std::size_t>(2 * g + 1)};
}

// Row-major, with the shift (−g, −g) at index 0. For g = 3 the zero shift lies at 3 · 7 + 3 = 24.
std::size_t grid_index(const Window& w, std::int64_t dy, std::int64_t dx) {
  return static_cast<std::size_t>(dy + w.g) * w.n + static_cast<std::size_t>(dx + w.g);
}

// Fits the two axes separately, each through the peak and its two neighbours. The score returned
// is that of the integer cell, not of the top of the parabola. Shifts come in as dy, dx but are
// returned x first.
ShiftPeak refine_peak(std::span<const double> grid, const Window& w, std::int64_t dy, std::int64_t dx) {
  const double s0 = grid[grid_index(w, dy, dx)];
  auto at = [&](std::int64_t y, std::int64_t x) {
    // Reads past the border give NaN, so a peak on the border gets no subpixel offset along the
    // axis that crosses it.
    if (y < -w.g || y > w.g || x < -w.g || x > w.g) return kNaN_;
    return grid[grid_index(w, y, x)];
  };
  const double oy = parabola(at(dy - 1, dx), s0, at(dy + 1, dx));
  const double ox = parabola(at(dy, dx - 1), s0, at(dy, dx + 1));
  return {static_cast<double>(dx) + ox, static_cast<double>(dy) + oy, dx, dy, s0};
}

}  // namespace

// Here n is the side of the grid, 2g + 1 for a search. Once this succeeds, the searches can size
// these grids up to that side without allocating. Grids reserved before a failure keep their room.
std::expected<void, LocalizeError> SearchScratch::try_reserve_grids(std::uint64_t n) {
  const std::uint64_t a = saturating_mul(n, n);
  const std::uint64_t limit = detail::reservation_limit.load(std::memory_order_relaxed);
  const std::uint64_t f32_bytes = saturating_mul(4, a), f64_bytes = saturating_mul(8, a);
  // The limit and the reported bytes refer to a single grid, not to the sum of them: n = 7 has 49
  // cells, so 196 bytes in single precision and 392 in double.
  if (f32_bytes > limit || !reserve_or_fail(grid_tx, a) || !reserve_or_fail(grid_x, a) ||
      !reserve_or_fail(grid_xx, a) || !reserve_or_fail(grid_invalid, a))
    return std::unexpected(LocalizeError{OutOfMemory{f32_bytes}});
  if (f64_bytes > limit || !reserve_or_fail(grid_score, a) || !reserve_or_fail(climb_score, a))
    return std::unexpected(LocalizeError{OutOfMemory{f64_bytes}});
  return {};
}

// Adds up the channels' terms over the whole grid, then turns the sums into means and takes the
// largest in one last pass. Needs c template blocks in the scratch, one per set flag and in flag
// order. Gives none when no cell has a usable score.
std::optional<ShiftPeak> search_shift(const ContextTile& tile, SearchScratch& scratch, const Support& support,
                                      const std::vector<bool>& channel_flags, std::size_t c,
                                      std::uint32_t resolution, std::int64_t g, std::int64_t r0,
                                      std::int64_t c0) {
  const Window w = check_search(tile, support, channel_flags, c, resolution, g, r0, c0);
  const std::size_t len = support.cells.size(), cells = w.n * w.n;
  ORVANE_CHECK(scratch.template_.size() >= c * len,
               "search_shift: the template is shorter than its channels");
  scratch.weights.resize(len);
  for (std::size_t k = 0; k < len; ++k) scratch.weights[k] = static_cast<float>(support.weights[k]);
  scratch.grid_invalid.assign(cells, 0.0f);
  scratch.grid_score.assign(cells, 0.0);
  // Resized but not cleared, so they may still hold an earlier search or channel; the kernel has
  // to overwrite them. The two grids above are added to and must start at zero.
  scratch.grid_tx.resize(cells);
  scratch.grid_x.resize(cells);
  scratch.grid_xx.resize(cells);
  scratch.weighted_template.resize(len);

  // Made once, before weighted_template is filled, so that buffer must keep its storage from here
  // on: the loop refills it in place for each channel.
  kernels::SupportView view{support.cells, scratch.weights, scratch.weighted_template, resolution};
  // Holes all +0.0 under the window would add +0.0 to every +0.0 of the fresh grid: nothing to add.
  if (!window_clear(tile, resolution, g, r0, c0))
    kernels::accumulate_count(tile.holes, tile.stride, view, g, r0, c0, scratch.grid_invalid);
  // Counts set flags, while i counts planes: flags {1, 0, 1} pair planes 0 and 2 with template
  // blocks 0 and 1.
  std::size_t block = 0;
  for (std::size_t i = 0; i < channel_flags.size() && i < tile.channels; ++i) {
    if (!channel_flags[i]) continue;
    const float* t = scratch.template_.data() + block * len;
    double tsum = 0.0;
    for (std::size_t k = 0; k < len; ++k) {
      scratch.weighted_template[k] = support.sqrt_weights[k] * t[k];
      // Adds the product as stored in single precision, so the sum belongs to exactly the values
      // handed to the kernel.
      tsum += scratch.weighted_template[k];
    }
    prof::SEARCH_ACC.time([&] {
      kernels::compute_channel_grids(tile.planes[i], tile.stride, view, g, r0, c0, scratch.grid_tx,
                                     scratch.grid_x, scratch.grid_xx);
    });
    prof::SEARCH_COMBINE.time([&] {
      for (std::size_t e = 0; e < cells; ++e)
        scratch.grid_score[e] +=
            channel_term(scratch.grid_tx[e], scratch.grid_x[e], scratch.grid_xx[e], tsum, support.total);
    });
    ++block;
  }

  return prof::SEARCH_ARGMAX.time([&]() -> std::optional<ShiftPeak> {
    const double divisor = static_cast<double>(c);
    double best = -kInf;
    std::int64_t best_dy = 0, best_dx = 0;
    for (std::int64_t dy = -g; dy <= g; ++dy)
      for (std::int64_t dx = -g; dx <= g; ++dx) {
        const std::size_t e = grid_index(w, dy, dx);
        double& s = scratch.grid_score[e];
        // Writes the final score back, because refine_peak reads the neighbours from this grid.
        // Over holes the −inf loses every comparison and later counts as a missing neighbour.
        s = scratch.grid_invalid[e] > 0.5f ? -kInf : s / divisor;
        // The strict comparison leaves a tie with the first cell in row order, and a NaN score
        // never wins.
        if (s > best) {
          best = s;
          best_dy = dy;
          best_dx = dx;
        }
      }
    // Still −inf when each cell lies over holes, and also for c = 0, where 0 / 0 gives NaN
    // everywhere.
    if (!std::isfinite(best)) return std::nullopt;
    return refine_peak(scratch.grid_score, w, best_dy, best_dx);
  });
}

// Moves to the best of the four direct neighbours until none is better. It scores far fewer cells
// than the full grid can hold, but may settle on a local peak that search_shift would pass over.
// Every move strictly raises the score, so no cell is entered twice and the climb ends. Takes the
// same template layout as search_shift.
std::optional<ShiftPeak> search_shift_plus_descent(const ContextTile& tile, SearchScratch& scratch,
                                                   const Support& support,
                                                   const std::vector<bool>& channel_flags, std::size_t c,
                                                   std::uint32_t resolution, std::int64_t g, std::int64_t r0,
                                                   std::int64_t c0) {
  const Window w = check_search(tile, support, channel_flags, c, resolution, g, r0, c0);
  const std::size_t len = support.cells.size(), R = resolution;
  ORVANE_CHECK(scratch.template_.size() >= c * len,
               "search_shift_plus_descent: the template is shorter than its channels");
  scratch.weights.resize(len);
  for (std::size_t k = 0; k < len; ++k) scratch.weights[k] = static_cast<float>(support.weights[k]);
  // All channels are weighted up front, since the climb needs each of them at every cell it
  // visits.
  scratch.weighted_templates.resize(c * len);
  scratch.template_sums.assign(c, 0.0);
  // Maps template block j to its plane in the tile, so the cell loop need not look at the flags
  // again.
  scratch.channels.clear();
  for (std::size_t i = 0; i < channel_flags.size() && i < tile.channels; ++i)
    if (channel_flags[i]) scratch.channels.push_back(i);
  for (std::size_t j = 0; j < c; ++j)
    multiply_into(support.sqrt_weights.data(), scratch.template_.data() + j * len, len,
                  scratch.weighted_templates.data() + j * len);
  // Each channel's sum in sample order, up to four channels' chains side by side.
  for (std::size_t j = 0; j < c; j += 4) {
    // Six channels take two rounds, one of four rows and one of two; n is never 0 here.
    const std::size_t n = std::min<std::size_t>(4, c - j);
    const float* rows = scratch.weighted_templates.data() + j * len;
    double* sums = scratch.template_sums.data() + j;
    switch (n) {
      case 4: ordered_sums<4>(rows, len, sums); break;
      case 3: ordered_sums<3>(rows, len, sums); break;
      case 2: ordered_sums<2>(rows, len, sums); break;
      default: ordered_sums<1>(rows, len, sums); break;
    }
  }
  // NaN marks a cell not evaluated yet, as opposed to −inf for one over holes. The climb relies on
  // this to score a cell once.
  scratch.climb_score.assign(w.n * w.n, kNaN_);
  scratch.channel_sums.assign(c, {0.0f, 0.0f, 0.0f});
  // Gathers take 32-bit offsets; a tile too wide for them runs on the scalar
  // kernel.
  const bool offsets_fit =
      len == 0 || (support.cells.back() / R + 1) * tile.stride < static_cast<std::size_t>(INT32_MAX);
  // The offsets of the last support, resolution and stride are kept: the searches of a call share them.
  const bool cached = offsets_fit && scratch.offsets_resolution == R && scratch.offsets_stride == tile.stride &&
                      scratch.offsets_cells == support.cells;
  if (!cached) {
    scratch.offsets.clear();
    scratch.offsets_cells.clear();
    // Resolution 0 matches no search, since check_search rejects it. The key is set again only
    // after the offsets are complete, so a half-built or skipped table is not taken for a cached
    // one.
    scratch.offsets_resolution = 0;
    if (offsets_fit) {
      // The cells ascend: walk their rows instead of dividing each by R (a cell behind the walk divides).
      std::size_t row = 0, start = 0;
      for (std::size_t k = 0; k < len; ++k) {
        if (support.cells[k] < start) {
          row = support.cells[k] / R;
          start = row * R;
        }
        while (support.cells[k] - start >= R) {
          ++row;
          start += R;
        }
        // With R = 24 and a stride of 100, cell 50 lies in row 2, which starts at 48, so its
        // offset is 2 · 100 + 2 = 202.
        scratch.offsets.push_back(static_cast<std::int32_t>(row * tile.stride + (support.cells[k] - start)));
      }
      scratch.offsets_cells = support.cells;
      scratch.offsets_resolution = R;
      scratch.offsets_stride = tile.stride;
    }
  }
  // The channels side by side with plain loads where a block lies on one or two rows: the same bits as one channel
  // at a time, which score_cell_one_channel takes on this same condition.
  const bool wide = offsets_fit && c > 0 && orvane_core_base::numeric::use_avx2_fma();
  if (wide) {
    if (!std::ranges::equal(scratch.layout.offsets(), scratch.offsets))
      scratch.layout = kernels::BlockLayout(scratch.offsets);
    // Refreshed on every call, unlike the layout: the planes belong to this tile, which may change
    // while the offsets stay the same.
    scratch.planes.clear();
    for (std::size_t j = 0; j < c; ++j) scratch.planes.emplace_back(tile.planes[scratch.channels[j]]);
  }

  // A window without a hole anywhere needs no hole sum per cell: every one would be +0.0.
  const bool clear = offsets_fit && window_clear(tile, resolution, g, r0, c0);

  // Scores one cell and records the result in climb_score. The shift must lie within ±g: the climb
  // tests that before calling, and check_search has made sure that all such windows lie inside the
  // tile.
  auto evaluate = [&](std::int64_t dy, std::int64_t dx) -> double {
    double& entry = scratch.climb_score[grid_index(w, dy, dx)];
    const std::int64_t row = r0 + dy, col = c0 + dx;
    const float* holes =
        tile.holes.data() + static_cast<std::size_t>(row) * tile.stride + static_cast<std::size_t>(col);
    float invalid = 0.0f;
    if (!clear && offsets_fit) {
      // Holes all +0.0 sum to +0.0 in any order; only otherwise is the ordered sum needed.
      std::uint32_t bits = 0;
      for (std::size_t k = 0; k < len; ++k) bits |= std::bit_cast<std::uint32_t>(holes[scratch.offsets[k]]);
      if (bits != 0)
        for (std::size_t k = 0; k < len; ++k) invalid += holes[scratch.offsets[k]];
    } else if (!clear) {
      for (std::size_t k = 0; k < len; ++k)
        invalid += holes[(support.cells[k] / R) * tile.stride + support.cells[k] % R];
    }
    // Recorded as well as returned, so a later step that meets this cell again does not repeat the
    // hole sum.
    if (invalid > 0.5f) return entry = -kInf;
    prof::SEARCH_ACC.time([&] {
      if (wide) {
        // Carries just the first channel's template; the kernel gets the templates of all channels
        // as a separate argument.
        const kernels::SupportView view{support.cells, scratch.weights,
                                        std::span<const float>(scratch.weighted_templates).subspan(0, len),
                                        resolution};
        kernels::score_cell_channels_avx2(scratch.planes, tile.stride, view, scratch.weighted_templates,
                                          scratch.layout, row, col, scratch.channel_sums);
        return;
      }
      for (std::size_t j = 0; j < c; ++j) {
        const kernels::SupportView view{
            support.cells, scratch.weights,
            std::span<const float>(scratch.weighted_templates).subspan(j * len, len), resolution};
        scratch.channel_sums[j] = kernels::score_cell_one_channel(
            tile.planes[scratch.channels[j]], tile.stride, view, scratch.offsets, row, col);
      }
    });
    prof::count(prof::N_CELLS);
    return entry = prof::SEARCH_COMBINE.time([&] {
      // The same rule, channel order and final division as in search_shift.
      double sum = 0.0;
      for (std::size_t j = 0; j < c; ++j) {
        const auto& s = scratch.channel_sums[j];
        sum += channel_term(s[0], s[1], s[2], scratch.template_sums[j], support.total);
      }
      return sum / static_cast<double>(c);
    });
  };

  std::int64_t dy = 0, dx = 0;
  double score = evaluate(0, 0);
  // A start over holes ends the search; the climb does not look for a usable cell nearby.
  if (score == -kInf) return std::nullopt;
  // The order matters on ties: a later step must be strictly better, so of two equal neighbours
  // the earlier in this list wins.
  static constexpr std::array<std::array<std::int64_t, 2>, 4> kSteps{{{1, 0}, {-1, 0}, {0, 1}, {0, -1}}};
  for (;;) {
    bool moved = false;
    // Starts at the current score and rises through the four steps, so the move goes to the best
    // neighbour and not to the first better one.
    double best = score;
    std::int64_t ny = dy, nx = dx;
    for (const auto& step : kSteps) {
      const std::int64_t y = dy + step[0], x = dx + step[1];
      // Keeps both the grid index and the tile reads of evaluate in range.
      if (y < -g || y > g || x < -g || x > g) continue;
      double s = scratch.climb_score[grid_index(w, y, x)];
      if (std::isnan(s)) s = evaluate(y, x);
      if (s == -kInf || !(s > best)) continue;
      best = s;
      ny = y;
      nx = x;
      moved = true;
    }
    if (!moved) break;
    dy = ny;
    dx = nx;
    score = best;
  }
  // Catches NaN, which c = 0 gives as 0 / 0; a start at −inf has already returned above.
  if (!std::isfinite(score)) return std::nullopt;
  return prof::SEARCH_ARGMAX.time([&] {
    // Neighbours never evaluated are NaN, which the parabola treats as missing.
    return refine_peak(scratch.climb_score, w, dy, dx);
  });
}

namespace {

// The eight running sums of dot_f64 in two four-lane registers: widen, multiply, add, as the scalar does.
__attribute__((target("avx2"))) void dot_lanes_avx2(const float* a, const float* b, std::size_t blocks,
                                                    double* acc) {
  // Running sum k collects the elements whose index is k modulo 8, the first four in lo and the
  // rest in hi. blocks must be a multiple of eight.
  __m256d lo = _mm256_setzero_pd(), hi = _mm256_setzero_pd();
  for (std::size_t i = 0; i < blocks; i += 8) {
    // The product of two floats needs at most 48 significant bits and so is exact in a double;
    // only the additions round.
    lo = _mm256_add_pd(lo, _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(a + i)), _mm256_cvtps_pd(_mm_loadu_ps(b + i))));
    hi = _mm256_add_pd(hi, _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(a + i + 4)),
                                         _mm256_cvtps_pd(_mm_loadu_ps(b + i + 4))));
  }
  _mm256_storeu_pd(acc, lo);
  _mm256_storeu_pd(acc + 4, hi);
}

}  // namespace

// Works over the shorter of the two lengths. Both branches fill the same eight sums, which are
// then added in a fixed order before the tail, so the result does not depend on the processor. Of
// 19 elements, 16 go through the blocks and three are added last.
double dot_f64(std::span<const float> a, std::span<const float> b) {
  const std::size_t len = std::min(a.size(), b.size()), blocks = len / 8 * 8;
  std::array<double, 8> acc{};
  if (orvane_core_base::numeric::use_avx2_fma()) {
    dot_lanes_avx2(a.data(), b.data(), blocks, acc.data());
  } else {
    for (std::size_t i = 0; i < blocks; i += 8)
      for (std::size_t k = 0; k < 8; ++k)
        acc[k] += static_cast<double>(a[i + k]) * static_cast<double>(b[i + k]);
  }
  double sum = 0.0;
  for (double v : acc) sum += v;
  for (std::size_t i = blocks; i < len; ++i) sum += static_cast<double>(a[i]) * static_cast<double>(b[i]);
  return sum;
}

// Each pair is computed once and mirrored, so the matrix is exactly symmetric: m = 4 takes 10 dot
// products, not 16. The values are plain dot products, not divided by a channel count.
void build_loo_gram(std::span<const float> stack, std::size_t m, std::size_t len, std::vector<double>& gram) {
  ORVANE_CHECK(stack.size() >= m * len, "build_loo_gram: the stack is shorter than m vectors");
  gram.assign(m * m, 0.0);
  for (std::size_t i = 0; i < m; ++i) {
    const auto vi = stack.subspan(i * len, len);
    gram[i * m + i] = dot_f64(vi, vi);
    for (std::size_t j = i + 1; j < m; ++j) {
      const double d = dot_f64(vi, stack.subspan(j * len, len));
      gram[i * m + j] = d;
      gram[j * m + i] = d;
    }
  }
}

// Finds robust weights for the views other than left_out, then builds their weighted template. The
// passes work on the Gram matrix alone, so their cost does not grow with the vector length; the
// stack is read once, at the end. With robust_iters = 0 the weights stay equal.
void loo_consensus_template(std::span<const float> stack, std::size_t m, std::size_t left_out,
                            std::size_t channels, std::size_t cells, std::uint32_t robust_iters,
                            LooScratch& scratch, std::vector<float>& out) {
  ORVANE_CHECK(left_out < m, "loo_consensus_template: the left-out view lies past the last view");
  ORVANE_CHECK(scratch.gram.size() >= m * m, "loo_consensus_template: the Gram matrix is not filled");
  const auto& G = scratch.gram;
  scratch.weights.assign(m, m > 1 ? 1.0 / static_cast<double>(m - 1) : 0.0);
  // Every pass skips this entry, so it stays zero and keeps the left-out view out of the sums
  // below, although their inner loop runs over all m views.
  scratch.weights[left_out] = 0.0;
  scratch.gram_weights.assign(m, 0.0);
  for (std::uint32_t pass = 0; pass < robust_iters; ++pass) {
    double sigma = 0.0;
    for (std::size_t j = 0; j < m; ++j) {
      if (j == left_out) continue;
      double gw = 0.0;
      // The dot product of view j with the current weighted mean, got from the Gram matrix without
      // forming that mean. Weighted and added up, these give sigma, the mean's squared length.
      for (std::size_t k = 0; k < m; ++k) gw += scratch.weights[k] * G[j * m + k];
      scratch.gram_weights[j] = gw;
      sigma += scratch.weights[j] * gw;
    }
    scratch.residuals.clear();
    scratch.kept_weights.clear();
    for (std::size_t k = 0; k < m; ++k) {
      if (k == left_out) continue;
      // The distance of view k from the weighted mean, as |v|² − 2 v·mean + |mean|². With G = 1, a
      // dot product of 0.8 and sigma = 0.7 it is √0.1, about 0.32. Rounding can push a tiny value
      // below zero, so it is clamped before the root.
      scratch.residuals.push_back(
          std::sqrt(std::max(G[k * m + k] - 2.0 * scratch.gram_weights[k] + sigma, 0.0)));
      scratch.kept_weights.push_back(scratch.weights[k]);
    }
    // Empty only when m = 1: nothing is left to reweight, and all weights are zero.
    if (scratch.residuals.empty()) break;
    const auto outcome = normal_refine::tukey_reweight_from_residuals(
        scratch.residuals, std::nullopt, scratch.deviations, scratch.raw_weights, scratch.kept_weights);
    // Leaves before the copy below, so the weights of the pass before stand.
    if (outcome.stop) break;
    // kept_weights is packed without the left-out view, so i falls behind k after it: for m = 4
    // and left_out = 1, entries 0, 1, 2 go to views 0, 2, 3.
    for (std::size_t k = 0, i = 0; k < m; ++k)
      if (k != left_out) scratch.weights[k] = scratch.kept_weights[i++];
  }
  normal_refine::weighted_unit_template_skip_into(stack, scratch.weights, left_out, m, channels, cells, out);
}

}  // namespace orvane_core::patch::keypoint_localize
