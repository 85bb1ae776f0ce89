#include "orvane_core/patch/keypoint_subpixel/kernels/render.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "orvane_core/camera/mip_render.hpp"
#include "orvane_core/camera/remap.hpp"
#include "orvane_core/camera/warp_map.hpp"
#include "orvane_core/patch/keypoint_localize/context_tile.hpp"
#include "orvane_core/patch/keypoint_subpixel/prof.hpp"
#include "orvane_core_base/numeric/avx2_fma.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::patch::keypoint_subpixel::kernels {

using camera::image::ImageU8;
using camera::warp_map::WarpMap;
using cloud::Vec3;

namespace {

constexpr std::uint32_t kMaxAnisotropy = 16;
constexpr double kMaxTileScale = 1.2;

const ImageU8& level0(const ProjectedImage& view) {
  ORVANE_CHECK(view.pyramid.size() > 0, "keypoint refinement: a view's pyramid has no level");
  return view.pyramid[0];
}

Vec3 unit_normal(const OrientedPatch& patch) {
  const Vec3 n = orvane_core_base::geometry::cross(patch.u_axis, patch.v_axis);
  const double len = orvane_core_base::geometry::norm(n);
  return len > 0.0 ? Vec3{n[0] / len, n[1] / len, n[2] / len} : n;
}

// The patch moved to a grid offset, rebuilt about its normal with its own v axis as hint (the same axes).
OrientedPatch moved_patch(const OrientedPatch& patch, const GridOffset& offset, const CellSize& cell) {
  OrientedPatch p = OrientedPatch::from_center_normal(grid_offset_point(patch, offset, cell),
                                                      unit_normal(patch), patch.v_axis, patch.half_extent);
  p.w = patch.w;
  return p;
}

// Per-thread buffers of the one-pass mip resampling, reused by every render of the thread.
struct MipScratch {
  std::vector<std::uint8_t> levels;
  std::vector<std::uint8_t> bytes;
  std::vector<float> jacobians;
};

MipScratch& mip_scratch() {
  thread_local MipScratch scratch;
  return scratch;
}

// Whether the map takes the one-pass mip route (the bytes, values and gradients of the decomposition and
// the remappers), which leaves out the singular vectors neither needs.
bool one_pass(const WarpMap& map, Sampler sampler) {
  return sampler == Sampler::BilinearMip && camera::mip_render::usable(map);
}

std::span<const std::uint8_t> mip_levels(const ProjectedImage& view, const WarpMap& map) {
  MipScratch& scratch = mip_scratch();
  scratch.levels.resize(std::size_t{map.width()} * map.height());
  camera::mip_render::levels_into(map, view.pyramid.size(), scratch.levels);
  return scratch.levels;
}

// The resampled bytes (`channels` per pixel): from the per-thread buffer on the one-pass route, else from
// the general resamplers' image kept in `image`.
std::span<const std::uint8_t> resample(const ProjectedImage& view, WarpMap& map, Sampler sampler,
                                       ImageU8& image, std::size_t& channels) {
  channels = level0(view).channels();
  if (one_pass(map, sampler)) {
    const std::span<const std::uint8_t> levels = mip_levels(view, map);
    std::vector<std::uint8_t>& bytes = mip_scratch().bytes;
    bytes.assign(levels.size() * channels, 0);
    camera::mip_render::count_remap(map, camera::mip_render::sample_into(view.pyramid, map, levels, bytes),
                                    channels);
    return bytes;
  }
  switch (sampler) {
    case Sampler::Bilinear:
      image = camera::remap::remap_bilinear(level0(view), map);
      break;
    case Sampler::BilinearMip:
      map.compute_svd();
      image = camera::remap::remap_bilinear_mip(view.pyramid, map);
      break;
    case Sampler::Anisotropic:
      map.compute_svd();
      image = camera::remap::remap_aniso_with_pyramid(view.pyramid, map, kMaxAnisotropy);
      break;
    default:
      ::orvane::contract_violation("keypoint refinement: unknown sampler code");
  }
  channels = image.channels();
  return image.bytes();
}

// The map's Jacobians (4 per pixel, as compute_jacobians gives them), valid until the thread's next
// resampling: on the one-pass route from the same pass as the levels, else from the map.
std::span<const float> resample_with_grad(const ProjectedImage& view, WarpMap& map, Sampler sampler,
                                          RemapScratch& scratch) {
  if (one_pass(map, sampler)) {
    MipScratch& mip = mip_scratch();
    const std::size_t pixels = std::size_t{map.width()} * map.height();
    mip.levels.resize(pixels);
    mip.jacobians.resize(4 * pixels);
    camera::mip_render::levels_and_jacobians_into(map, view.pyramid.size(), mip.levels, mip.jacobians);
    camera::mip_render::count_remap(
        map, camera::mip_render::sample_with_grad_into(view.pyramid, map, mip.levels, scratch),
        scratch.channels);
    return mip.jacobians;
  }
  switch (sampler) {
    case Sampler::Bilinear:
      map.compute_jacobians();
      camera::remap::remap_bilinear_with_grad_into(level0(view), map, scratch);
      return map.jacobians();
    case Sampler::BilinearMip:
      map.compute_svd();
      camera::remap::remap_bilinear_mip_with_grad_into(view.pyramid, map, scratch);
      return map.jacobians();
    case Sampler::Anisotropic:
      map.compute_svd();
      camera::remap::remap_aniso_with_grad_into(view.pyramid, map, kMaxAnisotropy, scratch);
      return map.jacobians();
  }
  ::orvane::contract_violation("keypoint refinement: unknown sampler code");
}

// The values alone, for a tile that keeps no derivative planes: the one-pass route finds the same levels
// without the Jacobians and samples no gradients.
void resample_values_with_grad(const ProjectedImage& view, WarpMap& map, Sampler sampler,
                               RemapScratch& scratch) {
  if (!one_pass(map, sampler)) {
    (void)resample_with_grad(view, map, sampler, scratch);
    return;
  }
  MipScratch& mip = mip_scratch();
  mip.levels.resize(std::size_t{map.width()} * map.height());
  camera::mip_render::levels_into(map, view.pyramid.size(), mip.levels);
  const std::uint64_t sampled = camera::mip_render::sample_unrounded_into(view.pyramid, map, mip.levels, scratch);
  camera::mip_render::count_remap(map, sampled, scratch.channels);
}

// Source pixel of one grid sample of the patch at its own centre, through the lens but not the image bounds.
std::optional<std::array<double, 2>> grid_sample_pixel(const OrientedPatch& patch, const ProjectedImage& view,
                                                       std::uint32_t resolution, double col, double row) {
  using namespace orvane_core_base::geometry::vec_ops;
  const double r = static_cast<double>(resolution);
  const double s = -1.0 + (2.0 * col + 1.0) / r, t = -1.0 + (2.0 * row + 1.0) / r;
  const Vec3 x =
      patch.center + (s * patch.half_extent[0]) * patch.u_axis - (t * patch.half_extent[1]) * patch.v_axis;
  const auto rot = view.cam_from_world.to_rotation_matrix();
  const Vec3 cam = orvane_core_base::geometry::mul(rot, x) + patch.w * view.cam_from_world.translation;
  const auto px = view.camera.ray_to_pixel(cam);
  if (!px) return std::nullopt;
  return std::array<double, 2>{(*px)[0], (*px)[1]};
}

constexpr double kPole = -0.2679491924311227;
constexpr double kLastGain = 0.28867513459481287;
constexpr std::size_t kHorizon = 28;

// Filters the `lines` lines of a count × lines block along its first index (element (k, l) at k·lines + l),
// every line by the same recursion as a single line, so that the inner loops run across lines.
void prefilter_block_scalar(std::vector<double>& block, std::size_t count, std::size_t lines,
                            std::vector<double>& acc) {
  constexpr double z = kPole;
  acc.assign(lines, 0.0);
  const std::size_t horizon = std::min<std::size_t>(count, kHorizon);
  double zk = 1.0;
  for (std::size_t k = 0; k < horizon; ++k) {
    const double* row = block.data() + k * lines;
    for (std::size_t l = 0; l < lines; ++l) acc[l] += row[l] * zk;
    zk *= z;
  }
  for (std::size_t l = 0; l < lines; ++l) block[l] = acc[l];
  for (std::size_t k = 1; k < count; ++k) {
    double* row = block.data() + k * lines;
    const double* prev = row - lines;
    for (std::size_t l = 0; l < lines; ++l) row[l] = row[l] + z * prev[l];
  }
  {
    double* last = block.data() + (count - 1) * lines;
    const double* before = last - lines;
    for (std::size_t l = 0; l < lines; ++l) last[l] = kLastGain * (last[l] + z * before[l]);
  }
  for (std::size_t k = count - 1; k-- > 0;) {
    double* row = block.data() + k * lines;
    const double* next = row + lines;
    for (std::size_t l = 0; l < lines; ++l) row[l] = z * (next[l] - row[l]);
  }
}

// A final coefficient of four lines: into the block, or with kNarrow into `out` as f32(6·c).
template <bool kNarrow>
__attribute__((target("avx2"))) inline void put_coefficients(double* block, float* out, std::size_t at,
                                                             __m256d six, __m256d value) {
  if constexpr (kNarrow)
    _mm_storeu_ps(out + at, _mm256_cvtpd_ps(_mm256_mul_pd(six, value)));
  else
    _mm256_storeu_pd(block + at, value);
}

// V·4 lines at a time through the whole recursion, with the scalar's operations (AVX2 without FMA) and the
// running values of the V vectors held in registers, so that V chains overlap. With kNarrow the results
// go to `out` as f32(6·c), laid out as the block, instead of back into the block.
template <std::size_t V, bool kNarrow>
__attribute__((target("avx2"))) inline void prefilter_lines_avx2(double* col, std::size_t count,
                                                                 std::size_t lines, const double* zk,
                                                                 std::size_t horizon, float* out) {
  const __m256d vz = _mm256_set1_pd(kPole), gain = _mm256_set1_pd(kLastGain), six = _mm256_set1_pd(6.0);
  __m256d run[V], prev[V];
  for (std::size_t v = 0; v < V; ++v) run[v] = _mm256_setzero_pd();
  for (std::size_t k = 0; k < horizon; ++k) {
    const __m256d power = _mm256_set1_pd(zk[k]);
    for (std::size_t v = 0; v < V; ++v)
      run[v] = _mm256_add_pd(run[v], _mm256_mul_pd(_mm256_loadu_pd(col + k * lines + 4 * v), power));
  }
  for (std::size_t v = 0; v < V; ++v) _mm256_storeu_pd(col + 4 * v, run[v]);
  // The causal values up to count − 2 are read back by the anticausal pass; the last stays in registers.
  for (std::size_t k = 1; k + 1 < count; ++k)
    for (std::size_t v = 0; v < V; ++v) {
      run[v] = _mm256_add_pd(_mm256_loadu_pd(col + k * lines + 4 * v), _mm256_mul_pd(vz, run[v]));
      _mm256_storeu_pd(col + k * lines + 4 * v, run[v]);
    }
  for (std::size_t v = 0; v < V; ++v) {
    prev[v] = run[v];
    run[v] = _mm256_add_pd(_mm256_loadu_pd(col + (count - 1) * lines + 4 * v), _mm256_mul_pd(vz, run[v]));
    run[v] = _mm256_mul_pd(gain, _mm256_add_pd(run[v], _mm256_mul_pd(vz, prev[v])));
    put_coefficients<kNarrow>(col, out, (count - 1) * lines + 4 * v, six, run[v]);
  }
  for (std::size_t k = count - 1; k-- > 0;)
    for (std::size_t v = 0; v < V; ++v) {
      run[v] = _mm256_mul_pd(vz, _mm256_sub_pd(run[v], _mm256_loadu_pd(col + k * lines + 4 * v)));
      put_coefficients<kNarrow>(col, out, k * lines + 4 * v, six, run[v]);
    }
}

// The scalar's filter of a count × lines block (count ≥ 2) with whole groups of lines in vector registers;
// lines are independent, so the grouping changes nothing. With kNarrow (lines a multiple of 4) the results
// go to `out` as f32(6·c); otherwise the lines left over take the scalar steps in place.
template <bool kNarrow>
__attribute__((target("avx2"))) void prefilter_block_avx2(double* b, std::size_t count, std::size_t lines,
                                                          float* out = nullptr) {
  constexpr double z = kPole;
  const std::size_t horizon = std::min<std::size_t>(count, kHorizon);
  // z^k by the running product the scalar takes.
  double zk[kHorizon];
  double power = 1.0;
  for (std::size_t k = 0; k < horizon; ++k) {
    zk[k] = power;
    power *= z;
  }
  std::size_t l = 0;
  const auto at = [out](std::size_t line) { return kNarrow ? out + line : nullptr; };
  for (; l + 32 <= lines; l += 32) prefilter_lines_avx2<8, kNarrow>(b + l, count, lines, zk, horizon, at(l));
  for (; l + 16 <= lines; l += 16) prefilter_lines_avx2<4, kNarrow>(b + l, count, lines, zk, horizon, at(l));
  for (; l + 8 <= lines; l += 8) prefilter_lines_avx2<2, kNarrow>(b + l, count, lines, zk, horizon, at(l));
  for (; l + 4 <= lines; l += 4) prefilter_lines_avx2<1, kNarrow>(b + l, count, lines, zk, horizon, at(l));
  if constexpr (!kNarrow)
    for (; l < lines; ++l) {
      double* col = b + l;
      double run = 0.0;
      for (std::size_t k = 0; k < horizon; ++k) run += col[k * lines] * zk[k];
      col[0] = run;
      for (std::size_t k = 1; k < count; ++k) col[k * lines] = col[k * lines] + z * col[(k - 1) * lines];
      col[(count - 1) * lines] = kLastGain * (col[(count - 1) * lines] + z * col[(count - 2) * lines]);
      for (std::size_t k = count - 1; k-- > 0;) col[k * lines] = z * (col[(k + 1) * lines] - col[k * lines]);
    }
}

// The four vectors of a 4 × 4 block of doubles, rows to columns (moves only).
__attribute__((target("avx2"))) inline void transpose4(__m256d& a, __m256d& b, __m256d& c, __m256d& d) {
  const __m256d t0 = _mm256_unpacklo_pd(a, b), t1 = _mm256_unpackhi_pd(a, b);
  const __m256d t2 = _mm256_unpacklo_pd(c, d), t3 = _mm256_unpackhi_pd(c, d);
  a = _mm256_permute2f128_pd(t0, t2, 0x20);
  b = _mm256_permute2f128_pd(t1, t3, 0x20);
  c = _mm256_permute2f128_pd(t0, t2, 0x31);
  d = _mm256_permute2f128_pd(t1, t3, 0x31);
}

// block[c·side + r] = plane[r·side + c] in f64, side a multiple of 4.
__attribute__((target("avx2"))) void widen_transposed_avx2(const float* plane, double* block,
                                                           std::size_t side) {
  for (std::size_t r = 0; r < side; r += 4)
    for (std::size_t c = 0; c < side; c += 4) {
      const float* in = plane + r * side + c;
      __m256d a = _mm256_cvtps_pd(_mm_loadu_ps(in)), b = _mm256_cvtps_pd(_mm_loadu_ps(in + side));
      __m256d e = _mm256_cvtps_pd(_mm_loadu_ps(in + 2 * side)),
              f = _mm256_cvtps_pd(_mm_loadu_ps(in + 3 * side));
      transpose4(a, b, e, f);
      double* out = block + c * side + r;
      _mm256_storeu_pd(out, a);
      _mm256_storeu_pd(out + side, b);
      _mm256_storeu_pd(out + 2 * side, e);
      _mm256_storeu_pd(out + 3 * side, f);
    }
}

// f64(f32(six·v)), lane by lane.
__attribute__((target("avx2"))) inline __m256d round_f32_avx2(__m256d six, __m256d v) {
  return _mm256_cvtps_pd(_mm256_cvtpd_ps(_mm256_mul_pd(six, v)));
}

// out[r·side + c] = f64(f32(6·in[c·side + r])), side a multiple of 4: the rows' coefficients rounded as a
// plane would store them, laid out for the column pass.
__attribute__((target("avx2"))) void round_transposed_avx2(const double* in, double* out, std::size_t side) {
  const __m256d six = _mm256_set1_pd(6.0);
  for (std::size_t c = 0; c < side; c += 4)
    for (std::size_t r = 0; r < side; r += 4) {
      const double* from = in + c * side + r;
      __m256d a = _mm256_loadu_pd(from), b = _mm256_loadu_pd(from + side);
      __m256d e = _mm256_loadu_pd(from + 2 * side), f = _mm256_loadu_pd(from + 3 * side);
      transpose4(a, b, e, f);
      double* to = out + r * side + c;
      _mm256_storeu_pd(to, round_f32_avx2(six, a));
      _mm256_storeu_pd(to + side, round_f32_avx2(six, b));
      _mm256_storeu_pd(to + 2 * side, round_f32_avx2(six, e));
      _mm256_storeu_pd(to + 3 * side, round_f32_avx2(six, f));
    }
}

void prefilter_block(std::vector<double>& block, std::size_t count, std::size_t lines,
                     std::vector<double>& acc) {
  if (count < 2) return;
  if (orvane_core_base::numeric::use_avx2_fma())
    prefilter_block_avx2<false>(block.data(), count, lines);
  else
    prefilter_block_scalar(block, count, lines, acc);
}

// out[r·width + j] = ((w0·row[j] + w1·row[j+1]) + w2·row[j+2]) + w3·row[j+3] for `rows` rows `stride` apart,
// eight at a time with the scalar's operations (AVX2 without FMA).
__attribute__((target("avx2"))) void horizontal_taps_avx2(const float* first, std::size_t stride,
                                                          std::size_t rows, std::size_t width,
                                                          const std::array<float, 4>& w, float* out) {
  const __m256 w0 = _mm256_set1_ps(w[0]), w1 = _mm256_set1_ps(w[1]), w2 = _mm256_set1_ps(w[2]),
               w3 = _mm256_set1_ps(w[3]);
  for (std::size_t r = 0; r < rows; ++r) {
    const float* row = first + r * stride;
    float* h = out + r * width;
    std::size_t j = 0;
    for (; j + 8 <= width; j += 8) {
      __m256 v = _mm256_add_ps(_mm256_mul_ps(w0, _mm256_loadu_ps(row + j)),
                               _mm256_mul_ps(w1, _mm256_loadu_ps(row + j + 1)));
      v = _mm256_add_ps(v, _mm256_mul_ps(w2, _mm256_loadu_ps(row + j + 2)));
      v = _mm256_add_ps(v, _mm256_mul_ps(w3, _mm256_loadu_ps(row + j + 3)));
      _mm256_storeu_ps(h + j, v);
    }
    for (; j < width; ++j) h[j] = w[0] * row[j] + w[1] * row[j + 1] + w[2] * row[j + 2] + w[3] * row[j + 3];
  }
}

// A stretch of support cells that follow each other along one grid row: grid row and column of its first
// cell, its position in the cell list, and its length.
struct CellRun {
  std::size_t row, col, first, length;
};

// The runs of a cell list, rebuilt only when the list or the resolution differ from the thread's last.
std::span<const CellRun> cell_runs(std::span<const std::size_t> cells, std::uint32_t resolution) {
  thread_local std::vector<std::size_t> last_cells;
  thread_local std::uint32_t last_resolution = 0;
  thread_local std::vector<CellRun> runs;
  if (last_resolution == resolution && std::ranges::equal(cells, last_cells)) return runs;
  runs.clear();
  for (std::size_t q = 0; q < cells.size(); ++q) {
    const std::size_t row = cells[q] / resolution, col = cells[q] % resolution;
    if (!runs.empty() && runs.back().row == row && runs.back().col + runs.back().length == col)
      ++runs.back().length;
    else
      runs.push_back({row, col, q, 1});
  }
  last_cells.assign(cells.begin(), cells.end());
  last_resolution = resolution;
  return runs;
}

// Lane masks: the eight words from kTailLanes + 8 − m set the first m lanes.
constexpr std::int32_t kTailLanes[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};

// Eight vertical sums from h: (((0 + w0·h) + w1·h[R]) + w2·h[2R]) + w3·h[3R], lane by lane.
__attribute__((target("avx2"))) inline __m256 vertical_tap8_avx2(const float* h, std::size_t r, __m256 w0,
                                                                 __m256 w1, __m256 w2, __m256 w3) {
  __m256 acc = _mm256_add_ps(_mm256_setzero_ps(), _mm256_mul_ps(w0, _mm256_loadu_ps(h)));
  acc = _mm256_add_ps(acc, _mm256_mul_ps(w1, _mm256_loadu_ps(h + r)));
  acc = _mm256_add_ps(acc, _mm256_mul_ps(w2, _mm256_loadu_ps(h + 2 * r)));
  return _mm256_add_ps(acc, _mm256_mul_ps(w3, _mm256_loadu_ps(h + 3 * r)));
}

// out[run.first + i] = (((0 + w0·h[k]) + w1·h[k+R]) + w2·h[k+2R]) + w3·h[k+3R], k = run.row·R + run.col + i,
// for the cells of every run, eight at a time, as the scalar read sums one sample. A run's last vector stores
// only its own lanes; its other lanes read on into the next taps or the buffer's 8 floats of padding.
__attribute__((target("avx2"))) void vertical_taps_avx2(const float* across, std::size_t resolution,
                                                        const std::array<float, 4>& w,
                                                        std::span<const CellRun> runs, float* out) {
  const std::size_t r = resolution;
  const __m256 w0 = _mm256_set1_ps(w[0]), w1 = _mm256_set1_ps(w[1]), w2 = _mm256_set1_ps(w[2]),
               w3 = _mm256_set1_ps(w[3]);
  for (const CellRun& run : runs) {
    const float* h = across + run.row * r + run.col;
    float* o = out + run.first;
    std::size_t k = 0;
    for (; k + 8 <= run.length; k += 8) _mm256_storeu_ps(o + k, vertical_tap8_avx2(h + k, r, w0, w1, w2, w3));
    if (k < run.length) {
      const __m256i lanes =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kTailLanes + 8 - (run.length - k)));
      _mm256_maskstore_ps(o + k, lanes, vertical_tap8_avx2(h + k, r, w0, w1, w2, w3));
    }
  }
}

std::array<float, 4> bspline_weights(float t) {
  const float t2 = t * t, t3 = t2 * t, u = 1.0f - t;
  return {u * u * u / 6.0f, (3.0f * t3 - 6.0f * t2 + 4.0f) / 6.0f,
          (-3.0f * t3 + 3.0f * t2 + 3.0f * t + 1.0f) / 6.0f, t3 / 6.0f};
}

// The resampled values and their derivatives along the grid axes into the tile's channel-major planes
// (kChannels 0: `channels` at run time). The recursive prefilter carries every sample along its whole
// line, so a NaN left by the resampling where the warp is undefined is stored as 0; the masks keep reads
// away from those samples anyway.
template <std::size_t kChannels>
void split_tile_planes(const RemapScratch& scratch, const float* jacobians, std::size_t kk,
                       std::size_t channels, RefineTile& tile) {
  const std::size_t ch = kChannels == 0 ? channels : kChannels;
  auto finite = [](float v) { return std::isfinite(v) ? v : 0.0f; };
  const float* values = scratch.values.data();
  const float* grad_x = scratch.grad_x.data();
  const float* grad_y = scratch.grad_y.data();
  float* out_v = tile.values.data();
  float* out_u = tile.grad_u.data();
  float* out_w = tile.grad_v.data();
  for (std::size_t s = 0; s < kk; ++s) {
    const float* jac = jacobians + 4 * s;
    const float j0 = jac[0], j1 = jac[1], j2 = jac[2], j3 = jac[3];
    for (std::size_t q = 0; q < ch; ++q) {
      const std::size_t src = s * ch + q;
      const float gx = grad_x[src], gy = grad_y[src];
      out_v[q * kk + s] = finite(values[src]);
      out_u[q * kk + s] = finite(j0 * gx + j2 * gy);
      out_w[q * kk + s] = finite(j1 * gx + j3 * gy);
    }
  }
}

// The finite lanes of v kept, the others zeroed (NaN compares false).
__attribute__((target("avx2"))) inline __m256 finite_or_zero(__m256 v) {
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256 inf = _mm256_set1_ps(std::numeric_limits<float>::infinity());
  return _mm256_and_ps(v, _mm256_cmp_ps(_mm256_and_ps(v, magnitude), inf, _CMP_LT_OQ));
}

// split_tile_planes<3> eight samples at a time: the same products and sums, lane by lane, with the
// samples and Jacobian entries gathered out of their interleaved layouts.
__attribute__((target("avx2"))) void split_tile_planes_rgb_avx2(const RemapScratch& scratch,
                                                                const float* jacobians, std::size_t kk,
                                                                RefineTile& tile) {
  const float* values = scratch.values.data();
  const float* grad_x = scratch.grad_x.data();
  const float* grad_y = scratch.grad_y.data();
  float* out_v = tile.values.data();
  float* out_u = tile.grad_u.data();
  float* out_w = tile.grad_v.data();
  const __m256i by4 = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
  const __m256i by3 = _mm256_setr_epi32(0, 3, 6, 9, 12, 15, 18, 21);
  std::size_t s = 0;
  for (; s + 8 <= kk; s += 8) {
    const float* jac = jacobians + 4 * s;
    const __m256 j0 = _mm256_i32gather_ps(jac, by4, 4), j1 = _mm256_i32gather_ps(jac + 1, by4, 4);
    const __m256 j2 = _mm256_i32gather_ps(jac + 2, by4, 4), j3 = _mm256_i32gather_ps(jac + 3, by4, 4);
    for (std::size_t q = 0; q < 3; ++q) {
      const std::size_t src = s * 3 + q;
      const __m256 gx = _mm256_i32gather_ps(grad_x + src, by3, 4);
      const __m256 gy = _mm256_i32gather_ps(grad_y + src, by3, 4);
      const __m256 v = _mm256_i32gather_ps(values + src, by3, 4);
      _mm256_storeu_ps(out_v + q * kk + s, finite_or_zero(v));
      const __m256 du = _mm256_add_ps(_mm256_mul_ps(j0, gx), _mm256_mul_ps(j2, gy));
      const __m256 dv = _mm256_add_ps(_mm256_mul_ps(j1, gx), _mm256_mul_ps(j3, gy));
      _mm256_storeu_ps(out_u + q * kk + s, finite_or_zero(du));
      _mm256_storeu_ps(out_w + q * kk + s, finite_or_zero(dv));
    }
  }
  auto scalar_finite = [](float v) { return std::isfinite(v) ? v : 0.0f; };
  for (; s < kk; ++s) {
    const float* jac = jacobians + 4 * s;
    for (std::size_t q = 0; q < 3; ++q) {
      const std::size_t src = s * 3 + q;
      const float gx = grad_x[src], gy = grad_y[src];
      out_v[q * kk + s] = scalar_finite(values[src]);
      out_u[q * kk + s] = scalar_finite(jac[0] * gx + jac[2] * gy);
      out_w[q * kk + s] = scalar_finite(jac[1] * gx + jac[3] * gy);
    }
  }
}

// split_tile_values<3> eight samples at a time.
__attribute__((target("avx2"))) void split_tile_values_rgb_avx2(const RemapScratch& scratch, std::size_t kk,
                                                                RefineTile& tile) {
  const float* values = scratch.values.data();
  float* out_v = tile.values.data();
  const __m256i by3 = _mm256_setr_epi32(0, 3, 6, 9, 12, 15, 18, 21);
  std::size_t s = 0;
  for (; s + 8 <= kk; s += 8)
    for (std::size_t q = 0; q < 3; ++q)
      _mm256_storeu_ps(out_v + q * kk + s, finite_or_zero(_mm256_i32gather_ps(values + s * 3 + q, by3, 4)));
  for (; s < kk; ++s)
    for (std::size_t q = 0; q < 3; ++q) {
      const float v = values[s * 3 + q];
      out_v[q * kk + s] = std::isfinite(v) ? v : 0.0f;
    }
}

// The values alone, as split_tile_planes writes them.
template <std::size_t kChannels>
void split_tile_values(const RemapScratch& scratch, std::size_t kk, std::size_t channels, RefineTile& tile) {
  const std::size_t ch = kChannels == 0 ? channels : kChannels;
  auto finite = [](float v) { return std::isfinite(v) ? v : 0.0f; };
  const float* values = scratch.values.data();
  float* out_v = tile.values.data();
  for (std::size_t s = 0; s < kk; ++s)
    for (std::size_t q = 0; q < ch; ++q) out_v[q * kk + s] = finite(values[s * ch + q]);
}

bool sees_support(std::span<const float> xy, const Support& support) {
  for (std::size_t g : support.cells)
    if (std::isnan(xy[2 * g])) return false;
  return true;
}

}  // namespace

Vec3 grid_offset_point(const OrientedPatch& patch, const GridOffset& offset, const CellSize& cell) {
  return keypoint_localize::shifted_center(patch, offset, cell);
}

void bspline3_prefilter_plane(std::span<float> planes, std::size_t side, std::size_t plane_count) {
  ORVANE_CHECK(planes.size() >= side * side * plane_count,
               "bspline3_prefilter_plane: the planes are too short");
  if (side < 2) return;
  // Every value of the block is written before it is read; only the storage is kept between calls.
  thread_local std::vector<double> block, columns, acc;
  block.resize(side * side);
  const bool wide = side % 4 == 0 && orvane_core_base::numeric::use_avx2_fma();
  for (std::size_t p = 0; p < plane_count; ++p) {
    float* plane = planes.data() + p * side * side;
    // Rows first, transposed so that each row is a column of the block; the values are rounded to f32
    // between the passes.
    if (wide) {
      columns.resize(side * side);
      widen_transposed_avx2(plane, block.data(), side);
      prefilter_block_avx2<false>(block.data(), side, side);
      round_transposed_avx2(block.data(), columns.data(), side);
      prefilter_block_avx2<true>(columns.data(), side, side, plane);
      continue;
    }
    for (std::size_t r = 0; r < side; ++r)
      for (std::size_t c = 0; c < side; ++c) block[c * side + r] = static_cast<double>(plane[r * side + c]);
    prefilter_block(block, side, side, acc);
    for (std::size_t r = 0; r < side; ++r)
      for (std::size_t c = 0; c < side; ++c)
        plane[r * side + c] = static_cast<float>(6.0 * block[c * side + r]);
    for (std::size_t i = 0; i < side * side; ++i) block[i] = static_cast<double>(plane[i]);
    prefilter_block(block, side, side, acc);
    for (std::size_t i = 0; i < side * side; ++i) plane[i] = static_cast<float>(6.0 * block[i]);
  }
}

RefineTile::Read RefineTile::read_planes(std::uint32_t resolution, std::span<const std::size_t> cells,
                                         std::span<const std::vector<float>* const> planes,
                                         const GridOffset& offset, std::size_t read_channels,
                                         std::span<const std::span<float>> outputs) const {
  ORVANE_CHECK(planes.size() == outputs.size(), "RefineTile::read_planes: one output per plane set");
  const double pu = static_cast<double>(halo) + offset[0] - origin[0];
  const double pv = static_cast<double>(halo) + offset[1] - origin[1];
  if (!(std::isfinite(pu) && std::isfinite(pv))) return Read::FallBack;
  const double fu_d = std::floor(pu), fv_d = std::floor(pv);
  const double r = static_cast<double>(resolution), k = static_cast<double>(side);
  if (fu_d < 1.0 || fv_d < 1.0 || fu_d + r + 1.0 > k - 1.0 || fv_d + r + 1.0 > k - 1.0) return Read::FallBack;
  const auto fu = static_cast<std::size_t>(fu_d), fv = static_cast<std::size_t>(fv_d);
  const float tu = static_cast<float>(pu - fu_d), tv = static_cast<float>(pv - fv_d);
  const std::vector<std::uint8_t>& mask = (tu == 0.0f && tv == 0.0f) ? valid : cubic_safe;
  // Cells run along grid rows, so each run's mask bytes and outputs are contiguous.
  const std::span<const CellRun> runs = cell_runs(cells, resolution);
  for (const CellRun& run : runs)
    if (std::memchr(mask.data() + (fv + run.row) * side + fu + run.col, 0, run.length)) return Read::Invalid;
  const std::size_t n = cells.size(), c_read = std::min(read_channels, channels);
  const std::array<float, 4> wu = bspline_weights(tu), wv = bspline_weights(tv);
  const bool avx2 = orvane_core_base::numeric::use_avx2_fma();
  // The horizontal taps of every row the reads touch, once per plane; each sample then sums four of them,
  // in the order a sample-by-sample read would.
  const std::size_t rows = static_cast<std::size_t>(resolution) + 3;
  thread_local std::vector<float> across;
  across.resize(rows * resolution + 8);
  for (std::size_t s = 0; s < planes.size(); ++s) {
    ORVANE_CHECK(outputs[s].size() >= c_read * n, "RefineTile::read_planes: an output is too short");
    for (std::size_t c = 0; c < c_read; ++c) {
      const float* plane = planes[s]->data() + c * side * side;
      float* out = outputs[s].data() + c * n;
      if (avx2) {
        horizontal_taps_avx2(plane + (fv - 1) * side + (fu - 1), side, rows, resolution, wu, across.data());
        vertical_taps_avx2(across.data(), resolution, wv, runs, out);
        continue;
      }
      for (std::size_t r = 0; r < rows; ++r) {
        const float* row = plane + (fv - 1 + r) * side + (fu - 1);
        float* h = across.data() + r * resolution;
        for (std::size_t j = 0; j < resolution; ++j)
          h[j] = wu[0] * row[j] + wu[1] * row[j + 1] + wu[2] * row[j + 2] + wu[3] * row[j + 3];
      }
      for (std::size_t q = 0; q < n; ++q) {
        const std::size_t i = cells[q] / resolution, j = cells[q] % resolution;
        const float* h = across.data() + i * resolution + j;
        float acc = 0.0f;
        for (std::size_t p = 0; p < 4; ++p) acc += wv[p] * h[p * resolution];
        out[q] = acc;
      }
    }
  }
  return Read::Done;
}

std::optional<RefineTile> try_render_refine_tile(const OrientedPatch& patch, const ProjectedImage& view,
                                                 const GridOffset& center, std::uint32_t resolution,
                                                 std::size_t halo, const CellSize& cell, Sampler sampler,
                                                 RemapScratch& scratch, TilePlanes planes) {
  RefineTile tile;
  if (!render_refine_tile_into(patch, view, center, resolution, halo, cell, sampler, scratch, tile, planes))
    return std::nullopt;
  return tile;
}

bool render_refine_tile_into(const OrientedPatch& patch, const ProjectedImage& view, const GridOffset& center,
                             std::uint32_t resolution, std::size_t halo, const CellSize& cell,
                             Sampler sampler, RemapScratch& scratch, RefineTile& tile, TilePlanes planes) {
  const double m = static_cast<double>(std::max<std::uint32_t>(resolution - 1, 1));
  const auto p0 = grid_sample_pixel(patch, view, resolution, 0.0, 0.0);
  const auto p1 = grid_sample_pixel(patch, view, resolution, m, 0.0);
  const auto p2 = grid_sample_pixel(patch, view, resolution, 0.0, m);
  if (!p0 || !p1 || !p2) {
    prof::count(prof::N_TILES_SKIPPED_COARSE);
    return false;
  }
  const double su = std::hypot((*p1)[0] - (*p0)[0], (*p1)[1] - (*p0)[1]) / m;
  const double sv = std::hypot((*p2)[0] - (*p0)[0], (*p2)[1] - (*p0)[1]) / m;
  const double scale = std::isnan(su) ? sv : std::isnan(sv) ? su : std::max(su, sv);
  if (!(scale <= kMaxTileScale)) {
    prof::count(prof::N_TILES_SKIPPED_COARSE);
    return false;
  }
  prof::TILE_PRERENDER.time([&] {
    const std::size_t k = static_cast<std::size_t>(resolution) + 2 * halo;
    ORVANE_CHECK(k <= std::numeric_limits<std::uint32_t>::max(),
                 "keypoint refinement: the tile is too large");
    OrientedPatch tile_patch = patch;
    tile_patch.center = grid_offset_point(patch, center, cell);
    const double grow = static_cast<double>(k) / static_cast<double>(resolution);
    tile_patch.half_extent = {patch.half_extent[0] * grow, patch.half_extent[1] * grow};
    WarpMap map =
        WarpMap::from_patch(tile_patch, view.camera, view.cam_from_world, static_cast<std::uint32_t>(k));
    const bool gradients = planes == TilePlanes::WithGradients;
    std::span<const float> jacobians;
    if (gradients)
      jacobians = resample_with_grad(view, map, sampler, scratch);
    else
      resample_values_with_grad(view, map, sampler, scratch);
    tile.side = k;
    tile.halo = halo;
    tile.channels = scratch.channels;
    tile.origin = center;
    const std::size_t kk = k * k, ch = scratch.channels;
    // Every sample of the planes, of `valid` and of `cubic_safe` is written below: no clearing first.
    tile.values.resize(ch * kk);
    tile.grad_u.resize(gradients ? ch * kk : 0);
    tile.grad_v.resize(gradients ? ch * kk : 0);
    tile.valid.resize(kk);
    tile.cubic_safe.resize(kk);
    const std::span<const float> xy = map.coordinates();
    ORVANE_CHECK(!gradients || jacobians.size() >= 4 * kk,
                 "keypoint refinement: the tile's Jacobians are missing");
    ORVANE_CHECK(scratch.values.size() >= ch * kk && scratch.grad_x.size() >= ch * kk &&
                     scratch.grad_y.size() >= ch * kk,
                 "keypoint refinement: the tile's resampling is too short");
    std::size_t valid_count = 0;
    {
      // Through locals: a byte store may alias the tile's own pointers, which would be reloaded per sample.
      const float* coords = xy.data();
      std::uint8_t* valid = tile.valid.data();
      for (std::size_t i = 0; i < kk; ++i) {
        const std::uint8_t seen = std::isnan(coords[2 * i]) ? 0 : 1;
        valid[i] = seen;
        valid_count += seen;
      }
    }
    if (gradients) {
      switch (ch) {
        case 1:
          split_tile_planes<1>(scratch, jacobians.data(), kk, ch, tile);
          break;
        case 3:
          if (orvane_core_base::numeric::use_avx2_fma())
            split_tile_planes_rgb_avx2(scratch, jacobians.data(), kk, tile);
          else
            split_tile_planes<3>(scratch, jacobians.data(), kk, ch, tile);
          break;
        default:
          split_tile_planes<0>(scratch, jacobians.data(), kk, ch, tile);
      }
    } else {
      switch (ch) {
        case 1:
          split_tile_values<1>(scratch, kk, ch, tile);
          break;
        case 3:
          if (orvane_core_base::numeric::use_avx2_fma())
            split_tile_values_rgb_avx2(scratch, kk, tile);
          else
            split_tile_values<3>(scratch, kk, ch, tile);
          break;
        default:
          split_tile_values<0>(scratch, kk, ch, tile);
      }
    }
    bspline3_prefilter_plane(tile.values, k, ch);
    if (gradients) {
      bspline3_prefilter_plane(tile.grad_u, k, ch);
      bspline3_prefilter_plane(tile.grad_v, k, ch);
    }
    if (k >= 4 && valid_count == kk) {
      // Every 4 × 4 support lies on valid samples: all but the first row and column and the last two.
      std::uint8_t* safe = tile.cubic_safe.data();
      std::fill_n(safe, kk, std::uint8_t{1});
      std::fill_n(safe, k, std::uint8_t{0});
      std::fill_n(safe + (k - 2) * k, 2 * k, std::uint8_t{0});
      for (std::size_t r = 1; r + 3 <= k; ++r) {
        safe[r * k] = 0;
        safe[r * k + k - 2] = 0;
        safe[r * k + k - 1] = 0;
      }
    } else {
      std::fill_n(tile.cubic_safe.data(), kk, std::uint8_t{0});
      if (k >= 4)
        for (std::size_t r = 1; r + 3 <= k; ++r)
          for (std::size_t c = 1; c + 3 <= k; ++c) {
            bool ok = true;
            for (std::size_t y = r - 1; y <= r + 2 && ok; ++y)
              for (std::size_t x = c - 1; x <= c + 2; ++x)
                if (!tile.valid[y * k + x]) {
                  ok = false;
                  break;
                }
            tile.cubic_safe[r * k + c] = ok ? 1 : 0;
          }
    }
  });
  return true;
}

bool render_core(const OrientedPatch& patch, const ProjectedImage& view, std::uint32_t resolution,
                 Sampler sampler, const Support& support, const GridOffset& offset, const CellSize& cell,
                 std::size_t channels, std::span<float> out) {
  return prof::VALUE_RENDER.time([&] {
    const OrientedPatch moved = moved_patch(patch, offset, cell);
    WarpMap map = WarpMap::from_patch(moved, view.camera, view.cam_from_world, resolution);
    if (!sees_support(map.coordinates(), support)) return false;
    ImageU8 img;
    std::size_t ch = 0;
    const std::span<const std::uint8_t> bytes = resample(view, map, sampler, img, ch);
    const std::size_t n = support.cells.size();
    if (ch < channels) return false;
    ORVANE_CHECK(out.size() >= channels * n, "render_core: the output is too short");
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t g = support.cells[k];
      for (std::size_t c = 0; c < channels; ++c) out[c * n + k] = static_cast<float>(bytes[g * ch + c]);
    }
    return true;
  });
}

bool render_core_with_jg(const OrientedPatch& patch, const ProjectedImage& view, std::uint32_t resolution,
                         Sampler sampler, const Support& support, const GridOffset& offset,
                         const CellSize& cell, std::size_t channels, std::span<float> value,
                         std::span<float> du, std::span<float> dv, RemapScratch& scratch) {
  return prof::GRAD_RENDER.time([&] {
    const OrientedPatch moved = moved_patch(patch, offset, cell);
    WarpMap map = WarpMap::from_patch(moved, view.camera, view.cam_from_world, resolution);
    if (!sees_support(map.coordinates(), support)) return false;
    const std::span<const float> jacobians = resample_with_grad(view, map, sampler, scratch);
    const std::size_t ch = scratch.channels, n = support.cells.size();
    if (ch < channels) return false;
    ORVANE_CHECK(value.size() >= channels * n && du.size() >= channels * n && dv.size() >= channels * n,
                 "render_core_with_jg: an output is too short");
    ORVANE_CHECK(jacobians.size() >= 4 * std::size_t{resolution} * resolution,
                 "render_core_with_jg: the map's Jacobians are missing");
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t g = support.cells[k];
      const float* jac = jacobians.data() + 4 * g;
      for (std::size_t c = 0; c < channels; ++c) {
        const std::size_t src = g * ch + c;
        const float gx = scratch.grad_x[src], gy = scratch.grad_y[src];
        value[c * n + k] = scratch.values[src];
        du[c * n + k] = jac[0] * gx + jac[2] * gy;
        dv[c * n + k] = jac[1] * gx + jac[3] * gy;
      }
    }
    return true;
  });
}

bool core_value(const OrientedPatch& patch, const ProjectedImage& view, const RefineTile* tile,
                std::uint32_t resolution, Sampler sampler, const Support& support, const GridOffset& offset,
                const CellSize& cell, std::size_t channels, std::span<float> out) {
  if (tile && tile->channels >= channels) {
    const std::array<const std::vector<float>*, 1> planes{&tile->values};
    const std::array<std::span<float>, 1> outputs{out};
    const RefineTile::Read read = prof::VALUE_READ.time(
        [&] { return tile->read_planes(resolution, support.cells, planes, offset, channels, outputs); });
    if (read == RefineTile::Read::Done) return true;
    if (read == RefineTile::Read::Invalid) return false;
    prof::count(prof::N_TILE_FALLBACKS);
  }
  return render_core(patch, view, resolution, sampler, support, offset, cell, channels, out);
}

bool core_value_with_jg(const OrientedPatch& patch, const ProjectedImage& view, const RefineTile* tile,
                        std::uint32_t resolution, Sampler sampler, const Support& support,
                        const GridOffset& offset, const CellSize& cell, std::size_t channels,
                        std::span<float> value, std::span<float> du, std::span<float> dv,
                        RemapScratch& scratch) {
  if (tile && tile->channels >= channels) {
    ORVANE_CHECK(tile->grad_u.size() == tile->values.size(),
                 "core_value_with_jg: the tile was rendered without its gradient planes");
    const std::array<const std::vector<float>*, 2> planes{&tile->grad_u, &tile->grad_v};
    const std::array<std::span<float>, 2> outputs{du, dv};
    const RefineTile::Read read = prof::GRAD_READ.time(
        [&] { return tile->read_planes(resolution, support.cells, planes, offset, channels, outputs); });
    if (read == RefineTile::Read::Done) return true;
    if (read == RefineTile::Read::Invalid) return false;
    prof::count(prof::N_TILE_FALLBACKS);
  }
  return render_core_with_jg(patch, view, resolution, sampler, support, offset, cell, channels, value, du, dv,
                             scratch);
}

}  // namespace orvane_core::patch::keypoint_subpixel::kernels
