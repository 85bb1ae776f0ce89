#pragma once

// Photographs on their way to the GPU: RGB bytes widened to RGBA, shrunk by area when a side would pass
// what the device takes, and uploaded as a named texture the painter draws.

#include <imgui.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vyo_explorer/track_view/textures.hpp"

namespace vyo_explorer::image_detail {

// Unmultiplied 8-bit RGBA, rows top to bottom.
struct ColorImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

namespace texture {

// Three bytes at a time into opaque pixels of a width × height image; a trailing incomplete triple is
// ignored, pixels the bytes do not reach stay black.
ColorImage rgb_to_color_image(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height);
// The same into `rgba` (width · height · 4 bytes), for a picture made band by band.
void rgb_to_color_image(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                        std::span<std::uint8_t> rgba);

// The image averaged by area into at most `max_side` pixels per side, keeping its aspect; the image
// itself when it fits already.
ColorImage fit_within(ColorImage image, std::uint32_t max_side);

// The photograph's RGB bytes averaged by area into at most `max_side` pixels per side (a copy when they
// fit already; empty when the bytes are short). The work is spread over the pool.
struct RgbImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb;
};
RgbImage shrink_rgb(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                    std::uint32_t max_side);

// The largest side a photograph texture may have: min(the device's limit, 8192).
std::uint32_t max_photograph_side();

}  // namespace texture

// A texture the painter draws; `width` × `height` are the uploaded (possibly shrunk) pixels.
struct PhotoTexture {
  ImTextureID id = nullptr;
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Where the panel's textures live: the GPU in the window, memory in tests.
class PhotoTextures {
 public:
  virtual ~PhotoTextures() = default;
  // Linear filtering both ways, edges clamped, no mipmaps.
  virtual PhotoTexture upload(std::string_view name, ColorImage image) = 0;
  // Opaque rows made band by band (see track_view::RowFill); a store that takes bands spares holding the
  // whole picture.
  virtual PhotoTexture upload_rows(std::string_view name, std::uint32_t width, std::uint32_t height,
                                   const track_view::RowFill& fill);
  // A photograph: as it is when it fits `max_side`, else shrunk by area first.
  PhotoTexture upload_photograph(std::string_view name, std::span<const std::uint8_t> rgb, std::uint32_t width,
                                 std::uint32_t height);
  virtual void release(const PhotoTexture& texture) = 0;
  // The largest side a texture may have.
  virtual std::uint32_t max_side() const = 0;
};

// The panel's textures in `store` (which outlives them); window thread only.
std::unique_ptr<PhotoTextures> photo_textures_in(track_view::TextureStore& store);

}  // namespace vyo_explorer::image_detail
