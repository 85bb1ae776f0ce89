#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "orvane_core/patch/cloud/oriented_patch.hpp"
#include "orvane_core/patch/keypoint_localize/params.hpp"
#include "orvane_core/patch/normal_refine/support.hpp"

// Context tiles: one rendering per view of the patch plane around the patch centre, larger than the
// search grid by a margin on every side, and the readings of a view's core (its R_s × R_s window at an
// integer offset) out of it. Every round of the localiser cuts cores out of the one rendering.
namespace orvane_core::patch::keypoint_localize {

using normal_refine::Parts;
using normal_refine::Support;
using orvane_core_base::geometry::Vec3;

struct ContextTile {
  ContextTile() = default;
  ContextTile(const ContextTile&) = default;
  ContextTile(ContextTile&&) noexcept = default;
  ContextTile& operator=(const ContextTile&) = default;
  ContextTile& operator=(ContextTile&&) noexcept = default;
  // Hands the planes' storage to this thread's next render_context rather than back to the heap.
  ~ContextTile();

  std::vector<float> means;                // per channel, over all side × side cells, sampled or not
  std::vector<std::vector<float>> planes;  // per channel, side rows of `stride`: value − mean; spare 0
  std::vector<float> holes;                // side rows of `stride`: 1.0 where no source pixel, else 0.0
  std::vector<std::uint8_t> valid;         // side × side: 1 where the cell has a source pixel
  std::uint64_t side = 0;                  // T
  std::uint64_t stride = 0;                // T + 15 rounded up to a multiple of 8
  std::uint64_t channels = 0;              // of the view's photograph

  // Channel c at cell (r, k), mean restored; the cell's validity is valid[r·side + k].
  float value(std::size_t c, std::size_t r, std::size_t k) const {
    return planes[c][r * stride + k] + means[c];
  }
};

// The row stride of a tile of side T: T + 15 rounded up to a multiple of 8, saturated.
std::uint64_t tile_stride(std::uint64_t side);

// Renders the T × T context tile of one view: the patch plane centred at grid offset (du, dv) from the
// patch centre, its half extents scaled by T / R_s, sampled by `sampler`. Only the fallible reservations
// of the planes (and a probe for very large tiles) can fail, with OutOfMemory.
std::expected<ContextTile, LocalizeError> render_context(const cloud::OrientedPatch& patch,
                                                         const ProjectedImage& view, std::uint32_t resolution,
                                                         std::uint32_t side, Sampler sampler,
                                                         std::array<double, 2> shift,
                                                         std::array<double, 2> cell);

// Reads the core at (row, col) over the support into `out`, channel blocks of the support length (out
// must hold support length × channels values). False when a support sample falls on an unrendered cell.
bool extract_core(const ContextTile& tile, const Support& support, std::uint32_t resolution, std::int64_t row,
                  std::int64_t col, std::span<float> out);

// The R_s × R_s square of the core at (row, col): per kept channel (in channel order, consecutive blocks
// of R_s² values in a list of R_s² × channels) the window-weighted z-score of every cell, NaN where a cell
// is unrendered; 0 at rendered cells of a flat channel (spread below 1e-6). None when a support sample is
// unusable.
std::optional<std::vector<float>> square_core(const ContextTile& tile, const Support& support,
                                              std::uint32_t resolution, std::int64_t row, std::int64_t col,
                                              const std::vector<bool>& keep, std::size_t channels);

// The middle-square reading of the core against the search template (k channel blocks of the support,
// z-normalised) and the nine cell readings of its square against the part template (k blocks of R_s²):
// the middle first, then the cells row-major from the top-left; all NaN when the core cannot be read.
// `square`, when given, is square_core of this tile at (row, col) with `keep` and min(keep.size(), the
// tile's channels), as a caller that already took it passes it on.
std::array<double, 10> part_zncc(const ContextTile& tile, const Support& support, const Parts& parts,
                                 std::uint32_t resolution, std::int64_t row, std::int64_t col,
                                 const std::vector<bool>& keep, std::size_t kept,
                                 std::span<const float> search_template,
                                 std::span<const float> part_template,
                                 const std::vector<float>* square = nullptr);

// The ZNCC self-similarity radius (at most 3 samples) of the core at (row, col), over its first three
// channels with their means restored; NaN for a tile without channels. A window outside the tile stops
// with a contract violation.
double member_self_similarity_radius(const ContextTile& tile, std::uint32_t resolution, std::int64_t row,
                                     std::int64_t col, std::vector<float>& scratch);

// The world point of grid offset (gx, gy): X + (gx·cell_u)·u − (gy·cell_v)·v.
Vec3 shifted_center(const cloud::OrientedPatch& patch, std::array<double, 2> offset,
                    std::array<double, 2> cell);

// The pixel of the homogeneous point (point, w) in the view, none unless 0 ≤ x < width and 0 ≤ y < height.
std::optional<std::array<double, 2>> project(const ProjectedImage& view, const Vec3& point, double w);

}  // namespace orvane_core::patch::keypoint_localize
