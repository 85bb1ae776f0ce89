#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "orvane_progress/progress.hpp"

// Which correspondences agree with one similarity, found by random minimal samples.
namespace orvane_core::analysis::alignment::ransac {

// Runs exactly `max_iterations` hypotheses: `min_sample_size` distinct indexes drawn uniformly from a
// ChaCha12 stream seeded with `seed`, a similarity fitted to them (an iteration whose fit refuses still
// counts), and the correspondences whose residual is strictly below `threshold` as its inliers. Returns
// the mask of the first hypothesis with the most inliers; the mask starts all false with a count of 0,
// so no hypothesis with an inlier (no iterations, a threshold <= 0 or NaN, every fit refused) leaves
// every entry false. Lists shorter than 3·n_points values, or a sample larger than n_points when there
// are iterations to draw it for, are a contract break. Polls `progress` before every hypothesis and stops
// with Cancelled; the seven-argument form cannot be cancelled.
std::expected<std::vector<bool>, orvane_progress::Cancelled> ransac_alignment(
    std::span<const double> source, std::span<const double> target, std::size_t n_points, double threshold,
    std::size_t max_iterations, std::size_t min_sample_size, std::uint64_t seed,
    const orvane_progress::Progress& progress);
inline std::vector<bool> ransac_alignment(std::span<const double> source, std::span<const double> target,
                                          std::size_t n_points, double threshold, std::size_t max_iterations,
                                          std::size_t min_sample_size, std::uint64_t seed) {
  return *ransac_alignment(source, target, n_points, threshold, max_iterations, min_sample_size, seed,
                           orvane_progress::Progress::none());
}

}  // namespace orvane_core::analysis::alignment::ransac
