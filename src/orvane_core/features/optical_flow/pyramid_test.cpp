/*
 * Checks the halving step and the pyramids built from it against sizes and weights worked out by
 * hand. Small images with one impulse or one bright column show which input pixel a tap reads, and
 * random images compare the default kernel with the forced scalar one. The pyramid cases hold
 * partial builds to the levels of a full build of the same image, and expect a contract exception
 * for levels outside the stored range.
 */
#include "orvane_core/features/optical_flow/pyramid.hpp"

#include <cmath>
#include <cstring>
#include <random>
#include <utility>

#include <gtest/gtest.h>

#include "orvane_core_base/numeric/avx2_fma.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::features::optical_flow {
namespace {

GrayImage filled(std::uint32_t w, std::uint32_t h, float value) {
  return GrayImage::from_data(w, h, std::vector<float>(static_cast<std::size_t>(w) * h, value));
}

TEST(BlurDownsample, SizesAndTheKernel) {
  EXPECT_EQ(blur_downsample_2x(filled(5, 5, 0.0f)).width, 2u);
  const GrayImage thin = blur_downsample_2x(filled(1, 8, 1.0f));
  EXPECT_EQ(thin.width, 0u);
  EXPECT_EQ(thin.height, 4u);
  EXPECT_TRUE(thin.data.empty());

  // 9×7 halves to 4×3; the six taps sum to 2·(0.01756 + 0.129748 + 0.352692) = 1, so a constant
  // image keeps its value.
  const GrayImage flat = blur_downsample_2x(filled(9, 7, 0.25f));
  ASSERT_EQ(flat.data.size(), 4u * 3u);
  for (float v : flat.data) EXPECT_NEAR(v, 0.25f, 1e-6f);

  // An impulse at (3, 3) reaches output (1, 1) through the fourth tap of both passes, and output
  // (0, 0) through the sixth.
  GrayImage impulse = filled(8, 8, 0.0f);
  impulse.data[3 * 8 + 3] = 1.0f;
  const GrayImage out = blur_downsample_2x(impulse);
  EXPECT_FLOAT_EQ(out.at(1, 1), 0.352692f * 0.352692f);
  EXPECT_FLOAT_EQ(out.at(0, 0), 0.01756f * 0.01756f);
  EXPECT_FLOAT_EQ(out.at(2, 1), 0.129748f * 0.352692f);  // output column 2 reads column 3 by its second tap
  // Output 3 takes inputs 4…9, past the impulse at 3, so the zero is exact.
  EXPECT_EQ(out.at(3, 3), 0.0f);
}

TEST(BlurDownsample, BorderTapsClamp) {
  // Left column 1, rest 0: output column 0 takes input columns −2…3, of which −2, −1 and 0 read 1.
  GrayImage img = filled(6, 6, 0.0f);
  for (std::uint32_t r = 0; r < 6; ++r) img.data[r * 6] = 1.0f;
  const GrayImage out = blur_downsample_2x(img);
  // The three clamped taps add to 0.5, which the vertical pass keeps because all rows are alike.
  EXPECT_NEAR(out.at(0, 0), 0.01756f + 0.129748f + 0.352692f, 1e-6f);
  EXPECT_EQ(out.at(2, 0), 0.0f);
}

TEST(BlurDownsample, EightLanePathGivesTheBitsOfTheScalarOne) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  // The output widths are 2, 9, 10, 18, 32 and 65: below eight, a multiple of eight, and others
  // that leave a remainder.
  for (const auto& [w, h] : {std::pair{5u, 4u}, std::pair{19u, 7u}, std::pair{20u, 6u}, std::pair{37u, 9u},
                            std::pair{64u, 5u}, std::pair{131u, 8u}}) {
    std::vector<float> data(static_cast<std::size_t>(w) * h);
    for (float& x : data) x = d(rng);
    data[1] = -0.0f;
    const GrayImage image = GrayImage::from_data(w, h, std::move(data));
    const GrayImage lanes = blur_downsample_2x(image);
    // Declared after the first call, as it lives until the end of the loop body.
    orvane_core_base::numeric::ForceScalarKernels scalar;
    const GrayImage plain = blur_downsample_2x(image);
    ASSERT_EQ(lanes.data.size(), plain.data.size());
    // Bytes are compared because == would take −0.0 for 0.0.
    EXPECT_EQ(std::memcmp(lanes.data.data(), plain.data.data(), plain.data.size() * sizeof(float)), 0) << w;
  }
}

TEST(ImagePyramid, LevelsAndAccess) {
  const GrayImage img = filled(20, 12, 0.5f);
  EXPECT_EQ(ImagePyramid::build(img, 0).levels.size(), 1u);
  EXPECT_EQ(ImagePyramid::build(img, 1).levels.size(), 1u);
  const ImagePyramid p = ImagePyramid::build(img, 4);
  ASSERT_EQ(p.levels.size(), 4u);
  EXPECT_EQ(p.level(0), img);
  // Rounding down at each halving equals one shift: 20 → 10 → 5 → 2 and 12 → 6 → 3 → 1.
  EXPECT_EQ(p.level(3).width, 20u >> 3);
  EXPECT_EQ(p.level(3).height, 12u >> 3);
  EXPECT_THROW(p.level(4), orvane::ContractViolation);

  // Two halvings from level 1 store levels 1 to 3, so level 0 is out of range.
  const ImagePyramid q = ImagePyramid::build_from_level(p.level(1), 1, 2);
  EXPECT_EQ(q.base_level, 1u);
  EXPECT_EQ(q.level(3), p.level(3));
  EXPECT_THROW(q.level(0), orvane::ContractViolation);
}

TEST(ImagePyramid, RangeHoldsTheLevelsOfTheFullBuild) {
  // A ramp, so that every level's values differ from the others'.
  GrayImage img = filled(37, 29, 0.0f);
  for (std::size_t i = 0; i < img.data.size(); ++i)
    img.data[i] = static_cast<float>(i % 37) * 0.01f + static_cast<float>(i / 37) * 0.003f;
  const ImagePyramid full = ImagePyramid::build(img, 4);
  for (std::uint32_t finest = 0; finest <= 3; ++finest) {
    const ImagePyramid r = ImagePyramid::build_range(img, finest, 3);
    EXPECT_EQ(r.base_level, finest);
    ASSERT_EQ(r.levels.size(), 4u - finest);
    for (std::uint32_t l = finest; l <= 3; ++l) EXPECT_EQ(r.level(l), full.level(l)) << finest << " " << l;
    // For finest 0, finest − 1 would wrap to the largest unsigned value; there is no level below
    // to ask for.
    if (finest > 0) {
      EXPECT_THROW(r.level(finest - 1), orvane::ContractViolation);
    }
  }
  EXPECT_THROW(ImagePyramid::build_range(img, 2, 1), orvane::ContractViolation);
}

}  // namespace
}  // namespace orvane_core::features::optical_flow
