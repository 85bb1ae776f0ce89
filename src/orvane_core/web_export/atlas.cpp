/*
 * Arranges equal square pictures in a grid, copies them with a one-texel border into RGB pages,
 * and encodes a page as JPEG. The layout from make supplies every offset that pack uses, and
 * to_jpeg then reads one filled page without changing it.
 */
#include "orvane_core/web_export/atlas.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::web_export {

std::optional<AtlasLayout> AtlasLayout::make(std::size_t count, std::size_t size, std::size_t page) {
  const std::size_t tile = size + 2;
  if (count == 0 || size == 0 || tile > page) return std::nullopt;
  const std::size_t per_row = page / tile;
  AtlasLayout l;
  l.size = size;
  l.tile = tile;
  l.count = count;
  if (count > per_row * per_row) {
    // More pictures than one page can hold: every page gets the full square grid. With pitch 130
    // on a 4096 page, per_row is 31, so 962 pictures exceed 961 cells and spill over.
    l.cols = l.rows = per_row;
  } else {
    // A single page is kept near square: 10 pictures give root 4, so 4 columns and 3 rows.
    const auto root = static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(count))));
    l.cols = std::clamp<std::size_t>(root, 1, per_row);
    l.rows = (count + l.cols - 1) / l.cols;
  }
  return l;
}

std::vector<RgbPage> AtlasLayout::pack(const std::function<std::vector<std::uint8_t>(std::size_t)>& tile_source) const {
  const std::size_t per = per_page();
  std::vector<RgbPage> pages(page_count());
  for (std::size_t p = 0; p < pages.size(); ++p) {
    // The last page takes the remainder and is only as tall as its used rows, but keeps full
    // width.
    const std::size_t k = std::min(per, count - p * per);
    pages[p].width = cols * tile;
    pages[p].height = (k + cols - 1) / cols * tile;
    pages[p].rgb.assign(pages[p].width * pages[p].height * 3, 0);
  }
  for (std::size_t i = 0; i < count; ++i) {
    const std::vector<std::uint8_t> picture = tile_source(i);
    ORVANE_CHECK(picture.size() == size * size * 3, "an atlas picture holds size·size·3 bytes");
    RgbPage& page = pages[i / per];
    const std::size_t s = i % per;
    const std::size_t x0 = (s % cols) * tile, y0 = (s / cols) * tile;
    for (std::size_t y = 0; y < tile; ++y) {
      // Clamping before subtracting avoids unsigned wraparound at y = 0. For size 4, cell rows 0
      // to 5 read picture rows 0, 0, 1, 2, 3, 3.
      const std::size_t py = std::clamp<std::size_t>(y, 1, size) - 1;
      const std::uint8_t* src = picture.data() + py * size * 3;
      std::uint8_t* dst = page.rgb.data() + ((y0 + y) * page.width + x0) * 3;
      // Left border, the picture's row, right border.
      std::memcpy(dst, src, 3);
      std::memcpy(dst + 3, src, size * 3);
      std::memcpy(dst + (tile - 1) * 3, src + (size - 1) * 3, 3);
    }
  }
  return pages;
}

std::expected<std::vector<std::uint8_t>, std::string> RgbPage::to_jpeg(std::uint8_t quality) const {
  tjhandle handle = tjInitCompress();
  if (handle == nullptr) return std::unexpected(std::string(tjGetErrorStr2(nullptr)));
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  const int rc = tjCompress2(handle, rgb.data(), static_cast<int>(width), 0, static_cast<int>(height), TJPF_RGB, &out,
                             &out_size, TJSAMP_444, quality, 0);
  if (rc != 0) {
    // The text is copied before tjDestroy, as it may live inside the handle.
    std::string message = tjGetErrorStr2(handle);
    tjFree(out);
    tjDestroy(handle);
    return std::unexpected(std::move(message));
  }
  std::vector<std::uint8_t> bytes(out, out + out_size);
  tjFree(out);
  tjDestroy(handle);
  return bytes;
}

}  // namespace orvane_core::web_export
