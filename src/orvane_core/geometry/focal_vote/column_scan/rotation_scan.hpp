#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "orvane_core/geometry/focal_vote/column_scan/scan_core.hpp"

// The rotation scan of one candidate pair under a column's model: a support of correspondences that a
// rotation explains is frozen once, then every trial focal is costed by the trimmed misfit on it.
namespace orvane_core::geometry::focal_vote::column_scan {

using orvane_core_base::geometry::Mat3;

inline constexpr std::size_t kRotationSamples = 128;
inline constexpr std::size_t kRotationMinSupport = 20;

std::optional<ScanVote> rotation_vote(CameraModel model, const ScanCandidate& candidate,
                                      std::span<const double> focals, bool frozen_support, double coverage_scale);

// The largest support over a coarse-then-fine probe of the admissible focals: (count, ascending indices).
std::optional<std::pair<std::size_t, std::vector<std::size_t>>> freeze_rotation_support(
    CameraModel model, const ScanCandidate& candidate, std::span<const double> focals,
    std::span<const std::size_t> samples, double edge_radius, std::size_t min_support);

// The inlier mask of the best 3-sample rotation, refined up to three rounds; nothing below min_support.
std::optional<std::vector<std::uint8_t>> rotation_support_at(std::span<const Vec3> rays_a,
                                                             std::span<const Vec3> rays_b,
                                                             std::span<const double> thresholds,
                                                             std::span<const std::size_t> samples,
                                                             std::size_t min_support, F32Cell* cell);

// The correspondence indices of the `keep` smallest residuals (residuals[k] belongs to support[k]),
// stable on ties.
std::vector<std::size_t> rotation_trim(std::span<const std::size_t> support, std::span<const double> residuals,
                                       std::size_t keep);
// Over the `keep` smallest residuals: (Σ (residual·pixel scale)², Σ residual²).
std::pair<double, double> rotation_misfit(std::span<const std::size_t> support, std::span<const double> residuals,
                                          std::span<const double> pixel_scales, std::size_t keep);

// Residuals of the listed pairs under R, in list order; through the cell's single-precision kernel when
// a cell is given (then widened into `residuals`).
void cell_rotation_residuals(const Mat3& r, std::span<const Vec3> rays_a, std::span<const Vec3> rays_b,
                             std::span<const std::size_t> indices, std::span<double> residuals, F32Cell* cell);

// min(max(round(0.9·size), 20), size).
std::size_t rotation_keep(std::size_t support_size);

}  // namespace orvane_core::geometry::focal_vote::column_scan
