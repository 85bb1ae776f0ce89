/*
 * Finds how far a point may slide along one pixel's ray before its projection into another
 * sighting's camera drifts too many pixels from that sighting. RayError measures that drift at a
 * given distance, and distance_range probes it by halving and doubling outward from a known
 * distance, then refines each crossing by bisection. Camera centres are compared separately to
 * give the scale of the scene.
 */
#include "orvane_core/bench/nearby/range.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "orvane_core_base/numeric/constants.hpp"

namespace orvane_core::bench::nearby {

namespace g = orvane_core_base::geometry;

namespace {

using orvane_core_base::numeric::kInf;
// Halvings and doublings searched for each end, and bisection steps between the last two.
constexpr int kSteps = 40;
// Ten halvings of the log interval between d and 2d leave a factor of 2^(1/1024), so an end is
// placed to about 0.07 %.
constexpr int kBisections = 10;
// Where the near search starts halving for a point at infinity.
constexpr double kInfiniteStart = 1e7;

double pixel_distance(const Vec2& a, const Vec2& b) { return std::hypot(a[0] - b[0], a[1] - b[1]); }

// The last distance between inside and outside (in log distance) whose error is within tol.
double bisect(const RayError& error, double inside, double outside, double tol) {
  // Keeps a on the inside and b on the outside, so returning a errs towards the narrower range.
  // The geometric mean halves the ratio evenly: between 1 and 2 the first probe is 1.414.
  double a = inside, b = outside;
  for (int i = 0; i < kBisections; ++i) {
    const double m = std::sqrt(a * b);
    if (error.at(m) <= tol)
      a = m;
    else
      b = m;
  }
  return a;
}

}  // namespace

std::string DistanceRangeError::message() const {
  return fmt::format("image {} is not one of the reconstruction's {} images", image, image_count);
}

double RayError::at(double x) const {
  if (others_.empty()) return 0.0;
  const bool infinite = std::isinf(x);
  const Vec3 p = infinite ? direction_ : g::vec_ops::operator+(origin_, g::vec_ops::operator*(x, direction_));
  double worst = 0.0;
  for (const Other& o : others_) {
    // Weight 0 projects a pure direction, which the camera's position cannot shift; weight 1
    // projects an ordinary point.
    const auto q = o.camera.project_homogeneous(p, infinite ? 0.0 : 1.0);
    if (!q) return kInf;
    const double e = pixel_distance(o.sighting.pixel, *q);
    if (e > worst) worst = e;
  }
  return worst;
}

double RayError::at_infinity(bool& unseen) const {
  unseen = false;
  double worst = 0.0;
  for (const Other& o : others_) {
    const auto q = o.camera.project_homogeneous(direction_, 0.0);
    if (!q) {
      unseen = true;
      worst = kInf;
      // An infinite worst survives the remaining cameras, since no later error exceeds it.
      continue;
    }
    const double e = pixel_distance(o.sighting.pixel, *q);
    if (e > worst) worst = e;
  }
  return worst;
}

std::expected<std::pair<double, double>, DistanceRangeError> distance_range(
    std::span<const ProjectedImage> images, std::uint32_t image, const Vec2& pixel,
    std::span<const Sighting> sightings, double distance, double tolerance_px) {
  if (image >= images.size()) return std::unexpected(DistanceRangeError{images.size(), image});
  std::vector<RayError::Other> others;
  for (const Sighting& s : sightings) {
    // Skipped before its error could count, because the ray passes through the queried pixel by
    // construction.
    if (s.image == image) continue;
    if (s.image >= images.size()) return std::unexpected(DistanceRangeError{images.size(), s.image});
    others.push_back({s, ViewCamera(images[s.image])});
  }
  const ViewCamera queried(images[image]);
  const Vec3 r = queried.ray(pixel);
  const double n = g::norm(r);
  const RayError error(std::move(others), queried.centre, {r[0] / n, r[1] / n, r[2] / n});

  const double e0 = error.at(distance);
  // The starting distance must itself pass, or the searches would have no inside end: an error of
  // 2.3 with 1 asked gives 2.8.
  const double widened = e0 + 0.5;
  const double tol = widened > tolerance_px ? widened : tolerance_px;

  double near = 0.0;
  const double start = std::isfinite(distance) ? distance : kInfiniteStart;
  // From 8 the probes are 4, 2, 1 and so on; if 1 is the first to fail, the end lies between 1 and
  // 2. Should none fail, near stays 0.
  for (int k = 1; k <= kSteps; ++k) {
    const double t = start / std::ldexp(1.0, k);
    if (error.at(t) > tol) {
      near = bisect(error, 2.0 * t, t, tol);
      break;
    }
  }

  double far = kInf;
  if (!std::isinf(distance) && !error.empty()) {
    bool unseen = false;
    const double at_inf = error.at_infinity(unseen);
    // When the direction itself is within tolerance, far stays open and no doubling is tried.
    if (!(unseen && tol == kInf) && !(at_inf <= tol)) {
      for (int k = 1; k <= kSteps; ++k) {
        const double t = std::ldexp(1.0, k) * distance;
        if (error.at(t) > tol) {
          far = bisect(error, 0.5 * t, t, tol);
          break;
        }
      }
    }
  }
  return std::make_pair(near, far);
}

double camera_spread(std::span<const ProjectedImage> images) {
  std::vector<Vec3> centres;
  centres.reserve(images.size());
  for (const ProjectedImage& p : images) centres.push_back(p.cam_from_world.inverse_translation_origin());
  double widest = 0.0;
  for (std::size_t i = 0; i < centres.size(); ++i)
    for (std::size_t j = i + 1; j < centres.size(); ++j) {
      const double d = g::norm(g::vec_ops::operator-(centres[i], centres[j]));
      if (d > widest) widest = d;
    }
  return widest;
}

}  // namespace orvane_core::bench::nearby
