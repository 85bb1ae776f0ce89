#pragma once

// The texture store the track view draws through (the window's GL textures, or memory for headless
// drawing): pictures are handed over as RGBA images under a name and a filter and come back as a handle
// the painter draws.

#include <imgui.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vyo_explorer::track_view {

// Unmultiplied 8-bit RGBA, rows top to bottom.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width · height · 4

  static RgbaImage filled(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 4> rgba);
  std::array<std::uint8_t, 4> at(std::uint32_t x, std::uint32_t y) const;
  bool operator==(const RgbaImage&) const = default;
};

enum class Filter { Nearest, Linear };
struct TextureFilter {
  Filter magnification = Filter::Linear;
  Filter minification = Filter::Linear;
  bool operator==(const TextureFilter&) const = default;
};

// Makes rows [first, last) of a picture into `rgba` (width · 4 bytes a row, row `first` first). A store
// asks for its rows band by band, each band once, perhaps several bands at once on other threads.
using RowFill = std::function<void(std::uint32_t first, std::uint32_t last, std::span<std::uint8_t> rgba)>;

struct TextureHandle {
  ImTextureID id = nullptr;
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

class TextureStore {
 public:
  virtual ~TextureStore() = default;
  // Uploads (or replaces) the texture of that name.
  virtual TextureHandle load(std::string_view name, const RgbaImage& image, TextureFilter filter) = 0;
  // The same from rows made on demand; a store that takes them a band at a time never holds the whole
  // picture and may upload one band while the next is made.
  virtual TextureHandle load_rows(std::string_view name, std::uint32_t width, std::uint32_t height,
                                  const RowFill& fill, TextureFilter filter);
  // Frees the texture of that name, if there is one.
  virtual void release(std::string_view name) { (void)name; }
};

// Keeps the uploaded images in memory: for headless drawing and for reading back what was shown.
class MemoryTextures final : public TextureStore {
 public:
  struct Entry {
    RgbaImage image;
    TextureFilter filter;
    ImTextureID id = nullptr;
  };
  TextureHandle load(std::string_view name, const RgbaImage& image, TextureFilter filter) override;
  void release(std::string_view name) override;
  const Entry* find(std::string_view name) const;
  // The entry whose handle is `id`.
  const Entry* by_id(ImTextureID id) const;

 private:
  std::map<std::string, Entry, std::less<>> entries_;
  std::uintptr_t next_ = 1;
};

}  // namespace vyo_explorer::track_view
