/*
 * Checks the parts of the constellation search that need no index: the option word, the choice of
 * seed points, the search radius and the input refusals. The seed and radius cases use hand-made
 * numbers that can be worked out on paper. The refusal cases start with several bad inputs at once
 * and correct them one at a time, so each message also proves the order of the checks.
 */
#include "orvane_core/bench/nearby/constellation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "orvane_core/bench/nearby/nearby_test_support.hpp"
#include "orvane_core/features/kdforest/feature_sources.hpp"
#include "orvane_core/reconstruction/conversion.hpp"
#include "orvane_core/reconstruction/edited/edited_reconstruction.hpp"
#include "orvane_zuvo_format/zuvo_test_data.hpp"

namespace orvane_core::bench::nearby {
namespace constellation_test {

namespace rc = orvane_core::reconstruction;

TEST(ConstellationAt, ParsesItsWords) {
  EXPECT_EQ(parse_constellation_at("pixel"), ConstellationAt::Pixel);
  EXPECT_EQ(parse_constellation_at("keypoints"), ConstellationAt::Keypoints);
  EXPECT_EQ(parse_constellation_at("both").error(),
            "unknown constellation_at \"both\" (expected pixel|keypoints)");
}

TEST(ConstellationSeeds, ThePixelFirstThenKeypointsPastOnePixel) {
  // Distances from (100, 100), by row: 0, 1, 10, 5, 30, 0.5, 5 and 10. The two pairs of equal
  // distances, rows 3 and 6 and rows 2 and 7, are there to test the tie order.
  const std::vector<std::array<float, 2>> p{{100, 100}, {101, 100}, {110, 100}, {100, 105},
                                            {130, 100}, {100.5f, 100}, {95, 100}, {100, 90}};
  const Vec2 at{100.0, 100.0};
  ConstellationSeedOptions o;
  // With the default setting the keypoints are ignored, however near they are.
  EXPECT_EQ(constellation_seed_points(p, at, o), (std::vector<ConstellationSeed>{{std::nullopt, at}}));
  o.at = ConstellationAt::Keypoints;
  // Rows 0, 5 (within 1 px) and 1 (exactly 1 px) are not seeds; 4 lies past the radius.
  const auto seeds = constellation_seed_points(p, at, o);
  ASSERT_EQ(seeds.size(), 5u);
  EXPECT_EQ(seeds[0], (ConstellationSeed{std::nullopt, at}));
  std::vector<std::uint32_t> rows;
  for (std::size_t i = 1; i < seeds.size(); ++i) rows.push_back(*seeds[i].row);
  // Nearest first, and at equal distance the smaller row first: 3 and 6 at 5 px, then 2 and 7 at
  // 10 px.
  EXPECT_EQ(rows, (std::vector<std::uint32_t>{3, 6, 2, 7}));
  EXPECT_EQ(seeds[1].pixel, (Vec2{100.0, 105.0}));
  // The limit leaves the pixel out of its count, so a limit of one yields two seeds.
  o.lateral_max = 1;
  EXPECT_EQ(constellation_seed_points(p, at, o).size(), 2u);
}

// A circle of this radius covers 30000 square px; at 20000 features over 4000 x 3000 px that area
// holds 50 on average.
TEST(ConstellationRadius, HoldsTheTargetAtTheMeanDensity) {
  EXPECT_NEAR(constellation_radius(4000, 3000, 20000, 50), 97.7205, 1e-3);
  // Exact equality pins the arithmetic: it is done in double and rounded to float once, at the
  // end.
  EXPECT_EQ(constellation_radius(4000, 3000, 20000, 50),
            static_cast<float>(std::sqrt(50.0 * 4000.0 * 3000.0 / (20000.0 * M_PI))));
  // No features would mean dividing by zero; the radius is zero instead.
  EXPECT_EQ(constellation_radius(640, 480, 0, 50), 0.0f);
}

TEST(ConstellationInputs, RefusedInOrderViewsKeypointsImagePixel) {
  const rc::EditedReconstruction e(std::make_shared<const rc::ZuvoReconstruction>(
      *rc::from_zuvo_data(orvane_zuvo_format::testing::small_embedded_data())));
  const test_rig::Rig four(test_rig::ring(4)), three(test_rig::ring(3));
  // The list of two is the wrong length for the three-image reconstruction and the list of three
  // is right. The first call below has all four inputs wrong: views, keypoints, image 9 and a
  // negative pixel.
  const std::vector<features::kdforest::ImageKeypoints> kp3(3), kp2(2);
  EXPECT_EQ(check_constellation_inputs(e, four.images(), kp2, 9, {-1.0, 0.0}).error().message(),
            "views has 4 entries, but the reconstruction has 3 images");
  EXPECT_EQ(check_constellation_inputs(e, three.images(), kp2, 9, {-1.0, 0.0}).error().message(),
            "keypoints has 2 entries, but the reconstruction has 3 images");
  EXPECT_EQ(check_constellation_inputs(e, three.images(), kp3, 9, {-1.0, 0.0}).error().message(),
            "image 9 is not one of the reconstruction's 3 images");
  EXPECT_EQ(check_constellation_inputs(e, three.images(), kp3, 0, {-1.0, 0.0}).error().message(),
            "the pixel (-1.0, 0.0) is not on the 640x480 photograph");
  // A coordinate of exactly zero is still on the photograph.
  EXPECT_TRUE(check_constellation_inputs(e, three.images(), kp3, 0, {1.0, 0.0}).has_value());
}

}  // namespace constellation_test
}  // namespace orvane_core::bench::nearby
