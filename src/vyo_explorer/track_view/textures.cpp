#include "vyo_explorer/track_view/textures.hpp"

#include <algorithm>

namespace vyo_explorer::track_view {

RgbaImage RgbaImage::filled(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 4> rgba) {
  RgbaImage image{width, height, {}};
  image.pixels.reserve(std::size_t{width} * height * 4);
  for (std::size_t i = 0; i < std::size_t{width} * height; ++i) image.pixels.insert(image.pixels.end(), rgba.begin(), rgba.end());
  return image;
}

std::array<std::uint8_t, 4> RgbaImage::at(std::uint32_t x, std::uint32_t y) const {
  const std::size_t i = (std::size_t{y} * width + x) * 4;
  return {pixels[i], pixels[i + 1], pixels[i + 2], pixels[i + 3]};
}

TextureHandle TextureStore::load_rows(std::string_view name, std::uint32_t width, std::uint32_t height,
                                      const RowFill& fill, TextureFilter filter) {
  RgbaImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  if (width > 0 && height > 0) fill(0, height, image.pixels);
  return load(name, image, filter);
}

TextureHandle MemoryTextures::load(std::string_view name, const RgbaImage& image, TextureFilter filter) {
  auto it = entries_.find(name);
  if (it == entries_.end()) {
    it = entries_.emplace(std::string(name), Entry{}).first;
    it->second.id = reinterpret_cast<ImTextureID>(next_++);
  }
  it->second.image = image;
  it->second.filter = filter;
  return TextureHandle{it->second.id, std::string(name), image.width, image.height};
}

void MemoryTextures::release(std::string_view name) {
  if (const auto it = entries_.find(name); it != entries_.end()) entries_.erase(it);
}

const MemoryTextures::Entry* MemoryTextures::find(std::string_view name) const {
  const auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

const MemoryTextures::Entry* MemoryTextures::by_id(ImTextureID id) const {
  for (const auto& [name, entry] : entries_) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

}  // namespace vyo_explorer::track_view
