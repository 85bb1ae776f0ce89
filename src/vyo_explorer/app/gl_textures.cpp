#include "vyo_explorer/app/gl_textures.hpp"

#include <cstdint>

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
}

track_view::TextureHandle GlTextures::load(std::string_view name, const track_view::RgbaImage& image,
                                           track_view::TextureFilter filter) {
  // A picture of another size gets a new texture rather than a resized one.
  release(name);
  GLuint t = 0;
  glCreateTextures(GL_TEXTURE_2D, 1, &t);
  glTextureStorage2D(t, 1, GL_RGBA8, GLsizei(std::max(image.width, 1u)), GLsizei(std::max(image.height, 1u)));
  if (image.width > 0 && image.height > 0) {
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTextureSubImage2D(t, 0, 0, 0, GLsizei(image.width), GLsizei(image.height), GL_RGBA, GL_UNSIGNED_BYTE,
                        image.pixels.data());
  }
  glTextureParameteri(t, GL_TEXTURE_MAG_FILTER, gl_filter(filter.magnification));
  glTextureParameteri(t, GL_TEXTURE_MIN_FILTER, gl_filter(filter.minification));
  glTextureParameteri(t, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTextureParameteri(t, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  names_.emplace(std::string(name), t);
  return {reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(t)), std::string(name), image.width, image.height};
}

void GlTextures::release(std::string_view name) {
  const auto it = names_.find(name);
  if (it == names_.end()) return;
  const GLuint t = it->second;
  glDeleteTextures(1, &t);
  names_.erase(it);
}

}  // namespace vyo_explorer::app
