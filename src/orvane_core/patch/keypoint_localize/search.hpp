#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "orvane_core/patch/keypoint_localize/context_tile.hpp"
#include "orvane_core/patch/keypoint_localize/kernels.hpp"
#include "orvane_core/patch/keypoint_localize/params.hpp"

// The whole-cell shift search of a view's core in its context tile against a
// consensus template, with a sub-cell refinement of the peak, and the
// leave-one-out consensus it searches against. The score of a shift is the
// window-weighted ZNCC of the shifted core and the template, averaged over the
// searched channels; a flat channel (weighted spread below 1e-6) counts as 0.
namespace orvane_core::patch::keypoint_localize {

// Buffers reused between searches; every search overwrites what it uses.
struct SearchScratch {
  std::vector<float> template_;                    // c channel blocks of W, filled by the caller
  std::vector<float> weighted_template;            // exhaustive: √w·t of the current channel
  std::vector<float> weights;                      // the support weights in single precision
  std::vector<float> grid_tx;                      // exhaustive: Σ √w·t·x per shift
  std::vector<float> grid_x;                       // exhaustive: Σ w·x per shift
  std::vector<float> grid_xx;                      // exhaustive: Σ w·x² per shift
  std::vector<float> grid_invalid;                 // exhaustive: holes summed under the support per shift
  std::vector<double> grid_score;                  // exhaustive: summed, then mean, score per shift
  std::vector<float> weighted_templates;           // hill climb: √w·t of every channel
  std::vector<double> template_sums;               // hill climb: Σ √w·t per channel
  std::vector<std::array<float, 3>> channel_sums;  // hill climb: the three sums of the evaluated cell
  std::vector<std::size_t> channels;               // hill climb: tile channel of each searched channel
  std::vector<double> climb_score;    // hill climb: NaN unevaluated, −∞ invalid, else the score
  std::vector<std::int32_t> offsets;  // hill climb: row·stride + column of each support sample
  std::vector<std::size_t> offsets_cells;         // hill climb: the support the offsets are of,
  std::uint64_t offsets_resolution = 0;           //   at this resolution (0: none)
  std::uint64_t offsets_stride = 0;               //   and tile stride
  kernels::BlockLayout layout;                    // hill climb: the offsets and how loads read them
  std::vector<std::span<const float>> planes;     // hill climb: the tile plane of each searched channel

  // Room for windows of side n: the four f32 grids (failure: OutOfMemory with
  // 4·n² bytes), then the two f64 grids (failure: 8·n² bytes). Sizes saturate
  // instead of wrapping.
  std::expected<void, LocalizeError> try_reserve_grids(std::uint64_t n);
};

// The leave-one-out consensus: the m × m Gram matrix of the tile vectors and
// the reweighting buffers.
struct LooScratch {
  std::vector<double> gram;
  std::vector<double> weights;
  std::vector<double> gram_weights;
  std::vector<double> residuals;
  std::vector<double> kept_weights;
  std::vector<double> deviations;
  std::vector<double> raw_weights;
};

// A search's peak: the sub-cell shift, the integer shift of the best cell and
// its mean channel ZNCC.
struct ShiftPeak {
  double dx = 0.0;
  double dy = 0.0;
  std::int64_t cell_dx = 0;
  std::int64_t cell_dy = 0;
  double score = 0.0;
};

// Every shift of half-width g around the core origin (r0, c0) against
// scratch.template_ (one block per set channel flag, c of them): the first
// strictly best shift in (dy, dx) order, refined by a parabola per axis. None
// when every shift touches a hole or the best score is not finite.
std::optional<ShiftPeak> search_shift(const ContextTile& tile, SearchScratch& scratch, const Support& support,
                                      const std::vector<bool>& channel_flags, std::size_t c,
                                      std::uint32_t resolution, std::int64_t g, std::int64_t r0,
                                      std::int64_t c0);

// The same scoring by a hill climb from the zero shift: it moves to the first
// strictly best of the four neighbours (down, up, right, left) until none is
// better; it evaluates only the cells it looks at.
std::optional<ShiftPeak> search_shift_plus_descent(const ContextTile& tile, SearchScratch& scratch,
                                                   const Support& support,
                                                   const std::vector<bool>& channel_flags, std::size_t c,
                                                   std::uint32_t resolution, std::int64_t g, std::int64_t r0,
                                                   std::int64_t c0);

// Σ a_i·b_i over the shorter length in f64: eight running sums of index classes
// mod 8, added 0 to 7, then the remaining elements in order.
double dot_f64(std::span<const float> a, std::span<const float> b);

// gram = the m × m raw dot products of the m stacked vectors of `len` values.
void build_loo_gram(std::span<const float> stack, std::size_t m, std::size_t len, std::vector<double>& gram);

// The robust consensus of every view but `left_out` (weights start at 1/(m −
// 1), then robust_iters Tukey passes on residuals from the Gram matrix),
// written into `out` as a weighted sum with every channel block scaled to unit
// norm. scratch.weights holds the final weights, the left-out view's 0.
void loo_consensus_template(std::span<const float> stack, std::size_t m, std::size_t left_out,
                            std::size_t channels, std::size_t cells, std::uint32_t robust_iters,
                            LooScratch& scratch, std::vector<float>& out);

}  // namespace orvane_core::patch::keypoint_localize
