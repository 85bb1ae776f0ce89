// The depth statistics against the earlier algorithm (a full sort per image and gathers in observation
// order), kept here as the reference: every value must agree to the bit.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>

#include "orvane_zuvo_format/zuvo_depth_stats.hpp"
#include "orvane_zuvo_format/zuvo_layout.hpp"

namespace orvane_zuvo_format {
namespace {

struct Pose {
  std::array<double, 3> centre;
  std::array<double, 3> axis;  // third row of R: the camera's viewing axis
};

// Normalises the quaternion first, so its length does not matter: (2, 0, 0, 0) becomes (1, 0, 0,
// 0), which gives the identity rotation, centre -t and axis (0, 0, 1). A zero quaternion would
// divide by zero and yield NaN.
Pose pose_of(const double* q, const double* t) {
  double w = q[0], x = q[1], y = q[2], z = q[3];
  const double len = std::sqrt(w * w + x * x + y * y + z * z);
  w /= len;
  x /= len;
  y /= len;
  z /= len;
  // The form of these expressions matters, not just their algebra: writing the diagonal as 1 -
  // 2(y² + z²) would round differently and could break the agreement to the bit.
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

// Works image by image on one thread and checks nothing, so shapes and indexes must already be
// valid. The number of observations comes from image_indexes; extra point indexes are never read.
DepthStatsResult reference_depth_statistics(const NdArray<double>& quaternions_wxyz,
                                            const NdArray<double>& translations_xyz,
                                            const NdArray<double>& positions_xyzw,
                                            std::span<const std::uint32_t> image_indexes,
                                            std::span<const std::uint32_t> point_indexes) {
  const std::size_t n = quaternions_wxyz.rows();
  const std::size_t p = positions_xyzw.rows();
  const std::size_t m = image_indexes.size();
  DepthStatsResult out;
  out.statistics.num_histogram_buckets = kDepthHistogramBuckets;
  out.statistics.images.resize(n);
  out.histogram_counts = NdArray<std::uint32_t>::zeros({n, kDepthHistogramBuckets});
  out.normals = NdArray<float>::zeros({p, 3});
  if (n == 0 || p == 0) return out;

  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<std::array<double, 3>> position(p);
  std::vector<bool> at_infinity(p);
  const double* pos = positions_xyzw.values.data();
  for (std::size_t i = 0; i < p; ++i) {
    const double w = pos[4 * i + 3];
    // Negative zero equals 0.0, so both zeros mean infinity. A NaN w does not, and goes through
    // the division to a NaN position.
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
    // Floating-point sums depend on their order, so each point adds its cameras in observation
    // order. A repeated observation adds its camera again here, although it counts once among the
    // depths.
    for (int a = 0; a < 3; ++a) s[a] += c[a] - x[a];
  }
  for (std::size_t i = 0; i < p; ++i) {
    const auto& s = sums[i];
    const double len = std::sqrt(s[0] * s[0] + s[1] * s[1] + s[2] * s[2]);
    // NaN fails this test, so points at infinity keep a zero normal. So do points whose cameras
    // cancel out, such as centres (1, 0, 0) and (-1, 0, 0) around the origin.
    if (len > 1e-10 && std::isfinite(len)) {
      for (int a = 0; a < 3; ++a) out.normals.values[3 * i + a] = static_cast<float>(s[a] / len);
    }
  }

  // Distinct points of each image, in first-observation order: bucket the observations by image,
  // then drop repeats with a per-point stamp.
  std::vector<std::size_t> start(n + 1, 0);
  // Counts go one slot up so that the running sum turns them into starts. Images {1, 0, 1} with n
  // = 2 count to {0, 1, 2} and sum to {0, 1, 3}: image 0 owns [0, 1) and image 1 owns [1, 3).
  for (std::size_t k = 0; k < m; ++k) ++start[image_indexes[k] + 1];
  for (std::size_t i = 0; i < n; ++i) start[i + 1] += start[i];
  std::vector<std::uint32_t> by_image(m);
  {
    // A moving copy of the starts, because the loop over images below still needs the original
    // bounds.
    std::vector<std::size_t> fill(start.begin(), start.end() - 1);
    for (std::size_t k = 0; k < m; ++k) by_image[fill[image_indexes[k]]++] = point_indexes[k];
  }
  // Holds the last image that counted each point, so it needs no clearing between images. SIZE_MAX
  // matches no image index.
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
      // Only a negative z gives a depth, stored as the positive -z. Zero, positive and NaN values
      // are dropped and appear in neither count.
      if (z < 0.0) depths.push_back(-z);
    }
    ImageDepthStats& record = out.statistics.images[i];
    record.observed.infinity_count = infinity_count;
    // The record then keeps its initial values apart from the infinity count.
    if (depths.empty()) continue;
    // Needed for more than the median: the mean adds the depths in ascending order, and another
    // order could change its last bits.
    std::sort(depths.begin(), depths.end());
    const std::size_t l = depths.size();
    const double lo = depths.front(), hi = depths.back();
    const double median = (l % 2 == 1) ? depths[l / 2] : (depths[l / 2 - 1] + depths[l / 2]) * 0.5;
    double sum = 0.0;
    for (double d : depths) sum += d;
    // Equal depths would divide by zero below, so their histogram row stays all zero while the
    // count and the other statistics are still filled in.
    if (lo < hi) {
      std::uint32_t* row = &out.histogram_counts.values[i * kDepthHistogramBuckets];
      for (double d : depths) {
        const double f = std::floor((d - lo) / (hi - lo) * kDepthHistogramBuckets);
        // With depths from 1 to 3 and 128 buckets, 2 lands in bucket 64, while 3 computes to 128
        // and is pulled back to the last bucket, 127. The negated comparison also sends NaN to
        // bucket 0.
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

// Comparing patterns tells 0.0 from -0.0 and lets identical NaNs match, neither of which == on
// doubles does.
std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }
// An absent value becomes one fixed pattern, so two absent values agree.
std::uint64_t bits(const std::optional<double>& v) { return v ? bits(*v) : 0x7ff8dead0000beefull; }

// The size checks are ASSERTs because the loops index both results by the expected one's size.
void expect_same_bits(const DepthStatsResult& got, const DepthStatsResult& want) {
  ASSERT_EQ(got.statistics.images.size(), want.statistics.images.size());
  EXPECT_EQ(got.statistics.num_histogram_buckets, want.statistics.num_histogram_buckets);
  for (std::size_t i = 0; i < want.statistics.images.size(); ++i) {
    const auto& a = got.statistics.images[i];
    const auto& b = want.statistics.images[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(bits(a.histogram_min_z), bits(b.histogram_min_z));
    EXPECT_EQ(bits(a.histogram_max_z), bits(b.histogram_max_z));
    EXPECT_EQ(a.observed.count, b.observed.count);
    EXPECT_EQ(a.observed.infinity_count, b.observed.infinity_count);
    EXPECT_EQ(bits(a.observed.min_z), bits(b.observed.min_z));
    EXPECT_EQ(bits(a.observed.max_z), bits(b.observed.max_z));
    EXPECT_EQ(bits(a.observed.median_z), bits(b.observed.median_z));
    EXPECT_EQ(bits(a.observed.mean_z), bits(b.observed.mean_z));
  }
  EXPECT_EQ(got.histogram_counts.shape, want.histogram_counts.shape);
  EXPECT_EQ(got.histogram_counts.values, want.histogram_counts.values);
  EXPECT_EQ(got.normals.shape, want.normals.shape);
  ASSERT_EQ(got.normals.values.size(), want.normals.values.size());
  for (std::size_t k = 0; k < want.normals.values.size(); ++k)
    ASSERT_EQ(std::bit_cast<std::uint32_t>(got.normals.values[k]),
              std::bit_cast<std::uint32_t>(want.normals.values[k]))
        << k;
}

// A spread below 1 does more than shrink the cube: the generator then also moves it away from the
// cameras and sets every w that is neither zero nor NaN to 1.
struct RandomScene {
  std::size_t images, points, per_point;
  bool sorted_by_point;
  double repeat_share;  // observations repeated within an image
  double spread = 10.0;  // half the side of the cube the points fill
};

TEST(DepthStatisticsReference, AgreesToTheBitOnRandomScenes) {
  // The sizes matter: sort_positive uses std::sort below 256 depths and buckets from there on, so
  // the list mixes images with a handful of observations and images with thousands. Both sorted
  // and shuffled inputs appear, since they are grouped by different code.
  const std::vector<RandomScene> scenes{
      {1, 1, 1, true, 0.0},      {3, 40, 2, true, 0.1},     {5, 400, 4, false, 0.2},
      {20, 3000, 5, true, 0.05}, {40, 6000, 6, false, 0.0}, {2, 5000, 2, true, 0.3},
      // Depths crowded into a few units in the last place, and into a narrow band.
      {6, 6000, 2, true, 0.1, 1e-13}, {6, 6000, 2, false, 0.0, 1e-4},
  };
  // The fixed seed repeats the same draws on each run. The generator is shared by the scenes, so
  // inserting or changing one alters those after it.
  std::mt19937_64 rng(4107);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (const auto& sc : scenes) {
    SCOPED_TRACE(std::to_string(sc.images) + " images, " + std::to_string(sc.points) + " points");
    std::vector<double> q, t, pos;
    for (std::size_t i = 0; i < sc.images; ++i) {
      // A braced list evaluates its draws from left to right, which keeps the sequence well
      // defined.
      q.insert(q.end(), {u(rng) * 2, u(rng), u(rng), u(rng)});  // not unit length
      t.insert(t.end(), {u(rng) * 3, u(rng) * 3, u(rng) * 3});
    }
    for (std::size_t k = 0; k < sc.points; ++k) {
      const double r = u(rng);
      // Mostly ordinary points; some at infinity (either zero), some with a NaN or negative w, and ties.
      double w = 1.0 + 0.5 * u(rng);
      // The tests run from the top down, so each takes only the band left by the one before: r in
      // (0.93, 0.95] gives -0.0, for instance.
      if (r > 0.95)
        w = 0.0;
      else if (r > 0.93)
        w = -0.0;
      else if (r > 0.92)
        w = std::numeric_limits<double>::quiet_NaN();
      else if (r < -0.9)
        w = -1.0;
      if (r > 0.85 && r < 0.9 && k > 0) {  // the previous point again: equal depths
        // Copied out first, because inserting a vector's own elements into it could reallocate and
        // invalidate the source iterators.
        const std::vector<double> last(pos.end() - 4, pos.end());
        pos.insert(pos.end(), last.begin(), last.end());
        continue;
      }
      if (r > 0.8 && r < 0.82) w = 1e-5;  // far away: depths over many binary exponents
      // Must follow the choices above, as it overrides the -1 and 1e-5 values; zeros and NaN stay,
      // so tight scenes still contain such points.
      if (sc.spread < 1.0 && w != 0.0 && !std::isnan(w)) w = 1.0;  // a tight scene stays tight
      const double c = sc.spread < 1.0 ? 20.0 : 0.0;  // a small cube away from the cameras
      pos.insert(pos.end(), {c + sc.spread * u(rng), c + sc.spread * u(rng), c + sc.spread * u(rng), w});
    }
    std::vector<std::uint32_t> img, pt;
    for (std::size_t k = 0; k < sc.points; ++k) {
      for (std::size_t o = 0; o < sc.per_point; ++o) {
        // Draws are independent, so a point can meet the same image twice even when repeat_share
        // is 0.
        img.push_back(static_cast<std::uint32_t>(rng() % sc.images));
        pt.push_back(static_cast<std::uint32_t>(k));
        // Maps the draw from [-1, 1) to [0, 1), so a share of 0 adds no repeats and 0.3 adds one
        // about 30% of the time.
        if (u(rng) * 0.5 + 0.5 < sc.repeat_share) {
          img.push_back(img.back());
          pt.push_back(pt.back());
        }
      }
    }
    if (!sc.sorted_by_point) {
      // One shuffled order is applied to both lists, which keeps each image paired with its point.
      std::vector<std::size_t> order(img.size());
      std::iota(order.begin(), order.end(), 0);
      std::shuffle(order.begin(), order.end(), rng);
      std::vector<std::uint32_t> i2, p2;
      for (std::size_t k : order) {
        i2.push_back(img[k]);
        p2.push_back(pt[k]);
      }
      img = i2;
      pt = p2;
    }
    // A longer point list than image list is allowed; its tail is unused.
    std::vector<std::uint32_t> pt_long = pt;
    // The extra 0 would break the ascending point order if it were read, so it also shows that the
    // sortedness test stops at the image list's length.
    pt_long.push_back(0);
    const NdArray<double> qa({sc.images, 4}, q), ta({sc.images, 3}, t), pa({sc.points, 4}, pos);
    const auto got = compute_depth_statistics(qa, ta, pa, img, pt_long);
    ASSERT_TRUE(got);
    // Both calls get the same arguments, including the overlong point list.
    expect_same_bits(*got, reference_depth_statistics(qa, ta, pa, img, pt_long));
  }
}

}  // namespace
}  // namespace orvane_zuvo_format
