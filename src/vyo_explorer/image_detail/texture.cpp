#include "vyo_explorer/image_detail/texture.hpp"

#include "vyo_explorer/scene_renderer/gl_objects.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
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

// The source pixels an output pixel covers along one axis, with the share of each.
struct AreaTaps {
  std::vector<std::uint32_t> first, count;
  std::vector<float> weight;  // count[i] weights from offset[i]
  std::vector<std::size_t> offset;
};

AreaTaps area_taps(std::uint32_t from, std::uint32_t to) {
  AreaTaps t;
  const double step = double(from) / to;
  for (std::uint32_t o = 0; o < to; ++o) {
    const double a = o * step, b = std::min<double>((o + 1) * step, from);
    const auto lo = std::uint32_t(a);
    t.first.push_back(lo);
    t.offset.push_back(t.weight.size());
    std::uint32_t n = 0;
    for (std::uint32_t x = lo; x < from && x < b; ++x, ++n) {
      t.weight.push_back(float(std::min<double>(x + 1, b) - std::max<double>(x, a)));
    }
    t.count.push_back(n);
  }
  return t;
}

// Averages an image of IN bytes a pixel by area into `dst` (out_w × out_h pixels of OUT bytes); a fourth
// output byte the source lacks is opaque.
template <int IN, int OUT>
void area_average(const std::uint8_t* src, std::uint32_t width, std::uint32_t height, std::uint8_t* dst,
                  std::uint32_t out_w, std::uint32_t out_h) {
  const AreaTaps tx = area_taps(width, out_w), ty = area_taps(height, out_h);
  const float inverse_area = float(1.0 / ((double(width) / out_w) * (double(height) / out_h)));
  const std::size_t stride = std::size_t{width} * IN;
  for_row_blocks(out_h, [&](std::uint32_t begin, std::uint32_t end) {
    std::vector<float> buffer(stride);
    // Byte pointers may alias anything; restricted locals let the loops stay in registers.
    float* __restrict column = buffer.data();
    const std::uint32_t* __restrict x_first = tx.first.data();
    const std::uint32_t* __restrict x_count = tx.count.data();
    const std::size_t* __restrict x_offset = tx.offset.data();
    const float* __restrict x_weight = tx.weight.data();
    for (std::uint32_t oy = begin; oy < end; ++oy) {
      // Down the rows first, contiguous and cheap, then across.
      const float* wy = ty.weight.data() + ty.offset[oy];
      const std::uint8_t* __restrict row = src + std::size_t{ty.first[oy]} * stride;
      const float w0 = wy[0];
      for (std::size_t i = 0; i < stride; ++i) column[i] = w0 * float(row[i]);
      for (std::uint32_t k = 1; k < ty.count[oy]; ++k) {
        const std::uint8_t* __restrict next = row + std::size_t{k} * stride;
        const float w = wy[k];
        for (std::size_t i = 0; i < stride; ++i) column[i] += w * float(next[i]);
      }
      std::uint8_t* __restrict d = dst + std::size_t{oy} * out_w * OUT;
      for (std::uint32_t ox = 0; ox < out_w; ++ox, d += OUT) {
        float acc[IN] = {};
        const float* __restrict wx = x_weight + x_offset[ox];
        const float* __restrict p = column + std::size_t{x_first[ox]} * IN;
        const std::uint32_t n = x_count[ox];
        for (std::uint32_t k = 0; k < n; ++k, p += IN) {
          for (int c = 0; c < IN; ++c) acc[c] += wx[k] * p[c];
        }
        // Non-negative, so adding a half and truncating rounds to nearest.
        std::uint8_t out[OUT];
        for (int c = 0; c < IN && c < OUT; ++c) out[c] = std::uint8_t(std::min(acc[c] * inverse_area + 0.5f, 255.0f));
        if constexpr (OUT > IN) out[3] = 255;
        for (int c = 0; c < OUT; ++c) d[c] = out[c];
      }
    }
  });
}

// The size a width × height image takes to fit `max_side`, keeping its aspect.
std::pair<std::uint32_t, std::uint32_t> fitted_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_side) {
  const double f = double(max_side) / double(std::max(width, height));
  return {std::max<std::uint32_t>(1, std::uint32_t(std::floor(width * f))),
          std::max<std::uint32_t>(1, std::uint32_t(std::floor(height * f)))};
}

bool fits_side(std::uint32_t width, std::uint32_t height, std::uint32_t max_side) {
  return max_side == 0 || std::max(width, height) <= max_side || width == 0 || height == 0;
}

}  // namespace

ColorImage rgb_to_color_image(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height) {
  ColorImage out;
  out.width = width;
  out.height = height;
  const std::size_t pixels = std::size_t{width} * height;
  out.rgba.resize(pixels * 4);
  const std::size_t n = std::min(pixels, rgb.size() / 3);
  // Pixels the bytes do not reach stay black.
  std::fill(out.rgba.begin() + std::ptrdiff_t(n * 4), out.rgba.end(), std::uint8_t{0});
  if (width == 0 || height == 0) return out;
  for_row_blocks(height, [&](std::uint32_t begin, std::uint32_t end) {
    const std::size_t first = std::min(n, std::size_t{begin} * width), last = std::min(n, std::size_t{end} * width);
    std::uint8_t* d = out.rgba.data() + first * 4;
    const std::uint8_t* s = rgb.data() + first * 3;
    for (std::size_t i = first; i < last; ++i, d += 4, s += 3) {
      d[0] = s[0];
      d[1] = s[1];
      d[2] = s[2];
      d[3] = 255;
    }
  });
  return out;
}

ColorImage fit_within(ColorImage image, std::uint32_t max_side) {
  if (fits_side(image.width, image.height, max_side)) return image;
  ColorImage out;
  std::tie(out.width, out.height) = fitted_size(image.width, image.height, max_side);
  out.rgba.resize(std::size_t{out.width} * out.height * 4);
  area_average<4, 4>(image.rgba.data(), image.width, image.height, out.rgba.data(), out.width, out.height);
  return out;
}

RgbImage shrink_rgb(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                    std::uint32_t max_side) {
  RgbImage out;
  if (rgb.size() < std::size_t{width} * height * 3) return out;
  if (fits_side(width, height, max_side)) return RgbImage{width, height, std::vector<std::uint8_t>(rgb.begin(), rgb.end())};
  std::tie(out.width, out.height) = fitted_size(width, height, max_side);
  out.rgb.resize(std::size_t{out.width} * out.height * 3);
  area_average<3, 3>(rgb.data(), width, height, out.rgb.data(), out.width, out.height);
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
  PhotoTexture upload_rgb(std::string_view name, std::uint32_t width, std::uint32_t height,
                          std::span<const std::uint8_t> rgb) override {
    const track_view::TextureHandle h = store_.load_rgb(name, width, height, rgb, track_view::TextureFilter{});
    return PhotoTexture{h.id, h.name, h.width, h.height};
  }
  void release(const PhotoTexture& texture) override { store_.release(texture.name); }
  std::uint32_t max_side() const override { return texture::max_photograph_side(); }

 private:
  track_view::TextureStore& store_;
};

}  // namespace

PhotoTexture PhotoTextures::upload_rgb(std::string_view name, std::uint32_t width, std::uint32_t height,
                                       std::span<const std::uint8_t> rgb) {
  return upload(name, texture::rgb_to_color_image(rgb, width, height));
}

PhotoTexture PhotoTextures::upload_photograph(std::string_view name, std::span<const std::uint8_t> rgb,
                                              std::uint32_t width, std::uint32_t height) {
  const std::uint32_t limit = max_side();
  if (std::max(width, height) <= limit || rgb.size() < std::size_t{width} * height * 3) {
    return upload_rgb(name, width, height, rgb);
  }
  const texture::RgbImage shrunk = texture::shrink_rgb(rgb, width, height, limit);
  return upload_rgb(name, shrunk.width, shrunk.height, shrunk.rgb);
}

std::unique_ptr<PhotoTextures> photo_textures_in(track_view::TextureStore& store) {
  return std::make_unique<StorePhotoTextures>(store);
}

}  // namespace vyo_explorer::image_detail
