/*
 * Supplies the presets and turns settings plus an image width into what each level runs with.
 * level_range derives the coarsest level first, because the finest one may depend on it, and
 * variational_params_at scales the refinement work by level.
 */
#include "orvane_core/features/optical_flow/params.hpp"

#include <algorithm>
#include <cmath>

namespace orvane_core::features::optical_flow {

OpticalFlowParams OpticalFlowParams::fast() {
  OpticalFlowParams p;
  p.finest_level = 3;
  p.patch_size = 8;
  p.patch_overlap = 0.3f;
  p.grad_descent_iterations = 16;
  p.variational_refinement = false;
  return p;
}

OpticalFlowParams OpticalFlowParams::default_preset() { return OpticalFlowParams{}; }

OpticalFlowParams OpticalFlowParams::high_quality() {
  OpticalFlowParams p;
  p.finest_level = 1;
  p.patch_size = 12;
  p.patch_overlap = 0.75f;
  p.grad_descent_iterations = 16;
  return p;
}

std::uint32_t patch_stride(const OpticalFlowParams& params) {
  const float s = std::floor((1.0f - params.patch_overlap) * static_cast<float>(params.patch_size));
  std::uint32_t stride = 0;
  // Out-of-range values are sorted out before the cast, where converting them would be undefined.
  // Overlap 0.4 with size 8 gives 4.8, hence 4.
  if (std::isnan(s) || s <= 0.0f) stride = 0;
  else if (s >= 4294967296.0f) stride = 4294967295u;
  else stride = static_cast<std::uint32_t>(s);
  return std::max<std::uint32_t>(stride, 1);
}

std::uint32_t coarsest_level_for(const OpticalFlowParams& params, std::uint32_t width) {
  if (params.coarsest_level) return *params.coarsest_level;
  // Width 640 with size 8 gives log2(32) = 5; width 0 gives −∞, which becomes level 0.
  const double l = std::floor(std::log2(2.0 * width / (5.0 * params.patch_size)));
  if (std::isnan(l) || l <= 0.0) return 0;
  if (l >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(l);
}

std::uint32_t finest_level_for(const OpticalFlowParams& params, std::uint32_t coarsest) {
  if (params.finest_level) return *params.finest_level;
  return coarsest < 2 ? 0 : coarsest - 2;
}

LevelRange level_range(const OpticalFlowParams& params, std::uint32_t width) {
  LevelRange r;
  r.coarsest = coarsest_level_for(params, width);
  r.finest = finest_level_for(params, r.coarsest);
  // A fixed finest level can exceed the derived coarsest, as 3 does 0 at width 15; without the
  // maximum, count() would wrap around.
  r.first = std::max(r.coarsest, r.finest);
  return r;
}

std::uint32_t outer_iterations_at(const OpticalFlowParams& params, std::uint32_t level) {
  return (level + 1u) * params.variational_outer_iterations;
}

VariationalParams variational_params_at(const OpticalFlowParams& params, std::uint32_t level) {
  // The order must match the fields: swapped float weights would still compile.
  return VariationalParams{params.delta, params.gamma, params.alpha, params.variational_jacobi_iterations,
                           outer_iterations_at(params, level)};
}

}  // namespace orvane_core::features::optical_flow
