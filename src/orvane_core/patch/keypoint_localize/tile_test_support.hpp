#pragma once

// Hand-made context tiles for the localiser's tests (test helper only).

#include <cstddef>
#include <vector>

#include "orvane_core/patch/keypoint_localize/context_tile.hpp"

namespace orvane_core::patch::keypoint_localize::test_tiles {

// A tile of side T with `channels` channels whose value at (r, k) is f(c, r, k), every cell valid.
template <class F>
ContextTile make_tile(std::size_t side, std::size_t channels, F f) {
  ContextTile t;
  t.side = side;
  t.stride = tile_stride(side);
  t.channels = channels;
  t.means.assign(channels, 0.0f);
  t.planes.assign(channels, std::vector<float>(t.stride * side, 0.0f));
  t.holes.assign(t.stride * side, 0.0f);
  t.valid.assign(side * side, 1);
  for (std::size_t c = 0; c < channels; ++c) {
    double sum = 0.0;
    for (std::size_t r = 0; r < side; ++r)
      for (std::size_t k = 0; k < side; ++k) sum += f(c, r, k);
    t.means[c] = static_cast<float>(sum / static_cast<double>(side * side));
    for (std::size_t r = 0; r < side; ++r)
      for (std::size_t k = 0; k < side; ++k)
        t.planes[c][r * t.stride + k] = static_cast<float>(f(c, r, k)) - t.means[c];
  }
  return t;
}

}  // namespace orvane_core::patch::keypoint_localize::test_tiles
