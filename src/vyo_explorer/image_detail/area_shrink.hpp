#pragma once

// An area average from one image size down to a smaller one, its weights worked out once per pair of
// sizes so that output rows can then be made in any order and in parallel (and so band by band).

#include <cstdint>
#include <vector>

namespace vyo_explorer::image_detail::texture {

class AreaShrink {
 public:
  // Which loops make the pixels; every form gives the same bytes. `Fastest` is the widest the processor
  // runs (AVX2, else SSE2 on x86-64), `Portable` plain C++.
  enum class Kernels { Fastest, Sse2, Portable };

  // From `width` × `height` source pixels down to `out_width` × `out_height` (each side 1 to its source's).
  AreaShrink(std::uint32_t width, std::uint32_t height, std::uint32_t out_width, std::uint32_t out_height,
             Kernels kernels = Kernels::Fastest);

  std::uint32_t out_width() const { return x_.to; }
  std::uint32_t out_height() const { return y_.to; }

  // Output rows [first, last) into `out` (its row `first` first, rows tightly packed) from the source's
  // bytes, `in_channels` (3 or 4) a pixel, rows tightly packed. `out_channels` is 3 or 4; a fourth the
  // source lacks is 255. Rows are spread over the pool; the result does not depend on how.
  void rows(const std::uint8_t* src, int in_channels, std::uint32_t first, std::uint32_t last, std::uint8_t* out,
            int out_channels) const;

 private:
  // Along one axis: output pixel o takes `taps` weights from source pixel first[o] on, each the share
  // of o's span that source pixel covers (so they sum to 1); weights past o's span are 0.
  struct Axis {
    std::uint32_t from = 0, to = 0, taps = 0;
    std::vector<std::uint32_t> first;
    std::vector<float> weight;  // taps per output pixel
  };
  static Axis axis(std::uint32_t from, std::uint32_t to);
  Axis x_, y_;
  Kernels kernels_;
};

}  // namespace vyo_explorer::image_detail::texture
