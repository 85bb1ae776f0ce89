/*
 * Checks flow-field sampling, resampling, resizing, composition and point movement against values
 * worked out by hand on tiny fields. Many of them use one 4 × 3 ramp whose value reveals the row
 * and column it was read from, so a wrong index or clamp shows up as a wrong number. Expected
 * values are exactly representable as floats, which is why plain equality is used. Empty fields,
 * NaN coordinates and mismatched lengths are covered next to the ordinary cases.
 */
#include "orvane_core/features/optical_flow/flow_field.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "orvane_core/features/optical_flow/interp.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::features::optical_flow {
namespace {

// A 4 × 3 field with distinct values: u = 10r + c, v = −u.
FlowField ramp_field() {
  FlowField f = FlowField::zeros(4, 3);
  for (std::uint32_t r = 0; r < 3; ++r)
    for (std::uint32_t c = 0; c < 4; ++c) {
      f.u[r * 4 + c] = static_cast<float>(10 * r + c);
      // Pixel 0 gets −0.0 here, which compares equal to 0.0, so the equality checks are
      // unaffected.
      f.v[r * 4 + c] = -static_cast<float>(10 * r + c);
    }
  return f;
}

TEST(FlowSampling, CentresExactBordersClampedNaNPropagates) {
  const FlowField f = ramp_field();
  const FlowFieldRef ref = f.as_ref();
  struct Case {
    float x, y, u;
  };
  const Case cases[] = {
      {2.5f, 1.5f, 12.0f},   // a pixel centre
      {-5.0f, -5.0f, 0.0f},  // far above and left: the top-left pixel
      {14.0f, 0.5f, 3.0f},   // beyond the right edge: pixel (W−1, 0)
      {3.0f, 1.5f, 12.5f},   // halfway between two centres
      {2.5f, 9.0f, 22.0f},   // below the last row
      {-7.25f, 2.0f, 15.0f}, // left of the first column, between rows 1 and 2
  };
  // The ramp is linear, so results can be read off: at (−7.25, 2.0) x clamps to column 0 and y
  // lies midway between the centres of rows 1 and 2, giving (10 + 20) / 2 = 15.
  for (const Case& c : cases) {
    const auto [u, v] = ref.sample(c.x, c.y);
    EXPECT_EQ(u, c.u) << c.x << "," << c.y;
    EXPECT_EQ(v, -c.u);
  }
  // A NaN coordinate must come out as NaN and not be clamped to some edge pixel, which would hide
  // the bad input.
  EXPECT_TRUE(std::isnan(ref.sample(std::nanf(""), 1.0f).first));
  const FlowField empty = FlowField::zeros(0, 3);
  EXPECT_EQ(empty.as_ref().sample(0.5f, 0.5f), std::make_pair(0.0f, 0.0f));
}

TEST(FlowResample, UpAndDownsampleSizesAndValues) {
  // All four output pixels clamp to the single source pixel, so only the doubling of the values
  // remains visible.
  const FlowField one = FlowField::from_split(1, 1, {1.0f}, {-2.0f});
  const FlowField up = one.upsample_2x();
  ASSERT_EQ(up.width, 2u);
  ASSERT_EQ(up.height, 2u);
  EXPECT_EQ(up.u, std::vector<float>(4, 2.0f));
  EXPECT_EQ(up.v, std::vector<float>(4, -4.0f));

  FlowField f = FlowField::zeros(5, 3);
  // Value i at index i makes row 1 start at 5 and row 2 at 10. Output pixel 0 samples at (1, 1),
  // where pixels 0, 1, 5 and 6 meet: their mean 3 is halved to 1.5.
  for (std::size_t i = 0; i < f.u.size(); ++i) f.u[i] = static_cast<float>(i);
  const FlowField down = f.downsample_2x();
  ASSERT_EQ(down.width, 3u);
  ASSERT_EQ(down.height, 2u);
  EXPECT_EQ(down.u[0], 0.5f * (0 + 1 + 5 + 6) / 4.0f * 1.0f);  // mean of a 2 × 2 block, halved
  EXPECT_EQ(down.u[2], 0.5f * (4 + 9) / 2.0f);                  // last column: source column 4 alone
  EXPECT_EQ(down.u[3], 0.5f * (10 + 11) / 2.0f);                // last row: source row 2 alone
}

TEST(FlowResize, CropsOrExtendsWithZeros) {
  const FlowField ones = FlowField::from_split(2, 2, std::vector<float>(4, 1.0f), std::vector<float>(4, 1.0f));
  EXPECT_EQ(resize_flow_to(ones, 2, 2), ones);
  const FlowField big = resize_flow_to(ones, 3, 3);
  EXPECT_EQ(big.u, (std::vector<float>{1, 1, 0, 1, 1, 0, 0, 0, 0}));
  EXPECT_EQ(big.v, big.u);
  const FlowField r = ramp_field();
  const FlowField small = resize_flow_to(r, 1, 1);
  EXPECT_EQ(small.u, std::vector<float>{0.0f});
  // One call crops the width and extends the height, so it fails if source and destination row
  // lengths are mixed up.
  const FlowField wide = resize_flow_to(r, 2, 4);
  EXPECT_EQ(wide.u, (std::vector<float>{0, 1, 10, 11, 20, 21, 0, 0}));
}

TEST(FlowCompose, ZeroFlowsAreIdentitiesAndOutsideClamps) {
  const FlowField r = ramp_field();
  const FlowField zero = FlowField::zeros(4, 3);
  // With a zero first flow the second is sampled exactly at pixel centres and returns unchanged.
  // With a zero second flow the ramp's targets, many far outside the field, still read zero.
  EXPECT_EQ(compose_flow_ref(zero.as_ref(), r.as_ref()), r);
  EXPECT_EQ(compose_flow_ref(r.as_ref(), zero.as_ref()), r);
  // ab points one pixel right everywhere: bc read from the next column, the last column clamped.
  FlowField ab = FlowField::zeros(4, 3);
  ab.u.assign(12, 1.0f);
  const FlowField ac = compose_flow_ref(ab.as_ref(), r.as_ref());
  // Pixel 0 reads column 1 of the ramp. Pixel 3 aims at x = 4.5, beyond the last centre, and reads
  // column 3 again. Index 5 is row 1, column 1, so it reads −12 from column 2.
  EXPECT_EQ(ac.u[0], 1.0f + 1.0f);
  EXPECT_EQ(ac.u[3], 1.0f + 3.0f);
  EXPECT_EQ(ac.v[5], 0.0f - 12.0f);
  EXPECT_EQ(compose_flow_ref(FlowField::zeros(5, 0).as_ref(), FlowField::zeros(5, 0).as_ref()).u.size(), 0u);
  EXPECT_EQ(compose_flow_ref(FlowField::zeros(0, 5).as_ref(), FlowField::zeros(0, 5).as_ref()).height, 5u);
  EXPECT_THROW(compose_flow_ref(r.as_ref(), FlowField::zeros(4, 2).as_ref()), orvane::ContractViolation);
}

TEST(FlowAdvect, PointsMoveByTheSampledFlowInOrder) {
  const FlowField r = ramp_field();
  // The third point lies left of and below the field and takes the bottom-left pixel's flow (20,
  // −20).
  const std::vector<std::array<float, 2>> pts{{0.5f, 0.5f}, {2.5f, 1.5f}, {-3.0f, 9.0f}, {std::nanf(""), 1.0f}};
  const auto moved = r.as_ref().advect_points(pts);
  ASSERT_EQ(moved.size(), 4u);
  EXPECT_EQ(moved[0], (std::array<float, 2>{0.5f, 0.5f}));
  EXPECT_EQ(moved[1], (std::array<float, 2>{14.5f, -10.5f}));
  EXPECT_EQ(moved[2], (std::array<float, 2>{-3.0f + 20.0f, 9.0f - 20.0f}));
  EXPECT_TRUE(std::isnan(moved[3][0]));
  EXPECT_TRUE(r.as_ref().advect_points({}).empty());
  const FlowField empty = FlowField::zeros(3, 0);
  // Point 1 is compared because it holds no NaN; the last point would never equal itself.
  EXPECT_EQ(empty.as_ref().advect_points(pts)[1], pts[1]);
}

TEST(FlowUpsampleInto, WritesTheResizedUpsamplingOverWhateverWasThere) {
  const FlowField r = ramp_field();
  // Crops, extensions with zero flow on either side, and a source with no pixels.
  const std::vector<std::pair<const FlowField*, std::array<std::uint32_t, 2>>> cases{
      {&r, {8, 6}}, {&r, {7, 5}}, {&r, {9, 8}}, {&r, {3, 7}}, {&r, {1, 1}}};
  const FlowField none = FlowField::zeros(0, 3);
  // The upsampled ramp is 8 × 6, so the sizes cover an exact fit, a crop, an extension both ways,
  // a crop in width with an extension in height, and a single pixel.
  for (const auto& [src, size] : cases) {
    const auto [w, h] = size;
    const FlowField want = resize_flow_to(src->upsample_2x(), w, h);
    // Prefilling with NaN exposes any element left unwritten, since NaN equals nothing and the
    // comparison would fail.
    std::vector<float> u(static_cast<std::size_t>(w) * h, std::nanf("")), v(u);
    upsample_2x_into(src->as_ref(), w, h, u, v);
    EXPECT_EQ(FlowField::from_split(w, h, u, v), want) << w << "x" << h;
  }
  std::vector<float> u(12, 7.0f), v(12, 7.0f);
  upsample_2x_into(none.as_ref(), 4, 3, u, v);
  EXPECT_EQ(FlowField::from_split(4, 3, u, v), FlowField::zeros(4, 3));
  // The lists still hold 12 values while 4 × 4 needs 16.
  EXPECT_THROW(upsample_2x_into(r.as_ref(), 4, 4, u, v), orvane::ContractViolation);

  std::vector<float> cu(r.pixel_count()), cv(r.pixel_count());
  copy_flow_into(r.as_ref(), cu, cv);
  EXPECT_EQ(FlowField::from_split(r.width, r.height, cu, cv), r);
  EXPECT_EQ(downsample_flow_2x(r.as_ref()), r.downsample_2x());
}

TEST(FlowField, WrongLengthsAreContractBreaks) {
  const std::vector<float> four(4), three(3);
  // In each pair of calls only one list is short, so the u check and the v check are exercised
  // separately.
  EXPECT_THROW(FlowField::from_split(2, 2, three, four), orvane::ContractViolation);
  EXPECT_THROW(FlowField::from_split(2, 2, four, three), orvane::ContractViolation);
  EXPECT_THROW(FlowFieldRef::from_slices(2, 2, three, four), orvane::ContractViolation);
  EXPECT_THROW(FlowFieldRef::from_slices(2, 2, four, three), orvane::ContractViolation);
  EXPECT_EQ(FlowFieldRef::from_slices(2, 2, four, four).width, 2u);
}

}  // namespace
}  // namespace orvane_core::features::optical_flow
