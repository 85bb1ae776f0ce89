#include "vyo_explorer/image_detail/texture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "vyo_explorer/app/gl_textures.hpp"
#include "vyo_explorer/image_detail/area_shrink.hpp"
#include "vyo_explorer/scene_renderer/test_support.hpp"

namespace vyo_explorer::image_detail {
namespace {

using scene_renderer::test_support::device;

// Uploads kept in memory under a chosen side limit.
class LimitedTextures final : public PhotoTextures {
 public:
  explicit LimitedTextures(std::uint32_t max) : max_(max) {}
  PhotoTexture upload(std::string_view name, ColorImage image) override {
    last = std::move(image);
    return PhotoTexture{reinterpret_cast<ImTextureID>(std::intptr_t{1}), std::string(name), last.width, last.height};
  }
  void release(const PhotoTexture&) override {}
  std::uint32_t max_side() const override { return max_; }
  ColorImage last;

 private:
  std::uint32_t max_;
};

// Output pixel (ox, oy) of a w × h → ow × oh area average, from whole-number overlaps: in units of
// 1/ow (1/oh) of a source pixel the output pixel spans [ox·w, (ox+1)·w) and source pixel x spans
// [x·ow, (x+1)·ow), so the overlaps over a row add up to w, over a column to h.
double exact_average(const std::vector<std::uint8_t>& rgb, std::uint32_t w, std::uint32_t h, std::uint32_t ow,
                     std::uint32_t oh, std::uint32_t ox, std::uint32_t oy, int c) {
  const auto overlap = [](std::int64_t a0, std::int64_t a1, std::int64_t b0, std::int64_t b1) {
    return std::max<std::int64_t>(0, std::min(a1, b1) - std::max(a0, b0));
  };
  std::int64_t sum = 0;
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::int64_t wy = overlap(std::int64_t{y} * oh, std::int64_t{y + 1} * oh, std::int64_t{oy} * h,
                                    std::int64_t{oy + 1} * h);
    for (std::uint32_t x = 0; wy > 0 && x < w; ++x) {
      const std::int64_t wx = overlap(std::int64_t{x} * ow, std::int64_t{x + 1} * ow, std::int64_t{ox} * w,
                                      std::int64_t{ox + 1} * w);
      sum += wx * wy * rgb[(std::size_t{y} * w + x) * 3 + c];
    }
  }
  return double(sum) / (double(w) * h);
}

enum class Pattern { Hashed, Constant, Ramp };

std::vector<std::uint8_t> photograph(std::uint32_t w, std::uint32_t h, Pattern p) {
  std::vector<std::uint8_t> rgb(std::size_t{w} * h * 3);
  for (std::size_t i = 0; i < rgb.size(); ++i) {
    const std::size_t pixel = i / 3, x = pixel % w, y = pixel / w;
    rgb[i] = p == Pattern::Constant ? 173
             : p == Pattern::Ramp   ? std::uint8_t((x * 255 / std::max<std::size_t>(w - 1, 1) + y * 3 + i % 3) % 256)
                                    : std::uint8_t((i * 7919u) % 251u);
  }
  return rgb;
}

TEST(ImageDetailTexture, ShrunkPhotographsAreTheAreaAverageOfTheirPixels) {
  struct Case {
    std::uint32_t w, h, max, ow, oh;
    Pattern pattern;
    bool exact;  // every output pixel the rounded average, not merely within 1
  };
  const Case cases[] = {
      {7, 5, 3, 3, 2, Pattern::Hashed, false},
      {5, 7, 3, 2, 3, Pattern::Hashed, false},
      {10, 6, 8, 8, 4, Pattern::Hashed, false},
      {10, 6, 8, 8, 4, Pattern::Ramp, false},
      // The photograph's own ratio, 10000 → 8192, in small: up to three source columns per pixel.
      {625, 3, 512, 512, 2, Pattern::Hashed, false},
      // Up to four, and past four.
      {625, 7, 256, 256, 2, Pattern::Hashed, false},
      {50, 30, 9, 9, 5, Pattern::Ramp, false},
      {13, 7, 5, 5, 2, Pattern::Constant, true},
      // A whole ratio is the plain box mean.
      {8, 6, 4, 4, 3, Pattern::Hashed, true},
      {1, 9, 2, 1, 2, Pattern::Hashed, false},
      {9, 1, 4, 4, 1, Pattern::Ramp, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << " x " << c.h << " within " << c.max);
    const std::vector<std::uint8_t> rgb = photograph(c.w, c.h, c.pattern);
    LimitedTextures textures(c.max);
    const PhotoTexture t = textures.upload_photograph("detail_0", rgb, c.w, c.h);
    ASSERT_EQ(t.width, c.ow);
    ASSERT_EQ(t.height, c.oh);
    const ColorImage& got = textures.last;
    ASSERT_EQ(got.rgba.size(), std::size_t{c.ow} * c.oh * 4);
    int worst = 0;
    for (std::uint32_t oy = 0; oy < c.oh; ++oy) {
      for (std::uint32_t ox = 0; ox < c.ow; ++ox) {
        const std::uint8_t* p = &got.rgba[(std::size_t{oy} * c.ow + ox) * 4];
        for (int ch = 0; ch < 3; ++ch) {
          const double expected = exact_average(rgb, c.w, c.h, c.ow, c.oh, ox, oy, ch);
          if (c.pattern == Pattern::Constant) {
            EXPECT_EQ(p[ch], 173);
          }
          worst = std::max(worst, std::abs(int(std::lround(expected)) - int(p[ch])));
        }
        EXPECT_EQ(p[3], 255);
      }
    }
    EXPECT_LE(worst, c.exact ? 0 : 1);
    // The RGB shrink and the RGBA one give the same pixels.
    const texture::RgbImage rgb_shrunk = texture::shrink_rgb(rgb, c.w, c.h, c.max);
    EXPECT_EQ(texture::rgb_to_color_image(rgb_shrunk.rgb, rgb_shrunk.width, rgb_shrunk.height).rgba, got.rgba);
    EXPECT_EQ(texture::fit_within(texture::rgb_to_color_image(rgb, c.w, c.h), c.max).rgba, got.rgba);
  }
}

TEST(ImageDetailTexture, EveryFormOfTheShrinkGivesTheSameBytes) {
  using Kernels = texture::AreaShrink::Kernels;
  struct Size {
    std::uint32_t w, h, ow, oh;
  };
  // Rows long enough for the wide loops and their tails; one, two, three, four and seven taps a side.
  for (const Size z : {Size{625, 7, 512, 5}, Size{37, 23, 16, 9}, Size{50, 30, 9, 5}, Size{203, 11, 203, 11},
                       Size{401, 9, 200, 4}, Size{13, 3, 5, 1}}) {
    for (const int in : {3, 4}) {
      SCOPED_TRACE(::testing::Message() << z.w << " x " << z.h << " -> " << z.ow << " x " << z.oh << ", " << in);
      std::vector<std::uint8_t> src(std::size_t{z.w} * z.h * in);
      for (std::size_t i = 0; i < src.size(); ++i) src[i] = std::uint8_t((i * 2654435761u) >> 24);
      for (const int out : {3, 4}) {
        std::vector<std::vector<std::uint8_t>> got;
        for (const Kernels k : {Kernels::Portable, Kernels::Sse2, Kernels::Fastest}) {
          // Made whole and made in two bands of rows.
          const texture::AreaShrink shrink(z.w, z.h, z.ow, z.oh, k);
          std::vector<std::uint8_t> whole(std::size_t{z.ow} * z.oh * out), bands(whole.size());
          shrink.rows(src.data(), in, 0, z.oh, whole.data(), out);
          const std::uint32_t cut = z.oh / 2;
          shrink.rows(src.data(), in, 0, cut, bands.data(), out);
          shrink.rows(src.data(), in, cut, z.oh, bands.data() + std::size_t{cut} * z.ow * out, out);
          EXPECT_EQ(bands, whole);
          got.push_back(std::move(whole));
        }
        EXPECT_EQ(got[1], got[0]) << "out " << out;
        EXPECT_EQ(got[2], got[0]) << "out " << out;
        if (in == 3 && out == 4) {
          for (std::size_t i = 3; i < got[0].size(); i += 4) ASSERT_EQ(got[0][i], 255);
        }
      }
    }
  }
}

TEST(ImageDetailTexture, APhotographThatFitsIsUploadedAsItIs) {
  const std::vector<std::uint8_t> rgb = photograph(31, 17, Pattern::Hashed);
  LimitedTextures textures(31);
  const PhotoTexture t = textures.upload_photograph("detail_3", rgb, 31, 17);
  EXPECT_EQ(t.width, 31u);
  EXPECT_EQ(t.height, 17u);
  EXPECT_EQ(textures.last.rgba, texture::rgb_to_color_image(rgb, 31, 17).rgba);
  // Short bytes are not read past their end: the pixels they miss stay black.
  textures.upload_photograph("detail_3", std::span(rgb).first(40), 31, 17);
  EXPECT_EQ(textures.last.rgba, texture::rgb_to_color_image(std::span(rgb).first(40), 31, 17).rgba);
}

// The texture's pixels, read back on the device thread.
std::vector<std::uint8_t> texels(ImTextureID id, std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> out(std::size_t{w} * h * 4);
  const auto t = GLuint(reinterpret_cast<std::uintptr_t>(id));
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glGetTextureImage(t, 0, GL_RGBA, GL_UNSIGNED_BYTE, GLsizei(out.size()), out.data());
  return out;
}

TEST(ImageDetailTextureGl, RowsArriveBandByBandAndLandInPlace) {
  if (device() == nullptr) GTEST_SKIP() << "no GL 4.5 device";
  device()->run([] {
    app::GlTextures store;
    // Rows of 2 KiB: more bands than are made at once, the last one short.
    constexpr std::uint32_t W = 512, H = 9000;
    for (int round = 0; round < 2; ++round) {
      std::mutex m;
      std::vector<std::pair<std::uint32_t, std::uint32_t>> calls;
      const auto value = [&](std::uint32_t x, std::uint32_t y, int c) {
        return std::uint8_t((x * 7 + y * 13 + c * 71 + round * 29) % 256);
      };
      const track_view::TextureHandle h = store.load_rows(
          "detail_0", W, H,
          [&](std::uint32_t first, std::uint32_t last, std::span<std::uint8_t> rgba) {
            {
              const std::lock_guard lock(m);
              calls.emplace_back(first, last);
            }
            ASSERT_EQ(rgba.size(), std::size_t{last - first} * W * 4);
            for (std::uint32_t y = first; y < last; ++y) {
              for (std::uint32_t x = 0; x < W; ++x) {
                for (int c = 0; c < 4; ++c) rgba[(std::size_t{y - first} * W + x) * 4 + c] = value(x, y, c);
              }
            }
          },
          {});
      ASSERT_GT(calls.size(), 16u);
      // Each row once: the bands, in whatever order they came, tile the picture.
      std::sort(calls.begin(), calls.end());
      EXPECT_EQ(calls.front().first, 0u);
      EXPECT_EQ(calls.back().second, H);
      for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(calls[i].first, calls[i - 1].second);
      for (const auto& [first, last] : calls) EXPECT_LT(first, last);
      EXPECT_EQ(h.width, W);
      EXPECT_EQ(h.height, H);
      const std::vector<std::uint8_t> got = texels(h.id, W, H);
      std::size_t wrong = 0;
      for (std::uint32_t y = 0; y < H; ++y) {
        for (std::uint32_t x = 0; x < W; ++x) {
          for (int c = 0; c < 4; ++c) wrong += got[(std::size_t{y} * W + x) * 4 + c] != value(x, y, c);
        }
      }
      EXPECT_EQ(wrong, 0u) << "round " << round;
      // The second round takes over the first one's storage.
      store.release("detail_0");
    }
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  });
}

TEST(ImageDetailTextureGl, APhotographPastTheLimitIsShrunkOnItsWayToTheDevice) {
  if (device() == nullptr) GTEST_SKIP() << "no GL 4.5 device";
  device()->run([] {
    app::GlTextures store;
    const std::unique_ptr<PhotoTextures> textures = photo_textures_in(store);
    const std::uint32_t limit = textures->max_side();
    ASSERT_GT(limit, 0u);
    // Longer than the device takes by a few pixels and a few rows high.
    const std::uint32_t w = limit + 11, h = 5;
    const std::vector<std::uint8_t> rgb = photograph(w, h, Pattern::Hashed);
    const PhotoTexture t = textures->upload_photograph("detail_1", rgb, w, h);
    const texture::RgbImage expected = texture::shrink_rgb(rgb, w, h, limit);
    EXPECT_EQ(t.width, limit);
    EXPECT_EQ(t.height, expected.height);
    EXPECT_EQ(texels(t.id, t.width, t.height),
              texture::rgb_to_color_image(expected.rgb, expected.width, expected.height).rgba);
    // One that fits keeps its own pixels.
    const std::vector<std::uint8_t> small = photograph(300, 200, Pattern::Ramp);
    const PhotoTexture s = textures->upload_photograph("detail_2", small, 300, 200);
    EXPECT_EQ(s.width, 300u);
    EXPECT_EQ(texels(s.id, 300, 200), texture::rgb_to_color_image(small, 300, 200).rgba);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  });
}

}  // namespace
}  // namespace vyo_explorer::image_detail
