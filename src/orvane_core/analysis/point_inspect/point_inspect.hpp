#pragma once

// The full triangulation analysis of one stored point: its rays re-derived from the observed pixels,
// a fresh triangulation with its depth uncertainty, the point-or-bearing verdict, and the angle at which
// each observing camera sees it. Nothing is changed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "orvane_core/analysis/point_or_bearing/point_or_bearing.hpp"
#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"

namespace orvane_core::analysis::point_inspect {

using orvane_core_base::geometry::Vec3;
using point_or_bearing::BearingScore;
using point_or_bearing::PointBearingFit;

struct ObservationInspection {
  std::size_t image_index = 0;
  std::string image_name;
  std::optional<std::uint32_t> feature_index;  // absent for embedded_patches
  double incidence_deg = 0.0;  // from the optical axis; NaN when the pixel cannot be read
};

struct PointInspection {
  double w = 0.0;
  Vec3 position{};
  float error = 0.0f;
  std::array<std::uint8_t, 3> color{};
  std::optional<bool> verdict;       // finite (true) or at infinity, at the measured noise and 25
  std::optional<double> sigma_px;    // with the verdict
  std::optional<BearingScore> score;  // with the verdict
  std::optional<PointBearingFit> fit;  // with the verdict, when the plain fit gives one
  Vec3 triangulated_point{};
  Vec3 eigenvalues{};
  double condition_number = 0.0;
  bool in_front = false;
  double depth = 0.0;
  double sigma = 0.0;
  double inverse_depth_z = 0.0;
  double resolvable_distance = 0.0;
  double finite_horizon = 0.0;  // bounding-box diagonal of all camera centres
  double baseline_span = 0.0;   // bounding-box diagonal of the usable rays' centres
  double max_ray_angle_deg = 0.0;
  std::vector<ObservationInspection> observations;  // in track order
};

// The inspection of point `point_index` (below the point count: a contract) with the angular noise of
// each ray from max(stored error, noise_px) pixels; the verdict measures the reconstruction's own noise
// (and so may read every `.sift` file) and is absent when it cannot. Fails only when the point's pixels
// cannot be read.
std::expected<PointInspection, reconstruction::ReconstructionError> inspect_point(
    const reconstruction::ZuvoReconstruction& r, std::size_t point_index, double noise_px);

}  // namespace orvane_core::analysis::point_inspect
