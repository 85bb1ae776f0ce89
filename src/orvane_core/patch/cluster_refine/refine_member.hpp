#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "orvane_core/patch/cluster_refine/kernels.hpp"
#include "orvane_core/patch/cluster_refine/params.hpp"

namespace orvane_core::patch::cluster_refine {

// One member's SIFT geometry as the fit reads it.
struct MemberSeed {
  std::array<double, 4> shape{};  // row 0, then row 1
  double x = 0.0, y = 0.0;
  std::uint32_t image = 0;
  double scale = 0.0;     // √|det shape|
  std::uint32_t row = 0;  // absolute member row
};

// The fitted warp of one member.
struct MemberFit {
  std::array<double, 6> shape_position{};  // [S00, S01, x, S10, S11, y]
  double zncc = 0.0;
  std::array<double, 10> parts{};  // middle square, then the nine cells
  double shift_px = 0.0;
};

enum class Stage { Shift, Similarity, Affine };

// The translation (full-resolution pixels) and linear delta D of a stage's parameter vector: shift [tx, ty]
// (D = 0); similarity [tx, ty, λ, θ] (scale exp(clamp(λ, ±1.5)), angle θ); affine [tx, ty, d00, d01, d10,
// d11]. A vector shorter than its stage needs is a contract break.
struct Unpacked {
  double tx = 0.0, ty = 0.0;
  std::array<double, 4> d{};
};
Unpacked unpack(std::span<const double> x, Stage stage);

// Fits the member's warp of the reference template by Nelder-Mead in shift, similarity and affine stages
// from the warp the two SIFT shapes imply. None when the ZNCC cannot be read at the SIFT seed.
std::optional<MemberFit> refine_member(const ImageU8Pyramid& pyramid, const MemberSeed& member,
                                       const std::array<double, 4>& reference_shape,
                                       const TemplateKernel& tmpl, const SupportTables& tables, double h,
                                       double u0, const ClusterRefineOptions& options);

}  // namespace orvane_core::patch::cluster_refine
