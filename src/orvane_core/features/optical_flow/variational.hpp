#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "orvane_core/features/optical_flow/flow_field.hpp"
#include "orvane_core/features/optical_flow/gray_image.hpp"
#include "orvane_core/features/optical_flow/params.hpp"

namespace orvane_core::features::optical_flow {

// Central differences halved, the border replicated: (x-derivative, y-derivative) of `image`.
std::pair<GrayImage, GrayImage> compute_image_gradients(const GrayImage& image);
// The same into `gx` and `gy`, resized to the image's size (their lists are reused).
void compute_image_gradients_into(const GrayImage& image, GrayImage& gx, GrayImage& gy);

// `target` sampled at every pixel centre moved by the flow.
GrayImage warp_by_flow(const GrayImage& target, const FlowField& flow);

// Per-pixel coefficients of the linearised data terms of one outer iteration.
struct VariationalCoefficients {
  std::vector<float> a11, a12, a22, b1, b2;
};

// The coefficients of A (reference) against `warped` (B warped by the flow, A's size): the
// derivatives of both images, then the intensity and the two gradient-constancy terms per pixel.
VariationalCoefficients compute_variational_coefficients(const GrayImage& a, const GrayImage& warped,
                                                         const VariationalParams& params);

// One pure Jacobi sweep: reads the old increments and the flow as it stood at the start of the outer
// iteration, writes the new increments (rows in parallel; the order of pixels does not matter).
void jacobi_iteration(const VariationalCoefficients& k, const FlowField& flow, float alpha,
                      const std::vector<float>& du_old, const std::vector<float>& dv_old, std::vector<float>& du,
                      std::vector<float>& dv);

// Refines `flow` (A → B, the flow's size being A's) towards photometric and gradient constancy under
// quadratic smoothness: `outer_iterations` re-warpings, each solved by `jacobi_iterations` sweeps.
// Flows narrower or lower than 3 pixels are left unchanged. A of another size than the flow is a
// contract break.
void variational_refine(const GrayImage& a, const GrayImage& b, FlowField& flow, const VariationalParams& params);
// The same with A's derivatives (compute_image_gradients of A) given, as the patch search has them; their
// lists serve the refinement and are handed back as they were.
void variational_refine(const GrayImage& a, const GrayImage& b, FlowField& flow, const VariationalParams& params,
                        GrayImage& ax, GrayImage& ay);

}  // namespace orvane_core::features::optical_flow
