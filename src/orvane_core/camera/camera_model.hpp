#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "orvane_core/camera/camera_types.hpp"

namespace orvane_core::camera::intrinsics {

using camera::Mat2x3;
using camera::Mat3;
using camera::PointJacobian;
using camera::Vec2;
using camera::Vec3;

// The model numbers, which are also the variant indexes of CameraModel.
enum class CameraModelKind : std::uint8_t {
  Pinhole = 0,
  SimplePinhole = 1,
  SimpleRadial = 2,
  Radial = 3,
  OpenCv = 4,
  OpenCvFisheye = 5,
  SimpleRadialFisheye = 6,
  RadialFisheye = 7,
  ThinPrismFisheye = 8,
  RadTanThinPrismFisheye = 9,
  FullOpenCv = 10,
  Equirectangular = 11,
  EquidistantFisheye = 12,
  OrvaneFisheye = 13,
  OrvanePinhole = 14,
};
inline constexpr std::size_t kCameraModelCount = 15;

// The name files store: "PINHOLE" … "ORVANE_PINHOLE".
std::string_view model_name(CameraModelKind kind);
// Models 1, 2, 3, 6, 7, 12, 13, 14: one focal_length serves as fx and fy.
bool is_single_focal(CameraModelKind kind);
// Models 0, 1, 2, 3, 4, 10, 14: only rays in front of the camera (Z < 0) have an image.
bool is_perspective(CameraModelKind kind);
// Models 5, 6, 7, 8, 9, 12, 13: the incidence angle itself is mapped; every direction has an image.
bool is_angle_based(CameraModelKind kind);
// Models 5, 7, 8, 9: the image radius may stop growing with the incidence angle (a fold).
bool is_polynomial_fisheye(CameraModelKind kind);
// Models 13 and 14.
bool is_spline(CameraModelKind kind);

// Focal lengths and principal point, pixels: fx = fy = focal_length for the single-focal models.
struct FocalPrincipal {
  double fx, fy, cx, cy;
};

// A model's parameter names in order. Fixed-arity lists point into static tables; a spline model's
// list (which depends on its coefficient count) is owned.
class ParameterNames {
 public:
  explicit ParameterNames(std::span<const std::string_view> fixed) : fixed_(fixed) {}
  explicit ParameterNames(std::vector<std::string> owned) : owned_(std::move(owned)) {}

  std::size_t size() const { return owned_.empty() ? fixed_.size() : owned_.size(); }
  std::string_view operator[](std::size_t i) const {
    return owned_.empty() ? fixed_[i] : std::string_view(owned_[i]);
  }
  std::vector<std::string> to_vector() const;

  class Iterator {
   public:
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    Iterator(const ParameterNames* names, std::size_t i) : names_(names), i_(i) {}
    std::string_view operator*() const { return (*names_)[i_]; }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++i_;
      return old;
    }
    bool operator==(const Iterator& o) const { return i_ == o.i_; }

   private:
    const ParameterNames* names_ = nullptr;
    std::size_t i_ = 0;
  };
  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, size()}; }

 private:
  std::span<const std::string_view> fixed_;
  std::vector<std::string> owned_;
};

// One of the fifteen lens models with its parameters, in parameter-list order. Distortion coefficients
// act on normalised image coordinates; focal lengths and the principal point are pixels.
struct CameraModel {
  struct Pinhole {
    double fx = 0, fy = 0, cx = 0, cy = 0;
    bool operator==(const Pinhole&) const = default;
  };
  struct SimplePinhole {
    double f = 0, cx = 0, cy = 0;
    bool operator==(const SimplePinhole&) const = default;
  };
  struct SimpleRadial {
    double f = 0, cx = 0, cy = 0, k1 = 0;
    bool operator==(const SimpleRadial&) const = default;
  };
  struct Radial {
    double f = 0, cx = 0, cy = 0, k1 = 0, k2 = 0;
    bool operator==(const Radial&) const = default;
  };
  struct OpenCv {
    double fx = 0, fy = 0, cx = 0, cy = 0, k1 = 0, k2 = 0, p1 = 0, p2 = 0;
    bool operator==(const OpenCv&) const = default;
  };
  struct OpenCvFisheye {
    double fx = 0, fy = 0, cx = 0, cy = 0, k1 = 0, k2 = 0, k3 = 0, k4 = 0;
    bool operator==(const OpenCvFisheye&) const = default;
  };
  struct SimpleRadialFisheye {
    double f = 0, cx = 0, cy = 0, k1 = 0;
    bool operator==(const SimpleRadialFisheye&) const = default;
  };
  struct RadialFisheye {
    double f = 0, cx = 0, cy = 0, k1 = 0, k2 = 0;
    bool operator==(const RadialFisheye&) const = default;
  };
  struct ThinPrismFisheye {
    double fx = 0, fy = 0, cx = 0, cy = 0, k1 = 0, k2 = 0, p1 = 0, p2 = 0, k3 = 0, k4 = 0, sx1 = 0, sy1 = 0;
    bool operator==(const ThinPrismFisheye&) const = default;
  };
  struct RadTanThinPrismFisheye {
    double fx = 0, fy = 0, cx = 0, cy = 0;
    double k0 = 0, k1 = 0, k2 = 0, k3 = 0, k4 = 0, k5 = 0;
    double p0 = 0, p1 = 0;
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    bool operator==(const RadTanThinPrismFisheye&) const = default;
  };
  struct FullOpenCv {
    double fx = 0, fy = 0, cx = 0, cy = 0, k1 = 0, k2 = 0, p1 = 0, p2 = 0, k3 = 0, k4 = 0, k5 = 0, k6 = 0;
    bool operator==(const FullOpenCv&) const = default;
  };
  // Focal lengths in pixels per radian of longitude and latitude.
  struct Equirectangular {
    double fx = 0, fy = 0, cx = 0, cy = 0;
    bool operator==(const Equirectangular&) const = default;
  };
  struct EquidistantFisheye {
    double f = 0, cx = 0, cy = 0;
    bool operator==(const EquidistantFisheye&) const = default;
  };
  // Equidistant fisheye corrected by a spline on the incidence angle θ ∈ [0, theta_max] (radians).
  struct OrvaneFisheye {
    double f = 0, cx = 0, cy = 0, theta_max = 0;
    std::vector<double> coefficients;
    bool operator==(const OrvaneFisheye&) const = default;
  };
  // Pinhole corrected by a spline on the pinhole radius ρ = tan θ ∈ [0, rho_max].
  struct OrvanePinhole {
    double f = 0, cx = 0, cy = 0, rho_max = 0;
    std::vector<double> coefficients;
    bool operator==(const OrvanePinhole&) const = default;
  };

  using Variant = std::variant<Pinhole, SimplePinhole, SimpleRadial, Radial, OpenCv, OpenCvFisheye,
                               SimpleRadialFisheye, RadialFisheye, ThinPrismFisheye, RadTanThinPrismFisheye,
                               FullOpenCv, Equirectangular, EquidistantFisheye, OrvaneFisheye, OrvanePinhole>;

  Variant value;

  CameraModel() = default;
  template <class M>
  requires(!std::is_same_v<std::remove_cvref_t<M>, CameraModel> && std::is_constructible_v<Variant, M&&> &&
           std::is_class_v<std::remove_cvref_t<M>>) CameraModel(M&& m)
      : value(std::forward<M>(m)) {}  // NOLINT: implicit from each model

  CameraModelKind kind() const { return static_cast<CameraModelKind>(value.index()); }
  std::string_view name() const { return model_name(kind()); }
  // The parameter names in order; spline models add their domain, "bspline_coeff_count" and one
  // "bspline_c<i>" per coefficient.
  ParameterNames parameter_names() const;
  FocalPrincipal focal_principal() const;
  // focal_length or focal_length_x.
  double first_parameter() const;

  // Lens mathematics on normalised image coordinates (image y down); rays are canonical (X right,
  // Y up, looking along −Z) and need not be unit.

  // The distorted point of an undistorted pinhole point; fisheye models map θ = atan r.
  Vec2 distort(const Vec2& p) const;
  // The undistorted pinhole point of a distorted point; iterative models return their last iterate.
  Vec2 undistort(const Vec2& p) const;
  // The distorted point of a ray, or nothing where the model has no image for it.
  std::optional<Vec2> distort_ray(const Vec3& ray) const;
  // The unit canonical ray of a distorted point; always present.
  Vec3 undistort_to_ray(const Vec2& p) const;
  // True while the forward map is still one-to-one at the undistorted point.
  bool forward_projection_invertible(const Vec2& p) const;
  // True when some distortion coefficient exceeds 1e-12 in magnitude (spline: and the spline is active).
  bool has_distortion() const;

  template <class M>
  const M* get_if() const {
    return std::get_if<M>(&value);
  }

  bool operator==(const CameraModel&) const = default;
};

}  // namespace orvane_core::camera::intrinsics
