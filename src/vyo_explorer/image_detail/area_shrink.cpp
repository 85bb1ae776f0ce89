#include "vyo_explorer/image_detail/area_shrink.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstring>

namespace vyo_explorer::image_detail::texture {

namespace {

// Eight values at a time down the rows (two SSE registers where there is nothing wider), one pixel's
// four channels at a time across.
typedef float ShrinkLanes __attribute__((vector_size(32)));
typedef std::uint8_t ShrinkBytes __attribute__((vector_size(8)));
typedef float ShrinkPixel __attribute__((vector_size(16)));
typedef std::int32_t ShrinkPixelInt __attribute__((vector_size(16)));
constexpr std::size_t SHRINK_LANES = 8;

// column[i] = Σ_k weight[k] · row_k[i] for i < n, row k `stride` bytes after row k − 1. The tail adds in
// the same order as the lanes, so every value is the same whichever way it is made.
void blend_rows(const std::uint8_t* row, std::size_t stride, const float* weight, std::uint32_t count, std::size_t n,
                float* __restrict column) {
  std::size_t i = 0;
  for (; i + SHRINK_LANES <= n; i += SHRINK_LANES) {
    ShrinkBytes b;
    std::memcpy(&b, row + i, SHRINK_LANES);
    ShrinkLanes acc = weight[0] * __builtin_convertvector(b, ShrinkLanes);
    for (std::uint32_t k = 1; k < count; ++k) {
      std::memcpy(&b, row + k * stride + i, SHRINK_LANES);
      acc += weight[k] * __builtin_convertvector(b, ShrinkLanes);
    }
    std::memcpy(column + i, &acc, sizeof acc);
  }
  for (; i < n; ++i) {
    float acc = weight[0] * float(row[i]);
    for (std::uint32_t k = 1; k < count; ++k) acc += weight[k] * float(row[k * stride + i]);
    column[i] = acc;
  }
}

// Across one row of blended values, IN a pixel, into OUT bytes a pixel; TAPS 0 takes `taps` as it comes.
// A pixel is read as four floats, so a row of three-channel pixels needs one more value after it.
template <int IN, int OUT, int TAPS>
void blend_columns(const float* column, const std::uint32_t* first, const float* weight, std::uint32_t taps,
                   std::uint32_t out_width, std::uint8_t* __restrict out) {
  if constexpr (TAPS > 0) taps = TAPS;
  const ShrinkPixel top = {255.0f, 255.0f, 255.0f, 255.0f};
  for (std::uint32_t o = 0; o < out_width; ++o, out += OUT) {
    const float* p = column + std::size_t{first[o]} * IN;
    const float* w = weight + std::size_t{o} * taps;
    ShrinkPixel v;
    std::memcpy(&v, p, sizeof v);
    ShrinkPixel acc = w[0] * v;
    for (std::uint32_t k = 1; k < taps; ++k) {
      std::memcpy(&v, p + k * IN, sizeof v);
      acc += w[k] * v;
    }
    // Non-negative, so adding a half and truncating rounds to nearest.
    acc += 0.5f;
    acc = acc < top ? acc : top;
    const ShrinkPixelInt q = __builtin_convertvector(acc, ShrinkPixelInt);
    out[0] = std::uint8_t(q[0]);
    out[1] = std::uint8_t(q[1]);
    out[2] = std::uint8_t(q[2]);
    if constexpr (OUT == 4) out[3] = IN == 4 ? std::uint8_t(q[3]) : std::uint8_t{255};
  }
}

using BlendColumns = void (*)(const float*, const std::uint32_t*, const float*, std::uint32_t, std::uint32_t,
                              std::uint8_t*);

template <int IN, int OUT>
BlendColumns columns_for(std::uint32_t taps) {
  switch (taps) {
    case 1: return &blend_columns<IN, OUT, 1>;
    case 2: return &blend_columns<IN, OUT, 2>;
    case 3: return &blend_columns<IN, OUT, 3>;
    case 4: return &blend_columns<IN, OUT, 4>;
    default: return &blend_columns<IN, OUT, 0>;
  }
}

BlendColumns columns_for(int in_channels, int out_channels, std::uint32_t taps) {
  if (in_channels == 4) return out_channels == 4 ? columns_for<4, 4>(taps) : columns_for<4, 3>(taps);
  return out_channels == 4 ? columns_for<3, 4>(taps) : columns_for<3, 3>(taps);
}

}  // namespace

AreaShrink::Axis AreaShrink::axis(std::uint32_t from, std::uint32_t to) {
  Axis a{from, to, 0, std::vector<std::uint32_t>(to), {}};
  if (from == 0 || to == 0) return a;
  // In units of 1/to of a source pixel output pixel o spans [o·from, (o+1)·from) and source pixel x
  // spans [x·to, (x+1)·to): the overlaps are whole numbers.
  const auto span = [&](std::uint32_t o) {
    const std::uint64_t s = std::uint64_t{o} * from, e = s + from;
    return std::pair{std::uint32_t(s / to), std::uint32_t((e + to - 1) / to)};
  };
  for (std::uint32_t o = 0; o < to; ++o) {
    const auto [lo, hi] = span(o);
    a.taps = std::max(a.taps, hi - lo);
  }
  a.weight.assign(std::size_t{to} * a.taps, 0.0f);
  for (std::uint32_t o = 0; o < to; ++o) {
    const auto [lo, hi] = span(o);
    // Every output pixel reads `taps` source pixels; the last ones start early so as to stay inside.
    const std::uint32_t f = std::min(lo, from - a.taps);
    a.first[o] = f;
    const std::uint64_t s = std::uint64_t{o} * from, e = s + from;
    for (std::uint32_t x = lo; x < hi; ++x) {
      const std::uint64_t overlap = std::min(std::uint64_t{x + 1} * to, e) - std::max(std::uint64_t{x} * to, s);
      a.weight[std::size_t{o} * a.taps + (x - f)] = float(double(overlap) / double(from));
    }
  }
  return a;
}

AreaShrink::AreaShrink(std::uint32_t width, std::uint32_t height, std::uint32_t out_width, std::uint32_t out_height)
    : x_(axis(width, out_width)), y_(axis(height, out_height)) {}

void AreaShrink::rows(const std::uint8_t* src, int in_channels, std::uint32_t first, std::uint32_t last,
                      std::uint8_t* out, int out_channels) const {
  last = std::min(last, y_.to);
  if (first >= last || x_.to == 0 || x_.from == 0) return;
  const std::size_t n = std::size_t{x_.from} * in_channels, out_stride = std::size_t{x_.to} * out_channels;
  const BlendColumns across = columns_for(in_channels, out_channels, x_.taps);
  tbb::parallel_for(tbb::blocked_range<std::uint32_t>(first, last), [&](const tbb::blocked_range<std::uint32_t>& r) {
    // One row of blended values per thread, kept for the next picture; the value past the row is read
    // as a fourth channel and thrown away, and only ever holds a blended value or 0.
    thread_local std::vector<float> column;
    if (column.size() < n + 1) column.resize(n + 1, 0.0f);
    for (std::uint32_t oy = r.begin(); oy < r.end(); ++oy) {
      const float* w = y_.weight.data() + std::size_t{oy} * y_.taps;
      // The rows that count: past the ones an edge pixel's early start adds, up to its span's end.
      std::uint32_t k0 = 0, k1 = y_.taps;
      while (k0 < k1 && w[k0] == 0.0f) ++k0;
      while (k1 > k0 && w[k1 - 1] == 0.0f) --k1;
      blend_rows(src + std::size_t{y_.first[oy] + k0} * n, n, w + k0, k1 - k0, n, column.data());
      across(column.data(), x_.first.data(), x_.weight.data(), x_.taps, x_.to, out + (oy - first) * out_stride);
    }
  });
}

}  // namespace vyo_explorer::image_detail::texture
