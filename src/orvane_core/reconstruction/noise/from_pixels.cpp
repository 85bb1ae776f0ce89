/*
 * Estimates reprojection noise per camera and overall from given pixel positions. Observations of
 * finite points are turned into residuals tagged with their camera, a gated estimator turns these
 * into sigmas, and the sigmas are then raised to what single-precision pixels can resolve. Rows of
 * the pixel table match observations by position.
 */
#include <algorithm>
#include <cmath>

#include "orvane_core/reconstruction/noise/reprojection_noise.hpp"
#include "orvane_core/reconstruction/recompute.hpp"
#include "orvane_core/reconstruction/triangulation/point_or_bearing/ray_weight.hpp"
#include "orvane_core_base/geometry/primitives/rot_quaternion.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::reconstruction::noise {

namespace {

// Single-precision epsilon: the pixels are stored as f32, so no noise below this relative step is real.
constexpr double kF32Epsilon = 1.1920928955078125e-7;

// Positions are homogeneous, so w = 0 marks a direction at infinity.
bool is_finite_point(const reconstruction::Point3D& p) { return p.position_xyzw[3] != 0.0; }

}  // namespace

// The view borrows the array's storage, so the array must outlive it. Strides count elements, not
// bytes. An array with fewer than two dimensions gets zero columns, which the column check in
// reprojection_noise_from_pixels rejects.
PixelRows PixelRows::of(const reconstruction::NdArray<float>& a) {
  PixelRows v;
  v.data = a.values.data();
  v.rows = a.rows();
  v.cols = a.shape.size() >= 2 ? a.shape[1] : 0;
  v.row_stride = static_cast<std::ptrdiff_t>(v.cols);
  v.col_stride = 1;
  return v;
}

// An image seen only through points at infinity stays false.
std::vector<bool> finite_observing_images(const reconstruction::ZuvoReconstruction& r) {
  std::vector<bool> flags(r.image_count(), false);
  for (const auto& o : r.point_set.observations) {
    ORVANE_CHECK(o.point_index < r.point_count(), "observation point index is below the point count");
    if (!is_finite_point(r.point_set.points[o.point_index])) continue;
    ORVANE_CHECK(o.image_index < r.image_count(), "observation image index is below the image count");
    flags[o.image_index] = true;
  }
  return flags;
}

ReprojectionNoise reprojection_noise_from_pixels(const reconstruction::ZuvoReconstruction& r, PixelRows pixels) {
  namespace g = orvane_core_base::geometry;
  const auto& cameras = r.image_table.cameras;
  const auto& images = r.image_table.images;
  std::vector<ObservationResidual> residuals;
  const auto& obs = r.point_set.observations;
  for (std::size_t row = 0; row < obs.size(); ++row) {
    const auto& o = obs[row];
    ORVANE_CHECK(o.point_index < r.point_count(), "observation point index is below the point count");
    const auto& point = r.point_set.points[o.point_index];
    if (!is_finite_point(point)) continue;
    // Checked after the skip above, so rows are required only for observations of finite points.
    ORVANE_CHECK(row < pixels.rows && pixels.cols >= 2, "pixels hold an (x, y) row for every observation");
    const std::array<double, 2> px{pixels.at(row, 0), pixels.at(row, 1)};
    if (!std::isfinite(px[0]) || !std::isfinite(px[1])) continue;
    ORVANE_CHECK(o.image_index < images.size(), "observation image index is below the image count");
    const auto& im = images[o.image_index];
    ORVANE_CHECK(im.camera_index < cameras.size(), "image camera index is below the camera count");
    const auto& cam = cameras[im.camera_index];
    const auto q = g::RotQuaternion::unnormalized(im.quaternion_wxyz[0], im.quaternion_wxyz[1],
                                                  im.quaternion_wxyz[2], im.quaternion_wxyz[3]);
    // The ray itself is not used; a pixel for which the camera yields none is left out of the
    // estimate.
    if (!reconstruction::triangulation::point_or_bearing::observed_ray(cam, q, px, 1.0)) continue;
    const auto res = reconstruction::observation_reprojection_residual(im, cam, point.position_xyzw, px);
    if (!res || !std::isfinite((*res)[0]) || !std::isfinite((*res)[1])) continue;
    residuals.push_back({(*res)[0], (*res)[1], im.camera_index});
  }
  ReprojectionNoise n = gated_reprojection_noise(residuals, cameras.size(), REPROJECTION_NOISE_OUTLIER_GATE);
  double largest_floor = kF32Epsilon;
  for (std::size_t c = 0; c < cameras.size(); ++c) {
    const double extent = std::max({static_cast<double>(cameras[c].width),
                                    static_cast<double>(cameras[c].height), 1.0});
    // An image 4000 pixels on its longer side gets a floor of about 0.00048 pixels. The 1.0 above
    // keeps the floor positive when a camera has no size.
    const double floor = extent * kF32Epsilon;
    largest_floor = std::max(largest_floor, floor);
    // A camera without an estimate stays empty and does not receive the floor.
    auto& s = n.per_camera_sigma_px[c];
    if (s && !(*s >= floor)) s = floor;  // a NaN becomes the floor too
  }
  // The overall sigma mixes cameras, so it is held to the coarsest of their floors.
  if (n.sigma_px && !(*n.sigma_px >= largest_floor)) n.sigma_px = largest_floor;
  return n;
}

}  // namespace orvane_core::reconstruction::noise
