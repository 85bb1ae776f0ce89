#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

// Robust per-axis pixel noise: the RMS of reprojection residuals after a per-camera outlier gate.
namespace orvane_core::analysis::reprojection_noise {

// One observation's residual, projected minus observed, in pixels.
struct ObservationResidual {
  double dx = 0.0;
  double dy = 0.0;
  std::size_t camera = 0;
};

struct ReprojectionNoise {
  std::optional<double> sigma_px;  // absent when nothing was counted
  std::size_t observation_count = 0;
  std::size_t outlier_count = 0;
  std::vector<std::optional<double>> per_camera_sigma_px;
  std::vector<std::size_t> per_camera_observation_count;
};

// The gate, in robust spreads, of the reconstruction's own noise query.
inline constexpr double REPROJECTION_NOISE_OUTLIER_GATE = 30.0;

// Per camera, a residual whose squared length exceeds (gate·1.4826·median |component|)² is an outlier
// (no gate when that spread is 0 or NaN); sigma = √(Σ(dx² + dy²) / 2n) over the n kept residuals.
// A residual's camera at or past `camera_count` is a contract break.
ReprojectionNoise gated_reprojection_noise(std::span<const ObservationResidual> residuals,
                                           std::size_t camera_count, double gate);

}  // namespace orvane_core::analysis::reprojection_noise
