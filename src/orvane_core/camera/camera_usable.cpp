#include "orvane_core/camera/camera_usable.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <span>
#include <string_view>
#include <vector>

#include "orvane_core/camera/parameter_registry.hpp"
#include "orvane_core_base/numeric/camera_parameter.hpp"

namespace orvane_core::camera::usable {

namespace {

bool is_focal(std::string_view name) { return name.starts_with("focal_length"); }

// A spline whose domain end is not a positive finite number is switched off, not unusable: the
// camera projects as its base model.
bool is_spline_domain(std::string_view name) { return name == "bspline_theta_max" || name == "bspline_rho_max"; }

bool finite(const Vec3& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

// Finite parameters can still overflow the arithmetic (a focal of 1e308): the image's centre must map
// to a finite ray and back to a finite pixel, and its pixel Jacobian must stay finite when squared, as
// the solvers' normal equations square it. A corner may lie beyond the lens's reach (no ray: a strong
// barrel distortion, a short fisheye); one that has a ray must map back to a finite pixel.
bool maps_pixels(const CameraIntrinsics& camera) {
  const double w = camera.width, h = camera.height;
  const std::array<Vec2, 5> samples{Vec2{w / 2, h / 2}, Vec2{0.5, 0.5}, Vec2{w - 0.5, 0.5}, Vec2{0.5, h - 0.5},
                                    Vec2{w - 0.5, h - 0.5}};
  for (std::size_t s = 0; s < samples.size(); ++s) {
    const Vec3 ray = camera.pixel_to_ray(samples[s]);
    if (!finite(ray) || ray[0] * ray[0] + ray[1] * ray[1] + ray[2] * ray[2] == 0.0) {
      if (s == 0) return false;
      continue;
    }
    if (const auto back = camera.ray_to_pixel(ray); back && !(std::isfinite((*back)[0]) && std::isfinite((*back)[1])))
      return false;
    if (s != 0) continue;
    if (const auto jacobian = camera.pixel_jacobian(ray)) {
      double squares = 0.0;
      for (const auto& row : *jacobian)
        for (const double v : row) squares += v * v;
      if (!std::isfinite(squares)) return false;
    }
  }
  return true;
}

// The parameter whose ordinary value (a focal of the image's size, the principal point at its
// centre, no distortion) makes the camera map its pixels again; the first focal when none alone does.
std::string overflowing_parameter(const CameraIntrinsics& camera, const orvane_zuvo_format::ZuvoCamera& record,
                                  std::span<const std::string_view> names) {
  const double size = std::max({1.0, double(camera.width), double(camera.height)});
  std::string first_focal;
  for (const std::string_view name : names) {
    if (is_spline_domain(name) || name == "bspline_coeff_count") continue;
    if (is_focal(name) && first_focal.empty()) first_focal = name;
    auto tamed = record;
    const auto it = tamed.parameters.find(std::string(name));
    if (it == tamed.parameters.end()) continue;
    it->second = is_focal(name) ? size
                 : name == "principal_point_x" ? camera.width / 2.0
                 : name == "principal_point_y" ? camera.height / 2.0
                                               : 0.0;
    if (const auto fixed = CameraIntrinsics::try_from(tamed); fixed && maps_pixels(*fixed)) return std::string(name);
  }
  return first_focal.empty() ? std::string(names.empty() ? "" : names.front()) : first_focal;
}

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
  if (maps_pixels(camera)) return std::nullopt;
  std::vector<std::string_view> all;
  for (std::size_t i = 0; i < names.size(); ++i) all.push_back(names[i]);
  const std::string name = overflowing_parameter(camera, record, all);
  const auto it = record.parameters.find(name);
  const orvane_core_base::readable::Readable shown{it == record.parameters.end() ? 0.0 : it->second};
  return fmt::format("{} ({}) has {} = {}; with it the camera's pixels do not map to finite rays and back", who,
                     camera.model.name(), name, shown);
}

}  // namespace

std::optional<std::string> unusable_camera(std::size_t index, const CameraIntrinsics& camera) {
  return unusable(fmt::format("camera {}", index), camera);
}

std::optional<std::string> unusable_camera(const CameraIntrinsics& camera) { return unusable("the camera", camera); }

std::optional<std::string> unusable_camera_named(std::string_view name, const CameraIntrinsics& camera) {
  return unusable(fmt::format("camera {}", name), camera);
}

std::optional<std::string> unusable_camera_among(std::span<const CameraIntrinsics> cameras,
                                                 std::span<const std::uint32_t> camera_of) {
  std::vector<bool> used(cameras.size(), false);
  for (const std::uint32_t c : camera_of)
    if (c < cameras.size()) used[c] = true;
  for (std::size_t c = 0; c < cameras.size(); ++c)
    if (used[c])
      if (auto refusal = unusable_camera(c, cameras[c])) return refusal;
  return std::nullopt;
}

}  // namespace orvane_core::camera::usable
