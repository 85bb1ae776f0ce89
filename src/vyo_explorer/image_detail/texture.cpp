#include "vyo_explorer/image_detail/texture.hpp"

#include "vyo_explorer/scene_renderer/gl_objects.hpp"

#include <algorithm>
#include <cmath>

namespace vyo_explorer::image_detail {

namespace texture {

ColorImage rgb_to_color_image(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height) {
  ColorImage out;
  out.width = width;
  out.height = height;
  const std::size_t pixels = std::size_t{width} * height;
  out.rgba.assign(pixels * 4, 0);
  const std::size_t n = std::min(pixels, rgb.size() / 3);
  std::uint8_t* d = out.rgba.data();
  const std::uint8_t* s = rgb.data();
  for (std::size_t i = 0; i < n; ++i, d += 4, s += 3) {
    d[0] = s[0];
    d[1] = s[1];
    d[2] = s[2];
    d[3] = 255;
  }
  return out;
}

ColorImage fit_within(ColorImage image, std::uint32_t max_side) {
  const std::uint32_t side = std::max(image.width, image.height);
  if (max_side == 0 || side <= max_side || image.width == 0 || image.height == 0) return image;
  const double f = double(max_side) / double(side);
  ColorImage out;
  out.width = std::max<std::uint32_t>(1, std::uint32_t(std::floor(image.width * f)));
  out.height = std::max<std::uint32_t>(1, std::uint32_t(std::floor(image.height * f)));
  out.rgba.assign(std::size_t{out.width} * out.height * 4, 0);
  // Each output pixel averages the source box it covers, with fractional edge weights.
  const double sx = double(image.width) / out.width, sy = double(image.height) / out.height;
  std::vector<double> row(std::size_t{out.width} * 4);
  for (std::uint32_t oy = 0; oy < out.height; ++oy) {
    std::fill(row.begin(), row.end(), 0.0);
    const double y0 = oy * sy, y1 = (oy + 1) * sy;
    for (std::uint32_t y = std::uint32_t(y0); y < image.height && y < y1; ++y) {
      const double wy = std::min<double>(y + 1, y1) - std::max<double>(y, y0);
      if (wy <= 0) continue;
      const std::uint8_t* src = image.rgba.data() + std::size_t{y} * image.width * 4;
      for (std::uint32_t ox = 0; ox < out.width; ++ox) {
        const double x0 = ox * sx, x1 = (ox + 1) * sx;
        double* acc = row.data() + std::size_t{ox} * 4;
        for (std::uint32_t x = std::uint32_t(x0); x < image.width && x < x1; ++x) {
          const double w = wy * (std::min<double>(x + 1, x1) - std::max<double>(x, x0));
          const std::uint8_t* p = src + std::size_t{x} * 4;
          for (int c = 0; c < 4; ++c) acc[c] += w * p[c];
        }
      }
    }
    const double area = sx * sy;
    std::uint8_t* dst = out.rgba.data() + std::size_t{oy} * out.width * 4;
    for (std::size_t i = 0; i < row.size(); ++i) {
      dst[i] = std::uint8_t(std::clamp(std::lround(row[i] / area), 0L, 255L));
    }
  }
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
  PhotoTexture upload(std::string_view name, const ColorImage& image) override {
    const track_view::TextureHandle h =
        store_.load(name, track_view::RgbaImage{image.width, image.height, image.rgba}, track_view::TextureFilter{});
    return PhotoTexture{h.id, h.name, h.width, h.height};
  }
  void release(const PhotoTexture& texture) override { store_.release(texture.name); }
  std::uint32_t max_side() const override { return texture::max_photograph_side(); }

 private:
  track_view::TextureStore& store_;
};

}  // namespace

std::unique_ptr<PhotoTextures> photo_textures_in(track_view::TextureStore& store) {
  return std::make_unique<StorePhotoTextures>(store);
}

}  // namespace vyo_explorer::image_detail
