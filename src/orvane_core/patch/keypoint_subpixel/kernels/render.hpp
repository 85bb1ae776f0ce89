#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvane_core/camera/image.hpp"
#include "orvane_core/patch/cloud/oriented_patch.hpp"
#include "orvane_core/patch/normal_refine/params.hpp"
#include "orvane_core/patch/normal_refine/support.hpp"

// Rendering a view's core (its window-weighted grid samples) at a real-valued grid offset of a patch, with or
// without the derivatives along the two offset axes, directly or from a prefiltered tile. A core holds C
// blocks of n f32 grey levels, the value of support sample k of channel c at c·n + k. du is the derivative
// along grid columns (+u), dv along grid rows (−v).
namespace orvane_core::patch::keypoint_subpixel::kernels {

using cloud::OrientedPatch;
using normal_refine::ProjectedImage;
using normal_refine::Sampler;
using normal_refine::Support;
using GridOffset = std::array<double, 2>;
using CellSize = std::array<double, 2>;
// Per-sample values and source-image gradients of one resampling, reused by every render of a patch.
using RemapScratch = camera::image::ImageF32WithGrad;

// The world point of grid offset (a, b): centre + a·c_u·u − b·c_v·v (carried with the patch's w).
cloud::Vec3 grid_offset_point(const OrientedPatch& patch, const GridOffset& offset, const CellSize& cell);

// One view's neighbourhood of a patch on a K × K grid, K = R + 2·halo, centred at grid offset `origin`:
// tile sample (r, c) is grid sample (r − halo, c − halo) of the patch moved to `origin`. The three plane
// sets hold cubic B-spline coefficients, C_t planes of K × K each, channel-major.
struct RefineTile {
  std::vector<float> values;
  std::vector<float> grad_u;
  std::vector<float> grad_v;
  std::vector<std::uint8_t> valid;       // K·K: the sample has a source pixel
  std::vector<std::uint8_t> cubic_safe;  // K·K: a cubic read anchored here has its 4 × 4 support valid
  std::size_t side = 0;
  std::size_t halo = 0;
  std::size_t channels = 0;
  GridOffset origin{0.0, 0.0};

  enum class Read { Done, Invalid, FallBack };

  // Cubic reads of the support samples at grid offset (a, b), one plane set and one output (C·n values,
  // C the number of channels read) per entry. FallBack when the read comes closer than one cell to the
  // tile's edge; Invalid when a support sample's mask is 0 (`valid` at integer positions, `cubic_safe`
  // otherwise). `channels` planes of each set are read (at most the tile's).
  Read read_planes(std::uint32_t resolution, std::span<const std::size_t> cells,
                   std::span<const std::vector<float>* const> planes, const GridOffset& offset,
                   std::size_t channels, std::span<const std::span<float>> outputs) const;
};

// Replaces each of the `plane_count` K × K planes of `planes` by its interpolating cubic B-spline
// coefficients: every row, then every column, filtered in f64 with mirror boundaries.
void bspline3_prefilter_plane(std::span<float> planes, std::size_t side, std::size_t plane_count);

// Which plane sets a tile holds: all three, or the values alone (for reads that take no step; their
// gradient planes stay empty, and reading derivatives from such a tile is a contract break).
enum class TilePlanes { WithGradients, ValuesOnly };

// The tile of a view around grid offset `center`, or none when the view sees the patch coarser than 1.2
// source pixels per grid cell (or cannot project it): such a view is always rendered directly.
std::optional<RefineTile> try_render_refine_tile(const OrientedPatch& patch, const ProjectedImage& view,
                                                 const GridOffset& center, std::uint32_t resolution,
                                                 std::size_t halo, const CellSize& cell, Sampler sampler,
                                                 RemapScratch& scratch,
                                                 TilePlanes planes = TilePlanes::WithGradients);

// The same into `tile`, reusing its storage; false where try_render_refine_tile gives none (the tile is then
// left unspecified).
bool render_refine_tile_into(const OrientedPatch& patch, const ProjectedImage& view, const GridOffset& center,
                             std::uint32_t resolution, std::size_t halo, const CellSize& cell,
                             Sampler sampler, RemapScratch& scratch, RefineTile& tile,
                             TilePlanes planes = TilePlanes::WithGradients);

// The core resampled directly at the offset; false when a support sample has no source pixel or the view has
// fewer than `channels` channels. Values are whole grey levels.
bool render_core(const OrientedPatch& patch, const ProjectedImage& view, std::uint32_t resolution,
                 Sampler sampler, const Support& support, const GridOffset& offset, const CellSize& cell,
                 std::size_t channels, std::span<float> out);
// The core and its derivatives rendered directly (unrounded values).
bool render_core_with_jg(const OrientedPatch& patch, const ProjectedImage& view, std::uint32_t resolution,
                         Sampler sampler, const Support& support, const GridOffset& offset,
                         const CellSize& cell, std::size_t channels, std::span<float> value,
                         std::span<float> du, std::span<float> dv, RemapScratch& scratch);

// The core from the tile when one is given and the read is not too near its edge, else rendered directly.
bool core_value(const OrientedPatch& patch, const ProjectedImage& view, const RefineTile* tile,
                std::uint32_t resolution, Sampler sampler, const Support& support, const GridOffset& offset,
                const CellSize& cell, std::size_t channels, std::span<float> out);
// The derivatives (and, when rendered directly, the value) at the offset. A tile read leaves `value`
// alone: the caller holds the core of the same offset.
bool core_value_with_jg(const OrientedPatch& patch, const ProjectedImage& view, const RefineTile* tile,
                        std::uint32_t resolution, Sampler sampler, const Support& support,
                        const GridOffset& offset, const CellSize& cell, std::size_t channels,
                        std::span<float> value, std::span<float> du, std::span<float> dv,
                        RemapScratch& scratch);

}  // namespace orvane_core::patch::keypoint_subpixel::kernels
