/*
 * Exercises the reconstruction on synthetic panning captures with known rotations, and its
 * building blocks on small hand-made inputs. near_rotation_capture projects random near and far
 * points into each camera, and run feeds the observations to rotation_init. Because the world
 * frame and scale of a result are free, the checks compare relative rotations and look for a unit
 * distance between two centres. The graph, pair-table and triangulation tests bypass the capture
 * and state their expected values directly.
 */
#include "orvane_core/geometry/rotation_init/rotation_init.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <vector>

#include "orvane_core/geometry/test_scene.hpp"
#include "orvane_core_base/geometry/primitives/rotation.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::geometry::rotation_init {

using namespace orvane_core_base::geometry;
namespace {

using orvane_core_base::geometry::axis_angle_to_rotation_matrix;
using orvane_core_base::geometry::mat3_identity;
using test::Stream;

// Sums the elementwise products, which is trace(Aᵀ·B) = 1 + 2·cos θ. Equal matrices give 3, so cos
// θ = 1 and the angle is 0. The clamp keeps rounding just past ±1 from turning acos into NaN.
double angle_between(const Mat3& a, const Mat3& b) {
  double s = 0.0;
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) s += a[i][j] * b[i][j];
  return std::acos(std::min(1.0, std::max(-1.0, (s - 1.0) * 0.5)));
}

// The yaw is applied first and the pitch second, since the rightmost factor acts first on a
// vector.
Mat3 yaw_pitch(double yaw, double pitch) {
  return mul(axis_angle_to_rotation_matrix({1, 0, 0}, pitch), axis_angle_to_rotation_matrix({0, 1, 0}, yaw));
}

// A camera panning on a short track (canonical frame, looking along −Z): far points at 10⁴ carry no
// parallax, near points at 4–9 units carry plenty.
struct Capture {
  // World-to-camera rotations; a point x reaches the camera frame as R·(x − centre).
  std::vector<Mat3> rotations;
  std::vector<Vec3> centres;
  std::vector<std::uint32_t> clusters, images;
  std::vector<Pixel> pixels;
  std::uint32_t width = 1600, height = 1200;
  double focal = 1000.0;
};

// Each image turns by a further 0.08 rad, about 80 px at the image centre for a focal of 1000, and
// moves 0.25 units sideways. That step shifts a point at 10⁴ by about 0.025 px, well under the
// noise, but one at 4 units by about 60 px.
Capture near_rotation_capture(std::uint32_t n_images, std::uint64_t seed) {
  Capture cap;
  Stream rng(seed);
  for (std::uint32_t i = 0; i < n_images; ++i) {
    const double k = static_cast<double>(i);
    cap.rotations.push_back(yaw_pitch(0.08 * k, 0.03 * std::sin(k)));
    cap.centres.push_back({0.25 * k, 0.05 * std::cos(k), 0.02 * k});
  }
  // Half the horizontal view is atan(0.8) ≈ 0.67 rad, so the 0.8 margin at both ends of the pan
  // also fills the outer halves of the first and last images.
  const double span = 0.08 * n_images;
  std::uint32_t cluster = 0;
  for (int p = 0; p < 1100; ++p) {
    // Two points in three are far, which gives the homographies a majority to lock on to; the
    // remaining third supplies the seed's parallax.
    const bool far = p % 3 != 0;
    const double az = rng.uniform(-0.8, span + 0.8), el = rng.uniform(-0.45, 0.45);
    const double d = far ? 1e4 : rng.uniform(4.0, 9.0);
    // Azimuth about +Y from −Z, following the cameras' yaw.
    const Vec3 dir{-std::sin(az) * std::cos(el), std::sin(el), -std::cos(az) * std::cos(el)};
    const Vec3 x = d * dir;
    bool any = false;
    for (std::uint32_t i = 0; i < n_images; ++i) {
      const Mat3& r = cap.rotations[i];
      const Vec3 q = mul(r, x - cap.centres[i]);
      // The camera looks along −Z, so visible points have negative depth. The 0.1 margin also
      // keeps the division below away from zero.
      if (q[2] >= -0.1) continue;
      const double u = 800.0 + cap.focal * q[0] / -q[2] + rng.uniform(-0.3, 0.3);
      // The sign differs from u because +Y points up while pixel rows grow downwards. Noise of up
      // to 0.3 px per axis stays well inside the 3 px homography threshold.
      const double v = 600.0 - cap.focal * q[1] / -q[2] + rng.uniform(-0.3, 0.3);
      if (u < 0 || v < 0 || u >= cap.width || v >= cap.height) continue;
      cap.clusters.push_back(cluster);
      cap.images.push_back(i);
      cap.pixels.push_back({u, v});
      any = true;
    }
    // An id is used up only by a point that some image saw. This keeps the ids dense, and pushing
    // them in this order keeps them nondecreasing, as rotation_init demands.
    if (any) ++cluster;
  }
  return cap;
}

std::optional<RotationInit> run(const Capture& c, double f0, std::size_t min_images = 8,
                                std::size_t max_images = 14) {
  return rotation_init(c.clusters, c.images, c.pixels, c.width, c.height, f0, 0, min_images, max_images);
}

Mat3 quat_matrix(const std::array<double, 4>& q) {
  return orvane_core_base::geometry::RotQuaternion(q[0], q[1], q[2], q[3]).to_rotation_matrix();
}

// Some posed pair is exactly one unit apart: the seed.
bool has_unit_pair(const RotationInit& r) {
  std::vector<Vec3> c;
  for (std::size_t k = 0; k < r.image_indexes.size(); ++k)
    c.push_back(-mul(transpose(quat_matrix(r.quaternions_wxyz[k])), r.translations[k]));
  // The result does not say which two images were the seed, so every pair is tried. The tight
  // tolerance is fair because the rescale comes after the adjustment.
  for (std::size_t a = 0; a < c.size(); ++a)
    for (std::size_t b = a + 1; b < c.size(); ++b)
      if (std::abs(norm(c[a] - c[b]) - 1.0) < 1e-12) return true;
  return false;
}

TEST(RotationInit, PosesANearRotationCaptureWithinBudget) {
  const Capture cap = near_rotation_capture(16, 3);
  const auto r = run(cap, cap.focal);
  ASSERT_TRUE(r.has_value());
  const std::size_t n = r->image_indexes.size();
  EXPECT_GE(n, 8u);
  EXPECT_LE(n, 14u);
  ASSERT_EQ(r->quaternions_wxyz.size(), n);
  ASSERT_EQ(r->translations.size(), n);
  ASSERT_EQ(r->inlier_fractions.size(), n);
  // Ids are nondecreasing, so the last one is the largest and the table has one row more than it.
  ASSERT_EQ(r->points.size(), cap.clusters.back() + 1u);
  ASSERT_EQ(r->point_at_infinity.size(), r->points.size());
  for (std::size_t k = 1; k < n; ++k) EXPECT_LT(r->image_indexes[k - 1], r->image_indexes[k]);
  for (const double f : r->inlier_fractions) {
    EXPECT_GE(f, 0.5);
    EXPECT_LE(f, 1.0);
  }
  // Relative rotations against the truth (the world orientation is free).
  const Mat3 r0 = quat_matrix(r->quaternions_wxyz[0]);
  const Mat3 g0 = cap.rotations[r->image_indexes[0]];
  for (std::size_t k = 1; k < n; ++k) {
    // Multiplying by the first image's transpose cancels the unknown world rotation W:
    // (R_k·W)·(R_0·W)ᵀ = R_k·R_0ᵀ.
    const Mat3 est = mul(quat_matrix(r->quaternions_wxyz[k]), transpose(r0));
    const Mat3 truth = mul(cap.rotations[r->image_indexes[k]], transpose(g0));
    EXPECT_LT(angle_between(est, truth) * 180.0 / std::numbers::pi, 0.5) << "image " << r->image_indexes[k];
  }
  // Far-field rows end as unit directions.
  std::size_t directions = 0;
  for (std::size_t c = 0; c < r->points.size(); ++c)
    if (r->point_at_infinity[c] && std::isfinite(r->points[c][0])) {
      EXPECT_NEAR(norm(r->points[c]), 1.0, 1e-9);
      ++directions;
    }
  // Without this the loop above would pass even if no far-field row existed.
  EXPECT_GT(directions, 0u);
  EXPECT_TRUE(has_unit_pair(*r));
}

TEST(RotationInit, MaxImagesTwoKeepsTheSeedPair) {
  const Capture cap = near_rotation_capture(16, 3);
  // A budget of two is already spent by the seed, so growth does not run and the adjustment sees
  // these two images alone.
  const auto r = run(cap, cap.focal, 8, 2);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->image_indexes.size(), 2u);
  EXPECT_TRUE(has_unit_pair(*r));
  const auto three = run(cap, cap.focal, 8, 3);
  ASSERT_TRUE(three.has_value());
  // Only an upper bound, since a third image joins only if its resection succeeds.
  EXPECT_LE(three->image_indexes.size(), 3u);
}

TEST(RotationInit, RefusesBadInput) {
  const Capture cap = near_rotation_capture(16, 3);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // NaN fails every comparison and infinity passes f0 > 0, so the two need the finiteness test.
  for (const double f0 : {0.0, -1000.0, nan, std::numeric_limits<double>::infinity()})
    EXPECT_FALSE(run(cap, f0).has_value()) << f0;
  EXPECT_FALSE(run(cap, cap.focal, 8, 1).has_value());
  EXPECT_FALSE(rotation_init({}, {}, {}, 1600, 1200, 1000.0).has_value());
  // One image id fewer than there are clusters, to reach the unequal-length refusal.
  std::vector<std::uint32_t> short_images(cap.images.begin(), cap.images.end() - 1);
  EXPECT_FALSE(rotation_init(cap.clusters, short_images, cap.pixels, 1600, 1200, 1000.0).has_value());
  // A component smaller than min_images.
  EXPECT_FALSE(run(cap, cap.focal, 17).has_value());
}

TEST(RotationInit, RefusesIdsBeyondTheTableBoundBeforeAllocating) {
  Capture cap = near_rotation_capture(16, 3);
  EXPECT_EQ(id_table_bound(10), 40u + kIdTableSlack);
  cap.clusters.push_back(cap.clusters.back());
  cap.images.push_back(4000000000u);
  // At most 1100 · 16 + 1 = 17601 observations bound the tables at 135940 rows, far below an id of
  // four billion.
  cap.pixels.push_back({10.0, 10.0});
  EXPECT_FALSE(run(cap, cap.focal).has_value());
  // Restores a small image id, so that the cluster id is the only thing left to refuse.
  cap.images.back() = 0;
  cap.clusters.back() = 4000000000u;
  EXPECT_FALSE(run(cap, cap.focal).has_value());
}

TEST(RotationInit, NonFinitePixelsDoNotStopTheCall) {
  Capture cap = near_rotation_capture(12, 5);
  const double inf = std::numeric_limits<double>::infinity();
  cap.pixels[3] = {std::numeric_limits<double>::quiet_NaN(), 100.0};
  cap.pixels[40] = {inf, -inf};
  const auto r = run(cap, cap.focal, 4, 4);
  // Either outcome is accepted; what matters is that the call returns and that any fractions it
  // reports stay within 0 and 1.
  if (r) {
    EXPECT_LE(r->image_indexes.size(), 4u);
    for (const double f : r->inlier_fractions) EXPECT_TRUE(f >= 0.0 && f <= 1.0);
  }
}

TEST(RotationInit, BitIdenticalOnOneAndAllThreads) {
  const Capture cap = near_rotation_capture(12, 5);
  std::optional<RotationInit> one, all;
  // An arena of one slot confines the parallel work to this thread; the second call runs with the
  // default concurrency.
  tbb::task_arena(1).execute([&] { one = run(cap, cap.focal, 4, 6); });
  all = run(cap, cap.focal, 4, 6);
  ASSERT_TRUE(one && all);
  ASSERT_EQ(one->image_indexes, all->image_indexes);
  // Compares bytes, not values: missing points are NaN, which would be unequal to themselves under
  // ==, and a difference in the last bit must show.
  auto same = [](const auto& a, const auto& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0;
  };
  EXPECT_TRUE(same(one->quaternions_wxyz, all->quaternions_wxyz));
  EXPECT_TRUE(same(one->translations, all->translations));
  EXPECT_TRUE(same(one->points, all->points));
  EXPECT_TRUE(same(one->inlier_fractions, all->inlier_fractions));
  EXPECT_EQ(one->point_at_infinity, all->point_at_infinity);
}

// ---- rotation graph ----------------------------------------------------------------------------------

RotationEdge edge(std::uint32_t i, std::uint32_t j, const Mat3& rotation) {
  // Clusters, pixels and inlier flags stay empty; these tests supply just ids and a rotation.
  // Callers pass the lower id as i.
  RotationEdge e;
  e.image_i = i;
  e.image_j = j;
  e.rotation = rotation;
  return e;
}

TEST(RotationGraph, ConsistentCyclesStopAfterOneSweep) {
  Stream rng(11);
  std::vector<Mat3> truth;
  for (int k = 0; k < 6; ++k) truth.push_back(rng.rotation(1.0).to_rotation_matrix());
  std::vector<RotationEdge> edges;
  // Gives 9 edges on 6 images. A spanning tree uses 5, so 4 close cycles; as all agree, the first
  // sweep moves nothing noticeably and the count stops at 1.
  for (std::uint32_t i = 0; i < 6; ++i)
    for (std::uint32_t j = i + 1; j < 6; j += 2)
      edges.push_back(edge(i, j, mul(truth[j], transpose(truth[i]))));
  const auto g = rotation_graph(edges, 6, 2);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->sweeps, 1u);
  ASSERT_EQ(g->component.size(), 6u);
  for (const RotationEdge& e : edges) {
    const Mat3 carried = mul(e.rotation, *g->rotations[e.image_i]);
    for (std::size_t a = 0; a < 3; ++a)
      for (std::size_t b = 0; b < 3; ++b) EXPECT_NEAR((*g->rotations[e.image_j])[a][b], carried[a][b], 1e-12);
  }
}

TEST(RotationGraph, ChordalMeanReducesNoise) {
  Stream rng(12);
  constexpr std::uint32_t n = 20;
  std::vector<Mat3> truth;
  for (std::uint32_t k = 0; k < n; ++k) truth.push_back(rng.rotation(2.0).to_rotation_matrix());
  std::vector<RotationEdge> edges;
  const double noise = 1.0 * std::numbers::pi / 180.0;
  for (std::uint32_t i = 0; i < n; ++i)
    for (std::uint32_t d = 1; d <= 4; ++d) {
      // A ring in which each image meets its four nearest on either side, 80 edges in all. The
      // index wraps, so 18 + 4 becomes 2 and the pair must be stored as (2, 18), with the rotation
      // formed from lower to higher id.
      const std::uint32_t j = (i + d) % n;
      const Mat3 r = mul(truth[std::max(i, j)], transpose(truth[std::min(i, j)]));
      edges.push_back(edge(std::min(i, j), std::max(i, j), mul(rng.rotation(noise).to_rotation_matrix(), r)));
    }
  const auto g = rotation_graph(edges, n, 8);
  ASSERT_TRUE(g.has_value());
  EXPECT_LE(g->sweeps, 20u);
  double err = 0.0;
  // Errors are taken relative to image 0, which would contribute zero itself, hence the mean over
  // n − 1.
  for (std::uint32_t k = 1; k < n; ++k)
    err +=
        angle_between(mul(*g->rotations[k], transpose(*g->rotations[0])), mul(truth[k], transpose(truth[0])));
  EXPECT_LT(err / (n - 1) * 180.0 / std::numbers::pi, 1.0);
}

TEST(RotationGraph, ComponentSelection) {
  const Mat3 id = mat3_identity();
  // Two components of three: the one holding image 1 is found first and kept.
  const std::vector<RotationEdge> tie{edge(4, 5, id), edge(5, 6, id), edge(1, 2, id), edge(2, 3, id)};
  const auto g = rotation_graph(tie, 7, 3);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->component, (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_FALSE(g->rotations[4].has_value());
  EXPECT_FALSE(rotation_graph(tie, 7, 4).has_value());
  EXPECT_FALSE(rotation_graph({}, 7, 2).has_value());
  // Two images, one edge: the lower id is the root at the identity.
  const Mat3 r = axis_angle_to_rotation_matrix({0, 0, 1}, 0.3);
  const std::vector<RotationEdge> one{edge(2, 5, r)};
  // A minimum of 0 is raised to 2, which this pair just meets.
  const auto h = rotation_graph(one, 6, 0);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->component, (std::vector<std::uint32_t>{2, 5}));
  EXPECT_LT(angle_between(*h->rotations[5], mul(r, *h->rotations[2])), 1e-12);
}

TEST(RotationPairTables, LaterObservationInAnImageWins) {
  const std::vector<std::uint32_t> clusters{0, 0, 0, 1, 1};
  const std::vector<std::uint32_t> images{1, 0, 1, 0, 1};
  const std::vector<Pixel> px{{1, 1}, {0, 0}, {3, 4}, {0, 0}, {6, 8}};
  const PairTables t = build_pair_tables(clusters, images, px, 2);
  ASSERT_EQ(t.image_lists[1].size(), 2u);
  EXPECT_EQ(t.image_lists[1][0].pixel, (Pixel{3, 4}));
  // Key 1 is (0 << 32) | 1. Cluster 0 contributes the distance from (0, 0) to the later (3, 4),
  // which is 5, and cluster 1 contributes 10, together 15.
  const PairAccum acc = t.pairs.at(1);  // images (0, 1)
  EXPECT_EQ(acc.count, 2.0);
  EXPECT_EQ(acc.displacement, 15.0);
}

TEST(RotationPairTables, CandidatesNeedSharedClustersAndDisplacement) {
  PairTables t;
  t.image_lists.resize(7);
  auto put = [&](std::uint32_t a, std::uint32_t b, double count, double mean) {
    // The table holds sums, so the mean is multiplied by the count; candidate_lists has to divide
    // it out again.
    t.pairs[(std::uint64_t{a} << 32) | b] = {count, count * mean};
  };
  put(0, 1, 24, 900.0);  // too few shared clusters
  put(0, 2, 30, 99.0);   // below 5 % of the 2000 px diagonal
  put(0, 3, 25, 100.0);  // both bars met exactly
  put(0, 5, 40, 300.0);
  put(0, 4, 40, 300.0);  // tie in displacement: smaller id first
  put(0, 6, 40, 500.0);
  const auto lists = candidate_lists(t, 2000.0);
  std::vector<std::uint32_t> order;
  for (const auto& [mean, other] : lists[0]) order.push_back(other);
  EXPECT_EQ(order, (std::vector<std::uint32_t>{6, 4, 5, 3}));
  // A pair is listed from both sides, so image 3 names image 0 as its partner.
  ASSERT_EQ(lists[3].size(), 1u);
  EXPECT_EQ(lists[3][0].second, 0u);
  EXPECT_TRUE(lists[1].empty());
  EXPECT_TRUE(lists[2].empty());
}

TEST(TriangulateTwoView, ShortSecondListIsAContractBreak) {
  const std::vector<Vec3> a{{0, 0, -1}, {0, 0, -1}}, b{{0, 0, -1}};
  EXPECT_THROW(triangulate_two_view(a, b, mat3_identity(), {1, 0, 0}), orvane::ContractViolation);
}

}  // namespace
}  // namespace orvane_core::geometry::rotation_init
