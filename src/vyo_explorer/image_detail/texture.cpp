#include "vyo_explorer/image_detail/texture.hpp"

#include "vyo_explorer/image_detail/area_shrink.hpp"
#include "vyo_explorer/scene_renderer/gl_objects.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <tuple>

namespace vyo_explorer::image_detail {

namespace texture {

namespace {

// Rows [begin, end) of a job spread over the data-parallel pool in blocks of rows.
template <class F>
void for_row_blocks(std::uint32_t rows, F&& f) {
  tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, rows, 16),
                    [&](const tbb::blocked_range<std::uint32_t>& r) { f(r.begin(), r.end()); });
}

// The size a width × height image takes to fit `max_side`, keeping its aspect: the longer side is
// `max_side` exactly, the other rounded down (in whole numbers, so never a pixel short).
std::pair<std::uint32_t, std::uint32_t> fitted_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_side) {
  const std::uint64_t longer = std::max(width, height);
  return {std::max<std::uint32_t>(1, std::uint32_t(std::uint64_t{width} * max_side / longer)),
          std::max<std::uint32_t>(1, std::uint32_t(std::uint64_t{height} * max_side / longer))};
}

bool fits_side(std::uint32_t width, std::uint32_t height, std::uint32_t max_side) {
  return max_side == 0 || std::max(width, height) <= max_side || width == 0 || height == 0;
}

}  // namespace

void rgb_to_color_image(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                        std::span<std::uint8_t> rgba) {
  const std::size_t pixels = std::min(std::size_t{width} * height, rgba.size() / 4);
  const std::size_t n = std::min(pixels, rgb.size() / 3);
  std::uint8_t* __restrict d = rgba.data();
  const std::uint8_t* __restrict s = rgb.data();
  for (std::size_t i = 0; i < n; ++i, d += 4, s += 3) {
    d[0] = s[0];
    d[1] = s[1];
    d[2] = s[2];
    d[3] = 255;
  }
  // Pixels the bytes do not reach stay black.
  std::fill(rgba.begin() + std::ptrdiff_t(n * 4), rgba.begin() + std::ptrdiff_t(pixels * 4), std::uint8_t{0});
}

ColorImage rgb_to_color_image(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height) {
  ColorImage out{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  // Row blocks on the pool; a block past the bytes' end is made black by the same body.
  for_row_blocks(height, [&](std::uint32_t begin, std::uint32_t end) {
    const std::size_t row = std::size_t{width} * 3, from = std::min(rgb.size(), begin * row);
    const std::size_t to = std::min(rgb.size(), end * row);
    rgb_to_color_image(rgb.subspan(from, to - from), width, end - begin,
                       std::span(out.rgba).subspan(std::size_t{begin} * width * 4, std::size_t{end - begin} * width * 4));
  });
  return out;
}

ColorImage fit_within(ColorImage image, std::uint32_t max_side) {
  if (fits_side(image.width, image.height, max_side)) return image;
  ColorImage out;
  std::tie(out.width, out.height) = fitted_size(image.width, image.height, max_side);
  out.rgba.resize(std::size_t{out.width} * out.height * 4);
  AreaShrink(image.width, image.height, out.width, out.height).rows(image.rgba.data(), 4, 0, out.height, out.rgba.data(), 4);
  return out;
}

RgbImage shrink_rgb(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                    std::uint32_t max_side) {
  RgbImage out;
  if (rgb.size() < std::size_t{width} * height * 3) return out;
  if (fits_side(width, height, max_side)) return RgbImage{width, height, std::vector<std::uint8_t>(rgb.begin(), rgb.end())};
  std::tie(out.width, out.height) = fitted_size(width, height, max_side);
  out.rgb.resize(std::size_t{out.width} * out.height * 3);
  AreaShrink(width, height, out.width, out.height).rows(rgb.data(), 3, 0, out.height, out.rgb.data(), 3);
  return out;
}

std::uint32_t max_photograph_side() {
  GLint limit = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &limit);
  if (limit <= 0) return 8192;
  return std::min<std::uint32_t>(std::uint32_t(limit), 8192);
}

}  // namespace texture

namespace {

// The panel's photograph in the shared texture store, filtered linearly both ways.
class StorePhotoTextures final : public PhotoTextures {
 public:
  explicit StorePhotoTextures(track_view::TextureStore& store) : store_(store) {}
  PhotoTexture upload(std::string_view name, ColorImage image) override {
    const track_view::TextureHandle h = store_.load(
        name, track_view::RgbaImage{image.width, image.height, std::move(image.rgba)}, track_view::TextureFilter{});
    return PhotoTexture{h.id, h.name, h.width, h.height};
  }
  PhotoTexture upload_rows(std::string_view name, std::uint32_t width, std::uint32_t height,
                           const track_view::RowFill& fill) override {
    const track_view::TextureHandle h = store_.load_rows(name, width, height, fill, track_view::TextureFilter{});
    return PhotoTexture{h.id, h.name, h.width, h.height};
  }
  void release(const PhotoTexture& texture) override { store_.release(texture.name); }
  std::uint32_t max_side() const override { return texture::max_photograph_side(); }

 private:
  track_view::TextureStore& store_;
};

}  // namespace

PhotoTexture PhotoTextures::upload_rows(std::string_view name, std::uint32_t width, std::uint32_t height,
                                       const track_view::RowFill& fill) {
  ColorImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  if (width > 0 && height > 0) fill(0, height, image.rgba);
  return upload(name, std::move(image));
}

PhotoTexture PhotoTextures::upload_photograph(std::string_view name, std::span<const std::uint8_t> rgb,
                                              std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0 || rgb.size() < std::size_t{width} * height * 3)
    return upload(name, texture::rgb_to_color_image(rgb, width, height));
  // Drivers copy whole RGBA rows far faster than they widen RGB ones, so the rows go as RGBA, made a band
  // at a time on the pool (widened, or shrunk by area past the device's limit) while the last is uploaded.
  const std::uint8_t* bytes = rgb.data();
  const std::uint32_t limit = max_side();
  if (texture::fits_side(width, height, limit)) {
    const std::size_t row_bytes = std::size_t{width} * 3;
    return upload_rows(name, width, height, [&](std::uint32_t first, std::uint32_t last, std::span<std::uint8_t> out) {
      texture::rgb_to_color_image(std::span(bytes + first * row_bytes, (last - first) * row_bytes), width,
                                  last - first, out);
    });
  }
  const auto [w, h] = texture::fitted_size(width, height, limit);
  const texture::AreaShrink shrink(width, height, w, h);
  return upload_rows(name, w, h, [&](std::uint32_t first, std::uint32_t last, std::span<std::uint8_t> out) {
    shrink.rows(bytes, 3, first, last, out.data(), 4);
  });
}

std::unique_ptr<PhotoTextures> photo_textures_in(track_view::TextureStore& store) {
  return std::make_unique<StorePhotoTextures>(store);
}

}  // namespace vyo_explorer::image_detail
