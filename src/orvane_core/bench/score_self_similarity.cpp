/*
 * Scores how similar a square tile is to shifted copies of itself, as radii and ellipses for the
 * whole, the middle and a 3×3 grid of cells. Both public overloads reject shapes that cannot be
 * scored, then bring the interleaved samples into separate colour planes, floats through PatchTile
 * and bytes through a local splitter with an AVX2 path. They meet in score_planes, which runs the
 * ZNCC measure once and copies its parts into the reading. Non-finite results for the whole and
 * the middle become empty optionals there.
 */
#include "orvane_core/bench/score_self_similarity.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "orvane_core_base/numeric/avx2_fma.hpp"

#include "orvane_core/patch/pooled_scratch.hpp"
#include "orvane_core/patch/self_similarity/overlap.hpp"
#include "orvane_core/patch/self_similarity/patch_tile.hpp"

namespace orvane_core::bench {

namespace ss = orvane_core::patch::self_similarity;

namespace {
std::optional<double> finite_or_none(double v) { return std::isfinite(v) ? std::optional<double>(v) : std::nullopt; }

bool ellipse_finite(const ss::SelfSimilarityEllipse& e) {
  for (const auto& row : e.matrix)
    for (double v : row)
      if (!std::isfinite(v)) return false;
  return std::isfinite(e.axes[0]) && std::isfinite(e.axes[1]);
}

std::optional<ss::SelfSimilarityEllipseUnits> units_of(const ss::SelfSimilarityEllipse& e,
                                                       const SelfSimilarityMapping& mapping, std::size_t resolution) {
  // A single NaN or infinity in the matrix or axes drops the ellipse in every unit; otherwise
  // grid_px is set, and image_px and patch follow where the mapping has them.
  if (!ellipse_finite(e)) return std::nullopt;
  ss::SelfSimilarityEllipseUnits u;
  u.grid_px = e;
  if (mapping.map) u.image_px = e.mapped(*mapping.map);
  if (mapping.patch) u.patch = e.on_patch(*mapping.patch, resolution);
  return u;
}

// Samples [from, samples) of colour_planes_into, one value at a time.
void colour_planes_scalar(const std::uint8_t* tile, std::size_t channels, std::size_t planes_count,
                          std::size_t from, std::size_t samples, float* out) {
  for (std::size_t n = from; n < samples; ++n)
    for (std::size_t p = 0; p < planes_count; ++p) out[p * samples + n] = static_cast<float>(tile[n * channels + p]);
}

// Eight RGB samples at a time, split by byte shuffles: each 16-byte load holds four whole samples. Returns
// the first sample left to the scalar loop (the loads need 4 bytes past the eighth sample).
__attribute__((target("avx2"))) static std::size_t colour_planes_rgb_avx2(const std::uint8_t* tile,
                                                                          std::size_t samples, float* out) {
  // Gathers the reds, greens and blues of four samples; an index of -1 has its high bit set, which
  // makes the shuffle write zero.
  const __m128i split = _mm_setr_epi8(0, 3, 6, 9, 1, 4, 7, 10, 2, 5, 8, 11, -1, -1, -1, -1);
  float* r = out;
  float* g = out + samples;
  float* b = out + 2 * samples;
  std::size_t n = 0;
  // The second load starts at byte 12 and reads 16, hence 28 bytes for a step that consumes 24.
  // With 9 samples (27 bytes) no step runs; with 10 (30 bytes) one step runs and 8 is returned,
  // leaving samples 8 and 9 to the scalar loop.
  for (; 3 * n + 28 <= 3 * samples; n += 8) {
    const std::uint8_t* src = tile + 3 * n;
    const __m128i lo = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src)), split);
    const __m128i hi = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 12)), split);
    // R0-3 R4-7 G0-3 G4-7, then B0-3 B4-7.
    const __m128i rg = _mm_unpacklo_epi32(lo, hi), bx = _mm_unpackhi_epi32(lo, hi);
    _mm256_storeu_ps(r + n, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(rg)));
    // The widening takes the low eight bytes alone, so the greens are shifted down first.
    _mm256_storeu_ps(g + n, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(rg, 8))));
    _mm256_storeu_ps(b + n, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bx)));
  }
  return n;
}

// The colour planes of an interleaved tile of bytes, as PatchTile::planes_from_interleaved lays them out,
// into `planes`, whose every value is written.
void colour_planes_into(std::span<const std::uint8_t> tile, std::size_t channels, std::size_t samples,
                        ss::PatchTile::Planes& planes) {
  // Channels past the third are skipped but still count in the stride: a 4-channel tile yields
  // three planes, read at n * 4 + p.
  planes.channels = std::min<std::size_t>(channels, 3);
  planes.values.resize(planes.channels * samples);
  std::size_t from = 0;
  // The shuffles assume a stride of three bytes. For other channel counts, or without AVX2, `from`
  // stays 0 and the scalar loop writes everything.
  if (channels == 3 && orvane_core_base::numeric::use_avx2_fma())
    from = colour_planes_rgb_avx2(tile.data(), samples, planes.values.data());
  colour_planes_scalar(tile.data(), channels, planes.channels, from, samples, planes.values.data());
}

SelfSimilarityReading score_planes(const ss::PatchTile::Planes& planes, std::size_t resolution,
                                   const SelfSimilarityMapping& mapping) {
  SelfSimilarityReading out;
  const ss::PatchTile view{planes.values, planes.channels, resolution, resolution};
  const ss::SelfSimilarityParts parts = ss::zncc_self_similarity_parts(view, std::nullopt, ss::SelfSimilarityOptions{});
  out.radius = finite_or_none(parts.whole.radius);
  out.radius_middle = finite_or_none(parts.middle.radius);
  Grid9 radii{};
  std::array<ss::SelfSimilarityEllipse, 9> ellipses{};
  for (std::size_t r = 0; r < 3; ++r)
    for (std::size_t c = 0; c < 3; ++c) {
      // Row 1, column 2 lands at index 5. Grid values are copied as they come, without the finite
      // test that the whole and the middle get.
      radii[3 * r + c] = parts.grid[r][c].radius;
      ellipses[3 * r + c] = parts.grid[r][c].ellipse;
    }
  out.radius_grid = radii;
  out.ellipse_grid = ellipses;
  out.tolerance = finite_or_none(parts.whole.tolerance);
  out.ellipse = units_of(parts.whole.ellipse, mapping, resolution);
  out.ellipse_middle = units_of(parts.middle.ellipse, mapping, resolution);
  out.surface = parts.whole.surface;
  return out;
}
}  // namespace

SelfSimilarityReading score_self_similarity(std::span<const float> tile, std::size_t channels, std::size_t resolution,
                                            const SelfSimilarityMapping& mapping) {
  // Zero channels needs its own test, because an empty tile would pass the length check as 0 == 0.
  if (channels == 0 || resolution <= 2 || tile.size() != channels * resolution * resolution) return {};
  return score_planes(ss::PatchTile::planes_from_interleaved(tile, resolution, resolution, channels),
                      resolution, mapping);
}

SelfSimilarityReading score_self_similarity(std::span<const std::uint8_t> tile, std::size_t channels,
                                            std::size_t resolution, const SelfSimilarityMapping& mapping) {
  if (channels == 0 || resolution <= 2 || tile.size() != channels * resolution * resolution) return {};
  // The planes keep their storage between readings on a thread.
  patch::PooledScratch<ss::PatchTile::Planes> planes;
  colour_planes_into(tile, channels, resolution * resolution, *planes);
  return score_planes(*planes, resolution, mapping);
}

}  // namespace orvane_core::bench
