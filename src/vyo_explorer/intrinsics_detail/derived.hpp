#pragma once

// What the Camera Intrinsics panel derives from a camera once and caches: field of view, 35 mm
// equivalent, trustworthy angle, distortion extent and the radial profile over 32 azimuths.

#include <optional>
#include <string>
#include <vector>

#include "orvane_core/camera/camera_report.hpp"

namespace vyo_explorer::intrinsics_detail::derived {

using orvane_core::camera::intrinsics::CameraIntrinsics;

inline constexpr unsigned PROFILE_SAMPLES = 128;
inline constexpr unsigned PROFILE_AZIMUTHS = 32;
inline constexpr unsigned EXTENT_COLUMNS = 16;
// Radii further apart than this between azimuths make the lens vary with azimuth.
inline constexpr double AZIMUTH_TOLERANCE_PX = 0.05;

struct ProfileSample {
  double radius_min = 0;
  double radius_max = 0;
  double theta_deg = 0;
  double radius = 0;
  double ideal_radius = 0;
};

struct Derived {
  std::optional<orvane_core::camera::report::FieldOfView> field_of_view;
  std::optional<double> equiv_35mm;
  std::optional<double> trustworthy_deg;
  // None when the camera has no distortion.
  std::optional<orvane_core::camera::report::DistortionExtent> distortion;
  std::vector<ProfileSample> profile;
  bool varies_with_azimuth = false;

  static Derived compute(const CameraIntrinsics& camera);
};

// One row of the Derived section: label, value text and the value's hover text (empty: none).
struct Row {
  std::string label;
  std::string value;
  std::string tooltip;
  bool operator==(const Row&) const = default;
};

// The rows the Derived section shows, in order.
std::vector<Row> rows(const CameraIntrinsics& camera, const Derived& derived);

// Models whose focal length is pixels per radian.
bool focal_per_radian(const CameraIntrinsics& camera);

}  // namespace vyo_explorer::intrinsics_detail::derived
