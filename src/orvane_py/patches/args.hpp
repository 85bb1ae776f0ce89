#pragma once

// The option words the patch kernels share. Matching is exact and case-sensitive; an unknown word is a
// ValueError: a fixed prefix naming the option, the word quoted with escapes, the accepted words.

#include <cstddef>
#include <string>

#include "orvane_core/patch/cloud/patch_cloud.hpp"
#include "orvane_core/patch/normal_refine/params.hpp"

namespace orvane_py::patches {

// "stored", "mean_viewing" (or "mean"), "geometric" over k_neighbors points.
orvane_core::patch::cloud::NormalPolicy parse_normal(const std::string& normal, std::size_t k_neighbors);
// "fixed", "relative_spacing", "pixel_radius" (reduced by pixel_reduce), "feature_size" (reduced by
// feature_reduce); only the reduce word the policy uses is parsed, after the extent word.
orvane_core::patch::cloud::ExtentPolicy parse_extent(const std::string& extent,
                                                     const std::string& pixel_reduce,
                                                     const std::string& feature_reduce, double extent_value);
// "min", "max", "median", "mean".
orvane_core::patch::cloud::ViewReduce parse_reduce(const std::string& reduce);
// "bilinear", "bilinear_mip", "anisotropic".
orvane_core::patch::normal_refine::Sampler parse_sampler(const std::string& sampler);

// A scoring window: its kind and, for the Gaussian kinds, its sigma in patch coordinates.
struct PatchWindow {
  orvane_core::patch::normal_refine::WindowKind kind = orvane_core::patch::normal_refine::WindowKind::Uniform;
  double sigma = 0.0;
};
// "uniform" (sigma unused), "gaussian", "gaussian_disk".
PatchWindow parse_patch_window(const std::string& window, double window_sigma);

}  // namespace orvane_py::patches
