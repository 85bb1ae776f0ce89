/*
 * Renders an oriented patch into several views as small tiles, then scores how well the tiles
 * agree or blends them into one RGBA bitmap. A view first becomes a warp map: NaN coordinates mark
 * the cells without a pixel, and sample() turns the map into a tile. render() stores tiles and
 * masks; score() gathers them at the context's cells, normalises and passes them to the consensus,
 * while fuse() averages them cell by cell. normalized_stack() gathers without keeping tiles and
 * stops at the first view that misses a cell. Between calls this code keeps nothing beyond
 * profiling figures and a per-thread scratch buffer.
 */
#include "orvane_core/patch/normal_refine/view_stack.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "orvane_core/camera/mip_render.hpp"
#include "orvane_core/camera/remap.hpp"
#include "orvane_core/camera/warp_map.hpp"
#include "orvane_core/patch/normal_refine/prof.hpp"
#include "orvane_core/patch/normal_refine/znorm.hpp"
#include "orvane_core_base/numeric/avx2_fma.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/checked_size.hpp"

namespace orvane_core::patch::normal_refine {

using camera::warp_map::WarpMap;
using orvane_core_base::numeric::checked_mul;
using orvane_core_base::numeric::use_avx2_fma;

namespace {

constexpr std::uint32_t kMaxAnisotropy = 16;

// The result is a reference into the view's pyramid and must not outlive it.
const ImageU8& level0(const ProjectedImage& view) {
  ORVANE_CHECK(view.pyramid.size() > 0, "patch view: the pyramid has no level");
  return view.pyramid[0];
}

// No list and an empty entry both give none. The length is compared with the whole view count, not
// with `view`, so a short list fails even when the entry asked for exists.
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

// The map is taken by mutable reference because the paths that need the decomposition compute it
// in place before remapping.
ImageU8 sample(const ProjectedImage& view, WarpMap& map, Sampler sampler) {
  if (sampler == Sampler::BilinearMip && camera::mip_render::usable(map)) {
    // One pass without the rest of the decomposition: the same bytes as the remapper.
    const std::uint32_t w = map.width(), h = map.height(), c = level0(view).channels();
    // One buffer per thread: repeated calls reuse its capacity, and parallel renders do not share
    // it.
    thread_local std::vector<std::uint8_t> levels;
    prof::SVD.time([&] {
      levels.resize(std::size_t{w} * h);
      camera::mip_render::levels_into(map, view.pyramid.size(), levels);
    });
    return prof::REMAP.time([&] {
      // The widening to size_t comes first, so the product is not formed in 32 bits. Bytes that
      // the sampler leaves unwritten stay 0.
      std::vector<std::uint8_t> bytes(std::size_t{w} * h * c, 0);
      // sample_into runs while the arguments are evaluated, so `bytes` is filled before the move
      // on the next line.
      camera::mip_render::count_remap(map, camera::mip_render::sample_into(view.pyramid, map, levels, bytes), c);
      return ImageU8(w, h, c, std::move(bytes));
    });
  }
  // Plain bilinear reads level 0 alone and skips this cost; the other two samplers get the
  // decomposition before their remap.
  if (sampler != Sampler::Bilinear) prof::SVD.time([&] { map.compute_svd(); });
  return prof::REMAP.time([&] {
    // There is no default case: a value outside the enum falls through to the contract violation
    // below instead of returning nothing.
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

// Coordinates are interleaved x, y pairs, so cell 5 is read at xy[10]. The NaN test on x alone
// matches how render() builds its masks. An empty cell list counts as seen.
bool sees_all(std::span<const float> xy, std::span<const std::size_t> cells) {
  for (std::size_t c : cells) {
    ORVANE_CHECK(c < xy.size() / 2, "patch view stack: a context cell lies beyond the grid");
    if (std::isnan(xy[2 * c])) return false;
  }
  return true;
}

// Byte c of cell `cell` of an n × n tile, as f32.
float tile_sample(const ImageU8& tile, std::size_t cell, std::size_t n, std::size_t c) {
  // The cell number counts in the n-wide grid while the byte offset uses the tile's own width, so
  // a wider tile is still read correctly. For n = 24, cell 300 is row 12, column 12; in a 24-wide
  // tile of 3 channels its channel 1 is byte 300 · 3 + 1 = 901.
  const std::size_t row = cell / n, col = cell % n;
  return static_cast<float>(tile.bytes()[(row * tile.width() + col) * tile.channels() + c]);
}

// Tiles and masks come in pairs, each covering the n × n grid with at least `channels` channels; a stack
// assembled by hand that breaks this is a contract break rather than a read past a tile.
void check_stack_shape(const PatchViewStack& s, std::size_t n) {
  // Must come before the loop, which indexes masks by tile number.
  ORVANE_CHECK(s.masks.size() == s.tiles.size(), "patch view stack: one mask per tile");
  for (std::size_t k = 0; k < s.tiles.size(); ++k)
    ORVANE_CHECK(s.masks[k].size() >= n * n && s.tiles[k].width() >= n && s.tiles[k].height() >= n &&
                     s.tiles[k].channels() >= s.channels,
                 "patch view stack: a tile or mask does not cover the grid");
}

// The clamp precedes the cast because converting an out-of-range double to a byte is undefined.
// 127.5 gives 128, 255.4 gives 255 and -0.7 gives 0.
std::uint8_t to_byte(double v) {
  const double r = std::round(v);  // halves away from zero
  return static_cast<std::uint8_t>(std::clamp(r, 0.0, 255.0));
}

}  // namespace

// Checks the indexes first, settles the common channel count, then builds a map, a mask and a tile
// per index. A repeated index is rendered again as its own tile. With no indexes the stack keeps 0
// channels, which score() answers with none.
PatchViewStack PatchViewStack::render(const OrientedPatch& patch, std::span<const ProjectedImage> views,
                                      std::span<const std::size_t> indexes, std::uint32_t resolution,
                                      Sampler sampler, ViewKeypoints keypoints) {
  prof::count(prof::N_RENDER, indexes.size());
  PatchViewStack stack;
  stack.resolution = resolution;
  for (std::size_t i : indexes)
    ORVANE_CHECK(i < views.size(), "patch view stack: a view index lies beyond the views");
  if (!indexes.empty()) {
    // The starting maximum cannot leak into the stack, since this branch runs with at least one
    // index.
    std::size_t c = std::numeric_limits<std::size_t>::max();
    for (std::size_t i : indexes) c = std::min<std::size_t>(c, level0(views[i]).channels());
    stack.channels = c;
  }
  stack.tiles.reserve(indexes.size());
  stack.masks.reserve(indexes.size());
  for (std::size_t i : indexes) {
    WarpMap map = warp_of(patch, views[i], resolution, keypoint_of(keypoints, i, views.size()));
    const std::span<const float> xy = map.coordinates();
    // Two floats per cell, hence half the length. The mask is copied out of the map, which dies at
    // the end of this iteration.
    std::vector<bool> mask(xy.size() / 2);
    for (std::size_t k = 0; k < mask.size(); ++k) mask[k] = !std::isnan(xy[2 * k]);
    stack.tiles.push_back(sample(views[i], map, sampler));
    stack.masks.push_back(std::move(mask));
  }
  return stack;
}

// Rejects unusable input in rising order of cost, gathers the samples, normalises them and hands
// the survivors to the consensus. Shape and index checks throw, whereas a missed cell or a zero
// total weight returns none.
std::optional<PhiWithWeights> PatchViewStack::score(const LevelContext& context,
                                                    const NormalRefineParams& params,
                                                    std::optional<std::span<const double>> prior) const {
  if (tiles.empty() || channels == 0) return std::nullopt;
  // Resolution 0 stands for the 1 × 1 grid, so the side is raised to 1 to match the tiles.
  const std::size_t n = std::max<std::uint32_t>(resolution, 1);
  check_stack_shape(*this, n);
  ORVANE_CHECK(context.weights.size() >= context.cells.size(),
               "patch view stack: fewer context weights than cells");
  // The mask reads below are unchecked, so the cells have to be validated first.
  for (std::size_t c : context.cells)
    ORVANE_CHECK(c < n * n, "patch view stack: a context cell lies beyond the grid");
  // One missed cell in one tile refuses the whole stack, so the consensus compares the same cells
  // in every tile. The rejection is counted once, as the search ends there.
  for (const auto& mask : masks)
    for (std::size_t c : context.cells)
      if (!mask[c]) {
        prof::count(prof::N_REJECT);
        return std::nullopt;
      }
  const std::size_t v = tiles.size(), cells = context.cells.size();
  std::vector<float> stack = prof::ZNORM.time([&] {
    // Laid out [tile][channel][cell]. With 3 channels and 300 cells, tile 1, channel 2 starts at
    // (1 · 3 + 2) · 300 = 1500.
    std::vector<float> out(
        checked_mul(checked_mul(v, channels, "patch view stack"), cells, "patch view stack"));
    for (std::size_t t = 0; t < v; ++t)
      for (std::size_t c = 0; c < channels; ++c)
        for (std::size_t k = 0; k < cells; ++k)
          out[(t * channels + c) * cells + k] = tile_sample(tiles[t], context.cells[k], n, c);
    return out;
  });
  // Weights beyond the cell count are cut off here, so the total below covers just the cells in
  // use.
  const std::span<const double> weights(context.weights.data(), cells);
  double total = 0.0;
  for (double w : weights) total += w;
  // Written as a negation so that a NaN total is refused too. An empty cell list ends here as
  // well, with a total of 0.
  if (!(total > 0.0)) return std::nullopt;
  std::vector<float> sqrt_weights(cells);
  // Two samples each scaled by √w multiply to a product that carries w: a weight of 0.25 gives
  // factors 0.5 and 0.5.
  for (std::size_t k = 0; k < cells; ++k) sqrt_weights[k] = static_cast<float>(std::sqrt(weights[k]));
  std::vector<float> normalised;
  // The count that comes back may be below `channels`, so the consensus must be given *kept to
  // read `normalised` with the right layout.
  const std::optional<std::size_t> kept = prof::ZNORM.time(
      [&] { return znormalize_into(stack, v, channels, cells, weights, total, sqrt_weights, normalised); });
  if (!kept) return std::nullopt;
  return prof::CONSENSUS.time([&] {
    // Local to the call, so concurrent calls to this const method share no scratch memory.
    ConsensusScratch scratch;
    return consensus_phi_with_weights(normalised, v, *kept, cells, params.objective == Objective::Robust,
                                      params.robust_iters, prior, scratch);
  });
}

namespace {

// A tile that takes part in a fusion (a positive weight), with its weight, bytes and layout.
struct FuseSource {
  double g;
  // Borrowed from the stack, like `bytes`: both hold for as long as the tiles and masks stay
  // unchanged.
  const std::vector<bool>* mask;
  const std::uint8_t* bytes;
  // The row stride comes from the tile's own width, which may exceed the grid side.
  std::size_t row_bytes, ch;
};

// The per-cell sums of a fusion: the count, the weight, and per channel Σ g·c and Σ g·c².
struct FuseSums {
  // Counts tiles regardless of weight, since alpha depends on how many views agree.
  std::size_t count = 0;
  double sum_g = 0.0, s[3] = {0.0, 0.0, 0.0}, q[3] = {0.0, 0.0, 0.0};
};

// `i` is row · n + col and indexes the mask, while row and col go through the tile's own stride to
// reach the pixel.
FuseSums fuse_cell(std::span<const FuseSource> sources, std::size_t row, std::size_t col, std::size_t i) {
  FuseSums out;
  // Each sum in its own register; every one adds the same terms in tile order.
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, q0 = 0.0, q1 = 0.0, q2 = 0.0, sum_g = 0.0;
  for (const FuseSource& src : sources) {
    if (!(*src.mask)[i]) continue;
    double c0 = 0.0, c1 = 0.0, c2 = 0.0;
    const std::uint8_t* px = src.bytes + row * src.row_bytes + col * src.ch;
    // With three or more channels the first three are the colour and a fourth is ignored. One or
    // two channels spread the first as grey.
    if (src.ch >= 3) {
      c0 = static_cast<double>(px[0]);
      c1 = static_cast<double>(px[1]);
      c2 = static_cast<double>(px[2]);
    } else if (src.ch > 0) {
      c0 = c1 = c2 = static_cast<double>(px[0]);
    }
    ++out.count;
    const double g = src.g;
    sum_g += g;
    s0 += g * c0;
    // Keep the grouping g · (c · c) as in fuse_cells_avx2; another grouping can round differently
    // and break the equality of the two paths.
    q0 += g * (c0 * c0);
    s1 += g * c1;
    q1 += g * (c1 * c1);
    s2 += g * c2;
    q2 += g * (c2 * c2);
  }
  out.sum_g = sum_g;
  out.s[0] = s0, out.s[1] = s1, out.s[2] = s2;
  out.q[0] = q0, out.q[1] = q1, out.q[2] = q2;
  return out;
}

// Copies the bytes because p need not be aligned for an int.
int load_u32(const std::uint8_t* p) {
  int v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Whether fuse_cells_avx2 reads every source: four pixels of 1, 2, 3 or 4 channels fit one 16-byte row.
bool fuse_vectorizable(std::span<const FuseSource> sources) {
  // One tile with another channel count sends the whole fusion down the scalar path. No sources at
  // all counts as vectorizable, and the sums then stay zero.
  for (const FuseSource& src : sources)
    if (src.ch == 0 || src.ch > 4) return false;
  return true;
}

// The sums of four neighbouring cells of one row, a cell per lane. A source that misses a cell leaves that
// lane's sums as they were (a blend, not an added zero), and the products are multiply then add as on the
// scalar path, so every lane holds the bits fuse_cell gives.
__attribute__((target("avx2"))) void fuse_cells_avx2(std::span<const FuseSource> sources, std::size_t row,
                                                     std::size_t col, std::size_t i, FuseSums* out) {
  __m256d count = _mm256_setzero_pd(), sum_g = count, s0 = count, s1 = count, s2 = count, q0 = count,
          q1 = count, q2 = count;
  const __m256d one = _mm256_set1_pd(1.0);
  for (const FuseSource& src : sources) {
    const std::vector<bool>& mask = *src.mask;
    // These four entries must lie in one row, which the caller ensures with col + 4 <= n.
    const bool m0 = mask[i], m1 = mask[i + 1], m2 = mask[i + 2], m3 = mask[i + 3];
    if (!(m0 | m1 | m2 | m3)) continue;
    // Negating a true bool gives -1, all bits set, and blendv selects by the sign bit. The
    // arguments run from the highest lane down, so m3 comes first.
    const __m256d seen = _mm256_castsi256_pd(_mm256_set_epi64x(-static_cast<long long>(m3),
                                                               -static_cast<long long>(m2),
                                                               -static_cast<long long>(m1),
                                                               -static_cast<long long>(m0)));
    const std::uint8_t* px = src.bytes + row * src.row_bytes + col * src.ch;
    // Exactly the 4·ch bytes of the four pixels, so that no read passes the tile's end.
    __m128i bytes;
    // Three channels need 12 bytes: 8 from the first load and 4 placed in the third 32-bit slot.
    switch (src.ch) {
      case 4: bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px)); break;
      case 3: bytes = _mm_insert_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(px)),
                                       load_u32(px + 8), 2); break;
      case 2: bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(px)); break;
      default: bytes = _mm_cvtsi32_si128(load_u32(px)); break;
    }
    // Channel b of pixel j to byte 4·b + j; one or two channels repeat the first as grey.
    const char c = static_cast<char>(src.ch), k = static_cast<char>(src.ch >= 3 ? 1 : 0);
    const __m128i pick = _mm_setr_epi8(0, c, 2 * c, 3 * c, k, c + k, 2 * c + k, 3 * c + k, 2 * k, c + 2 * k,
                                       2 * c + 2 * k, 3 * c + 2 * k, -1, -1, -1, -1);
    const __m128i lanes = _mm_shuffle_epi8(bytes, pick);
    // The conversion takes the low four bytes, so shifts by 4 and 8 bring the next channels down.
    // Byte values are exact as doubles.
    const __m256d c0 = _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(lanes));
    const __m256d c1 = _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_srli_si128(lanes, 4)));
    const __m256d c2 = _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_srli_si128(lanes, 8)));
    const __m256d g = _mm256_set1_pd(src.g);
    // The count is kept as a double so that the same lane mask can blend it; it turns back into an
    // integer at the end.
    count = _mm256_blendv_pd(count, _mm256_add_pd(count, one), seen);
    sum_g = _mm256_blendv_pd(sum_g, _mm256_add_pd(sum_g, g), seen);
    s0 = _mm256_blendv_pd(s0, _mm256_add_pd(s0, _mm256_mul_pd(g, c0)), seen);
    q0 = _mm256_blendv_pd(q0, _mm256_add_pd(q0, _mm256_mul_pd(g, _mm256_mul_pd(c0, c0))), seen);
    s1 = _mm256_blendv_pd(s1, _mm256_add_pd(s1, _mm256_mul_pd(g, c1)), seen);
    q1 = _mm256_blendv_pd(q1, _mm256_add_pd(q1, _mm256_mul_pd(g, _mm256_mul_pd(c1, c1))), seen);
    s2 = _mm256_blendv_pd(s2, _mm256_add_pd(s2, _mm256_mul_pd(g, c2)), seen);
    q2 = _mm256_blendv_pd(q2, _mm256_add_pd(q2, _mm256_mul_pd(g, _mm256_mul_pd(c2, c2))), seen);
  }
  // _mm256_store_pd needs 32-byte alignment. The row order matters to the loop below, which finds
  // s at rows 2 to 4 and q at rows 5 to 7.
  alignas(32) double v[8][4];
  _mm256_store_pd(v[0], count);
  _mm256_store_pd(v[1], sum_g);
  _mm256_store_pd(v[2], s0);
  _mm256_store_pd(v[3], s1);
  _mm256_store_pd(v[4], s2);
  _mm256_store_pd(v[5], q0);
  _mm256_store_pd(v[6], q1);
  _mm256_store_pd(v[7], q2);
  for (int j = 0; j < 4; ++j) {
    out[j].count = static_cast<std::size_t>(v[0][j]);
    out[j].sum_g = v[1][j];
    for (int b = 0; b < 3; ++b) {
      out[j].s[b] = v[2 + b][j];
      out[j].q[b] = v[5 + b][j];
    }
  }
}

void fuse_finish(const FuseSums& f, double denom, std::uint8_t* px) {
  // Returns without writing, so the pixel keeps the zeros fuse() put there, and the divisions by
  // sum_g and count are not reached with 0.
  if (f.count == 0 || f.sum_g <= 0.0) return;
  double mean[3], var[3];
  for (int b = 0; b < 3; ++b) {
    mean[b] = f.s[b] / f.sum_g;
    // Rounding can push the variance of equal colours slightly below zero, which would make the
    // square root NaN.
    var[b] = std::max(f.q[b] / f.sum_g - mean[b] * mean[b], 0.0);
  }
  const double s = std::sqrt((var[2] + (var[0] + var[1])) / 3.0);
  // Grey 100 and 140 with equal weights give mean 120 and s = 20; with σ = 24 alpha is 255 ·
  // exp(-400/1152) · 1/2 ≈ 90.1, stored as 90. A single tile gets alpha 0 but keeps its colour.
  const double alpha = 255.0 * std::exp(-s * s / denom) * (1.0 - 1.0 / static_cast<double>(f.count));
  for (int b = 0; b < 3; ++b) px[b] = to_byte(mean[b]);
  px[3] = to_byte(alpha);
}

}  // namespace

std::vector<std::uint8_t> PatchViewStack::fuse(std::span<const double> weights, double sigma) const {
  const std::size_t n = std::max<std::uint32_t>(resolution, 1);
  check_stack_shape(*this, n);
  // The zero fill is the result for cells that no participating tile sees.
  std::vector<std::uint8_t> out(checked_mul(checked_mul(n, n, "fuse"), 4, "fuse"), 0);
  const double denom = (sigma + sigma) * sigma;
  // The tiles that take part, looked up once, not per cell. They are visited in tile order, so every sum
  // adds the same terms in the same order.
  std::vector<FuseSource> sources;
  sources.reserve(tiles.size());
  for (std::size_t k = 0; k < tiles.size(); ++k) {
    const double g = k < weights.size() ? weights[k] : 1.0;
    // A dropped tile also leaves the count, so it does not raise alpha.
    if (g <= 0.0) continue;
    const ImageU8& tile = tiles[k];
    sources.push_back({g, &masks[k], tile.bytes().data(), tile.width() * tile.channels(), tile.channels()});
  }
  // Chosen once for the bitmap. The CPU test must hold before fuse_cells_avx2 is called, and since
  // both paths give the same sums the choice affects speed alone.
  const bool avx2 = use_avx2_fma() && fuse_vectorizable(sources);
  // `i` runs on across rows and must advance in step with col, by 4 or by 1.
  for (std::size_t row = 0, i = 0; row < n; ++row) {
    std::size_t col = 0;
    if (avx2) {
      for (; col + 4 <= n; col += 4, i += 4) {
        FuseSums f[4];
        fuse_cells_avx2(sources, row, col, i, f);
        for (std::size_t j = 0; j < 4; ++j) fuse_finish(f[j], denom, out.data() + 4 * (i + j));
      }
    }
    // Finishes what the blocks of four leave: one cell for n = 9, three for n = 7, the whole row
    // without AVX2.
    for (; col < n; ++col, ++i) fuse_finish(fuse_cell(sources, row, col, i), denom, out.data() + 4 * i);
  }
  return out;
}

// Follows render() plus the gathering step of score(), but holds one tile at a time. The context's
// weights are not applied here.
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
  // Counts the views up front, so a call that is rejected partway still adds all v of them.
  prof::count(prof::N_RENDER, v);
  const std::size_t n = std::max<std::uint32_t>(resolution, 1);
  const std::size_t cells = context.cells.size();
  std::vector<float> stack(checked_mul(checked_mul(v, c, "normalized_stack"), cells, "normalized_stack"));
  for (std::size_t o = 0; o < v; ++o) {
    const std::size_t t = context.views[o];
    WarpMap map = warp_of(patch, views[t], resolution, keypoint_of(keypoints, t, views.size()));
    // The warp map alone answers this, so a rejected view costs no resampling. Earlier views have
    // been sampled by then, and their samples are discarded.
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
