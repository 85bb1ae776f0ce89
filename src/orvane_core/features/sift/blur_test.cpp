/*
 * Tests the Gaussian blur and the scale-space code that builds on it. Generated noise images go
 * through a path and are compared, mostly for exact equality, with a direct implementation of the
 * definition or with the same path run under other stripe heights and thread counts. Only the
 * comparison of fused with plain arithmetic, the constant image and the step sigmas allow a
 * tolerance. Tests that force the fused path first ask whether the processor supports it.
 */
#include "orvane_core/features/sift/blur.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "orvane_core/features/sift/scale_space.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::features::sift {
namespace {

// Fills an image from a seeded integer recurrence, so a given size and seed give the same samples
// on every run.
GrayImage noise_image(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  GrayImage img;
  img.width = w;
  img.height = h;
  img.data.resize(static_cast<std::size_t>(w) * h);
  std::uint32_t s = seed * 2654435761u + 1u;
  for (float& v : img.data) {
    s = s * 1664525u + 1013904223u;
    // The upper 24 bits fit a float's significand exactly, so the division by 2^24 loses nothing
    // and samples lie in [0, 1).
    v = static_cast<float>(s >> 8) / 16777216.0f;
  }
  return img;
}

// Edge-replicated separable convolution written directly from its definition, in f32 with a rounding
// after every product and sum.
GrayImage reference_blur(const GrayImage& src, const std::vector<float>& k) {
  const auto r = static_cast<std::int64_t>(k.size() / 2);
  const std::int64_t w = src.width, h = src.height;
  std::vector<float> tmp(src.data.size());
  // The copy only supplies the dimensions and the storage; every sample is overwritten in the
  // second pass.
  GrayImage out = src;
  for (std::int64_t y = 0; y < h; ++y)
    for (std::int64_t x = 0; x < w; ++x) {
      float acc = 0.0f;
      // The weights are added in ascending order from 0, as in the blur itself. Another order
      // would round differently and break the exact comparisons.
      for (std::int64_t m = 0; m <= 2 * r; ++m)
        acc = acc + k[m] * src.data[y * w + std::clamp<std::int64_t>(x - r + m, 0, w - 1)];
      tmp[y * w + x] = acc;
    }
  for (std::int64_t y = 0; y < h; ++y)
    for (std::int64_t x = 0; x < w; ++x) {
      float acc = 0.0f;
      for (std::int64_t m = 0; m <= 2 * r; ++m) acc = acc + k[m] * tmp[std::clamp<std::int64_t>(y - r + m, 0, h - 1) * w + x];
      out.data[y * w + x] = acc;
    }
  return out;
}

TEST(GaussianBlur, TapCountsFollowTheRadiusFactor) {
  // The radius is the product rounded up: 1.249 · 2.25 = 2.81 gives radius 3 and 7 taps, and 1.6 ·
  // 2.25 = 3.6 gives radius 4 and 9 taps. The two small sigmas fall on the minimum radius of 1.
  EXPECT_EQ(detail::gaussian_kernel(1.2490, 2.25).size(), 7u);
  EXPECT_EQ(detail::gaussian_kernel(1.6, 2.25).size(), 9u);
  EXPECT_EQ(detail::gaussian_kernel(0.4, 2.25).size(), 3u);
  EXPECT_EQ(detail::gaussian_kernel(1e-3, 2.25).size(), 3u);
  const auto k = detail::gaussian_kernel(1.6, 2.25);
  // Exact equality is intended, since both sides of the kernel are computed from the same
  // exponent.
  for (std::size_t i = 0; i < k.size(); ++i) EXPECT_EQ(k[i], k[k.size() - 1 - i]);
}

TEST(GaussianBlur, PlainPathEqualsReferenceBitForBit) {
  struct Case {
    std::uint32_t w, h;
    double sigma;
  };
  // Wide, narrow (all border), one row, one column, and an image of 33 rows (two stripes).
  const std::vector<Case> cases = {{57, 41, 1.6}, {3, 5, 1.6}, {40, 1, 1.249}, {1, 19, 2.0}, {29, 33, 1.249}, {70, 70, 3.09}};
  for (const auto& c : cases) {
    const GrayImage img = noise_image(c.w, c.h, c.w * 31 + c.h);
    const GrayImage got = detail::gaussian_blur_with(img, c.sigma, 2.25, false, 32);
    const GrayImage want = reference_blur(img, detail::gaussian_kernel(c.sigma, 2.25));
    EXPECT_EQ(got, want) << c.w << "x" << c.h;
  }
}

TEST(GaussianBlur, StripesAndThreadsNeverChangeTheResult) {
  const GrayImage img = noise_image(45, 33, 7);
  for (bool fused : {false, true}) {
    if (fused && !detail::cpu_has_avx2_fma()) continue;
    // A stripe height of 1000 exceeds the 33 rows, so this result comes from a single stripe with
    // no carried rows and serves as the standard for the others.
    const GrayImage whole = detail::gaussian_blur_with(img, 1.6, 2.25, fused, 1000);
    EXPECT_EQ(detail::gaussian_blur_with(img, 1.6, 2.25, fused, 32), whole);
    // One-row stripes never pair output rows, so in fused mode this also checks the paired kernel
    // against the single-row one. The carried rows overlap their destination here, as 2r = 8 is
    // more than the stripe height.
    EXPECT_EQ(detail::gaussian_blur_with(img, 1.6, 2.25, fused, 1), whole);
    // An arena of one slot runs all stripes on the calling thread, which reuses its scratch
    // buffer.
    tbb::task_arena one(1);
    GrayImage single;
    one.execute([&] { single = detail::gaussian_blur_with(img, 1.6, 2.25, fused, 32); });
    EXPECT_EQ(single, whole);
  }
}

TEST(GaussianBlur, ProcessWidePathFollowsTheSwitch) {
  const bool off = std::getenv("ORVANE_SIFT_NO_AVX2") != nullptr;
  // Repeats the rule from the environment and the processor, so the test holds whichever way the
  // process was started.
  EXPECT_EQ(HAS_AVX2_FMA.get(), !off && detail::cpu_has_avx2_fma());
  const GrayImage img = noise_image(50, 40, 11);
  const GrayImage got = gaussian_blur(img, 1.6, 2.25);
  if (!HAS_AVX2_FMA.get()) {
    EXPECT_EQ(got, reference_blur(img, detail::gaussian_kernel(1.6, 2.25)));
  } else {
    // The stripe height matches the one gaussian_blur passes, though the result should not depend
    // on it.
    EXPECT_EQ(got, detail::gaussian_blur_with(img, 1.6, 2.25, true, 32));
  }
}

TEST(GaussianBlur, FusedPathAgreesWithinRounding) {
  if (!detail::cpu_has_avx2_fma()) GTEST_SKIP() << "no AVX2/FMA";
  const GrayImage img = noise_image(83, 61, 3);
  const GrayImage a = detail::gaussian_blur_with(img, 1.6, 2.25, true, 32);
  const GrayImage b = detail::gaussian_blur_with(img, 1.6, 2.25, false, 32);
  // The fused chain rounds once per tap and the plain one twice, so interior pixels may differ in
  // their last bits; with samples below 1 the gap stays tiny.
  for (std::size_t i = 0; i < a.data.size(); ++i) EXPECT_NEAR(a.data[i], b.data[i], 1e-6f);
}

TEST(GaussianBlur, ConstantStaysConstantAndEmptyStaysEmpty) {
  GrayImage c;
  c.width = 20;
  c.height = 9;
  c.data.assign(180, 0.5f);
  // A near comparison is needed because the rounded float weights need not sum to exactly 1.
  for (float v : gaussian_blur(c, 1.6, 2.25).data) EXPECT_NEAR(v, 0.5f, 1e-6f);
  GrayImage rows0;
  rows0.width = 7;
  // An image without samples must come back with the dimension it was given instead of failing.
  EXPECT_EQ(gaussian_blur(rows0, 1.6, 2.25).width, 7u);
  GrayImage cols0;
  cols0.height = 7;
  EXPECT_TRUE(gaussian_blur(cols0, 1.6, 2.25).data.empty());
}

TEST(ScaleSpace, OctaveCountsAndSizes) {
  struct Case {
    std::uint32_t w, h, octaves;
  };
  // The sizes sit around the steps: a short side of 31 gives one octave and 32 gives two, while
  // 480 gives five and 960 gives six.
  for (const Case& c : std::vector<Case>{{31, 31, 1}, {16, 16, 1}, {4, 4, 1}, {32, 32, 2}, {1280, 960, 6}, {640, 480, 5}, {1001, 999, 6}})
    EXPECT_EQ(octave_count(c.w, c.h), c.octaves) << c.w << "x" << c.h;
  SiftParams p;
  // Without doubling, the first octave keeps the input's width of 1001, which the list of widths
  // below relies on.
  p.double_image = false;
  ScaleSpace ss = ScaleSpace::build_chain(noise_image(1001, 999, 1), p);
  std::vector<std::uint32_t> widths;
  for (const Octave& o : ss.octaves) {
    widths.push_back(o.width);
    EXPECT_EQ(o.levels.size(), 4u);
  }
  // Each width is half the one before, rounded down, as in 125 to 62.
  EXPECT_EQ(widths, (std::vector<std::uint32_t>{1001, 500, 250, 125, 62, 31}));
  ASSERT_EQ(ss.step_sigmas.size(), 5u);
  // Each sigma is about 1.26 times the previous one, the cube root of 2.
  const double want[] = {1.2263, 1.5450, 1.9466, 2.4525, 3.0900};
  for (int j = 0; j < 5; ++j) EXPECT_NEAR(ss.step_sigmas[j], want[j], 1e-4);
  ss.extend_octave(2);
  // Taken by value, so it does not refer into the vector that the second call might change. That
  // call must leave the six levels as they are.
  const auto level5 = ss.octaves[2].levels[5];
  ss.extend_octave(2);
  EXPECT_EQ(ss.octaves[2].levels.size(), 6u);
  EXPECT_EQ(ss.octaves[2].levels[5], level5);
  // The six octaves have indices 0 to 5, so 6 is the first one out of range.
  EXPECT_THROW(ss.extend_octave(6), orvane::ContractViolation);
}

TEST(ScaleSpace, UpsampleEqualsItsFormulaBitForBit) {
  // Widths around the vector kernel's groups of 8 inputs, its clamped edges and its tails.
  for (std::uint32_t w : {1u, 2u, 3u, 8u, 9u, 10u, 17u, 26u, 41u}) {
    const GrayImage src = noise_image(w, 3, w);
    const GrayImage up = upsample_2x(src);
    ASSERT_EQ(up.width, 2 * w);
    ASSERT_EQ(up.height, 6u);
    const auto W = static_cast<std::int64_t>(w);
    for (std::uint32_t y = 0; y < up.height; ++y)
      for (std::uint32_t x = 0; x < up.width; ++x) {
        // Maps the centre of an output pixel to input coordinates: x = 0 gives −0.25 and x = 1
        // gives 0.25. The floor of −0.25 is −1, so the clamps below turn both neighbours into
        // pixel 0.
        const float sy = (static_cast<float>(y) + 0.5f) * 0.5f - 0.5f, sx = (static_cast<float>(x) + 0.5f) * 0.5f - 0.5f;
        const float fy = sy - std::floor(sy), fx = sx - std::floor(sx);
        const auto iy = static_cast<std::int64_t>(std::floor(sy)), ix = static_cast<std::int64_t>(std::floor(sx));
        const std::int64_t y0 = std::clamp<std::int64_t>(iy, 0, 2), y1 = std::clamp<std::int64_t>(iy + 1, 0, 2);
        const std::int64_t x0 = std::clamp<std::int64_t>(ix, 0, W - 1), x1 = std::clamp<std::int64_t>(ix + 1, 0, W - 1);
        const float* r0 = &src.data[static_cast<std::size_t>(y0 * W)];
        const float* r1 = &src.data[static_cast<std::size_t>(y1 * W)];
        // The order of the products and sums is part of the expectation, because the comparison is
        // exact.
        const float want = (1.0f - fy) * (fx * r0[x1] + (1.0f - fx) * r0[x0]) + fy * (fx * r1[x1] + (1.0f - fx) * r1[x0]);
        ASSERT_EQ(up.data[y * up.width + x], want) << w << ": " << x << ", " << y;
      }
  }
}

TEST(ScaleSpace, UpsampleDecimateAndUnblurredBase) {
  GrayImage one;
  one.width = one.height = 1;
  one.data = {0.5f};
  EXPECT_EQ(upsample_2x(one).data, (std::vector<float>(4, 0.5f)));
  const GrayImage img = noise_image(5, 3, 2);
  const GrayImage d = decimate_2x(img);
  EXPECT_EQ(d.width, 2u);
  EXPECT_EQ(d.height, 1u);
  // Halving 5 by 3 rounds down to 2 by 1, keeping columns 0 and 2 of the first row; the last
  // column is dropped.
  EXPECT_EQ(d.data, (std::vector<float>{img.data[0], img.data[2]}));
  // Along each axis an output pixel mixes its two nearest inputs by 0.75 and 0.25.
  GrayImage ramp;
  ramp.width = 2;
  ramp.height = 1;
  ramp.data = {0.0f, 1.0f};
  // The outer pixels stay at 0 and 1 because their missing neighbour is clamped to the edge. The
  // single input row yields two equal output rows.
  EXPECT_EQ(upsample_2x(ramp).data, (std::vector<float>{0.0f, 0.25f, 0.75f, 1.0f, 0.0f, 0.25f, 0.75f, 1.0f}));
  SiftParams p;
  p.input_sigma = 0.8;  // 2 × 0.8 = σ: the doubled image is the base as it is
  const GrayImage src = noise_image(20, 20, 9);
  EXPECT_EQ(ScaleSpace::build_chain(src, p).octaves[0].levels[0], upsample_2x(src));
}

}  // namespace
}  // namespace orvane_core::features::sift
