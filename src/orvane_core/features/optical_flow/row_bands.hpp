#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace orvane_core::features::optical_flow {

// Work below this many pixels per task costs more to hand out than to do; small levels stay on few threads.
inline constexpr std::size_t kMinPixelsPerTask = 4096;

// Calls f(begin, end) over bands of rows [0, rows) of row_pixels pixels each, on the pool when there is
// more than one band's worth. Each row is written by one call, so the result is that of one thread.
// A pass with more work per pixel may ask for smaller tasks through min_pixels.
template <class F>
void for_row_bands(std::uint32_t rows, std::size_t row_pixels, F&& f, std::size_t min_pixels = kMinPixelsPerTask) {
  const std::size_t grain = std::max<std::size_t>(1, min_pixels / std::max<std::size_t>(row_pixels, 1));
  if (rows <= grain) {
    if (rows > 0) f(std::uint32_t{0}, rows);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, rows, static_cast<std::uint32_t>(grain)),
                    [&](const tbb::blocked_range<std::uint32_t>& r) { f(r.begin(), r.end()); });
}

}  // namespace orvane_core::features::optical_flow
