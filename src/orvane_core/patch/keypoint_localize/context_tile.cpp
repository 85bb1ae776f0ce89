#include "orvane_core/patch/keypoint_localize/context_tile.hpp"

#include <fmt/format.h>
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "orvane_core/camera/mip_render.hpp"
#include "orvane_core/camera/remap.hpp"
#include "orvane_core/camera/warp_map.hpp"
#include "orvane_core/patch/keypoint_localize/prof.hpp"
#include "orvane_core/patch/keypoint_localize/reserve.hpp"
#include "orvane_core/patch/self_similarity/overlap.hpp"
#include "orvane_core_base/numeric/avx2_fma.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::patch::keypoint_localize {

using camera::image::ImageU8;
using camera::warp_map::WarpMap;

namespace {

constexpr std::uint32_t kMaxAnisotropy = 16;
constexpr std::uint64_t kProbeThreshold = 16ull * 1024 * 1024;
constexpr double kNaNd = std::numeric_limits<double>::quiet_NaN();
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

// Storage of finished tiles, kept per thread for the next renders: a localisation renders and drops one
// tile per view, and handing the same few hundred kilobytes back to the heap every time costs more than
// the rendering's own arithmetic. Bounded in count and bytes; the contents are always assigned afresh.
struct TileStorage {
  static constexpr std::size_t kMaxBytes = 4u << 20;
  std::vector<std::vector<float>> floats;
  std::vector<std::vector<std::uint8_t>> bytes;
  std::size_t held = 0;
  // The lists never grow after this, so that a tile's destructor never allocates.
  TileStorage() {
    floats.reserve(64);
    bytes.reserve(16);
  }
  ~TileStorage();
};

thread_local bool tile_storage_gone = false;
thread_local TileStorage* tile_storage_here = nullptr;

TileStorage::~TileStorage() {
  tile_storage_gone = true;
  tile_storage_here = nullptr;
}

// This thread's storage; made only on a render's request, never from a destructor.
TileStorage* tile_storage(bool create) {
  if (tile_storage_here || !create || tile_storage_gone) return tile_storage_here;
  thread_local TileStorage storage;
  tile_storage_here = &storage;
  return tile_storage_here;
}

template <class T>
void keep_storage(std::vector<std::vector<T>>& list, std::vector<T>&& v, TileStorage& storage) {
  const std::size_t size = v.capacity() * sizeof(T);
  if (size == 0 || list.size() == list.capacity() || storage.held + size > TileStorage::kMaxBytes) return;
  storage.held += size;
  list.push_back(std::move(v));
}

template <class T>
std::vector<T> take_storage(std::vector<std::vector<T>>& list, TileStorage& storage) {
  if (list.empty()) return {};
  std::vector<T> v = std::move(list.back());
  list.pop_back();
  storage.held -= v.capacity() * sizeof(T);
  return v;
}

// The grid row and column of every support sample, kept per thread for the last support seen: the
// divisions by the resolution would otherwise be paid at every reading of every core.
struct SupportGrid {
  // A stretch of support samples on one grid row: `length` samples from column `col`, the first of them
  // sample `first` of the support.
  struct Run {
    std::uint32_t row, col, length;
    std::size_t first;
  };
  std::vector<std::size_t> cells;
  std::uint32_t resolution = 0;
  std::vector<std::uint32_t> rows, cols;
  std::vector<Run> runs;
};

const SupportGrid& support_grid(const Support& support, std::uint32_t resolution) {
  thread_local SupportGrid grid;
  if (grid.resolution != resolution || grid.cells != support.cells) {
    grid.cells = support.cells;
    grid.resolution = resolution;
    grid.rows.resize(support.cells.size());
    grid.cols.resize(support.cells.size());
    grid.runs.clear();
    for (std::size_t i = 0; i < support.cells.size(); ++i) {
      grid.rows[i] = static_cast<std::uint32_t>(support.cells[i] / resolution);
      grid.cols[i] = static_cast<std::uint32_t>(support.cells[i] % resolution);
      if (i > 0 && support.cells[i] == support.cells[i - 1] + 1 && grid.rows[i] == grid.rows[i - 1])
        ++grid.runs.back().length;
      else
        grid.runs.push_back({grid.rows[i], grid.cols[i], 1, i});
    }
  }
  return grid;
}

// One row of a square's z-scores, (value − m) / spread in f64 rounded to f32, NaN where not valid. The
// vector form divides four cells at a time with the same operations, so the bits are those of the scalar.
void z_row_scalar(const float* plane, const std::uint8_t* valid, float mean, double m, double spread,
                  std::size_t n, float* out) {
  for (std::size_t x = 0; x < n; ++x) {
    const float z = static_cast<float>((static_cast<double>(plane[x] + mean) - m) / spread);
    out[x] = valid[x] == 1 ? z : kNaNf;
  }
}

__attribute__((target("avx2"))) void z_row_avx2(const float* plane, const std::uint8_t* valid, float mean,
                                                double m, double spread, std::size_t n, float* out) {
  const __m128 mean4 = _mm_set1_ps(mean), nan4 = _mm_set1_ps(kNaNf);
  const __m256d m4 = _mm256_set1_pd(m), s4 = _mm256_set1_pd(spread);
  const __m128i one = _mm_set1_epi32(1);
  std::size_t x = 0;
  for (; x + 4 <= n; x += 4) {
    const __m256d v = _mm256_cvtps_pd(_mm_add_ps(_mm_loadu_ps(plane + x), mean4));
    const __m128 z = _mm256_cvtpd_ps(_mm256_div_pd(_mm256_sub_pd(v, m4), s4));
    std::int32_t bytes;
    std::memcpy(&bytes, valid + x, 4);
    const __m128i ok = _mm_cmpeq_epi32(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(bytes)), one);
    _mm_storeu_ps(out + x, _mm_blendv_ps(nan4, z, _mm_castsi128_ps(ok)));
  }
  z_row_scalar(plane + x, valid + x, mean, m, spread, n - x, out + x);
}

// Per channel of n interleaved RGB pixels, the byte sums, exact in 64-bit integers: 48 bytes (16 pixels)
// at a time into 48 running sums, byte k of a block adding to channel k mod 3.
std::array<std::uint64_t, 3> rgb_sums(const std::uint8_t* bytes, std::size_t n) {
  std::array<std::uint64_t, 3> out{0, 0, 0};
  std::size_t i = 0;
  std::uint64_t lanes[48] = {};
  for (; i + 16 <= n; i += 16) {
    const std::uint8_t* block = bytes + 3 * i;
    for (std::size_t k = 0; k < 48; ++k) lanes[k] += block[k];
  }
  for (std::size_t k = 0; k < 48; ++k) out[k % 3] += lanes[k];
  for (; i < n; ++i)
    for (std::size_t c = 0; c < 3; ++c) out[c] += bytes[3 * i + c];
  return out;
}

// kChannelBytes[j][c]: the bytes of a 96-byte block's load j (bytes 32j .. 32j + 31) that belong to channel c.
using ChannelBytes = std::array<std::array<std::array<std::uint8_t, 32>, 3>, 3>;
constexpr ChannelBytes channel_bytes() {
  ChannelBytes mask{};
  for (std::size_t j = 0; j < 3; ++j)
    for (std::size_t c = 0; c < 3; ++c)
      for (std::size_t b = 0; b < 32; ++b) mask[j][c][b] = (32 * j + b) % 3 == c ? 0xFF : 0;
  return mask;
}
constexpr ChannelBytes kChannelBytes = channel_bytes();

// rgb_sums 32 pixels (96 bytes) at a time: each 32-byte load masked down to one channel's bytes and summed
// by SAD into 64-bit lanes, the same integer sums in another order; the rest of the pixels as rgb_sums.
__attribute__((target("avx2"))) std::array<std::uint64_t, 3> rgb_sums_avx2(const std::uint8_t* bytes,
                                                                           std::size_t n) {
  __m256i m[3][3];
  for (std::size_t j = 0; j < 3; ++j)
    for (std::size_t c = 0; c < 3; ++c)
      m[j][c] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kChannelBytes[j][c].data()));
  const __m256i zero = _mm256_setzero_si256();
  __m256i acc[3] = {zero, zero, zero};
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    for (std::size_t j = 0; j < 3; ++j) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + 3 * i + 32 * j));
      for (std::size_t c = 0; c < 3; ++c)
        acc[c] = _mm256_add_epi64(acc[c], _mm256_sad_epu8(_mm256_and_si256(v, m[j][c]), zero));
    }
  }
  std::array<std::uint64_t, 3> out = rgb_sums(bytes + 3 * i, n - i);
  for (std::size_t c = 0; c < 3; ++c) {
    alignas(32) std::uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc[c]);
    out[c] += (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
  }
  return out;
}

// The padding of a row of planes whose cells end at n, stride − n being 15 to 22 floats (tile_stride), as
// three overlapping stores of eight zeros ending at the row's end: the middle one may cover the last cell,
// which is written afterwards.
__attribute__((target("avx2"))) void zero_padding_avx2(float* row, std::size_t n, std::size_t stride) {
  const __m256 zero = _mm256_setzero_ps();
  _mm256_storeu_ps(row + n, zero);
  _mm256_storeu_ps(row + stride - 16, zero);
  _mm256_storeu_ps(row + stride - 8, zero);
}

// One row of n RGB pixels into the three planes, value − mean, eight pixels at a time: the bytes of a
// channel shuffled out of two overlapping 16-byte loads, widened to f32 and the mean taken off, as the
// scalar loop does it.
__attribute__((target("avx2"))) void rgb_row_avx2(const std::uint8_t* row, std::size_t n, const float* means,
                                                float* const* planes) {
  const __m128i lo_mask[3] = {_mm_setr_epi8(0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1),
                              _mm_setr_epi8(1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1),
                              _mm_setr_epi8(2, 5, 8, 11, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1)};
  // The second load starts 8 bytes in: pixel bytes 16..23 sit at 8..15 of it.
  const __m128i hi_mask[3] = {_mm_setr_epi8(-1, -1, -1, -1, -1, -1, 10, 13, -1, -1, -1, -1, -1, -1, -1, -1),
                              _mm_setr_epi8(-1, -1, -1, -1, -1, 8, 11, 14, -1, -1, -1, -1, -1, -1, -1, -1),
                              _mm_setr_epi8(-1, -1, -1, -1, -1, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1)};
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 3 * k));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 3 * k + 8));
    for (std::size_t c = 0; c < 3; ++c) {
      const __m128i bytes = _mm_or_si128(_mm_shuffle_epi8(lo, lo_mask[c]), _mm_shuffle_epi8(hi, hi_mask[c]));
      const __m256 v = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes));
      _mm256_storeu_ps(planes[c] + k, _mm256_sub_ps(v, _mm256_set1_ps(means[c])));
    }
  }
  for (; k < n; ++k)
    for (std::size_t c = 0; c < 3; ++c) planes[c][k] = static_cast<float>(row[3 * k + c]) - means[c];
}

// One row of n cells' sampled flags and holes from their warp coordinates (a NaN x: no source pixel),
// eight cells at a time: their x coordinates are picked out of two 8-float loads of (x, y) pairs.
__attribute__((target("avx2"))) void mask_row_avx2(const float* xy, std::size_t n, std::uint8_t* valid,
                                                 float* holes) {
  const __m256 one = _mm256_set1_ps(1.0f);
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    const __m256 a = _mm256_loadu_ps(xy + 2 * k), b = _mm256_loadu_ps(xy + 2 * k + 8);
    // [a0 a2 b0 b2 | a4 a6 b4 b6], then the 64-bit lanes in order: the eight x values in cell order.
    const __m256 x = _mm256_castpd_ps(
        _mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))), 0xd8));
    const __m256 sampled = _mm256_cmp_ps(x, x, _CMP_ORD_Q);
    _mm256_storeu_ps(holes + k, _mm256_andnot_ps(sampled, one));
    // The lane masks narrowed to bytes in order, 0xFF or 0, and cut to 1 or 0.
    const __m256i lanes = _mm256_castps_si256(sampled);
    const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(lanes), _mm256_extracti128_si256(lanes, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(valid + k),
                     _mm_and_si128(_mm_packs_epi16(words, words), _mm_set1_epi8(1)));
  }
  for (; k < n; ++k) {
    const bool sampled = !std::isnan(xy[2 * k]);
    valid[k] = sampled ? 1 : 0;
    holes[k] = sampled ? 0.0f : 1.0f;
  }
}

// Whether every support sample of the core whose top-left is (r0, c0) has a source pixel.
bool support_valid(const ContextTile& tile, const SupportGrid& grid, std::size_t r0, std::size_t c0) {
  for (const SupportGrid::Run& run : grid.runs) {
    const std::uint8_t* valid = tile.valid.data() + (r0 + run.row) * tile.side + c0 + run.col;
    bool all = true;
    for (std::uint32_t j = 0; j < run.length; ++j) all &= valid[j] == 1;
    if (!all) return false;
  }
  return true;
}

// Σ w·v and Σ w·v·v over the support for G channels (v the value with its mean restored), each channel's
// sums in support order as one channel at a time would take them.
template <std::size_t G>
void weighted_sums(const ContextTile& tile, const Support& support, const SupportGrid& grid, std::size_t r0,
                   std::size_t c0, const std::size_t* channels, double* out) {
  const float* planes[G];
  float means[G];
  #pragma GCC unroll 4
  for (std::size_t k = 0; k < G; ++k) {
    planes[k] = tile.planes[channels[k]].data() + r0 * tile.stride + c0;
    means[k] = tile.means[channels[k]];
  }
  double g[G] = {}, h[G] = {};
  for (std::size_t i = 0; i < support.cells.size(); ++i) {
    const std::size_t at = grid.rows[i] * tile.stride + grid.cols[i];
    const double w = support.weights[i];
    #pragma GCC unroll 4
    for (std::size_t k = 0; k < G; ++k) {
      const double v = planes[k][at] + means[k];
      g[k] += w * v;
      h[k] += w * v * v;
    }
  }
  #pragma GCC unroll 4
  for (std::size_t k = 0; k < G; ++k) {
    out[2 * k] = g[k];
    out[2 * k + 1] = h[k];
  }
}

// The core window at (row, col) must lie inside the tile: callers keep offsets within ±S.
void check_window(const ContextTile& tile, std::uint32_t resolution, std::int64_t row, std::int64_t col) {
  const std::uint64_t rs = resolution;
  ORVANE_CHECK(row >= 0 && col >= 0 && static_cast<std::uint64_t>(row) <= tile.side &&
                   static_cast<std::uint64_t>(col) <= tile.side &&
                   rs <= tile.side - static_cast<std::uint64_t>(row) &&
                   rs <= tile.side - static_cast<std::uint64_t>(col),
               "context tile: the core window lies outside the tile");
}

ImageU8 resample(const ProjectedImage& view, WarpMap& map, Sampler sampler) {
  if (sampler != Sampler::Bilinear) prof::RENDER_SVD.time([&] { map.compute_svd(); });
  return prof::RENDER_REMAP.time([&] {
    switch (sampler) {
      case Sampler::Bilinear:
        return camera::remap::remap_bilinear(view.pyramid[0], map);
      case Sampler::BilinearMip:
        return camera::remap::remap_bilinear_mip(view.pyramid, map);
      case Sampler::Anisotropic:
        return camera::remap::remap_aniso_with_pyramid(view.pyramid, map, kMaxAnisotropy);
    }
    ::orvane::contract_violation("render_context: unknown sampler code");
  });
}

// Per-thread buffers of the one-pass mip resampling, reused by every tile the thread renders.
struct MipScratch {
  std::vector<std::uint8_t> levels;
  std::vector<std::uint8_t> bytes;
};

MipScratch& mip_scratch() {
  thread_local MipScratch scratch;
  return scratch;
}

// The tile's bytes: the one-pass route for the mip sampler where the map allows it (same bytes as the
// decomposition and the remapper), else the general resamplers, whose image is kept in `image`.
std::span<const std::uint8_t> resample_bytes(const ProjectedImage& view, WarpMap& map, Sampler sampler,
                                             ImageU8& image) {
  if (sampler != Sampler::BilinearMip || !camera::mip_render::usable(map)) {
    image = resample(view, map, sampler);
    return image.bytes();
  }
  MipScratch& scratch = mip_scratch();
  const std::size_t pixels = std::size_t{map.width()} * map.height();
  const std::size_t channels = view.pyramid[0].channels();
  prof::RENDER_SVD.time([&] {
    scratch.levels.resize(pixels);
    camera::mip_render::levels_into(map, view.pyramid.size(), scratch.levels);
  });
  prof::RENDER_REMAP.time([&] {
    scratch.bytes.resize(pixels * channels);
    const std::uint64_t sampled =
        camera::mip_render::sample_filled_into(view.pyramid, map, scratch.levels, scratch.bytes);
    camera::mip_render::count_remap(map, sampled, channels);
  });
  return std::span<const std::uint8_t>(scratch.bytes.data(), pixels * channels);
}

}  // namespace

ContextTile::~ContextTile() {
  TileStorage* storage = tile_storage(false);
  if (!storage) return;
  for (auto& plane : planes) keep_storage(storage->floats, std::move(plane), *storage);
  keep_storage(storage->floats, std::move(holes), *storage);
  keep_storage(storage->bytes, std::move(valid), *storage);
}

std::uint64_t tile_stride(std::uint64_t side) {
  if (side > std::numeric_limits<std::uint64_t>::max() - 22) return std::numeric_limits<std::uint64_t>::max();
  return (side + 15 + 7) / 8 * 8;
}

std::expected<ContextTile, LocalizeError> render_context(const cloud::OrientedPatch& patch,
                                                         const ProjectedImage& view, std::uint32_t resolution,
                                                         std::uint32_t side, Sampler sampler,
                                                         std::array<double, 2> shift,
                                                         std::array<double, 2> cell) {
  using namespace orvane_core_base::geometry::vec_ops;
  ORVANE_CHECK(view.pyramid.size() > 0, "render_context: the view's pyramid has no level");
  ORVANE_CHECK(resolution > 0, "render_context: the resolution is 0");
  const ImageU8& level0 = view.pyramid[0];
  ContextTile tile;
  tile.side = side;
  tile.stride = tile_stride(side);
  tile.channels = level0.channels();
  const std::uint64_t plane_len = saturating_mul(tile.stride, side);
  const std::uint64_t cells = saturating_mul(side, side);

  tile.planes.resize(tile.channels);
  if (TileStorage* storage = tile_storage(true)) {
    for (auto& plane : tile.planes) plane = take_storage(storage->floats, *storage);
    tile.holes = take_storage(storage->floats, *storage);
    tile.valid = take_storage(storage->bytes, *storage);
  }
  // Every cell and the padding of every row are written below: no clearing first.
  for (auto& plane : tile.planes)
    if (auto ok = try_resize(plane, plane_len); !ok) return std::unexpected(ok.error());
  if (auto ok = try_resize(tile.holes, plane_len); !ok) return std::unexpected(ok.error());
  if (auto ok = try_resize(tile.valid, cells); !ok) return std::unexpected(ok.error());
  // The warp map and its decompositions come next and are allocated infallibly: make sure their
  // order of memory is there first.
  const std::uint64_t probe_bytes = saturating_mul(40, cells);
  if (probe_bytes > kProbeThreshold) {
    std::vector<float> probe;
    if (!try_assign(probe, saturating_mul(10, cells)))
      return std::unexpected(LocalizeError{OutOfMemory{probe_bytes}});
  }

  const Vec3 center =
      patch.center + (shift[0] * cell[0]) * patch.u_axis - (shift[1] * cell[1]) * patch.v_axis;
  const double scale = static_cast<double>(side) / static_cast<double>(resolution);
  cloud::OrientedPatch context = cloud::OrientedPatch::from_center_normal(
      center, patch.normal(), patch.v_axis, {scale * patch.half_extent[0], scale * patch.half_extent[1]});
  context.w = patch.w;

  WarpMap map = prof::RENDER_PROJECT.time(
      [&] { return WarpMap::from_patch(context, view.camera, view.cam_from_world, side); });
  ImageU8 image;
  const std::span<const std::uint8_t> bytes = resample_bytes(view, map, sampler, image);
  const std::size_t n = side;
  const std::size_t channels = tile.channels;
  ORVANE_CHECK(bytes.size() >= n * n * channels,
               "render_context: the resampled tile does not match the photograph");

  prof::RENDER_MEAN.time([&] {
    // Byte sums are exact in 64-bit integers, as they are in f64 below 2^53: the same means.
    tile.means.assign(channels, 0.0f);
    std::vector<std::uint64_t> sums(channels, 0);
    if (channels == 3) {
      const std::array<std::uint64_t, 3> rgb = orvane_core_base::numeric::use_avx2_fma()
                                                   ? rgb_sums_avx2(bytes.data(), n * n)
                                                   : rgb_sums(bytes.data(), n * n);
      sums = {rgb[0], rgb[1], rgb[2]};
    } else {
      for (std::size_t c = 0; c < channels; ++c)
        for (std::size_t i = 0; i < n * n; ++i) sums[c] += bytes[i * channels + c];
    }
    for (std::size_t c = 0; c < channels; ++c)
      tile.means[c] =
          n == 0 ? 0.0f : static_cast<float>(static_cast<double>(sums[c]) / static_cast<double>(n * n));
  });
  prof::RENDER_CENTER.time([&] {
    // Raw pointers: stores through the byte mask may alias anything, and would reload every vector.
    const float* xy = map.coordinates().data();
    const std::size_t stride = tile.stride;
    std::uint8_t* valid = tile.valid.data();
    float* holes = tile.holes.data();
    const bool avx2 = orvane_core_base::numeric::use_avx2_fma();
    for (std::size_t r = 0; r < n; ++r) {
      // The padding past the row's cells reads as zeros.
      if (avx2 && stride - n >= 15 && stride - n <= 24) {
        zero_padding_avx2(holes + r * stride, n, stride);
        for (auto& plane : tile.planes) zero_padding_avx2(plane.data() + r * stride, n, stride);
      } else {
        std::fill(holes + r * stride + n, holes + (r + 1) * stride, 0.0f);
        for (auto& plane : tile.planes)
          std::fill(plane.data() + r * stride + n, plane.data() + (r + 1) * stride, 0.0f);
      }
      if (avx2) {
        mask_row_avx2(xy + 2 * r * n, n, valid + r * n, holes + r * stride);
      } else {
        for (std::size_t k = 0; k < n; ++k) {
          const std::size_t i = r * n + k;
          const bool sampled = !std::isnan(xy[2 * i]);
          valid[i] = sampled ? 1 : 0;
          holes[r * stride + k] = sampled ? 0.0f : 1.0f;
        }
      }
      const std::uint8_t* row = bytes.data() + r * n * channels;
      if (channels == 3 && avx2) {
        float* const d[3] = {tile.planes[0].data() + r * stride, tile.planes[1].data() + r * stride,
                             tile.planes[2].data() + r * stride};
        rgb_row_avx2(row, n, tile.means.data(), d);
        continue;
      }
      if (channels == 3) {
        float* d0 = tile.planes[0].data() + r * stride;
        float* d1 = tile.planes[1].data() + r * stride;
        float* d2 = tile.planes[2].data() + r * stride;
        const float m0 = tile.means[0], m1 = tile.means[1], m2 = tile.means[2];
        for (std::size_t k = 0; k < n; ++k) {
          d0[k] = static_cast<float>(row[3 * k]) - m0;
          d1[k] = static_cast<float>(row[3 * k + 1]) - m1;
          d2[k] = static_cast<float>(row[3 * k + 2]) - m2;
        }
        continue;
      }
      for (std::size_t c = 0; c < channels; ++c) {
        float* dst = tile.planes[c].data() + r * stride;
        const float mean = tile.means[c];
        for (std::size_t k = 0; k < n; ++k) dst[k] = static_cast<float>(row[k * channels + c]) - mean;
      }
    }
  });
  return tile;
}

bool extract_core(const ContextTile& tile, const Support& support, std::uint32_t resolution, std::int64_t row,
                  std::int64_t col, std::span<float> out) {
  const std::size_t n = support.cells.size();
  if (n == 0) return true;
  check_window(tile, resolution, row, col);
  ORVANE_CHECK(out.size() >= n * tile.channels, "extract_core: the output is shorter than the core");
  const std::size_t r0 = static_cast<std::size_t>(row), c0 = static_cast<std::size_t>(col);
  const SupportGrid& grid = support_grid(support, resolution);
  if (!support_valid(tile, grid, r0, c0)) return false;
  for (std::size_t c = 0; c < tile.channels; ++c) {
    const float* plane = tile.planes[c].data() + r0 * tile.stride + c0;
    const float mean = tile.means[c];
    float* dst = out.data() + c * n;
    for (const SupportGrid::Run& run : grid.runs) {
      const float* src = plane + std::size_t{run.row} * tile.stride + run.col;
      float* to = dst + run.first;
      for (std::uint32_t j = 0; j < run.length; ++j) to[j] = src[j] + mean;
    }
  }
  return true;
}

std::optional<std::vector<float>> square_core(const ContextTile& tile, const Support& support,
                                              std::uint32_t resolution, std::int64_t row, std::int64_t col,
                                              const std::vector<bool>& keep, std::size_t channels) {
  check_window(tile, resolution, row, col);
  const std::size_t rs = resolution, area = rs * rs;
  const std::size_t r0 = static_cast<std::size_t>(row), c0 = static_cast<std::size_t>(col);
  std::vector<float> out(area * tile.channels, 0.0f);
  const std::size_t considered = std::min({keep.size(), channels, static_cast<std::size_t>(tile.channels)});
  std::vector<std::size_t> kept;
  for (std::size_t c = 0; c < considered; ++c)
    if (keep[c]) kept.push_back(c);
  if (kept.empty()) return out;
  const SupportGrid& grid = support_grid(support, resolution);
  if (!support_valid(tile, grid, r0, c0)) return std::nullopt;
  // The weighted sums of up to four channels side by side, each in support order.
  std::vector<double> sums(2 * kept.size());
  for (std::size_t b = 0; b < kept.size(); b += 4) {
    const std::size_t g = std::min<std::size_t>(4, kept.size() - b);
    switch (g) {
      case 4: weighted_sums<4>(tile, support, grid, r0, c0, kept.data() + b, sums.data() + 2 * b); break;
      case 3: weighted_sums<3>(tile, support, grid, r0, c0, kept.data() + b, sums.data() + 2 * b); break;
      case 2: weighted_sums<2>(tile, support, grid, r0, c0, kept.data() + b, sums.data() + 2 * b); break;
      default: weighted_sums<1>(tile, support, grid, r0, c0, kept.data() + b, sums.data() + 2 * b); break;
    }
  }
  const bool avx2 = orvane_core_base::numeric::use_avx2_fma();
  for (std::size_t block = 0; block < kept.size(); ++block) {
    const std::size_t c = kept[block];
    const double g = sums[2 * block], h = sums[2 * block + 1];
    const double m = g / support.total;
    const double q = h - g * m;
    float* dst = out.data() + block * area;
    const float mean = tile.means[c];
    const double spread = q < 1e-6 ? 0.0 : std::sqrt(q);
    for (std::size_t y = 0; y < rs; ++y) {
      const float* plane = tile.planes[c].data() + (r0 + y) * tile.stride + c0;
      const std::uint8_t* valid = tile.valid.data() + (r0 + y) * tile.side + c0;
      float* cells = dst + y * rs;
      if (q < 1e-6) {
        for (std::size_t x = 0; x < rs; ++x) cells[x] = valid[x] == 1 ? 0.0f : kNaNf;
      } else {
        if (avx2)
          z_row_avx2(plane, valid, mean, m, spread, rs, cells);
        else
          z_row_scalar(plane, valid, mean, m, spread, rs, cells);
      }
    }
  }
  return out;
}

std::array<double, 10> part_zncc(const ContextTile& tile, const Support& support, const Parts& parts,
                                 std::uint32_t resolution, std::int64_t row, std::int64_t col,
                                 const std::vector<bool>& keep, std::size_t kept,
                                 std::span<const float> search_template,
                                 std::span<const float> part_template, const std::vector<float>* square) {
  std::array<double, 10> out;
  out.fill(kNaNd);
  const std::size_t n = support.cells.size();
  // Per thread, reused: a reading runs once per view of every localisation.
  thread_local std::vector<float> core, kept_core, plain;
  core.assign(n * tile.channels, 0.0f);
  if (!extract_core(tile, support, resolution, row, col, core)) return out;
  std::optional<std::vector<float>> own;
  if (!square) {
    own = square_core(tile, support, resolution, row, col, keep, std::min<std::size_t>(keep.size(), tile.channels));
    if (!own) return out;
    square = &*own;
  }

  kept_core.clear();
  kept_core.reserve(kept * n);
  for (std::size_t c = 0; c < keep.size() && c < tile.channels && kept_core.size() < kept * n; ++c)
    if (keep[c]) kept_core.insert(kept_core.end(), core.begin() + c * n, core.begin() + (c + 1) * n);
  ORVANE_CHECK(kept_core.size() == kept * n, "part_zncc: fewer kept channels than the template holds");
  ORVANE_CHECK(search_template.size() >= kept * n, "part_zncc: the search template is shorter than the core");
  // The template's samples carry √w from the z-normalisation; the weighted reading wants plain values.
  plain.resize(kept * n);
  for (std::size_t j = 0; j < kept; ++j)
    for (std::size_t i = 0; i < n; ++i)
      plain[j * n + i] = search_template[j * n + i] / support.sqrt_weights[i];
  const normal_refine::PartScores scores =
      parts.read(kept_core, plain, *square, part_template, kept, support.weights);
  out[0] = scores.core;
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) out[1 + 3 * i + j] = scores.parts[i][j];
  return out;
}

double member_self_similarity_radius(const ContextTile& tile, std::uint32_t resolution, std::int64_t row,
                                     std::int64_t col, std::vector<float>& scratch) {
  const std::uint64_t rs = resolution;
  const bool fits = row >= 0 && col >= 0 && static_cast<std::uint64_t>(row) <= tile.side &&
                    static_cast<std::uint64_t>(col) <= tile.side &&
                    rs <= tile.side - static_cast<std::uint64_t>(row) &&
                    rs <= tile.side - static_cast<std::uint64_t>(col);
  if (!fits)
    ::orvane::contract_violation(
        fmt::format(
            "member_self_similarity_radius: the {}×{} core at ({}, {}) does not fit in the {}×{} tile", rs,
            rs, col, row, tile.side, tile.side)
            .c_str());
  if (tile.channels == 0) return kNaNd;
  const std::size_t channels = std::min<std::size_t>(tile.channels, 3), area = rs * rs;
  scratch.assign(channels * area, 0.0f);
  const std::size_t r0 = static_cast<std::size_t>(row), c0 = static_cast<std::size_t>(col);
  for (std::size_t c = 0; c < channels; ++c)
    for (std::size_t y = 0; y < rs; ++y)
      for (std::size_t x = 0; x < rs; ++x) scratch[c * area + y * rs + x] = tile.value(c, r0 + y, c0 + x);
  const self_similarity::PatchTile bitmap{scratch, channels, rs, rs};
  const self_similarity::SelfSimilarityOptions options{0.05, 2.0, 3};
  return self_similarity::zncc_self_similarity_radius(bitmap, std::nullopt, {0, 0, rs, rs}, options).radius;
}

Vec3 shifted_center(const cloud::OrientedPatch& patch, std::array<double, 2> offset,
                    std::array<double, 2> cell) {
  using namespace orvane_core_base::geometry::vec_ops;
  return patch.center + (offset[0] * cell[0]) * patch.u_axis - (offset[1] * cell[1]) * patch.v_axis;
}

std::optional<std::array<double, 2>> project(const ProjectedImage& view, const Vec3& point, double w) {
  const auto px = view.camera.project_homogeneous(view.cam_from_world, point, w);
  if (!px) return std::nullopt;
  const double x = (*px)[0], y = (*px)[1];
  if (!(x >= 0.0 && x < static_cast<double>(view.camera.width) && y >= 0.0 &&
        y < static_cast<double>(view.camera.height)))
    return std::nullopt;
  return std::array<double, 2>{x, y};
}

}  // namespace orvane_core::patch::keypoint_localize
