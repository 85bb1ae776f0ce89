/*
 * Samples a template from one pyramid level through a grid map and prepares it for fast
 * correlation. The support cells are read first, and a single unreadable one rejects the template.
 * Each channel with enough contrast is then normalised and stored with its weights multiplied in,
 * beside its raw values. Last, the full square grid is read for the kept channels, where
 * unreadable cells are tolerated as NaN.
 */
#include <cmath>
#include <limits>

#include "orvane_core/patch/cluster_refine/kernels.hpp"
#include "orvane_core/patch/normal_refine/znorm.hpp"

namespace orvane_core::patch::cluster_refine {

namespace {

// Channel values of the bilinear reading at array coordinates (x, y), when its footprint lies inside.
bool read_u8(const ImageU8& image, double x, double y, float* out) {
  // NaN would pass the range test below, since its comparisons are all false, and converting it to
  // an integer is undefined.
  if (!std::isfinite(x) || !std::isfinite(y)) return false;
  const double fx0 = std::floor(x), fy0 = std::floor(y);
  // The right and lower neighbours must exist even when their weight is zero: at width 10, x = 8.9
  // is read but x = 9.0 is refused.
  if (fx0 < 0.0 || fy0 < 0.0 || fx0 + 1.0 >= image.width() || fy0 + 1.0 >= image.height()) return false;
  const std::size_t ix = static_cast<std::size_t>(fx0), iy = static_cast<std::size_t>(fy0);
  const float fx = static_cast<float>(x - fx0), fy = static_cast<float>(y - fy0);
  const float w00 = (1.0f - fx) * (1.0f - fy), w10 = fx * (1.0f - fy), w01 = (1.0f - fx) * fy, w11 = fx * fy;
  const std::size_t ch = image.channels(), stride = static_cast<std::size_t>(image.width()) * ch;
  const std::uint8_t* p = image.bytes().data() + iy * stride + ix * ch;
  for (std::size_t c = 0; c < ch; ++c)
    out[c] = w00 * p[c] + w10 * p[ch + c] + w01 * p[stride + c] + w11 * p[stride + ch + c];
  return true;
}

}  // namespace

std::optional<TemplateKernel> build_template(const ImageU8Pyramid& pyramid, const GridMap& m,
                                             const SupportTables& tables) {
  const ImageU8& image = pyramid[m.level];
  const std::size_t ch = image.channels(), n = tables.count;
  const std::size_t r = tables.resolution, cells = r * r;
  std::vector<float> values(ch * n);
  std::vector<float> px(ch);
  for (std::size_t j = 0; j < n; ++j) {
    const double col = tables.columns[j], row = tables.rows[j];
    // Half a texel is taken off because the map places texel centres at half-integers, while
    // read_u8 counts from array index 0.
    const double x = m.a00 * col + m.a01 * row + m.ox - 0.5;
    const double y = m.a10 * col + m.a11 * row + m.oy - 0.5;
    if (!read_u8(image, x, y, px.data())) return std::nullopt;
    for (std::size_t c = 0; c < ch; ++c) values[c * n + j] = px[c];
  }
  TemplateKernel t;
  std::vector<float> z(n);
  for (std::size_t c = 0; c < ch; ++c) {
    const std::span<const float> xs(values.data() + c * n, n);
    const auto [s1, s2] = normal_refine::weighted_moments(xs, tables.weights64, n);
    // This is the weighted sum of squared deviations, not divided by the weight. A nearly flat
    // channel is dropped, as scaling by 1/√var would blow up its noise.
    const double var = s2 - s1 * (s1 / tables.total_weight);
    if (var < 1e-6) continue;
    const float mean = static_cast<float>(s1 / tables.total_weight);
    const float inv = static_cast<float>(1.0 / std::sqrt(var));
    normal_refine::znorm_write(xs, tables.sqrt_weights, z, mean, inv);
    t.kept_channels.push_back(static_cast<std::uint32_t>(c));
    const std::size_t base = t.weighted_values.size();
    // The tail past n stays zero, so a scorer that runs over the padded length adds nothing to its
    // product there.
    t.weighted_values.resize(base + tables.padded_count, 0.0f);
    double sum = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      const float tj = tables.sqrt_weights[j] * z[j];
      t.weighted_values[base + j] = tj;
      sum += tj;
    }
    // Keeping the sum lets a scorer remove the sample mean after its loop: Σt(v − mean) = Σtv −
    // mean·Σt.
    t.channel_sums.push_back(sum);
    t.raw_values.insert(t.raw_values.end(), xs.begin(), xs.end());
  }
  t.kept_count = t.kept_channels.size();
  if (t.kept_count == 0) return std::nullopt;
  t.raw_grid.assign(t.kept_count * cells, std::numeric_limits<float>::quiet_NaN());
  for (std::size_t k = 0; k < cells; ++k) {
    const double col = static_cast<double>(k % r), row = static_cast<double>(k / r);
    const double x = m.a00 * col + m.a01 * row + m.ox - 0.5;
    const double y = m.a10 * col + m.a11 * row + m.oy - 0.5;
    if (!read_u8(image, x, y, px.data())) continue;
    for (std::size_t i = 0; i < t.kept_count; ++i) t.raw_grid[i * cells + k] = px[t.kept_channels[i]];
  }
  return t;
}

}  // namespace orvane_core::patch::cluster_refine
