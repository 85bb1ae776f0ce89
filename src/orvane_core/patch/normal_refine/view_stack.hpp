#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "orvane_core/patch/normal_refine/consensus.hpp"
#include "orvane_core/patch/normal_refine/level.hpp"

namespace orvane_core::patch::normal_refine {

// Per-view keypoints, one optional entry per entry of the view list, indexed by view index.
using ViewKeypoints = std::optional<std::span<const std::optional<Keypoint>>>;

// A patch rendered into some of its views: one R × R tile (the view's channel count) and one validity mask
// (the warp map gives the cell a pixel) per rendered view, in the order rendered. A resolution of 0 renders
// the 1 × 1 grid.
struct PatchViewStack {
  std::vector<ImageU8> tiles;
  std::vector<std::vector<bool>> masks;
  std::size_t channels = 0;      // the smallest level-0 channel count of the rendered views
  std::uint32_t resolution = 0;  // R

  // Renders the views named by `indexes`, in order, each re-anchored at its keypoint when given. A view
  // index beyond the list or a keypoint list shorter than it is a contract break.
  static PatchViewStack render(const OrientedPatch& patch, std::span<const ProjectedImage> views,
                               std::span<const std::size_t> indexes, std::uint32_t resolution,
                               Sampler sampler, ViewKeypoints keypoints);

  // Φ and the view weights over the context's cells (objective and robust_iters of the options; a prior of
  // one value per tile). None without tiles or channels, when a tile misses a context cell, for a zero
  // total weight, when no channel varies in every view, or with fewer than two effective views.
  std::optional<PhiWithWeights> score(const LevelContext& context, const NormalRefineParams& params,
                                      std::optional<std::span<const double>> prior) const;

  // The RGBA bitmap (R·R·4 bytes, row-major) of the weighted tile colours: per cell the weighted mean of the
  // tiles that see it with a positive weight (missing weights count 1.0), alpha
  // 255·exp(−s²/((σ + σ)·σ))·(1 − 1/n) for the colour spread s in grey levels over n tiles, every byte
  // rounded half away from zero and clamped.
  std::vector<std::uint8_t> fuse(std::span<const double> weights, double sigma) const;
};

// The samples of the context's cells in each of its views, laid out [view][channel][cell] over the smallest
// channel count C of those views, or none when there is no view, no channel, or a view misses a context
// cell (checked before resampling). Not normalised.
std::optional<std::pair<std::vector<float>, std::size_t>> normalized_stack(
    const OrientedPatch& patch, const LevelContext& context, std::span<const ProjectedImage> views,
    std::uint32_t resolution, Sampler sampler, ViewKeypoints keypoints);

}  // namespace orvane_core::patch::normal_refine
