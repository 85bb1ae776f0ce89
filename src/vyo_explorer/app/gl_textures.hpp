#pragma once

// The panels' pictures as OpenGL textures, named by purpose; Dear ImGui's OpenGL backend draws a texture
// by its GL name. Needs the window's GL context current for every call, its destruction included.

#include <map>
#include <string>

#include "vyo_explorer/track_view/textures.hpp"

namespace vyo_explorer::app {

class GlTextures final : public track_view::TextureStore {
 public:
  GlTextures() = default;
  ~GlTextures() override;
  GlTextures(const GlTextures&) = delete;
  GlTextures& operator=(const GlTextures&) = delete;

  track_view::TextureHandle load(std::string_view name, const track_view::RgbaImage& image,
                                 track_view::TextureFilter filter) override;
  void release(std::string_view name) override;

 private:
  std::map<std::string, unsigned, std::less<>> names_;
};

}  // namespace vyo_explorer::app
