/*
 * Projects 3D points through one camera at many poses and subtracts the observed pixels, scores
 * such residual pairs, and separately flags points by how widely their viewing directions spread.
 * The three functions share no state; inlier_fraction reads the interleaved (du, dv) layout that
 * reprojection_residuals returns. Both users of poses take them as world-to-camera: the residuals
 * apply them to the point, while the mask first turns them into camera centres. Index values are
 * checked inside the loops, where they are used.
 */
#include "orvane_core/camera/reprojection_residuals.hpp"

#include <algorithm>
#include <cmath>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "orvane_core_base/geometry/primitives/rot_quaternion.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::geometry::reprojection {

namespace usable = orvane_core::camera::usable;
using orvane_core_base::geometry::dot;
using orvane_core_base::geometry::RotQuaternion;
using orvane_core_base::geometry::Vec3;

std::expected<std::vector<double>, camera::usable::UnusableCameraError> reprojection_residuals(
    const camera::intrinsics::CameraIntrinsics& camera, std::span<const double> quaternions_wxyz,
    std::span<const double> translations, double invalid_residual, std::span<const double> points,
    std::span<const double> uv, std::span<const std::uint32_t> obs_image, std::span<const std::uint32_t> obs_point) {
  // The camera is tested before the arrays, so an unusable camera comes back as an error value
  // even when the arrays would also break the contract.
  if (auto refusal = usable::unusable_camera(camera)) return std::unexpected(usable::UnusableCameraError{std::move(*refusal)});
  ORVANE_CHECK(obs_image.size() == obs_point.size(), "obs_img and obs_pt length mismatch");
  ORVANE_CHECK(uv.size() == 2 * obs_image.size(), "uv must be n_obs * 2");

  // Normalised once per image, not once per observation.
  const std::size_t n_images = quaternions_wxyz.size() / 4;
  // The image count rounds down: 9 quaternion values give 2 images and the ninth is ignored.
  std::vector<RotQuaternion> rotations(n_images);
  for (std::size_t i = 0; i < n_images; ++i)
    rotations[i] = RotQuaternion(quaternions_wxyz[4 * i], quaternions_wxyz[4 * i + 1], quaternions_wxyz[4 * i + 2],
                                 quaternions_wxyz[4 * i + 3]);
  const std::size_t n_points = points.size() / 3;

  const std::size_t n = obs_image.size();
  // Sized up front so that each task writes only the two slots of its own observations, which
  // needs no lock and keeps observation order under any scheduling.
  std::vector<double> out(2 * n, 0.0);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1024), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t m = r.begin(); m != r.end(); ++m) {
      const std::size_t k = obs_point[m];
      ORVANE_CHECK(k < n_points, "observation point index out of range");
      const Vec3 x{points[3 * k], points[3 * k + 1], points[3 * k + 2]};
      // This pair stands unless a pixel is found. Its length is |invalid_residual|, so
      // inlier_fraction rejects it only when that value is at or above the threshold.
      double du = invalid_residual;
      double dv = 0.0;
      if (std::isfinite(x[0]) && std::isfinite(x[1]) && std::isfinite(x[2])) {
        const std::size_t j = obs_image[m];
        // The length of translations is not tested earlier, so it is tested here: image 1 needs 6
        // values. A failed check throws inside the task, and TBB rethrows it on the calling
        // thread.
        ORVANE_CHECK(j < n_images && 3 * j + 2 < translations.size(), "observation image index out of range");
        const Vec3 rx = rotations[j].rotate_vector(x);
        const Vec3 p{rx[0] + translations[3 * j], rx[1] + translations[3 * j + 1], rx[2] + translations[3 * j + 2]};
        if (const auto pixel = camera.ray_to_pixel(p)) {
          du = (*pixel)[0] - uv[2 * m];
          dv = (*pixel)[1] - uv[2 * m + 1];
        }
      }
      out[2 * m] = du;
      out[2 * m + 1] = dv;
    }
  });
  return out;
}

double inlier_fraction(std::span<const double> residuals, double threshold_px) {
  const std::size_t pairs = residuals.size() / 2;
  if (pairs == 0) return 0.0;
  std::size_t inliers = 0;
  for (std::size_t i = 0; i < pairs; ++i)
    if (std::hypot(residuals[2 * i], residuals[2 * i + 1]) < threshold_px) ++inliers;
  return static_cast<double>(inliers) / static_cast<double>(pairs);
}

}  // namespace orvane_core::geometry::reprojection

namespace orvane_core::geometry::viewing_angle {

using orvane_core_base::geometry::dot;
using orvane_core_base::geometry::RotQuaternion;
using orvane_core_base::geometry::Vec3;

std::vector<bool> compute_narrow_track_mask(std::span<const double> quaternions_wxyz,
                                            std::span<const double> translations, std::size_t image_count,
                                            double min_angle_rad, std::span<const double> positions,
                                            std::size_t point_count, std::span<const std::uint32_t> track_point,
                                            std::span<const std::uint32_t> track_image) {
  ORVANE_CHECK(quaternions_wxyz.size() >= 4 * image_count && translations.size() >= 3 * image_count,
               "pose arrays shorter than the image count");
  ORVANE_CHECK(positions.size() >= 3 * point_count, "positions shorter than the point count");

  std::vector<Vec3> centres(image_count);
  for (std::size_t i = 0; i < image_count; ++i) {
    const RotQuaternion q(quaternions_wxyz[4 * i], quaternions_wxyz[4 * i + 1], quaternions_wxyz[4 * i + 2],
                          quaternions_wxyz[4 * i + 3]);
    centres[i] = q.camera_center({translations[3 * i], translations[3 * i + 1], translations[3 * i + 2]});
  }

  // Turns the flat track list into one observer list per point. Repeats are kept: a camera listed
  // twice gives two equal directions, which add no angle.
  std::vector<std::vector<std::uint32_t>> observers(point_count);
  const std::size_t entries = std::min(track_point.size(), track_image.size());
  for (std::size_t m = 0; m < entries; ++m) {
    if (track_point[m] >= point_count) continue;
    observers[track_point[m]].push_back(track_image[m]);
  }

  // Points with fewer than two usable directions keep false, even for a threshold of 0.
  // vector<bool> packs neighbouring flags together, so threads could not write them independently.
  std::vector<bool> flags(point_count, false);
  std::vector<Vec3> directions;
  for (std::size_t p = 0; p < point_count; ++p) {
    if (observers[p].size() < 2) continue;
    const Vec3 x{positions[3 * p], positions[3 * p + 1], positions[3 * p + 2]};
    directions.clear();
    for (std::uint32_t j : observers[p]) {
      ORVANE_CHECK(j < image_count, "track image index out of range");
      const Vec3 d{x[0] - centres[j][0], x[1] - centres[j][1], x[2] - centres[j][2]};
      const double len2 = dot(d, d);
      // The negated test drops a NaN length as well as a zero one, where the camera sits on the
      // point and has no direction to it.
      if (!(len2 > 0.0)) continue;
      const double len = std::sqrt(len2);
      directions.push_back({d[0] / len, d[1] / len, d[2] / len});
    }
    if (directions.size() < 2) continue;
    // Tracks the smallest cosine, which belongs to the widest angle, so one acos per point is
    // enough. Starting at 1 means an angle of 0.
    double c = 1.0;
    for (std::size_t a = 0; a < directions.size(); ++a)
      for (std::size_t b = a + 1; b < directions.size(); ++b) {
        const double v = dot(directions[a], directions[b]);
        if (v < c) c = v;  // a NaN product never compares below
      }
    // Rounding can push the product of two unit vectors slightly past ±1, where acos gives NaN and
    // the comparison would be false; the clamp prevents that.
    flags[p] = std::acos(std::clamp(c, -1.0, 1.0)) >= min_angle_rad;
  }
  return flags;
}

}  // namespace orvane_core::geometry::viewing_angle
