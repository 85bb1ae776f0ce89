#include "orvane_core/geometry/focal_vote/column_scan/scan_column.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <optional>
#include <vector>

#include "orvane_core/geometry/focal_vote/column_scan/epipolar_scan.hpp"
#include "orvane_core/geometry/focal_vote/column_scan/rotation_scan.hpp"

namespace orvane_core::geometry::focal_vote::column_scan {

namespace {

template <class Vote>
std::vector<ScanVote> run_family(std::span<const ScanCandidate> candidates, Vote vote) {
  std::vector<std::optional<ScanVote>> slots(candidates.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, candidates.size(), 1),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t i = r.begin(); i != r.end(); ++i) slots[i] = vote(candidates[i]);
                    });
  std::vector<ScanVote> out;
  for (auto& s : slots)
    if (s) out.push_back(std::move(*s));
  return out;
}

}  // namespace

ColumnScan scan_column(CameraModel model, std::span<const ScanCandidate> epipolar_candidates,
                       std::span<const ScanCandidate> rotation_candidates, double scale, double coverage_scale) {
  const auto grid = focal_grid(scale);
  ColumnScan scan;
  scan.model = model;
  scan.epipolar = run_family(epipolar_candidates, [&](const ScanCandidate& c) {
    return epipolar_vote(model, c, grid, coverage_scale);
  });
  scan.rotation = run_family(rotation_candidates, [&](const ScanCandidate& c) {
    return rotation_vote(model, c, grid, true, coverage_scale);
  });
  return scan;
}

}  // namespace orvane_core::geometry::focal_vote::column_scan
