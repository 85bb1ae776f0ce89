/*
 * Generates points on the unit sphere and spreads them evenly. Random directions come from
 * normalised Gaussian triples; each relaxation pass then indexes the current points, sums the
 * repulsion from neighbours within a cutoff and moves each point a fixed distance along the
 * surface. A pass reads one buffer and writes another, so the points can be processed in parallel.
 */
#include "orvane_core/spatial/sphere_points.hpp"

#include <tbb/parallel_for.h>

#include <cmath>
#include <random>

#include "orvane_core/spatial/point_cloud.hpp"
#include "orvane_core_base/numeric/chacha12.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::spatial::sphere_points {

namespace {

using orvane_core_base::numeric::ChaCha12Rng;

// Three independent normal values have no preferred direction, so scaling the triple to length 1
// gives a uniform point on the sphere.
template <class Rng>
std::vector<float> draw(std::size_t n, Rng& rng) {
  std::vector<float> out;
  out.reserve(3 * n);
  // Created for each call because a distribution may carry a value over between draws.
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (std::size_t i = 0; i < n; ++i) {
    for (;;) {
      const float x = normal(rng);
      const float y = normal(rng);
      const float z = normal(rng);
      const float r2 = x * x + y * y + z * z;
      // Too short a vector cannot be scaled reliably, so all three values are drawn again. The
      // negated test also rejects NaN.
      if (!(r2 > 1e-30f)) continue;
      const float k = 1.0f / std::sqrt(r2);
      out.push_back(x * k);
      out.push_back(y * k);
      out.push_back(z * k);
      break;
    }
  }
  return out;
}

// Each thread seeds its own generator on first use and continues its stream in later calls, so no
// lock is needed.
ChaCha12Rng& thread_generator() {
  thread_local ChaCha12Rng rng = [] {
    std::random_device dev;
    const std::uint64_t seed = (static_cast<std::uint64_t>(dev()) << 32) ^ dev();
    return ChaCha12Rng::seed_from_u64(seed);
  }();
  return rng;
}

}  // namespace

std::vector<float> random_sphere_points(std::size_t n, std::optional<std::uint64_t> seed) {
  if (seed) {
    // A new generator per call makes the result depend only on the seed and n; a smaller n yields
    // the first points of a larger one.
    ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(*seed);
    return draw(n, rng);
  }
  return draw(n, thread_generator());
}

// Expects points of unit length. A cancel is noticed between passes, so `points` then holds the
// result of the last full pass.
std::expected<void, orvane_progress::Cancelled> relax_sphere_points(std::vector<float>& points,
                                                                    const SphereRelaxParams& params,
                                                                    const orvane_progress::Progress& progress) {
  ORVANE_CHECK(points.size() % 3 == 0, "points must be a flat array of 3D coords");
  if (points.size() < 6) return {};
  const std::size_t n = points.size() / 3;
  // Shrinks with the square root of n, so four times the points halve the cutoff and the step.
  const float spacing = std::sqrt(12.566371f / static_cast<float>(n));
  const float cutoff = params.cutoff_multiplier * spacing;
  const float h = params.step_size * spacing;
  std::vector<float> next(3 * n, 0.0f);
  for (std::uint32_t pass = 0; pass < params.iterations; ++pass) {
    if (auto stop = progress.check_cancel(); !stop) return stop;
    // Rebuilt in each pass because the cloud holds a copy of positions that have since moved.
    const spatial::PointCloud<float, 3> cloud(points, n);
    const auto hits = cloud.within_radius(points, n, cutoff);
    tbb::parallel_for(std::size_t{0}, n, [&](std::size_t i) {
      const float px = points[3 * i], py = points[3 * i + 1], pz = points[3 * i + 2];
      float fx = 0.0f, fy = 0.0f, fz = 0.0f;
      for (std::uint32_t e = hits.offsets[i]; e < hits.offsets[i + 1]; ++e) {
        const std::uint32_t j = hits.indices[e];
        if (j == i) continue;
        const float dx = px - points[3 * std::size_t{j}];
        const float dy = py - points[3 * std::size_t{j} + 1];
        const float dz = pz - points[3 * std::size_t{j} + 2];
        const float q = dx * dx + dy * dy + dz * dz;
        // Nearly coincident points have no usable direction, and their weight would blow up.
        if (q < 1e-12f) continue;
        // The offset has length d, so a weight of 1/d³ gives a push of 1/d². At d = 0.5 the weight
        // is 8 and the push 4.
        const float w = 1.0f / (std::sqrt(q) * q);
        fx += dx * w;
        fy += dy * w;
        fz += dz * w;
      }
      // Removing the part along the point's own position leaves the push tangent to the sphere,
      // which relies on unit length.
      const float radial = fx * px + fy * py + fz * pz;
      const float tx = fx - radial * px, ty = fy - radial * py, tz = fz - radial * pz;
      const float l = std::sqrt(tx * tx + ty * ty + tz * tz);
      float* out = &next[3 * i];
      // Without neighbours or with balanced pushes the point stays. It must still be written,
      // since `next` replaces all points.
      if (l < 1e-10f) {
        out[0] = px;
        out[1] = py;
        out[2] = pz;
        return;
      }
      // The force sets only the direction; the step length is h for any strength.
      const float s = h / l;
      const float qx = px + tx * s, qy = py + ty * s, qz = pz + tz * s;
      // A tangent step ends outside the sphere, so the point is scaled back to length 1.
      const float len = std::sqrt(qx * qx + qy * qy + qz * qz);
      out[0] = qx / len;
      out[1] = qy / len;
      out[2] = qz / len;
    });
    points = next;
  }
  return {};
}

std::expected<std::vector<float>, orvane_progress::Cancelled> evenly_distributed_sphere_points(
    std::size_t n, const SphereRelaxParams& params, const orvane_progress::Progress& progress) {
  std::vector<float> points = random_sphere_points(n, params.seed);
  // On a cancel the partly relaxed points are dropped and the caller gets just the error.
  if (auto relaxed = relax_sphere_points(points, params, progress); !relaxed)
    return std::unexpected(relaxed.error());
  return points;
}

}  // namespace orvane_core::spatial::sphere_points
