#include "vyo_explorer/app/gl_textures.hpp"

#include <tbb/task_group.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <utility>

#include "vyo_explorer/scene_renderer/gl_objects.hpp"

namespace vyo_explorer::app {

namespace {

GLint gl_filter(track_view::Filter f) { return f == track_view::Filter::Nearest ? GL_NEAREST : GL_LINEAR; }

}  // namespace

GlTextures::~GlTextures() {
  for (const auto& [name, texture] : names_) {
    const GLuint t = texture;
    glDeleteTextures(1, &t);
  }
  if (spare_.texture != 0) glDeleteTextures(1, &spare_.texture);
}

track_view::TextureHandle GlTextures::load(std::string_view name, const track_view::RgbaImage& image,
                                           track_view::TextureFilter filter) {
  const GLuint t = storage(name, image.width, image.height);
  if (image.width > 0 && image.height > 0) {
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTextureSubImage2D(t, 0, 0, 0, GLsizei(image.width), GLsizei(image.height), GL_RGBA, GL_UNSIGNED_BYTE,
                        image.pixels.data());
  }
  return finish(name, t, image.width, image.height, filter);
}

track_view::TextureHandle GlTextures::load_rows(std::string_view name, std::uint32_t width, std::uint32_t height,
                                                const track_view::RowFill& fill, track_view::TextureFilter filter) {
  const GLuint t = storage(name, width, height);
  if (width > 0 && height > 0) {
    const std::size_t row_bytes = std::size_t{width} * 4;
    const auto band_rows = std::uint32_t(std::clamp<std::size_t>(BAND_BYTES / row_bytes, 1, height));
    const std::uint32_t count = (height + band_rows - 1) / band_rows, ring = std::min<std::uint32_t>(count, RING);
    if (bands_.size() < ring) bands_.resize(ring);
    for (std::uint32_t slot = 0; slot < ring; ++slot) bands_[slot].resize(std::size_t{band_rows} * row_bytes);
    // Up to `ring` bands are made at once, each by a task of its own, so that a pool thread the system
    // holds back delays one band while the others go on; this thread uploads them in order.
    std::array<tbb::task_group, RING> making;
    const auto make = [&](std::uint32_t band) {
      making[band % ring].run([&, band] {
        const std::uint32_t first = band * band_rows, last = std::min(height, first + band_rows);
        fill(first, last, std::span(bands_[band % ring]).first((last - first) * row_bytes));
      });
    };
    for (std::uint32_t band = 0; band < ring; ++band) make(band);
    // Whole RGBA rows are what the driver copies fastest; it has read a band by the time the call returns.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    for (std::uint32_t band = 0; band < count; ++band) {
      making[band % ring].wait();
      const std::uint32_t first = band * band_rows, rows = std::min(height, first + band_rows) - first;
      glTextureSubImage2D(t, 0, 0, GLint(first), GLsizei(width), GLsizei(rows), GL_RGBA, GL_UNSIGNED_BYTE,
                          bands_[band % ring].data());
      if (band + ring < count) make(band + ring);
    }
  }
  return finish(name, t, width, height, filter);
}

unsigned GlTextures::storage(std::string_view name, std::uint32_t width, std::uint32_t height) {
  // A picture of another size gets a new texture rather than a resized one; one of the size of the last
  // large texture let go (the next photograph of the same camera) takes over its storage.
  release(name);
  GLuint t = 0;
  if (spare_.texture != 0 && spare_.width == width && spare_.height == height) {
    t = std::exchange(spare_.texture, 0u);
  } else {
    glCreateTextures(GL_TEXTURE_2D, 1, &t);
    glTextureStorage2D(t, 1, GL_RGBA8, GLsizei(std::max(width, 1u)), GLsizei(std::max(height, 1u)));
  }
  sizes_[t] = {width, height};
  return t;
}

track_view::TextureHandle GlTextures::finish(std::string_view name, unsigned texture, std::uint32_t width,
                                             std::uint32_t height, track_view::TextureFilter filter) {
  const GLuint t = texture;
  glTextureParameteri(t, GL_TEXTURE_MAG_FILTER, gl_filter(filter.magnification));
  glTextureParameteri(t, GL_TEXTURE_MIN_FILTER, gl_filter(filter.minification));
  glTextureParameteri(t, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTextureParameteri(t, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  names_.emplace(std::string(name), t);
  return {reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(t)), std::string(name), width, height};
}

void GlTextures::release(std::string_view name) {
  const auto it = names_.find(name);
  if (it == names_.end()) return;
  const GLuint t = it->second;
  names_.erase(it);
  const auto size = sizes_.find(t);
  const auto [width, height] = size != sizes_.end() ? size->second : std::pair(0u, 0u);
  if (size != sizes_.end()) sizes_.erase(size);
  // Only photograph-sized storage is worth keeping; one spare at most.
  if (std::uint64_t{width} * height >= SPARE_PIXELS) {
    if (spare_.texture != 0) glDeleteTextures(1, &spare_.texture);
    spare_ = {t, width, height};
    return;
  }
  glDeleteTextures(1, &t);
}

}  // namespace vyo_explorer::app
