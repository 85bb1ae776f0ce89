#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "orvane_core/camera/image.hpp"
#include "orvane_core/patch/normal_refine/support.hpp"

// The kernels of cluster refinement: the support tables the ZNCC kernels read, the grid map with its
// pyramid-level rule, the reference template, level tiles, Nelder-Mead and the windowed ZNCC.
//
// The template grid has R × R samples; sample (col, row) sits at keypoint-frame coordinates
// (u0 + col·h, u0 + row·h) and has flat index row·R + col.
namespace orvane_core::patch::cluster_refine {

using camera::image::ImageU8;
using camera::image::ImageU8Pyramid;

// The support of the template grid in the form the kernels read, padded to a multiple of eight by
// repeating the last sample's position with zero weight.
struct SupportTables {
  std::vector<float> columns;       // n_pad
  std::vector<float> rows;          // n_pad
  std::vector<float> weights;       // n_pad, zeros past n
  std::vector<double> weights64;    // n, unpadded
  std::vector<float> sqrt_weights;  // n, unpadded
  normal_refine::Parts parts;
  std::size_t count = 0;         // n
  std::size_t padded_count = 0;  // n rounded up to a multiple of 8
  double total_weight = 0.0;
  std::uint32_t resolution = 0;

  // A support without samples is a contract break.
  SupportTables(const normal_refine::Support& support, std::uint32_t resolution);
};

// Grid sample (col, row) lands at (a00·col + a01·row + ox, a10·col + a11·row + oy) in the pixel-centre
// coordinates of pyramid level `level`.
struct GridMap {
  double a00 = 0.0, a01 = 0.0, ox = 0.0;
  double a10 = 0.0, a11 = 0.0, oy = 0.0;
  std::size_t level = 0;
};

// The map of a keypoint frame with linear part j (row-major, full-resolution pixels per frame unit) at
// position (px, py): level 0 when the step matrix's signed smaller singular value σ is not finite or
// |σ| < 2, else min(⌊log2 |σ|⌋, levels − 1), the coefficients scaled to that level.
GridMap grid_map(const std::array<double, 4>& j, double px, double py, double h, double u0,
                 std::size_t levels);

// The reference's windowed, z-normalised samples, one block per kept (non-flat) channel.
struct TemplateKernel {
  std::vector<std::uint32_t> kept_channels;  // increasing
  std::vector<float> weighted_values;        // kept × n_pad: t_j = √w_j·z_j, zeros past n
  std::vector<double> channel_sums;          // kept: Σ t_j
  std::vector<float> raw_values;             // kept × n: the samples before normalisation
  std::vector<float> raw_grid;               // kept × R²: every grid sample, NaN where unreadable
  std::size_t kept_count = 0;
};

// The template of the reference at `level`-map `map` of its pyramid: none when a support sample's
// bilinear footprint leaves the level or every channel is flat (weighted spread below 1e-6).
std::optional<TemplateKernel> build_template(const ImageU8Pyramid& pyramid, const GridMap& map,
                                             const SupportTables& tables);

// The half-open box [x0, x1) × [y0, y1) of level pixels.
struct SampleBox {
  std::int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool operator==(const SampleBox&) const = default;
};

// The corners' extent with two pixels of margin; (0, 0, 0, 0) when an extreme is not finite.
SampleBox grid_bbox(const GridMap& map, std::uint32_t resolution);

// A mean-centred float copy of a rectangle of one pyramid level, one plane per channel.
struct LevelTile {
  std::vector<float> planes;  // channels × height × width
  std::int64_t x0 = 0, y0 = 0;
  std::size_t width = 0, height = 0;
  std::uint32_t channels = 0;
  std::size_t level = 0;

  // The tile over [x0, x0 + w) × [y0, y0 + h), which must lie inside the image.
  static LevelTile build(const ImageU8& image, std::size_t level, std::int64_t x0, std::int64_t y0,
                         std::size_t w, std::size_t h);
  const float* plane(std::size_t c) const { return planes.data() + c * width * height; }
};

// At most one tile per level, owned by one member fit.
struct TileCache {
  std::vector<LevelTile> tiles;

  // A tile of `level` covering `box` clipped to the level, built 8 pixels wider (rebuilt over the union
  // with the old tile when the box leaves it); nullptr when the box misses the level. The pointer lives
  // until the next call. A level beyond the pyramid is a contract break.
  const LevelTile* get_or_build(const ImageU8Pyramid& pyramid, std::size_t level, const SampleBox& box);
};

// The windowed ZNCC of the tile read through `map` (relative to the level) against the template: the mean
// over the template's kept channels of the window-weighted Pearson correlations (0 for a flat member
// channel or one the tile lacks); none when a support sample cannot be read. Hands over to the AVX2 form
// for one to four kept channels when use_avx2_fma() allows.
std::optional<double> eval_zncc(const GridMap& map, const LevelTile& tile, const SupportTables& tables,
                                const TemplateKernel& tmpl);
std::optional<double> eval_zncc_scalar(const GridMap& map, const LevelTile& tile, const SupportTables& tables,
                                       const TemplateKernel& tmpl);
// Eight samples a step with fused multiply-adds; one to four kept channels. Only with AVX2 and FMA.
std::optional<double> eval_zncc_avx2(const GridMap& map, const LevelTile& tile, const SupportTables& tables,
                                     const TemplateKernel& tmpl);

// The middle-square ZNCC (window weights) and the nine 3 × 3 cell ZNCCs (equal weights, cell
// (row, column) at 1 + 3·row + column), NaN where unreadable; all NaN when a support sample is.
std::array<double, 10> eval_zncc_parts(const GridMap& map, const LevelTile& tile, const SupportTables& tables,
                                       const TemplateKernel& tmpl);

struct NelderMeadResult {
  std::vector<double> x;
  double value = 0.0;
};

// Minimises f from `start` (at most six entries) with a first simplex of the start and the start moved by
// steps[i] along axis i; reflection 1, expansion 2, contraction ½, shrink ½. Stops when the simplex's
// value spread is below `ftol`, after `stall_iters` iterations without an improvement of more than
// `stall_tol`, or after `max_iters` iterations. Fewer steps than parameters is a contract break.
NelderMeadResult nelder_mead(const std::function<double(std::span<const double>)>& f,
                             std::span<const double> start, std::span<const double> steps, double ftol,
                             double stall_tol, std::uint32_t max_iters, std::uint32_t stall_iters);

}  // namespace orvane_core::patch::cluster_refine
