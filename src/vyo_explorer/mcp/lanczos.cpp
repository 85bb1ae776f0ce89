/*
 * Resizes a picture in two one-dimensional passes, first along the rows and then along the
 * columns. make_taps works out beforehand, for each output position, which source samples count
 * and by how much; resize_rgba applies one such table per axis. Values stay in floats between the
 * passes and to_byte rounds them only at the end, so overshoot from the first pass is not cut off
 * early.
 */
#include "vyo_explorer/mcp/lanczos.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace vyo_explorer::mcp::lanczos {

namespace {

constexpr double LOBES = 3.0;

double lanczos3(double x) {
  x = std::fabs(x);
  // At zero the formula below would be 0/0; its limit is 1.
  if (x < 1e-12) return 1.0;
  if (x >= LOBES) return 0.0;
  const double px = std::numbers::pi * x;
  return LOBES * std::sin(px) * std::sin(px / LOBES) / (px * px);
}

// For every output sample, the first source sample it reads and its normalised weights.
struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<float> weights;  // `width` per output sample, zero-padded
  std::uint32_t width = 0;
};

Taps make_taps(std::uint32_t in, std::uint32_t out) {
  const double scale = double(out) / double(in);
  const double stretch = std::max(1.0, 1.0 / scale);  // widen the kernel when shrinking
  const double support = LOBES * stretch;
  Taps t;
  // Room for the widest window: shrinking 400 to 100 gives stretch 4, support 12 and 25 taps,
  // while enlarging keeps stretch 1 and 7 taps.
  t.width = std::uint32_t(std::ceil(support) * 2 + 1);
  t.first.resize(out);
  t.weights.assign(std::size_t(out) * t.width, 0.0f);
  std::vector<double> w(t.width);
  for (std::uint32_t i = 0; i < out; ++i) {
    const double centre = (i + 0.5) / scale;
    // The window runs from lo up to, but not including, hi, cut to the picture. For 400 to 100,
    // output 50 is centred at 202 and reads 190 up to 214; output 0 is centred at 2 and reads 0 up
    // to 14.
    const std::int64_t lo = std::max<std::int64_t>(0, std::int64_t(std::floor(centre - support + 0.5)));
    const std::int64_t hi = std::min<std::int64_t>(in, std::int64_t(std::floor(centre + support + 0.5)));
    const std::uint32_t n = std::uint32_t(std::min<std::int64_t>(hi - lo, t.width));
    double sum = 0.0;
    for (std::uint32_t k = 0; k < n; ++k) {
      w[k] = lanczos3((double(lo + k) + 0.5 - centre) / stretch);
      sum += w[k];
    }
    t.first[i] = std::uint32_t(lo);
    // Dividing by the sum makes the weights add up to 1, so a flat colour keeps its value even
    // where the window is cut at an edge.
    for (std::uint32_t k = 0; k < n; ++k) t.weights[std::size_t(i) * t.width + k] = float(sum != 0.0 ? w[k] / sum : 0.0);
  }
  return t;
}

// The kernel's negative lobes can push a sum below 0 or above 255. The clamp must come before the
// cast, which is undefined for a float outside the byte range.
std::uint8_t to_byte(float v) { return std::uint8_t(std::clamp(v + 0.5f, 0.0f, 255.0f)); }

}  // namespace

std::vector<std::uint8_t> resize_rgba(std::span<const std::uint8_t> src, std::uint32_t sw, std::uint32_t sh,
                                      std::uint32_t dw, std::uint32_t dh) {
  const Taps tx = make_taps(sw, dw), ty = make_taps(sh, dh);
  // Horizontal pass into floats: sh rows of dw pixels, one pixel's four channels as one vector.
  typedef float Pixel4 __attribute__((vector_size(16)));
  std::vector<float> mid(std::size_t(sh) * dw * 4);
  std::vector<Pixel4> line(sw);
  for (std::uint32_t y = 0; y < sh; ++y) {
    const std::uint8_t* row = src.data() + std::size_t(y) * sw * 4;
    for (std::uint32_t x = 0; x < sw; ++x) {
      line[x] = Pixel4{float(row[4 * x]), float(row[4 * x + 1]), float(row[4 * x + 2]), float(row[4 * x + 3])};
    }
    float* out = mid.data() + std::size_t(y) * dw * 4;
    for (std::uint32_t x = 0; x < dw; ++x) {
      const float* w = tx.weights.data() + std::size_t(x) * tx.width;
      const Pixel4* p = line.data() + tx.first[x];
      // Near the right edge a full window would run past the row. The taps dropped here are zero
      // padding: output 99 of 400 to 100 starts at 386 and keeps 14 of 25.
      const std::uint32_t n = std::min(tx.width, sw - tx.first[x]);
      Pixel4 acc{0, 0, 0, 0};
      for (std::uint32_t k = 0; k < n; ++k) acc += w[k] * p[k];
      std::memcpy(out + 4 * x, &acc, sizeof acc);
    }
  }
  // Vertical pass: each output row is a weighted sum of whole rows, which vectorises.
  std::vector<std::uint8_t> dst(std::size_t(dw) * dh * 4);
  std::vector<float> acc(std::size_t(dw) * 4);
  for (std::uint32_t y = 0; y < dh; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* w = ty.weights.data() + std::size_t(y) * ty.width;
    const std::uint32_t n = std::min(ty.width, sh - ty.first[y]);
    for (std::uint32_t k = 0; k < n; ++k) {
      const float wk = w[k];
      // Skips the zero padding, which would otherwise cost a pass over a whole row for nothing.
      if (wk == 0.0f) continue;
      const float* row = mid.data() + std::size_t(ty.first[y] + k) * dw * 4;
      for (std::size_t i = 0; i < acc.size(); ++i) acc[i] += wk * row[i];
    }
    std::uint8_t* out = dst.data() + std::size_t(y) * dw * 4;
    for (std::size_t i = 0; i < acc.size(); ++i) out[i] = to_byte(acc[i]);
  }
  return dst;
}

}  // namespace vyo_explorer::mcp::lanczos
