#include "orvane_core/geometry/reconstruction_growth/growth_state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "orvane_core/geometry/reconstruction_growth/reconstruction_growth.hpp"
#include "orvane_core/geometry/test_scene.hpp"

namespace orvane_core::geometry::reconstruction_growth {
namespace {

using orvane_core::camera::intrinsics::CameraModel;
using namespace orvane_core_base::geometry::vec_ops;

const CameraIntrinsics kCamera{CameraModel::SimplePinhole{800, 500, 400}, 1000, 800};
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Identity rotations with centres on the x axis, looking along −Z at points near z = −5.
struct Rig {
  std::vector<RotQuaternion> q;
  std::vector<Vec3> t;
  std::vector<std::uint8_t> posed;
  explicit Rig(std::vector<double> xs) {
    for (double x : xs) {
      q.push_back(RotQuaternion::identity());
      t.push_back({-x, 0.0, 0.0});
      posed.push_back(1);
    }
  }
  Pixel see(std::size_t i, const Vec3& p) const {
    return *kCamera.ray_to_pixel(q[i].rotate_vector(p) + t[i]);
  }
};

TEST(FillNewPoints, KeepsOnlyWellPosedGroupsInFront) {
  const Rig rig({-1.0, 0.0, 1.0, 5.0});
  const Vec3 x{0.2, 0.1, -5.0};
  const Vec3 behind{0.2, 0.1, 5.0};
  // Clusters: 0 two centres (kept); 1 one ray (NaN); 2 twice in one image (one centre, NaN);
  // 3 already finite (untouched); 4 rays from an unposed image only (NaN); 5 point behind the cameras,
  // from two images that see it mirrored (NaN); 6 three rays (kept).
  std::vector<std::uint32_t> clusters{0, 0, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 6};
  std::vector<std::uint32_t> images{0, 1, 0, 1, 1, 0, 1, 3, 3, 0, 2, 0, 1, 2};
  std::vector<Pixel> px;
  for (std::size_t k = 0; k < clusters.size(); ++k) {
    if (clusters[k] == 5) {
      const Vec3 c = rig.q[images[k]].rotate_vector(behind) + rig.t[images[k]];
      px.push_back(*kCamera.ray_to_pixel({-c[0], -c[1], -c[2]}));
    } else {
      px.push_back(rig.see(images[k], x));
    }
  }
  px[4] = {px[4][0] + 5.0, px[4][1]};  // two different rays from the one centre
  std::vector<std::uint8_t> posed = rig.posed;
  posed[3] = 0;
  std::vector<Vec3> points(7, Vec3{kNaN, kNaN, kNaN});
  points[3] = {7.0, 8.0, 9.0};
  std::vector<std::uint8_t> inf(7, 1);
  fill_new_points(kCamera, clusters, images, px, posed, rig.q, rig.t, points, inf);
  for (std::size_t c : {0u, 6u}) {
    EXPECT_NEAR(test::length(test::sub(points[c], x)), 0.0, 1e-9) << c;
    EXPECT_EQ(inf[c], 0) << c;
  }
  for (std::size_t c : {1u, 2u, 4u, 5u}) {
    EXPECT_TRUE(std::isnan(points[c][0]) && std::isnan(points[c][1]) && std::isnan(points[c][2])) << c;
    EXPECT_EQ(inf[c], 1) << c;
  }
  EXPECT_EQ(points[3], (Vec3{7.0, 8.0, 9.0}));
  EXPECT_EQ(inf[3], 1);
}

TEST(BaClusterMask, CapsByDistinctImagesTiesAscending) {
  // Spans: cluster 0 → 1 (two observations in one image), 1 → 2, 2 → 2, 3 → 3, 4 → none.
  const std::vector<std::uint32_t> clusters{0, 0, 1, 1, 2, 2, 3, 3, 3, 5};
  const std::vector<std::uint32_t> images{4, 4, 0, 1, 2, 3, 0, 1, 2, 0};
  EXPECT_EQ(ba_cluster_mask(clusters, images, 6, 0), std::vector<std::uint8_t>(10, 1));
  EXPECT_EQ(ba_cluster_mask(clusters, images, 6, 6), std::vector<std::uint8_t>(10, 1));
  EXPECT_EQ(ba_cluster_mask(clusters, images, 6, 2),
            (std::vector<std::uint8_t>{0, 0, 1, 1, 0, 0, 1, 1, 1, 0}));
  EXPECT_EQ(ba_cluster_mask(clusters, images, 6, 3),
            (std::vector<std::uint8_t>{0, 0, 1, 1, 1, 1, 1, 1, 1, 0}));
}

TEST(BuildCovisibility, CountsSharedClustersOrRefuses) {
  const std::vector<std::uint32_t> clusters{0, 0, 0, 2, 2};
  const std::vector<std::uint32_t> images{0, 1, 2, 1, 2};
  const auto table = build_covisibility(clusters, images, 3, 3);
  ASSERT_TRUE(table);
  EXPECT_EQ(table->counts, (std::vector<std::uint32_t>{0, 1, 1, 1, 0, 2, 1, 2, 0}));
  EXPECT_FALSE(build_covisibility(clusters, images, 5000, 3));
}

TEST(ResidualNorm, DirectionsIgnoreTheTranslation) {
  const RotQuaternion q = RotQuaternion::identity();
  const Vec3 t{0.3, -0.2, 0.1};
  const Vec3 d{0.1, 0.2, -1.0};
  const Pixel seen = *kCamera.ray_to_pixel(d);
  EXPECT_NEAR(*residual_norm(kCamera, q, t, d, true, seen), 0.0, 1e-12);
  EXPECT_GT(*residual_norm(kCamera, q, t, d, false, seen), 100.0);
  EXPECT_FALSE(residual_norm(kCamera, q, t, {kNaN, 0, 0}, false, seen));
  EXPECT_FALSE(residual_norm(kCamera, q, {0, 0, 0}, {0, 0, 5}, false, seen));  // behind the camera
}

// A row of cameras looking down −Z at a point slab, without noise; a point is seen by the cameras within
// `reach` places of its own place along the row.
struct Slab {
  std::vector<RotQuaternion> q;
  std::vector<Vec3> t;
  std::vector<Vec3> points;
  std::vector<std::uint32_t> clusters, images;
  std::vector<Pixel> pixels;
  Slab(std::size_t n_cameras, std::size_t n_points, double reach = 1e9) {
    test::Stream s(4);
    for (std::size_t j = 0; j < n_cameras; ++j) {
      q.push_back(s.rotation(0.05));
      t.push_back(-q.back().rotate_vector({0.5 * static_cast<double>(j), s.uniform(-0.2, 0.2), 0.0}));
    }
    for (std::size_t p = 0; p < n_points; ++p)
      points.push_back({s.uniform(-1, 4), s.uniform(-2, 2), s.uniform(-7, -4)});
    for (std::size_t p = 0; p < n_points; ++p) {
      const double place = s.uniform(0.0, static_cast<double>(n_cameras - 1));
      for (std::size_t j = 0; j < n_cameras; ++j) {
        if (std::abs(static_cast<double>(j) - place) > reach) continue;
        clusters.push_back(static_cast<std::uint32_t>(p));
        images.push_back(static_cast<std::uint32_t>(j));
        pixels.push_back(*kCamera.ray_to_pixel(q[j].rotate_vector(points[p]) + t[j]));
      }
    }
  }
  GrowInputs inputs(const GrowOptions& o) const {
    GrowInputs in(clusters, images, pixels, kCamera, o);
    in.n_images = q.size();
    in.n_clusters = points.size();
    in.obs_by_image.resize(q.size());
    for (std::size_t k = 0; k < images.size(); ++k) in.obs_by_image[images[k]].push_back(k);
    in.covisibility = build_covisibility(clusters, images, in.n_images, in.n_clusters);
    for (const Pixel& px : pixels) in.rays.push_back(kCamera.pixel_to_ray(px));
    return in;
  }
  // Every camera posed (poses a little off), registered in index order, points a little off.
  GrowState state(const GrowInputs& in) const {
    GrowState s;
    s.quaternions = q;
    s.translations = t;
    for (Vec3& x : s.translations) x = x + Vec3{0.01, -0.01, 0.02};
    s.posed.assign(q.size(), 1);
    for (std::size_t j = 0; j < q.size(); ++j) s.order.push_back(j);
    s.points = points;
    for (Vec3& x : s.points) x = x + Vec3{0.01, 0.0, -0.01};
    s.point_at_infinity.assign(points.size(), 0);
    s.ba_mask = ba_cluster_mask(clusters, images, in.n_clusters, in.options.ba_cluster_cap);
    return s;
  }
};

bool same_pose(const GrowState& a, const GrowState& b, std::size_t i) {
  return std::memcmp(&a.quaternions[i], &b.quaternions[i], sizeof(RotQuaternion)) == 0 &&
         std::memcmp(&a.translations[i], &b.translations[i], sizeof(Vec3)) == 0;
}

TEST(RunBa, WindowAnchorAndEveryCamera) {
  const Slab slab(10, 300, 2.5);
  GrowOptions o;
  o.ba_window = 3;
  o.anchor_every = 2;
  const GrowInputs in = slab.inputs(o);
  const GrowState before = slab.state(in);
  // Adjustment 1: the window, the last three registered cameras; the others stay bit for bit.
  GrowState s = before;
  s.run_ba(in);
  EXPECT_EQ(s.ba_runs, 1u);
  for (std::size_t j = 0; j < 7; ++j) EXPECT_TRUE(same_pose(s, before, j)) << j;
  for (std::size_t j = 7; j < 10; ++j) EXPECT_FALSE(same_pose(s, before, j)) << j;
  // Adjustment 2 anchors on the thinned subset, exactly those cameras moving.
  GrowState anchored = before;
  anchored.ba_runs = 1;
  anchored.run_ba(in);
  std::vector<std::uint8_t> thinned(10, 0);
  for (const std::uint32_t i : in.covisibility->thin_to(10)) thinned[i] = 1;
  ASSERT_GE(std::count(thinned.begin(), thinned.end(), std::uint8_t{1}), 2);
  for (std::size_t j = 0; j < 10; ++j) EXPECT_EQ(!same_pose(anchored, before, j), thinned[j] != 0) << j;
  // A window as wide as the posed set adjusts everything.
  GrowOptions wide = o;
  wide.ba_window = 10;
  const GrowInputs win = slab.inputs(wide);
  GrowState all = before;
  all.ba_runs = 1;
  all.run_ba(win);
  for (std::size_t j = 0; j < 10; ++j) EXPECT_FALSE(same_pose(all, before, j)) << j;
}

TEST(ForceAccept, RejectionRestoresTheStateBitForBit) {
  const Slab slab(6, 120);
  const GrowInputs in = slab.inputs({});
  GrowState s = slab.state(in);
  // Image 5 awaits its trial; the others are registered.
  s.posed[5] = 0;
  s.order.pop_back();
  s.accepted_fractions = {1.0, 1.0};
  s.since_ba = 2;
  s.ba_mask[3] = 0;
  const GrowState before = s;
  // A pose turned half around: nothing of image 5 survives the trim, so it cannot hold.
  const Correspondences corr = gather_correspondences(in.obs_by_image[5], in.cluster_indexes, in.positions_xy,
                                                      in.rays, s.points, s.point_at_infinity);
  const RotQuaternion turned = *RotQuaternion::from_axis_angle({0, 1, 0}, 3.0);
  EXPECT_FALSE(force_accept(s, in, 5, corr, batch_resection::Fallback{turned, slab.t[5], 0.0}));
  EXPECT_EQ(s.ba_runs, 1u);
  auto bits = [](const auto& a, const auto& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0;
  };
  EXPECT_TRUE(bits(s.quaternions, before.quaternions));
  EXPECT_TRUE(bits(s.translations, before.translations));
  EXPECT_TRUE(bits(s.points, before.points));
  EXPECT_TRUE(bits(s.point_at_infinity, before.point_at_infinity));
  EXPECT_TRUE(bits(s.ba_mask, before.ba_mask));
  EXPECT_EQ(s.posed, before.posed);
  EXPECT_EQ(s.order, before.order);
  EXPECT_EQ(s.since_ba, 2u);
  EXPECT_EQ(s.accepted_fractions, before.accepted_fractions);
  EXPECT_EQ(s.accepted, 0u);

  // The true pose holds: kept, with a fraction that never lowers the median, and the deferred set cleared.
  s.deferred = {1, 5};
  EXPECT_TRUE(force_accept(s, in, 5, corr, batch_resection::Fallback{slab.q[5], slab.t[5], 0.0}));
  EXPECT_TRUE(s.posed[5]);
  EXPECT_EQ(s.order.back(), 5u);
  EXPECT_EQ(s.accepted, 1u);
  EXPECT_TRUE(s.deferred.empty());
  EXPECT_EQ(s.accepted_fractions.size(), 3u);
  EXPECT_GE(s.accepted_fractions.back(), 0.35);
  EXPECT_EQ(s.since_ba, 0u);
}

TEST(ForceAcceptTrial, MostObservationsLowestIndexNotTwice) {
  GrowState s;
  s.deferred = {1, 2, 4, 6};
  s.force_tried = {6};
  const std::vector<std::size_t> counts{50, 20, 30, 99, 30, 0, 40};
  EXPECT_EQ(force_accept_trial(s, counts, 8), std::optional<std::size_t>(2));
  EXPECT_EQ(force_accept_trial(s, counts, 31), std::nullopt);
  s.deferred = {5};
  EXPECT_EQ(force_accept_trial(s, counts, 0), std::nullopt);
  s.deferred = {};
  EXPECT_EQ(force_accept_trial(s, counts, 0), std::nullopt);
}

}  // namespace
}  // namespace orvane_core::geometry::reconstruction_growth
