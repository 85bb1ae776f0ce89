/*
 * Tests the batch and single-image resection on synthetic scenes with known poses. scene() draws
 * cameras, points and noisy observations from a seeded stream, run() passes them to
 * resect_images_batch with optional true poses as registered images, and same_row and skipped_row
 * compare the resulting rows. The cases cover accuracy, independence from request order and thread
 * count, the thresholds at equality, the choice of fallback inits and the contract errors. Several
 * of them rely on exact counts or ids, so changing a scene size can move a test onto another path.
 */
#include "orvane_core/geometry/batch_resection/batch_resection.hpp"

#include <cmath>
#include <cstring>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "orvane_core/geometry/test_scene.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::geometry::batch_resection {
namespace {

using orvane_core::camera::intrinsics::CameraModel;
using test::Stream;
using namespace orvane_core_base::geometry::vec_ops;

// Focal length 800 px, principal point (500, 400), image 1000 by 800 px. The expected pixel
// distances below follow from these numbers.
const CameraIntrinsics kCamera{CameraModel::SimplePinhole{800, 500, 400}, 1000, 800};

// Cameras about 8 units in front of a point cloud near the origin (canonical: looking along −Z), each
// observing every point with 0.5 px Gaussian noise; a tenth of the observations are random pixels.
struct Scene {
  std::vector<CameraPose> poses;
  std::vector<Vec3> points;
  // Parallel with pixels: entry o says that image images[o] sees point clusters[o] at pixels[o].
  std::vector<std::uint32_t> clusters, images;
  std::vector<Pixel> pixels;
};

// All draws come from one stream, so their order is part of the scene: adding or moving a draw
// changes the data that follows for the same seed.
Scene scene(std::size_t n_cameras, std::size_t n_points, std::uint64_t seed) {
  Stream s(seed);
  Scene sc;
  for (std::size_t j = 0; j < n_cameras; ++j) {
    const RotQuaternion q = s.rotation(0.15);
    const Vec3 centre{s.uniform(-1.5, 1.5), s.uniform(-1.5, 1.5), s.uniform(7, 9)};
    // A camera-frame point is R(X − C) = RX − RC, so the stored translation is −RC rather than the
    // centre itself.
    sc.poses.push_back(CameraPose{q, -q.rotate_vector(centre)});
  }
  for (std::size_t p = 0; p < n_points; ++p) sc.points.push_back({s.uniform(-2, 2), s.uniform(-2, 2), s.uniform(-2, 2)});
  // Box–Muller transform: two uniform draws give one standard normal value. The lower bound of
  // 1e-12 keeps the logarithm finite and limits the magnitude to about 7.4, or 3.7 px after the
  // 0.5 scaling.
  auto gauss = [&] {
    const double u = s.uniform(1e-12, 1.0), v = s.uniform(0.0, 1.0);
    return std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * std::numbers::pi * v);
  };
  // Points form the outer loop so that clusters comes out nondecreasing, which resect_images_batch
  // requires. Swapping the loops would trip its contract check.
  for (std::size_t p = 0; p < n_points; ++p)
    for (std::size_t j = 0; j < n_cameras; ++j) {
      const auto& pose = sc.poses[j];
      // Dereferenced unchecked, which relies on the points lying in front of the camera: centres
      // have z of at least 7 and points at most 2.
      Pixel px = *kCamera.ray_to_pixel(pose.rotation.rotate_vector(sc.points[p]) + pose.translation);
      if (s.uniform(0, 1) < 0.1) {
        px = {s.uniform(0, 1000), s.uniform(0, 800)};
      } else {
        px[0] += 0.5 * gauss();
        px[1] += 0.5 * gauss();
      }
      sc.clusters.push_back(static_cast<std::uint32_t>(p));
      sc.images.push_back(static_cast<std::uint32_t>(j));
      sc.pixels.push_back(px);
    }
  return sc;
}

// The ids in posed index sc.poses directly and so must be below the number of cameras; tests that
// need other ids call resect_images_batch themselves.
BatchResection run(const Scene& sc, const std::vector<std::uint32_t>& list, const BatchResectionOptions& o = {},
                   const std::vector<std::uint32_t>& posed = {}) {
  std::vector<std::array<double, 4>> q;
  std::vector<Vec3> t;
  for (std::uint32_t i : posed) {
    q.push_back(sc.poses[i].rotation.to_wxyz_array());
    t.push_back(sc.poses[i].translation);
  }
  return resect_images_batch(sc.clusters, sc.images, sc.pixels, kCamera, sc.points, list, q, t, posed, o);
}

// Compares bytes rather than values, so even a difference between 0.0 and −0.0 would show. This is
// the strictness the determinism tests need.
bool same_row(const BatchResection& a, std::size_t i, const BatchResection& b, std::size_t j) {
  return std::memcmp(&a.quaternions_wxyz[i], &b.quaternions_wxyz[j], sizeof(a.quaternions_wxyz[i])) == 0 &&
         std::memcmp(&a.translations[i], &b.translations[j], sizeof(a.translations[i])) == 0 &&
         std::memcmp(&a.inlier_fractions[i], &b.inlier_fractions[j], sizeof(double)) == 0 &&
         a.accepted[i] == b.accepted[j];
}

// Checks the full default row, not just the flag, because a rejected estimate is also not accepted
// but keeps its pose and fraction.
bool skipped_row(const BatchResection& r, std::size_t i) {
  return r.quaternions_wxyz[i] == std::array<double, 4>{1, 0, 0, 0} && r.translations[i] == Vec3{0, 0, 0} &&
         r.inlier_fractions[i] == 0.0 && !r.accepted[i];
}

TEST(MixSeed, MatchesAReferenceSplitMix64) {
  // Values of an independent SplitMix64 (first output from the state (index + 1)·γ XOR seed).
  struct Case {
    std::uint64_t seed, index, expected;
  };
  // The large index makes index + 1 equal to 2^32, which would wrap to 0 in 32-bit arithmetic, and
  // the all-ones seed beside it inverts every bit of the product.
  const Case cases[] = {
      {0, 0, 0x6e789e6aa1b965f4ull},
      {0, 1, 0x06c45d188009454full},
      {0, 4, 0x53cb9f0c747ea2eaull},
      {42, 2, 0x6545d3b48b05c974ull},
      {0xffffffffffffffffull, 0xffffffffull, 0x3a9b57c277b22e0aull},
      {123456789, 7, 0xafd3ae82adbb0ca9ull},
      // A seed that cancels the index term starts from state 0: the generator's published first output.
      {0x9e3779b97f4a7c15ull * 3, 2, 0xe220a8397b1dcdafull},
  };
  for (const Case& c : cases) EXPECT_EQ(mix_seed(c.seed, c.index), c.expected) << c.seed << " " << c.index;
}

TEST(ResidualNorm, DirectionsIgnoreTheTranslationAndNaNHasNone) {
  const RotQuaternion q;
  const Vec3 t{0.5, 0, 0};
  const Pixel centre{500, 400};
  // The direction (0, 0, −1) lies on the optical axis and projects to the principal point; the
  // translation of 0.5 must have no effect.
  EXPECT_EQ(*residual_norm(kCamera, q, t, {0, 0, -1}, true, centre), 0.0);
  // As a position, the same vector moves to (0.5, 0, −1), which projects 800 · 0.5 / 1 = 400 px
  // from the centre.
  EXPECT_NEAR(*residual_norm(kCamera, q, t, {0, 0, -1}, false, centre), 400.0, 1e-9);
  EXPECT_FALSE(residual_norm(kCamera, q, t, {NAN, 0, -1}, false, centre));
  EXPECT_FALSE(residual_norm(kCamera, q, t, {0, 0, 2}, false, centre));  // behind the camera
}

TEST(BatchResection, ResectsASyntheticSceneTightly) {
  const Scene sc = scene(5, 300, 7);
  const auto r = run(sc, {0, 1, 2, 3, 4});
  for (std::size_t j = 0; j < 5; ++j) {
    ASSERT_TRUE(r.accepted[j]) << j;
    const RotQuaternion q = RotQuaternion::unnormalized(r.quaternions_wxyz[j][0], r.quaternions_wxyz[j][1],
                                                         r.quaternions_wxyz[j][2], r.quaternions_wxyz[j][3]);
    // The angle of the relative rotation between estimate and truth, converted to degrees.
    EXPECT_LT((q.inverse() * sc.poses[j].rotation).angle() * 180 / std::numbers::pi, 0.05) << j;
    const Vec3 centre = q.camera_center(r.translations[j]);
    const Vec3 truth = sc.poses[j].rotation.camera_center(sc.poses[j].translation);
    // Centres are compared instead of translations, since a translation also mixes in the rotation
    // error.
    EXPECT_LT(test::length(test::sub(centre, truth)), 0.01) << j;
    // About a tenth of the pixels are random, so the fraction should lie near 0.9. A value close
    // to 1 would be as wrong as a low one, hence the upper bound.
    EXPECT_GT(r.inlier_fractions[j], 0.85) << j;
    EXPECT_LT(r.inlier_fractions[j], 0.95) << j;
  }
}

TEST(BatchResection, RowsDependOnlyOnTheImage) {
  const Scene sc = scene(5, 200, 11);
  // Image 4 appears twice, at different positions, so a seed or result tied to the position would
  // show up as a difference between rows 0 and 2.
  const auto batch = run(sc, {4, 2, 4});
  const auto four = run(sc, {4});
  const auto two = run(sc, {2});
  EXPECT_TRUE(same_row(batch, 0, batch, 2));
  EXPECT_TRUE(same_row(batch, 0, four, 0));
  EXPECT_TRUE(same_row(batch, 1, two, 0));
  EXPECT_TRUE(batch.accepted[0] && batch.accepted[1]);
}

TEST(BatchResection, BitIdenticalOnOneAndAllThreads) {
  const Scene sc = scene(6, 150, 3);
  // The list is out of order and includes image 9, which the six-camera scene lacks, so a skipped
  // row is compared too.
  const std::vector<std::uint32_t> list{5, 0, 3, 1, 4, 2, 9};
  const auto all = run(sc, list);
  // An arena with a concurrency of one makes the parallel loop inside execute run on a single
  // thread.
  tbb::task_arena one(1);
  const auto single = one.execute([&] { return run(sc, list); });
  for (std::size_t k = 0; k < list.size(); ++k) EXPECT_TRUE(same_row(all, k, single, k)) << k;
}

TEST(BatchResection, SkipsUnseenAndThinImagesAndGatesAtEquality) {
  const Scene sc = scene(3, 100, 5);
  const auto r = run(sc, {7, 1});
  EXPECT_TRUE(skipped_row(r, 0));  // no observation at all
  EXPECT_TRUE(r.accepted[1]);

  // Exactly min_obs valid observations are resected; one fewer is a skip.
  BatchResectionOptions o;
  // Every camera sees each point once, so image 1 has exactly 100 observations and the limit can
  // be tested from both sides.
  o.min_obs = 100;
  EXPECT_TRUE(run(sc, {1}, o).accepted[0]);
  o.min_obs = 101;
  EXPECT_TRUE(skipped_row(run(sc, {1}, o), 0));

  // A gate equal to the fraction accepts.
  o.min_obs = 8;
  o.accept_gate = r.inlier_fractions[1];
  EXPECT_TRUE(run(sc, {1}, o).accepted[0]);
  // The smallest double above the fraction, which makes this the tightest gate that must still
  // reject.
  o.accept_gate = std::nextafter(r.inlier_fractions[1], 2.0);
  const auto above = run(sc, {1}, o);
  EXPECT_FALSE(above.accepted[0]);
  EXPECT_EQ(above.inlier_fractions[0], r.inlier_fractions[1]);  // a rejected estimate keeps its row
}

TEST(BatchResection, InvalidPointRowsAreNotCorrespondences) {
  Scene sc = scene(3, 60, 9);
  // Removes the 30 even points; the next loop spoils 1, 5, …, 57, another 15. Points 3, 7, …, 59
  // remain, which is 15 of 60.
  for (std::size_t p = 0; p < 60; p += 2) sc.points[p] = {NAN, NAN, NAN};
  for (std::size_t p = 1; p < 60; p += 4) sc.points[p][2] = NAN;  // any non-finite coordinate
  BatchResectionOptions o;
  o.min_obs = 16;  // 15 usable rows remain
  EXPECT_TRUE(skipped_row(run(sc, {0}, o), 0));
  o.min_obs = 15;
  EXPECT_TRUE(run(sc, {0}, o).accepted[0]);
}

TEST(BatchResection, TooFewForP3PFallsBackToRegisteredPoses) {
  // Five points are enough to attempt P3P, but can never supply the 8 inliers that the batch
  // demands, so each image ends in the fallback.
  Scene sc = scene(3, 5, 21);
  // Clean observations of image 2 so that the true pose explains all of them.
  for (std::size_t o = 0; o < sc.pixels.size(); ++o) {
    const auto& pose = sc.poses[sc.images[o]];
    sc.pixels[o] = *kCamera.ray_to_pixel(pose.rotation.rotate_vector(sc.points[sc.clusters[o]]) + pose.translation);
  }
  BatchResectionOptions o;
  // The default of 8 would skip an image with five observations before any fallback was tried.
  o.min_obs = 0;
  EXPECT_TRUE(skipped_row(run(sc, {2}, o), 0));  // no inits: failed
  // With a covisibility table a registered image is never its own init (it shares nothing with itself).
  EXPECT_TRUE(skipped_row(run(sc, {2}, o, {2}), 0));
  // Pairs arbitrary image ids with arbitrary poses, so that a test can hand the target's true pose
  // to a different image and see whether that image is chosen as an init.
  auto with_poses = [&](const std::vector<std::uint32_t>& ids, const std::vector<CameraPose>& poses) {
    std::vector<std::array<double, 4>> q;
    std::vector<Vec3> t;
    for (const auto& p : poses) {
      q.push_back(p.rotation.to_wxyz_array());
      t.push_back(p.translation);
    }
    const std::vector<std::uint32_t> list{2};
    return resect_images_batch(sc.clusters, sc.images, sc.pixels, kCamera, sc.points, list, q, t, ids, o);
  };
  // A covisible registered image starts the fallback: given image 2's true pose, it explains everything.
  auto r = with_poses({0}, {sc.poses[2]});
  ASSERT_TRUE(r.accepted[0]);
  EXPECT_EQ(r.inlier_fractions[0], 1.0);
  // Past 4096 images there is no table, and the two lowest-index registered images are the inits, the
  // image's own pose among them.
  r = with_poses({2, 5000}, {sc.poses[2], sc.poses[0]});
  ASSERT_TRUE(r.accepted[0]);
  EXPECT_EQ(r.inlier_fractions[0], 1.0);
  // A registered image that shares no cluster with the target is no init.
  r = with_poses({4000}, {sc.poses[2]});
  EXPECT_TRUE(skipped_row(r, 0));
}

TEST(ResectOne, FallbackTriesTheNextInitOnlyWhenTheFirstIsPoor) {
  const Scene sc = scene(2, 40, 13);
  std::vector<Pixel> px;
  std::vector<Vec3> pts, rays;
  for (std::size_t o = 0; o < sc.pixels.size(); ++o)
    if (sc.images[o] == 0) {
      // The noisy pixels are replaced by exact projections, so the true pose must reach a fraction
      // of exactly 1.
      px.push_back(*kCamera.ray_to_pixel(sc.poses[0].rotation.rotate_vector(sc.points[sc.clusters[o]]) +
                                         sc.poses[0].translation));
      pts.push_back(sc.points[sc.clusters[o]]);
      rays.push_back(kCamera.pixel_to_ray(px.back()));
    }
  // A translation of 50 along +Z puts all the points behind a camera that looks along −Z, so this
  // init starts with nothing in view.
  const CameraPose far{*RotQuaternion::from_axis_angle({0, 1, 0}, 3.0), {0, 0, 50}};
  // min_inliers above the count forces the fallback path.
  const auto good_second = resect_one(kCamera, px, pts, rays, 1000, 1, std::vector<CameraPose>{far, sc.poses[0]});
  ASSERT_TRUE(std::holds_alternative<Fallback>(good_second));
  EXPECT_EQ(std::get<Fallback>(good_second).inlier_fraction, 1.0);
  const auto failed = resect_one(kCamera, px, pts, rays, 1000, 1, {});
  EXPECT_TRUE(std::holds_alternative<Failed>(failed));
  // The same data with an attainable threshold succeeds through P3P, with no inits needed.
  const auto p3p = resect_one(kCamera, px, pts, rays, 12, 1, {});
  ASSERT_TRUE(std::holds_alternative<Resected>(p3p));
  EXPECT_EQ(std::get<Resected>(p3p).inliers.size(), px.size());
  EXPECT_EQ(std::get<Resected>(p3p).inlier_fraction, 1.0);
  // A correspondence without a usable point is never an inlier, yet counts in the fraction.
  for (const Vec3 bad : {Vec3{NAN, 0, 0}, Vec3{0, 0, INFINITY}, Vec3{-INFINITY, INFINITY, 1}}) {
    std::vector<Vec3> with_bad = pts;
    // Only the world point is spoiled; its pixel and ray stay finite. resect_one is called
    // directly because the batch function would drop this correspondence beforehand.
    with_bad[3] = bad;
    const auto r = resect_one(kCamera, px, with_bad, rays, 12, 1, {});
    ASSERT_TRUE(std::holds_alternative<Resected>(r));
    // With 40 correspondences this is 39/40 = 0.975.
    EXPECT_EQ(std::get<Resected>(r).inlier_fraction,
              static_cast<double>(px.size() - 1) / static_cast<double>(px.size()));
  }
}

TEST(BatchResection, ContractStopsThrow) {
  // The inputs are combined so that a case passes the checks that come before the one it targets;
  // the first failing check throws, so its message identifies it.
  const std::vector<std::uint32_t> c2{0, 1}, c1{0}, dec{1, 0}, i2{0, 0};
  const std::vector<Pixel> p2{{1, 2}, {3, 4}}, p1{{1, 2}};
  const std::vector<Vec3> two{{0, 0, 0}, {1, 1, 1}}, one{{0, 0, 0}};
  const std::vector<std::array<double, 4>> q1{{1, 0, 0, 0}};
  const std::vector<Vec3> t1{{0, 0, 0}};
  const std::vector<std::uint32_t> none, idx1{0};
  const std::vector<std::array<double, 4>> no_q;
  const std::vector<Vec3> no_t;
  struct Case {
    std::string message;
    std::function<void()> call;
  };
  const BatchResectionOptions o;
  const std::vector<Case> cases{
      {"cluster_indexes and image_indexes length mismatch",
       [&] { resect_images_batch(c2, c1, p2, kCamera, two, none, no_q, no_t, none, o); }},
      {"cluster_indexes and positions_xy length mismatch",
       [&] { resect_images_batch(c2, i2, p1, kCamera, two, none, no_q, no_t, none, o); }},
      {"posed_quaternions_wxyz and posed_indexes length mismatch",
       [&] { resect_images_batch(c2, i2, p2, kCamera, two, none, q1, no_t, none, o); }},
      {"posed_translations and posed_indexes length mismatch",
       [&] { resect_images_batch(c2, i2, p2, kCamera, two, none, q1, no_t, idx1, o); }},
      {"cluster_indexes must be nondecreasing",
       [&] { resect_images_batch(dec, i2, p2, kCamera, two, none, q1, t1, idx1, o); }},
      {"cluster index 1 out of range for 1 points",
       [&] { resect_images_batch(c2, i2, p2, kCamera, one, none, q1, t1, idx1, o); }},
  };
  for (const Case& c : cases) {
    try {
      c.call();
      // Reached only if the call did not throw. It records a failure without ending the test, so
      // the remaining cases still run.
      ADD_FAILURE() << "expected the contract stop: " << c.message;
    } catch (const orvane::ContractViolation& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // The valid counterpart of the cases above. Image 0 has just two observations, below the default
  // min_obs, so the call returns a skipped row without estimating a pose.
  EXPECT_NO_THROW(resect_images_batch(c2, i2, p2, kCamera, two, idx1, q1, t1, idx1, o));
}

}  // namespace
}  // namespace orvane_core::geometry::batch_resection
