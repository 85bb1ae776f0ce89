#pragma once

#include <cstddef>

namespace orvane_core::geometry::bundle_adjust {

// Storage of an n×n reduced camera matrix in tiles: the lens columns [0, lens) form one group and every
// image's six pose columns another. The rows of a group form a band; inside a band the tiles follow
// one another by column group, each tile row-major. An eliminated point's 6×6 update of two images
// then lands in one stretch of 36 entries instead of six rows far apart. Every entry has one place, so
// the sums are the ones a row-major matrix would hold.
struct TileLayout {
  std::size_t n = 0, lens = 0;

  std::size_t group_start(std::size_t c) const { return c < lens ? 0 : c - (c - lens) % 6; }
  std::size_t group_width(std::size_t c) const { return c < lens ? lens : 6; }
  // Whether column c is the first of its group.
  bool starts_group(std::size_t c) const { return c == 0 || (c >= lens && (c - lens) % 6 == 0); }
  std::size_t offset(std::size_t r, std::size_t c) const {
    const std::size_t ra = group_start(r), cb = group_start(c);
    return ra * n + group_width(r) * cb + (r - ra) * group_width(c) + (c - cb);
  }
  // f(offset, first, count) for the stretches of row r over columns [c0, c1), each contiguous.
  template <class F>
  void for_row_pieces(std::size_t r, std::size_t c0, std::size_t c1, const F& f) const {
    const std::size_t ra = group_start(r), band = ra * n, h = group_width(r), dr = r - ra;
    std::size_t c = c0;
    while (c < c1) {
      const std::size_t cb = group_start(c), w = group_width(c);
      const std::size_t end = cb + w < c1 ? cb + w : c1;
      f(band + h * cb + dr * w + (c - cb), c, end - c);
      c = end;
    }
  }
};

}  // namespace orvane_core::geometry::bundle_adjust
