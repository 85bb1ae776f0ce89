#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvane_core/camera/camera_intrinsics.hpp"
#include "orvane_zuvo_format/zuvo_camera.hpp"

// Conversion between cameras and the named-parameter form in which every file stores them.
namespace orvane_core::camera::intrinsics::registry {

using orvane_zuvo_format::NamedParameters;

struct FixedArityModel {
  CameraModelKind kind;
  std::string_view name;
  std::span<const std::string_view> parameter_names;
};

// One of the thirteen fixed-arity models by its exact (case-sensitive) name; nothing for the spline
// models and unknown names.
std::optional<FixedArityModel> fixed_arity_model_by_name(std::string_view name);

// "bspline_c" followed by the index in plain decimal.
std::string bspline_coefficient_name(std::size_t index);
// "focal_length", "principal_point_x", "principal_point_y", the domain name, "bspline_coeff_count",
// then one coefficient name per index: 5 + count names.
std::vector<std::string> spline_parameter_names(std::string_view domain_name, std::size_t count);

// The value stored under exactly `name`: MissingParameter when absent, InvalidParameter when not finite
// (the spline models' reading; the fixed-arity models take any value).
std::expected<double, CameraIntrinsicsError> get_param(const NamedParameters& params,
                                                       std::string_view model_name, std::string_view name);

struct Bspline {
  double domain;
  std::vector<double> coefficients;
};
// The domain end and coefficients of a spline record, checking in order: the coefficient count (a whole
// number ≥ 0 and not 1), each coefficient in index order, stray "bspline_c…" keys in key order, then
// the domain (positive and finite). The first failure is returned.
std::expected<Bspline, CameraIntrinsicsError> get_bspline(const NamedParameters& params,
                                                          std::string_view model_name,
                                                          std::string_view domain_name);

// Adds "bspline_coeff_count" (the count as a float) and one "bspline_c<i>" per coefficient.
void insert_bspline(NamedParameters& params, std::span<const double> coefficients);

// Every parameter of a fixed-arity model by name. A spline model is a contract break.
NamedParameters fixed_arity_params(const CameraModel& model);

// A fixed-arity model from its name and parameters, read in list order; unused keys are ignored.
std::expected<CameraModel, CameraIntrinsicsError> fixed_arity_from_zuvo(std::string_view model_name,
                                                                        const NamedParameters& params);

// The file record of a camera; never fails.
orvane_zuvo_format::ZuvoCamera zuvo_camera_from(const CameraIntrinsics& camera);

}  // namespace orvane_core::camera::intrinsics::registry
