#pragma once

#include <cstddef>

namespace orvane_core::geometry::bundle_adjust {

// Storage of the upper triangle of an n×n reduced camera matrix in tiles: the lens columns [0, lens)
// form one group and every image's six pose columns another. The rows of a group form a band; the lens
// band holds every column, an image's band only its columns from its own on. Inside a band the tiles
// follow one another by column group, each row-major. An eliminated point's 6×6 update of two images
// then lands in one stretch of 36 entries instead of six rows far apart. Every entry of the upper
// triangle has one place, so the sums are the ones a row-major matrix would hold.
struct TileLayout {
  std::size_t n = 0, lens = 0;

  std::size_t group_start(std::size_t c) const { return c < lens ? 0 : c - (c - lens) % 6; }
  std::size_t group_width(std::size_t c) const { return c < lens ? lens : 6; }
  // Whether column c is the first of its group.
  bool starts_group(std::size_t c) const { return c == 0 || (c >= lens && (c - lens) % 6 == 0); }
  // Where the band of the image group starting at column ra begins (ra ≥ lens).
  std::size_t band(std::size_t ra) const {
    const std::size_t s = (ra - lens) / 6;
    return lens * n + 6 * s * (n - lens) - 18 * s * (s - (s > 0 ? 1 : 0));
  }
  std::size_t size() const { return n == lens ? lens * n : band(n); }
  // Entry (r, c), r ≤ c, or any entry of the lens band.
  std::size_t offset(std::size_t r, std::size_t c) const {
    const std::size_t cb = group_start(c);
    if (r < lens) return lens * cb + r * group_width(c) + (c - cb);
    const std::size_t ra = group_start(r);
    return band(ra) + 6 * (cb - ra) + 6 * (r - ra) + (c - cb);
  }
  // f(offset, first, count) for the stretches of row r over columns [c0, c1), c0 ≥ r, each contiguous.
  template <class F>
  void for_row_pieces(std::size_t r, std::size_t c0, std::size_t c1, const F& f) const {
    std::size_t c = c0;
    while (c < c1) {
      const std::size_t cb = group_start(c), w = group_width(c);
      const std::size_t end = cb + w < c1 ? cb + w : c1;
      f(offset(r, c), c, end - c);
      c = end;
    }
  }
};

}  // namespace orvane_core::geometry::bundle_adjust
