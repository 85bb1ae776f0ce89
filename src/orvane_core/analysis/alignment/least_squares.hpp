#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>

#include "orvane_core_base/geometry/primitives/se3_transform.hpp"
#include "orvane_progress/progress.hpp"

// The closed-form similarity or rigid fit of corresponding point lists (x, y, z per point, source point i
// with target point i), with trimmed refit rounds. Refusals are sentences.
namespace orvane_core::analysis::alignment::least_squares {

using orvane_core_base::geometry::Se3Transform;

struct AlignmentOptions {
  // Number of fits; each after the first refits on the best-fitting `keep_fraction` of all points.
  // 0 and 1 both mean one fit.
  std::size_t rounds = 1;
  double keep_fraction = 1.0;
  // False fits a rigid transform (scale exactly 1).
  bool estimate_scale = true;
};

// The fit on the listed correspondences: cross-covariance SVD, its rank deciding the rotation (rank 0:
// identity; rank 1, collinear sources: the least turn that carries the source line onto the target line;
// otherwise Kabsch with the reflection removed), the least-squares scale, then t = q̄ − s·R·p̄.
// Refuses an empty list ("Need at least 1 point") and listed points that are not finite, so that no
// non-finite value reaches the decomposition.
std::expected<Se3Transform, std::string> fit_indexed(std::span<const double> source,
                                                     std::span<const double> target,
                                                     std::span<const std::size_t> indexes,
                                                     bool estimate_scale);

// The fit on all `n_points` correspondences, then `rounds` − 1 refits, each on the round(n·keep_fraction)
// smallest residuals of all points (at least 1; ties by index). Refuses n = 0 ("Need at least 1 point")
// first, then lists that do not hold 3·n values, then what a fit refuses. Polls `progress` before every
// refit and stops with the sentence of Cancelled; the four-argument form cannot be cancelled.
std::expected<Se3Transform, std::string> estimate_alignment(std::span<const double> source,
                                                            std::span<const double> target,
                                                            std::size_t n_points,
                                                            const AlignmentOptions& options,
                                                            const orvane_progress::Progress& progress);
inline std::expected<Se3Transform, std::string> estimate_alignment(std::span<const double> source,
                                                                   std::span<const double> target,
                                                                   std::size_t n_points,
                                                                   const AlignmentOptions& options) {
  return estimate_alignment(source, target, n_points, options, orvane_progress::Progress::none());
}

// |s·R·p + t − q| of each of the first out.size() correspondences, with R the four-square matrix of the
// transform's quaternion as it is (not renormalised).
void residuals_into(const Se3Transform& t, std::span<const double> source, std::span<const double> target,
                    std::span<double> out);

}  // namespace orvane_core::analysis::alignment::least_squares
