#pragma once

// The point-or-bearing test applied to the points of a reconstruction: every observation of a chosen
// point becomes a noise-weighted world ray from its observed pixel, and each point's rays are scored
// (and optionally fitted with both models).

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "orvane_core/analysis/point_or_bearing/point_or_bearing_error.hpp"
#include "orvane_core/analysis/point_or_bearing/ray_batch.hpp"
#include "orvane_core/reconstruction/noise/reprojection_noise.hpp"
#include "orvane_core/reconstruction/triangulation/point_or_bearing/bearing_score.hpp"
#include "orvane_core/reconstruction/triangulation/point_or_bearing/model_fit.hpp"

namespace orvane_core::analysis::point_or_bearing {

using reconstruction::triangulation::point_or_bearing::BearingScore;
using reconstruction::triangulation::point_or_bearing::PointBearingFit;
using reconstruction::triangulation::point_or_bearing::PointFitOptions;

// The threshold of the verdicts that classify, discover and inspect points at infinity.
inline constexpr double DEFAULT_DEPTH_LIKELIHOOD_RATIO_THRESHOLD = 25.0;

struct PointOrBearingScores {
  std::vector<std::size_t> point_indexes;  // in the order asked for; every point without a list
  std::vector<std::optional<BearingScore>> scores;  // nothing where fewer than two rays are usable
  std::optional<std::vector<std::optional<PointBearingFit>>> fit;  // only when a fit was asked for
  double sigma_px = 0.0;
};

// bearing_cost ≥ t and (depth_score ≥ t or midpoint_bound ≥ t); NaN compares false.
bool is_finite_verdict(const BearingScore& score, double threshold = DEFAULT_DEPTH_LIKELIHOOD_RATIO_THRESHOLD);

// Nothing, or InvalidSigma when a given sigma is zero, negative, infinite or NaN (subnormals pass).
std::expected<void, PointOrBearingError> check_sigma(std::optional<double> sigma_px);

// The (image, pixel) of every observation of the points in order, pixels widened from `pixels` (one
// row per observation of the reconstruction), with the running offsets (points + 1 entries).
void point_observations(const reconstruction::ZuvoReconstruction& r, std::span<const std::size_t> points,
                        const reconstruction::NdArray<float>& pixels, std::vector<ObservationPixel>& observations,
                        std::vector<std::size_t>& offsets);

// Scores the named points (every point when none are named) at `sigma_px`, or at the reconstruction's
// measured reprojection noise when it is absent; with `fit`, also fits both models, finite points
// starting from their stored positions. Only the images the answer needs are read. Refusals, in this
// order: an index past the point count, a bad sigma, unreadable pixels, no measurable noise.
std::expected<PointOrBearingScores, PointOrBearingError> point_or_bearing_scores(
    const reconstruction::ZuvoReconstruction& r, std::optional<std::span<const std::size_t>> point_indexes,
    std::optional<double> sigma_px, std::optional<PointFitOptions> fit);

}  // namespace orvane_core::analysis::point_or_bearing
