#include "orvane_core/analysis/scene_scale/scene_scale.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <map>
#include <numeric>
#include <vector>

#include "orvane_core/spatial/point_cloud.hpp"
#include "orvane_core_base/numeric/chacha12.hpp"
#include "orvane_core_base/numeric/total_order.hpp"

namespace orvane_core::analysis::scene_scale {

using orvane_core_base::numeric::ChaCha12Rng;
using orvane_core_base::numeric::total_order_less;
using reconstruction::Point3D;

namespace {

bool is_finite_point(const Point3D& p) { return p.position_xyzw[3] != 0.0; }

}  // namespace

SceneBounds compute_scene_bounds(std::span<const Point3D> points) {
  std::vector<double> xs, ys, zs;
  for (const Point3D& p : points)
    if (is_finite_point(p)) {
      xs.push_back(p.position_xyzw[0]);
      ys.push_back(p.position_xyzw[1]);
      zs.push_back(p.position_xyzw[2]);
    }
  const std::size_t n = xs.size();
  if (n < 2) return {};
  // The distances below are taken from the unsorted coordinates, so sort copies.
  std::vector<double> sx = xs, sy = ys, sz = zs;
  std::sort(sx.begin(), sx.end(), total_order_less);
  std::sort(sy.begin(), sy.end(), total_order_less);
  std::sort(sz.begin(), sz.end(), total_order_less);
  const std::size_t k = n / 2;
  SceneBounds b;
  b.center = {sx[k], sy[k], sz[k]};
  std::vector<double> d(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double dx = xs[i] - b.center[0], dy = ys[i] - b.center[1], dz = zs[i] - b.center[2];
    d[i] = std::sqrt((dx * dx + dy * dy) + dz * dz);
  }
  std::sort(d.begin(), d.end(), total_order_less);
  const double r = d[4 * n / 5];
  b.radius = r >= 0.1 ? r : 0.1;  // NaN also gives 0.1
  return b;
}

float compute_auto_point_size(std::span<const Point3D> points) {
  constexpr float kFallback = 0.03f;
  std::vector<float> xyz;
  for (const Point3D& p : points)
    if (is_finite_point(p))
      for (int a = 0; a < 3; ++a) xyz.push_back(static_cast<float>(p.position_xyzw[a]));
  const std::size_t n = xyz.size() / 3;
  if (n < 2) return kFallback;
  const spatial::PointCloud<float, 3> cloud(xyz, n);

  std::vector<std::uint32_t> sample(n);
  std::iota(sample.begin(), sample.end(), 0u);
  if (n > kPointSizeSampleCount) {
    // A forward Fisher–Yates shuffle fixes its first entries first, so stopping once the sample is drawn
    // gives the same sample as the whole shuffle.
    ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(kPointSizeSampleSeed);
    for (std::size_t i = 0; i < kPointSizeSampleCount; ++i) {
      const std::size_t j = i + static_cast<std::size_t>(rng.next_below(n - i));
      std::swap(sample[i], sample[j]);
    }
    sample.resize(kPointSizeSampleCount);
  }
  std::vector<float> queries(3 * sample.size());
  for (std::size_t s = 0; s < sample.size(); ++s)
    for (int a = 0; a < 3; ++a) queries[3 * s + a] = xyz[3 * sample[s] + a];
  const std::vector<std::uint32_t> nn = cloud.nearest_k(queries, sample.size(), 2);

  std::vector<float> distances;
  distances.reserve(sample.size());
  for (std::size_t s = 0; s < sample.size(); ++s) {
    const std::uint32_t j = nn[2 * s + 1];
    if (j == spatial::kNoNeighbor) continue;
    const float dx = queries[3 * s] - xyz[3 * j], dy = queries[3 * s + 1] - xyz[3 * j + 1],
                dz = queries[3 * s + 2] - xyz[3 * j + 2];
    const float d2 = (dx * dx + dy * dy) + dz * dz;
    if (d2 > 0.0f) distances.push_back(std::sqrt(d2));
  }
  if (distances.empty()) return kFallback;
  std::sort(distances.begin(), distances.end());
  std::size_t m = distances.size();
  float med = distances[m / 2];
  for (int round = 0; round < 8; ++round) {
    const float limit = 2.0f * med;
    const auto kept = static_cast<std::size_t>(
        std::upper_bound(distances.begin(), distances.begin() + static_cast<std::ptrdiff_t>(m), limit) -
        distances.begin());
    if (kept == m) break;
    m = kept;
    med = distances[m / 2];
  }
  return med * 1.1f;
}

std::optional<float> compute_camera_nn_scale(std::span<const reconstruction::ZuvoImage> images) {
  if (images.size() < 2) return std::nullopt;
  // Equal centres share one entry, compared by the bits of their single-precision coordinates.
  std::map<std::array<std::uint32_t, 3>, std::uint32_t> entry_of;
  std::vector<float> distinct;
  std::vector<std::uint32_t> entry(images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    const auto c = images[i].camera_center();
    const std::array<float, 3> f{static_cast<float>(c[0]), static_cast<float>(c[1]),
                                 static_cast<float>(c[2])};
    const std::array<std::uint32_t, 3> bits{std::bit_cast<std::uint32_t>(f[0]),
                                            std::bit_cast<std::uint32_t>(f[1]),
                                            std::bit_cast<std::uint32_t>(f[2])};
    const auto [it, inserted] = entry_of.try_emplace(bits, static_cast<std::uint32_t>(distinct.size() / 3));
    if (inserted) distinct.insert(distinct.end(), f.begin(), f.end());
    entry[i] = it->second;
  }
  const spatial::PointCloud<float, 3> cloud(distinct, distinct.size() / 3);
  const std::vector<float> nn = cloud.nearest_neighbor_distances();
  std::vector<float> kept;
  for (std::uint32_t e : entry) {
    const float d = nn[e];
    if (d > 0.0f && std::isfinite(d)) kept.push_back(d);
  }
  if (kept.empty()) return std::nullopt;
  std::sort(kept.begin(), kept.end());
  return kept[9 * kept.size() / 10];
}

}  // namespace orvane_core::analysis::scene_scale
