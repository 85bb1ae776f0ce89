#pragma once

// Replaces chosen cameras by cameras of another lens model fitted to them, and measures the same fixed
// set of observations under the old and the new camera. Poses, points, keypoints, patches and tracks stay;
// only the switched cameras and the stored errors of the points their images observe change.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "orvane_core/camera/refit_intrinsics/refit.hpp"
#include "orvane_core/edit/outermost_keypoint/outermost_keypoint.hpp"
#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"

namespace orvane_core::edit::switch_camera_model {

using orvane_core::reconstruction::ZuvoReconstruction;

using camera::intrinsics::CameraIntrinsics;
using camera::refit_intrinsics::CameraIntrinsicsRefit;
using camera::refit_intrinsics::RefitError;
using camera::refit_intrinsics::RefitTarget;

struct SwitchCameraModelOptions {
  RefitTarget target{RefitTarget::EquidistantFisheye{}};
  std::optional<double> theta_fit_deg;
  std::optional<double> spline_domain_deg;
};

struct ErrorSummary {
  double median_px = 0.0;
  double p90_px = 0.0;
  double max_px = 0.0;
  // All NaN for no values; linear interpolation at 0.5·(n − 1) and 0.9·(n − 1) of the sorted values.
  static ErrorSummary of(std::vector<double> values);
};

struct ObservationComparison {
  std::size_t observations = 0;
  std::size_t unmeasured = 0;
  double max_theta_deg = 0.0;
  ErrorSummary before, after;
  std::size_t changed_over_1px = 0;
  std::optional<double> trusted_deg;
  std::size_t past_trusted = 0;
  ErrorSummary past_trusted_before, past_trusted_after;
};

struct CameraSwitch {
  std::size_t camera = 0;
  std::size_t images = 0;
  CameraIntrinsics source;
  CameraIntrinsics target;
  CameraIntrinsicsRefit fit;
  ObservationComparison observations;
  outermost_keypoint::OutermostKeypoints outermost;
};

struct SwitchCameraModelReport {
  std::vector<CameraSwitch> cameras;  // ascending camera index
};

struct SwitchCameraModelError {
  enum class Kind { NoCamera, NoSuchCamera, Refit, PixelsUnreadable, UnusableCamera };
  Kind kind = Kind::NoCamera;
  std::size_t camera = 0;
  std::size_t camera_count = 0;
  std::optional<RefitError> refit;
  std::string text;  // PixelsUnreadable: "<path>: <read error>"

  std::string message() const;
};

// Never changes `r`; a refusal writes nothing, since every refit runs before the copy is made.
std::expected<std::pair<ZuvoReconstruction, SwitchCameraModelReport>, SwitchCameraModelError> switch_camera_model(
    const ZuvoReconstruction& r, std::vector<std::size_t> cameras, const SwitchCameraModelOptions& options);

// Degrees between the image's viewing axis (−Z) and the observation's point in its camera frame.
double incidence_deg(const ZuvoReconstruction& r, std::size_t observation);

// The residual norm of a pixel of the observation under the reconstruction's pose and camera; nothing
// without a pixel, a projection or a finite norm.
std::optional<double> row_error(const ZuvoReconstruction& r, std::size_t observation,
                                const std::optional<std::array<double, 2>>& pixel);

}  // namespace orvane_core::edit::switch_camera_model
