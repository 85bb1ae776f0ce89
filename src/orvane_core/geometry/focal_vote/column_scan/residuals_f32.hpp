#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "orvane_core_base/geometry/primitives/small_matrix.hpp"

// Single-precision residual kernels of ray pairs, the hot loop of the column scans. Each AVX2 form runs
// eight pairs per vector with the portable form's operation order and no fused multiply-add, so both
// give the same bits; the dispatchers pick AVX2 at run time unless the no-SIMD switch is present.
namespace orvane_core::geometry::focal_vote::column_scan::residuals {

using orvane_core_base::geometry::Mat3;

// Rays as three component lists, so that eight consecutive rays load as one vector per component.
struct RaysF32 {
  std::vector<float> x, y, z;

  static RaysF32 zeros(std::size_t n) {
    return RaysF32{std::vector<float>(n, 0.0f), std::vector<float>(n, 0.0f), std::vector<float>(n, 0.0f)};
  }
  std::size_t size() const { return x.size(); }
};

// out[i] = min(|x·n| / max(|n|, 1e-15), 1) with n = E·x1 (`side` true, x = x2) or n = Eᵀ·x2 (`side`
// false, x = x1), for i below min(rays1 count, out size). A non-finite intermediate gives 1.
void epipolar_residuals_f32(const Mat3& e, const RaysF32& rays1, const RaysF32& rays2, bool side,
                            std::span<float> out);
// The caller guarantees AVX2, out.size() ≥ n and rays2 ≥ n rays, n = rays1's count.
void epipolar_residuals_f32_avx2(const Mat3& e, const RaysF32& rays1, const RaysF32& rays2, bool side,
                                 std::span<float> out);

// The angle in [0, π] between R·a and b, from the sine of their cross product (accurate for small
// angles); r holds R in row order.
float rotation_angle_f32(const float* r, const float* a, const float* b);

// out[k] = the angle of pair indices[k], for k below min(indices size, out size).
void rotation_residuals_f32(const Mat3& r, const RaysF32& rays1, const RaysF32& rays2,
                            std::span<const std::size_t> indices, std::span<float> out);
// out[k] = the angle of pair first + k, for k < m. The caller guarantees AVX2 and first + m ≤ both counts.
void rotation_residuals_f32_avx2(const Mat3& r, const RaysF32& rays1, const RaysF32& rays2, std::size_t first,
                                 std::span<float> out, std::size_t m);

}  // namespace orvane_core::geometry::focal_vote::column_scan::residuals
