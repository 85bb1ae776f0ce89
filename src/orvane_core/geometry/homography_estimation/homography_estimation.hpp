#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvane_core_base/geometry/primitives/small_matrix.hpp"

// Planar homographies y ≃ H·(x, 1) between two images: four-point locally optimised RANSAC on the
// symmetric transfer error, normalised DLT fits.
namespace orvane_core::geometry::homography_estimation {

using orvane_core_base::geometry::Mat3;
using Point2 = std::array<double, 2>;

struct RansacOptions {
  double max_error_px = 3.0;
  double confidence = 0.999;
  std::uint32_t max_iterations = 10000;
  std::size_t min_inliers = 4;
  std::uint64_t seed = 0;
  bool local_optimization = true;
};

struct HomographyEstimate {
  Mat3 h_matrix{};  // unit Frobenius norm
  std::vector<std::uint8_t> inliers;
  std::uint32_t iterations = 0;
};

std::optional<HomographyEstimate> estimate_homography(std::span<const Point2> points1,
                                                      std::span<const Point2> points2,
                                                      const RansacOptions& options);

// The unit-Frobenius H mapping points1 onto points2 (n ≥ 4, finite), or nothing.
std::optional<Mat3> homography_dlt(std::span<const Point2> points1, std::span<const Point2> points2);
// The same with every sum formed one term at a time, without SIMD; the same answer.
std::optional<Mat3> homography_dlt_scalar(std::span<const Point2> points1, std::span<const Point2> points2);

// Symmetric transfer errors against `max_error_sq`: writes the mask, returns the inlier count. The
// four-wide form gives the same mask and count.
std::size_t score_h(const Mat3& h, std::span<const Point2> points1, std::span<const Point2> points2,
                    double max_error_sq, std::span<std::uint8_t> mask);
std::size_t score_h_scalar(const Mat3& h, std::span<const Point2> points1, std::span<const Point2> points2,
                           double max_error_sq, std::span<std::uint8_t> mask);
std::size_t score_h_avx2(const Mat3& h, std::span<const Point2> points1, std::span<const Point2> points2,
                         double max_error_sq, std::span<std::uint8_t> mask);

}  // namespace orvane_core::geometry::homography_estimation
