#pragma once

// Replacing one camera by a camera of another model fitted to it, or refitting a spline camera with a
// new coefficient count or domain: the request, and the texts of the version label and report line.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvane_core/edit/switch_camera_model/switch_camera_model.hpp"

namespace vyo_explorer::state::edits::switch_camera_model {

using orvane_core::edit::switch_camera_model::CameraSwitch;

struct SwitchCameraModelRequest {
  std::uint32_t camera = 0;
  std::optional<std::string> camera_model;  // any ASCII case; absent: the camera's own model
  std::optional<std::uint64_t> coeff_count;
  std::optional<double> spline_domain_deg;
  std::optional<double> theta_fit_deg;
};

// The spline coefficients of a spline camera; 0 for the other models.
std::size_t coefficient_count(const orvane_core::camera::intrinsics::CameraIntrinsics& camera);
// A spline camera asked for its own model again.
bool is_spline_refit(const orvane_core::camera::intrinsics::CameraIntrinsics& source, std::string_view target);
std::string switch_label(std::string_view node_label, const CameraSwitch& change);
std::string switch_report_text(const CameraSwitch& change);

}  // namespace vyo_explorer::state::edits::switch_camera_model
