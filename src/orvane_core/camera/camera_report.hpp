#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "orvane_core/camera/camera_intrinsics.hpp"

namespace orvane_core::camera::report {

using intrinsics::CameraIntrinsics;
using intrinsics::Vec2;
using intrinsics::Vec3;

inline constexpr double kDegreesPerRadian = 57.29577951308232;
inline constexpr double kRadiansPerDegree = 0.017453292519943295;
// Diagonal of a 36 × 24 mm frame, millimetres.
inline constexpr double kFullFrameDiagonalMm = 43.26661530556787;

// Angles, degrees, between the rays of opposite image edges (measured from the image centre's ray),
// and the largest off-axis angle of the four corner rays.
struct FieldOfView {
  double horizontal_deg = 0;
  double vertical_deg = 0;
  double diagonal_deg = 0;
  double max_corner_off_axis_deg = 0;
};

// One incidence angle of the radial profile: the model's and the reference projection's distance
// from the principal point, pixels.
struct RadialSample {
  double theta_deg = 0;
  double radius_px = 0;
  double reference_radius_px = 0;
};

// The model's pixel of a ray and the reference projection's pixel of the same ray.
struct DistortionSample {
  double x = 0, y = 0;
  double reference_x = 0, reference_y = 0;
  double off_axis_deg = 0;
  double displacement() const;
};

struct DistortionExtent {
  std::optional<double> trusted_max_theta_deg;
  std::vector<DistortionSample> samples;  // row by row
  std::uint32_t columns = 0;
  std::uint32_t rows = 0;
  double max_displacement_px = 0;  // over the samples within the trusted angle
  std::uint32_t beyond_trust = 0;  // samples beyond the trusted angle (or with a NaN angle)
};

// Nothing when the image has no width or height.
std::optional<FieldOfView> field_of_view(const CameraIntrinsics& camera);

// `samples` incidence angles evenly from 0 to the largest corner angle, along the azimuth (degrees,
// from +X towards +Y); samples without a model or reference pixel are skipped. Empty without a field
// of view.
std::vector<RadialSample> radial_profile(const CameraIntrinsics& camera, std::uint32_t samples,
                                         double azimuth_deg);

// The sample of the pixel's ray; nothing when the model or the reference projection has no pixel for it.
std::optional<DistortionSample> displacement_at(const CameraIntrinsics& camera, double u, double v);

// Samples at the centres of a columns × rows grid of cells over the image, row by row.
std::vector<DistortionSample> distortion_field(const CameraIntrinsics& camera, std::uint32_t columns,
                                               std::uint32_t rows);

// The distortion field on `columns` (at least 1) columns and as many rows as keep the cells square,
// only for a camera with distortion, with its largest displacement within the trusted angle.
DistortionExtent distortion_extent(const CameraIntrinsics& camera, std::uint32_t columns);

// The pixel of a canonical ray under the model without distortion: pinhole for the perspective
// models, equidistant for the angle-based ones, the model itself for the equirectangular one.
std::optional<Vec2> reference_project(const CameraIntrinsics& camera, const Vec3& ray);

// Degrees between the pixel's ray and the optical axis.
double off_axis_angle_deg(const CameraIntrinsics& camera, double u, double v);

// The largest normalised image radius of the eight rays at incidence theta_deg (azimuths 45° apart);
// nothing when fx or fy is 0 or a ray has no pixel.
std::optional<double> max_distorted_radius(const CameraIntrinsics& camera, double theta_deg);

// For a distorted polynomial fisheye (OPENCV_FISHEYE, RADIAL_FISHEYE, THIN_PRISM_FISHEYE,
// RAD_TAN_THIN_PRISM_FISHEYE): the incidence angle, degrees, where the image radius stops growing;
// nothing without a fold below 180°.
std::optional<double> forward_fold_deg(const CameraIntrinsics& camera);

// For the same models: the largest incidence angle, degrees, before the fold, before the normalised
// radius reaches π/2 or before a ray loses its pixel; 180 when none happens.
std::optional<double> trustworthy_max_theta_deg(const CameraIntrinsics& camera);

// √(fx·fy) scaled from the image diagonal to a 36 × 24 mm frame's; nothing for the angle-based and
// equirectangular models and for an image without a diagonal.
std::optional<double> equiv_focal_length_35mm(const CameraIntrinsics& camera);

}  // namespace orvane_core::camera::report
