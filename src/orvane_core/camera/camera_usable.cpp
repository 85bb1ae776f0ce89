#include "orvane_core/camera/camera_usable.hpp"

#include <fmt/format.h>

#include <cmath>
#include <string_view>

#include "orvane_core/camera/parameter_registry.hpp"
#include "orvane_core_base/numeric/camera_parameter.hpp"

namespace orvane_core::camera::usable {

namespace {

bool is_focal(std::string_view name) { return name.starts_with("focal_length"); }

// A spline whose domain end is not a positive finite number is switched off, not unusable: the
// camera projects as its base model.
bool is_spline_domain(std::string_view name) { return name == "bspline_theta_max" || name == "bspline_rho_max"; }

std::optional<std::string> unusable(std::string_view who, const CameraIntrinsics& camera) {
  const auto record = intrinsics::registry::zuvo_camera_from(camera);
  const auto names = camera.model.parameter_names();
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string_view name = names[i];
    if (is_spline_domain(name)) continue;
    const auto it = record.parameters.find(std::string(name));
    if (it == record.parameters.end()) continue;
    const double v = it->second;
    if (is_focal(name) && !(std::isfinite(v) && v > 0.0))
      return orvane_core_base::camera_parameter::not_a_usable_focal(who, camera.model.name(), name, v);
    if (!std::isfinite(v)) return orvane_core_base::camera_parameter::not_finite(who, camera.model.name(), name, v);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> unusable_camera(std::size_t index, const CameraIntrinsics& camera) {
  return unusable(fmt::format("camera {}", index), camera);
}

std::optional<std::string> unusable_camera(const CameraIntrinsics& camera) { return unusable("the camera", camera); }

}  // namespace orvane_core::camera::usable
