#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

// The channel-grid kernels of the shift search. A shift (dy, dx) of half-width
// g puts core sample (r, q) at tile row r0 + dy + r, column c0 + dx + q; the
// window has n = 2g + 1 shifts per side and entry (dy + g)·n + (dx + g) of a
// grid. Planes have rows of `stride` values. The scalar forms define the
// results; the AVX2 forms agree with them to rounding (fused multiply-adds,
// eight-lane partial sums).
namespace orvane_core::patch::keypoint_localize::kernels {

// The per-search inputs of one channel: the support's grid indexes (ascending),
// its single-precision weights and the template block already multiplied by √w.
struct SupportView {
  std::span<const std::size_t> cells;
  std::span<const float> weights;
  std::span<const float> weighted_template;
  std::uint32_t resolution = 0;  // R
};

// Adds, for every support sample and window row, the n `holes` values of that
// row to `grid_invalid`.
void accumulate_count(std::span<const float> holes, std::size_t stride, const SupportView& support,
                      std::int64_t g, std::int64_t r0, std::int64_t c0, std::span<float> grid_invalid);

// Zeroes the three n² grids, then adds √w·t·x, w·x and (w·x)·x of every support
// sample at every shift.
void compute_channel_grids(std::span<const float> plane, std::size_t stride, const SupportView& support,
                           std::int64_t g, std::int64_t r0, std::int64_t c0, std::span<float> grid_tx,
                           std::span<float> grid_x, std::span<float> grid_xx);
void compute_channel_grids_scalar(std::span<const float> plane, std::size_t stride,
                                  const SupportView& support, std::int64_t g, std::int64_t r0,
                                  std::int64_t c0, std::span<float> grid_tx, std::span<float> grid_x,
                                  std::span<float> grid_xx);
// One window row in two eight-lane registers: n < 17 only, and AVX2 with FMA
// present. It reads 16 plane values from each row's first shift column, which
// the tile's spare columns hold.
void compute_channel_grids_avx2(std::span<const float> plane, std::size_t stride, const SupportView& support,
                                std::int64_t g, std::int64_t r0, std::int64_t c0, std::span<float> grid_tx,
                                std::span<float> grid_x, std::span<float> grid_xx);

// (Σ √w·t·x, Σ w·x, Σ (w·x)·x) over the support of the core whose top-left is
// (row, col), in single precision. `offsets` holds row·stride + column of each
// support sample relative to the core's origin.
std::array<float, 3> score_cell_one_channel(std::span<const float> plane, std::size_t stride,
                                            const SupportView& support, std::span<const std::int32_t> offsets,
                                            std::int64_t row, std::int64_t col);
std::array<float, 3> score_cell_one_channel_scalar(std::span<const float> plane, std::size_t stride,
                                                   const SupportView& support, std::int64_t row,
                                                   std::int64_t col);
std::array<float, 3> score_cell_one_channel_avx2(std::span<const float> plane, std::size_t stride,
                                                 const SupportView& support,
                                                 std::span<const std::int32_t> offsets, std::int64_t row,
                                                 std::int64_t col);

// Per block of eight support samples (the last partial block has none), how one plain load or two read
// it: 8 when the offsets are eight consecutive values, s in 1 to 7 when they are two such runs split
// before sample s, 0 otherwise (a gather).
std::vector<std::uint8_t> block_layout(std::span<const std::int32_t> offsets);

// A support's offsets with the block_layout of them: sound by construction, so the kernel below need not
// check it at every cell.
class BlockLayout {
 public:
  BlockLayout() = default;
  explicit BlockLayout(std::vector<std::int32_t> offsets)
      : offsets_(std::move(offsets)), splits_(block_layout(offsets_)) {}
  std::span<const std::int32_t> offsets() const { return offsets_; }
  std::span<const std::uint8_t> splits() const { return splits_; }

 private:
  std::vector<std::int32_t> offsets_;
  std::vector<std::uint8_t> splits_;
};

// score_cell_one_channel_avx2 for every plane at once, bit for bit: plane j against template block j of
// `weighted_templates` (support length each; support.weighted_template is not read), each block read as
// its layout says; every load stays between the block's first and last sample. AVX2 with FMA must be
// present.
void score_cell_channels_avx2(std::span<const std::span<const float>> planes, std::size_t stride,
                              const SupportView& support, std::span<const float> weighted_templates,
                              const BlockLayout& layout, std::int64_t row, std::int64_t col,
                              std::span<std::array<float, 3>> out);

}  // namespace orvane_core::patch::keypoint_localize::kernels
