/*
 * Tests rays, tracks, bearing scores and model fits on small synthetic scenes. Most scenes project
 * a known point into cameras looking along -Z and turn the exact pixels back into weighted rays,
 * so the true answer is known and costs almost nothing. Other tests build rays by hand to reach a
 * single branch, such as a dropped ray, an orientation or a tie between seeds. Batch results are
 * compared exactly with single-track calls, and malformed input must stop with its contract
 * message.
 */
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvane_core/reconstruction/triangulation/point_or_bearing/bearing_score.hpp"
#include "orvane_core/reconstruction/triangulation/point_or_bearing/model_fit.hpp"
#include "orvane_core/reconstruction/triangulation/point_or_bearing/ray_weight.hpp"
#include "orvane_core/reconstruction/triangulation/point_or_bearing/track.hpp"
#include "orvane_core/reconstruction/triangulation/contract_test_support.hpp"

namespace orvane_core::reconstruction::triangulation::point_or_bearing {
namespace {

using camera::intrinsics::CameraIntrinsics;
using camera::intrinsics::CameraModel;
using orvane_core_base::geometry::RotQuaternion;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using triangulation::testing::expect_contract;

double dist(const Vec3& a, const Vec3& b) { return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]); }
double dotp(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// The principal point is the image centre, and with a focal length of 1000 one pixel there is
// about one milliradian.
const CameraIntrinsics kPinhole{CameraModel::Pinhole{1000, 1000, 500, 400}, 1000, 800};

// The pixel of world point x in a −Z pinhole camera with world-to-camera rotation r and centre c.
camera::Vec2 project(const CameraIntrinsics& cam, const RotQuaternion& q, const Vec3& c, const Vec3& x) {
  // The centre is subtracted before the rotation because c is given in world coordinates. Camera
  // points in front have negative z, and image rows grow downwards while camera y grows upwards.
  // Camera point (1, 0.5, -4) lands on column 1000 · 0.25 + 500 = 750 and row 400 - 125 = 275. No
  // distortion is applied, so this matches only the pinhole model.
  const Vec3 p = q.rotate_vector({x[0] - c[0], x[1] - c[1], x[2] - c[2]});
  const auto k = cam.model.focal_principal();
  return {k.fx * (p[0] / -p[2]) + k.cx, k.fy * (-p[1] / -p[2]) + k.cy};
}

// Parallel arrays in the layout the scoring and fitting functions take: entry i of each belongs to
// ray i.
struct Rays {
  std::vector<Vec3> dirs, centers;
  std::vector<Mat2x3> weights;
};

// The observed rays of a point from cameras at `centers`, all with rotation q.
Rays observe(const Vec3& x, const std::vector<Vec3>& centers, const RotQuaternion& q, double sigma) {
  // The pixels are exact: sigma scales the weights but adds no error to the observations.
  Rays r;
  for (const Vec3& c : centers) {
    const auto ray = observed_ray(kPinhole, q, project(kPinhole, q, c, x), sigma);
    EXPECT_TRUE(ray.has_value());
    r.dirs.push_back(ray->direction);
    r.centers.push_back(c);
    r.weights.push_back(ray->weight);
  }
  return r;
}

// Uses a rotated camera away from the origin, so that a mix-up of world and camera frames or a
// forgotten centre shows.
TEST(ObservedRay, RayAndWeightOfAPixel) {
  const RotQuaternion q = *RotQuaternion::from_axis_angle({0.3, -1, 0.2}, 0.4);
  const Vec3 c{0.5, -0.2, 1.0};
  const Vec3 x{1.0, 2.0, -6.0};
  const auto px = project(kPinhole, q, c, x);
  const auto ray = observed_ray(kPinhole, q, px, 0.5);
  ASSERT_TRUE(ray.has_value());
  // The direction points from the centre at the point.
  const double d = dist(x, c);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(ray->direction[k], (x[k] - c[k]) / d, 1e-12);
  // The weight maps a small turn of the direction to the pixel change over the noise.
  const Vec3 turn{1e-6, -2e-6, 0.5e-6};
  const Vec3 moved{ray->direction[0] + turn[0], ray->direction[1] + turn[1], ray->direction[2] + turn[2]};
  // Projection ignores distance, so the turned direction can itself serve as a world point seen
  // from a camera at the origin, without being normalised again.
  const auto px2 = project(kPinhole, q, {0, 0, 0}, moved);
  for (int row = 0; row < 2; ++row)
    EXPECT_NEAR(ray->weight[row][0] * turn[0] + ray->weight[row][1] * turn[1] + ray->weight[row][2] * turn[2],
                (px2[row] - px[row]) / 0.5, 1e-5);
}

TEST(ObservedRay, NoRay) {
  for (double sigma : {0.0, -1.0, kInf, kNaN}) {
    SCOPED_TRACE(sigma);
    // The pixel is the principal point, which has a perfectly good ray, so only the noise level
    // can be the reason for the refusal.
    EXPECT_FALSE(observed_ray(kPinhole, RotQuaternion{}, {500, 400}, sigma).has_value());
  }
  // Past the largest radius a strongly barrelled lens can reach, the undistorted ray does not
  // reproject onto the pixel.
  const CameraIntrinsics barrel{CameraModel::SimpleRadial{100, 500, 400, -0.5}, 1000, 800};
  // With focal length 100 and coefficient -0.5 the distorted radius is r · (1 - 0.5 · r²), which
  // peaks near 0.544, or about 54 px. The first pixel lies 20 px from the principal point and can
  // be reached; the next lies 200 px away and cannot.
  EXPECT_TRUE(observed_ray(barrel, RotQuaternion{}, {520, 400}, 1.0).has_value());
  EXPECT_FALSE(observed_ray(barrel, RotQuaternion{}, {700, 400}, 1.0).has_value());
  EXPECT_FALSE(observed_ray(kPinhole, RotQuaternion{}, {kNaN, 400}, 1.0).has_value());
}

TEST(TrackOfRays, UsableRaysAndAnchor) {
  const Mat2x3 w{{{1, 0, 0}, {0, 1, 0}}};
  const Mat2x3 zero{};
  // The first direction has length 2 to show the normalisation, and the third is NaN and must be
  // dropped however good its weight is.
  const std::vector<Vec3> dirs{{0, 0, -2}, {0, 0, -1}, {kNaN, 0, -1}, {0, 0, -1}};
  const std::vector<Vec3> centers{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}};
  // Only the first ray survives a zero weight and a NaN direction: not a track.
  EXPECT_FALSE(Track::create(dirs, centers, std::vector<Mat2x3>{w, zero, w, zero}, std::nullopt).has_value());
  const auto t = Track::create(dirs, centers, std::vector<Mat2x3>{w, w, w, w}, Vec3{kNaN, 0, 0});
  ASSERT_TRUE(t.has_value());
  // Dropping a ray closes the gap: rays[2] is the fourth input, with centre x = 3. The centroid
  // likewise counts only the surviving centres, (0 + 1 + 3) / 3 = 4/3.
  ASSERT_EQ(t->rays.size(), 3u);
  EXPECT_EQ(t->rays[0].direction, (Vec3{0, 0, -1}));  // normalised
  EXPECT_EQ(t->anchor, (Vec3{4.0 / 3.0, 0, 0}));  // NaN anchor: the centroid
  EXPECT_FALSE(t->coincident_centers);
  // The offset runs from the ray's centre to the anchor, here 4/3 - 3 = -5/3. Writing it as the
  // same subtraction lets the exact comparison hold.
  EXPECT_EQ(t->rays[2].anchor_offset, (Vec3{4.0 / 3.0 - 3.0, 0, 0}));
  // W·(I − d·dᵀ) removes the ray's own direction.
  EXPECT_EQ(t->rays[0].projected_weight[0], (Vec3{1, 0, 0}));
}

TEST(TrackOfRays, TangentBasisIsOrthonormal) {
  // Two of the directions are coordinate axes, where a basis built by a cross product with a fixed
  // axis could degenerate.
  for (const Vec3& u : {Vec3{0, 0, 1}, Vec3{1, 0, 0}, Vec3{0.6, -0.8, 0}, Vec3{0.48, 0.6, -0.64}}) {
    const auto [e1, e2] = tangent_basis(u);
    EXPECT_NEAR(dotp(e1, e1), 1.0, 1e-15);
    EXPECT_NEAR(dotp(e2, e2), 1.0, 1e-15);
    EXPECT_NEAR(dotp(e1, u), 0.0, 1e-15);
    EXPECT_NEAR(dotp(e2, u), 0.0, 1e-15);
    EXPECT_NEAR(dotp(e1, e2), 0.0, 1e-15);
  }
}

// Four cameras 1 m apart see a point 5 m away through 0.5 px of noise.
struct FourCameras : ::testing::Test {
  // The point sits over the middle of the row of cameras, so its x equals that of the centroid
  // anchor.
  const Vec3 x{1.5, 0.3, -5.0};
  const std::vector<Vec3> centers{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}};
  // Members are initialised in declaration order, so this one must stay below x and centers, which
  // it reads.
  Rays rays = observe(x, centers, RotQuaternion{}, 0.5);
};

TEST_F(FourCameras, ScoreAsksForADepth) {
  const auto s = bearing_score(rays.dirs, rays.centers, rays.weights);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->num_views, 4u);
  // The limits of 1000 are far above the 25 that scores are meant to be compared with, so rounding
  // cannot decide the result.
  EXPECT_GT(s->depth_score, 1000.0);
  EXPECT_GT(s->midpoint_bound, 1000.0);
  EXPECT_GT(s->bearing_cost, 1000.0);
  EXPECT_TRUE(s->bearing_in_front_of_all_cameras);
  // The noise-free midpoint costs nothing: the bound is the whole bearing cost.
  EXPECT_NEAR(s->midpoint_bound, s->bearing_cost, 1e-6 * s->bearing_cost);
}

TEST_F(FourCameras, FitFindsThePoint) {
  // Exact rays put the minimum of both losses at the same point with zero residuals, so one set of
  // expectations serves plain squares and soft-L1 alike.
  for (const auto& options : {PointFitOptions{std::nullopt, 20}, PointFitOptions{3.0, 20}}) {
    SCOPED_TRACE(options.soft_l1_scale.value_or(0.0));
    const auto fit = fit_point_and_bearing(rays.dirs, rays.centers, rays.weights, std::nullopt, std::nullopt, options);
    ASSERT_TRUE(fit.has_value());
    ASSERT_TRUE(fit->point.has_value());
    EXPECT_LT(dist(*fit->point, x), 1e-6);
    EXPECT_TRUE(fit->in_front_of_all_cameras);
    EXPECT_GT(fit->inverse_depth, 0.0);
    EXPECT_EQ(fit->depth_likelihood_ratio, std::max(fit->bearing_cost - fit->point_cost, 0.0));
    EXPECT_GT(fit->depth_likelihood_ratio, 25.0);
    EXPECT_EQ(fit->num_views, 4u);
    // Without a given anchor the centroid is used: (0 + 1 + 2 + 3) / 4 = 1.5.
    EXPECT_EQ(fit->anchor, (Vec3{1.5, 0, 0}));
  }
}

TEST_F(FourCameras, SoftL1RefinesTheBearing) {
  const auto plain = fit_point_and_bearing(rays.dirs, rays.centers, rays.weights, std::nullopt, std::nullopt, {});
  const auto soft =
      fit_point_and_bearing(rays.dirs, rays.centers, rays.weights, std::nullopt, std::nullopt, {3.0, 20});
  const auto score = bearing_score(rays.dirs, rays.centers, rays.weights);
  ASSERT_TRUE(plain && soft && score);
  // Exact equality is right here, as both calls take the cost from the closed-form bearing of the
  // same rays.
  EXPECT_EQ(plain->bearing_cost, score->bearing_cost);  // the closed form stands under plain squares
  EXPECT_LT(soft->bearing_cost, score->bearing_cost);  // soft-L1 is below r² and refined on top
  const auto track = Track::create(rays.dirs, rays.centers, rays.weights, std::nullopt);
  // Refinement starts at the closed-form bearing, so it may not end above the soft-L1 cost of that
  // state.
  EXPECT_LE(soft->bearing_cost, track->cost({score->bearing, 0.0, 0.0}, Loss::soft_l1(3.0)));
}

TEST_F(FourCameras, NoIterationsChoosesAmongTheSeeds) {
  const auto track = Track::create(rays.dirs, rays.centers, rays.weights, std::nullopt);
  const auto mid = track->midpoint_in_front();
  ASSERT_TRUE(mid.has_value());
  // With zero iterations refine only evaluates its seed, so the result shows which seed was
  // selected. No start is given, which leaves the bearing and the midpoint.
  const auto fit = fit_point_and_bearing(rays.dirs, rays.centers, rays.weights, std::nullopt, std::nullopt, {std::nullopt, 0});
  ASSERT_TRUE(fit && fit->point);
  // The midpoint seed is the noise-free point itself.
  EXPECT_LT(dist(*fit->point, *mid), 1e-9);
  const State start{{0, 0, -1}, 0.2, 0.0};
  const State same = track->refine(start, false, Loss::plain(), 0);
  EXPECT_EQ(same.direction, start.direction);
  EXPECT_EQ(same.inverse_depth, start.inverse_depth);
  // The start carries a cost of 0 that is not its real one. Even without a step, refine must
  // return the state with its cost evaluated.
  EXPECT_EQ(same.cost, track->cost(start, Loss::plain()));
}

TEST_F(FourCameras, RefineConvergesFromAStart) {
  const auto track = Track::create(rays.dirs, rays.centers, rays.weights, std::nullopt);
  const Vec3 rel{x[0] - track->anchor[0], x[1] - track->anchor[1], x[2] - track->anchor[2]};
  // The true offset (0, 0.3, -5) becomes (0.3, 0.1, -4), so the start has an inverse depth near
  // 0.249 while the true one is near 0.200. Both direction and depth therefore have to move.
  const Vec3 off{rel[0] + 0.3, rel[1] - 0.2, rel[2] + 1.0};
  const double n = std::sqrt(dotp(off, off));
  const State s = track->refine({{off[0] / n, off[1] / n, off[2] / n}, 1.0 / n, 0.0}, false, Loss::plain(), 50);
  EXPECT_LT(s.cost, 1e-12);
  const double r = std::sqrt(dotp(rel, rel));
  EXPECT_NEAR(s.inverse_depth, 1.0 / r, 1e-7);
}

TEST(BearingScore, OneCentreHasNoDepth) {
  const Rays rays = observe({1.0, 0.5, -4.0}, {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, RotQuaternion{}, 0.5);
  // Perturb the directions a little so that the bearing has a cost.
  Rays r = rays;
  // The changed direction is no longer of unit length, which is allowed because the track
  // normalises its rays.
  r.dirs[1] = {r.dirs[1][0] + 1e-3, r.dirs[1][1], r.dirs[1][2]};
  const auto s = bearing_score(r.dirs, r.centers, r.weights);
  ASSERT_TRUE(s.has_value());
  EXPECT_GT(s->bearing_cost, 0.0);
  // All centres coincide with the anchor, so changing the depth moves no predicted ray. The score
  // must be exactly zero even though the rays disagree.
  EXPECT_EQ(s->depth_score, 0.0);
  EXPECT_EQ(s->midpoint_bound, 0.0);
  EXPECT_TRUE(s->bearing_in_front_of_all_cameras);
}

TEST(BearingScore, BearingIsOrientedAlongTheRays) {
  // Identity weights projected: the closed form's eigenvector sign is arbitrary, the result is not.
  const Mat2x3 w{{{10, 0, 0}, {0, 10, 0}}};
  // Trying both signs of z means that an eigenvector used with its raw sign would fail for at
  // least one of them if that sign did not depend on the rays.
  for (const Vec3& d : {Vec3{0, 0, 1}, Vec3{0, 0, -1}}) {
    const std::vector<Vec3> dirs{d, {d[0] + 0.01, 0, d[2]}};
    const std::vector<Vec3> centers{{0, 0, 0}, {0.1, 0, 0}};
    const auto s = bearing_score(dirs, centers, std::vector<Mat2x3>{w, w});
    ASSERT_TRUE(s.has_value());
    EXPECT_GT(dotp(s->bearing, d), 0.99);
    EXPECT_TRUE(s->bearing_in_front_of_all_cameras);
  }
}

TEST(BearingScore, BatchKeepsTrackOrder) {
  // The fixed seed gives the same tracks on each run with a given standard library.
  std::mt19937_64 rng(3);
  std::normal_distribution<double> g(0.0, 1.0);
  std::vector<Vec3> dirs, centers;
  std::vector<Mat2x3> weights;
  std::vector<std::size_t> offsets{0};
  for (int t = 0; t < 300; ++t) {
    const Vec3 x{g(rng), g(rng), -5 - 20 * std::abs(g(rng))};
    std::vector<Vec3> cs;
    // Track lengths cycle through 1, 2, 3 and 4, so 75 of the 300 tracks have a single ray and
    // must give an empty slot instead of shifting their successors.
    const int n = 1 + t % 4;  // one-ray tracks are not scored
    for (int i = 0; i < n; ++i) cs.push_back({0.3 * g(rng), 0.3 * g(rng), 0.0});
    const Rays r = observe(x, cs, RotQuaternion{}, 0.7);
    dirs.insert(dirs.end(), r.dirs.begin(), r.dirs.end());
    centers.insert(centers.end(), r.centers.begin(), r.centers.end());
    weights.insert(weights.end(), r.weights.begin(), r.weights.end());
    // Appending the running total after each track, on top of the initial 0, gives 301 offsets for
    // 300 tracks.
    offsets.push_back(dirs.size());
  }
  const auto batch = bearing_score_batch(dirs, centers, offsets, weights);
  ASSERT_EQ(batch.size(), 300u);
  for (std::size_t t = 0; t < batch.size(); ++t) {
    const std::size_t b = offsets[t], n = offsets[t + 1] - b;
    const auto one = bearing_score(std::span(dirs).subspan(b, n), std::span(centers).subspan(b, n),
                                   std::span(weights).subspan(b, n));
    ASSERT_EQ(batch[t].has_value(), one.has_value());
    EXPECT_EQ(batch[t].has_value(), n >= 2);
    if (one) {
      // Exact equality is expected because the batch runs the same function on the same slice,
      // whatever thread it lands on.
      EXPECT_EQ(batch[t]->bearing, one->bearing);
      EXPECT_EQ(batch[t]->depth_score, one->depth_score);
    }
  }
  const auto fits = fit_point_and_bearing_batch(dirs, centers, offsets, weights, std::nullopt, std::nullopt, {});
  ASSERT_EQ(fits.size(), 300u);
  for (std::size_t t = 0; t < fits.size(); ++t) {
    ASSERT_EQ(fits[t].has_value(), batch[t].has_value());
    if (!fits[t]) continue;
    // The chosen state never costs more than the bearing.
    EXPECT_LE(fits[t]->point_cost, fits[t]->bearing_cost);
    // The clamp at zero can be left out here, since the check above establishes that the
    // difference is not negative.
    EXPECT_EQ(fits[t]->depth_likelihood_ratio, fits[t]->bearing_cost - fits[t]->point_cost);
    // The default options use plain squares, under which the fit keeps the closed-form bearing
    // cost unchanged.
    EXPECT_EQ(fits[t]->bearing_cost, batch[t]->bearing_cost);
  }
  // A lone offset closes no track, so the result is empty although the ray arrays are not.
  EXPECT_TRUE(bearing_score_batch(dirs, centers, std::vector<std::size_t>{0}, weights).empty());
}

TEST(BearingScore, ContractStops) {
  const std::vector<Vec3> two{{0, 0, 1}, {0, 0, 1}}, one{{0, 0, 0}};
  const std::vector<Mat2x3> w2(2), w1(1);
  // The list ending in 3 reaches past the two rays. The decreasing list ends in 1, which is in
  // range, so only the pairwise check can catch it. The weights are all zero, which does not
  // matter because each call must stop before using them.
  const std::vector<std::size_t> offsets{0, 2}, beyond{0, 3}, down{0, 2, 1};
  const std::vector<Vec3> rows(1);
  expect_contract([&] { bearing_score(two, one, w2); }, "dirs and centers must have equal length");
  expect_contract([&] { bearing_score(two, two, w1); }, "weights must have one entry per ray");
  expect_contract([&] { bearing_score_batch(two, one, offsets, w2); }, "dirs and centers must have equal length");
  expect_contract([&] { bearing_score_batch(two, two, offsets, w1); }, "weights must have one entry per ray");
  expect_contract([&] { bearing_score_batch(two, two, beyond, w2); }, "index out of range");
  expect_contract([&] { bearing_score_batch(two, two, down, w2); }, "index out of range");
  expect_contract([&] { fit_point_and_bearing(two, one, w2, std::nullopt, std::nullopt, {}); },
                  "dirs and centers must have equal length");
  expect_contract([&] { fit_point_and_bearing(two, two, w1, std::nullopt, std::nullopt, {}); },
                  "weights must have one entry per ray");
  // The offsets describe one track, so an empty list of starts has the wrong length.
  expect_contract([&] { fit_point_and_bearing_batch(two, two, offsets, w2, std::vector<Vec3>{}, std::nullopt, {}); },
                  "starts must have one entry per track");
  // The single row is a valid list of starts, which lets the call get as far as the check on the
  // two anchors.
  expect_contract([&] { fit_point_and_bearing_batch(two, two, offsets, w2, rows, std::vector<Vec3>(2), {}); },
                  "anchors must have one entry per track");
}

TEST(ModelFit, SeedsAndRows) {
  const Vec3 x{0.4, -0.2, -8.0};
  const Rays r = observe(x, {{0, 0, 0}, {0.5, 0, 0}, {0, 0.5, 0}}, RotQuaternion{}, 1.0);
  const Vec3 anchor{0.1, 0.1, 0.0};
  const std::vector<std::size_t> offsets{0, 3};
  struct Row {
    const char* name;
    Vec3 start, anchor;
  };
  // This fit without a start is the yardstick: an unusable start must lead to exactly the same
  // point.
  const auto reference = fit_point_and_bearing(r.dirs, r.centers, r.weights, std::nullopt, anchor, {});
  ASSERT_TRUE(reference && reference->point);
  EXPECT_LT(dist(*reference->point, x), 1e-6);
  EXPECT_EQ(reference->anchor, anchor);
  // A start at the anchor, or with a NaN coordinate, is no start; a NaN anchor row is no anchor.
  for (const Row& row : {Row{"start at the anchor", anchor, anchor}, Row{"NaN start", {kNaN, 0, 0}, anchor}}) {
    SCOPED_TRACE(row.name);
    // The single-track call gets the NaN start directly and drops it when seeding, as its distance
    // is not finite. The batch call below drops it earlier, when it reads the row.
    const auto fit = fit_point_and_bearing(r.dirs, r.centers, r.weights, row.start, row.anchor, {});
    ASSERT_TRUE(fit.has_value());
    EXPECT_EQ(fit->point, reference->point);
    const auto batch = fit_point_and_bearing_batch(r.dirs, r.centers, offsets, r.weights,
                                                   std::vector<Vec3>{row.start}, std::vector<Vec3>{row.anchor}, {});
    ASSERT_TRUE(batch[0].has_value());
    EXPECT_EQ(batch[0]->point, reference->point);
  }
  const auto no_anchor = fit_point_and_bearing_batch(r.dirs, r.centers, offsets, r.weights, std::nullopt,
                                                     std::vector<Vec3>{{kNaN, 1, 1}}, {});
  ASSERT_TRUE(no_anchor[0].has_value());
  // The centres (0, 0, 0), (0.5, 0, 0) and (0, 0.5, 0) have this centroid, which replaces the NaN
  // anchor row.
  EXPECT_EQ(no_anchor[0]->anchor, (Vec3{0.5 / 3, 0.5 / 3, 0}));
}

TEST(ModelFit, SelectPrefersInFrontThenCost) {
  const Mat2x3 w{{{1, 0, 0}, {0, 1, 0}}};
  const std::vector<Vec3> dirs{{0, 0, -1}, {0, 0, -1}};
  const std::vector<Vec3> centers{{0, 0, 0}, {1, 0, 0}};
  const auto t = Track::create(dirs, centers, std::vector<Mat2x3>{w, w}, std::nullopt);
  ASSERT_TRUE(t.has_value());
  // The costs are made up and the inverse depths are zero, so being in front depends only on
  // whether the direction agrees with the rays along -Z.
  const State behind{{0, 0, 1}, 0.0, 1.0}, front_dear{{0, 0, -1}, 0.0, 4.0}, front_cheap{{0, 0, -1}, 0.0, 2.0},
      front_over{{0, 0, -1}, 0.0, 9.0};
  struct Case {
    const char* name;
    std::vector<State> candidates;
    double bound;
    double cost;
    bool in_front;
  };
  // The first case has a bound of 0 below its cost of 1, showing that the first candidate is not
  // held to the bound. In the fourth, 9 exceeds 5, so the state in front loses to the first one
  // behind.
  const std::vector<Case> cases = {
      {"first stands alone", {behind}, 0.0, 1.0, false},
      {"in front wins over cheaper behind", {behind, front_dear}, 5.0, 4.0, true},
      {"cheaper of two in front", {front_dear, front_cheap}, 5.0, 2.0, true},
      {"over the bound is skipped", {behind, front_over}, 5.0, 1.0, false},
      {"a tie keeps the earlier", {front_cheap, State{{0, 0, -1}, 0.0, 2.0}}, 5.0, 2.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [s, f] = t->select(c.candidates, c.bound);
    EXPECT_EQ(s.cost, c.cost);
    EXPECT_EQ(f, c.in_front);
  }
}

TEST(ModelFit, AStartBehindTheCamerasIsNotChosen) {
  // The start lies behind both cameras; the fit still ends at the point in front.
  const Vec3 x{0.0, 0.0, -3.0};
  const Rays r = observe(x, {{-2, 0, 0}, {2, 0, 0}}, RotQuaternion{}, 0.5);
  // The start is given along +Z while both cameras look towards -Z. Unless its refinement ends in
  // front within the bearing's cost, the fit also refines from the bearing and the midpoint.
  const auto fit = fit_point_and_bearing(r.dirs, r.centers, r.weights, Vec3{0, 0, 50}, std::nullopt, {std::nullopt, 20});
  ASSERT_TRUE(fit && fit->point);
  EXPECT_TRUE(fit->in_front_of_all_cameras);
  EXPECT_LT(dist(*fit->point, x), 1e-6);
}

}  // namespace
}  // namespace orvane_core::reconstruction::triangulation::point_or_bearing

namespace orvane_core::reconstruction::triangulation::point_or_bearing {
namespace {

TEST(ModelFit, OnlyTheDepthSweepFindsAPointInFront) {
  // Two opposite rays along one line: no midpoint (the system is singular), a bearing along the line
  // is behind one camera and every refinement starts at cost 0, so only the sweep along the rays finds
  // a point in front of both.
  const Mat2x3 w{{{0, 10, 0}, {0, 0, 10}}};
  const std::vector<Vec3> dirs{{1, 0, 0}, {-1, 0, 0}};
  const std::vector<Vec3> centers{{-2, 0, 0}, {2, 0, 0}};
  const std::vector<Mat2x3> weights{w, w};
  const auto fit = fit_point_and_bearing(dirs, centers, weights, std::nullopt, std::nullopt, {});
  ASSERT_TRUE(fit && fit->point);
  EXPECT_TRUE(fit->in_front_of_all_cameras);
  // Being in front of both cameras means lying strictly between their centres. The spread is 4, so
  // the samples with k below 0 lie in that gap, and k = 0 already reaches the other centre.
  EXPECT_GT((*fit->point)[0], -2.0);
  EXPECT_LT((*fit->point)[0], 2.0);
  EXPECT_EQ((*fit->point)[1], 0.0);
  // Bearing and point both fit at zero cost, so the point is chosen for being in front and not for
  // a gain.
  EXPECT_EQ(fit->depth_likelihood_ratio, 0.0);
}

}  // namespace
}  // namespace orvane_core::reconstruction::triangulation::point_or_bearing
