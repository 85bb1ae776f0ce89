/*
 * Tests the affine fit on exact synthetic pairs, then the whole transfer on a small reconstruction
 * whose second image is a shifted or mirrored copy of the first. Since the true map is known, the
 * expected landing is plain arithmetic on the queried pixel, and the rejection cases each change
 * the shift, the mirroring or the pair count.
 */
#include "orvane_core/bench/track_at_pixel/members/transfer_sightings.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "orvane_core/bench/nearby/nearby_test_support.hpp"
#include "orvane_core/reconstruction/conversion.hpp"
#include "orvane_core/reconstruction/edited/edited_reconstruction.hpp"
#include "orvane_zuvo_format/zuvo_test_data.hpp"

namespace orvane_core::bench::track_at_pixel::members {
namespace transfer_sightings_test {

// Pairs whose dst is A·src + t exactly, with unit weights.
std::vector<TransferPair> mapped(const std::vector<Vec2>& srcs, const std::array<std::array<double, 2>, 2>& a,
                                 const Vec2& t) {
  std::vector<TransferPair> pairs;
  for (const Vec2& s : srcs) {
    pairs.push_back({s, {a[0][0] * s[0] + a[0][1] * s[1] + t[0], a[1][0] * s[0] + a[1][1] * s[1] + t[1]}, 1.0});
  }
  return pairs;
}

// Four sources around the origin and not on one line, so that they determine all six coefficients.
// Four pairs are also enough for the default min_pairs.
const std::vector<Vec2> kSquare{{-10.0, -5.0}, {12.0, -4.0}, {9.0, 11.0}, {-7.0, 8.0}};
constexpr std::array<std::array<double, 2>, 2> kIdentity{{{1.0, 0.0}, {0.0, 1.0}}};

void expect_affine(const AffineTransfer& f, const std::array<std::array<double, 2>, 2>& a, const Vec2& t) {
  for (int r = 0; r < 2; ++r) {
    for (int c = 0; c < 2; ++c) EXPECT_NEAR(f.a[r][c], a[r][c], 1e-9) << r << c;
    EXPECT_NEAR(f.t[r], t[r], 1e-9) << r;
  }
}

TEST(FitAffine, APureTranslationGivesTheIdentityAndThePixelsLanding) {
  const auto f = fit_affine(mapped(kSquare, kIdentity, {105.0, 47.0}), TransferOptions{});
  ASSERT_TRUE(f.has_value());
  expect_affine(*f, kIdentity, {105.0, 47.0});
  EXPECT_EQ(f->inliers, std::vector<bool>(4, true));

  // fit_affine itself accepts a reflection; the determinant is tested later, in
  // transfer_sightings.
  const auto mirror = fit_affine(mapped(kSquare, {{{-1.0, 0.0}, {0.0, 1.0}}}, {50.0, 50.0}), TransferOptions{});
  ASSERT_TRUE(mirror.has_value());
  EXPECT_LT(mirror->a[0][0] * mirror->a[1][1] - mirror->a[0][1] * mirror->a[1][0], 0.0);

  // These three sources are not on one line and would fix an affine map; the fit is refused for
  // their number alone.
  EXPECT_FALSE(fit_affine(mapped({{0.0, 1.0}, {1.0, 0.0}, {2.0, 2.0}}, kIdentity, {0.0, 0.0}), TransferOptions{}));
}

TEST(FitAffine, ARankDeficientFitGivesTheMinimumNormSolution) {
  // Every src on the x axis: nothing fixes A's second column, which the cut-off leaves at zero.
  const auto f = fit_affine(mapped({{-3.0, 0.0}, {-1.0, 0.0}, {2.0, 0.0}, {5.0, 0.0}}, {{{2.0, 0.0}, {0.5, 0.0}}},
                                   {10.0, 20.0}),
                            TransferOptions{});
  // The y equations have the same unknown column, so both rows of A get a zero there, while the
  // slopes 2 and 0.5 and the translation are recovered exactly.
  ASSERT_TRUE(f.has_value());
  expect_affine(*f, {{{2.0, 0.0}, {0.5, 0.0}}}, {10.0, 20.0});
  EXPECT_EQ(f->inliers, std::vector<bool>(4, true));

  // All pairs at one src: only the landing is determined.
  const auto point = fit_affine(mapped(std::vector<Vec2>(4, Vec2{0.0, 0.0}), kIdentity, {7.0, 8.0}), TransferOptions{});
  // With every source zero the columns for A vanish, so A comes out as zero although the pairs
  // were made with the identity.
  ASSERT_TRUE(point.has_value());
  expect_affine(*point, {{{0.0, 0.0}, {0.0, 0.0}}}, {7.0, 8.0});
}

TEST(FitAffine, AnOutlierLeavesTheNextFitAndIsTestedAgain) {
  auto pairs = mapped({{-10.0, -5.0}, {12.0, -4.0}, {9.0, 11.0}, {-7.0, 8.0}, {1.0, 1.0}, {3.0, -2.0}}, kIdentity,
                      {100.0, 100.0});
  // The first fit leans 10 / 6 px toward it, so the others stay inliers.
  pairs[4].dst[0] += 10.0;
  // The first fit drops pair 4 and so changes the set. The second, solved on the five exact pairs,
  // finds pair 4 off by 10 px and the rest at zero; the set stays the same and the loop ends.
  const auto f = fit_affine(pairs, TransferOptions{});
  ASSERT_TRUE(f.has_value());
  expect_affine(*f, kIdentity, {100.0, 100.0});
  EXPECT_EQ(f->inliers, (std::vector<bool>{true, true, true, true, false, true}));

}

// Four points seen in images 0 and 1 (image 1's keypoints moved by `shift`), a fifth seen only in image 0;
// image 2 sees nothing.
std::shared_ptr<const reconstruction::ZuvoReconstruction> shifted_points(const Vec2& shift, bool mirror = false) {
  namespace zf = orvane_zuvo_format;
  zf::ZuvoData d = zf::testing::small_embedded_data();
  // All five lie within 25 px of the queried pixel (320, 245), the farthest being (300, 230) at
  // exactly 25.
  const std::vector<Vec2> kp0{{300, 230}, {340, 232}, {310, 260}, {335, 255}, {322, 244}};
  std::vector<float> xy;
  std::vector<std::uint32_t> images, points;
  for (std::uint32_t p = 0; p < 5; ++p) {
    xy.insert(xy.end(), {static_cast<float>(kp0[p][0]), static_cast<float>(kp0[p][1])});
    images.push_back(0);
    points.push_back(p);
    // Point 4 gets no row for image 1, which makes 4 * 2 + 1 = 9 observations. The counts, the
    // observation total and the keypoint shape below must agree with this loop.
    if (p == 4) continue;
    // Mirroring about the middle of a 640 px width sends x = 320 to itself, so the landing stays
    // well inside the photograph.
    const double sx = mirror ? 640.0 - kp0[p][0] : kp0[p][0];
    xy.insert(xy.end(), {static_cast<float>(sx + shift[0]), static_cast<float>(kp0[p][1] + shift[1])});
    images.push_back(1);
    points.push_back(p);
  }
  d.metadata.point_count = 5;
  d.metadata.observation_count = 9;
  d.keypoints_xy = zf::NdArray<float>({9, 2}, xy);
  d.image_indexes = images;
  d.point_indexes = points;
  d.observation_counts = {2, 2, 2, 2, 1};
  // Every w is 1, so no point is at infinity. The transfer reads keypoints and not these
  // positions, which is why their layout need not match the pixels.
  d.positions_xyzw = zf::NdArray<double>({5, 4}, {0, 0, 0, 1, 0.1, 0, 0, 1, 0, 0.1, 0, 1, 0.1, 0.1, 0, 1, 0.05, 0.05, 0, 1});
  d.colors_rgb = zf::NdArray<std::uint8_t>::zeros({5, 3});
  d.reprojection_errors = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
  d.patch_u_halfvec_xyz = zf::NdArray<float>::zeros({5, 3});
  d.patch_v_halfvec_xyz = zf::NdArray<float>::zeros({5, 3});
  return std::make_shared<const reconstruction::ZuvoReconstruction>(*reconstruction::from_zuvo_data(d));
}

TEST(TransferSightings, TheNeighboursMoveThePixelIntoThePhotographsThatShareThem) {
  const nearby::test_rig::Rig rig(std::vector<nearby::test_rig::RigidTransform>(3));
  const Vec2 pixel{320.0, 245.0};
  const auto run = [&](const std::shared_ptr<const reconstruction::ZuvoReconstruction>& base,
                       const TransferOptions& options) {
    // The index keeps a pointer to this object, so it is declared first and must live until the
    // transfer has run.
    const reconstruction::EditedReconstruction edited(base);
    const ObservationIndex index(edited);
    const auto mode = index.near(0, pixel, rig.views()[0], 60.0);
    // The fifth point is a neighbour too, and the nearest one at about 2.2 px, but it adds no pair
    // because no other image sees it.
    EXPECT_EQ(mode.size(), 5U);
    return transfer_sightings(index, rig.views(), 0, pixel, mode, options).sightings;
  };
  // The landing is (320 + 30, 245 - 20) = (350, 225). Image 2 shares no points, which leaves one
  // sighting.
  const auto found = run(shifted_points({30.0, -20.0}), TransferOptions{});
  ASSERT_EQ(found.size(), 1U);
  EXPECT_EQ(found[0].image, 1U);
  EXPECT_NEAR(found[0].pixel[0], 350.0, 1e-4);
  EXPECT_NEAR(found[0].pixel[1], 225.0, 1e-4);

  // A mirror image fits with every residual zero but keeps no orientation.
  EXPECT_TRUE(run(shifted_points({0.0, 0.0}, true), TransferOptions{}).empty());
  // The landing must lie 2 px inside the photograph.
  EXPECT_EQ(run(shifted_points({0.0, -242.9}), TransferOptions{}).size(), 1U);
  // The shift -242.9 lands at y = 2.1 and is kept; -243.1 lands at 1.9 and is dropped. Just the
  // landing is tested, so neighbours may fall outside the photograph.
  EXPECT_TRUE(run(shifted_points({0.0, -243.1}), TransferOptions{}).empty());
  // On the right the limit is 640 - 2 = 638: x = 637.9 passes and 638.1 does not.
  EXPECT_EQ(run(shifted_points({317.9, 0.0}), TransferOptions{}).size(), 1U);
  EXPECT_TRUE(run(shifted_points({318.1, 0.0}), TransferOptions{}).empty());
  // Too few pairs in the photograph.
  TransferOptions five;
  // The mode has five neighbours but image 1 sees four of them, so the minimum applies per
  // photograph and not to the mode.
  five.min_pairs = 5;
  EXPECT_TRUE(run(shifted_points({30.0, -20.0}), five).empty());
}

}  // namespace transfer_sightings_test
}  // namespace orvane_core::bench::track_at_pixel::members
