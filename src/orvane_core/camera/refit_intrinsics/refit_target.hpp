#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvane_core/camera/camera_intrinsics.hpp"
#include "orvane_core/camera/refit_intrinsics/refit_error.hpp"

namespace orvane_core::camera::refit_intrinsics {

using intrinsics::CameraIntrinsics;
using intrinsics::Vec2;
using intrinsics::Vec3;

// The lens model a camera is refitted to.
struct RefitTarget {
  struct SplineFisheye {
    std::optional<std::uint64_t> coeff_count;
  };
  struct SplinePinhole {
    std::optional<std::uint64_t> coeff_count;
  };
  struct EquidistantFisheye {};
  // One of the eleven COLMAP lens models, by canonical name.
  struct Colmap {
    std::string name;
  };
  using Variant = std::variant<SplineFisheye, SplinePinhole, EquidistantFisheye, Colmap>;
  Variant value;

  template <class V>
  RefitTarget(V v) : value(std::move(v)) {}  // NOLINT: implicit from each variant

  // A name as typed (white space trimmed, ASCII upper-cased) with an optional spline coefficient count.
  static std::expected<RefitTarget, RefitError> from_name(std::string_view name, std::optional<std::uint64_t> coeff_count);
  // Refuses a spline count of 1 or above 32, and a Colmap name that is not one of the eleven models.
  std::expected<void, RefitError> check() const;
  // No pixel for rays at 90° or more: ORVANE_PINHOLE and the six perspective COLMAP models.
  bool is_perspective() const;
  // The model name the fit produces.
  std::string model_name() const;

  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value);
  }
};

// The rays of one fit: 96 rings θ_k = k·θ_fit/96 (k = 1 … 96) of 64 azimuths each, ring-major, with the
// source camera's pixel of each.
struct Samples {
  static constexpr std::size_t kRings = 96;
  static constexpr std::size_t kAzimuths = 64;

  std::vector<double> thetas;  // radians
  std::vector<Vec3> rays;
  std::vector<Vec2> source_pixels;

  // SourceNoPixel at the ring of the first ray the source cannot image.
  static std::expected<Samples, RefitError> create(const CameraIntrinsics& source, double theta_fit_rad);
  // Every ray's pixel through `camera`, or nothing when one has no finite pixel.
  std::optional<std::vector<Vec2>> pixels(const CameraIntrinsics& camera) const;
};

// Degrees between a camera-frame ray and the optical axis (0, 0, −1).
double incidence_deg(const Vec3& ray);
// The largest incidence angle of the four image corners' rays, capped at 180; Degenerate without an image.
std::expected<double, RefitError> image_corner_deg(const CameraIntrinsics& camera);
// Where a spline camera's domain ends, as an incidence angle in degrees; nothing for other models.
std::optional<double> spline_domain_deg(const CameraIntrinsics& camera);

}  // namespace orvane_core::camera::refit_intrinsics
