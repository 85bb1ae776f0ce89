#pragma once

// The texture atlases of the web export: a grid of bordered square pictures on JPEG pages.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orvane_core::web_export {

// One RGB page, rows from the top, three bytes per texel.
struct RgbPage {
  std::vector<std::uint8_t> rgb;
  std::size_t width = 0;
  std::size_t height = 0;

  // A baseline JFIF file, 4:4:4, the standard tables scaled by `quality`; or the encoder's message.
  std::expected<std::vector<std::uint8_t>, std::string> to_jpeg(std::uint8_t quality) const;
};

// Picture i lies on page i / per_page, in cell (s mod cols, s / cols) of slot s = i mod per_page,
// one texel in from the cell's corner; the border ring repeats the picture's edge texels.
struct AtlasLayout {
  std::size_t size = 0;  // picture edge without border
  std::size_t tile = 0;  // cell pitch: size + 2
  std::size_t cols = 0;
  std::size_t rows = 0;
  std::size_t count = 0;

  // Nothing when count or size is 0 or a cell is wider than the page.
  static std::optional<AtlasLayout> make(std::size_t count, std::size_t size, std::size_t page);

  std::size_t per_page() const { return cols * rows; }
  std::size_t page_count() const { return (count + per_page() - 1) / per_page(); }

  // `tile_source(i)` gives picture i, size·size·3 bytes; it is called once per picture in order.
  std::vector<RgbPage> pack(const std::function<std::vector<std::uint8_t>(std::size_t)>& tile_source) const;
};

}  // namespace orvane_core::web_export
