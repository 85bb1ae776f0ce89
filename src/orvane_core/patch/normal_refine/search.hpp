#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "orvane_core/patch/normal_refine/fronto_cache.hpp"
#include "orvane_core/patch/normal_refine/view_stack.hpp"

// The photometric objective of a candidate normal and the coarse-to-fine search from one seed normal.
namespace orvane_core::patch::normal_refine {

// What one patch's search reads, all borrowed: the finite patch, its refine views with one unit direction
// per view (patch centre to camera centre) and optional keypoints (one per view), R ≥ 2 with its R·R
// window weights, the options, and the objective of the search (robust flag and IRLS rounds).
struct SearchInputs {
  const OrientedPatch& patch;
  std::span<const ProjectedImage> views;
  std::span<const Vec3> dirs;
  ViewKeypoints keypoints;
  std::uint32_t resolution;
  std::span<const double> window_weights;
  const NormalRefineParams& params;
  bool robust;
  std::uint32_t robust_iters;
};

// Φ of the candidate normal on the context's views and cells, rendered from the source pyramids with the
// options' sampler; the obliquity prior (obliquity_weight_power ≠ 0) weighs the robust consensus. None when
// the stack cannot be rendered, the context has no cell or no weight, no channel varies in every view, or
// fewer than two views count.
std::optional<double> eval_phi(const OrientedPatch& patch, const Vec3& normal, const LevelContext& context,
                               std::span<const ProjectedImage> views, std::span<const Vec3> dirs,
                               std::uint32_t resolution, const NormalRefineParams& params, bool robust,
                               std::uint32_t robust_iters, ViewKeypoints keypoints);

// The best normal after max(refine_levels, 1) levels of a disk-shaped grid of max(init_steps, 3)² tilts
// around the current normal (half-range angular_range_deg, at least 1e-4 rad; each level's half-range is
// the last level's grid step), scoring Φ plus the fronto prior on one level context per level. Strict
// improvements only: the centre wins ties. With a cache prerendered at the seed, candidates are scored
// from it. None when the first level cannot be scored; the last completed level's normal when a later one
// cannot.
std::optional<Vec3> coarse_to_fine(const SearchInputs& inputs, const Vec3& seed,
                                   const fronto_cache::FrontoCache* cache);

}  // namespace orvane_core::patch::normal_refine
