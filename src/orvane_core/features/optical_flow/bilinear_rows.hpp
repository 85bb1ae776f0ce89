#pragma once

#include <cstdint>

#include "orvane_core/features/optical_flow/gray_image.hpp"

namespace orvane_core::features::optical_flow {

// out[c] = B sampled bilinearly (clamp-to-edge) at (x + c + 0.5 + u, py + 0.5 + v) for c in [0, cols):
// sample_bilinear's values, eight pixels at a time where the processor allows.
void sample_bilinear_row(const GrayImage& b, std::uint32_t x, std::uint32_t cols, std::uint32_t py, float u, float v,
                         float* out);

// out[x] = B sampled bilinearly (clamp-to-edge) at ((x + 0.5) + u[x], (y + 0.5) + v[x]) for x in
// [0, cols), u and v being the row's flow: sample_bilinear's values, eight pixels at a time where the
// processor allows.
void warp_row(const GrayImage& b, std::uint32_t y, std::uint32_t cols, const float* u, const float* v, float* out);

// Row r of a resampling of the two-channel W × H grid (u, v): for c in [0, cols), the bilinear sample
// (clamp-to-edge) at ((c + 0.5)·position_scale, (r + 0.5)·position_scale) times value_scale, the value
// FlowFieldRef::sample gives; W and H at least 1.
void resample_flow_row(const float* u, const float* v, std::uint32_t width, std::uint32_t height, std::uint32_t r,
                       std::uint32_t cols, float position_scale, float value_scale, float* out_u, float* out_v);

// Adds one patch row's densification terms: for each px in [x, x + cols) of row py, the weight
// w = 1 / max(|B(px + 0.5 + u, py + 0.5 + v) − A[py][px]| · 255, 1), and u·w, v·w and w go into the
// pixel's accumulators (row-major arrays of A's size). Eight pixels at a time where the processor
// allows, with the arithmetic of the one-pixel path.
void densify_patch_row(const GrayImage& a, const GrayImage& b, std::uint32_t x, std::uint32_t cols, std::uint32_t py,
                       float u, float v, float* su, float* sv, float* sw);
// densify_patch_row for rows [py0, py1) of one patch, in row order, with the same values.
void densify_patch_rows(const GrayImage& a, const GrayImage& b, std::uint32_t x, std::uint32_t cols, std::uint32_t py0,
                        std::uint32_t py1, float u, float v, float* su, float* sv, float* sw);

}  // namespace orvane_core::features::optical_flow
