#pragma once

#include <span>
#include <vector>

#include "orvane_core/geometry/focal_vote/column_scan/scan_core.hpp"

namespace orvane_core::geometry::focal_vote::column_scan {

// One column: every epipolar candidate, then every rotation candidate (frozen support), one pool task
// per candidate; the votes keep the candidates' order and do not depend on the thread count.
ColumnScan scan_column(CameraModel model, std::span<const ScanCandidate> epipolar_candidates,
                       std::span<const ScanCandidate> rotation_candidates, double scale, double coverage_scale);

// scan_column of each model, in the models' order: the same votes, all of them run in one parallel loop.
std::vector<ColumnScan> scan_columns(std::span<const CameraModel> models,
                                     std::span<const ScanCandidate> epipolar_candidates,
                                     std::span<const ScanCandidate> rotation_candidates, double scale,
                                     double coverage_scale);

}  // namespace orvane_core::geometry::focal_vote::column_scan
