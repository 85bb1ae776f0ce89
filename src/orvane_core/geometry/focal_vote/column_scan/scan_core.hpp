#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "orvane_core/geometry/focal_vote/column_scan/camera_model.hpp"
#include "orvane_core/geometry/focal_vote/column_scan/residuals_f32.hpp"
#include "orvane_core/geometry/focal_vote/vote_family.hpp"
#include "orvane_core_base/geometry/primitives/small_matrix.hpp"

// What the epipolar and rotation column scans share: rays under a column's model, the candidate pair,
// the trial-focal grid, the curve minimum and the single-precision working cell.
namespace orvane_core::geometry::focal_vote::column_scan {

using orvane_core_base::geometry::Vec3;
using RaysF32 = residuals::RaysF32;

inline constexpr std::size_t kMaxCandidateCorrespondences = 600;
inline constexpr std::size_t kFocalGridSize = 64;
inline constexpr double kInlierPixels = 3.0;

// The unit ray of a centred pixel at trial focal f.
Vec3 model_ray(CameraModel model, double x, double y, double f);
// Pixels per radian of ray angle at image radius r.
double pixel_scale(CameraModel model, double r, double f);
// f > 0 and, for the fisheye, edge radius / f < π.
bool focal_admissible(CameraModel model, double f, double edge_radius);

struct ScanCandidate {
  std::uint32_t image_a = 0;
  std::uint32_t image_b = 0;
  std::vector<std::pair<double, double>> centred_a;
  std::vector<std::pair<double, double>> centred_b;
  std::vector<double> radius_a;
  std::vector<double> radius_b;
  std::uint64_t seed = 0;

  // Keeps at most 600 of the first min(len a, len b) correspondences (a seeded partial shuffle, kept
  // in input order) and subtracts the centre.
  static ScanCandidate make(std::uint32_t image_a, std::uint32_t image_b,
                            std::span<const std::pair<double, double>> positions_a,
                            std::span<const std::pair<double, double>> positions_b,
                            std::pair<double, double> centre, std::uint64_t seed);
  // Keeps both lists as given; their lengths must match.
  static ScanCandidate from_centred(std::uint32_t image_a, std::uint32_t image_b,
                                    std::vector<std::pair<double, double>> centred_a,
                                    std::vector<std::pair<double, double>> centred_b, std::uint64_t seed);

  std::size_t size() const { return centred_a.size(); }
};

// 64 focals log-spaced from 0.075·scale to 3·scale, ascending.
std::array<double, kFocalGridSize> focal_grid(double scale);

struct CurveMinimum {
  std::size_t index = 0;
  double focal_px = 0.0;
  double cost = 0.0;
  double sharpness = 1.0;
  bool at_grid_edge = false;
};

// Nothing with 4 or fewer finite costs; ties keep the lower focal; the focal is refined by a parabola
// in log focal only strictly inside the finite range with finite neighbours.
std::optional<CurveMinimum> curve_minimum(std::span<const double> costs, std::span<const double> focals);

// The total order of doubles as the scans sort them: NaN after +∞, −0 before +0.
bool total_order_less(double a, double b);

// Linear interpolation between order statistics (NaN sorts last); the list must not be empty.
double quantile(std::span<const double> values, double q);

// The 0.99-quantile of both images' radii; 0 without correspondences.
double pair_edge_radius(const ScanCandidate& candidate);

struct F32Cell {
  RaysF32 rays_a;
  RaysF32 rays_b;
  std::vector<float> thresholds;
  std::vector<float> residuals;

  static F32Cell make(std::size_t n);
  // Stores correspondence i in single precision and returns the rounded rays widened back, so that
  // the double-precision fits see the same rays as the single-precision kernels.
  std::pair<Vec3, Vec3> set(std::size_t i, const Vec3& ray_a, const Vec3& ray_b, double threshold);
};

// Entry i: threshold i > residual i, from the cell when given, else from the double lists. NaN is never below.
std::vector<std::uint8_t> cell_collect_below(const F32Cell* cell, std::span<const double> residuals,
                                             std::span<const double> thresholds, std::size_t n);

struct ScanVote {
  VoteFamily cell = VoteFamily::Epipolar;
  std::uint32_t image_a = 0;
  std::uint32_t image_b = 0;
  double focal_px = 0.0;
  double cost = 0.0;
  double sharpness = 1.0;
  std::optional<double> dir_disagreement;
  bool rotation_dominated = false;
  std::optional<double> rotation_ratio;
  double coverage_p90 = 0.0;
  std::uint64_t n_inliers = 0;
  bool in_fov_band = false;
  bool at_grid_edge = false;
  std::optional<double> angular_focal_px;
  bool certified = false;
  bool model_informative = false;
};

// 0.9-quantile of the radii over coverage_scale; 0 for no radii or a scale not above 0.
double coverage_p90(std::span<const double> inlier_radii, double coverage_scale);
// The edge between 50° and 110° off the axis when read as an equidistant angle at focal f.
bool in_fov_band(double edge_radius, double f);

struct ColumnScan {
  CameraModel model = CameraModel::Pinhole;
  std::vector<ScanVote> epipolar;
  std::vector<ScanVote> rotation;

  static std::vector<double> certified_focals(std::span<const ScanVote> votes);
  static std::vector<double> parallax_poverty(std::span<const ScanVote> votes);
};

}  // namespace orvane_core::geometry::focal_vote::column_scan
