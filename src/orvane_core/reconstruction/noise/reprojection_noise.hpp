#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"

// Robust per-axis pixel noise: the RMS of reprojection residuals after a per-camera outlier gate.
namespace orvane_core::reconstruction::noise {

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

// A read-only (rows, columns) view of 32-bit floats with element strides.
struct PixelRows {
  const float* data = nullptr;
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::ptrdiff_t row_stride = 0;
  std::ptrdiff_t col_stride = 1;

  static PixelRows of(const reconstruction::NdArray<float>& a);
  float at(std::size_t row, std::size_t col) const {
    return data[static_cast<std::ptrdiff_t>(row) * row_stride + static_cast<std::ptrdiff_t>(col) * col_stride];
  }
};

// The gated noise (REPROJECTION_NOISE_OUTLIER_GATE) of the observations of finite points, one pixel row
// per observation. Unusable observations are skipped silently. Each camera's sigma is floored at
// max(width, height, 1)·2⁻²³ and the overall sigma at the largest floor (at least 2⁻²³). Reads no file.
ReprojectionNoise reprojection_noise_from_pixels(const reconstruction::ZuvoReconstruction& r, PixelRows pixels);

// One flag per image: it observes at least one finite point (w != 0, NaN counting as finite).
std::vector<bool> finite_observing_images(const reconstruction::ZuvoReconstruction& r);

}  // namespace orvane_core::reconstruction::noise
