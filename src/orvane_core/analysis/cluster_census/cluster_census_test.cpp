/*
 * Builds a small synthetic scene whose pixels are exact projections, then checks what the cluster
 * census reports when the candidate poses agree with those pixels and when one side of the cameras
 * has been shifted. The census cases start from a Scene, alter its poses or input arrays where
 * needed, and compare groups, pairs, score and the optional companion. Others call
 * wilson_lower_bound and evidence_eligibility directly, or pass malformed arrays and compare the
 * refusal text. The pixels are computed once, in the Scene constructor, so a later pose edit shows
 * up as disagreement.
 */
#include "orvane_core/analysis/cluster_census/cluster_census.hpp"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <tbb/global_control.h>

#include <cmath>
#include <limits>

#include "orvane_core/analysis/cluster_census/group_consistency.hpp"

namespace orvane_core::analysis::cluster_census {
namespace {

using camera::intrinsics::CameraModel;

const CameraIntrinsics kCamera{CameraModel::Pinhole{500, 500, 320, 240}, 640, 480};

// Eight cameras looking down −Z from z = 10 at points near the origin: images 0–3 on the left, 4–7 on
// the right. Clusters 0–11 are seen by the left images, 12–23 by the right ones, and 24–33 bridge the
// two sides (two images of each).
struct Scene {
  // cluster, image and pixels are parallel, one entry per observation: 34 clusters with 4 images
  // each give 136. warps has one entry per cluster, while quaternions and translations are
  // parallel to posed.
  std::vector<std::uint32_t> cluster, image;
  std::vector<std::array<double, 2>> pixels;
  std::vector<double> warps;
  std::vector<std::uint32_t> posed{0, 1, 2, 3, 4, 5, 6, 7};
  std::vector<std::array<double, 4>> quaternions;
  std::vector<std::array<double, 3>> translations;
  std::vector<Vec3> centres;

  Scene() {
    for (int k = 0; k < 8; ++k) {
      const double x = k < 4 ? -3.0 + 0.5 * k : 1.5 + 0.5 * (k - 4);
      centres.push_back({x, 0.1 * k, 10.0});
      quaternions.push_back({1.0, 0.0, 0.0, 0.0});
      // With an identity rotation the world-to-camera translation is the negated centre.
      translations.push_back({-centres.back()[0], -centres.back()[1], -centres.back()[2]});
    }
    for (std::uint32_t c = 0; c < 34; ++c) {
      const Vec3 point{-2.0 + 0.13 * c, 1.5 - 0.09 * c, std::sin(c) * 0.8};
      std::vector<std::uint32_t> seen;
      if (c < 12) seen = {0, 1, 2, 3};
      else if (c < 24) seen = {4, 5, 6, 7};
      else seen = {c % 4, (c + 1) % 4, 4 + c % 4, 4 + (c + 2) % 4};
      // The modulo wraps, so c = 27 yields 3, 0, 7, 5; sorting makes it 0, 3, 5, 7.
      std::sort(seen.begin(), seen.end());
      for (std::uint32_t g : seen) {
        // Subtracting the centre is the whole world-to-camera step here. z comes out near −10,
        // which is in front of a camera looking down −Z.
        const Vec3 camera_point{point[0] - centres[g][0], point[1] - centres[g][1], point[2] - centres[g][2]};
        const auto px = kCamera.ray_to_pixel(camera_point).value();
        cluster.push_back(c);
        image.push_back(g);
        pixels.push_back({px[0], px[1]});
      }
      warps.push_back(0.1);
    }
  }

  std::expected<CensusReport, CensusError> census(const CensusOptions& options = {}) const {
    return cluster_census(cluster, image, pixels, warps, kCamera, quaternions, translations, posed, options);
  }

  // The candidate with every right-hand camera moved by d.
  void move_right_side(const Vec3& d) {
    // The centre is minus the translation, so subtracting d from the translation moves the centre
    // by +d. centres and pixels keep the original geometry.
    for (int k = 4; k < 8; ++k)
      for (int a = 0; a < 3; ++a) translations[k][a] -= d[a];
  }
};

TEST(Wilson, LowerBoundsOfTheUnsatisfiedShare) {
  // With all 10 unsatisfied the bound reduces to n / (n + z²) = 10 / 13.8416 ≈ 0.7225.
  EXPECT_EQ(wilson_lower_bound(10, 10, 1.96), 0.7224598312333834);
  EXPECT_EQ(wilson_lower_bound(3, 10, 1.96), 0.10778928748621182);
  EXPECT_EQ(wilson_lower_bound(0, 10, 1.96), 0.0);
  // Zero trials give 0 rather than a division by zero.
  EXPECT_EQ(wilson_lower_bound(0, 0, 1.96), 0.0);
}

TEST(ClusterCensus, AConsistentCandidateSatisfiesEveryBridge) {
  const Scene s;
  const auto r = s.census().value();
  EXPECT_EQ(r.n_groups, 2u);
  // Two images on one side share at least 12 clusters, but a left and a right image share only
  // some of the 10 bridges, so the sides separate.
  EXPECT_EQ(r.group_of, (std::vector<std::int32_t>{0, 0, 0, 0, 1, 1, 1, 1}));
  ASSERT_EQ(r.pairs.size(), 1u);
  EXPECT_EQ(r.pairs[0].group_a, 0u);
  EXPECT_EQ(r.pairs[0].group_b, 1u);
  EXPECT_EQ(r.pairs[0].n_eligible_hi, 10u);
  EXPECT_EQ(r.pairs[0].n_unsatisfied_hi, 0u);
  EXPECT_EQ(r.score, 0.0);
  EXPECT_EQ(r.sat_pct, 100.0);
  EXPECT_FALSE(r.group_consistency);
}

TEST(ClusterCensus, AMovedGroupFailsItsBridgesAndTheCompanionExplainsIt) {
  Scene s;
  const Vec3 d{0.3, -0.2, 0.4};
  s.move_right_side(d);
  CensusOptions options;
  options.compute_group_consistency = true;
  const auto r = s.census(options).value();
  ASSERT_EQ(r.pairs.size(), 1u);
  EXPECT_EQ(r.pairs[0].n_unsatisfied_hi, 10u);
  // All 10 bridges fail, so the score is the Wilson bound for 10 of 10.
  EXPECT_EQ(r.score, 0.7224598312333834);
  // The clusters inside each side still reproject.
  EXPECT_NEAR(r.sat_pct, 100.0 * 24 / 34, 1e-12);
  ASSERT_TRUE(r.group_consistency);
  const GroupConsistency& g = *r.group_consistency;
  EXPECT_EQ(g.n_unsatisfied_before, 10u);
  EXPECT_EQ(g.n_explained, 10u);
  EXPECT_EQ(g.explained_pct, 100.0);
  EXPECT_EQ(g.net_before, 0u);
  EXPECT_EQ(g.net_after, 10u);
  ASSERT_EQ(g.corrections.size(), 2u);
  // Both groups hold 4 images and the tie leaves group 0 as the anchor. Its correction is never
  // fitted, so exact equality holds.
  EXPECT_EQ(g.corrections[0].rotation_wxyz, (std::array<double, 4>{1, 0, 0, 0}));
  EXPECT_EQ(g.corrections[0].translation, (Vec3{0, 0, 0}));
  EXPECT_EQ(g.corrections[0].log_scale, 0.0);
  // Undoing the shift takes −d. The iterative fit only approaches it, hence the tolerance.
  for (int a = 0; a < 3; ++a) EXPECT_NEAR(g.corrections[1].translation[a], -d[a], 2e-3);
  EXPECT_NEAR(g.corrections[1].log_scale, 0.0, 1e-3);

  // The companion changes no other field.
  options.compute_group_consistency = false;
  const auto plain = s.census(options).value();
  EXPECT_EQ(plain.score, r.score);
  EXPECT_EQ(plain.sat_pct, r.sat_pct);
}

TEST(ClusterCensus, OneGroupGivesNoPairsAndNoCompanion) {
  Scene s;
  // Poses are parallel to posed, so both pose arrays must shrink with it. The observations still
  // name images 3 to 7.
  s.posed = {0, 1, 2};
  s.quaternions.resize(3);
  s.translations.resize(3);
  CensusOptions options;
  options.compute_group_consistency = true;
  const auto r = s.census(options).value();
  EXPECT_EQ(r.n_groups, 1u);
  EXPECT_TRUE(r.pairs.empty());
  EXPECT_EQ(r.score, 0.0);
  EXPECT_FALSE(r.group_consistency);
  // Image 7 is observed but has no pose, so it keeps a slot with group −1.
  EXPECT_EQ(r.group_of[7], -1);
}

TEST(ClusterCensus, ResultsDoNotDependOnTheThreadCount) {
  Scene s;
  s.move_right_side({0.1, 0.0, -0.2});
  CensusOptions options;
  options.compute_group_consistency = true;
  const auto many = s.census(options).value();
  CensusReport one;
  {
    // The limit lasts only as long as this object, so the result is declared outside the block to
    // outlive it.
    tbb::global_control single(tbb::global_control::max_allowed_parallelism, 1);
    one = s.census(options).value();
  }
  // The comparison is exact on purpose: a sum whose order followed the scheduling could differ in
  // its last bits.
  EXPECT_EQ(one.score, many.score);
  EXPECT_EQ(one.sat_pct, many.sat_pct);
  EXPECT_EQ(one.group_of, many.group_of);
  ASSERT_TRUE(one.group_consistency && many.group_consistency);
  for (std::size_t g = 0; g < one.group_consistency->corrections.size(); ++g) {
    EXPECT_EQ(one.group_consistency->corrections[g].rotation_wxyz, many.group_consistency->corrections[g].rotation_wxyz);
    EXPECT_EQ(one.group_consistency->corrections[g].translation, many.group_consistency->corrections[g].translation);
  }
}

// An unexpected success becomes "accepted", so the comparison fails with readable text instead of
// reading a missing error.
std::string refusal(const std::expected<CensusReport, CensusError>& r) {
  return r ? std::string("accepted") : r.error().message();
}

TEST(ClusterCensus, RefusalsInOrder) {
  const Scene s;
  const std::vector<std::array<double, 2>> short_pixels(s.pixels.begin(), s.pixels.end() - 1);
  const std::vector<std::uint32_t> short_images(s.image.begin(), s.image.end() - 1);
  // Both arrays are one short, and the image length must be reported first.
  EXPECT_EQ(refusal(cluster_census(s.cluster, short_images, short_pixels, s.warps, kCamera, s.quaternions,
                                   s.translations, s.posed, {})),
            fmt::format("image_indexes has length {}, expected {}", short_images.size(), s.cluster.size()));
  EXPECT_EQ(refusal(cluster_census(s.cluster, s.image, short_pixels, s.warps, kCamera, s.quaternions, s.translations,
                                   s.posed, {})),
            fmt::format("positions_xy has length {}, expected {}", short_pixels.size(), s.cluster.size()));
  const std::vector<std::array<double, 4>> three_quats(3);
  const std::vector<std::array<double, 3>> two_trans(2);
  const std::vector<std::uint32_t> three_posed{0, 1, 2};
  // The expected length comes from posed: with three posed images, 8 translations are too many.
  EXPECT_EQ(refusal(cluster_census(s.cluster, s.image, s.pixels, s.warps, kCamera, three_quats, s.translations,
                                   three_posed, {})),
            "translations has length 8, expected 3");
  EXPECT_EQ(refusal(cluster_census(s.cluster, s.image, s.pixels, s.warps, kCamera, s.quaternions, two_trans,
                                   s.posed, {})),
            "translations has length 2, expected 8");
  // Both pose arrays are wrong here, and the quaternions are named first.
  EXPECT_EQ(refusal(cluster_census(s.cluster, s.image, s.pixels, s.warps, kCamera, three_quats, two_trans,
                                   s.posed, {})),
            "quaternions_wxyz has length 3, expected 8");
  auto decreasing = s.cluster;
  // Entries 4 to 7 belong to cluster 1, so a 0 at index 5 follows a 1.
  decreasing[5] = 0;
  EXPECT_EQ(refusal(cluster_census(decreasing, s.image, s.pixels, s.warps, kCamera, s.quaternions, s.translations,
                                   s.posed, {})),
            "cluster_indexes must be nondecreasing; it decreases at index 5");
  // The clusters run up to 33, and 30 is the first one without a warp.
  const std::vector<double> few_warps(30, 0.1);
  EXPECT_EQ(refusal(cluster_census(s.cluster, s.image, s.pixels, few_warps, kCamera, s.quaternions, s.translations,
                                   s.posed, {})),
            "cluster index 30 is out of range for 30 clusters");
  EXPECT_EQ(refusal(cluster_census(s.cluster, s.image, s.pixels, {}, kCamera, s.quaternions, s.translations, s.posed,
                                   {})),
            "cluster index 0 is out of range for 0 clusters");
}

TEST(ClusterCensus, TheImageBoundIsTakenInSixtyFourBits) {
  const Scene s;
  const std::vector<std::array<double, 4>> q{{1, 0, 0, 0}};
  const std::vector<std::array<double, 3>> t{{0, 0, 0}};
  // The image count is the largest id plus one, so one pose and no observations are enough to set
  // it.
  const auto with_pose = [&](std::uint32_t id) {
    const std::vector<std::uint32_t> posed{id};
    return cluster_census({}, {}, {}, {}, kCamera, q, t, posed, {});
  };
  // Id 4095 means 4096 images, exactly the bound, which is still accepted.
  const auto at_bound = with_pose(4095);
  ASSERT_TRUE(at_bound);
  EXPECT_EQ(at_bound->group_of.size(), 4096u);
  EXPECT_EQ(at_bound->n_groups, 1u);
  EXPECT_EQ(refusal(with_pose(4096)),
            "covisibility construction failed: num_images (4097) exceeds the dense covisibility bound (4096); the "
            "dense u32 matrix would need 64 MB \u2014 a sparse backend is required beyond this");
  // In 32 bits this id plus one would wrap to 0 and pass the bound. In 64 bits it is 2^32, and
  // 2^32 · 2^32 entries of 4 bytes make 2^46 MB.
  EXPECT_EQ(refusal(with_pose(4294967295u)),
            "covisibility construction failed: num_images (4294967296) exceeds the dense covisibility bound (4096); "
            "the dense u32 matrix would need 70368744177664 MB \u2014 a sparse backend is required beyond this");
}

TEST(ClusterCensus, EligibilityFollowsTheWarpPercentile) {
  ClusterMeasures m;
  // Clusters 0 to 2 are satisfied and set the warp limit. Cluster 3 has too large a residual and
  // cluster 4 is not measurable.
  m.measurable = {true, true, true, true, false};
  m.median_residual_px = {0.5, 0.5, 0.5, 9.0, 0.5};
  const std::vector<std::uint32_t> kept{0, 1, 2, 3, 4};
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> warps{3.0, 1.0, 2.0, 10.0, inf};
  CensusOptions options;
  // The satisfied warps are 3, 1 and 2, so percentiles 100, 0 and 50 put the limit at 3, 1 and 2.
  // A warp equal to the limit is eligible.
  options.warp_percentile = 100.0;
  EXPECT_EQ(evidence_eligibility(kept, warps, m, options), (std::vector<bool>{true, true, true, false, false}));
  options.warp_percentile = 0.0;
  EXPECT_EQ(evidence_eligibility(kept, warps, m, options), (std::vector<bool>{false, true, false, false, false}));
  options.warp_percentile = 50.0;
  EXPECT_EQ(evidence_eligibility(kept, warps, m, options), (std::vector<bool>{false, true, true, false, false}));
  // No satisfied cluster: every finite warp is eligible.
  m.median_residual_px = {5, 5, 5, 5, 5};
  EXPECT_EQ(evidence_eligibility(kept, warps, m, options), (std::vector<bool>{true, true, true, true, false}));
}

}  // namespace
}  // namespace orvane_core::analysis::cluster_census
