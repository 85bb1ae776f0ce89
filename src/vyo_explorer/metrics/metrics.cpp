/*
 * Measures how well observations and points agree with the camera geometry. For one observation,
 * the point is moved into the camera frame, projected, and compared with the observed pixel both
 * in pixels and as an angle. For a point or a free position, the rays from the observing images
 * are gathered into a bundle and handed to the triangulation library, and both entry points share
 * that path. Nothing is kept between calls, and input that has no measure yields a pair of NaN.
 */
#include "vyo_explorer/metrics/metrics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "orvane_core/reconstruction/triangulation/bundle_triangulation.hpp"

namespace vyo_explorer::metrics {

namespace {

namespace tri = orvane_core::reconstruction::triangulation;
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// Parallel arrays: entry k of each belongs to the same ray, so an image is either added to all
// three or skipped in all three.
struct Bundle {
  std::vector<Vec3d> dirs;
  std::vector<Vec3d> centers;
  std::vector<double> sigma_rad;
};

// The rays toward a finite position, each with its image's angular noise.
Bundle rays_toward(const orvane_core::reconstruction::ImageTable& table, const Vec3d& x,
                   std::span<const std::uint32_t> images, double sigma_px) {
  Bundle b;
  for (const std::uint32_t i : images) {
    // Skipped images leave no gap, so the bundle can be shorter than `images` and its entries need
    // not line up with that list.
    if (i >= table.images.size()) continue;
    const auto& image = table.images[i];
    const Vec3d c = image.camera_center();
    const Vec3d v{x[0] - c[0], x[1] - c[1], x[2] - c[2]};
    const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    // A centre on the position gives no direction. Written as a negation, the test also rejects a
    // NaN distance, which `n <= 1e-12` would let through.
    if (!(n > 1e-12)) continue;
    b.dirs.push_back({v[0] / n, v[1] / n, v[2] / n});
    b.centers.push_back(c);
    const auto& model = table.cameras[image.camera_index].model;
    const auto fp = model.focal_principal();
    // fmax passes over a NaN focal length.
    const double focal =
        orvane_core::camera::intrinsics::is_single_focal(model.kind()) ? fp.fx : std::fmax(fp.fx, fp.fy);
    // Small-angle conversion from pixels to radians: 2.5 px at a focal length of 810 is about
    // 0.0031 rad.
    b.sigma_rad.push_back(sigma_px / focal);
  }
  return b;
}

// Raises the noise to at least 1 px: 0.25 becomes 1, 2.5 stays, and NaN or infinity becomes 1.
double noise_px(double sigma) { return std::isfinite(sigma) ? std::max(sigma, 1.0) : 1.0; }

std::pair<float, float> diagnostics(const orvane_core::reconstruction::ImageTable& table, const Vec3d& x,
                                    std::span<const std::uint32_t> images, double sigma_px) {
  const Bundle b = rays_toward(table, x, images, noise_px(sigma_px));
  // Counted after the skips, so two listed images can still end up here with one ray.
  if (b.dirs.size() < 2) return {NaN, NaN};
  // The batch functions take group boundaries. {0, n} makes all rays one group, whose result is
  // then entry 0.
  const std::size_t offsets[] = {0, b.dirs.size()};
  const auto tris = tri::triangulate_batch(b.dirs, b.centers, offsets);
  const auto depth = tri::depth_uncertainty_batch(tris, b.dirs, b.centers, offsets, b.sigma_rad);
  return {static_cast<float>(tris.at(0).condition_number), static_cast<float>(depth.at(0).inverse_depth_z)};
}

}  // namespace

std::pair<float, float> compute_observation_metrics(const std::array<double, 4>& xyzw,
                                                    const orvane_core::reconstruction::ZuvoImage& image,
                                                    const orvane_core::camera::intrinsics::CameraIntrinsics& camera,
                                                    const std::array<float, 2>& pixel) {
  const auto& q = image.quaternion_wxyz;
  const double w = q[0], x = q[1], y = q[2], z = q[3];
  // Rotation from world to camera, with the quaternion's w first. It is a pure rotation for a unit
  // quaternion; any other length would scale the point against the translation.
  const double r[3][3] = {
      {w * w + x * x - y * y - z * z, 2 * (x * y - w * z), 2 * (x * z + w * y)},
      {2 * (x * y + w * z), w * w - x * x + y * y - z * z, 2 * (y * z - w * x)},
      {2 * (x * z - w * y), 2 * (y * z + w * x), w * w - x * x - y * y + z * z},
  };
  // Only w == 0 is treated specially. Other values of w are not divided out, so xyz is read as the
  // position itself.
  const bool at_infinity = xyzw[3] == 0.0;
  Vec3d p{};
  for (int k = 0; k < 3; ++k) {
    p[k] = r[k][0] * xyzw[0] + r[k][1] * xyzw[1] + r[k][2] * xyzw[2] + (at_infinity ? 0.0 : image.translation_xyz[k]);
  }
  const double n2 = p[0] * p[0] + p[1] * p[1] + p[2] * p[2];
  if (n2 == 0.0) return {NaN, NaN};
  const double n = std::sqrt(n2);
  const Vec3d d{p[0] / n, p[1] / n, p[2] / n};
  const auto projected = camera.ray_to_pixel(d);
  if (!projected) return {NaN, NaN};
  const double du = (*projected)[0] - double(pixel[0]), dv = (*projected)[1] - double(pixel[1]);
  const double error = std::sqrt(du * du + dv * dv);
  const auto ray = camera.pixel_to_ray({double(pixel[0]), double(pixel[1])});
  double c = d[0] * ray[0] + d[1] * ray[1] + d[2] * ray[2];
  // Rounding can lift the dot product of two nearly equal unit rays just above 1, where `acos`
  // gives NaN. A real NaN is left alone and yields a NaN angle beside a valid error.
  if (!std::isnan(c)) c = std::clamp(c, -1.0, 1.0);
  return {static_cast<float>(error), static_cast<float>(std::acos(c) * 180.0 / std::numbers::pi)};
}

std::pair<float, float> compute_point_diagnostics(const orvane_core::reconstruction::ImageTable& table,
                                                  const orvane_core::reconstruction::PointView& point) {
  const auto& row = point.point();
  if (row.position_xyzw[3] == 0.0) return {NaN, NaN};
  std::vector<std::uint32_t> images;
  // An image that observes the point twice is listed twice and contributes two rays.
  for (const auto& o : point.observations()) images.push_back(o.image_index);
  return diagnostics(table, {row.position_xyzw[0], row.position_xyzw[1], row.position_xyzw[2]}, images,
                     double(row.error));
}

std::pair<float, float> compute_position_diagnostics(const orvane_core::reconstruction::ImageTable& table,
                                                     const Vec3d& position, std::span<const std::uint32_t> images,
                                                     double sigma_px) {
  return diagnostics(table, position, images, sigma_px);
}

std::vector<Vec3d> observation_rays(const orvane_core::reconstruction::ImageTable& table, const Vec3d& position,
                                    bool at_infinity, std::span<const std::uint32_t> images) {
  // Indices are not checked here, so the result has one entry per listed image, unlike the finite
  // case, which drops some.
  if (at_infinity) return std::vector<Vec3d>(images.size(), position);
  // The noise of 1.0 is a filler; it affects `sigma_rad` alone, which is discarded.
  return rays_toward(table, position, images, 1.0).dirs;
}

}  // namespace vyo_explorer::metrics
