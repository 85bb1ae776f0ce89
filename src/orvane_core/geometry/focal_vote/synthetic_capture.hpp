/*
 * Builds feature tracks with a known focal length, lens and camera motion. make_capture first
 * fixes a pose per image, then draws points and projects each into every image, storing the
 * visible observations as one cluster per point. A single random stream, seeded from the spec,
 * supplies both points and noise, so adding, removing or reordering a draw changes everything
 * after it.
 */
#pragma once

// Synthetic single-camera captures for the focal-vote tests: cluster tracks of random points seen by
// cameras that translate or only rotate, projected with a pinhole or an equidistant fisheye.

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "orvane_core/geometry/test_scene.hpp"

namespace orvane_core::geometry::focal_vote::test {

struct Capture {
  // Offsets into the two member lists: cluster p owns the range from entry p up to entry p + 1.
  // The leading 0 makes this hold for the first cluster, and the list ends up with points + 1
  // entries.
  std::vector<std::uint32_t> cluster_starts{0};
  std::vector<std::uint32_t> member_images;
  std::vector<std::array<float, 2>> member_positions;
  std::uint32_t width = 0, height = 0;
};

enum class Motion { Translating, Rotating };
enum class Lens { Pinhole, Fisheye };

struct CaptureSpec {
  std::uint32_t images = 12;
  std::uint32_t points = 600;
  double focal = 1000.0;
  std::uint32_t width = 1600, height = 1200;
  Motion motion = Motion::Translating;
  Lens lens = Lens::Pinhole;
  // Half-width of the uniform noise on each axis, not a standard deviation.
  double noise_px = 0.3;
  std::uint64_t seed = 7;
};

// Pixel axes: x right, y down, the camera looking along +z.
inline Capture make_capture(const CaptureSpec& s) {
  orvane_core::geometry::test::Stream rng(s.seed);
  struct Cam {
    std::array<std::array<double, 3>, 3> r;
    std::array<double, 3> c;
  };
  std::vector<Cam> cams;
  for (std::uint32_t i = 0; i < s.images; ++i) {
    const double t = static_cast<double>(i);
    // Rotating pans steadily by 0.09 rad per image, 0.99 rad by the last of 12; Translating only
    // wobbles by up to 0.03 rad.
    const double yaw = s.motion == Motion::Rotating ? 0.09 * t : 0.03 * std::sin(0.7 * t);
    const double pitch = s.motion == Motion::Rotating ? 0.04 * std::sin(t) : 0.05 * std::cos(1.3 * t);
    const double cy = std::cos(yaw), sy = std::sin(yaw), cp = std::cos(pitch), sp = std::sin(pitch);
    // R = Rx(pitch)·Ry(yaw), world to camera.
    Cam c{{{{cy, 0, -sy}, {sp * sy, cp, sp * cy}, {cp * sy, -sp, cp * cy}}}, {0, 0, 0}};
    // The centres advance 0.6 per image along x, from −3.6 to 3.0 for 12 images. Rotating cameras
    // all stay at the origin, so their views have no parallax.
    if (s.motion == Motion::Translating) c.c = {0.6 * t - 0.3 * s.images, 0.25 * std::sin(t), 0.3 * std::cos(0.5 * t)};
    cams.push_back(c);
  }
  const double cx = 0.5 * s.width, cyp = 0.5 * s.height;
  Capture cap;
  cap.width = s.width;
  cap.height = s.height;
  for (std::uint32_t p = 0; p < s.points; ++p) {
    std::array<double, 3> x;
    if (s.motion == Motion::Rotating) {
      // The range grows with the pan, so the last cameras still have points on both sides of their
      // axis: up to 2.08 rad for 12 images.
      const double az = rng.uniform(-0.9, 1.0 + 0.09 * s.images);
      const double el = rng.uniform(-0.5, 0.5);
      const double d = rng.uniform(20, 60);
      x = {d * std::sin(az) * std::cos(el), d * std::sin(el), d * std::cos(az) * std::cos(el)};
    } else {
      x = {rng.uniform(-0.4 * s.images - 4, 0.4 * s.images + 4), rng.uniform(-4, 4), rng.uniform(6, 16)};
    }
    for (std::uint32_t i = 0; i < s.images; ++i) {
      const Cam& c = cams[i];
      const std::array<double, 3> d{x[0] - c.c[0], x[1] - c.c[1], x[2] - c.c[2]};
      std::array<double, 3> q{};
      for (int k = 0; k < 3; ++k) q[k] = c.r[k][0] * d[0] + c.r[k][1] * d[1] + c.r[k][2] * d[2];
      // Drops points behind or almost beside the camera, which also keeps the pinhole division
      // away from zero.
      if (q[2] <= 0.1) continue;
      double u, v;
      if (s.lens == Lens::Pinhole) {
        u = cx + s.focal * q[0] / q[2];
        v = cyp + s.focal * q[1] / q[2];
      } else {
        const double rho = std::hypot(q[0], q[1]);
        const double theta = std::atan2(rho, q[2]);
        // Equidistant model: the image radius is focal·theta, about 785 px at 45° for a focal of
        // 1000, where the pinhole gives 1000. On the axis theta/rho would be 0/0, and any finite k
        // gives the image centre.
        const double k = rho > 0 ? s.focal * theta / rho : s.focal;
        u = cx + k * q[0];
        v = cyp + k * q[1];
      }
      // Drawn before the bounds test, so an observation outside the image still uses up two draws,
      // while one dropped for its depth uses none.
      u += rng.uniform(-s.noise_px, s.noise_px);
      v += rng.uniform(-s.noise_px, s.noise_px);
      if (u < 0 || v < 0 || u >= s.width || v >= s.height) continue;
      cap.member_images.push_back(i);
      cap.member_positions.push_back({static_cast<float>(u), static_cast<float>(v)});
    }
    // Pushed even when no image saw the point, so a cluster may be empty and its index remains the
    // point's index.
    cap.cluster_starts.push_back(static_cast<std::uint32_t>(cap.member_images.size()));
  }
  return cap;
}

}  // namespace orvane_core::geometry::focal_vote::test
