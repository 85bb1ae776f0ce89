/*
 * Runs every model's votes over the same candidates as one flat list of tasks, then cuts the
 * results back into one ColumnScan per model. Each task writes just its own slot, so the output
 * order follows the task number and not the worker or the moment it ran. Workers draw tasks from a
 * shared counter, largest candidates first.
 */
#include "orvane_core/geometry/focal_vote/column_scan/scan_column.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <optional>
#include <vector>

#include "orvane_core/geometry/bundle_adjust/pool_range.hpp"
#include "orvane_core/geometry/focal_vote/column_scan/epipolar_scan.hpp"
#include "orvane_core/geometry/focal_vote/column_scan/rotation_scan.hpp"

namespace orvane_core::geometry::focal_vote::column_scan {

namespace {

// Keeps the votes that exist, in candidate order.
std::vector<ScanVote> kept(std::vector<std::optional<ScanVote>>& slots, std::size_t first, std::size_t count) {
  // Moves the votes out of their slots, so a range can be gathered only once.
  std::vector<ScanVote> out;
  for (std::size_t i = first; i < first + count; ++i)
    if (slots[i]) out.push_back(std::move(*slots[i]));
  return out;
}

}  // namespace

std::vector<ColumnScan> scan_columns(std::span<const CameraModel> models,
                                     std::span<const ScanCandidate> epipolar_candidates,
                                     std::span<const ScanCandidate> rotation_candidates, double scale,
                                     double coverage_scale) {
  const auto grid = focal_grid(scale);
  const std::size_t n_epi = epipolar_candidates.size(), per_model = n_epi + rotation_candidates.size();
  const std::size_t n = models.size() * per_model;
  std::vector<std::optional<ScanVote>> slots(n);
  // Task t: column t / per_model, its epipolar candidates first, then its rotation ones.
  auto candidate = [&](std::size_t t) -> const ScanCandidate& {
    // With 3 epipolar and 2 rotation candidates per_model is 5, so t = 9 is column 1, k = 4,
    // rotation candidate 1.
    const std::size_t k = t % per_model;
    return k < n_epi ? epipolar_candidates[k] : rotation_candidates[k - n_epi];
  };
  auto vote = [&](std::size_t t) {
    const CameraModel model = models[t / per_model];
    slots[t] = t % per_model < n_epi ? epipolar_vote(model, candidate(t), grid, coverage_scale)
                                     : rotation_vote(model, candidate(t), grid, true, coverage_scale);
  };
  // Every column's votes in one loop, the candidates with the most correspondences first: a vote's cost
  // grows with them, and a loop per family and column ended four times on a few large candidates left.
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return candidate(a).size() > candidate(b).size(); });
  std::atomic<std::size_t> next{0};
  // With no tasks the count is capped at one worker, which finds the counter already at n and
  // leaves.
  const std::size_t workers = std::min(bundle_adjust::pool_concurrency(), std::max<std::size_t>(n, 1));
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, workers, 1),
      [&](const tbb::blocked_range<std::size_t>& r) {
        // Grain 1 with the simple partitioner gives each worker index its own chunk; indices
        // sharing a chunk would run one after another, the first draining the counter. Relaxed
        // order is enough because the counter only hands out distinct indices, and the slots are
        // read after parallel_for has joined.
        for (std::size_t w = r.begin(); w != r.end(); ++w)
          for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed); i < n;
               i = next.fetch_add(1, std::memory_order_relaxed))
            vote(order[i]);
      },
      tbb::simple_partitioner());
  std::vector<ColumnScan> scans(models.size());
  for (std::size_t m = 0; m < models.size(); ++m) {
    scans[m].model = models[m];
    scans[m].epipolar = kept(slots, m * per_model, n_epi);
    scans[m].rotation = kept(slots, m * per_model + n_epi, per_model - n_epi);
  }
  return scans;
}

ColumnScan scan_column(CameraModel model, std::span<const ScanCandidate> epipolar_candidates,
                       std::span<const ScanCandidate> rotation_candidates, double scale, double coverage_scale) {
  // One model gives one scan, so front() exists even without candidates. Returning by value
  // matters, as the vector is a temporary.
  return std::move(scan_columns(std::span<const CameraModel>(&model, 1), epipolar_candidates, rotation_candidates,
                                scale, coverage_scale)
                       .front());
}

}  // namespace orvane_core::geometry::focal_vote::column_scan
