/*
 * Pins down the gating arithmetic on hand-made residuals, without building a reconstruction. The
 * cases cover empty input, separate gates per camera, a spread of zero and a camera index out of
 * range.
 */
#include "orvane_core/reconstruction/noise/reprojection_noise.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::reconstruction::noise {
namespace {

TEST(GatedReprojectionNoise, EmptyInputCountsNothing) {
  const ReprojectionNoise n = gated_reprojection_noise({}, 2, 30.0);
  EXPECT_FALSE(n.sigma_px.has_value());
  EXPECT_EQ(n.observation_count, 0u);
  EXPECT_EQ(n.outlier_count, 0u);
  ASSERT_EQ(n.per_camera_sigma_px.size(), 2u);
  EXPECT_FALSE(n.per_camera_sigma_px[0].has_value());
  EXPECT_EQ(n.per_camera_observation_count, (std::vector<std::size_t>{0, 0}));
}

TEST(GatedReprojectionNoise, GrossResidualIsGatedPerCamera) {
  std::vector<ObservationResidual> r(10, ObservationResidual{1.0, -1.0, 0});
  r.push_back({100.0, 100.0, 0});
  // Camera 1 is uniformly ten times noisier and keeps its own scale: nothing of it is gated.
  for (int i = 0; i < 4; ++i) r.push_back({10.0, 10.0, 1});
  // Three cameras are declared but only two have residuals, so the third must report no sigma.
  // Camera 0 has a median of 1 and a gate near 44.5 pixels, which (100, 100) exceeds.
  const ReprojectionNoise n = gated_reprojection_noise(r, 3, REPROJECTION_NOISE_OUTLIER_GATE);
  EXPECT_EQ(n.outlier_count, 1u);
  EXPECT_EQ(n.observation_count, 14u);
  EXPECT_EQ(n.outlier_count + n.observation_count, r.size());
  EXPECT_DOUBLE_EQ(*n.per_camera_sigma_px[0], 1.0);
  EXPECT_DOUBLE_EQ(*n.per_camera_sigma_px[1], 10.0);
  EXPECT_FALSE(n.per_camera_sigma_px[2].has_value());
  // Ten residuals of squared length 2 and four of 200 are kept: 20 + 800 over 2 · 14.
  EXPECT_DOUBLE_EQ(*n.sigma_px, std::sqrt((20.0 + 800.0) / 28.0));
}

TEST(GatedReprojectionNoise, ZeroSpreadHasNoGate) {
  // More than half of the components are exactly 0, so even the large residual counts.
  const std::vector<ObservationResidual> r{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {500, 0, 0}};
  const ReprojectionNoise n = gated_reprojection_noise(r, 1, 30.0);
  EXPECT_EQ(n.outlier_count, 0u);
  EXPECT_DOUBLE_EQ(*n.sigma_px, std::sqrt(250000.0 / 8.0));
}

TEST(GatedReprojectionNoise, CameraPastCountIsAContractBreak) {
  const std::vector<ObservationResidual> r{{1, 1, 2}};
  // Index 2 is the first one that a count of 2 rules out.
  EXPECT_THROW(gated_reprojection_noise(r, 2, 30.0), orvane::ContractViolation);
}

}  // namespace
}  // namespace orvane_core::reconstruction::noise
