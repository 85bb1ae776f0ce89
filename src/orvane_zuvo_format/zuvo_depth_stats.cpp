#include "orvane_zuvo_format/zuvo_depth_stats.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "orvane_zuvo_format/zuvo_layout.hpp"
#include "orvane_zuvo_format/zuvo_text.hpp"

namespace orvane_zuvo_format {
namespace {

std::unexpected<ZuvoError> refuse(std::string sentence) {
  return std::unexpected(ZuvoError::invalid_format(std::move(sentence)));
}

bool has_cols(const NdArray<double>& a, std::size_t cols) {
  return a.shape.size() == 2 && a.shape[1] == cols && a.consistent();
}

struct Pose {
  std::array<double, 3> centre;
  std::array<double, 3> axis;  // third row of R: the camera's viewing axis
};

Pose pose_of(const double* q, const double* t) {
  double w = q[0], x = q[1], y = q[2], z = q[3];
  const double len = std::sqrt(w * w + x * x + y * y + z * z);
  w /= len;
  x /= len;
  y /= len;
  z /= len;
  const double r00 = w * w + x * x - y * y - z * z, r01 = 2 * (x * y - w * z), r02 = 2 * (x * z + w * y);
  const double r10 = 2 * (x * y + w * z), r11 = w * w - x * x + y * y - z * z, r12 = 2 * (y * z - w * x);
  const double r20 = 2 * (x * z - w * y), r21 = 2 * (y * z + w * x), r22 = w * w - x * x - y * y + z * z;
  Pose p;
  // c = -R^T t
  p.centre = {-(r00 * t[0] + r10 * t[1] + r20 * t[2]), -(r01 * t[0] + r11 * t[1] + r21 * t[2]),
              -(r02 * t[0] + r12 * t[1] + r22 * t[2])};
  p.axis = {r20, r21, r22};
  return p;
}

}  // namespace

std::expected<DepthStatsResult, ZuvoError> compute_depth_statistics(
    const NdArray<double>& quaternions_wxyz, const NdArray<double>& translations_xyz,
    const NdArray<double>& positions_xyzw, std::span<const std::uint32_t> image_indexes,
    std::span<const std::uint32_t> point_indexes) {
  const std::size_t n = quaternions_wxyz.rows();
  const std::size_t p = positions_xyzw.rows();
  if (!has_cols(quaternions_wxyz, 4)) {
    return refuse(fmt::format("quaternions_wxyz shape {} doesn't match expected ({}, 4)",
                              format_shape(quaternions_wxyz.shape), n));
  }
  if (!(has_cols(translations_xyz, 3) && translations_xyz.rows() == n)) {
    return refuse(fmt::format("translations_xyz shape {} doesn't match expected ({}, 3)",
                              format_shape(translations_xyz.shape), n));
  }
  if (!has_cols(positions_xyzw, 4)) {
    return refuse(fmt::format("positions_xyzw shape {} doesn't match expected ({}, 4)",
                              format_shape(positions_xyzw.shape), p));
  }
  const std::size_t m = image_indexes.size();
  if (point_indexes.size() < m) {
    return refuse(
        fmt::format("point_indexes len {} is shorter than image_indexes len {}", point_indexes.size(), m));
  }

  DepthStatsResult out;
  out.statistics.num_histogram_buckets = kDepthHistogramBuckets;
  out.statistics.images.resize(n);
  out.histogram_counts = NdArray<std::uint32_t>::zeros({n, kDepthHistogramBuckets});
  out.normals = NdArray<float>::zeros({p, 3});
  if (n == 0 || p == 0) return out;

  for (std::size_t k = 0; k < m; ++k) {
    if (image_indexes[k] >= n) {
      return refuse(fmt::format("image_indexes row {} = {} is past the {} images", k, image_indexes[k], n));
    }
    if (point_indexes[k] >= p) {
      return refuse(fmt::format("point_indexes row {} = {} is past the {} points", k, point_indexes[k], p));
    }
  }

  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<std::array<double, 3>> position(p);
  std::vector<bool> at_infinity(p);
  const double* pos = positions_xyzw.values.data();
  for (std::size_t i = 0; i < p; ++i) {
    const double w = pos[4 * i + 3];
    if (w == 0.0) {
      at_infinity[i] = true;
      position[i] = {nan, nan, nan};
    } else {
      position[i] = {pos[4 * i] / w, pos[4 * i + 1] / w, pos[4 * i + 2] / w};
    }
  }
  std::vector<Pose> poses(n);
  for (std::size_t i = 0; i < n; ++i) {
    poses[i] = pose_of(&quaternions_wxyz.values[4 * i], &translations_xyz.values[3 * i]);
  }

  std::vector<std::array<double, 3>> sums(p, {0.0, 0.0, 0.0});
  for (std::size_t k = 0; k < m; ++k) {
    const auto& c = poses[image_indexes[k]].centre;
    const auto& x = position[point_indexes[k]];
    auto& s = sums[point_indexes[k]];
    for (int a = 0; a < 3; ++a) s[a] += c[a] - x[a];
  }
  for (std::size_t i = 0; i < p; ++i) {
    const auto& s = sums[i];
    const double len = std::sqrt(s[0] * s[0] + s[1] * s[1] + s[2] * s[2]);
    if (len > 1e-10 && std::isfinite(len)) {
      for (int a = 0; a < 3; ++a) out.normals.values[3 * i + a] = static_cast<float>(s[a] / len);
    }
  }

  // Distinct points of each image, in first-observation order: bucket the observations by image,
  // then drop repeats with a per-point stamp.
  std::vector<std::size_t> start(n + 1, 0);
  for (std::size_t k = 0; k < m; ++k) ++start[image_indexes[k] + 1];
  for (std::size_t i = 0; i < n; ++i) start[i + 1] += start[i];
  std::vector<std::uint32_t> by_image(m);
  {
    std::vector<std::size_t> fill(start.begin(), start.end() - 1);
    for (std::size_t k = 0; k < m; ++k) by_image[fill[image_indexes[k]]++] = point_indexes[k];
  }
  std::vector<std::size_t> stamp(p, SIZE_MAX);
  std::vector<double> depths;
  for (std::size_t i = 0; i < n; ++i) {
    const Pose& pose = poses[i];
    std::uint32_t infinity_count = 0;
    depths.clear();
    for (std::size_t k = start[i]; k < start[i + 1]; ++k) {
      const std::uint32_t pt = by_image[k];
      if (stamp[pt] == i) continue;
      stamp[pt] = i;
      if (at_infinity[pt]) {
        ++infinity_count;
        continue;
      }
      const auto& x = position[pt];
      const double z = pose.axis[0] * (x[0] - pose.centre[0]) + pose.axis[1] * (x[1] - pose.centre[1]) +
                       pose.axis[2] * (x[2] - pose.centre[2]);
      if (z < 0.0) depths.push_back(-z);
    }
    ImageDepthStats& record = out.statistics.images[i];
    record.observed.infinity_count = infinity_count;
    if (depths.empty()) continue;
    std::sort(depths.begin(), depths.end());
    const std::size_t l = depths.size();
    const double lo = depths.front(), hi = depths.back();
    const double median = (l % 2 == 1) ? depths[l / 2] : (depths[l / 2 - 1] + depths[l / 2]) * 0.5;
    double sum = 0.0;
    for (double d : depths) sum += d;
    if (lo < hi) {
      std::uint32_t* row = &out.histogram_counts.values[i * kDepthHistogramBuckets];
      for (double d : depths) {
        const double f = std::floor((d - lo) / (hi - lo) * kDepthHistogramBuckets);
        const std::uint32_t bucket = !(f > 0.0)
                                         ? 0u
                                         : (f >= kDepthHistogramBuckets - 1 ? kDepthHistogramBuckets - 1
                                                                            : static_cast<std::uint32_t>(f));
        ++row[bucket];
      }
    }
    record.histogram_min_z = lo;
    record.histogram_max_z = hi;
    record.observed.count = static_cast<std::uint32_t>(l);
    record.observed.min_z = lo;
    record.observed.max_z = hi;
    record.observed.median_z = median;
    record.observed.mean_z = sum / static_cast<double>(l);
  }
  return out;
}

}  // namespace orvane_zuvo_format
