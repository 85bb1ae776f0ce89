#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "orvane_core/camera/camera_intrinsics_error.hpp"
#include "orvane_core/camera/camera_model.hpp"

namespace orvane_zuvo_format {
struct ZuvoCamera;
}
namespace orvane_core_base::geometry {
struct RigidTransform;
}

namespace orvane_core::camera::intrinsics {

// A camera: one lens model with its parameters, plus the image size in pixels (0 means no image).
//
// Frames: camera points and rays are canonical (X right, Y up, looking along −Z; in front means Z < 0).
// Pixels: x right, y down, origin at the image's top-left corner; pixel (i, j) has its centre at
// (i + 0.5, j + 0.5); the principal point is used as stored. A ray or point the camera cannot image
// gives an absent pixel, never an error. Nothing here allocates except the batches that return their
// result and with_focal_bspline (the copy).
struct CameraIntrinsics {
  CameraModel model;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  // A camera from a file record; refuses an unknown model name, a missing parameter, a non-finite
  // parameter and an unusable spline (coefficient count 1, stray coefficient keys, bad domain).
  static std::expected<CameraIntrinsics, CameraIntrinsicsError> try_from(
      const orvane_zuvo_format::ZuvoCamera& record);
  // The camera, when its file record would be accepted by try_from; otherwise the same refusal.
  static std::expected<CameraIntrinsics, CameraIntrinsicsError> checked(CameraModel model,
                                                                        std::uint32_t width,
                                                                        std::uint32_t height);

  // (name, value) in parameter-name order; spline cameras give "bspline_coeff_count" as a float.
  std::vector<std::pair<std::string, double>> parameters() const;

  // The unit ray of a pixel; every pixel has one.
  Vec3 pixel_to_ray(const Vec2& pixel) const;
  // The pixel of a ray of any length, or nothing; not tested against the image rectangle.
  std::optional<Vec2> ray_to_pixel(const Vec3& ray) const;
  // The pixel of a point (x, y) of the plane Z = −1 (x right, y up), through the distortion; always present.
  Vec2 project(const Vec2& point) const;
  // The point of the plane Z = −1 whose projection is the pixel.
  Vec2 unproject(const Vec2& pixel) const;
  // The pixel of the homogeneous world point (xyz, w) seen from the world-to-camera pose: the camera
  // point R·xyz + w·t (w = 0: a direction). Perspective models refuse camera points with Z ≥ 0.
  std::optional<Vec2> project_homogeneous(const orvane_core_base::geometry::RigidTransform& pose, const Vec3& xyz,
                                          double w) const;

  // ∂pixel/∂(X, Y, Z) at a camera point: analytic where the model has it, else central differences
  // with step 1e-6·|P| (models 5, 7, 8, 9, 11).
  std::optional<Mat2x3> pixel_jacobian(const Vec3& point) const;
  // The pixel and its analytic Jacobian; always absent for models 5, 7, 8, 9 and 11.
  std::optional<PointJacobian> ray_to_pixel_with_jacobian(const Vec3& point) const;
  // The angle (radians) around the bearing of `point` that spans `radius_px` pixels in the least
  // magnified direction; falls back to radius / first focal length.
  double pixel_radius_to_angle(const Vec3& point, double radius_px) const;
  // The world length at `point` that spans `radius_px` pixels; falls back to radius·|P| / first focal length.
  double pixel_radius_to_world(const Vec3& point, double radius_px) const;

  // Element-wise forms on the process-wide pool; one entry per input, in input order.
  std::vector<Vec2> project_batch(std::span<const Vec2> points) const;
  std::vector<Vec2> unproject_batch(std::span<const Vec2> pixels) const;
  std::vector<Vec3> pixel_to_ray_batch(std::span<const Vec2> pixels) const;
  std::vector<std::optional<Vec2>> ray_to_pixel_batch(std::span<const Vec3> rays) const;
  // The same written into a caller's buffer of exactly the input's length (a contract); nothing is
  // allocated. A ray without a pixel gives (NaN, NaN).
  void project_batch(std::span<const Vec2> points, std::span<Vec2> out) const;
  void unproject_batch(std::span<const Vec2> pixels, std::span<Vec2> out) const;
  void pixel_to_ray_batch(std::span<const Vec2> pixels, std::span<Vec3> out) const;
  void ray_to_pixel_batch(std::span<const Vec3> rays, std::span<Vec2> out) const;

  // K = [[fx, 0, cx], [0, fy, cy], [0, 0, 1]], row-major.
  Mat3 intrinsic_matrix() const;
  // A copy with a new focal length (models 1, 6, 12, 13, 14) and, for the spline models, a new
  // coefficient list; other models are returned unchanged. A single coefficient (an inactive spline)
  // is stored as an empty list, which behaves the same and stays storable.
  CameraIntrinsics with_focal_bspline(double focal, std::span<const double> coefficients) const;
  bool has_distortion() const { return model.has_distortion(); }

  bool operator==(const CameraIntrinsics&) const = default;
};

}  // namespace orvane_core::camera::intrinsics
