/*
 * Scores candidate normals of a patch without warping the photographs again for each one.
 * prerender first draws, for each usable view, a supersampled texture of the patch turned to face
 * that camera, and keeps it with the inverse of its grid map and its in-plane offset. eval_phi
 * then projects the candidate's grid into the same chart, composes it with that inverse into one
 * affine map per view, and resamples the texture at the support cells. The samples are normalised
 * and handed to the consensus, which yields Φ. The cache is indexed like the view list, so both
 * calls need the same views in the same order.
 */
#include "orvane_core/patch/normal_refine/fronto_cache.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "orvane_core/camera/remap.hpp"
#include "orvane_core/camera/warp_map.hpp"
#include "orvane_core/patch/normal_refine/obliquity.hpp"
#include "orvane_core/patch/normal_refine/parameterization.hpp"
#include "orvane_core/patch/normal_refine/prof.hpp"
#include "orvane_core/patch/normal_refine/znorm.hpp"
#include "orvane_core_base/numeric/avx2_fma.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/checked_size.hpp"

namespace orvane_core::patch::normal_refine::fronto_cache {

using orvane_core_base::geometry::vec_ops::operator+;
using orvane_core_base::geometry::vec_ops::operator-;
using orvane_core_base::geometry::vec_ops::operator*;
using orvane_core_base::geometry::dot;
using orvane_core_base::geometry::Mat3;
using orvane_core_base::geometry::mul;
using orvane_core_base::geometry::norm;
using orvane_core_base::numeric::checked_mul;

namespace {

// The affine grid map (col, row) ↦ origin + col·a + row·b of an m + 1 cell grid whose corner cells (0, 0),
// (m, 0), (0, m), (m, m) sit at p[0..3] of the chart and whose centre sits at `centre`: the steps are the
// means of the two opposite edges, and the map passes through the centre. Under perspective the projection
// is not affine; a map through three corners piles its error on the far side and one through the corners'
// mean misplaces the centre by the depth change across the patch, and either pulls the search off the normal.
struct GridMap {
  Vec2d origin, a, b;
};

// Both opposite edges count equally, and m/2 is the grid position of the centre. For m = 2,
// x-coordinates 0, 2, 0, 4 at the corners and 1.9 at the centre give a = (2 + 4)/4 = 1.5, b = (0 +
// 2)/4 = 0.5 and origin = 1.9 − 2·1 = −0.1, so cell (1, 1) lands back on 1.9. With m = 0 the steps
// become 0/0, which prerender catches through the determinant.
GridMap fit_grid_map(const std::array<Vec2d, 4>& p, const Vec2d& centre, double m) {
  GridMap g;
  for (int k = 0; k < 2; ++k) {
    g.a[k] = ((p[1][k] - p[0][k]) + (p[3][k] - p[2][k])) / (2.0 * m);
    g.b[k] = ((p[2][k] - p[0][k]) + (p[3][k] - p[1][k])) / (2.0 * m);
    g.origin[k] = centre[k] - (g.a[k] + g.b[k]) * (m / 2.0);
  }
  return g;
}

bool is_zero(const Vec3& v) { return v[0] == 0.0 && v[1] == 0.0 && v[2] == 0.0; }

// Gives a position in a per-camera plane where grids can be compared. Perspective cameras look
// along −z, so a point must have z below −1e-9, and the negated test also rejects NaN; (1, 2, −4)
// becomes (−0.25, −0.5). The sign flip and the missing focal length do not matter, because base
// and candidate go through the same chart and the base's inverse cancels its scale. Other camera
// models use pixels.
std::optional<Vec2d> chart_point(const CameraIntrinsics& camera, const Vec3& p) {
  if (camera::intrinsics::is_perspective(camera.model.kind())) {
    if (!(p[2] < -1e-9)) return std::nullopt;
    return Vec2d{p[0] / p[2], p[1] / p[2]};
  }
  const std::optional<camera::Vec2> px = camera.ray_to_pixel(p);
  if (!px) return std::nullopt;
  return Vec2d{(*px)[0], (*px)[1]};
}

// Truncation toward zero with NaN as 0 and saturation at the 32-bit limits, as the vector kernel does it.
std::int32_t trunc_saturating(float x) {
  if (std::isnan(x)) return 0;
  // The range tests must come before the cast, since converting an out-of-range float is
  // undefined. 2^31 is exactly representable as a float while the largest 32-bit integer is not,
  // hence the comparison against 2^31.
  if (x >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (x < -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(x);
}

// Dividing the output size by 3 avoids an overflow in 3·n. A stride of at least 2 keeps the upper
// index limit, stride − 2, from going negative, and full texel coverage keeps the right and lower
// neighbours in bounds.
void check_resample_shape(const FrontoBase& base, std::span<const std::int32_t> cols,
                          std::span<const std::int32_t> rows, std::span<float> out) {
  ORVANE_CHECK(rows.size() == cols.size(), "fronto cache: the row and column lists differ in length");
  ORVANE_CHECK(out.size() / 3 >= cols.size(), "fronto cache: the output block holds fewer than 3 per cell");
  ORVANE_CHECK(base.stride >= 2 && base.texels.size() >= std::size_t{base.stride} * base.stride,
               "fronto cache: the base's texels do not cover its stride");
}

// Bilinear sampling of the cells in [start, end). Output is planar, with channel k of cell i at
// k·n + i, so `n` must be the full cell count even when just a tail is processed.
void resample_range(const FrontoBase& base, const AffineF32& m, const std::int32_t* cols,
                    const std::int32_t* rows, float* out, std::size_t start, std::size_t end, std::size_t n) {
  // The last index that still has a neighbour to its right and below.
  const std::int32_t hi = static_cast<std::int32_t>(base.stride - 2);
  const std::size_t s = base.stride;
  const std::uint32_t* tex = base.texels.data();
  for (std::size_t i = start; i < end; ++i) {
    const float col = static_cast<float>(cols[i]), row = static_cast<float>(rows[i]);
    // The added 2 skips the border that prerender puts around the render: base column 3.25 becomes
    // texel 5.25, so xi = 5 and fx = 0.25.
    const float x = m[0] * col + m[1] * row + m[2] + 2.0f;
    const float y = m[3] * col + m[4] * row + m[5] + 2.0f;
    const std::int32_t xi = std::clamp(trunc_saturating(x), 0, hi);
    const std::int32_t yi = std::clamp(trunc_saturating(y), 0, hi);
    // The fractions are taken from the clamped index and may leave [0, 1]. Outside the texture
    // this still gives the edge colour, because the outermost two texels on each side are copies
    // of the same source texel: with equal values v, v·fx + v·gx is v up to rounding. A one-texel
    // border would extrapolate a gradient here.
    const float fx = x - static_cast<float>(xi), fy = y - static_cast<float>(yi);
    const float gx = 1.0f - fx, gy = 1.0f - fy;
    const std::size_t at = static_cast<std::size_t>(yi) * s + static_cast<std::size_t>(xi);
    const std::uint32_t t00 = tex[at], t01 = tex[at + 1], t10 = tex[at + s], t11 = tex[at + s + 1];
    for (std::size_t k = 0; k < 3; ++k) {
      // Channel k is byte k of the texel, the order in which prerender packs them.
      const unsigned shift = static_cast<unsigned>(8 * k);
      const float v00 = static_cast<float>((t00 >> shift) & 0xFFu),
                  v01 = static_cast<float>((t01 >> shift) & 0xFFu);
      const float v10 = static_cast<float>((t10 >> shift) & 0xFFu),
                  v11 = static_cast<float>((t11 >> shift) & 0xFFu);
      out[k * n + i] = (v01 * fx + v00 * gx) * gy + (v11 * fx + v10 * gx) * fy;
    }
  }
}

// Truncation saturating upwards as the scalar kernel does; NaN and large negatives already give the lowest
// value, which the clamp takes to 0 like the scalar NaN rule.
__attribute__((target("avx2,fma"))) inline __m256i avx2_index(__m256 x, __m256 limit, __m256i imax,
                                                              __m256i zero, __m256i hi) {
  // The instruction returns the lowest 32-bit integer for whatever it cannot represent, including
  // large positive values.
  __m256i i = _mm256_cvttps_epi32(x);
  // Without this replacement a coordinate far past the right or lower edge would be clamped to
  // index 0 and read the opposite side.
  i = _mm256_blendv_epi8(i, imax, _mm256_castps_si256(_mm256_cmp_ps(x, limit, _CMP_GE_OQ)));
  return _mm256_min_epi32(_mm256_max_epi32(i, zero), hi);
}

// Moves the wanted byte of eight packed texels to the bottom, masks off the rest and converts to
// float. One shift count serves all eight lanes.
__attribute__((target("avx2,fma"))) inline __m256 avx2_channel(__m256i t, __m128i shift, __m256i byte) {
  return _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srl_epi32(t, shift), byte));
}

// Gather indices are signed 32-bit, so the texel count must stay below 2^31: a stride of 46340
// gives 2147395600 and fits, 46341 does not. The product is formed in 64 bits so that it cannot
// wrap.
bool fits_gather(const FrontoBase& base) {
  return std::uint64_t{base.stride} * base.stride < (std::uint64_t{1} << 31);
}

// The chart position of the patch centre, the patch taken as finite.
std::optional<Vec2d> center_norm_pt(const OrientedPatch& patch, const CameraIntrinsics& camera,
                                    const RigidTransform& cam_from_world) {
  return chart_point(
      camera, mul(cam_from_world.rotation.to_rotation_matrix(), patch.center) + cam_from_world.translation);
}

}  // namespace

// The result is never below `resolution`: a NaN factor or one below 1 counts as 1. Halves round
// away from zero, so 25 cells at 1.5 give 37.5 and then 38.
std::uint32_t supersampled_resolution(std::uint32_t resolution, double supersample) {
  const double factor = std::fmax(std::isnan(supersample) ? 1.0 : supersample, 1.0);
  double rs = std::round(factor * static_cast<double>(resolution));
  // An infinite factor times a resolution of 0 is NaN, which has to go before the clamp and the
  // integer cast.
  if (std::isnan(rs)) rs = 0.0;
  rs = std::clamp(rs, 0.0, 4294967295.0);
  return std::max(static_cast<std::uint32_t>(rs), resolution);
}

// Projects the centres of the four corner cells, not the patch's outer corners, in the order
// fit_grid_map expects. A resolution of 0 is treated as 1, and one corner without a chart position
// voids the whole result.
std::optional<std::array<Vec2d, 4>> corner_norm_pts(const OrientedPatch& patch,
                                                    const CameraIntrinsics& camera,
                                                    const RigidTransform& cam_from_world,
                                                    std::uint32_t resolution) {
  const std::uint32_t n = std::max<std::uint32_t>(resolution, 1);
  const Mat3 r = cam_from_world.rotation.to_rotation_matrix();
  const double step = 2.0 / static_cast<double>(n);
  const std::array<std::array<std::uint32_t, 2>, 4> cells{{{0, 0}, {n - 1, 0}, {0, n - 1}, {n - 1, n - 1}}};
  std::array<Vec2d, 4> out{};
  for (std::size_t k = 0; k < 4; ++k) {
    // For n = 4, column 0 gives s = −0.75 and column 3 gives 0.75. Rows run the other way: row 0
    // gives t = 0.75, so rows descend along the v axis.
    const double s = (static_cast<double>(cells[k][0]) + 0.5) * step - 1.0;
    const double t = 1.0 - (static_cast<double>(cells[k][1]) + 0.5) * step;
    const Vec3 world =
        patch.center + (s * patch.half_extent[0]) * patch.u_axis + (t * patch.half_extent[1]) * patch.v_axis;
    const std::optional<Vec2d> p = chart_point(camera, mul(r, world) + cam_from_world.translation);
    if (!p) return std::nullopt;
    out[k] = *p;
  }
  return out;
}

// Builds one base per view, leaving the entry empty when the view is back-facing, has no
// three-channel image or yields no invertible grid map. `normal` decides the facing test and the
// plane of the keypoint offset; the texture itself is drawn on a patch facing the camera.
std::optional<FrontoCache> prerender(const OrientedPatch& patch, const Vec3& normal,
                                     std::span<const ProjectedImage> views, std::uint32_t resolution,
                                     double supersample, const NormalRefineParams& params,
                                     ViewKeypoints keypoints) {
  ORVANE_CHECK(!keypoints || keypoints->size() >= views.size(), "fronto cache: fewer keypoints than views");
  const std::uint32_t rs = supersampled_resolution(resolution, supersample);
  // Two border texels on each side.
  const std::size_t stride = std::size_t{rs} + 4;
  // A supersample that large would wrap the texture's size rather than fail to allocate it.
  ORVANE_CHECK(stride <= std::numeric_limits<std::uint32_t>::max() &&
                   stride <= std::numeric_limits<std::size_t>::max() / stride,
               "fronto cache: the supersampled base overflows its size");
  const std::size_t texel_count = stride * stride;
  const OrientedPatch p = candidate_patch(patch, normal);

  FrontoCache cache;
  cache.bases.resize(views.size());
  std::size_t with_base = 0;
  for (std::size_t j = 0; j < views.size(); ++j) {
    const ProjectedImage& view = views[j];
    // Skipped views keep their place in `bases` as empty entries, so indices stay aligned with
    // `views`.
    if (!p.is_front_facing(view.cam_from_world)) continue;
    ORVANE_CHECK(view.pyramid.size() > 0, "patch view: the pyramid has no level");
    const ImageU8& source = view.pyramid[0];
    // Only three-channel photographs pack into texels; checked before the render it would waste.
    if (source.channels() != 3) continue;
    // The shift that brings the patch centre to this view's keypoint. Projecting it on the two
    // patch axes drops a component along the normal, so the patch slides within its plane. Without
    // a keypoint, or when no offset can be found, it stays zero.
    Vec3 d{0.0, 0.0, 0.0};
    if (keypoints && (*keypoints)[j]) {
      if (const std::optional<Vec3> o =
              p.keypoint_plane_offset(view.camera, view.cam_from_world, *(*keypoints)[j]))
        d = dot(*o, p.u_axis) * p.u_axis + dot(*o, p.v_axis) * p.v_axis;
    }
    const Vec3 c = patch.center + d;
    const Vec3 towards = view.cam_from_world.inverse_translation_origin() - c;
    // The unit direction from the shifted centre to the camera, which becomes the normal of the
    // rendered patch. One such texture can serve many candidate normals, since the tilt of each
    // candidate is applied later by its affine map.
    const Vec3 nf = (1.0 / norm(towards)) * towards;
    const OrientedPatch f = OrientedPatch::from_center_normal(c, nf, patch.v_axis, patch.half_extent);
    const camera::warp_map::WarpMap map = prof::WARP.time(
        [&] { return camera::warp_map::WarpMap::from_patch(f, view.camera, view.cam_from_world, rs); });
    const ImageU8 image = prof::REMAP.time([&] { return camera::remap::remap_bilinear(source, map); });
    std::optional<FrontoBase> base = prof::CACHE_PACK.time([&]() -> std::optional<FrontoBase> {
      ORVANE_CHECK(image.channels() == 3 && image.width() == rs && image.height() == rs,
                   "fronto cache: the render does not cover the base");
      const std::optional<std::array<Vec2d, 4>> corners =
          corner_norm_pts(f, view.camera, view.cam_from_world, rs);
      if (!corners) return std::nullopt;
      const std::optional<Vec2d> centre = center_norm_pt(f, view.camera, view.cam_from_world);
      if (!centre) return std::nullopt;
      const GridMap g = fit_grid_map(*corners, *centre, static_cast<double>(rs - 1));
      const Vec2d& a = g.a;
      const Vec2d& b = g.b;
      const double det = a[0] * b[1] - a[1] * b[0];
      // A zero determinant means the grid collapses to a line or point in the chart. NaN arises
      // for instance at rs = 1, where fit_grid_map divides 0 by 0.
      if (det == 0.0 || std::isnan(det)) return std::nullopt;
      FrontoBase out;
      out.origin = g.origin;
      // The row-major inverse of the matrix with columns a and b. For a = (2, 0) and b = (1, 4)
      // the determinant is 8 and the inverse is {0.5, −0.125, 0, 0.25}, which takes a to (1, 0)
      // and b to (0, 1), that is, chart steps to base cells.
      out.inverse = {b[1] / det, -b[0] / det, -a[1] / det, a[0] / det};
      // Kept so that eval_phi can shift the candidate by the same amount; otherwise its grid would
      // sit off-centre on this texture.
      out.offset = d;
      out.stride = static_cast<std::uint32_t>(stride);
      out.texels.resize(texel_count);
      const std::span<const std::uint8_t> px = image.bytes();
      const std::size_t last = rs - 1;
      for (std::size_t row = 0; row < stride; ++row) {
        // Repeats the edge rows into the border: for rs = 4 the eight rows read 0, 0, 0, 1, 2, 3,
        // 3, 3. Testing row < 2 first avoids an unsigned wrap in row − 2.
        const std::size_t sr = std::min(row < 2 ? 0 : row - 2, last);
        for (std::size_t col = 0; col < stride; ++col) {
          const std::size_t sc = std::min(col < 2 ? 0 : col - 2, last);
          const std::uint8_t* t = px.data() + (sr * rs + sc) * 3;
          out.texels[row * stride + col] =
              std::uint32_t{t[0]} | (std::uint32_t{t[1]} << 8) | (std::uint32_t{t[2]} << 16);
        }
      }
      return out;
    });
    if (!base) continue;
    cache.bases[j] = std::move(base);
    ++with_base;
  }
  // Φ needs a pair of views, so two bases are required even when min_views asks for fewer.
  if (with_base < std::max<std::size_t>(params.min_views, 2)) return std::nullopt;
  return cache;
}

// Returns Φ for one candidate normal, or nothing when the total weight is not positive, a context
// view has no base or cannot be mapped, or the normalisation or consensus gives no result. Lists
// that do not match the context are contract breaks instead. `scratch` is overwritten by each call
// that gets as far as sampling, so concurrent calls need separate ones.
std::optional<double> eval_phi(const OrientedPatch& patch, const Vec3& normal, const LevelContext& context,
                               std::span<const ProjectedImage> views, const FrontoCache& cache,
                               std::span<const std::int32_t> cols, std::span<const std::int32_t> rows,
                               double total_weight, std::span<const float> sqrt_weights,
                               std::uint32_t resolution, bool robust, std::uint32_t robust_iters,
                               std::optional<Obliquity> obliquity, Scratch& scratch) {
  prof::count(prof::N_EVAL);
  if (!(total_weight > 0.0)) return std::nullopt;
  const std::size_t v = context.views.size(), n = context.cells.size();
  ORVANE_CHECK(
      cols.size() == n && rows.size() == n && sqrt_weights.size() >= n && context.weights.size() >= n,
      "fronto cache: the cell lists are not parallel to the context's cells");
  const OrientedPatch q = candidate_patch(patch, normal);
  const bool with_priors = obliquity && obliquity_applies(obliquity->power);
  prof::CACHE_SETUP.time([&] {
    // Cleared on each pass so that priors from an earlier candidate cannot remain.
    scratch.priors.clear();
    if (with_priors)
      fill_kept_obliquity_priors(context.views, obliquity->dirs, normal, obliquity->power, scratch.priors);
    scratch.stack.resize(checked_mul(checked_mul(v, 3, "fronto cache"), n, "fronto cache"));
  });
  // Treating the resolution as at least 2 keeps the divisor non-zero. At resolution 1 the four
  // corners coincide, so both steps are 0 and the cells all sample the centre.
  const double span = static_cast<double>(std::max<std::uint32_t>(resolution, 2) - 1);
  for (std::size_t o = 0; o < v; ++o) {
    // `o` is the slot in the sample stack, `t` the index into the full view list and the cache.
    const std::size_t t = context.views[o];
    ORVANE_CHECK(t < cache.bases.size() && t < views.size(),
                 "fronto cache: a context view lies beyond the cache");
    const std::optional<FrontoBase>& base = cache.bases[t];
    // One missing view voids the score; dropping it instead would compare candidates over
    // different sets of views.
    if (!base) return std::nullopt;
    const std::optional<AffineF32> map = prof::CACHE_MAP.time([&]() -> std::optional<AffineF32> {
      OrientedPatch shifted = q;
      if (!is_zero(base->offset)) shifted.center = q.center + base->offset;
      const auto corners = corner_norm_pts(shifted, views[t].camera, views[t].cam_from_world, resolution);
      if (!corners) return std::nullopt;
      const std::optional<Vec2d> centre = center_norm_pt(shifted, views[t].camera, views[t].cam_from_world);
      if (!centre) return std::nullopt;
      const GridMap g = fit_grid_map(*corners, *centre, span);
      const Vec2d& a = g.a;
      const Vec2d& b = g.b;
      // Subtracting the two origins in double, before narrowing to float, keeps the small
      // difference between nearby positions accurate.
      const Vec2d c{g.origin[0] - base->origin[0], g.origin[1] - base->origin[1]};
      const auto& m = base->inverse;
      // Candidate cell to chart, then chart to base cell, as two rows of three: entries 0 to 2
      // give the base column, 3 to 5 the base row. With the inverse {0.5, −0.125, 0, 0.25} and a =
      // (1, 0), one candidate column advances half a base column and no rows.
      return AffineF32{
          static_cast<float>(m[0] * a[0] + m[1] * a[1]), static_cast<float>(m[0] * b[0] + m[1] * b[1]),
          static_cast<float>(m[0] * c[0] + m[1] * c[1]), static_cast<float>(m[2] * a[0] + m[3] * a[1]),
          static_cast<float>(m[2] * b[0] + m[3] * b[1]), static_cast<float>(m[2] * c[0] + m[3] * c[1])};
    });
    if (!map) return std::nullopt;
    prof::CACHE_RESAMPLE.time([&] {
      // View o owns 3·n consecutive floats, channel after channel, the layout the normalisation
      // reads.
      resample_support(*base, *map, cols, rows, std::span<float>(scratch.stack).subspan(o * 3 * n, 3 * n));
    });
  }
  const std::span<const double> weights(context.weights.data(), n);
  const std::optional<KeptChannels> kept = prof::CACHE_ZNORM.time([&] {
    return znormalize_into_kept(scratch.stack, v, 3, n, weights, total_weight, sqrt_weights.first(n),
                                scratch.normalised);
  });
  if (!kept) return std::nullopt;
  // The normalised stack has kept->count channels, which replaces the 3 used so far. Priors are
  // passed just when they were filled: the cleared vector would be shorter than the views, which
  // the consensus treats as a contract break.
  const std::optional<PhiWithWeights> phi = prof::CACHE_CONSENSUS.time([&] {
    return consensus_phi_with_weights(
        scratch.normalised, v, kept->count, n, robust, robust_iters,
        with_priors ? std::optional<std::span<const double>>(scratch.priors) : std::nullopt,
        scratch.consensus);
  });
  if (!phi) return std::nullopt;
  return phi->phi;
}

void resample_support_scalar(const FrontoBase& base, const AffineF32& map, std::span<const std::int32_t> cols,
                             std::span<const std::int32_t> rows, std::span<float> out) {
  check_resample_shape(base, cols, rows, out);
  resample_range(base, map, cols.data(), rows.data(), out.data(), 0, cols.size(), cols.size());
}

// Eight cells at a time, with the remainder left to the scalar loop. The caller must know that the
// processor has AVX2 and FMA; the size limit is checked here too because the function can be
// called directly.
__attribute__((target("avx2,fma"))) void resample_support_avx2(const FrontoBase& base, const AffineF32& m,
                                                               std::span<const std::int32_t> cols,
                                                               std::span<const std::int32_t> rows,
                                                               std::span<float> out) {
  check_resample_shape(base, cols, rows, out);
  ORVANE_CHECK(fits_gather(base), "fronto cache: the base is too large for 32-bit gathers");
  const std::size_t n = cols.size();
  const __m256 ma = _mm256_set1_ps(m[0]), mb = _mm256_set1_ps(m[1]), mc = _mm256_set1_ps(m[2]);
  const __m256 md = _mm256_set1_ps(m[3]), me = _mm256_set1_ps(m[4]), mf = _mm256_set1_ps(m[5]);
  const __m256 two = _mm256_set1_ps(2.0f), one = _mm256_set1_ps(1.0f), limit = _mm256_set1_ps(2147483648.0f);
  const __m256i zero = _mm256_setzero_si256(),
                hi = _mm256_set1_epi32(static_cast<std::int32_t>(base.stride - 2));
  const __m256i imax = _mm256_set1_epi32(std::numeric_limits<std::int32_t>::max());
  const __m256i stride = _mm256_set1_epi32(static_cast<std::int32_t>(base.stride));
  const __m256i byte = _mm256_set1_epi32(0xFF);
  const int* tex = reinterpret_cast<const int*>(base.texels.data());
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 col =
        _mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(cols.data() + i)));
    const __m256 row =
        _mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows.data() + i)));
    // Multiplies and adds kept apart, in the scalar kernel's order, so that both give the same bits.
    const __m256 x =
        _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(ma, col), _mm256_mul_ps(mb, row)), mc), two);
    const __m256 y =
        _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(md, col), _mm256_mul_ps(me, row)), mf), two);
    const __m256i xi = avx2_index(x, limit, imax, zero, hi), yi = avx2_index(y, limit, imax, zero, hi);
    const __m256 fx = _mm256_sub_ps(x, _mm256_cvtepi32_ps(xi)), fy = _mm256_sub_ps(y, _mm256_cvtepi32_ps(yi));
    const __m256 gx = _mm256_sub_ps(one, fx), gy = _mm256_sub_ps(one, fy);
    const __m256i at = _mm256_add_epi32(_mm256_mullo_epi32(yi, stride), xi);
    const __m256i at_down = _mm256_add_epi32(at, stride);
    // Shifting the base pointer by one texel reads the right-hand neighbours with the same
    // indices, and the scale of 4 is the size of a texel in bytes.
    const __m256i t00 = _mm256_i32gather_epi32(tex, at, 4);
    const __m256i t01 = _mm256_i32gather_epi32(tex + 1, at, 4);
    const __m256i t10 = _mm256_i32gather_epi32(tex, at_down, 4);
    const __m256i t11 = _mm256_i32gather_epi32(tex + 1, at_down, 4);
    for (int k = 0; k < 3; ++k) {
      const __m128i shift = _mm_cvtsi32_si128(8 * k);
      // Same products and same order of additions as the scalar blend; fusing or regrouping them
      // would change the last bits, and a cell's value would then depend on whether it fell in a
      // block or in the tail.
      const __m256 top = _mm256_add_ps(_mm256_mul_ps(avx2_channel(t01, shift, byte), fx),
                                       _mm256_mul_ps(avx2_channel(t00, shift, byte), gx));
      const __m256 bottom = _mm256_add_ps(_mm256_mul_ps(avx2_channel(t11, shift, byte), fx),
                                          _mm256_mul_ps(avx2_channel(t10, shift, byte), gx));
      _mm256_storeu_ps(out.data() + static_cast<std::size_t>(k) * n + i,
                       _mm256_add_ps(_mm256_mul_ps(top, gy), _mm256_mul_ps(bottom, fy)));
    }
  }
  // Finishes the last n mod 8 cells: for 21 cells the vector loop covers 0 to 15 and this covers
  // 16 to 20. Passing n as the plane length keeps channels 1 and 2 at the right offset.
  resample_range(base, m, cols.data(), rows.data(), out.data(), i, n, n);
}

// Falls back to the scalar kernel when the vector one is unavailable or the base is too large for
// its 32-bit indices, a case the vector kernel would reject as a contract break.
void resample_support(const FrontoBase& base, const AffineF32& map, std::span<const std::int32_t> cols,
                      std::span<const std::int32_t> rows, std::span<float> out) {
  if (orvane_core_base::numeric::use_avx2_fma() && fits_gather(base))
    resample_support_avx2(base, map, cols, rows, out);
  else
    resample_support_scalar(base, map, cols, rows, out);
}

}  // namespace orvane_core::patch::normal_refine::fronto_cache
