#include "orvane_py/analysis/camera_centres.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace orvane_py::analysis {
namespace {

TEST(CameraCentres, IdentityRotationNegatesTheTranslation) {
  const std::vector<double> q{1, 0, 0, 0, 2, 0, 0, 0};
  const std::vector<double> t{1, 2, 3, 1, 2, 3};
  const auto c = camera_centres(q, t, 2);
  ASSERT_TRUE(c.has_value());
  ASSERT_EQ(c->size(), 2u);
  for (const auto& centre : *c) {
    EXPECT_DOUBLE_EQ(centre[0], -1.0);
    EXPECT_DOUBLE_EQ(centre[1], -2.0);
    EXPECT_DOUBLE_EQ(centre[2], -3.0);
  }
}

TEST(CameraCentres, MatchesTheWrittenOutRotation) {
  // A quarter turn about z scaled by 3: R maps x to y, so C = −Rᵀ·t with t = (1, 0, 0) is (0, 1, 0).
  const double s = 3.0 * std::sqrt(0.5);
  const auto c = camera_centres(std::vector<double>{s, 0, 0, s}, std::vector<double>{1, 0, 0}, 1);
  ASSERT_TRUE(c.has_value());
  EXPECT_NEAR((*c)[0][0], 0.0, 1e-15);
  EXPECT_NEAR((*c)[0][1], 1.0, 1e-15);
  EXPECT_NEAR((*c)[0][2], 0.0, 1e-15);
}

TEST(CameraCentres, ZeroQuaternionGivesNonFiniteCentre) {
  const auto c = camera_centres(std::vector<double>{0, 0, 0, 0}, std::vector<double>{1, 2, 3}, 1);
  ASSERT_TRUE(c.has_value());
  EXPECT_FALSE(std::isfinite((*c)[0][0]) && std::isfinite((*c)[0][1]) && std::isfinite((*c)[0][2]));
}

TEST(CameraCentres, RefusesSequencesShorterThanTheImages) {
  const std::vector<double> q(7, 1.0), t(6, 0.0);
  EXPECT_EQ(camera_centres(q, t, 2).error(), "the poses of 2 images need 8 quaternion values, got 7");
  const std::vector<double> q8(8, 1.0), t5(5, 0.0);
  EXPECT_EQ(camera_centres(q8, t5, 2).error(), "the poses of 2 images need 6 translation values, got 5");
  EXPECT_TRUE(camera_centres({}, {}, 0).has_value());
}

}  // namespace
}  // namespace orvane_py::analysis
