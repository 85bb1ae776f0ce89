#pragma once

#include <cstdint>
#include <optional>

namespace orvane_core::features::optical_flow {

// Every setting of one dense flow computation. The defaults are those of the "default" preset.
struct OpticalFlowParams {
  std::optional<std::uint32_t> finest_level;    // absent: coarsest − 2, not below 0
  std::optional<std::uint32_t> coarsest_level;  // absent: ⌊log2(2W / (5·patch_size))⌋
  std::uint32_t patch_size = 8;                 // its square is also a patch's outlier limit
  float patch_overlap = 0.4f;                   // sets the grid stride
  std::uint32_t grad_descent_iterations = 12;   // always run in full
  std::uint32_t variational_jacobi_iterations = 7;
  std::uint32_t variational_outer_iterations = 1;  // level L runs (L + 1) times this
  float alpha = 10.0f;                             // smoothness weight
  float gamma = 10.0f;                             // gradient-constancy weight
  float delta = 5.0f;                              // intensity-constancy weight
  std::uint32_t gpu_min_pixels = 50000;            // levels this large run on a given GPU
  bool variational_refinement = true;
  bool normalize = true;  // mean-normalised patch matching

  static OpticalFlowParams fast();
  static OpticalFlowParams default_preset();
  static OpticalFlowParams high_quality();

  friend bool operator==(const OpticalFlowParams&, const OpticalFlowParams&) = default;
};

// The record the variational refinement takes for one level.
struct VariationalParams {
  float delta = 5.0f;
  float gamma = 10.0f;
  float alpha = 10.0f;
  std::uint32_t jacobi_iterations = 7;
  std::uint32_t outer_iterations = 1;

  friend bool operator==(const VariationalParams&, const VariationalParams&) = default;
};

// The patch grid's stride: max(⌊(1 − patch_overlap)·patch_size⌋, 1), in single precision.
std::uint32_t patch_stride(const OpticalFlowParams& params);
// The coarsest processed level c for a full-resolution width.
std::uint32_t coarsest_level_for(const OpticalFlowParams& params, std::uint32_t width);
// The finest processed level f given c.
std::uint32_t finest_level_for(const OpticalFlowParams& params, std::uint32_t coarsest);

// The processed level range for a full-resolution width: from `first` = max(c, f) down to `last` = f.
struct LevelRange {
  std::uint32_t coarsest = 0;  // c
  std::uint32_t finest = 0;    // f
  std::uint32_t first = 0;     // m = max(c, f)
  std::uint32_t count() const { return first - finest + 1; }
};
LevelRange level_range(const OpticalFlowParams& params, std::uint32_t width);

// (L + 1) · variational_outer_iterations, as a 32-bit product.
std::uint32_t outer_iterations_at(const OpticalFlowParams& params, std::uint32_t level);
// The variational record of level L.
VariationalParams variational_params_at(const OpticalFlowParams& params, std::uint32_t level);

// n >> level for any level (0 from 32 on).
inline std::uint32_t level_extent(std::uint32_t n, std::uint32_t level) { return level >= 32 ? 0 : n >> level; }

}  // namespace orvane_core::features::optical_flow
