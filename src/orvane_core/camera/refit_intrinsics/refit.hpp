#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvane_core/camera/refit_intrinsics/fit_spline.hpp"
#include "orvane_core/camera/refit_intrinsics/refit_target.hpp"

namespace orvane_core::camera::refit_intrinsics {

// Where the largest sampled angle came from.
enum class ThetaFitSource { TrustedBound, Observations, ImageCorner, Given, SplineDomain };
// "trusted_bound", "observations", "image_corner", "given", "spline_domain".
std::string_view theta_fit_source_name(ThetaFitSource source);

// A source lens term the target cannot represent: the fx/fy aspect (value = fx/fy, no name) or a named
// parameter with its value.
struct DroppedTerm {
  enum class Kind { Aspect, Parameter };
  Kind kind = Kind::Parameter;
  std::string name;
  double value = 0;

  static DroppedTerm aspect(double ratio) { return {Kind::Aspect, {}, ratio}; }
  static DroppedTerm parameter(std::string name, double value) { return {Kind::Parameter, std::move(name), value}; }
  std::string message() const;
};

struct RefitExtent {
  double edge_deg = 0;    // the fitted camera's largest incidence angle at the four edge midpoints
  double corner_deg = 0;  // and at the four corners
  std::optional<double> source_trusted_deg;
  std::optional<double> source_fold_deg;
};

// The refitted camera with its fit report.
struct CameraIntrinsicsRefit {
  CameraIntrinsics camera{intrinsics::CameraModel::Pinhole{}, 0, 0};
  double theta_fit_deg = 0;
  ThetaFitSource theta_fit_source = ThetaFitSource::Given;
  std::optional<double> spline_domain_deg;
  double rms_px = 0;
  double max_px = 0;
  double radial_rms_px = 0;
  std::vector<DroppedTerm> dropped;
  RefitExtent extent;
  MonotoneConstraint monotone_constraint;
};

struct RefitOptions {
  std::optional<double> theta_fit_deg;
  std::optional<double> spline_domain_deg;
};

// Refits to the target over the given angle, else the source's trusted bound, else its image corner.
std::expected<CameraIntrinsicsRefit, RefitError> refit_camera_intrinsics(const CameraIntrinsics& source,
                                                                         const RefitTarget& target,
                                                                         const RefitOptions& options);

// The same over the caller's angle θ_fit (degrees) and its origin; checks the target, the angle, the
// trusted bound and a perspective target's reach, in that order.
std::expected<CameraIntrinsicsRefit, RefitError> refit_camera_intrinsics_over(
    const CameraIntrinsics& source, const RefitTarget& target, ThetaFitSource theta_source,
    std::optional<double> spline_domain_deg, double theta_fit_deg);

// A spline camera refitted to its own model with n coefficients, sampling exactly its (or the given) domain.
std::expected<CameraIntrinsicsRefit, RefitError> refit_spline(const CameraIntrinsics& source, std::uint64_t n,
                                                              std::optional<double> spline_domain_deg);

// The report of a fitted camera against the source over the samples.
std::expected<CameraIntrinsicsRefit, RefitError> measured(const CameraIntrinsics& source, const CameraIntrinsics& fitted,
                                                          const Samples& samples, ThetaFitSource theta_source,
                                                          double theta_fit_deg, std::optional<double> spline_domain_deg,
                                                          const MonotoneConstraint& constraint);

}  // namespace orvane_core::camera::refit_intrinsics
