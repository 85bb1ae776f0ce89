#include "orvane_core/geometry/bundle_adjust/ba_residuals.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "orvane_core/camera/camera_test_models.hpp"
#include "orvane_core_base/numeric/avx2_fma.hpp"

#include <algorithm>
#include <random>

namespace orvane_core::geometry::bundle_adjust {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(RobustCost, SoftL1PerAxisAndInvalidTerms) {
  const std::vector<CameraIntrinsics> cams{camera::testing::moderate_cameras()[1]};  // f 500, c (410, 290)
  const std::vector<RotQuaternion> rot{RotQuaternion::identity()};
  const std::vector<Vec3> trans{{0, 0, 0}};
  // Points 0 projects to the principal point; 1 is not finite; 2 is behind the camera.
  const std::vector<Vec3> values{{0, 0, -2}, {kNaN, 0, -1}, {0, 0, 3}};
  const std::vector<std::uint8_t> direction{0, 0, 0};
  CostState st{cams, rot, trans, values, direction, {}, {}, {}, {}};
  const std::vector<Pixel> uv{{410 - 3, 290 + 4}};
  const std::vector<CostEntry> one{{0, 0, 0, 0, 4.0}};
  EXPECT_NEAR(robust_cost(st, one, uv), 16.3107, 1e-4);
  EXPECT_DOUBLE_EQ(robust_cost(st, one, uv), 4.0 * (2.0 * (std::sqrt(1.0 + 9.0 / 4.0) - 1.0) +
                                                    2.0 * (std::sqrt(1.0 + 16.0 / 4.0) - 1.0)));
  const std::vector<CostEntry> bad{{0, 0, 0, 1, 4.0}, {0, 0, 0, 2, 4.0}};
  const double invalid = 4.0 * 2.0 * (std::sqrt(1.0 + 1e12 / 4.0) - 1.0);
  EXPECT_DOUBLE_EQ(robust_cost(st, bad, uv), 2.0 * invalid);
  EXPECT_TRUE(std::signbit(robust_cost(st, {}, uv)));  // the sum starts from −0
}

// Every term through the lenses' inline forms has the bits of the camera's own projection: a plain and a
// spline pinhole (its spline active and all zero), a fisheye through the camera, points in front, behind,
// on the axis and far out to the side.
TEST(RobustCost, InlineLensesGiveTheCamerasBits) {
  using Model = camera::intrinsics::CameraModel;
  const auto all = camera::testing::moderate_cameras();
  CameraIntrinsics flat = all[14];
  std::get<Model::OrvanePinhole>(flat.model.value).coefficients.assign(4, 0.0);
  const std::vector<CameraIntrinsics> cams{all[1], all[14], flat, all[12]};
  std::vector<InlineLens> lenses(cams.size());
  for (std::size_t c = 0; c < cams.size(); ++c) choose_projection(cams[c], lenses[c]);
  EXPECT_EQ(lenses[1].projection, LinProjection::spline_pinhole);
  EXPECT_EQ(lenses[2].projection, LinProjection::pinhole);
  EXPECT_EQ(lenses[3].projection, LinProjection::camera);
  const std::vector<RotQuaternion> rot{RotQuaternion(0.98, 0.1, -0.12, 0.05)};
  const std::vector<Vec3> trans{{0.2, -0.1, 0.3}};
  const std::vector<Vec3> values{{0.4, -0.3, -5.0}, {0, 0, 3}, {0.2, 0.3, -0.01}, {3.0, -2.0, -1.0}, {0, 0, -2}};
  const std::vector<std::uint8_t> direction(values.size(), 0);
  const std::vector<Pixel> uv{{300, 250}};
  std::vector<CostEntry> entries;
  for (std::uint32_t c = 0; c < cams.size(); ++c)
    for (std::uint32_t p = 0; p < values.size(); ++p) entries.push_back({c, 0, 0, p, 4.0});
  const CostState through{cams, rot, trans, values, direction, {}, {}, {}, {}};
  CostState inlined = through;
  inlined.lenses = lenses;
  std::vector<double> want(entries.size()), got(entries.size());
  robust_cost_terms(through, entries, uv, want);
  robust_cost_terms(inlined, entries, uv, got);
  EXPECT_EQ(std::memcmp(want.data(), got.data(), want.size() * sizeof(double)), 0);
}

// The terms taken four at a time have the bits of the scalar ones, in any order and any mix: free points,
// directions and points in inverse depth, through a plain and a spline pinhole and a fisheye (scalar
// only), runs of one kind broken by another, points behind the camera, on the axis and not finite.
TEST(RobustCost, TermsFourAtATimeGiveTheScalarBits) {
  const auto all = camera::testing::moderate_cameras();
  const std::vector<CameraIntrinsics> cams{all[1], all[0], all[14], all[12]};
  std::vector<InlineLens> lenses(cams.size());
  for (std::size_t c = 0; c < cams.size(); ++c) choose_projection(cams[c], lenses[c]);
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<RotQuaternion> rot;
  std::vector<Vec3> trans;
  for (int i = 0; i < 5; ++i) {
    rot.push_back(RotQuaternion(1.0, 0.1 * u(rng), 0.1 * u(rng), 0.1 * u(rng)));
    trans.push_back({0.3 * u(rng), 0.3 * u(rng), 0.3 * u(rng)});
  }
  const std::size_t np = 400;
  std::vector<Vec3> values(np), anchors(np);
  std::vector<double> rho(np);
  std::vector<std::uint8_t> direction(np, 0), anchored(np, 0);
  for (std::size_t j = 0; j < np; ++j) {
    values[j] = {2.0 * u(rng), 2.0 * u(rng), -4.0 + 2.0 * u(rng)};
    anchors[j] = {0.2 * u(rng), 0.2 * u(rng), 0.2 * u(rng)};
    rho[j] = 0.1 * u(rng);
    // Runs of one kind, of varying length.
    const std::size_t kind = (j / 7 + j / 13) % 3;
    direction[j] = kind == 1;
    anchored[j] = kind == 2;
  }
  values[10] = {0, 0, 3};                           // behind every camera
  values[50] = {kNaN, 0, -1};
  values[90] = {0, 0, -2};                          // on the axis of an unturned camera
  const std::vector<Pixel> uv{{300, 250}, {420, 310}, {380, 260}};
  std::vector<CostEntry> entries;
  for (std::uint32_t j = 0; j < np; ++j)
    for (std::uint32_t k = 0; k < 3; ++k)
      entries.push_back({static_cast<std::uint32_t>((j / 40) % cams.size()), k,
                         static_cast<std::uint32_t>((j + k) % rot.size()), j, 0.5 + 0.25 * k});
  rot[0] = RotQuaternion::identity();
  trans[0] = {0, 0, 0};
  const CostState st{cams, rot, trans, values, direction, anchored, anchors, rho, lenses};
  std::vector<double> want(entries.size()), got(entries.size());
  {
    orvane_core_base::numeric::ForceScalarKernels scalar;
    robust_cost_terms(st, entries, uv, want);
  }
  robust_cost_terms(st, entries, uv, got);
  EXPECT_EQ(std::memcmp(want.data(), got.data(), want.size() * sizeof(double)), 0);
  // By a list of entries, in another order.
  std::vector<std::uint32_t> which(entries.size());
  for (std::uint32_t k = 0; k < which.size(); ++k) which[k] = k;
  std::shuffle(which.begin() + 100, which.end(), rng);
  which.resize(which.size() - 5);
  std::vector<double> by(entries.size(), -1.0), by_want(entries.size(), -1.0);
  robust_cost_terms_of(st, entries, which, uv, by);
  for (const std::uint32_t k : which) by_want[k] = want[k];
  EXPECT_EQ(std::memcmp(by.data(), by_want.data(), by.size() * sizeof(double)), 0);
}

TEST(ResidualNormsDepths, MarkerNormsAndDepthConventions) {
  const auto all = camera::testing::moderate_cameras();
  const std::vector<CameraIntrinsics> cams{all[1], all[12]};  // pinhole (−z depth), fisheye (range depth)
  const std::vector<std::uint32_t> image_camera{0, 1};
  const std::vector<RotQuaternion> quats{RotQuaternion::identity(), RotQuaternion::identity()};
  const std::vector<Vec3> trans{{0, 0, 0}, {0, 0, 5}};
  const std::vector<Vec3> points{{0, 0, -2}, {0, 0, 3}, {kNaN, 0, 0}, {0, 0, -1}};
  const std::vector<std::uint8_t> inf{0, 0, 0, 1};
  const std::vector<Pixel> uv{{410, 293}, {0, 0}, {0, 0}, {400, 300}, {400, 300}};
  const std::vector<std::uint32_t> obs_img{0, 0, 0, 1, 1};
  const std::vector<std::uint32_t> obs_pt{0, 1, 2, 3, 0};
  const NormsDepths nd =
      residual_norms_depths(cams, image_camera, quats, trans, points, inf, uv, obs_img, obs_pt);
  EXPECT_DOUBLE_EQ(nd.norms[0], 3.0);
  EXPECT_DOUBLE_EQ(nd.depths[0], 2.0);
  EXPECT_EQ(nd.norms[1], kInvalidNorm);  // behind a pinhole
  EXPECT_DOUBLE_EQ(nd.depths[1], -3.0);
  EXPECT_EQ(nd.norms[2], kInvalidNorm);
  EXPECT_EQ(nd.depths[2], -std::numeric_limits<double>::infinity());
  EXPECT_DOUBLE_EQ(nd.depths[3], 1.0);  // a direction is seen without the translation
  EXPECT_NEAR(nd.norms[3], 0.0, 1e-12);
  EXPECT_DOUBLE_EQ(nd.depths[4], 3.0);  // the range |Xc| = |(0, 0, 3)| through the fisheye
}

TEST(InFrontFloor, UpperMedianOfPositiveFiniteDepths) {
  const std::vector<std::uint32_t> pt{0, 0, 0, 0, 1, 0};
  const std::vector<std::uint8_t> inf{0, 1};
  const std::vector<double> depths{4, 2, 8, 6, 100, -std::numeric_limits<double>::infinity()};
  EXPECT_DOUBLE_EQ(in_front_floor(depths, pt, inf), 1e-6 * 6);
  const std::vector<std::uint8_t> all_inf{1, 1};
  EXPECT_EQ(in_front_floor(depths, pt, all_inf), 0.0);
}

TEST(FreePointAnchors, MeanOfObservingCentresForFreePoints) {
  const std::vector<RotQuaternion> quats{RotQuaternion::identity(), RotQuaternion::identity()};
  const std::vector<Vec3> trans{{0, 0, 0}, {-2, 0, 0}};  // centres (0, 0, 0) and (2, 0, 0)
  Constraints c = Constraints::all_free(3);
  c.kinds[1] = kPointHeld;
  const std::vector<std::uint32_t> img{0, 1, 0, 1};
  const std::vector<std::uint32_t> pt{0, 0, 1, 1};
  const auto a = free_point_anchors(quats, trans, img, pt, c);
  EXPECT_EQ(a[0], (Vec3{1, 0, 0}));
  EXPECT_TRUE(std::isnan(a[1][0]));  // held
  EXPECT_TRUE(std::isnan(a[2][0]));  // unobserved
}

}  // namespace
}  // namespace orvane_core::geometry::bundle_adjust
