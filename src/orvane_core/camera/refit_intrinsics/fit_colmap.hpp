#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane_core/camera/refit_intrinsics/refit_target.hpp"
#include "orvane_zuvo_format/zuvo_camera.hpp"

namespace orvane_core::camera::refit_intrinsics {

// The start value of each target parameter: the source's parameter of the same name, else fx or fy for
// focal_length_x / focal_length_y, (fx + fy)/2 for focal_length, else 0.
std::vector<std::pair<std::string, double>> copied_parameters(std::span<const std::string_view> target_names,
                                                              const orvane_zuvo_format::NamedParameters& source,
                                                              double fx, double fy);

// (u_fit − u_source, v_fit − v_source) per ray in ray order, or nothing when a ray has no finite pixel.
std::optional<std::vector<double>> residuals(const Samples& samples, const CameraIntrinsics& camera);

// The camera of the named COLMAP model (source principal point, width and height) closest to the samples
// in pixels, by Levenberg–Marquardt with central-difference Jacobians over its other parameters.
std::expected<CameraIntrinsics, RefitError> fit_colmap(const CameraIntrinsics& source, std::string_view name,
                                                       const Samples& samples);

}  // namespace orvane_core::camera::refit_intrinsics
