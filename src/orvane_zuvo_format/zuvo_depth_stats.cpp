#include "orvane_zuvo_format/zuvo_depth_stats.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include "orvane_archive_io/fresh_pages.hpp"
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

// Insertion sort for the few values of one bucket.
void insertion_sort(double* v, std::size_t l) {
  for (std::size_t j = 1; j < l; ++j) {
    const double x = v[j];
    std::size_t k = j;
    for (; k > 0 && v[k - 1] > x; --k) v[k] = v[k - 1];
    v[k] = x;
  }
}

struct SortScratch {
  std::vector<double> values;
  std::vector<std::uint32_t> starts;
};

// Positive, non-NaN doubles (+inf included) in ascending order, sorted in place or into the scratch
// (their order is then left as it was). Their bit patterns order as unsigned
// integers: one distribution pass into about l/2 buckets spanning the patterns from the least to the
// greatest, then each bucket on its own (a few values each where the depths spread evenly; std::sort
// for a crowded one).
std::span<const double> sort_positive(std::span<double> values, SortScratch& scratch) {
  const std::size_t l = values.size();
  if (l < 256 || l > UINT32_MAX) {
    std::sort(values.begin(), values.end());
    return values;
  }
  std::uint64_t lo = ~std::uint64_t{0}, hi = 0;
  for (double v : values) {
    const auto bits = std::bit_cast<std::uint64_t>(v);
    lo = std::min(lo, bits);
    hi = std::max(hi, bits);
  }
  if (lo == hi) return values;  // all equal
  const int bucket_bits = std::clamp(static_cast<int>(std::bit_width(l)) - 1, 8, 16);
  const int shift = std::max(0, static_cast<int>(std::bit_width(hi - lo)) - bucket_bits);
  const std::size_t buckets = ((hi - lo) >> shift) + 1;
  auto& start = scratch.starts;
  start.assign(buckets + 1, 0);
  for (double v : values) ++start[((std::bit_cast<std::uint64_t>(v) - lo) >> shift) + 1];
  for (std::size_t d = 0; d < buckets; ++d) start[d + 1] += start[d];
  if (scratch.values.size() < l) scratch.values.resize(l);
  double* tmp = scratch.values.data();
  // `start` shifted one bucket on serves as the insertion points, and ends as the bucket ends.
  for (double v : values) tmp[start[(std::bit_cast<std::uint64_t>(v) - lo) >> shift]++] = v;
  double* out = tmp;
  if (shift == 0) return {tmp, l};  // a bucket holds one pattern
  std::size_t b = 0;
  for (std::size_t d = 0; d < buckets; ++d) {
    const std::size_t e = start[d];
    if (e - b > 16) {
      std::sort(out + b, out + e);
    } else {
      insertion_sort(out + b, e - b);
    }
    b = e;
  }
  return {tmp, l};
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
  std::vector<float> normals;
  orvane_archive_io::size_fresh(normals, p * 3);
  out.normals = NdArray<float>({p, 3}, std::move(normals));
  if (n == 0 || p == 0) return out;

  for (std::size_t k = 0; k < m; ++k) {
    if (image_indexes[k] >= n) {
      return refuse(fmt::format("image_indexes row {} = {} is past the {} images", k, image_indexes[k], n));
    }
    if (point_indexes[k] >= p) {
      return refuse(fmt::format("point_indexes row {} = {} is past the {} points", k, point_indexes[k], p));
    }
  }

  std::vector<Pose> poses(n);
  for (std::size_t i = 0; i < n; ++i) {
    poses[i] = pose_of(&quaternions_wxyz.values[4 * i], &translations_xyz.values[3 * i]);
  }

  // The observations grouped by point, each group in observation order: the input itself when it is
  // already ordered by point (as tracks are stored), otherwise a stable bucketing.
  const auto used_points = point_indexes.first(m);
  const bool by_point = std::is_sorted(used_points.begin(), used_points.end());
  std::vector<std::size_t> group;  // point i's observations are [group[i], group[i + 1]) when not by point
  std::vector<std::uint32_t> grouped_images;
  std::span<const std::uint32_t> images_of = image_indexes.first(m);
  if (!by_point) {
    group.assign(p + 1, 0);
    for (std::size_t k = 0; k < m; ++k) ++group[used_points[k] + 1];
    for (std::size_t i = 0; i < p; ++i) group[i + 1] += group[i];
    grouped_images.resize(m);
    std::vector<std::size_t> fill(group.begin(), group.end() - 1);
    for (std::size_t k = 0; k < m; ++k) grouped_images[fill[point_indexes[k]]++] = image_indexes[k];
    images_of = grouped_images;
  }

  // Each image's depths land in its own slice, sized by its observation count.
  std::vector<std::size_t> slice(n + 1, 0);
  for (std::size_t k = 0; k < m; ++k) ++slice[image_indexes[k] + 1];
  for (std::size_t i = 0; i < n; ++i) slice[i + 1] += slice[i];
  std::vector<std::size_t> filled(slice.begin(), slice.end() - 1);
  const auto depths = orvane_archive_io::make_fresh<double>(m);  // each slot is written before it is read
  std::vector<std::uint32_t> infinity_count(n, 0);
  std::vector<std::size_t> stamp(n, SIZE_MAX);  // the last point counted in each image

  // One pass over the points in storage order: the viewing sum in observation order, then each
  // distinct (image, point) pair's depth.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double* pos = positions_xyzw.values.data();
  const auto visit = [&](std::size_t pt, std::size_t begin, std::size_t end) {
    const double w = pos[4 * pt + 3];
    const bool at_infinity = w == 0.0;
    // x / 1 is x itself: the common unit w skips three divisions.
    const std::array<double, 3> x =
        at_infinity ? std::array<double, 3>{nan, nan, nan}
        : w == 1.0  ? std::array<double, 3>{pos[4 * pt], pos[4 * pt + 1], pos[4 * pt + 2]}
                    : std::array<double, 3>{pos[4 * pt] / w, pos[4 * pt + 1] / w, pos[4 * pt + 2] / w};
    // Three named sums stay in registers.
    double s0 = 0.0, s1 = 0.0, s2 = 0.0;
    for (std::size_t k = begin; k < end; ++k) {
      const auto& c = poses[images_of[k]].centre;
      s0 += c[0] - x[0];
      s1 += c[1] - x[1];
      s2 += c[2] - x[2];
    }
    const double len = std::sqrt(s0 * s0 + s1 * s1 + s2 * s2);
    if (len > 1e-10 && std::isfinite(len)) {
      float* normal = &out.normals.values[3 * pt];
      normal[0] = static_cast<float>(s0 / len);
      normal[1] = static_cast<float>(s1 / len);
      normal[2] = static_cast<float>(s2 / len);
    }
    for (std::size_t k = begin; k < end; ++k) {
      const std::uint32_t i = images_of[k];
      if (stamp[i] == pt) continue;
      stamp[i] = pt;
      if (at_infinity) {
        ++infinity_count[i];
        continue;
      }
      const Pose& pose = poses[i];
      const double z = pose.axis[0] * (x[0] - pose.centre[0]) + pose.axis[1] * (x[1] - pose.centre[1]) +
                       pose.axis[2] * (x[2] - pose.centre[2]);
      if (z < 0.0) depths[filled[i]++] = -z;
    }
  };
  if (by_point) {
    for (std::size_t k = 0; k < m;) {
      const std::size_t begin = k;
      while (k < m && used_points[k] == used_points[begin]) ++k;
      visit(used_points[begin], begin, k);
    }
  } else {
    for (std::size_t pt = 0; pt < p; ++pt) {
      if (group[pt] != group[pt + 1]) visit(pt, group[pt], group[pt + 1]);
    }
  }

  // Every image on its own: the order of the work does not touch the results.
  tbb::enumerable_thread_specific<SortScratch> scratches;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& range) {
    SortScratch& scratch = scratches.local();
    for (std::size_t i = range.begin(); i != range.end(); ++i) {
      ImageDepthStats& record = out.statistics.images[i];
      record.observed.infinity_count = infinity_count[i];
      const std::span<double> unsorted(depths.get() + slice[i], filled[i] - slice[i]);
      if (unsorted.empty()) continue;
      // The mean is the sum in ascending order, so the depths are put in full order.
      const std::span<const double> d = sort_positive(unsorted, scratch);
      const std::size_t l = d.size();
      const double lo = d.front(), hi = d.back();
      const double median = (l % 2 == 1) ? d[l / 2] : (d[l / 2 - 1] + d[l / 2]) * 0.5;
      double sum = 0.0;
      for (double v : d) sum += v;
      if (lo < hi) {
        // A value's bucket never falls as the value rises (each step rounds monotonically), so the
        // sorted depths fall into runs: each bucket's edge is found by bisection.
        const auto bucket_of = [&](double v) {
          const double f = std::floor((v - lo) / (hi - lo) * kDepthHistogramBuckets);
          return !(f > 0.0) ? 0u
                            : (f >= kDepthHistogramBuckets - 1 ? kDepthHistogramBuckets - 1
                                                               : static_cast<std::uint32_t>(f));
        };
        std::uint32_t* row = &out.histogram_counts.values[i * kDepthHistogramBuckets];
        auto from = d.begin();
        while (from != d.end()) {
          const std::uint32_t b = bucket_of(*from);
          const auto to = std::partition_point(from, d.end(), [&](double v) { return bucket_of(v) == b; });
          row[b] += static_cast<std::uint32_t>(to - from);
          from = to;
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
  });
  return out;
}

}  // namespace orvane_zuvo_format
