#include "orvane_core/analysis/scene_scale/scene_scale.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <unordered_map>

#include <tbb/global_control.h>

#include "orvane_core/spatial/point_cloud.hpp"
#include "orvane_core_base/numeric/chacha12.hpp"
#include "orvane_core_base/numeric/total_order.hpp"

#include "orvane_core_base/geometry/primitives/rot_quaternion.hpp"

namespace orvane_core::analysis::scene_scale {
namespace scene_scale_test {

using reconstruction::Point3D;
using reconstruction::ZuvoImage;

Point3D at(double x, double y, double z, double w = 1.0) {
  Point3D p;
  p.position_xyzw = {x, y, z, w};
  return p;
}

ZuvoImage camera_at(double x, double y, double z) {
  ZuvoImage im;
  // Identity rotation: the centre is −t.
  im.translation_xyz = {-x, -y, -z};
  return im;
}

TEST(SceneBounds, FixedResultsBelowTwoFinitePoints) {
  for (const std::vector<Point3D>& pts :
       {std::vector<Point3D>{}, {at(5, 5, 5)}, {at(5, 5, 5), at(1, 2, 3, 0.0), at(9, 9, 9, 0.0)}}) {
    const SceneBounds b = compute_scene_bounds(pts);
    EXPECT_EQ(b.center, (std::array<double, 3>{0, 0, 0}));
    EXPECT_EQ(b.radius, 1.0);
    EXPECT_EQ(compute_auto_point_size(pts), 0.03f);
  }
}

TEST(SceneBounds, TwoPointsTakeTheUpperMiddleOnEachAxis) {
  const SceneBounds b =
      compute_scene_bounds(std::vector<Point3D>{at(0, 5, 1), at(4, 2, 3), at(100, 100, 100, 0.0)});
  EXPECT_EQ(b.center, (std::array<double, 3>{4, 5, 3}));
  // Index ⌊8/5⌋ = 1: the larger distance, that of (0, 5, 1).
  EXPECT_DOUBLE_EQ(b.radius, std::sqrt(16.0 + 4.0));
}

TEST(SceneBounds, OneSpotAndNonFiniteCoordinates) {
  const std::vector<Point3D> spot(7, at(1, 1, 1));
  EXPECT_EQ(compute_scene_bounds(spot).radius, 0.1);
  EXPECT_EQ(compute_auto_point_size(spot), 0.03f);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Outside the contract, but neither a crash nor an undefined sort.
  const SceneBounds b =
      compute_scene_bounds(std::vector<Point3D>{at(nan, 0, 0), at(1, 0, 0), at(nan, nan, 1, nan)});
  EXPECT_GE(b.radius, 0.1);
}

// Built like a sparse reconstruction: points scattered over a floor and a sparser wall, and for every
// `twin_every`-th of them a second point a thousandth of the typical spacing away (one keypoint detected
// twice gives two tracks).
std::vector<Point3D> sparse_scene(std::size_t floor, int twin_every, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 10.0), jitter(-0.002, 0.002);
  std::vector<Point3D> pts;
  for (std::size_t i = 0; i < floor; ++i) pts.push_back(at(u(rng), u(rng), 0.0));
  for (std::size_t i = 0; i < floor / 4; ++i) pts.push_back(at(u(rng), 10.0, u(rng)));
  const std::size_t n = pts.size();
  for (std::size_t i = 0; twin_every > 0 && i < n; i += static_cast<std::size_t>(twin_every)) {
    const auto& x = pts[i].position_xyzw;
    pts.push_back(at(x[0] + jitter(rng), x[1] + jitter(rng), x[2] + jitter(rng)));
  }
  return pts;
}

// The median over the points of the distance to the nearest other one, zeros left out, by brute force.
double median_nonzero_spacing(const std::vector<Point3D>& pts) {
  std::vector<double> d;
  for (std::size_t i = 0; i < pts.size(); ++i) {
    double best = std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < pts.size(); ++j) {
      if (j == i) continue;
      const auto &a = pts[i].position_xyzw, &b = pts[j].position_xyzw;
      const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
      best = std::min(best, dx * dx + dy * dy + dz * dz);
    }
    if (best > 0.0) d.push_back(std::sqrt(best));
  }
  std::sort(d.begin(), d.end());
  return d[d.size() / 2];
}

TEST(AutoPointSize, Cases) {
  std::vector<Point3D> grid;
  for (int i = 0; i < 12; ++i)
    for (int j = 0; j < 12; ++j) grid.push_back(at(0.25 * i, 0.25 * j, 2.0));
  std::vector<Point3D> grid_and_infinity = grid;
  grid_and_infinity.push_back(at(1e6, 0, 0, 0.0));
  grid_and_infinity.push_back(at(0.1, 0.1, 2.0, 0.0));  // would be the nearest of a grid point
  std::vector<Point3D> spot(7, at(1, 1, 1));
  spot.push_back(at(0.5, 0.5, 0.5, 0.0));
  struct Case {
    const char* name;
    std::vector<Point3D> points;
    float want;
  };
  const std::vector<Case> cases{
      {"no point", {}, 0.03f},
      {"one finite point among points at infinity", {at(5, 5, 5), at(1, 2, 3, 0.0), at(9, 9, 9, 0.0)}, 0.03f},
      {"every finite point at one spot", spot, 0.03f},
      {"two points 2 apart", {at(0, 0, 0), at(2, 0, 0)}, 2.0f * 1.1f},
      {"a grid of spacing 0.25", grid, 0.25f * 1.1f},
      {"the grid with points at infinity", grid_and_infinity, 0.25f * 1.1f},
  };
  for (const Case& c : cases) EXPECT_FLOAT_EQ(compute_auto_point_size(c.points), c.want) << c.name;
}

TEST(AutoPointSize, NearCoincidentPairsKeepTheSizeAtTheSpacing) {
  // No twins, about 29 % and 40 % of the points in near-coincident pairs, and past the sample size.
  for (const auto& [floor, twin_every] : {std::pair<std::size_t, int>{2000, 0}, {2000, 6}, {2000, 4}, {9000, 6}}) {
    SCOPED_TRACE(testing::Message() << floor << " points on the floor, a twin for every " << twin_every);
    const std::vector<Point3D> pts = sparse_scene(floor, twin_every, 5);
    const double ratio = compute_auto_point_size(pts) / median_nonzero_spacing(pts);
    EXPECT_GE(ratio, 0.5);
    EXPECT_LE(ratio, 1.5);
  }
}

TEST(AutoPointSize, LargeScenesAreSampledTheSameOnEveryRun) {
  std::vector<Point3D> pts;
  for (int k = 0; k < 30000; ++k) {
    // A spiral of unequal spacings, so that the sample decides the answer.
    const double t = 0.001 * k * k;
    pts.push_back(at(std::cos(t) * (1 + 0.0001 * k), std::sin(t) * (1 + 0.0001 * k), 0.0003 * k));
  }
  const float first = compute_auto_point_size(pts);
  EXPECT_GT(first, 0.0f);
  for (int run = 0; run < 3; ++run) EXPECT_EQ(compute_auto_point_size(pts), first);
}

TEST(CameraSpacing, Cases) {
  EXPECT_FALSE(compute_camera_nn_scale(std::vector<ZuvoImage>{camera_at(0, 0, 0)}));
  EXPECT_FALSE(compute_camera_nn_scale(std::vector<ZuvoImage>{camera_at(1, 2, 3), camera_at(1, 2, 3)}));
  EXPECT_EQ(compute_camera_nn_scale(std::vector<ZuvoImage>{camera_at(0, 0, 0), camera_at(3, 0, 0)}), 3.0f);
  // Distances per image: 1, 1, 1 (the shared centre once per image) and 10: index ⌊9·4/10⌋ = 3 is 10.
  // Seven more images at the shared centre weigh it in: index ⌊9·11/10⌋ = 9 of ten 1s and one 10 is 1.
  std::vector<ZuvoImage> images{camera_at(0, 0, 0), camera_at(0, 0, 0), camera_at(1, 0, 0),
                                camera_at(11, 0, 0)};
  EXPECT_EQ(compute_camera_nn_scale(images), 10.0f);
  for (int k = 0; k < 6; ++k) images.push_back(camera_at(0, 0, 0));
  EXPECT_EQ(compute_camera_nn_scale(images), 10.0f);  // ten values: index 9 is the 10
  images.push_back(camera_at(0, 0, 0));
  EXPECT_EQ(compute_camera_nn_scale(images), 1.0f);
}


// The measures computed the slow, obvious way: whole sorts, and the k-d tree over every point.
SceneBounds reference_bounds(const std::vector<Point3D>& points) {
  using orvane_core_base::numeric::total_order_less;
  std::vector<double> c[3];
  for (const Point3D& p : points)
    if (p.position_xyzw[3] != 0.0)
      for (int a = 0; a < 3; ++a) c[a].push_back(p.position_xyzw[a]);
  const std::size_t n = c[0].size();
  if (n < 2) return {};
  SceneBounds b;
  for (int a = 0; a < 3; ++a) {
    std::vector<double> sorted = c[a];
    std::sort(sorted.begin(), sorted.end(), total_order_less);
    b.center[a] = sorted[n / 2];
  }
  std::vector<double> d(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double dx = c[0][i] - b.center[0], dy = c[1][i] - b.center[1], dz = c[2][i] - b.center[2];
    d[i] = std::sqrt((dx * dx + dy * dy) + dz * dz);
  }
  std::sort(d.begin(), d.end(), total_order_less);
  b.radius = d[4 * n / 5] >= 0.1 ? d[4 * n / 5] : 0.1;
  return b;
}

float reference_point_size(const std::vector<Point3D>& points) {
  std::vector<float> xyz;
  for (const Point3D& p : points)
    if (p.position_xyzw[3] != 0.0)
      for (int a = 0; a < 3; ++a) xyz.push_back(static_cast<float>(p.position_xyzw[a]));
  const std::size_t n = xyz.size() / 3;
  if (n < 2) return 0.03f;
  std::vector<std::uint32_t> sample(n);
  for (std::size_t i = 0; i < n; ++i) sample[i] = static_cast<std::uint32_t>(i);
  if (n > kPointSizeSampleCount) {
    auto rng = orvane_core_base::numeric::ChaCha12Rng::seed_from_u64(kPointSizeSampleSeed);
    for (std::size_t i = 0; i < n; ++i) std::swap(sample[i], sample[i + rng.next_below(n - i)]);
    sample.resize(kPointSizeSampleCount);
  }
  // A sample with an exact twin has its second neighbour at distance 0, which the measure drops: it needs
  // no search (the tree would walk every twin, which is slow on heavily duplicated clouds).
  struct Hash {
    std::size_t operator()(const std::array<float, 3>& p) const {
      std::size_t h = 0;
      for (const float v : p) h = h * 1000003u ^ std::hash<std::uint32_t>()(std::bit_cast<std::uint32_t>(v == 0.0f ? 0.0f : v));
      return h;
    }
  };
  std::unordered_map<std::array<float, 3>, std::uint32_t, Hash> seen;
  for (std::size_t i = 0; i < n; ++i) ++seen[{xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]}];
  std::erase_if(sample, [&](std::uint32_t i) {
    const auto it = seen.find({xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]});
    return it != seen.end() && it->second > 1;
  });
  std::vector<float> q;
  for (const std::uint32_t i : sample) q.insert(q.end(), &xyz[3 * i], &xyz[3 * i] + 3);
  const spatial::PointCloud<float, 3> cloud(xyz, n);
  const auto nn = cloud.nearest_k(q, sample.size(), 2);
  std::vector<float> d;
  for (std::size_t s = 0; s < sample.size(); ++s) {
    const std::uint32_t j = nn[2 * s + 1];
    if (j == spatial::kNoNeighbor) continue;
    const float dx = q[3 * s] - xyz[3 * j], dy = q[3 * s + 1] - xyz[3 * j + 1], dz = q[3 * s + 2] - xyz[3 * j + 2];
    const float d2 = (dx * dx + dy * dy) + dz * dz;
    if (d2 > 0.0f) d.push_back(std::sqrt(d2));
  }
  if (d.empty()) return 0.03f;
  std::sort(d.begin(), d.end());
  const float med = d[d.size() / 2];
  return med * 1.1f;
}

// Clouds that stress the selection and the neighbour search: clusters with far outliers, flat and
// line-like scenes, heavy duplication, coarse lattices full of ties, signed zeros and NaNs, and
// scenes past the sample size.
std::vector<std::vector<Point3D>> awkward_clouds() {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::normal_distribution<double> g(0.0, 1.0);
  std::vector<std::vector<Point3D>> out;
  const auto cloud = [&](std::size_t n, auto&& make) {
    std::vector<Point3D> pts;
    for (std::size_t i = 0; i < n; ++i) pts.push_back(make(i));
    out.push_back(std::move(pts));
  };
  cloud(3000, [&](std::size_t) { return at(u(rng), u(rng), u(rng)); });
  cloud(25000, [&](std::size_t) { return at(u(rng), u(rng), u(rng)); });
  cloud(40000, [&](std::size_t i) {
    if (i % 997 == 0) return at(1e7 * u(rng), 1e7 * u(rng), 3e6);
    return at(0.01 * g(rng) + 5.0, 0.01 * g(rng), 0.01 * g(rng) - 2.0);
  });
  cloud(20000, [&](std::size_t) { return at(100.0 * u(rng), 100.0 * u(rng), 7.0); });
  cloud(15000, [&](std::size_t i) { return at(1e-3 * static_cast<double>(i), 0.0, 0.0); });
  cloud(12000, [&](std::size_t i) { return at(static_cast<double>(i % 7), 0.0, 1.0, i % 5 == 0 ? 0.0 : 1.0); });
  cloud(30000, [&](std::size_t) {
    return at(std::round(10 * u(rng)) * 0.1, std::round(10 * u(rng)) * 0.1, std::round(3 * u(rng)));
  });
  cloud(11000, [&](std::size_t i) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double v = i % 3 == 0 ? -0.0 : (i % 3 == 1 ? 0.0 : (i % 11 == 0 ? (i % 2 ? nan : -nan) : u(rng)));
    return at(v, u(rng), i % 13 == 0 ? std::numeric_limits<double>::infinity() : u(rng));
  });
  cloud(9000, [&](std::size_t i) { return at(1e-20 * u(rng), 1e-20 * u(rng), 1e-20 * static_cast<double>(i)); });
  cloud(5000, [&](std::size_t) { return at(1e30 * u(rng), u(rng), u(rng)); });
  // Two finite points among points at infinity; one spot past the sample size; every point twice.
  cloud(9, [&](std::size_t i) { return i == 3 ? at(0, 5, 1) : i == 7 ? at(4, 2, 3) : at(u(rng), u(rng), u(rng), 0.0); });
  cloud(20000, [&](std::size_t) { return at(3.25, -7.5, 1e5); });
  std::vector<Point3D> twice;
  for (std::size_t i = 0; i < 15000; ++i) twice.push_back(at(u(rng), u(rng), u(rng)));
  for (std::size_t i = 0; i < 15000; ++i) twice.push_back(twice[(i * 7919) % 15000]);
  out.push_back(std::move(twice));
  // Just past the sample size, with points at infinity between the finite ones, so that sample ranks and
  // slots differ.
  cloud(10001 + 10001 / 3, [&](std::size_t i) { return at(u(rng), u(rng), u(rng), i % 4 == 1 ? 0.0 : 1.0); });
  // Far from the origin (a projected map's coordinates): every coordinate shares its float's high bits,
  // and the float rounding is coarse next to the spacing.
  cloud(30000, [&](std::size_t) { return at(512345.0 + 50.0 * u(rng), 4.1e6 + 50.0 * u(rng), 120.0 + u(rng)); });
  // Huge but below the grid's limit, and past it, all negative.
  cloud(12000, [&](std::size_t) { return at(1e17 * u(rng), 1e17 * u(rng), -3e17); });
  cloud(12000, [&](std::size_t) { return at(-5e18 + 1e18 * u(rng), -1.0 - u(rng), -2.0); });
  return out;
}

TEST(SceneMeasures, SameBitsAsWholeSortsAndTheTree) {
  for (const auto& pts : awkward_clouds()) {
    SCOPED_TRACE(pts.size());
    const SceneBounds got = compute_scene_bounds(pts), want = reference_bounds(pts);
    for (int a = 0; a < 3; ++a)
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got.center[a]), std::bit_cast<std::uint64_t>(want.center[a]));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got.radius), std::bit_cast<std::uint64_t>(want.radius));
    const float want_size = reference_point_size(pts);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(compute_auto_point_size(pts)), std::bit_cast<std::uint32_t>(want_size));
    // Both at once, visiting every slot exactly once.
    std::vector<int> visits(pts.size(), 0);
    const SceneMeasures both = compute_scene_measures(pts, [&](std::size_t first, std::size_t last) {
      EXPECT_EQ(first % kSceneMeasureRun, 0u);
      EXPECT_LE(last - first, kSceneMeasureRun);
      for (std::size_t i = first; i < last; ++i) ++visits[i];
    });
    EXPECT_EQ(std::count(visits.begin(), visits.end(), 1), static_cast<std::ptrdiff_t>(pts.size()));
    for (int a = 0; a < 3; ++a)
      EXPECT_EQ(std::bit_cast<std::uint64_t>(both.bounds.center[a]), std::bit_cast<std::uint64_t>(want.center[a]));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(both.bounds.radius), std::bit_cast<std::uint64_t>(want.radius));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(both.point_size), std::bit_cast<std::uint32_t>(want_size));
  }
}

// The measures run on the pool in fixed blocks: one thread and every thread give the same bits, over
// clouds of many blocks with NaN and infinite coordinates, points at infinity and heavy duplication, and
// over the smallest inputs.
TEST(SceneMeasures, SameBitsOnOneThreadAndOnThePool) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<std::vector<Point3D>> clouds = awkward_clouds();
  const auto add = [&](std::size_t n, auto&& make) {
    std::vector<Point3D> pts(n);
    for (std::size_t i = 0; i < n; ++i) pts[i] = make(i);
    clouds.push_back(std::move(pts));
  };
  add(250000, [&](std::size_t) { return at(u(rng), u(rng), u(rng)); });
  add(140000, [&](std::size_t i) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    if (i % 1009 == 0) return at(nan, u(rng), u(rng));
    if (i % 1013 == 0) return at(u(rng), -inf, u(rng));
    return at(u(rng), u(rng), u(rng), i % 7 == 0 ? 0.0 : 1.0);
  });
  add(100000, [&](std::size_t i) { return at(double(i % 50), double(i % 3), 0.0); });
  add(70000, [&](std::size_t i) { return at(i < 69999 ? 0.0 : 1.0, 2.0, 3.0); });
  add(1, [&](std::size_t) { return at(1, 2, 3); });
  add(0, [&](std::size_t) { return at(0, 0, 0); });
  for (const auto& pts : clouds) {
    SCOPED_TRACE(pts.size());
    SceneBounds one;
    float one_size = 0;
    {
      tbb::global_control only(tbb::global_control::max_allowed_parallelism, 1);
      one = compute_scene_bounds(pts);
      one_size = compute_auto_point_size(pts);
    }
    const SceneBounds all = compute_scene_bounds(pts);
    for (int a = 0; a < 3; ++a)
      EXPECT_EQ(std::bit_cast<std::uint64_t>(all.center[a]), std::bit_cast<std::uint64_t>(one.center[a]));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(all.radius), std::bit_cast<std::uint64_t>(one.radius));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(compute_auto_point_size(pts)), std::bit_cast<std::uint32_t>(one_size));
    if (pts.size() > 60000) {
      const SceneBounds want = reference_bounds(pts);
      EXPECT_EQ(std::bit_cast<std::uint64_t>(all.radius), std::bit_cast<std::uint64_t>(want.radius));
      EXPECT_EQ(std::bit_cast<std::uint32_t>(one_size), std::bit_cast<std::uint32_t>(reference_point_size(pts)));
    }
  }
}

TEST(SceneBounds, MedianRanksSignedZerosAndNaNsInTotalOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // x sorts as −NaN < −0 < +0 < +0 < NaN: the middle of five is the first +0.
  const SceneBounds b = compute_scene_bounds(
      std::vector<Point3D>{at(nan, 0, 0), at(0.0, 1, 0), at(-nan, 2, 0), at(-0.0, 3, 0), at(0.0, 4, 0)});
  EXPECT_FALSE(std::signbit(b.center[0]));
  EXPECT_EQ(b.center[0], 0.0);
  EXPECT_EQ(b.center[1], 2.0);
}

}  // namespace scene_scale_test
}  // namespace orvane_core::analysis::scene_scale
