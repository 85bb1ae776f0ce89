/*
 * Checks the remap functions in two ways: against a small bilinear reference worked out here, and
 * against themselves under conditions that must not change a byte. The helpers at the top build
 * seeded images and coordinate maps, so a failing case comes back with the same data on the next
 * run. Where the vector path is compared with the scalar one, the order matters: the fast result
 * is taken first, then a ForceScalarKernels object turns AVX2 off for the rest of its scope. Byte
 * outputs are compared exactly, while some averaged float results get a small tolerance. The
 * profiling counters are shared by the whole process, so tests that read them reset them before
 * and after.
 */
#include "orvane_core/camera/remap.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <tbb/task_arena.h>

#include "orvane_core_base/numeric/avx2_fma.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/pool_task.hpp"
#include "orvane_core_base/profiling/profiling.hpp"

namespace orvane_core::camera::remap {
namespace {

// In a map, NaN in either coordinate marks a destination pixel that has no source; its output is
// zero in all channels.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// The same arguments give the same bytes on every run, since the generator is seeded explicitly
// and its output sequence is fixed by the standard.
ImageU8 random_image(std::uint32_t w, std::uint32_t h, std::uint32_t c, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> bytes(std::size_t{w} * h * c);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng() & 0xff);
  return ImageU8(w, h, c, std::move(bytes));
}

// An independent single-precision bilinear reference, written from the sampling rules.
float ref_value(const ImageU8& img, std::uint32_t k, float x, float y) {
  // Pixel centres lie at half-integers, so subtracting 0.5 turns a position into a column index
  // plus a fraction. For x = 1.0, fx is 0.5, which means column 0 with weight 0.5 towards column
  // 1.
  const float fx = x - 0.5f, fy = y - 0.5f;
  const float flx = std::floor(fx), fly = std::floor(fy);
  // The cast needs a finite value within the range of long, so callers must deal with NaN before
  // they come here.
  const long x0 = static_cast<long>(flx), y0 = static_cast<long>(fly);
  const float tx = fx - flx, ty = fy - fly;
  auto px = [&](long cx, long cy) {
    // Each neighbour is clamped separately and after the fractions are taken. At x = -10 the
    // columns are -11 and -10; both become 0, and since their weights sum to 1 the result is the
    // plain edge value.
    cx = std::clamp(cx, 0L, static_cast<long>(img.width()) - 1);
    cy = std::clamp(cy, 0L, static_cast<long>(img.height()) - 1);
    return static_cast<float>(img.bytes()[(cy * img.width() + cx) * img.channels() + k]);
  };
  const float a = (1 - tx) * (1 - ty) * px(x0, y0);
  const float b = tx * (1 - ty) * px(x0 + 1, y0);
  const float c = (1 - tx) * ty * px(x0, y0 + 1);
  const float d = tx * ty * px(x0 + 1, y0 + 1);
  // Float addition is not associative, so this order of summing is part of the contract. The
  // vector kernel forms its weights and adds the four products in the same order, which is what
  // allows results to be compared byte for byte.
  return ((a + b) + c) + d;
}

// Rounds half up by adding 0.5 and truncating, so 10.5 becomes 11. The limits are tested before
// the cast because converting a float outside the byte range is undefined.
std::uint8_t ref_byte(float v) {
  const float r = v + 0.5f;
  if (std::isnan(r) || r <= 0) return 0;
  return r >= 255 ? 255 : static_cast<std::uint8_t>(r);
}

// A map whose source point is (sx·(x + 0.5) + ox, sy·(y + 0.5) + oy): Jacobian diag(sx, sy).
WarpMap scaled_map(std::uint32_t w, std::uint32_t h, float sx, float sy, float ox = 0, float oy = 0) {
  std::vector<float> c;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      // Coordinates are stored row by row as x, y pairs. With sx = 3 and ox = 5, destination
      // column 0 maps to 3 · 0.5 + 5 = 6.5 and column 1 to 9.5.
      c.push_back(sx * (x + 0.5f) + ox);
      c.push_back(sy * (y + 0.5f) + oy);
    }
  return WarpMap(w, h, std::move(c));
}

// Points reach three pixels past every side of the source, so edge clamping is exercised along
// with the interior. Pixel 0 has NaN in both coordinates; after that x and y get it at different
// odd periods, which moves the holes through the positions of an eight-pixel block.
WarpMap random_map(std::uint32_t w, std::uint32_t h, float range_x, float range_y, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> ux(-3.0f, range_x + 3.0f), uy(-3.0f, range_y + 3.0f);
  std::vector<float> c;
  for (std::uint32_t i = 0; i < w * h; ++i) {
    c.push_back(i % 17 == 0 ? kNaN : ux(rng));
    c.push_back(i % 23 == 0 ? kNaN : uy(rng));
  }
  return WarpMap(w, h, std::move(c));
}

TEST(RemapTest, BilinearMatchesIndependentReference) {
  const ImageU8 img = random_image(37, 29, 3, 1);
  // The maps hold 1200, 2048 and 2049 pixels. The single row of 2049 is 256 blocks of eight plus
  // one pixel, so a remainder is covered too.
  for (const auto& [w, h] : {std::pair{40u, 30u}, std::pair{64u, 32u}, std::pair{2049u, 1u}}) {
    const WarpMap map = random_map(w, h, 37, 29, w + h);
    const ImageU8 out = remap_bilinear(img, map);
    ASSERT_EQ(out.width(), w);
    ASSERT_EQ(out.height(), h);
    ASSERT_EQ(out.bytes().size(), std::size_t{w} * h * 3);
    for (std::size_t p = 0; p < std::size_t{w} * h; ++p) {
      const float x = map.coordinates()[2 * p], y = map.coordinates()[2 * p + 1];
      for (std::uint32_t k = 0; k < 3; ++k) {
        // The NaN test has to come first, because ref_value converts the floored coordinate to an
        // integer.
        const std::uint8_t expected = std::isnan(x) || std::isnan(y) ? 0 : ref_byte(ref_value(img, k, x, y));
        ASSERT_EQ(out.bytes()[p * 3 + k], expected) << "pixel " << p << " channel " << k;
      }
    }
  }
}

TEST(RemapTest, BilinearEdgeCases) {
  const ImageU8 row(2, 2, 1, {10, 11, 50, 60});
  struct Case {
    float x, y;
    std::uint8_t byte;
  };
  // The source rows are {10, 11} and {50, 60}. At (1.0, 0.5) the two top pixels weigh half each,
  // giving 10.5. At (0.5, 100) rows 99 and 100 both clamp to row 1, giving 50. At (1.5, 1.5) the
  // right and lower neighbours lie outside, but their weight is zero.
  const Case cases[] = {
      {0.5f, 0.5f, 10},  {1.5f, 1.5f, 60},  // exact centres
      {1.0f, 0.5f, 11},                     // 10.5 + 0.5 truncates to 11
      {-10.0f, 0.5f, 10},                   // left of the image: column 0
      {0.5f, 100.0f, 50},                   // below: the last row
      {kNaN, 0.5f, 0},   {0.5f, kNaN, 0},
  };
  for (const Case& c : cases) {
    const ImageU8 out = remap_bilinear(row, WarpMap(1, 1, {c.x, c.y}));
    EXPECT_EQ(out.bytes()[0], c.byte) << c.x << "," << c.y;
  }
  // A map without columns or without rows is valid input and gives an output with no bytes.
  EXPECT_TRUE(remap_bilinear(row, WarpMap(0, 5, {})).bytes().empty());
  EXPECT_TRUE(remap_bilinear(row, WarpMap(5, 0, {})).bytes().empty());
  // A source without pixels has nothing to sample: zeros, never a read.
  const ImageU8 empty(0, 4, 3, {});
  const ImageU8 out = remap_bilinear(empty, WarpMap(2, 1, {0.5f, 0.5f, 1.0f, 1.0f}));
  EXPECT_EQ(out.bytes().size(), 6u);
  for (auto b : out.bytes()) EXPECT_EQ(b, 0);
  ImageF32WithGrad g;
  remap_bilinear_with_grad_into(empty, WarpMap(2, 1, {0.5f, 0.5f, 1.0f, 1.0f}), g);
  for (float v : g.values) EXPECT_EQ(v, 0.0f);
  // Whole-image calls answer an empty source with zeros, but the geometry of a single point has no
  // pixel to refer to, so it is refused as a broken contract.
  EXPECT_THROW(bilinear_geometry(empty, 0.5f, 0.5f), orvane::ContractViolation);
}

TEST(RemapTest, RowRuleGivesSameBytes) {
  const ImageU8 img = random_image(50, 50, 3, 2);
  for (std::uint32_t h : {32u, 33u}) {  // 64 × 32 = 2048 px, 64 × 33 = 2112 px
    WarpMap map = random_map(64, h, 50, 50, h);
    // The mip and anisotropic filters choose their level and taps from the SVD data and throw when
    // it has not been computed.
    map.compute_svd();
    const ImageU8Pyramid pyr = ImageU8Pyramid::build(img, 4);
    const auto a = remap_bilinear(img, map);
    const auto b = remap_bilinear_mip(pyr, map);
    const auto c = remap_aniso_with_pyramid(pyr, map, 16);
    ImageF32WithGrad ga;
    remap_aniso_with_grad_into(pyr, map, 16, ga);
    // The mark lives until the end of the loop body, so everything above ran without it and
    // everything below runs with it. The results taken before it must therefore stay above this
    // line, or the comparison would set like against like.
    orvane_core_base::numeric::PoolTaskMark mark;
    EXPECT_EQ(a, remap_bilinear(img, map));
    EXPECT_EQ(b, remap_bilinear_mip(pyr, map));
    EXPECT_EQ(c, remap_aniso_with_pyramid(pyr, map, 16));
    ImageF32WithGrad gb;
    remap_aniso_with_grad_into(pyr, map, 16, gb);
    // Comparing raw memory demands identical bit patterns, which is stricter than float equality:
    // 0 and -0 would count as different.
    EXPECT_EQ(std::memcmp(ga.values.data(), gb.values.data(), ga.values.size() * 4), 0);
    EXPECT_EQ(std::memcmp(ga.grad_x.data(), gb.grad_x.data(), ga.grad_x.size() * 4), 0);
  }
}

TEST(RemapTest, MipLevels) {
  const ImageU8 img = random_image(64, 64, 2, 3);
  const ImageU8Pyramid pyr = ImageU8Pyramid::build(img, 4);
  struct Case {
    float sigma;
    std::size_t level;
  };
  // The expected level is log2 of sigma rounded to the nearest integer and held within the four
  // levels. For 1.4 it is 0.49, so level 0; for 1.5 it is 0.58, so level 1; for 1000 it is about
  // 10, cut to level 3.
  for (const Case& c : {Case{0.5f, 0}, Case{1.4f, 0}, Case{1.5f, 1}, Case{3.0f, 2}, Case{1000.0f, 3}}) {
    WarpMap map = scaled_map(6, 5, c.sigma, c.sigma, 0.3f, 0.7f);
    map.compute_svd();
    ASSERT_NEAR(map.get_svd(2, 2).major, c.sigma, 1e-3f * c.sigma);
    const ImageU8 out = remap_bilinear_mip(pyr, map);
    // A level is smaller than the source by 2^level, so level 2 gives s = 0.25. Being a power of
    // two, s scales the coordinates without rounding, and exact comparison with the reference
    // stays possible.
    const float s = std::ldexp(1.0f, -static_cast<int>(c.level));
    for (std::size_t p = 0; p < 30; ++p)
      for (std::uint32_t k = 0; k < 2; ++k) {
        const float x = map.coordinates()[2 * p] * s, y = map.coordinates()[2 * p + 1] * s;
        ASSERT_EQ(out.bytes()[2 * p + k], ref_byte(ref_value(pyr[c.level], k, x, y))) << c.sigma << " px " << p;
      }
    ImageF32WithGrad g;
    remap_bilinear_mip_with_grad_into(pyr, map, g);
    // Entries 14 and 15 are the x and y of pixel 7, and channel 1 of that pixel is stored at 2 · 7
    // + 1. The sampler's gradient is per pixel of the level; multiplying by s turns it into a
    // gradient per source pixel.
    const auto t = sample_bilinear_with_grad_u8(pyr[c.level], 1, map.coordinates()[14] * s, map.coordinates()[15] * s);
    EXPECT_EQ(g.values[2 * 7 + 1], t.value);
    EXPECT_EQ(g.grad_x[2 * 7 + 1], t.dx * s);
    EXPECT_EQ(g.grad_y[2 * 7 + 1], t.dy * s);
  }
  WarpMap bare = scaled_map(2, 2, 1, 1);
  EXPECT_THROW(remap_bilinear_mip(pyr, bare), orvane::ContractViolation);
  ImageF32WithGrad g;
  // The odd size given here acts as a witness: if the call resized its output before checking for
  // SVD data, the width would no longer be 3.
  g.resize(3, 3, 1);
  try {
    remap_aniso_with_grad_into(pyr, bare, 16, g);
    ADD_FAILURE();
  } catch (const orvane::ContractViolation& e) {
    EXPECT_STREQ(e.what(), "remap_aniso_with_grad requires WarpMap SVD data; call compute_svd() first");
  }
  EXPECT_EQ(g.width, 3u);  // refused before the output is touched
  try {
    remap_aniso(img, bare, 16);
    ADD_FAILURE();
  } catch (const orvane::ContractViolation& e) {
    EXPECT_STREQ(e.what(), "remap_aniso requires WarpMap SVD data; call compute_svd() first");
  }
}

TEST(RemapTest, AnisotropicTaps) {
  const ImageU8 img = random_image(200, 60, 3, 4);
  const ImageU8Pyramid pyr = ImageU8Pyramid::build(img, 4);
  struct Case {
    float sx, sy;
    std::uint32_t max_aniso;
    std::uint32_t n;
    std::size_t level;  // single level: f = 0
  };
  // These cases take the tap count from the ratio of the two scales, limited by max_aniso, and the
  // level from the smaller scale. So 40 × 1 stays on level 0 with 16 taps, while 2 × 2 needs one
  // tap on level 1.
  const Case cases[] = {
      {3, 1, 16, 3, 0},    // taps at −1, 0, +1
      {40, 1, 16, 16, 0},  // clamped: −18.75 … +18.75 in steps of 2.5
      {2, 2, 16, 1, 1},    // one tap of level 1
      {3, 1, 0, 1, 0},     // anisotropy 0 taken as 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sx << "x" << c.sy << " A=" << c.max_aniso);
    WarpMap map = scaled_map(4, 3, c.sx, c.sy, 5, 5);
    map.compute_svd();
    const auto sv = map.get_svd(1, 1);
    ASSERT_NEAR(sv.major, std::max(c.sx, c.sy), 1e-4f);
    const ImageU8 out = remap_aniso_with_pyramid(pyr, map, c.max_aniso);
    ImageF32WithGrad g;
    remap_aniso_with_grad_into(pyr, map, c.max_aniso, g);
    const float s = std::ldexp(1.0f, -static_cast<int>(c.level));
    for (std::size_t p = 0; p < 12; ++p) {
      const float x = map.coordinates()[2 * p], y = map.coordinates()[2 * p + 1];
      // The map is four pixels wide, so p % 4 is the column and p / 4 the row.
      const auto d = map.get_svd(p % 4, p / 4).direction;
      for (std::uint32_t k = 0; k < 3; ++k) {
        float sum = 0, sgx = 0;
        for (std::uint32_t t = 0; t < c.n; ++t) {
          // Taps sit at the midpoints of n equal parts of a segment of length major, centred on
          // the source point. The offset is in source pixels, so it is added before the position
          // is scaled to the level.
          const float off = ((t + 0.5f) / c.n - 0.5f) * sv.major;
          sum += ref_value(pyr[c.level], k, (x + off * d[0]) * s, (y + off * d[1]) * s);
          sgx += sample_bilinear_with_grad_u8(pyr[c.level], k, (x + off * d[0]) * s, (y + off * d[1]) * s).dx * s;
        }
        const float mean = 1.0f * (sum / c.n);
        EXPECT_EQ(out.bytes()[3 * p + k], ref_byte(mean)) << p;
        EXPECT_NEAR(g.values[3 * p + k], mean, 1e-3f);
        EXPECT_NEAR(g.grad_x[3 * p + k], sgx / c.n, 1e-3f);
      }
    }
  }
  // Fast path: the bilinear sample of level 0.
  WarpMap near = scaled_map(5, 4, 0.8f, 0.5f, 3, 3);
  // Both scales are below 1, so the footprint is smaller than a source pixel and the anisotropic
  // filter must equal plain bilinear sampling exactly, gradients included.
  near.compute_svd();
  EXPECT_EQ(remap_aniso_with_pyramid(pyr, near, 16), remap_bilinear(img, near));
  ImageF32WithGrad ga, gb;
  remap_aniso_with_grad_into(pyr, near, 16, ga);
  remap_bilinear_with_grad_into(img, near, gb);
  EXPECT_EQ(ga.values, gb.values);
  EXPECT_EQ(ga.grad_x, gb.grad_x);
  // The built pyramid: 1000 × 800 gets 10 levels, which aniso on a 2-level-only case reduces to.
  WarpMap blend = scaled_map(3, 3, 6, 3, 10, 10);
  // The smaller scale is 3, which lies between the scales of levels 1 and 2, so unlike the cases
  // above this one does not fall on a whole level. The pyramid that remap_aniso builds itself must
  // give the same bytes as an explicit one of up to six levels.
  blend.compute_svd();
  EXPECT_EQ(remap_aniso(img, blend, 16), remap_aniso_with_pyramid(ImageU8Pyramid::build(img, 6), blend, 16));
}

TEST(RemapTest, GradientsOfARamp) {
  std::vector<std::uint8_t> bytes;
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 8; ++x) bytes.push_back(static_cast<std::uint8_t>(2 * x));
  const ImageU8 ramp(8, 4, 1, bytes);
  struct Case {
    float x, y;
    float value, dx, dy;
  };
  // Column x holds 2x and all rows are alike, so dy is 0 throughout. At 3.25 the left column is 2
  // with fraction 0.75: 4 + 0.75 · 2 = 5.5. At the last centre and beyond either edge both columns
  // clamp to the same one, so dx falls to 0.
  const Case cases[] = {
      {0.5f, 0.5f, 0, 2, 0},     // exact centre: forward difference
      {3.25f, 2.0f, 5.5f, 2, 0}, // between centres
      {7.5f, 1.5f, 14, 0, 0},    // last column
      {-2.0f, 1.0f, 0, 0, 0},    // left of the first centre
      {9.0f, 1.0f, 14, 0, 0},    // right of the last
  };
  std::vector<float> coords;
  for (const Case& c : cases) {
    coords.push_back(c.x);
    coords.push_back(c.y);
    const auto s = sample_bilinear_with_grad_u8(ramp, 0, c.x, c.y);
    EXPECT_FLOAT_EQ(s.value, c.value) << c.x;
    EXPECT_FLOAT_EQ(s.dx, c.dx) << c.x;
    EXPECT_FLOAT_EQ(s.dy, c.dy) << c.x;
  }
  coords.push_back(kNaN);
  coords.push_back(1.0f);
  ImageF32WithGrad g;
  // The buffer starts far larger than needed and must shrink to six values here, then grow to 40 ·
  // 30 · 3 = 3600 for the three-channel image below.
  g.resize(40, 30, 3);
  remap_bilinear_with_grad_into(ramp, WarpMap(6, 1, coords), g);
  ASSERT_EQ(g.values.size(), 6u);
  EXPECT_EQ(g.grad_x[1], 2.0f);
  EXPECT_EQ(g.values[5], 0.0f);
  EXPECT_EQ(g.grad_x[5], 0.0f);
  EXPECT_EQ(g.grad_y[5], 0.0f);
  const ImageU8 rgb = random_image(10, 10, 3, 5);
  remap_bilinear_with_grad_into(rgb, scaled_map(40, 30, 0.2f, 0.3f), g);
  EXPECT_EQ(g.values.size(), 3600u);
  EXPECT_EQ(g.grad_x.size(), 3600u);
  EXPECT_EQ(g.grad_y.size(), 3600u);
  // Two values are too few for three channels, and channel 3 is one past the last index; both
  // calls must throw.
  std::vector<float> v(2), gx(3), gy(3);
  EXPECT_THROW(sample_bilinear_with_grad_u8_all(rgb, v, gx, gy, 1, 1), orvane::ContractViolation);
  EXPECT_THROW(sample_bilinear_with_grad_u8(rgb, 3, 1, 1), orvane::ContractViolation);
}

TEST(RemapTest, ProfileCounters) {
  prof::reset();
  EXPECT_EQ(prof::format_report(), "");
  // The counters are set by hand to check the arithmetic of the report: 150 of 200 is 75%, and 450
  // taps over 150 sampled pixels is 3.00.
  prof::CALLS = 2;
  prof::PX_TOTAL = 200;
  prof::PX_SAMPLED = 150;
  prof::TAPS = 450;
  EXPECT_EQ(prof::format_report(),
            "[orvane-profile]   remap-sampler: 2 calls, 150/200 px sampled (75.0%), 450 taps (3.00 taps/sampled-px)\n");
  prof::ANISO_MULTI = 4;
  prof::ANISO_SUM_N = 10;
  EXPECT_EQ(prof::format_report(),
            "[orvane-profile]   remap-sampler: 2 calls, 150/200 px sampled (75.0%), 450 taps (3.00 taps/sampled-px)\n"
            "[orvane-profile]   remap-aniso: 0 fast-path px, 4 multi-tap px, mean footprint n 2.50\n");
  prof::reset();
  // With a call counted but no pixels, the total is printed as 1 and both ratios as zero, so the
  // report never divides by zero.
  prof::CALLS = 1;
  EXPECT_EQ(prof::format_report(),
            "[orvane-profile]   remap-sampler: 1 calls, 0/1 px sampled (0.0%), 0 taps (0.00 taps/sampled-px)\n");
  // Live counting: a 10 × 10 map with 80 sampled pixels of a 3-channel image.
  prof::reset();
  const ImageU8 rgb = random_image(10, 10, 3, 6);
  std::vector<float> c;
  for (int i = 0; i < 100; ++i) {
    c.push_back(i < 80 ? 2.0f : kNaN);
    c.push_back(3.0f);
  }
  WarpMap map(10, 10, c);
  map.compute_svd();
  ImageF32WithGrad g;
  remap_bilinear_with_grad_into(rgb, map, g);
  // Without profiling the counters stay at 0, so each expectation depends on this flag. Taps are
  // counted per channel: 80 sampled pixels of 3 channels make 240.
  const bool on = orvane_core_base::profiling::enabled();
  EXPECT_EQ(prof::CALLS.load(), on ? 1u : 0u);
  EXPECT_EQ(prof::PX_TOTAL.load(), on ? 100u : 0u);
  EXPECT_EQ(prof::PX_SAMPLED.load(), on ? 80u : 0u);
  EXPECT_EQ(prof::TAPS.load(), on ? 240u : 0u);
  remap_aniso_with_grad_into(ImageU8Pyramid::build(rgb, 2), map, 16, g);
  // The anisotropic call leaves CALLS as it was; the 1 still comes from the bilinear call above.
  EXPECT_EQ(prof::CALLS.load(), on ? 1u : 0u);
  prof::reset();
}

// A pyramid whose only level has no rows or no columns has nothing to sample: every filter and its
// gradient form gives zeros of the map's shape, counts no sampled pixel and never stops.
TEST(RemapTest, EmptyPyramidLevelGivesZerosForMipAndAniso) {
  struct Shape {
    std::uint32_t w, h;
  };
  struct Map {
    const char* what;
    float scale;  // Jacobian diag(scale, scale / 3): both filters' level rules and tap counts
  };
  for (const Shape sh : {Shape{0, 4}, Shape{5, 0}, Shape{0, 0}}) {
    const ImageU8 empty(sh.w, sh.h, 3, {});
    const ImageU8Pyramid pyr = ImageU8Pyramid::build(empty, 4);
    // Four levels were asked for, but an image without pixels cannot be reduced, so the pyramid
    // stops at its first level.
    ASSERT_EQ(pyr.size(), 1u);
    for (const Map m : {Map{"fast path", 0.9f}, Map{"multi-tap", 6.0f}, Map{"deep level", 40.0f}}) {
      SCOPED_TRACE(::testing::Message() << sh.w << "x" << sh.h << " " << m.what);
      const WarpMap plain = scaled_map(4, 3, m.scale, m.scale / 3, 1, 1);
      std::vector<float> coords(plain.coordinates().begin(), plain.coordinates().end());
      coords[0] = kNaN;  // one pixel without a source as well
      WarpMap map(4, 3, std::move(coords));
      map.compute_svd();
      prof::reset();
      const std::vector<ImageU8> outs = {remap_bilinear_mip(pyr, map), remap_aniso_with_pyramid(pyr, map, 16),
                                         remap_aniso_with_pyramid(pyr, map, 1), remap_aniso(empty, map, 16)};
      for (const ImageU8& out : outs) {
        EXPECT_EQ(out.width(), 4u);
        EXPECT_EQ(out.height(), 3u);
        EXPECT_EQ(out.channels(), 3u);
        EXPECT_EQ(std::vector<std::uint8_t>(out.bytes().begin(), out.bytes().end()), std::vector<std::uint8_t>(36, 0));
      }
      ImageF32WithGrad g;
      // Captures g by reference and so checks whatever the latest call left in it. The length 36
      // is 4 · 3 pixels times 3 channels.
      const auto expect_zeros = [&](const char* which) {
        EXPECT_EQ(g.width, 4u) << which;
        EXPECT_EQ(g.height, 3u) << which;
        EXPECT_EQ(g.values, std::vector<float>(36, 0.0f)) << which;
        EXPECT_EQ(g.grad_x, std::vector<float>(36, 0.0f)) << which;
        EXPECT_EQ(g.grad_y, std::vector<float>(36, 0.0f)) << which;
      };
      // A buffer that held other values is reset, not left stale.
      g.resize(2, 2, 1);
      std::fill(g.values.begin(), g.values.end(), 9.0f);
      remap_bilinear_mip_with_grad_into(pyr, map, g);
      expect_zeros("mip");
      // The buffer now has the right shape already, so resizing alone would leave the nines in
      // place; the zeros must be written.
      std::fill(g.values.begin(), g.values.end(), 9.0f);
      std::fill(g.grad_x.begin(), g.grad_x.end(), 9.0f);
      remap_aniso_with_grad_into(pyr, map, 16, g);
      expect_zeros("aniso");
      // These cover every call since the reset at the top of the loop body, the four image results
      // as well as the two gradient forms.
      EXPECT_EQ(prof::PX_SAMPLED.load(), 0u);
      EXPECT_EQ(prof::TAPS.load(), 0u);
      EXPECT_EQ(prof::ANISO_FAST.load() + prof::ANISO_MULTI.load(), 0u);
    }
  }
  prof::reset();
  // The same maps still sample a pyramid with pixels, so the zeros above are the empty level's.
  const ImageU8 img = random_image(16, 16, 3, 9);
  WarpMap map = scaled_map(4, 3, 6.0f, 2.0f, 1, 1);
  map.compute_svd();
  const ImageU8 out = remap_aniso_with_pyramid(ImageU8Pyramid::build(img, 4), map, 16);
  EXPECT_NE(std::vector<std::uint8_t>(out.bytes().begin(), out.bytes().end()), std::vector<std::uint8_t>(36, 0));
}

// Maps that reach every case of the vector path's fallbacks: NaN, points far outside, the image's last
// pixel (whose four-byte read would pass the end), exact centres and widths that leave a remainder.
WarpMap hard_map(std::uint32_t w, std::uint32_t h, float range_x, float range_y, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> ux(-3.0f, range_x + 3.0f), uy(-3.0f, range_y + 3.0f);
  std::vector<float> c;
  for (std::uint32_t i = 0; i < w * h; ++i) {
    float x = ux(rng), y = uy(rng);
    // Each special case comes up about once in forty pixels, so many blocks of eight mix a special
    // point with ordinary ones.
    switch (rng() % 40) {
      case 0: x = kNaN; break;
      case 1: y = kNaN; break;
      // 3e9 does not fit in int32 at all. -5e7 does fit, but lies beyond the magnitude of 4194304
      // up to which the vector path accepts a block, so that block goes to the scalar kernel.
      case 2: x = 3e9f; break;
      case 3: y = -5e7f; break;
      // The point falls in the last column and row with fraction 0.25, so its right and lower
      // neighbours clamp back onto the last pixel.
      case 4: x = range_x - 0.25f, y = range_y - 0.25f; break;
      case 5: x = std::floor(x) + 0.5f, y = std::floor(y) + 0.5f; break;
      case 6: x = std::numeric_limits<float>::infinity(); break;
      default: break;
    }
    c.push_back(x);
    c.push_back(y);
  }
  return WarpMap(w, h, std::move(c));
}

TEST(RemapTest, BilinearVectorPathMatchesScalar) {
  // The vector path serves one to four channels. Five shows that a source it declines still gives
  // the same result.
  for (std::uint32_t channels = 1; channels <= 5; ++channels) {
    // Images one row high have no row below to load, so none of their blocks counts as inside and
    // they exercise the clamped gathers and the scalar fallback. The map width of 203 leaves three
    // pixels after 25 blocks.
    for (const auto& [iw, ih] : {std::pair{37u, 29u}, std::pair{1u, 1u}, std::pair{3u, 1u}}) {
      const ImageU8 img = random_image(iw, ih, channels, channels * 7 + iw);
      const WarpMap map = hard_map(203, 13, static_cast<float>(iw), static_cast<float>(ih), channels + ih);
      const ImageU8 fast = remap_bilinear(img, map);
      // Must be declared after fast has been computed; earlier, both sides would come from the
      // scalar kernel and the test would prove nothing.
      orvane_core_base::numeric::ForceScalarKernels scalar;
      EXPECT_EQ(fast, remap_bilinear(img, map)) << channels << " channels, " << iw << " x " << ih;
    }
  }
}

TEST(RemapTest, BilinearSameBytesOnOneTwoAndEightThreads) {
  const ImageU8 img = random_image(300, 200, 3, 5);
  const WarpMap map = hard_map(301, 157, 300, 200, 9);
  std::vector<ImageU8> outs;
  for (int threads : {1, 2, 8}) {
    // The arena caps how many threads may work on the call, so the three results differ at most in
    // how the work was divided, which must not show in the bytes.
    tbb::task_arena arena(threads);
    arena.execute([&] { outs.push_back(remap_bilinear(img, map)); });
  }
  EXPECT_EQ(outs[0], outs[1]);
  EXPECT_EQ(outs[0], outs[2]);
  orvane_core_base::numeric::ForceScalarKernels scalar;
  EXPECT_EQ(outs[0], remap_bilinear(img, map));
}

TEST(RemapTest, BilinearIntoReusedStorageGivesTheSameBytes) {
  const ImageU8 img = random_image(300, 200, 3, 6);
  for (const auto& [w, h] : {std::pair{301u, 157u}, std::pair{40u, 30u}, std::pair{0u, 3u}}) {
    const WarpMap map = hard_map(w, h, 300, 200, w);
    // The sizes tried below are a buffer too small for the two larger maps, one of exactly the
    // output's size and one 999 bytes larger. For the map without columns the output is empty, so
    // even seven bytes must shrink away.
    const ImageU8 fresh = remap_bilinear(img, map);
    // Stale content of another size must leave no trace, whether the storage grows or shrinks.
    for (std::size_t n : {std::size_t{7}, fresh.bytes().size(), fresh.bytes().size() + 999}) {
      ImageU8 stale(1, 1, static_cast<std::uint32_t>(n), std::vector<std::uint8_t>(n, 0xAB));
      EXPECT_EQ(remap_bilinear(img, map, std::move(stale)), fresh) << w << " x " << h << ", " << n;
    }
    orvane_core_base::numeric::ForceScalarKernels scalar;
    EXPECT_EQ(remap_bilinear(img, map, ImageU8(1, 1, 1, {9})), fresh);
  }
}

TEST(RemapTest, BilinearFromAViewWithPaddedRowsGivesTheSameBytes) {
  // A crop of a larger image: rows further apart than a row, the padding unlike any pixel.
  for (std::uint32_t channels = 1; channels <= 5; ++channels) {
    for (const auto& [iw, ih, pad] : {std::tuple{37u, 29u, 11u}, std::tuple{300u, 200u, 3u}, std::tuple{1u, 1u, 0u},
                                      std::tuple{3u, 1u, 5u}, std::tuple{0u, 4u, 2u}}) {
      const ImageU8 img = random_image(iw, ih, channels, channels * 3 + iw);
      const std::size_t row = std::size_t{iw} * channels, stride = row + pad;
      // The filler comes before the first row as well as between rows, so a read that uses the row
      // length instead of the stride, or starts too early, picks up 0xCD.
      std::vector<std::uint8_t> padded(stride * ih + pad, 0xCD);
      for (std::uint32_t y = 0; y < ih; ++y)
        std::copy_n(img.bytes().data() + row * y, row, padded.data() + pad + stride * y);
      // The view ends with the last row's pixels, not its padding, because the vector path takes
      // the limit for its wide reads from the view's size. The test for ih == 0 keeps ih - 1 from
      // wrapping round in unsigned arithmetic.
      const ImageU8View view(std::span<const std::uint8_t>(padded).subspan(pad, ih == 0 ? 0 : stride * (ih - 1) + row),
                             iw, ih, channels, stride);
      const WarpMap map = hard_map(203, 31, static_cast<float>(iw), static_cast<float>(ih), channels + iw);
      const ImageU8 want = remap_bilinear(img, map);
      std::vector<std::uint8_t> out(want.bytes().size(), 0xAB);
      remap_bilinear_into(view, map, out);
      EXPECT_TRUE(std::ranges::equal(out, want.bytes())) << channels << " channels, " << iw << " x " << ih;
      orvane_core_base::numeric::ForceScalarKernels scalar;
      // Filling the buffer again stops bytes left by the first run from passing as the scalar
      // run's output.
      std::ranges::fill(out, 0xAB);
      remap_bilinear_into(view, map, out);
      EXPECT_TRUE(std::ranges::equal(out, want.bytes())) << "scalar, " << channels << " channels";
    }
  }
}

TEST(RemapTest, BilinearVectorPathMatchesScalarAcrossTilesAtSaturationAndWeightRounding) {
  // Maps wider than a column tile and taller than a band of rows, over sources whose sums sit at the ends
  // of the byte range, with points a hair left of and above a pixel centre (the fraction rounds to 1).
  struct Source {
    const char* what;
    std::uint8_t (*byte)(std::uint32_t x, std::uint32_t y, std::uint32_t k);
  };
  const Source sources[] = {
      {"all 255", [](std::uint32_t, std::uint32_t, std::uint32_t) -> std::uint8_t { return 255; }},
      {"all 0", [](std::uint32_t, std::uint32_t, std::uint32_t) -> std::uint8_t { return 0; }},
      {"checker", [](std::uint32_t x, std::uint32_t y, std::uint32_t k) -> std::uint8_t {
         // Direct neighbours, and neighbouring channels of one pixel, sit at opposite ends of the
         // byte range, so a swapped corner or channel shows as a large difference.
         return ((x + y + k) & 1) ? 255 : 0;
       }},
  };
  constexpr std::uint32_t iw = 97, ih = 61, mw = 601, mh = 37;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-2.0f, 100.0f);
  std::vector<float> coords;
  for (std::uint32_t i = 0; i < mw * mh; ++i) {
    float x = u(rng), y = u(rng) * 0.6f;
    if (i % 3 == 0) x = std::floor(x) + 0.5f - 1e-9f;
    if (i % 5 == 0) y = std::floor(y) + 0.5f - 1e-9f;
    // Moves to the next float below the centre. For the centre at 0.5, fx becomes -2^-25 and its
    // floor -1, so the fraction 1 - 2^-25 rounds to exactly 1 and the whole weight goes to the
    // right-hand column.
    if (i % 7 == 0) x = std::nextafter(std::floor(x) + 0.5f, -1.0f);
    coords.push_back(x);
    coords.push_back(y);
  }
  const WarpMap map(mw, mh, std::move(coords));
  for (std::uint32_t channels = 1; channels <= 4; ++channels) {
    for (const Source& src : sources) {
      std::vector<std::uint8_t> bytes;
      for (std::uint32_t y = 0; y < ih; ++y)
        for (std::uint32_t x = 0; x < iw; ++x)
          for (std::uint32_t k = 0; k < channels; ++k) bytes.push_back(src.byte(x, y, k));
      const ImageU8 img(iw, ih, channels, std::move(bytes));
      std::vector<ImageU8> outs;
      for (int threads : {1, 2, 8}) tbb::task_arena(threads).execute([&] { outs.push_back(remap_bilinear(img, map)); });
      // Ends with each pass of the inner loop, so the next source is again sampled by the vector
      // path first.
      orvane_core_base::numeric::ForceScalarKernels scalar;
      const ImageU8 want = remap_bilinear(img, map);
      for (std::size_t t = 0; t < outs.size(); ++t)
        EXPECT_EQ(outs[t], want) << src.what << ", " << channels << " channels, arena " << t;
    }
  }
}

// A smooth map keeps whole rows of eight-pixel blocks inside the source, so the vector path reads each
// block ahead of the one it writes. One pixel sent outside (or to NaN) at every column in turn breaks that
// run at each place a block can hold it, near the row's end and in its remainder too.
TEST(RemapTest, BilinearVectorPathMatchesScalarWhereInsideRunsBreak) {
  const ImageU8 img = random_image(64, 40, 3, 21);
  for (std::uint32_t channels : {1u, 3u, 4u}) {
    const ImageU8 src = channels == 3 ? img : random_image(64, 40, channels, 30 + channels);
    // The widths give two full blocks, three blocks with three pixels over, and five full blocks,
    // so a run can break at its start, middle or end.
    for (std::uint32_t w : {16u, 27u, 40u}) {
      for (std::uint32_t hole = 0; hole < w; ++hole) {
        std::vector<float> coords;
        for (std::uint32_t y = 0; y < 3; ++y)
          for (std::uint32_t x = 0; x < w; ++x) {
            // The farthest point is about x = 56.7 and y = 7.3, well within the 64 × 40 source, so
            // apart from the hole every pixel is inside.
            float px = 3.3f + 1.37f * static_cast<float>(x), py = 5.1f + 0.9f * static_cast<float>(y) + 0.01f * x;
            // Row 0 gets y = -7, row 1 gets x = -7 and row 2 gets y = NaN. A value of -7 sends the
            // block to the clamped gathers, while NaN sends it to the scalar kernel, so both ways
            // out of a run are covered.
            if (x == hole) (y == 1 ? px : py) = y == 2 ? kNaN : -7.0f;
            coords.push_back(px);
            coords.push_back(py);
          }
        const WarpMap map(w, 3, std::move(coords));
        const ImageU8 vector = remap_bilinear(src, map);
        orvane_core_base::numeric::ForceScalarKernels scalar;
        ASSERT_EQ(vector, remap_bilinear(src, map)) << channels << " channels, width " << w << ", hole " << hole;
      }
    }
  }
}

TEST(RemapTest, LargeFreshOutputPagesTouchedInParallelKeepTheBytes) {
  // Over 4 MB of output, so that the fresh buffer's pages are faulted in by the pool before the fill;
  // pixels without a source (NaN, far outside) must still read 0.
  const ImageU8 img = random_image(300, 200, 3, 7);
  // 1200 · 1200 pixels of 3 channels make 4,320,000 bytes, just above the 4 MB mark.
  const WarpMap map = hard_map(1200, 1200, 300, 200, 11);
  std::vector<ImageU8> outs;
  for (int threads : {1, 2, 8}) {
    tbb::task_arena arena(threads);
    arena.execute([&] { outs.push_back(remap_bilinear(img, map)); });
  }
  EXPECT_EQ(outs[0], outs[1]);
  EXPECT_EQ(outs[0], outs[2]);
  const std::size_t n = outs[0].bytes().size();
  // This storage is exactly large enough and full of 0xAB, so pixels without a source have to be
  // written as zeros rather than assumed to be zero already.
  EXPECT_EQ(remap_bilinear(img, map, ImageU8(1, 1, static_cast<std::uint32_t>(n), std::vector<std::uint8_t>(n, 0xAB))),
            outs[0]);
  // Storage too small for the output is replaced by fresh storage, prepared as a fresh output's.
  EXPECT_EQ(remap_bilinear(img, map, ImageU8(1, 1, 1000, std::vector<std::uint8_t>(1000, 0xAB))), outs[0]);
}

}  // namespace
}  // namespace orvane_core::camera::remap
