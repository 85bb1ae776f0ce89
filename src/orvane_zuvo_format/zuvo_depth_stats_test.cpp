/*
 * Checks compute_depth_statistics on small scenes whose answers are known by hand or from a second
 * calculation. A Scene collects poses, homogeneous points and (image, point) observations, and
 * run() packs them into arrays and returns the result. The tests then read the per-image
 * statistics, the flat histogram table with 128 counts per image, and the flat normals with three
 * floats per point.
 */
#include "orvane_zuvo_format/zuvo_depth_stats.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>

namespace orvane_zuvo_format {
namespace {

using V3 = std::array<double, 3>;

// One camera at the origin looking along -Z: a point (0, 0, -d) has depth d.
struct Scene {
  // Scalar first, so this default is the identity rotation. q and t hold one row per image and
  // must grow together, since run() takes the image count from q alone.
  std::vector<double> q = {1, 0, 0, 0};
  std::vector<double> t = {0, 0, 0};
  std::vector<double> positions;
  std::vector<std::uint32_t> images, points;

  void add_point(double x, double y, double z, double w = 1.0) {
    positions.insert(positions.end(), {x, y, z, w});
  }
  void observe(std::uint32_t image, std::uint32_t point) {
    images.push_back(image);
    points.push_back(point);
  }
  DepthStatsResult run() const {
    const std::size_t n = q.size() / 4, p = positions.size() / 4;
    auto r = compute_depth_statistics(NdArray<double>({n, 4}, q), NdArray<double>({n, 3}, t),
                                      NdArray<double>({p, 4}, positions), images, points);
    EXPECT_TRUE(r) << r.error().message();
    return *r;
  }
};

// Lists a bucket once per count, in ascending order, so two depths in bucket 5 give {5, 5} and the
// list length equals the image's total. The table is row-major: image 1 starts at index 128.
std::vector<std::uint32_t> nonzero_buckets(const DepthStatsResult& r, std::size_t image) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t b = 0; b < 128; ++b) {
    const std::uint32_t c = r.histogram_counts.values[image * 128 + b];
    for (std::uint32_t k = 0; k < c; ++k) out.push_back(b);
  }
  return out;
}

TEST(DepthStatistics, MedianMeanAndBuckets) {
  Scene s;
  // With an even count the median is the mean of the two middle depths, (2 + 3) / 2 = 2.5. The odd
  // scene below has a single middle value.
  for (double d : {3.0, 1.0, 4.0, 2.0}) s.add_point(0, 0, -d);
  for (std::uint32_t i = 0; i < 4; ++i) s.observe(0, i);
  const auto r = s.run();
  const auto& o = r.statistics.images[0].observed;
  EXPECT_EQ(r.statistics.num_histogram_buckets, 128u);
  EXPECT_EQ(o.count, 4u);
  EXPECT_EQ(o.min_z, 1.0);
  EXPECT_EQ(o.max_z, 4.0);
  EXPECT_EQ(o.median_z, 2.5);
  EXPECT_EQ(o.mean_z, 2.5);
  EXPECT_EQ(r.statistics.images[0].histogram_min_z, 1.0);
  EXPECT_EQ(r.statistics.images[0].histogram_max_z, 4.0);
  // These fit (d - min) / (max - min) * 128 rounded down and capped at 127: depth 2 gives 42.67,
  // so 42; depth 3 gives 85.33, so 85; depth 4 gives 128, which the cap brings into the last
  // bucket.
  EXPECT_EQ(nonzero_buckets(r, 0), (std::vector<std::uint32_t>{0, 42, 85, 127}));

  Scene odd;
  for (double d : {1.0, 3.0, 5.0}) odd.add_point(0, 0, -d);
  for (std::uint32_t i = 0; i < 3; ++i) odd.observe(0, i);
  const auto r3 = odd.run();
  EXPECT_EQ(r3.statistics.images[0].observed.median_z, 3.0);
  EXPECT_EQ(nonzero_buckets(r3, 0), (std::vector<std::uint32_t>{0, 64, 127}));
}

TEST(DepthStatistics, DegenerateImages) {
  Scene s;
  s.add_point(0, 0, 2);           // behind
  s.add_point(0, 0, 1, 0);        // at infinity
  s.add_point(1, 0, 0);           // in the camera plane: z = 0
  s.add_point(0, 0, -2);          // the one in front
  s.add_point(0, 0, -0.0, -0.0);  // at infinity too (w = -0)
  s.q = {1, 0, 0, 0, 1, 0, 0, 0};
  s.t = {0, 0, 0, 0, 0, 0};
  // Point 1 appears twice yet adds one to infinity_count, so the expected total is 2, from points
  // 1 and 4. Points 0 and 2 add to neither count, as a depth must be strictly positive.
  for (std::uint32_t p : {0u, 1u, 2u, 1u, 4u}) s.observe(0, p);
  s.observe(1, 3);
  s.observe(1, 3);  // the same point twice counts once
  const auto r = s.run();
  const auto& empty = r.statistics.images[0];
  EXPECT_EQ(empty.observed.count, 0u);
  EXPECT_EQ(empty.observed.infinity_count, 2u);
  // Tests presence, not value: with no depth in front there is no minimum, median or histogram
  // range, and a stored 0.0 would fail here too.
  EXPECT_FALSE(empty.observed.min_z || empty.observed.max_z || empty.observed.median_z ||
               empty.observed.mean_z || empty.histogram_min_z || empty.histogram_max_z);
  EXPECT_TRUE(nonzero_buckets(r, 0).empty());
  const auto& one = r.statistics.images[1].observed;
  EXPECT_EQ(one.count, 1u);
  EXPECT_EQ(one.min_z, 2.0);
  EXPECT_EQ(one.max_z, 2.0);
  EXPECT_EQ(one.median_z, 2.0);
  EXPECT_EQ(one.mean_z, 2.0);
  // A lone depth makes minimum and maximum equal, so the range has zero width and nothing is
  // binned although count is 1.
  EXPECT_TRUE(nonzero_buckets(r, 1).empty());
}

TEST(DepthStatistics, EmptyInputs) {
  Scene s;  // one image, no points
  const auto r = s.run();
  ASSERT_EQ(r.statistics.images.size(), 1u);
  EXPECT_EQ(r.statistics.images[0], ImageDepthStats{});
  EXPECT_EQ(r.histogram_counts.shape, (std::vector<std::size_t>{1, 128}));
  EXPECT_EQ(r.normals.shape, (std::vector<std::size_t>{0, 3}));
}

TEST(DepthStatistics, Normals) {
  Scene s;
  s.q = {1, 0, 0, 0, 1, 0, 0, 0};
  s.t = {0, 0, -4, 0, 0, 4};  // centres (0, 0, 4) and (0, 0, -4)
  s.add_point(0, 0, 0);
  s.add_point(3, 0, 0);
  s.add_point(5, 5, 5);
  s.observe(0, 0);
  s.observe(1, 0);  // opposite sides at equal distances: zero sum
  s.observe(0, 1);
  const auto r = s.run();
  EXPECT_EQ(std::vector<float>(r.normals.values.begin(), r.normals.values.begin() + 3),
            (std::vector<float>{0, 0, 0}));
  // Point 1 is at (3, 0, 0) and its only camera at (0, 0, 4): the offset (-3, 0, 4) has length 5,
  // giving the unit vector (-0.6, 0, 0.8) towards the camera.
  EXPECT_FLOAT_EQ(r.normals.values[3], -0.6f);
  EXPECT_FLOAT_EQ(r.normals.values[4], 0.0f);
  EXPECT_FLOAT_EQ(r.normals.values[5], 0.8f);
  // Point 2 has no observation and stays zero. Comparing through end() also pins the array at nine
  // floats.
  EXPECT_EQ(std::vector<float>(r.normals.values.begin() + 6, r.normals.values.end()),
            (std::vector<float>{0, 0, 0}));
}

// Hamilton product rotation, independent of the matrix form used inside.
V3 rotate(const double* q, const V3& v) {
  const double w = q[0], x = q[1], y = q[2], z = q[3];
  // Dividing by the length lets a non-zero quaternion of any size stand for a rotation: (1, 0, 0,
  // 1) turns (1, 0, 0) into (0, 1, 0), a quarter turn about Z.
  const double n = std::sqrt(w * w + x * x + y * y + z * z);
  const double a = w / n, b = x / n, c = y / n, d = z / n;
  // q * (0, v)
  const double pw = -b * v[0] - c * v[1] - d * v[2];
  const double px = a * v[0] + c * v[2] - d * v[1];
  const double py = a * v[1] + d * v[0] - b * v[2];
  const double pz = a * v[2] + b * v[1] - c * v[0];
  // (q * v) * conj(q)
  return {-pw * b + px * a - py * d + pz * c, -pw * c + py * a - pz * b + px * d,
          -pw * d + pz * a - px * c + py * b};
}

TEST(DepthStatistics, RandomPosesAgreeWithCameraFrameDepths) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(-1, 1);
  Scene s;
  s.q.clear();
  s.t.clear();
  const std::size_t n = 4, p = 30;
  for (std::size_t i = 0; i < n; ++i) {
    const double scale = 0.5 + (i + 1);  // not unit length on purpose
    for (int k = 0; k < 4; ++k) s.q.push_back(u(rng) * scale);
    for (int k = 0; k < 3; ++k) s.t.push_back(u(rng) * 3);
  }
  for (std::size_t j = 0; j < p; ++j)
    s.add_point(u(rng) * 10, u(rng) * 10, u(rng) * 10, j % 7 == 0 ? 0.0 : 2.0);
  // Each (image, point) pair occurs at most once, so the reference loop below needs no duplicate
  // handling. Each image skips one point in three, leaving 20 of the 30.
  for (std::size_t j = 0; j < p; ++j) {
    for (std::uint32_t i = 0; i < n; ++i) {
      if ((j + i) % 3 != 0) s.observe(i, static_cast<std::uint32_t>(j));
    }
  }
  const auto r = s.run();
  for (std::uint32_t i = 0; i < n; ++i) {
    std::vector<double> depths;
    std::uint32_t infinity = 0;
    for (std::size_t k = 0; k < s.images.size(); ++k) {
      if (s.images[k] != i) continue;
      const double* x = &s.positions[4 * s.points[k]];
      if (x[3] == 0.0) {
        ++infinity;
        continue;
      }
      const V3 cam = rotate(&s.q[4 * i], V3{x[0] / x[3], x[1] / x[3], x[2] / x[3]});
      const double z = cam[2] + s.t[3 * i + 2];
      if (z < 0) depths.push_back(-z);
    }
    std::sort(depths.begin(), depths.end());
    const auto& o = r.statistics.images[i].observed;
    EXPECT_EQ(o.infinity_count, infinity);
    ASSERT_EQ(o.count, depths.size());
    // front() and back() below need at least one element, so stop here if a pose sees nothing.
    ASSERT_FALSE(depths.empty());
    EXPECT_NEAR(*o.min_z, depths.front(), 1e-9);
    EXPECT_NEAR(*o.max_z, depths.back(), 1e-9);
    double mean = 0;
    for (double d : depths) mean += d;
    EXPECT_NEAR(*o.mean_z, mean / depths.size(), 1e-9);
    std::uint32_t total = 0;
    for (std::uint32_t b = 0; b < 128; ++b) total += r.histogram_counts.values[i * 128 + b];
    // The buckets must add up to the full count, including the largest depth, which sits on the
    // upper edge of the range.
    EXPECT_EQ(total, depths.size());
  }
}

TEST(DepthStatistics, UnitAndScaledQuaternionsAgree) {
  Scene a, b;
  a.q = {0.5, 0.5, 0.5, 0.5};
  // Length 4, so normalising divides by a power of two and gives exactly 0.5 each, which lets the
  // results be compared with no tolerance. The rotation sends world y to camera z, so the depths
  // are 2.8 and 1.
  b.q = {2, 2, 2, 2};
  a.t = b.t = {0.1, 0.2, -3};
  for (Scene* s : {&a, &b}) {
    s->add_point(0.3, 0.2, 0.1);
    s->add_point(-1, 2, 0.5);
    s->observe(0, 0);
    s->observe(0, 1);
  }
  const auto ra = a.run(), rb = b.run();
  EXPECT_EQ(ra.statistics, rb.statistics);
  EXPECT_EQ(ra.normals, rb.normals);
}

TEST(DepthStatistics, Refusals) {
  const auto q = NdArray<double>({1, 4}, {1, 0, 0, 0});
  const auto t = NdArray<double>({1, 3}, {0, 0, 0});
  const auto x = NdArray<double>({1, 4}, {0, 0, -1, 1});
  const std::vector<std::uint32_t> zero = {0}, one = {1};
  const auto msg = [](const auto& r) { return r ? std::string("ok") : r.error().message(); };
  EXPECT_EQ(msg(compute_depth_statistics(NdArray<double>::zeros({1, 3}), t, x, zero, zero)),
            "Invalid format: quaternions_wxyz shape [1, 3] doesn't match expected (1, 4)");
  // The quaternion array sets the image count, so two translation rows are the ones refused.
  EXPECT_EQ(msg(compute_depth_statistics(q, NdArray<double>::zeros({2, 3}), x, zero, zero)),
            "Invalid format: translations_xyz shape [2, 3] doesn't match expected (1, 3)");
  EXPECT_EQ(msg(compute_depth_statistics(q, t, NdArray<double>::zeros({1, 3}), zero, zero)),
            "Invalid format: positions_xyzw shape [1, 3] doesn't match expected (1, 4)");
  EXPECT_EQ(msg(compute_depth_statistics(q, t, x, one, zero)),
            "Invalid format: image_indexes row 0 = 1 is past the 1 images");
  EXPECT_EQ(msg(compute_depth_statistics(q, t, x, zero, one)),
            "Invalid format: point_indexes row 0 = 1 is past the 1 points");
  EXPECT_EQ(msg(compute_depth_statistics(q, t, x, zero, {})),
            "Invalid format: point_indexes len 0 is shorter than image_indexes len 1");
}

}  // namespace
}  // namespace orvane_zuvo_format
