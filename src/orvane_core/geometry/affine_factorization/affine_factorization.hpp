#pragma once

// Affine factorisation of 2-D cluster observations in a small group of images (Tomasi–Kanade with
// missing data by alternating least squares, trimming the worst observations in the later rounds), and
// its metric upgrade to rotation-times-scale cameras.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "orvane_core_base/geometry/primitives/small_matrix.hpp"

namespace orvane_core::geometry::affine_factorization {

using orvane_core_base::geometry::Mat3;
using orvane_core_base::geometry::Vec3;
using Vec2 = std::array<double, 2>;
using Mat23 = std::array<std::array<double, 3>, 2>;

// Largest num_images × num_clusters: the dense 2N × C initialisation matrix (64 MB at the bound).
inline constexpr std::uint64_t DENSE_FACTORIZATION_BOUND = 4194304;

struct FactorizationError {
  enum class Kind { NotParallel, ClusterOutOfRange, ImageOutOfRange, TooLarge };
  Kind kind = Kind::NotParallel;
  std::uint64_t a = 0;  // NotParallel: clusters length; OutOfRange: the index; TooLarge: N
  std::uint64_t b = 0;  // NotParallel: images length; OutOfRange: the count; TooLarge: C
  std::uint64_t c = 0;  // NotParallel: positions length
  std::string message() const;
};

struct AffineFactorization {
  std::vector<Mat23> cameras;             // P_i per image, zero where never used
  std::vector<Vec2> translations;         // t_i per image
  std::vector<Vec3> points;               // per cluster
  std::vector<Vec2> residuals;            // x − (P_i·X_j + t_i) per observation after the last round
  std::vector<std::uint8_t> keep;         // per observation
  std::vector<std::uint8_t> used_images;  // at least 4 kept observations
};

// One affine camera per image and one point per cluster from centred observations; `rounds` fixed
// alternation rounds, trimming at the (1 − trim_fraction) quantile from round rounds/2 on. Refuses
// unequal lists, out-of-range indices (clusters first) and N·C above DENSE_FACTORIZATION_BOUND.
std::expected<AffineFactorization, FactorizationError> factorize_affine(
    std::span<const std::uint32_t> obs_clusters, std::span<const std::uint32_t> obs_images,
    std::span<const Vec2> obs_xy, std::size_t num_images, std::size_t num_clusters, std::size_t rounds,
    double trim_fraction);

// NumPy's default linear quantile of a non-empty ascending list (an empty list is a contract break).
double quantile_linear(std::span<const double> sorted, double q);

struct MetricHypothesis {
  std::vector<Mat3> rotations;  // per image; identity where unused or not formable
  std::vector<double> scales;   // per image; 0 where unused
  Mat3 gauge{};
};

// The gauge G with the rows of P_i·G orthogonal and of equal length, as the pair (G, G·diag(1, 1, −1));
// nothing with fewer than three used images, a degenerate system or no positive eigenvalue of G·Gᵀ.
std::optional<std::pair<MetricHypothesis, MetricHypothesis>> metric_upgrade(const AffineFactorization& f);

}  // namespace orvane_core::geometry::affine_factorization
