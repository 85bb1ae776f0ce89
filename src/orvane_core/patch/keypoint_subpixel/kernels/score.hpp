#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "orvane_core/patch/normal_refine/support.hpp"

// Z-normalisation and ECC scoring of cores (C blocks of n support samples), and a view's Gauss–Newton
// normal equations for the score against a fixed template.
namespace orvane_core::patch::keypoint_subpixel::kernels {

using normal_refine::Support;

// Each channel block centred on its window-weighted mean and scaled to unit norm under the window:
// (x − μ)·√w / √V; a block whose weighted spread V is below 1e-6 becomes zeros. `out` needs C·n values.
void znorm_core(std::span<const float> raw, const Support& support, std::size_t channels,
                std::span<float> out);

// The mean over all C channels of the dot product of a z-normalised core with the template, in f64.
double ecc_score(std::span<const float> zcore, std::span<const float> templ, std::size_t channels,
                 std::size_t n);

struct NormalEquations {
  double h_uu = 0.0, h_uv = 0.0, h_vv = 0.0;
  double g_u = 0.0, g_v = 0.0;
};

// The normal equations of the z-normalised core's offset derivatives (from the raw core and its du, dv)
// against the template; none when every channel is flat.
std::optional<NormalEquations> view_jacobian(std::span<const float> raw, std::span<const float> du,
                                             std::span<const float> dv, std::span<const float> templ,
                                             const Support& support, std::size_t channels);

}  // namespace orvane_core::patch::keypoint_subpixel::kernels
