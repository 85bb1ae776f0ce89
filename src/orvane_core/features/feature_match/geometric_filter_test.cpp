#include "orvane_core/features/feature_match/geometric_filter.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::features::feature_match::geometric_filter {
namespace {

const Mat3 K{500, 0, 320, 0, 500, 240, 0, 0, 1};
const Mat3 I3{1, 0, 0, 0, 1, 0, 0, 0, 1};

// Camera 2 sits one unit to the right of camera 1, both looking along +z. The world point (0, 0, 10)
// is seen at (320, 240) and (270, 240), with rays about 5.7° apart.
StereoPairGeometry sideways() { return *StereoPairGeometry::create(K, K, I3, I3, {0, 0, 0}, {-1, 0, 0}); }

using Pos = std::array<double, 2>;

TEST(GeometricFilter, CameraRecords) {
  const Mat3 k{800, 2, 300, 0, 700, 200, 0, 0, 1};
  const Mat3 r{0, -1, 0, 1, 0, 0, 0, 0, 1};
  auto cam = CameraParams::create(k, r, {1, 2, 3});
  ASSERT_TRUE(cam.has_value());
  // K·K⁻¹ = I and the centre maps to the camera origin.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      double s = 0;
      for (int m = 0; m < 3; ++m) s += k[3 * i + m] * cam->k_inv[3 * m + j];
      EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-15);
    }
  for (int i = 0; i < 3; ++i) {
    const double v = r[3 * i] * cam->center[0] + r[3 * i + 1] * cam->center[1] + r[3 * i + 2] * cam->center[2];
    EXPECT_NEAR(v + cam->t[i], 0.0, 1e-15);
  }
  const Mat3 singular{1, 2, 3, 2, 4, 6, 0, 0, 1};
  auto bad = CameraParams::create(singular, I3, {0, 0, 0});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "Intrinsic matrix K must be invertible");
  EXPECT_FALSE(StereoPairGeometry::create(K, singular, I3, I3, {0, 0, 0}, {0, 0, 0}).has_value());
  auto pair = StereoPairGeometry::create(K, K, I3, r, {0, 0, 0}, {0, 0, 0});
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->rotation_2x2, (Mat2{0, -1, 1, 0}));
}

TEST(GeometricFilter, RayAngleAndTriangulation) {
  const auto g = sideways();
  const Pos p1{320, 240}, p2{270, 240};
  EXPECT_NEAR(compute_ray_angle_cosine(p1, p2, g), 1.0 / std::sqrt(1.01), 1e-15);
  EXPECT_EQ(compute_ray_angle_cosine(p1, p1, g), 1.0);
  const auto x = triangulate_point_dlt(p1, p2, K, K, I3, {0, 0, 0}, I3, {-1, 0, 0});
  ASSERT_TRUE(x.has_value());
  EXPECT_NEAR((*x)[0], 0.0, 1e-9);
  EXPECT_NEAR((*x)[1], 0.0, 1e-9);
  EXPECT_NEAR((*x)[2], 10.0, 1e-9);
  // Parallel rays meet only at infinity.
  EXPECT_FALSE(triangulate_point_dlt(p1, p1, K, K, I3, {0, 0, 0}, I3, {-1, 0, 0}).has_value());
}

TEST(GeometricFilter, OrientationStage) {
  const Mat2 pred{10, 0, 0, 10};
  const double c15 = std::cos(15.0 * 0.017453292519943295);
  auto turned = [](double deg) {
    const double a = deg * 0.017453292519943295;
    return std::array<double, 4>{10 * std::cos(a), 0, 10 * std::sin(a), 10};
  };
  std::vector<double> shapes;
  for (double deg : {0.0, 10.0, -14.0, 20.0, 180.0}) {
    auto s = turned(deg);
    shapes.insert(shapes.end(), s.begin(), s.end());
  }
  shapes.insert(shapes.end(), {0, 5, 0, 5});  // zero first column
  EXPECT_EQ(check_orientation_consistency_batch(pred, shapes, 6, c15), (std::vector<std::uint8_t>{1, 1, 1, 0, 0, 0}));
  EXPECT_EQ(check_orientation_consistency_batch(pred, shapes, 5, std::cos(179.0 * 0.017453292519943295)),
            (std::vector<std::uint8_t>{1, 1, 1, 1, 0}));
  EXPECT_EQ(check_orientation_consistency_batch({0, 1, 0, 1}, shapes, 6, c15), std::vector<std::uint8_t>(6, 0));
  EXPECT_THROW(check_orientation_consistency_batch(pred, shapes, 7, c15), orvane::ContractViolation);
}

TEST(GeometricFilter, TwoStages) {
  const auto g = sideways();
  const Pos p1{320, 240};
  const Mat2 a1{10, 0, 0, 10};
  GeometricFilterConfig cfg;
  // Both depths are the point's z, so the predicted size is exactly 10.
  const double predicted = 10.0;
  struct Case {
    double px, size;
    std::uint8_t keep;
  };
  const Case cases[] = {
      {270, predicted, 1},          // true partner
      {270, 0.8 * predicted, 1},    // lower bound, inclusive
      {270, 1.25 * predicted, 1},   // upper bound, inclusive
      {270, 0.79 * predicted, 0},   // too small
      {270, 1.26 * predicted, 0},   // too large
      {370, predicted, 0},          // rays meet behind both cameras
      {300, 3.0 * predicted, 1},    // rays under 5°: orientation alone
  };
  std::vector<double> pos2, aff2;
  for (const auto& c : cases) {
    pos2.insert(pos2.end(), {c.px, 240});
    aff2.insert(aff2.end(), {c.size, 0, 0, c.size});
  }
  const std::size_t n = std::size(cases);
  const auto mask = two_stage_geometric_filter(p1, a1, pos2, aff2, n, g, cfg);
  ASSERT_EQ(mask.size(), n);
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(mask[i], cases[i].keep) << i;
  // With no angle floor the narrow pair is judged on size too.
  cfg.min_tri_angle = 0.0;
  EXPECT_EQ(two_stage_geometric_filter(p1, a1, pos2, aff2, n, g, cfg)[6], 0);
  // A query with a zero first column rejects every candidate.
  EXPECT_EQ(two_stage_geometric_filter(p1, {0, 10, 0, 10}, pos2, aff2, n, g, cfg), std::vector<std::uint8_t>(n, 0));
  EXPECT_TRUE(two_stage_geometric_filter(p1, a1, {}, {}, 0, g, cfg).empty());
  EXPECT_THROW(two_stage_geometric_filter(p1, a1, pos2, aff2, n + 1, g, cfg), orvane::ContractViolation);
}

}  // namespace
}  // namespace orvane_core::features::feature_match::geometric_filter
