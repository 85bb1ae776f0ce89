/*
 * Exercises the factorisation, its metric upgrade and the quantile helper on synthetic views whose
 * true rotations and scales are known. The scene builder flattens its views into parallel
 * observation lists; the tests pass these to factorize_affine, sometimes after altering them, and
 * some feed the result to metric_upgrade. Recovered cameras can be compared only through relative
 * rotations and scale ratios, because the common frame and overall scale are free. The remaining
 * tests pin refusal order, exact message text, trimming and degenerate input.
 */
#include "orvane_core/geometry/affine_factorization/affine_factorization.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace orvane_core::geometry::affine_factorization {
namespace {

// Entry k of each list describes the same observation, so pushes must go to all three together.
struct Obs {
  std::vector<std::uint32_t> clusters, images;
  std::vector<Vec2> xy;
};

// Scaled orthographic views of random points: x = s·R[0:2]·X + t, every image seeing every cluster.
struct Scene {
  std::vector<Eigen::Matrix3d> rotations;
  std::vector<double> scales;
  Obs obs;
  std::size_t n_images = 0, n_clusters = 0;
};

// Observations are laid out image by image, so index k means image k / n_clusters and cluster k %
// n_clusters. The outlier test relies on this when it edits an entry directly.
Scene make_scene(std::size_t n_images, std::size_t n_clusters, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Scene s;
  s.n_images = n_images;
  s.n_clusters = n_clusters;
  std::vector<Eigen::Vector3d> x(n_clusters);
  for (auto& p : x) p = Eigen::Vector3d(u(rng), u(rng), u(rng));
  for (std::size_t i = 0; i < n_images; ++i) {
    // The axis has a z component of 1 before normalising, so its length cannot be zero; the
    // rotation angle stays within 0.6 rad.
    const Eigen::Matrix3d r =
        Eigen::AngleAxisd(0.6 * u(rng), Eigen::Vector3d(u(rng), u(rng), 1.0).normalized()).toRotationMatrix();
    // Scales fall between 0.7 and 1.3, so none is zero or negative and the ratios checked later
    // are well defined.
    const double scale = 1.0 + 0.3 * u(rng);
    const Eigen::Vector2d t(u(rng), u(rng));
    s.rotations.push_back(r);
    s.scales.push_back(scale);
    for (std::size_t j = 0; j < n_clusters; ++j) {
      const Eigen::Vector3d rx = scale * (r * x[j]);
      s.obs.clusters.push_back(static_cast<std::uint32_t>(j));
      s.obs.images.push_back(static_cast<std::uint32_t>(i));
      s.obs.xy.push_back({rx(0) + t(0), rx(1) + t(1)});
    }
  }
  return s;
}

Eigen::Matrix3d to_eigen(const Mat3& m) {
  Eigen::Matrix3d r;
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) r(a, b) = m[static_cast<std::size_t>(a)][static_cast<std::size_t>(b)];
  return r;
}

double angle_deg(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b) {
  // The trace of a rotation by θ is 1 + 2·cos θ. Rounding can push the cosine just past ±1, where
  // acos would return NaN, hence the clamp.
  const double c = std::clamp(((a.transpose() * b).trace() - 1.0) / 2.0, -1.0, 1.0);
  return std::acos(c) * 180.0 / std::numbers::pi;
}

TEST(AffineFactorization, RoundTripAndUpgradeRecoverTheRotations) {
  const Scene s = make_scene(5, 40, 9);
  const auto f = factorize_affine(s.obs.clusters, s.obs.images, s.obs.xy, s.n_images, s.n_clusters, 25, 0.05);
  ASSERT_TRUE(f.has_value());
  for (const Vec2& r : f->residuals) EXPECT_LT(std::hypot(r[0], r[1]), 1e-9);
  for (auto u : f->used_images) EXPECT_EQ(u, 1);

  const auto up = metric_upgrade(*f);
  ASSERT_TRUE(up.has_value());
  // The pair differs by diag(1, 1, −1), which only negates the third column; negation is exact, so
  // the comparison needs no tolerance.
  for (int k = 0; k < 3; ++k)
    EXPECT_EQ(up->first.gauge[static_cast<std::size_t>(k)][2],
              -up->second.gauge[static_cast<std::size_t>(k)][2]);
  EXPECT_EQ(up->first.scales, up->second.scales);
  // One hypothesis recovers every relative rotation; the common frame is the gauge's.
  double best = 1e9;
  for (const MetricHypothesis* h : {&up->first, &up->second}) {
    double worst = 0.0;
    for (std::size_t i = 1; i < s.n_images; ++i) {
      // Multiplying by the transpose of image 0's rotation cancels any rotation shared by all
      // images on the right: (R_i·Q)·(R_0·Q)ᵀ = R_i·R_0ᵀ.
      const Eigen::Matrix3d got = to_eigen(h->rotations[i]) * to_eigen(h->rotations[0]).transpose();
      const Eigen::Matrix3d want = s.rotations[i] * s.rotations[0].transpose();
      worst = std::max(worst, angle_deg(got, want));
    }
    // Taking the worst image first and then the better hypothesis demands that a single hypothesis
    // fits all images, not that each image finds its own match.
    best = std::min(best, worst);
    for (std::size_t i = 1; i < s.n_images; ++i)
      EXPECT_NEAR(h->scales[i] / h->scales[0], s.scales[i] / s.scales[0], 1e-6);
  }
  EXPECT_LT(best, 0.1);
}

TEST(AffineFactorization, RefusalsAreCheckedInOrderWithTheirSentences) {
  const std::vector<std::uint32_t> five(5, 0), four(4, 0);
  const std::vector<Vec2> xy4(4, Vec2{0, 0}), xy1(1, Vec2{0, 0});
  EXPECT_EQ(factorize_affine(five, five, xy4, 1, 1, 1, 0.05).error().message(),
            "obs_clusters (5), obs_images (5), and obs_xy (4) must be parallel arrays");
  const std::vector<std::uint32_t> c3{3}, i9{9};
  // Both indices are invalid here, yet the cluster is the one reported. Index 3 with 3 clusters is
  // also the smallest invalid value.
  EXPECT_EQ(factorize_affine(c3, i9, xy1, 2, 3, 1, 0.05).error().message(),
            "observation cluster index 3 is out of range for 3 clusters");
  const std::vector<std::uint32_t> c0{0};
  EXPECT_EQ(factorize_affine(c0, i9, xy1, 2, 3, 1, 0.05).error().message(),
            "observation image index 9 is out of range for 2 images");
  // 2049 × 2048 = 4196352, one row of 2048 above the bound.
  EXPECT_EQ(
      factorize_affine(c0, c0, xy1, 2049, 2048, 1, 0.05).error().message(),
      "num_images × num_clusters (2049 × 2048) exceeds the dense factorization bound (4194304); the "
      "mean-filled 2N×C init matrix would need 64 MB — intended inputs are small image groups against a few "
      "thousand clusters");
  // 2048 × 2048 = 4194304 equals the bound, which is inclusive.
  EXPECT_TRUE(factorize_affine(c0, c0, xy1, 2048, 2048, 1, 0.05).has_value());
  // The product is 2^80, which would wrap to 0 in 64 bits and slip under the bound. The expected
  // 17592186044415 is 2^44 − 1, the whole MB in 2^64 − 1 bytes, so the size must saturate.
  const auto huge = factorize_affine(c0, c0, xy1, std::size_t{1} << 40, std::size_t{1} << 40, 1, 0.05);
  EXPECT_NE(huge.error().message().find("(1099511627776 × 1099511627776)"), std::string::npos);
  EXPECT_NE(huge.error().message().find("would need 17592186044415 MB"), std::string::npos);
}

TEST(AffineFactorization, ZeroRoundsReturnTheInitialisation) {
  const Scene s = make_scene(3, 6, 1);
  Obs obs = s.obs;
  // Image 3 sees only three clusters.
  for (std::uint32_t j = 0; j < 3; ++j) {
    obs.clusters.push_back(j);
    obs.images.push_back(3);
    obs.xy.push_back({0.1 * j, 0.2});
  }
  const auto f = factorize_affine(obs.clusters, obs.images, obs.xy, 4, 6, 0, 0.05);
  ASSERT_TRUE(f.has_value());
  // With cameras and translations still zero the prediction is zero, so each residual equals its
  // observation exactly.
  for (std::size_t k = 0; k < obs.xy.size(); ++k) EXPECT_EQ(f->residuals[k], obs.xy[k]);
  for (const Mat23& p : f->cameras)
    for (const auto& row : p)
      for (double v : row) EXPECT_EQ(v, 0.0);
  EXPECT_EQ(f->used_images, (std::vector<std::uint8_t>{1, 1, 1, 0}));
  double norm = 0.0;
  for (const Vec3& p : f->points) norm += p[0] * p[0];
  EXPECT_NEAR(norm, 1.0, 1e-12);  // a unit right singular vector
  // Three images count as used, so the refusal comes from the all-zero cameras rather than from
  // the image count.
  EXPECT_FALSE(metric_upgrade(*f).has_value());
}

TEST(AffineFactorization, TrimmingDropsAGrossOutlier) {
  Scene s = make_scene(8, 30, 5);
  // Entry 7 is image 0, cluster 7; its x moves by 0.5, far beyond the otherwise noise-free data.
  s.obs.xy[7][0] += 0.5;
  const auto f = factorize_affine(s.obs.clusters, s.obs.images, s.obs.xy, 8, 30, 25, 0.05);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->keep[7], 0);
  // Residuals are reported for dropped observations too. A fit that ignores the outlier leaves
  // nearly the whole 0.5 shift here.
  EXPECT_GT(std::hypot(f->residuals[7][0], f->residuals[7][1]), 0.4);
  EXPECT_LT(std::hypot(f->residuals[0][0], f->residuals[0][1]), 1e-9);
}

TEST(AffineFactorization, APerfectFitKeepsItsMask) {
  // Points on a line seen by zero-noise cameras whose observations are all exactly 0: every residual is 0,
  // so the trimming bound is 0 and the strict test would drop everything.
  std::vector<std::uint32_t> clusters, images;
  for (std::uint32_t i = 0; i < 3; ++i)
    for (std::uint32_t j = 0; j < 5; ++j) {
      clusters.push_back(j);
      images.push_back(i);
    }
  const std::vector<Vec2> xy(clusters.size(), Vec2{0.0, 0.0});
  const auto f = factorize_affine(clusters, images, xy, 3, 5, 4, 0.05);
  ASSERT_TRUE(f.has_value());
  for (const Vec2& r : f->residuals) EXPECT_EQ(std::hypot(r[0], r[1]), 0.0);
  for (auto k : f->keep) EXPECT_EQ(k, 1);
  EXPECT_EQ(f->used_images, (std::vector<std::uint8_t>{1, 1, 1}));
}

TEST(AffineFactorization, UpgradeNeedsThreeUsedImages) {
  const Scene s = make_scene(2, 10, 3);
  const auto f = factorize_affine(s.obs.clusters, s.obs.images, s.obs.xy, 2, 10, 4, 0.05);
  ASSERT_TRUE(f.has_value());
  EXPECT_FALSE(metric_upgrade(*f).has_value());
  AffineFactorization none = *f;
  // Clearing the flags on an otherwise valid factorisation covers the case of no used image at
  // all.
  none.used_images.assign(2, 0);
  EXPECT_FALSE(metric_upgrade(none).has_value());
}

TEST(AffineFactorization, QuantileMatchesNumPysLinearMethod) {
  const std::vector<double> v{1.0, 2.0, 3.0, 4.0};
  // The position is q·(n − 1): 0.5·3 = 1.5 lies halfway between 2 and 3, and 0.95·3 = 2.85 gives 3
  // + 0.85 = 3.85.
  EXPECT_DOUBLE_EQ(quantile_linear(v, 0.5), 2.5);
  EXPECT_DOUBLE_EQ(quantile_linear(v, 0.95), 3.85);
  EXPECT_DOUBLE_EQ(quantile_linear(v, 1.0), 4.0);
  EXPECT_DOUBLE_EQ(quantile_linear(v, 0.0), 1.0);
  EXPECT_DOUBLE_EQ(quantile_linear(std::vector<double>{5.0}, 0.3), 5.0);
}

}  // namespace
}  // namespace orvane_core::geometry::affine_factorization
