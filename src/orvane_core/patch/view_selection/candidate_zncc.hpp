#pragma once

#include <vector>

#include "orvane_core/patch/view_selection/reference.hpp"

namespace orvane_core::patch::view_selection {

// The score of the patch in one view against the reference. Unless the sampler is anisotropic, an affine
// map from the grid to the image through the four projected corner cells is tried first: when the fourth
// corner lies within 0.5 px of the parallelogram of the other three, the pyramid level follows from the
// map's largest stretch (bilinear_mip; level 0 for bilinear) and every corner lies in [1.5, size − 2.5] at
// that level, the support is sampled bilinearly there into whole 8-bit levels. Otherwise the generic
// renderer samples the view, which refuses when it misses a support cell. `scratch` is the caller's, reused
// from score to score. A pyramid without levels is a contract break.
// The level the affine path samples for a map whose largest stretch is `sigma` pixels per grid cell: 0 for
// the bilinear sampler; for bilinear_mip log2 max(σ, 1) (in f32) rounded half away from zero, clamped to the
// last of `levels` (at least one).
std::size_t affine_level(double sigma, Sampler sampler, std::size_t levels);

Score candidate_zncc(const OrientedPatch& patch, const ProjectedImage& view, const Reference& reference,
                     const ScoringContext& scoring, const ViewSelectionParams& params,
                     std::vector<float>& scratch);

}  // namespace orvane_core::patch::view_selection
