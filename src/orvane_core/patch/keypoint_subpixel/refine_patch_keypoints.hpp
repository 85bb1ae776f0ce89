#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvane_core/patch/cloud/patch_cloud.hpp"
#include "orvane_core/patch/keypoint_subpixel/kernels/render.hpp"
#include "orvane_core/patch/keypoint_subpixel/params.hpp"

// Sub-pixel refinement of a patch's per-view keypoints: per view, a damped Gauss–Newton ascent of the ECC
// score over an in-plane shift of the patch against a robust consensus of the patch's views. A step is
// taken only when it raises the view's score and keeps the view within max_offset_px cells of its seed.
namespace orvane_core::patch::keypoint_subpixel {

using cloud::OrientedPatch;
using kernels::CellSize;
using kernels::GridOffset;
using kernels::RefineTile;
using Seeds = std::optional<std::span<const std::optional<Pixel>>>;

// The working record of one kept view.
struct ViewState {
  GridOffset start{0.0, 0.0};   // the seed's grid offset: origin of the drift bound and the tile centre
  GridOffset offset{0.0, 0.0};  // the current grid offset
  Pixel center_px{0.0, 0.0};    // where the patch centre projects
  double score = 0.0;           // NaN until first scored
  std::uint32_t image = 0;
};

// The per-move consensus of one sweep: the views' z-cores, their robust weights and S = Σ weight·core.
struct RunningConsensus {
  std::vector<float> cores;
  std::vector<double> weights;
  std::vector<double> sum;
  std::size_t view_count = 0;
  std::size_t channels = 0;
  std::size_t samples = 0;
};

// The buffers of one patch's solves, each C·n values, and the remap scratch of its direct renders.
struct GnScratch {
  std::vector<float> value;
  std::vector<float> grad_u;
  std::vector<float> grad_v;
  std::vector<float> zcore;
  kernels::RemapScratch remap;

  GnScratch() = default;
  explicit GnScratch(std::size_t core_length) { reset(core_length); }

  // Sized for cores of `core_length` values, keeping the buffers' storage; their values are left as they
  // were, since every solve writes a buffer before reading it.
  void reset(std::size_t core_length) {
    for (std::vector<float>* buffer : {&value, &grad_u, &grad_v, &zcore}) buffer->resize(core_length);
  }
};

// The grid offset where a pixel's ray meets the patch plane, or none (missing the plane, or a cell size
// that is not positive).
std::optional<GridOffset> pixel_grid_offset(const OrientedPatch& patch, const ProjectedImage& view,
                                            const Pixel& pixel, const CellSize& cell);
// The pixel of a world point (with w) when it lies inside the view's image, else none.
std::optional<Pixel> project_inside(const ProjectedImage& view, const cloud::Vec3& point, double w);

// A view's core at its present offset, raw and z-normalised (C·n values each), as a read there gives them.
struct CoreAtOffset {
  std::span<const float> raw;
  std::span<const float> z;
};

// One view's solve against the template `templ` (C·n values): moves state.offset and state.score; with
// per-move refresh it leaves the z-core of the final offset in scratch.zcore. With `start`, the core at
// the starting offset is taken from there instead of being read again.
void refine_one_view(const OrientedPatch& patch, const ProjectedImage& view, const RefineTile* tile,
                     ViewState& state, const normal_refine::Support& support, std::span<const float> templ,
                     const CellSize& cell, std::size_t channels, std::uint32_t resolution,
                     const KeypointRefineOptions& options, GnScratch& scratch,
                     std::optional<CoreAtOffset> start = std::nullopt);

// The result of the states without a bitmap: each keypoint is the projection of its final offset's world
// point, or the centre's projection when that falls outside the view.
KeypointRefinement finalize(const OrientedPatch& patch, std::span<const ProjectedImage> views,
                            std::span<const ViewState> states, const CellSize& cell);

// Refines one patch in the views named by `view_indices` (the first of repeated indexes counts; views the
// centre does not project into are left out). `seeds` holds one optional pixel per index; absent seeds
// start at the patch centre. Indexes past the views or a short seed list are a contract break.
KeypointRefinement refine_patch_keypoints(const OrientedPatch& patch, std::span<const ProjectedImage> views,
                                          std::span<const std::uint32_t> view_indices, Seeds seeds,
                                          const KeypointRefineOptions& options);

// The bitmap refine_patch_keypoints would fuse with render_bitmaps and no Gauss–Newton step, without the
// sweep whose scores that bitmap does not read: the views' cores at their seeds, weighted robustly.
std::optional<std::vector<std::uint8_t>> fuse_at_seeds(const OrientedPatch& patch,
                                                       std::span<const ProjectedImage> views,
                                                       std::span<const std::uint32_t> view_indices,
                                                       Seeds seeds, const KeypointRefineOptions& options);

// The grid the fused bitmaps of one options set are read on: the resolution and its support.
struct SeedGrid {
  std::uint32_t resolution = 0;
  normal_refine::Support support;
  explicit SeedGrid(const KeypointRefineOptions& options);
};

// All that a bitmap fused at the seeds reads of one view's photograph, so that the bitmap can be fused
// once each of its photographs has been read and let go in turn: the view's channel count, the
// z-normalised core at the seed (empty when it does not render) and, when it renders, the view's tile at
// its keypoint.
struct SeedViewShare {
  std::size_t channels = 0;
  std::vector<float> zcore;
  normal_refine::ImageU8 tile;
  std::vector<bool> mask;
};

// The view's share of a patch seen from `seed` (the centre when absent or off the plane), with the cores
// read over `channels` (0: the view's own); none when the patch centre does not project into the view.
std::optional<SeedViewShare> seed_view_share(const OrientedPatch& patch, const ProjectedImage& view,
                                             const std::optional<Pixel>& seed, std::size_t channels,
                                             const SeedGrid& grid, const KeypointRefineOptions& options);

// fuse_at_seeds from the shares of the patch's views, in the order of their first view index; the first
// share's channel count is the cores', and a share read over another count does not take part. None
// when fewer than two cores render. The shares' tiles are moved out.
std::optional<std::vector<std::uint8_t>> fuse_seed_shares(std::span<SeedViewShare> shares,
                                                          const SeedGrid& grid,
                                                          const KeypointRefineOptions& options);

// refine_patch_keypoints of every patch of the cloud in parallel, in cloud order, each with its own view list
// and (when given) seed list; both must be parallel to the cloud.
std::vector<KeypointRefinement> refine_patch_cloud_keypoints(
    const cloud::PatchCloud& cloud, std::span<const ProjectedImage> views,
    std::span<const std::vector<std::uint32_t>> view_sets,
    std::optional<std::span<const std::vector<std::optional<Pixel>>>> starting_keypoints,
    const KeypointRefineOptions& options);

}  // namespace orvane_core::patch::keypoint_subpixel
