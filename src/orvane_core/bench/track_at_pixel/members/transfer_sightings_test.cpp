#include "orvane_core/bench/track_at_pixel/members/transfer_sightings.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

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

  const auto mirror = fit_affine(mapped(kSquare, {{{-1.0, 0.0}, {0.0, 1.0}}}, {50.0, 50.0}), TransferOptions{});
  ASSERT_TRUE(mirror.has_value());
  EXPECT_LT(mirror->a[0][0] * mirror->a[1][1] - mirror->a[0][1] * mirror->a[1][0], 0.0);

  EXPECT_FALSE(fit_affine(mapped({{0.0, 1.0}, {1.0, 0.0}, {2.0, 2.0}}, kIdentity, {0.0, 0.0}), TransferOptions{}));
}

TEST(FitAffine, ARankDeficientFitGivesTheMinimumNormSolution) {
  // Every src on the x axis: nothing fixes A's second column, which the cut-off leaves at zero.
  const auto f = fit_affine(mapped({{-3.0, 0.0}, {-1.0, 0.0}, {2.0, 0.0}, {5.0, 0.0}}, {{{2.0, 0.0}, {0.5, 0.0}}},
                                   {10.0, 20.0}),
                            TransferOptions{});
  ASSERT_TRUE(f.has_value());
  expect_affine(*f, {{{2.0, 0.0}, {0.5, 0.0}}}, {10.0, 20.0});
  EXPECT_EQ(f->inliers, std::vector<bool>(4, true));

  // All pairs at one src: only the landing is determined.
  const auto point = fit_affine(mapped(std::vector<Vec2>(4, Vec2{0.0, 0.0}), kIdentity, {7.0, 8.0}), TransferOptions{});
  ASSERT_TRUE(point.has_value());
  expect_affine(*point, {{{0.0, 0.0}, {0.0, 0.0}}}, {7.0, 8.0});
}

TEST(FitAffine, AnOutlierLeavesTheNextFitAndIsTestedAgain) {
  auto pairs = mapped({{-10.0, -5.0}, {12.0, -4.0}, {9.0, 11.0}, {-7.0, 8.0}, {1.0, 1.0}, {3.0, -2.0}}, kIdentity,
                      {100.0, 100.0});
  // The first fit leans 10 / 6 px toward it, so the others stay inliers.
  pairs[4].dst[0] += 10.0;
  const auto f = fit_affine(pairs, TransferOptions{});
  ASSERT_TRUE(f.has_value());
  expect_affine(*f, kIdentity, {100.0, 100.0});
  EXPECT_EQ(f->inliers, (std::vector<bool>{true, true, true, true, false, true}));

}

}  // namespace transfer_sightings_test
}  // namespace orvane_core::bench::track_at_pixel::members
