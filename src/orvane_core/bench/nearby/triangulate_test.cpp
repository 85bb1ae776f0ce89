#include "orvane_core/bench/nearby/triangulate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "orvane_core/bench/nearby/nearby_test_support.hpp"

namespace orvane_core::bench::nearby {
namespace triangulate_test {

using test_rig::look_at;
using test_rig::Rig;

const Vec3 kPoint{0.2, -0.1, 0.3};

TEST(MeetRays, ExactSightingsMeetAtThePoint) {
  const Rig rig(test_rig::ring(3));
  const std::vector<Sighting> s{rig.sight(0, kPoint), rig.sight(1, kPoint), rig.sight(2, kPoint)};
  const auto met = meet_rays(rig.views(), s);
  ASSERT_TRUE(met);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(met->first[k], kPoint[k], 1e-9);
  ASSERT_EQ(met->second.size(), 3u);
  for (const double r : met->second) EXPECT_LT(r, 1e-6);
  EXPECT_FALSE(meet_rays(rig.views(), {}));
  // One sighting's ray is a line: singular.
  EXPECT_FALSE(meet_rays(rig.views(), std::vector<Sighting>{s[0]}));
}

TEST(MeetRays, APointBehindOneCameraMeetsNothing) {
  auto poses = test_rig::ring(2);
  poses.push_back(look_at({0.0, 0.0, -5.0}, {0.0, 0.0, -10.0}));  // looks away from the point
  const Rig rig(poses);
  const std::vector<Sighting> s{rig.sight(0, kPoint), rig.sight(1, kPoint), {2, {320.0, 240.0}}};
  EXPECT_FALSE(meet_rays(rig.views(), s));
}

TEST(MeetDroppingWorst, TheRules) {
  const Rig rig(test_rig::ring(4));
  const std::vector<Sighting> exact{rig.sight(0, kPoint), rig.sight(1, kPoint), rig.sight(2, kPoint),
                                    rig.sight(3, kPoint)};
  // One sighting, or two whose worst residual is above the bar: none.
  EXPECT_FALSE(meet_dropping_worst(rig.views(), {exact[0]}, 0, 1.0));
  EXPECT_FALSE(meet_dropping_worst(rig.views(), {exact[0], rig.sight(1, kPoint, 30.0)}, 0, 1.0));
  // A bad third sighting is dropped; the others keep their order.
  const std::vector<Sighting> one_bad{exact[0], rig.sight(1, kPoint, 0.0, 40.0), exact[2], exact[3]};
  const auto met = meet_dropping_worst(rig.views(), one_bad, 0, 1.0);
  ASSERT_TRUE(met);
  EXPECT_EQ(met->sightings, (std::vector<Sighting>{exact[0], exact[2], exact[3]}));
  EXPECT_EQ(met->reproj_px.size(), 3u);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(met->position[k], kPoint[k], 1e-9);
  // The queried image's own sighting is never dropped, even when dropping it would succeed.
  EXPECT_FALSE(meet_dropping_worst(rig.views(), one_bad, 1, 1.0));
  // A generous bar keeps every sighting.
  EXPECT_EQ(meet_dropping_worst(rig.views(), one_bad, 0, 1e6)->sightings.size(), 4u);
}

TEST(MeetDroppingWorst, TheFirstOfEqualLargestResidualsIsTheWorst) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<std::pair<std::vector<double>, std::pair<std::size_t, double>>> table{
      {{1.0, 3.0, 2.0, 3.0}, {1, 3.0}},
      {{nan, 2.0, 2.0}, {1, 2.0}},
      {{5.0}, {0, 5.0}},
      {{nan}, {0, -std::numeric_limits<double>::infinity()}},
  };
  for (const auto& [residuals, expected] : table) EXPECT_EQ(first_largest(residuals), expected);
}

}  // namespace triangulate_test
}  // namespace orvane_core::bench::nearby
