#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "orvane_core/patch/cloud/oriented_patch.hpp"

// The ellipse of the shifts a bitmap cannot tell from its true position. The ZNCC surface z(dx, dy) over
// |dx|, |dy| ≤ r (index (dy + r)·(2r + 1) + (dx + r); x runs right, y down; a non-finite value is an
// undefined shift) is read as bilinear between whole shifts; the region z ≥ τ is integrated for its area
// and second moments about the zero shift, and the ellipse of equal moments gives the semi-axes, capped at r.
namespace orvane_core::patch::self_similarity {

using Mat2 = std::array<std::array<double, 2>, 2>;  // row-major

struct PatchEllipse;

struct SelfSimilarityEllipse {
  std::array<double, 2> axes{};            // [semi-major, semi-minor]
  std::array<bool, 2> axes_is_at_least{};  // per semi-axis: the true length may be larger
  double major_angle = 0.0;  // radians in [0, π) from x towards y; NaN for a circle or no region
  Mat2 matrix{};             // E with dᵀ·E⁻¹·d = 1 on the ellipse

  // The ellipse under the linear map A (E′ = A·E·Aᵀ), uncapped. None for a non-finite or singular A or a
  // non-finite matrix.
  std::optional<SelfSimilarityEllipse> mapped(const Mat2& a) const;
  // On the plane of a patch whose grid has `resolution` cells per side: world lengths for a finite patch,
  // degrees (atan of each semi-axis) for a patch at infinity. None for resolution 0 or a half-extent that
  // is not a finite positive number.
  std::optional<PatchEllipse> on_patch(const cloud::OrientedPatch& patch, std::size_t resolution) const;

  bool operator==(const SelfSimilarityEllipse&) const = default;
};

enum class PatchEllipseKind { Length, Angle };

struct PatchEllipse {
  PatchEllipseKind kind = PatchEllipseKind::Length;
  SelfSimilarityEllipse ellipse;
  bool operator==(const PatchEllipse&) const = default;
};

// One ellipse in bitmap pixels, in the pixels of a photograph and on the patch plane. Any NaN field makes
// two values unequal.
struct SelfSimilarityEllipseUnits {
  SelfSimilarityEllipse grid_px;
  std::optional<SelfSimilarityEllipse> image_px;
  std::optional<PatchEllipse> patch;
  bool operator==(const SelfSimilarityEllipseUnits&) const = default;
};

// The region's area and second moments about the zero shift (not divided by the area).
struct RegionMoments {
  double area = 0.0;
  double xx = 0.0;
  double xy = 0.0;
  double yy = 0.0;
};

// The moments of {z ≥ τ} over the (2r)² unit cells: whole cells in closed form, full-width strips exactly,
// the rest by adaptive 8-point Gauss–Legendre quadrature over v (a stack of 42 intervals, depth at most 40).
// Cells with a non-finite corner are skipped. A surface of other than (2r + 1)² values is a contract break.
RegionMoments region_moments(std::span<const double> surface, std::size_t r, double tau);

// The ellipse of the region z ≥ τ in bitmap pixels, axes capped at r, with the flags of the axes that run
// off the square or into undefined shifts.
SelfSimilarityEllipse fit_ellipse(std::span<const double> surface, std::size_t r, double tau);

// Which coordinate of a line of shifts stays fixed.
enum class FixedAxis { X, Y };

struct Run {
  double lo = 0.0;  // continuous ends: the linear crossings of τ beyond the integer ends
  double hi = 0.0;
  std::int64_t e_lo = 0;  // integer ends
  std::int64_t e_hi = 0;
};

// The run of region shifts (finite, z ≥ τ) through `start` along the line whose `axis` coordinate is
// `fixed`; none unless both shifts beyond its ends lie inside the square and are finite.
std::optional<Run> run_extent(std::int64_t fixed, std::int64_t start, double tau,
                              std::span<const double> surface, std::size_t r, FixedAxis axis);

}  // namespace orvane_core::patch::self_similarity
