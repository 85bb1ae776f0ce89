/*
 * Compares the blur with a plain reference by exact float equality, once on the default path and
 * once with scalar kernels forced, then checks colour weights, empty images, bilinear sampling and
 * the sharing of built slots. Random images come from fixed seeds, so a failure repeats. Because
 * equality is exact, the reference's order of passes and sums is part of what is tested: a kernel
 * that adds the same terms in another order can fail by the last bit.
 */
#include "orvane_core/bench/nearby/grey.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <thread>
#include <vector>

#include "orvane_core_base/numeric/avx2_fma.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/splitmix64.hpp"

namespace orvane_core::bench::nearby {
namespace grey_test {

using camera::image::ImageU8;
using camera::image::ImageU8Pyramid;

// The entry at k + 4 weighs the pixel at offset k. As written, the nine add up to 1 within about
// 1e-8, so a flat area keeps its level only to within rounding.
constexpr float kTaps[9] = {0.00013383062f, 0.0044318615f, 0.053991128f,  0.24197145f,   0.39894345f,
                            0.24197145f,    0.053991128f,  0.0044318615f, 0.00013383062f};

ImageU8 random_image(std::uint32_t w, std::uint32_t h, std::uint32_t c, std::uint64_t seed) {
  orvane_core_base::numeric::SplitMix64 rng(seed);
  std::vector<std::uint8_t> bytes(std::size_t{w} * h * c);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng.next() >> 56);
  return ImageU8(w, h, c, std::move(bytes));
}

// The blur written out directly: mirror indexes, rows then columns, sums from offset −4 to +4.
std::vector<float> reference_blur(const ImageU8& im) {
  const long w = im.width(), h = im.height(), c = im.channels();
  // For n = 5, −1 becomes 1 and 5 becomes 3. The loop is needed when the image is narrower than
  // the kernel's reach: for n = 2, −4 goes to 4, −2, 2 and then 0.
  auto mirror = [](long j, long n) {
    // With one pixel the reflection would turn 1 into −1 and back without end.
    if (n == 1) return 0L;
    while (j < 0 || j >= n) j = j < 0 ? -j : 2 * n - 2 - j;
    return j;
  };
  std::vector<float> grey(w * h), rows(w * h), out(w * h);
  for (long i = 0; i < w * h; ++i) {
    const std::uint8_t* p = im.bytes().data() + i * c;
    // The weights add up to 32768, so white stays 255, and 16384 is the half that rounds to
    // nearest: pure red gives 2514874 >> 15 = 76.
    grey[i] = c >= 3 ? static_cast<float>((9798 * p[0] + 19235 * p[1] + 3735 * p[2] + 16384) >> 15) : p[0];
  }
  for (long y = 0; y < h; ++y)
    for (long x = 0; x < w; ++x) {
      float s = 0.0f;
      for (long k = -4; k <= 4; ++k) s += kTaps[k + 4] * grey[y * w + mirror(x + k, w)];
      rows[y * w + x] = s;
    }
  for (long y = 0; y < h; ++y)
    for (long x = 0; x < w; ++x) {
      float s = 0.0f;
      // Reads the finished row sums, not the grey levels. Swapping the two passes would round
      // differently and break the exact comparison.
      for (long k = -4; k <= 4; ++k) s += kTaps[k + 4] * rows[mirror(y + k, h) * w + x];
      out[y * w + x] = s;
    }
  return out;
}

TEST(BlurredGrey, AgreesBitForBitWithTheBlurWrittenOutOnEveryPath) {
  // Sizes below, at and above the kernel, single rows and columns, one spanning several bands, and rows
  // of 3 and 4 channels with and without a tail after the eight-pixel groups.
  const std::vector<std::array<std::uint32_t, 3>> sizes{{1, 1, 1},  {1, 7, 3},  {6, 1, 4},     {2, 3, 1},
                                                        {9, 9, 3},  {37, 5, 2}, {300, 260, 3}, {64, 70, 4},
                                                        {21, 3, 4}, {17, 2, 3}};
  for (const auto& [w, h, c] : sizes) {
    const ImageU8 im = random_image(w, h, c, w * 1000 + h);
    const std::vector<float> expected = reference_blur(im);
    const GreyImage fast = blurred_grey(im);
    GreyImage scalar;
    {
      // Lives only for the scalar run; the fast image above was made before it.
      orvane_core_base::numeric::ForceScalarKernels force;
      scalar = blurred_grey(im);
    }
    EXPECT_EQ(fast.width, w);
    EXPECT_EQ(fast.height, h);
    EXPECT_EQ(std::vector<float>(fast.pixels.begin(), fast.pixels.end()), expected) << w << "x" << h;
    EXPECT_EQ(std::vector<float>(scalar.pixels.begin(), scalar.pixels.end()), expected) << w << "x" << h;
  }
}

TEST(BlurredGrey, LargeImagesOnAnyThreadCountAndInReusedBuffersKeepTheBits) {
  // Over 4 MiB of output: its buffer goes back for reuse, so later images are written over stale pixels;
  // rows are split among the threads as they fall idle.
  const ImageU8 first = random_image(1100, 1000, 3, 1), second = random_image(1100, 1000, 3, 2);
  // 1100 × 1000 floats take 4,400,000 bytes, just over the 4,194,304 of 4 MiB.
  const std::vector<float> expected = reference_blur(second);
  for (const int threads : {1, 2, 8}) {
    tbb::task_arena arena(threads);
    arena.execute([&] {
      { const GreyImage stale = blurred_grey(first); }
      // The first image's grey copy is already destroyed, so its buffer can come back here full of
      // other levels; a pixel the blur left unwritten would show up as a mismatch.
      const GreyImage again = blurred_grey(second);
      EXPECT_EQ(std::vector<float>(again.pixels.begin(), again.pixels.end()), expected) << threads;
    });
  }
}

TEST(BlurredGrey, GreyLevelsOfColours) {
  // One pixel: every tap reads it, so the blur scales it by the kernel's sum twice.
  const std::vector<std::pair<std::array<std::uint8_t, 4>, float>> table{{{255, 0, 0, 9}, 76.0f},
                                                                         {{0, 255, 0, 9}, 150.0f},
                                                                         {{0, 0, 255, 9}, 29.0f},
                                                                         {{255, 255, 255, 0}, 255.0f}};
  for (const auto& [rgba, grey] : table) {
    // The same bytes with and without the fourth must give the same grey, whatever the fourth
    // holds.
    for (const std::uint32_t c : {3u, 4u}) {
      const ImageU8 one(1, 1, c, std::vector<std::uint8_t>(rgba.begin(), rgba.begin() + c));
      // Adds the taps one by one in each pass, as the blur does; multiplying by a ready-made sum
      // could round differently.
      float h = 0.0f, v = 0.0f;
      for (const float t : kTaps) h += t * grey;
      for (const float t : kTaps) v += t * h;
      EXPECT_EQ(blurred_grey(one).pixels, GreyPixels{v}) << int(rgba[0]) << int(rgba[1]) << int(rgba[2]);
      EXPECT_NEAR(v, grey, 1e-3);
    }
  }
  // Two channels take the first.
  EXPECT_NEAR(blurred_grey(ImageU8(1, 1, 2, {200, 9})).pixels[0], 200.0f, 1e-3);
}

TEST(BlurredGrey, AnImageWithoutPixelsIsEmptyAndNoSampleFitsIt) {
  for (const auto& [w, h] : {std::pair<std::uint32_t, std::uint32_t>{0, 0}, {5, 0}, {0, 5}}) {
    const GreyImage g = blurred_grey(ImageU8(w, h, 3, {}));
    EXPECT_TRUE(g.pixels.empty());
    EXPECT_FALSE(g.sample(0.5, 0.5));
    // In the 5 × 0 image x = 2.0 fits the columns, so only the missing rows can refuse it.
    EXPECT_FALSE(g.sample(2.0, 2.0));
  }
}

TEST(GreyImage, SamplesBilinearlyBetweenPixelCentres) {
  GreyImage g{{0.0f, 10.0f, 20.0f, 30.0f, 40.0f, 50.0f}, 3, 2};
  EXPECT_EQ(g.sample(0.5, 0.5), 0.0f);
  EXPECT_EQ(g.sample(1.0, 0.5), 5.0f);
  // x falls on the centre of column 1 and y halfway between the rows, so the result is the mean of
  // 10 and 40.
  EXPECT_EQ(g.sample(1.5, 1.0), 25.0f);
  // The four neighbours must all be inside: the last row and column centres have none below or right.
  EXPECT_FALSE(g.sample(2.5, 0.5));
  EXPECT_FALSE(g.sample(0.5, 1.5));
  EXPECT_TRUE(g.sample(2.49, 1.49));
  // 0.4 lies left of the first centre: 0.4 − 0.5 floors to −1.
  EXPECT_FALSE(g.sample(0.4, 1.0));
  EXPECT_FALSE(g.sample(std::nan(""), 1.0));
  EXPECT_FALSE(g.sample(1.0, INFINITY));
}

TEST(GreyImages, EachSlotIsBuiltOnceAndShared) {
  const ImageU8 im = random_image(40, 30, 3, 5);
  const ImageU8Pyramid pyramid = ImageU8Pyramid::build(im, 2);
  const camera::intrinsics::CameraIntrinsics cam{camera::intrinsics::CameraModel::Pinhole{50, 50, 20, 15}, 40,
                                                 30};
  const orvane_core_base::geometry::RigidTransform pose;
  const std::vector<ProjectedImage> images{{cam, pose, pyramid}, {cam, pose, pyramid}};
  const GreyImages grey(2);
  EXPECT_EQ(grey.size(), 2u);
  // Sized before the threads start, and each thread writes its own element, so the results need no
  // lock.
  std::vector<const GreyImage*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < seen.size(); ++t)
    threads.emplace_back([&, t] { seen[t] = &grey.get(images, 1); });
  for (auto& t : threads) t.join();
  // Equal addresses, not just equal pixels, show that the callers share one slot.
  for (const GreyImage* g : seen) EXPECT_EQ(g, seen[0]);
  EXPECT_EQ(seen[0]->pixels, blurred_grey(im).pixels);
  EXPECT_THROW(grey.get(images, 2), orvane::ContractViolation);
  const GreyImages short_list(1);
  // Index 1 is valid for the image list but not for the single slot, so the slot count is checked
  // on its own.
  EXPECT_THROW(short_list.get(images, 1), orvane::ContractViolation);
}

}  // namespace grey_test
}  // namespace orvane_core::bench::nearby
