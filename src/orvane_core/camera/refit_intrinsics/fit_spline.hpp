#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "orvane_core/camera/refit_intrinsics/refit_target.hpp"

namespace orvane_core::camera::refit_intrinsics {

// The radial variable of a spline model: θ (fisheye) or tan θ (pinhole).
enum class SplineBase { Fisheye, Pinhole };

// Where the slope floor held the fitted lens curve.
struct MonotoneConstraint {
  std::optional<std::pair<double, double>> range_deg;  // smallest and largest active incidence angle
  std::uint64_t active_angles = 0;
  bool active = false;
};

struct SplineFit {
  std::vector<double> coefficients;
  double focal = 0;
  MonotoneConstraint monotone_constraint;
};

struct SplineCameraFit {
  CameraIntrinsics camera{intrinsics::CameraModel::Pinhole{}, 0, 0};
  double spline_domain_deg = 0;
  MonotoneConstraint monotone_constraint;
};

// The 64·(n − 1) + 1 floor positions j·x_max/(64·(n − 1)), ascending.
std::vector<double> slope_floor_rows(double x_max, std::size_t n);

// Focal length and n spline coefficients over [0, x_max] (x units) fitted to the samples by linear least
// squares with a light second-difference penalty; refitted under the slope floor 1 + δ′ ≥ 0.05 when the
// free solution falls below it. The principal point is (cx, cy).
std::expected<SplineFit, RefitError> fit_spline(const Samples& samples, SplineBase base, std::size_t n, double cx,
                                                double cy, double x_max);

// fit_spline at the source's principal point, as an ORVANE_FISHEYE or ORVANE_PINHOLE camera of the
// source's size; NotMonotone when the kernel does not find the result strictly increasing.
std::expected<SplineCameraFit, RefitError> fit_spline_camera_on(const CameraIntrinsics& source, const Samples& samples,
                                                                SplineBase base, std::size_t n, double x_max);

}  // namespace orvane_core::camera::refit_intrinsics
