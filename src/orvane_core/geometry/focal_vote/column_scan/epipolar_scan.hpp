#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvane_core/geometry/focal_vote/column_scan/scan_core.hpp"

// The epipolar scan of one candidate pair under a column's model: at each trial focal a robust
// eight-point fit on the rays, costed by the gap between the two larger singular values.
namespace orvane_core::geometry::focal_vote::column_scan {

using orvane_core_base::geometry::Mat3;

inline constexpr std::size_t kEpipolarSamples = 128;
inline constexpr std::size_t kEpipolarMinCorrespondences = 16;

struct EpipolarScan {
  std::vector<std::uint8_t> inliers;
  CurveMinimum minimum;
  std::uint64_t max_inliers = 0;
};

std::optional<ScanVote> epipolar_vote(CameraModel model, const ScanCandidate& candidate,
                                      std::span<const double> focals, double coverage_scale);

// Residuals and thresholds taken in image b when `measure_in_b`, else in image a.
std::optional<EpipolarScan> scan_epipolar(CameraModel model, const ScanCandidate& candidate,
                                          std::span<const double> focals, std::span<const std::size_t> samples,
                                          double edge_radius, bool measure_in_b);

// One-sided residuals of every pair under E; through the cell's single-precision kernel when given.
void cell_epipolar_residuals(const Mat3& e, std::span<const Vec3> rays_a, std::span<const Vec3> rays_b,
                             bool measure_in_b, std::span<double> out, F32Cell* cell);

// (σ1 − σ2) / (σ1 + σ2) of E's singular values, or nothing when the sum is not in (0, ∞).
std::optional<double> singular_gap(const Mat3& e);

}  // namespace orvane_core::geometry::focal_vote::column_scan
