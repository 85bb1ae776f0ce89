#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvane_core/geometry/focal_vote/column_scan/scan_core.hpp"
#include "orvane_core/geometry/focal_vote/focal_vote.hpp"
#include "orvane_core/geometry/focal_vote/pair_votes.hpp"

// The camera-model columns of the focal vote: candidates shared by every column, one scan per column,
// its summary and the model verdict.
namespace orvane_core::geometry::focal_vote {

using column_scan::ScanCandidate;

inline constexpr std::uint64_t kEpipolarCell = 0;
inline constexpr std::uint64_t kRotationCell = 1;


// Pinhole first, then the fisheye, each only when requested.
std::vector<CameraModel> canonical_columns(std::span<const CameraModel> requested);

// seed ^ ((k + 1)·0x9E3779B97F4A7C15) ^ (cell·0xBF58476D1CE4E5B9), wrapping.
std::uint64_t candidate_seed(std::uint64_t seed, std::uint64_t k, std::uint64_t cell);

std::vector<ScanCandidate> scan_candidates(std::span<const PairKey> pairs, std::uint64_t cell,
                                           const MemberLists& members, std::uint64_t seed,
                                           const Point2& principal_point);

ColumnDiagnostics column_diagnostics(CameraModel model, const column_scan::ColumnScan& scan,
                                     std::span<const double> epipolar_values, std::span<const double> rotation_values);

// Pinhole uses the closed-form pools, the fisheye its own certified scan focals.
std::vector<ColumnDiagnostics> camera_model_columns(std::span<const CameraModel> columns,
                                                    std::span<const ScanCandidate> epipolar_candidates,
                                                    std::span<const ScanCandidate> rotation_candidates,
                                                    double reference_size, double half_diagonal,
                                                    std::span<const double> closed_epipolar,
                                                    std::span<const double> closed_rotation);

// One column is its own verdict; of two, the larger n_informative (ties to the earlier), none at 0.
std::optional<CameraModel> column_verdict(std::span<const ColumnDiagnostics> columns);

}  // namespace orvane_core::geometry::focal_vote
