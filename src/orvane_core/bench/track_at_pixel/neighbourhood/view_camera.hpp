#pragma once

// One posed photograph as the pixel-neighbourhood queries use it: the pose cached as a matrix, with
// projection of world points and directions and the world rays of pixels.

#include <array>
#include <cstdint>
#include <optional>

#include "orvane_core/camera/camera_model.hpp"
#include "orvane_core/patch/normal_refine/params.hpp"
#include "orvane_core_base/geometry/primitives/small_matrix.hpp"

namespace orvane_core::bench::track_at_pixel::neighbourhood {

using orvane_core_base::geometry::Mat3;
using orvane_core_base::geometry::Vec3;
using patch::normal_refine::ProjectedImage;
using Vec2 = std::array<double, 2>;

// A point whose camera-frame z is not below −kInFrontMargin does not count as in front.
inline constexpr double kInFrontMargin = 1e-12;

// Models 5 to 9, 11, 12 and 13: they image directions on and behind the image plane.
bool is_wide(camera::intrinsics::CameraModelKind kind);

// Borrows its ProjectedImage, which must outlive it; otherwise a plain immutable value.
struct ViewCamera {
  const ProjectedImage* image = nullptr;
  Mat3 rotation{};     // R of the pose
  Vec3 translation{};  // t: a world point X has camera coordinates R·X + t
  Vec3 centre{};       // −Rᵀ·t
  double mean_focal_px = 0.0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool wide = false;
  // The camera's own focal lengths and principal point (one-focal models: fx = fy).
  double fx = 0.0, fy = 0.0, cx = 0.0, cy = 0.0;

  ViewCamera() = default;
  explicit ViewCamera(const ProjectedImage& image);

  // The pixel of a finite world point in front of the camera (camera z below −1e-12, every model);
  // not tested against the image rectangle nor for finiteness.
  std::optional<Vec2> project(const Vec3& point) const;
  // The pixel of R·xyz + w·t (w = 0: a direction). None for the camera centre itself, for a camera z
  // not below −1e-12 unless the camera is wide, where the model has no image, or a non-finite pixel.
  std::optional<Vec2> project_homogeneous(const Vec3& xyz, double w) const;
  // The world direction of the pixel's ray (unit, as the model returns it); the ray starts at centre.
  Vec3 ray(const Vec2& pixel) const;
  // The model's pixel of a camera-frame vector of any length, normalised first.
  std::optional<Vec2> image_point(const Vec3& camera_point) const;

  // −(row 3 of R · point + t_z): the depth in front of the camera.
  double depth_of(const Vec3& point) const {
    return -(rotation[2][0] * point[0] + rotation[2][1] * point[1] + rotation[2][2] * point[2] +
             translation[2]);
  }
};

}  // namespace orvane_core::bench::track_at_pixel::neighbourhood
