#include "orvane_core/patch/normal_refine/view_stack.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "orvane_core/camera/mip_render.hpp"
#include "orvane_core/camera/remap.hpp"
#include "orvane_core/camera/warp_map.hpp"
#include "orvane_core/patch/normal_refine/prof.hpp"
#include "orvane_core/patch/normal_refine/znorm.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/checked_size.hpp"

namespace orvane_core::patch::normal_refine {

using camera::warp_map::WarpMap;
using orvane_core_base::numeric::checked_mul;

namespace {

constexpr std::uint32_t kMaxAnisotropy = 16;

const ImageU8& level0(const ProjectedImage& view) {
  ORVANE_CHECK(view.pyramid.size() > 0, "patch view: the pyramid has no level");
  return view.pyramid[0];
}

std::optional<Keypoint> keypoint_of(ViewKeypoints keypoints, std::size_t view, std::size_t view_count) {
  if (!keypoints) return std::nullopt;
  ORVANE_CHECK(keypoints->size() >= view_count, "patch view stack: fewer keypoints than views");
  return (*keypoints)[view];
}

WarpMap warp_of(const OrientedPatch& patch, const ProjectedImage& view, std::uint32_t resolution,
                const std::optional<Keypoint>& keypoint) {
  const OrientedPatch p = view_render_patch(patch, view, keypoint);
  return prof::WARP.time(
      [&] { return WarpMap::from_patch(p, view.camera, view.cam_from_world, resolution); });
}

ImageU8 sample(const ProjectedImage& view, WarpMap& map, Sampler sampler) {
  if (sampler == Sampler::BilinearMip && camera::mip_render::usable(map)) {
    // One pass without the rest of the decomposition: the same bytes as the remapper.
    const std::uint32_t w = map.width(), h = map.height(), c = level0(view).channels();
    thread_local std::vector<std::uint8_t> levels;
    prof::SVD.time([&] {
      levels.resize(std::size_t{w} * h);
      camera::mip_render::levels_into(map, view.pyramid.size(), levels);
    });
    return prof::REMAP.time([&] {
      std::vector<std::uint8_t> bytes(std::size_t{w} * h * c, 0);
      camera::mip_render::count_remap(map, camera::mip_render::sample_into(view.pyramid, map, levels, bytes), c);
      return ImageU8(w, h, c, std::move(bytes));
    });
  }
  if (sampler != Sampler::Bilinear) prof::SVD.time([&] { map.compute_svd(); });
  return prof::REMAP.time([&] {
    switch (sampler) {
      case Sampler::Bilinear:
        return camera::remap::remap_bilinear(level0(view), map);
      case Sampler::BilinearMip:
        return camera::remap::remap_bilinear_mip(view.pyramid, map);
      case Sampler::Anisotropic:
        return camera::remap::remap_aniso_with_pyramid(view.pyramid, map, kMaxAnisotropy);
    }
    ::orvane::contract_violation("patch view stack: unknown sampler code");
  });
}

bool sees_all(std::span<const float> xy, std::span<const std::size_t> cells) {
  for (std::size_t c : cells) {
    ORVANE_CHECK(c < xy.size() / 2, "patch view stack: a context cell lies beyond the grid");
    if (std::isnan(xy[2 * c])) return false;
  }
  return true;
}

// Byte c of cell `cell` of an n × n tile, as f32.
float tile_sample(const ImageU8& tile, std::size_t cell, std::size_t n, std::size_t c) {
  const std::size_t row = cell / n, col = cell % n;
  return static_cast<float>(tile.bytes()[(row * tile.width() + col) * tile.channels() + c]);
}

// Tiles and masks come in pairs, each covering the n × n grid with at least `channels` channels; a stack
// assembled by hand that breaks this is a contract break rather than a read past a tile.
void check_shape(const PatchViewStack& s, std::size_t n) {
  ORVANE_CHECK(s.masks.size() == s.tiles.size(), "patch view stack: one mask per tile");
  for (std::size_t k = 0; k < s.tiles.size(); ++k)
    ORVANE_CHECK(s.masks[k].size() >= n * n && s.tiles[k].width() >= n && s.tiles[k].height() >= n &&
                     s.tiles[k].channels() >= s.channels,
                 "patch view stack: a tile or mask does not cover the grid");
}

std::uint8_t to_byte(double v) {
  const double r = std::round(v);  // halves away from zero
  return static_cast<std::uint8_t>(std::clamp(r, 0.0, 255.0));
}

}  // namespace

PatchViewStack PatchViewStack::render(const OrientedPatch& patch, std::span<const ProjectedImage> views,
                                      std::span<const std::size_t> indexes, std::uint32_t resolution,
                                      Sampler sampler, ViewKeypoints keypoints) {
  prof::count(prof::N_RENDER, indexes.size());
  PatchViewStack stack;
  stack.resolution = resolution;
  for (std::size_t i : indexes)
    ORVANE_CHECK(i < views.size(), "patch view stack: a view index lies beyond the views");
  if (!indexes.empty()) {
    std::size_t c = std::numeric_limits<std::size_t>::max();
    for (std::size_t i : indexes) c = std::min<std::size_t>(c, level0(views[i]).channels());
    stack.channels = c;
  }
  stack.tiles.reserve(indexes.size());
  stack.masks.reserve(indexes.size());
  for (std::size_t i : indexes) {
    WarpMap map = warp_of(patch, views[i], resolution, keypoint_of(keypoints, i, views.size()));
    const std::span<const float> xy = map.coordinates();
    std::vector<bool> mask(xy.size() / 2);
    for (std::size_t k = 0; k < mask.size(); ++k) mask[k] = !std::isnan(xy[2 * k]);
    stack.tiles.push_back(sample(views[i], map, sampler));
    stack.masks.push_back(std::move(mask));
  }
  return stack;
}

std::optional<PhiWithWeights> PatchViewStack::score(const LevelContext& context,
                                                    const NormalRefineParams& params,
                                                    std::optional<std::span<const double>> prior) const {
  if (tiles.empty() || channels == 0) return std::nullopt;
  const std::size_t n = std::max<std::uint32_t>(resolution, 1);
  check_shape(*this, n);
  ORVANE_CHECK(context.weights.size() >= context.cells.size(),
               "patch view stack: fewer context weights than cells");
  for (std::size_t c : context.cells)
    ORVANE_CHECK(c < n * n, "patch view stack: a context cell lies beyond the grid");
  for (const auto& mask : masks)
    for (std::size_t c : context.cells)
      if (!mask[c]) {
        prof::count(prof::N_REJECT);
        return std::nullopt;
      }
  const std::size_t v = tiles.size(), cells = context.cells.size();
  std::vector<float> stack = prof::ZNORM.time([&] {
    std::vector<float> out(
        checked_mul(checked_mul(v, channels, "patch view stack"), cells, "patch view stack"));
    for (std::size_t t = 0; t < v; ++t)
      for (std::size_t c = 0; c < channels; ++c)
        for (std::size_t k = 0; k < cells; ++k)
          out[(t * channels + c) * cells + k] = tile_sample(tiles[t], context.cells[k], n, c);
    return out;
  });
  const std::span<const double> weights(context.weights.data(), cells);
  double total = 0.0;
  for (double w : weights) total += w;
  if (!(total > 0.0)) return std::nullopt;
  std::vector<float> sqrt_weights(cells);
  for (std::size_t k = 0; k < cells; ++k) sqrt_weights[k] = static_cast<float>(std::sqrt(weights[k]));
  std::vector<float> normalised;
  const std::optional<std::size_t> kept = prof::ZNORM.time(
      [&] { return znormalize_into(stack, v, channels, cells, weights, total, sqrt_weights, normalised); });
  if (!kept) return std::nullopt;
  return prof::CONSENSUS.time([&] {
    ConsensusScratch scratch;
    return consensus_phi_with_weights(normalised, v, *kept, cells, params.objective == Objective::Robust,
                                      params.robust_iters, prior, scratch);
  });
}

std::vector<std::uint8_t> PatchViewStack::fuse(std::span<const double> weights, double sigma) const {
  const std::size_t n = std::max<std::uint32_t>(resolution, 1);
  check_shape(*this, n);
  std::vector<std::uint8_t> out(checked_mul(checked_mul(n, n, "fuse"), 4, "fuse"), 0);
  const double denom = (sigma + sigma) * sigma;
  // The tiles that take part (a positive weight), each with its weight, bytes and layout: looked up once,
  // not per cell. They are visited in tile order, so every sum adds the same terms in the same order.
  struct Source {
    double g;
    const std::vector<bool>* mask;
    const std::uint8_t* bytes;
    std::size_t row_bytes, ch;
  };
  std::vector<Source> sources;
  sources.reserve(tiles.size());
  for (std::size_t k = 0; k < tiles.size(); ++k) {
    const double g = k < weights.size() ? weights[k] : 1.0;
    if (g <= 0.0) continue;
    const ImageU8& tile = tiles[k];
    sources.push_back({g, &masks[k], tile.bytes().data(), tile.width() * tile.channels(), tile.channels()});
  }
  for (std::size_t row = 0, i = 0; row < n; ++row) {
    for (std::size_t col = 0; col < n; ++col, ++i) {
      std::size_t count = 0;
      double sum_g = 0.0;
      // Each sum in its own register; every one adds the same terms in tile order.
      double s0 = 0.0, s1 = 0.0, s2 = 0.0, q0 = 0.0, q1 = 0.0, q2 = 0.0;
      for (const Source& src : sources) {
        if (!(*src.mask)[i]) continue;
        double c0 = 0.0, c1 = 0.0, c2 = 0.0;
        const std::uint8_t* px = src.bytes + row * src.row_bytes + col * src.ch;
        if (src.ch >= 3) {
          c0 = static_cast<double>(px[0]);
          c1 = static_cast<double>(px[1]);
          c2 = static_cast<double>(px[2]);
        } else if (src.ch > 0) {
          c0 = c1 = c2 = static_cast<double>(px[0]);
        }
        ++count;
        const double g = src.g;
        sum_g += g;
        s0 += g * c0;
        q0 += g * (c0 * c0);
        s1 += g * c1;
        q1 += g * (c1 * c1);
        s2 += g * c2;
        q2 += g * (c2 * c2);
      }
      if (count == 0 || sum_g <= 0.0) continue;
      const double sum[3] = {s0, s1, s2}, sum_sq[3] = {q0, q1, q2};
      double mean[3], var[3];
      for (int b = 0; b < 3; ++b) {
        mean[b] = sum[b] / sum_g;
        var[b] = std::max(sum_sq[b] / sum_g - mean[b] * mean[b], 0.0);
      }
      const double s = std::sqrt((var[2] + (var[0] + var[1])) / 3.0);
      const double alpha = 255.0 * std::exp(-s * s / denom) * (1.0 - 1.0 / static_cast<double>(count));
      for (int b = 0; b < 3; ++b) out[4 * i + b] = to_byte(mean[b]);
      out[4 * i + 3] = to_byte(alpha);
    }
  }
  return out;
}

std::optional<std::pair<std::vector<float>, std::size_t>> normalized_stack(
    const OrientedPatch& patch, const LevelContext& context, std::span<const ProjectedImage> views,
    std::uint32_t resolution, Sampler sampler, ViewKeypoints keypoints) {
  const std::size_t v = context.views.size();
  if (v == 0) return std::nullopt;
  for (std::size_t t : context.views)
    ORVANE_CHECK(t < views.size(), "patch view stack: a view index lies beyond the views");
  std::size_t c = std::numeric_limits<std::size_t>::max();
  for (std::size_t t : context.views) c = std::min<std::size_t>(c, level0(views[t]).channels());
  if (c == 0) return std::nullopt;
  prof::count(prof::N_RENDER, v);
  const std::size_t n = std::max<std::uint32_t>(resolution, 1);
  const std::size_t cells = context.cells.size();
  std::vector<float> stack(checked_mul(checked_mul(v, c, "normalized_stack"), cells, "normalized_stack"));
  for (std::size_t o = 0; o < v; ++o) {
    const std::size_t t = context.views[o];
    WarpMap map = warp_of(patch, views[t], resolution, keypoint_of(keypoints, t, views.size()));
    if (!sees_all(map.coordinates(), context.cells)) {
      prof::count(prof::N_REJECT);
      return std::nullopt;
    }
    const ImageU8 tile = sample(views[t], map, sampler);
    prof::ZNORM.time([&] {
      for (std::size_t ch = 0; ch < c; ++ch)
        for (std::size_t k = 0; k < cells; ++k)
          stack[(o * c + ch) * cells + k] = tile_sample(tile, context.cells[k], n, ch);
    });
  }
  return std::pair{std::move(stack), c};
}

}  // namespace orvane_core::patch::normal_refine
