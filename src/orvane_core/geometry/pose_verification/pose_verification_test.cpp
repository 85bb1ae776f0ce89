/*
 * Checks pose verification and repair on synthetic cameras whose true poses are known. scene()
 * projects points into exact pixels, turn() then spoils one stored rotation while pixels and truth
 * stay as they were, and verify() or repair() hands the result over with a neighbourhood naming
 * the image pairs to compare. Since the pixels still describe the true pose, the tests can predict
 * how far a camera should disagree with its neighbours and which pose a repair should reach. NaN
 * scores and inlier fractions mean "not measured" or "not attempted", and the tests keep them
 * apart from a refused repair.
 */
#include "orvane_core/geometry/pose_verification/pose_verification.hpp"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "orvane_core/geometry/test_scene.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::geometry::pose_verification {
namespace {

using orvane_core::camera::intrinsics::CameraModel;
using orvane_core_base::geometry::RotQuaternion;
using test::Stream;
using namespace orvane_core_base::geometry::vec_ops;

const CameraIntrinsics kCamera{CameraModel::SimplePinhole{800, 500, 400}, 1000, 800};

// Cameras sharing one centre (pure rotations between them, so a homography relates every pair), turned
// by a few degrees each, all seeing a cloud of points about 10 units ahead. `seen[j]` limits camera j to
// the first clusters.
struct Scene {
  // The rotations the pixels were made from. turn() leaves them alone, so they remain the
  // reference after the stored pose is spoiled.
  std::vector<RotQuaternion> truth;
  std::vector<std::array<double, 4>> quaternions;
  std::vector<Vec3> translations;
  // posed[k] is the image index that row k of quaternions and translations belongs to, so the
  // three must keep equal lengths.
  std::vector<std::uint32_t> posed;
  std::vector<Vec3> points;
  // Parallel with pixels, one entry per observation; a cluster number is also the index of its
  // point.
  std::vector<std::uint32_t> clusters, images;
  std::vector<Pixel> pixels;
};

// The fixed seed gives the same cameras for the same n_cameras on every call. An empty `seen` lets
// every camera see every point; otherwise it needs one entry per camera.
Scene scene(std::size_t n_cameras, std::size_t n_points, std::vector<std::size_t> seen = {}) {
  Stream s(7);
  Scene sc;
  const Vec3 centre{0.3, -0.2, 0.5};
  for (std::size_t j = 0; j < n_cameras; ++j) {
    sc.truth.push_back(s.rotation(0.08));
    sc.quaternions.push_back(sc.truth.back().to_wxyz_array());
    // A point maps to R·X + t, so t = −R·centre sends the shared centre to the camera origin
    // whatever the rotation.
    sc.translations.push_back(-sc.truth.back().rotate_vector(centre));
    sc.posed.push_back(static_cast<std::uint32_t>(j));
  }
  for (std::size_t p = 0; p < n_points; ++p)
    sc.points.push_back({s.uniform(-3, 3), s.uniform(-2.5, 2.5), s.uniform(-12, -8)});
  for (std::size_t p = 0; p < n_points; ++p)
    for (std::size_t j = 0; j < n_cameras; ++j) {
      // With seen = {60, 29}, camera 0 observes clusters 0 to 59 and camera 1 clusters 0 to 28, so
      // the pair shares 29.
      if (!seen.empty() && p >= seen[j]) continue;
      const auto px = kCamera.ray_to_pixel(sc.truth[j].rotate_vector(sc.points[p]) + sc.translations[j]);
      sc.clusters.push_back(static_cast<std::uint32_t>(p));
      sc.images.push_back(static_cast<std::uint32_t>(j));
      sc.pixels.push_back(*px);
    }
  return sc;
}

// Every pair of the first n images, sharing `shared` clusters; camera j's nearest partners are those
// closest in index.
DisplacementNeighborhood all_pairs(std::size_t n, std::uint32_t shared = 60) {
  std::vector<std::uint32_t> i, j, count;
  std::vector<double> magnitude;
  for (std::uint32_t a = 0; a < n; ++a)
    for (std::uint32_t b = a + 1; b < n; ++b) {
      i.push_back(a);
      j.push_back(b);
      // The count is only what the neighbourhood claims; it is not derived from the scene, so a
      // test can claim 60 while the observations share fewer.
      count.push_back(shared);
      magnitude.push_back(static_cast<double>(b - a));
    }
  return *DisplacementNeighborhood::from_arrays(i, j, count, magnitude, std::nullopt, n);
}

PoseVerification verify(const Scene& sc, const DisplacementNeighborhood& nb, const VerifyOptions& o = {}) {
  return verify_poses(sc.clusters, sc.images, sc.pixels, kCamera, sc.points, sc.quaternions, sc.translations, sc.posed,
                      nb, o);
}

PoseRepair repair(const Scene& sc, const DisplacementNeighborhood& nb, const RepairOptions& o = {}) {
  return repair_poses(sc.clusters, sc.images, sc.pixels, kCamera, sc.points, sc.quaternions, sc.translations,
                      sc.posed, nb, o);
}

// The extra rotation is applied after the stored one, in the camera's own frame, and the
// translation stays as it was. The pixels are not projected again, which is what makes the stored
// pose wrong.
void turn(Scene& sc, std::size_t j, double degrees) {
  const RotQuaternion off = *RotQuaternion::from_axis_angle({0.3, 1.0, -0.2}, degrees * std::numbers::pi / 180.0);
  sc.quaternions[j] = (off * RotQuaternion::from_wxyz_array(sc.quaternions[j])).to_wxyz_array();
}

TEST(PoseVerification, CameraTurnedByFiveDegreesScoresAboutFiveAndIsFlagged) {
  Scene sc = scene(4, 80);
  turn(sc, 2, 5.0);
  const auto v = verify(sc, all_pairs(4));
  ASSERT_EQ(v.flagged.size(), 4u);
  // Camera 2 disagrees with all three neighbours by the same 5 degrees, so its median is 5. The
  // others see roughly {0, 0, 5}, with a median near 0.
  EXPECT_NEAR(v.rotation_scores_deg[2], 5.0, 0.2);
  EXPECT_TRUE(v.rotation_flags[2]);
  EXPECT_TRUE(v.flagged[2]);
  for (std::size_t j : {0u, 1u, 3u}) {
    // One discrepant neighbour out of three: the median ignores it.
    EXPECT_LT(v.rotation_scores_deg[j], 0.2) << j;
    EXPECT_FALSE(v.flagged[j]) << j;
  }
  // Screen A re-derives every camera from its own observations, whatever the stored rotation.
  for (std::size_t j = 0; j < 4; ++j) {
    EXPECT_FALSE(v.resect_flags[j]) << j;
    EXPECT_GT(v.resect_inlier_fractions[j], 0.99) << j;
  }
}

// The measured score itself serves as the threshold, because the score is only near 5 and a
// literal would not hit the boundary. This relies on repeated runs giving the same bits.
TEST(PoseVerification, AScoreExactlyAtTheThresholdIsFlagged) {
  Scene sc = scene(4, 80);
  turn(sc, 2, 5.0);
  const double score = verify(sc, all_pairs(4)).rotation_scores_deg[2];
  VerifyOptions o;
  o.rotation_threshold_deg = score;
  EXPECT_TRUE(verify(sc, all_pairs(4), o).rotation_flags[2]);
  // The next double above the score is the smallest threshold that must no longer flag the camera.
  o.rotation_threshold_deg = std::nextafter(score, 10.0);
  EXPECT_FALSE(verify(sc, all_pairs(4), o).rotation_flags[2]);
}

// The floor applies to the clusters the two images really share: 29 gives no measurement and 30
// gives one, although all_pairs claims 60 in both cases.
TEST(PoseVerification, PairsBelowTheCorrespondenceFloorAreSkipped) {
  struct Case {
    std::size_t shared_clusters;
    bool measured;
  };
  for (const Case c : {Case{29, false}, Case{30, true}}) {
    const Scene sc = scene(2, 60, {60, c.shared_clusters});
    VerifyOptions o;
    // Two cameras give each other a single measurement, so the minimum is lowered to one; a
    // missing score then comes from the correspondence floor.
    o.min_rotation_measurements = 1;
    const auto v = verify(sc, all_pairs(2), o);
    EXPECT_EQ(std::isfinite(v.rotation_scores_deg[0]), c.measured) << c.shared_clusters;
    if (c.measured) {
      EXPECT_LT(v.rotation_scores_deg[0], 0.2);
    }
    // Holds in both cases: a camera without a score is not flagged, and a measured one agrees with
    // its neighbour.
    EXPECT_FALSE(v.rotation_flags[0]);
  }
}

TEST(PoseVerification, AClusterSeenTwiceInOneImageUsesItsLastObservation) {
  for (const bool garbage_last : {false, true}) {
    const Scene base = scene(2, 60);
    Scene sc = base;
    sc.clusters.clear();
    sc.images.clear();
    sc.pixels.clear();
    Stream s(11);
    for (std::size_t o = 0; o < base.clusters.size(); ++o) {
      // Drawn for every observation, used or not, so both passes put the same random pixel at the
      // same place.
      const Pixel garbage{s.uniform(0, 1000), s.uniform(0, 800)};
      // Only image 0 gets doubled observations, and the order of the good and the random pixel
      // decides which one counts.
      const bool doubled = base.images[o] == 0;
      for (const Pixel& px : doubled ? std::vector<Pixel>{garbage_last ? base.pixels[o] : garbage,
                                                          garbage_last ? garbage : base.pixels[o]}
                                     : std::vector<Pixel>{base.pixels[o]}) {
        sc.clusters.push_back(base.clusters[o]);
        sc.images.push_back(base.images[o]);
        sc.pixels.push_back(px);
      }
    }
    VerifyOptions o;
    o.min_rotation_measurements = 1;
    // Camera 1 has clean pixels, but its only partner is camera 0. When the random pixels win
    // there, the pair yields no rotation at all, hence NaN and not a large score.
    const double score = verify(sc, all_pairs(2), o).rotation_scores_deg[1];
    if (garbage_last) {
      EXPECT_TRUE(std::isnan(score));
    } else {
      EXPECT_LT(score, 0.2);
    }
  }
}

TEST(PoseVerification, AbstainsWithOneNeighbourAndIgnoresWeakOrUnregisteredPartners) {
  Scene sc = scene(3, 60);
  turn(sc, 0, 8.0);
  // Camera 2 is not registered; the pair (0, 1) shares too few clusters to count.
  sc.quaternions.pop_back();
  sc.translations.pop_back();
  sc.posed.pop_back();
  std::vector<std::uint32_t> i{0, 0, 1}, j{1, 2, 2}, count{49, 60, 60};
  std::vector<double> magnitude{1, 1, 1};
  const auto nb = *DisplacementNeighborhood::from_arrays(i, j, count, magnitude, std::nullopt, 3);
  VerifyOptions o;
  // One measurement would be enough here, so the NaN scores below show that neither camera had a
  // usable partner.
  o.min_rotation_measurements = 1;
  const auto v = verify(sc, nb, o);
  EXPECT_TRUE(std::isnan(v.rotation_scores_deg[0]));
  EXPECT_TRUE(std::isnan(v.rotation_scores_deg[1]));
  // The last argument is an inclusive minimum of shared clusters: 49 admits the pair (0, 1) and 50
  // drops it. Camera 2 shares 60 but is left out by its zero in the registered flags.
  EXPECT_EQ(nearest_registered(nb, 0, std::vector<std::uint8_t>{1, 1, 0}, 4, 49), std::vector<std::uint32_t>{1});
  EXPECT_TRUE(nearest_registered(nb, 0, std::vector<std::uint8_t>{1, 1, 0}, 4, 50).empty());
}

TEST(PoseVerification, NearestRegisteredRanksByMagnitudeThenIndex) {
  std::vector<std::uint32_t> i{0, 0, 0, 3}, j{1, 2, 3, 4}, count{50, 50, 50, 50};
  std::vector<double> magnitude{2.0, 1.0, 1.0, 0.5};
  const auto nb = *DisplacementNeighborhood::from_arrays(i, j, count, magnitude, std::nullopt, 5);
  const std::vector<std::uint8_t> all(5, 1);
  // Images 2 and 3 tie at magnitude 1.0 and come in index order, then image 1 at 2.0. The limit of
  // two below cuts the list after ranking.
  EXPECT_EQ(nearest_registered(nb, 0, all, 4, 50), (std::vector<std::uint32_t>{2, 3, 1}));
  EXPECT_EQ(nearest_registered(nb, 0, all, 2, 50), (std::vector<std::uint32_t>{2, 3}));
  // Pairs work in both directions: image 0 is a partner of 3 through the stored pair (0, 3),
  // ranked after 4 because 1.0 exceeds 0.5.
  EXPECT_EQ(nearest_registered(nb, 3, all, 4, 50), (std::vector<std::uint32_t>{4, 0}));
  try {
    nearest_registered(nb, 5, all, 4, 50);
    FAIL();
  } catch (const orvane::ContractViolation& e) {
    EXPECT_STREQ(e.what(), "image index out of range");
  }
}

TEST(PoseVerification, ContractStopsThrowWithFixedSentences) {
  const Scene sc = scene(3, 40);
  // Turns a contract stop into its text; "no stop" makes a call that returns normally fail the
  // comparison.
  auto message = [](auto&& f) -> std::string {
    try {
      f();
    } catch (const orvane::ContractViolation& e) {
      return e.what();
    }
    return "no stop";
  };
  EXPECT_EQ(message([&] { verify(sc, all_pairs(2)); }),
            "neighborhood covers 2 images but the observations reference 3");
  EXPECT_EQ(message([&] {
              // The scene uses clusters 0 to 39, so cutting the points to 39 leaves just the last
              // cluster without a point.
              verify_poses(sc.clusters, sc.images, sc.pixels, kCamera, std::span(sc.points).first(39),
                           sc.quaternions, sc.translations, sc.posed, all_pairs(3), {});
            }),
            "cluster index 39 out of range for 39 points");
  EXPECT_EQ(message([&] {
              repair_poses(sc.clusters, sc.images, sc.pixels, kCamera, sc.points, sc.quaternions,
                           std::span(sc.translations).first(2), sc.posed, all_pairs(3), {});
            }),
            "translations and posed_indexes length mismatch");
}

// The bound is the larger of a fixed floor and the old fraction plus a gain: from 0.02 it is 0.10,
// not 0.07, and from 0.30 it is 0.35. Reaching the bound exactly is enough.
TEST(PoseRepair, AcceptanceBounds) {
  struct Case {
    double before, after;
    bool accepted;
  };
  for (const Case c : {Case{0.02, 0.11, true}, Case{0.30, 0.34, false}, Case{0.30, 0.35, true},
                       Case{0.0, 0.0999, false}}) {
    EXPECT_EQ(c.after >= repair_bound(c.before, 0.10, 0.05), c.accepted) << c.before << " " << c.after;
  }
  // A NaN floor must not spread into the bound, which falls back to 0.5 + 0.05.
  EXPECT_EQ(repair_bound(0.5, std::nan(""), 0.05), 0.55);
}

TEST(PoseRepair, RepairsATurnedCameraFromItsNeighbours) {
  Scene sc = scene(4, 80);
  turn(sc, 2, 20.0);
  sc.translations[2] = sc.translations[2] + Vec3{0.4, 0.0, -0.3};
  const auto r = repair(sc, all_pairs(4));
  ASSERT_TRUE(r.verification.flagged[2]);
  ASSERT_TRUE(r.repaired[2]);
  // A turn of 20 degrees moves pixels by hundreds at a focal length of 800, so hardly any
  // observation fits the stored pose.
  EXPECT_LT(r.inlier_before[2], 0.1);
  EXPECT_GT(r.inlier_after[2], 0.99);
  const RotQuaternion q = RotQuaternion::from_wxyz_array(r.quaternions_wxyz[2]);
  EXPECT_LT((q * sc.truth[2].inverse()).angle(), 1e-4);
  // Cameras that were not flagged are never touched: bits in, bits out.
  for (std::size_t j : {0u, 1u, 3u}) {
    EXPECT_FALSE(r.repaired[j]);
    // NaN in both fractions marks a camera for which no repair was tried.
    EXPECT_TRUE(std::isnan(r.inlier_before[j]) && std::isnan(r.inlier_after[j]));
    EXPECT_EQ(std::memcmp(&r.quaternions_wxyz[j], &sc.quaternions[j], sizeof(sc.quaternions[j])), 0);
  }
}

TEST(PoseRepair, RejectedRepairKeepsTheInputBits) {
  Scene sc = scene(4, 80);
  turn(sc, 1, 20.0);
  for (double& c : sc.quaternions[1]) c *= 2.5;  // not of unit length
  RepairOptions o;
  // An inlier fraction cannot exceed 1, so even a perfect repair is refused.
  o.inlier_floor = 1.5;  // unreachable
  const auto r = repair(sc, all_pairs(4), o);
  ASSERT_TRUE(r.verification.flagged[1]);
  EXPECT_FALSE(r.repaired[1]);
  // Finite fractions prove that the repair was tried and then refused. The odd quaternion length
  // would expose any normalising of the returned input.
  EXPECT_TRUE(std::isfinite(r.inlier_before[1]) && std::isfinite(r.inlier_after[1]));
  EXPECT_EQ(std::memcmp(&r.quaternions_wxyz[1], &sc.quaternions[1], sizeof(sc.quaternions[1])), 0);
  EXPECT_EQ(std::memcmp(&r.translations[1], &sc.translations[1], sizeof(sc.translations[1])), 0);
}

TEST(PoseRepair, NotAttemptedWithoutTwoQualifyingNeighbours) {
  Scene sc = scene(3, 60);
  turn(sc, 0, 20.0);
  // Camera 0 lists two partners, but its pair with camera 2 shares only 10 clusters, which leaves
  // camera 1 as the one strong neighbour.
  std::vector<std::uint32_t> i{0, 0, 1}, j{1, 2, 2}, count{60, 10, 60};
  std::vector<double> magnitude{1, 1, 1};
  const auto nb = *DisplacementNeighborhood::from_arrays(i, j, count, magnitude, std::nullopt, 3);
  const auto r = repair(sc, nb);
  EXPECT_FALSE(r.repaired[0]);
  EXPECT_TRUE(std::isnan(r.inlier_before[0]) && std::isnan(r.inlier_after[0]));
}

TEST(PoseRepair, LaterRepairsStartFromAcceptedOnes) {
  // Camera 2 starts from cameras 1 and 0; camera 1, far off, is repaired first from 0 and 3.
  auto run = [](std::vector<std::size_t> seen) {
    Scene sc = scene(4, 80, std::move(seen));
    turn(sc, 1, 150.0);
    // Puts camera 1 so far away that a start taken from its unrepaired pose is useless.
    sc.translations[1] = sc.translations[1] + Vec3{0.0, 0.0, 1.0e4};
    turn(sc, 2, 20.0);
    std::vector<std::uint32_t> i{0, 0, 0, 1, 1, 2}, j{1, 2, 3, 2, 3, 3}, count{60, 60, 60, 60, 60, 60};
    // Camera 2 ranks its partners 1 (3.0), 0 (3.5), 3 (10.0), and camera 1 ranks 0 (1.0), 3 (2.0),
    // 2 (3.0), so camera 1 has sound neighbours to start from while camera 2 depends on camera 1.
    std::vector<double> magnitude{1.0, 3.5, 9.0, 3.0, 2.0, 10.0};
    const auto r = repair(sc, *DisplacementNeighborhood::from_arrays(i, j, count, magnitude, std::nullopt, 4));
    EXPECT_TRUE(r.verification.flagged[1] && r.verification.flagged[2]);
    return std::pair{r, sc.truth[2]};
  };
  const auto [both, truth_2] = run({});
  EXPECT_TRUE(both.repaired[1]);
  EXPECT_TRUE(both.repaired[2]);
  EXPECT_LT((RotQuaternion::from_wxyz_array(both.quaternions_wxyz[2]) * truth_2.inverse()).angle(), 1e-4);
  // With too few observations camera 1 is not attempted, and camera 2 starting from it fails.
  const auto [alone, unused] = run({80, 7, 80, 80});
  EXPECT_FALSE(alone.repaired[1]);
  EXPECT_TRUE(std::isnan(alone.inlier_before[1]));
  EXPECT_FALSE(alone.repaired[2]);
  // Camera 2 was tried and scored, unlike camera 1, but the result was not accepted.
  EXPECT_TRUE(std::isfinite(alone.inlier_after[2]));
}

// Compares bytes because NaN entries, as in inlier_after, would never be equal under ==. The size
// check comes first so that memcmp stays inside both buffers.
template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

TEST(PoseRepair, BitIdenticalOnOneAndAllThreads) {
  Scene sc = scene(5, 60);
  turn(sc, 1, 6.0);
  turn(sc, 3, 15.0);
  const auto nb = all_pairs(5);
  PoseRepair one;
  // An arena of one slot keeps the parallel work started inside it on a single thread; the second
  // call uses the default arena.
  tbb::task_arena(1).execute([&] { one = repair(sc, nb); });
  const PoseRepair all = repair(sc, nb);
  EXPECT_TRUE(same_bits(one.verification.rotation_scores_deg, all.verification.rotation_scores_deg));
  EXPECT_TRUE(same_bits(one.verification.resect_inlier_fractions, all.verification.resect_inlier_fractions));
  EXPECT_TRUE(same_bits(one.verification.flagged, all.verification.flagged));
  EXPECT_TRUE(same_bits(one.quaternions_wxyz, all.quaternions_wxyz));
  EXPECT_TRUE(same_bits(one.translations, all.translations));
  EXPECT_TRUE(same_bits(one.inlier_after, all.inlier_after));
}

}  // namespace
}  // namespace orvane_core::geometry::pose_verification
