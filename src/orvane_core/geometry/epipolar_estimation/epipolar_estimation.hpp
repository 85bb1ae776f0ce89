#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvane_core_base/geometry/primitives/small_matrix.hpp"

// Fundamental matrices from pixel correspondences (x2ᵀ·F·x1 = 0) and the focal length they imply.
namespace orvane_core::geometry::epipolar_estimation {

using orvane_core_base::geometry::Mat3;
using Point2 = std::array<double, 2>;
using Matrix9 = std::array<std::array<double, 9>, 9>;

struct Normalized {
  std::vector<Point2> points;
  Mat3 transform;  // T·(p, 1) is the normalised point
};

// Centroid to the origin, mean distance to √2; nothing for an empty set or a mean distance below 1e-12.
std::optional<Normalized> hartley_normalize(std::span<const Point2> points);

// The normalisation of one set without the normalised points: p ↦ ((p − c)·s), with T its matrix.
struct HartleyFrame {
  double cx = 0.0, cy = 0.0, s = 0.0;
  Mat3 transform{};
};

// The frames hartley_normalize_pair would use, or nothing where it gives nothing.
std::array<std::optional<HartleyFrame>, 2> hartley_frames_pair(std::span<const Point2> points1,
                                                              std::span<const Point2> points2);

// The frame of n points from their centroid (cx, cy) and the sum of their distances to it, as
// hartley_frames_pair forms it from its sums; nothing for a mean distance below 1e-12.
std::optional<HartleyFrame> hartley_frame_from_sums(std::size_t n, double cx, double cy, double distance_sum);

// Σ |p − (ax, ay)| over a and Σ |p − (bx, by)| over b (one length), each added in list order, as
// hartley_frames_pair forms them.
void paired_distance_sums(std::span<const Point2> a, double ax, double ay, std::span<const Point2> b, double bx,
                          double by, double& sum_a, double& sum_b);

// Both sets of a correspondence list normalised as hartley_normalize does each (the same bits), their
// sums run side by side.
std::array<std::optional<Normalized>, 2> hartley_normalize_pair(std::span<const Point2> points1,
                                                               std::span<const Point2> points2);

// Σ a·aᵀ of the constraint rows a = (x′x, x′y, x′, y′x, y′y, y′, x, y, 1) and the number of rows used.
std::pair<Matrix9, std::size_t> design_normal_matrix(std::span<const Point2> points1, std::span<const Point2> points2);

// Zero to three unit-norm matrices from exactly seven pairs.
std::vector<Mat3> fundamental_7pt(std::span<const Point2> points1, std::span<const Point2> points2);
// The normalised eight-point matrix (rank 2, unit norm) from n ≥ 8 pairs.
std::optional<Mat3> fundamental_8pt(std::span<const Point2> points1, std::span<const Point2> points2);
// U·diag(σ1, σ2, 0)·Vᵀ.
std::optional<Mat3> enforce_rank2(const Mat3& f);

// Sampson errors against `max_error_sq`: writes the mask, returns the inlier count; timed into the focal
// vote's "  score_F" phase when profiling is on.
std::size_t score_f(std::span<const Point2> points1, std::span<const Point2> points2, const Mat3& f,
                    double max_error_sq, std::span<std::uint8_t> mask);

struct FundamentalOptions {
  double max_error_px = 3.0;
  double confidence = 0.999;
  std::size_t min_inliers = 12;
  std::uint64_t seed = 0;
  std::uint32_t max_iterations = 10000;
  bool local_optimization = true;
};

struct FundamentalEstimate {
  Mat3 f_matrix{};
  std::vector<std::uint8_t> inliers;
  std::uint32_t iterations = 0;
};

// Seven-point locally optimised RANSAC with eight-point refits; the mask belongs to the returned rank-2
// matrix.
std::optional<FundamentalEstimate> estimate_fundamental(std::span<const Point2> points1,
                                                        std::span<const Point2> points2,
                                                        const FundamentalOptions& options);

// Camera 1's focal length in pixels (Bougnoux), from F and both principal points; nothing in the
// degenerate configurations.
std::optional<double> focal_from_fundamental(const Mat3& f, const Point2& principal_point1,
                                             const Point2& principal_point2);

}  // namespace orvane_core::geometry::epipolar_estimation
