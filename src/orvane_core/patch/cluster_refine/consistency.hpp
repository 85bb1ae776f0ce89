#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "orvane_core/patch/cluster_refine/params.hpp"

// Warp-consistency residuals of refined clusters: every fitted warp T = A_member·A_reference⁻¹ is modelled
// as the product W_image·C_cluster of a 2 × 3 map per image and a 3 × 2 tangent frame per cluster, fitted
// jointly by alternating least squares from four seeded restarts.
namespace orvane_core::patch::cluster_refine {

// Per member, ‖W·C − T‖_F / max(‖T‖_F, 1e-9) of the chosen restart, for the references and Kept members
// of clusters with at least two usable warps; NaN for every other member. The same bits at any thread
// count. Broken shape contracts (cluster_starts shorter than C + 1, an index at or beyond the members or
// their shapes, shapes not 2 × 2, an image at or beyond n_images) stop with their sentences.
std::vector<float> warp_consistency_residuals(std::span<const std::uint32_t> cluster_starts,
                                              std::span<const std::uint32_t> member_images,
                                              std::span<const MemberStatus> member_status,
                                              std::span<const std::uint32_t> reference_members,
                                              const F64Rows3& member_affine_shapes, std::size_t n_images);

// One fit member: its relative warp T (row 0, then row 1), absolute member index and image.
struct FitMember {
  std::array<double, 4> warp{};
  std::uint32_t member = 0;
  std::uint32_t image = 0;
};

using ImageMap = std::array<double, 6>;        // 2 × 3, row-major
using ClusterTangent = std::array<double, 6>;  // 3 × 2, row-major

// The least-squares tangent frame of one fit cluster under the current maps: (Σ WᵀW + 1e-9·I)⁻¹·Σ WᵀT, or
// zeros when that system is singular.
ClusterTangent solve_tangent(std::span<const ImageMap> image_maps, std::span<const FitMember> members);

}  // namespace orvane_core::patch::cluster_refine
