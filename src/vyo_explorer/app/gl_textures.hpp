#pragma once

// The panels' pictures as OpenGL textures, named by purpose; Dear ImGui's OpenGL backend draws a texture
// by its GL name. Needs the window's GL context current for every call, its destruction included.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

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
  // Band by band: bands are uploaded in order while the pool makes the next ones.
  track_view::TextureHandle load_rows(std::string_view name, std::uint32_t width, std::uint32_t height,
                                      const track_view::RowFill& fill, track_view::TextureFilter filter) override;
  void release(std::string_view name) override;

 private:
  // A texture of that size under `name`, its former one let go; then its filter and handle.
  unsigned storage(std::string_view name, std::uint32_t width, std::uint32_t height);
  track_view::TextureHandle finish(std::string_view name, unsigned texture, std::uint32_t width, std::uint32_t height,
                                   track_view::TextureFilter filter);
  std::map<std::string, unsigned, std::less<>> names_;
  std::map<unsigned, std::pair<std::uint32_t, std::uint32_t>> sizes_;
  // The storage of the last large texture released, kept for a picture of its size.
  static constexpr std::uint64_t SPARE_PIXELS = 1u << 20;
  struct {
    unsigned texture = 0;
    std::uint32_t width = 0, height = 0;
  } spare_;
  // Up to RING bands of about BAND_BYTES each, kept for the next picture.
  static constexpr std::size_t BAND_BYTES = std::size_t{1} << 20;
  static constexpr std::uint32_t RING = 8;
  std::vector<std::vector<std::uint8_t>> bands_;
};

}  // namespace vyo_explorer::app
