/*
 * Scores one patch in one view against the reference, preferring a cheap affine sampling of the
 * image to a full render. candidate_zncc has affine_map fit a map to the projected corner cells,
 * and affine_score then samples the support cells through it into the caller's scratch buffer.
 * When the map is refused, or the sampler is anisotropic, the generic renderer supplies the
 * samples instead. Both routes end in score_raw_against_reference, which reads the samples channel
 * by channel in the order of the support cells.
 */
#include "orvane_core/patch/view_selection/candidate_zncc.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "orvane_core/camera/remap.hpp"
#include "orvane_core/patch/view_selection/prof.hpp"
#include "orvane_core/patch/view_selection/visibility.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/checked_size.hpp"

namespace orvane_core::patch::view_selection {

using orvane_core_base::geometry::vec_ops::operator+;
using orvane_core_base::geometry::vec_ops::operator-;
using orvane_core_base::geometry::vec_ops::operator*;
using orvane_core_base::geometry::Mat3;
using orvane_core_base::geometry::mul;
using orvane_core_base::geometry::Vec3;

namespace {

// Level-pixel position of grid cell (row i, column j): x = s·(x0 + jx·j + ix·i), y likewise.
struct AffineMap {
  double s = 1.0;
  double x0 = 0.0, jx = 0.0, ix = 0.0;
  double y0 = 0.0, jy = 0.0, iy = 0.0;
  std::size_t level = 0;
};

void add_profile(std::atomic<std::uint64_t>& counter, std::uint64_t n) {
  if (orvane_core_base::profiling::enabled()) counter.fetch_add(n);
}

// Three corners define the map and the fourth only tests it. The result is empty when a corner
// does not project, when perspective bends the grid too far, or when a corner comes too near the
// level's border. r must be at least 2, because the steps are divided by r − 1.
std::optional<AffineMap> affine_map(const OrientedPatch& patch, const ProjectedImage& view, std::uint32_t r,
                                    Sampler sampler) {
  const Mat3 rot = view.cam_from_world.rotation.to_rotation_matrix();
  // The centre is homogeneous: with w = 0 the translation drops out and the centre acts as a
  // direction.
  const Vec3 pc = mul(rot, patch.center) + patch.w * view.cam_from_world.translation;
  const Vec3 u = mul(rot, patch.half_extent[0] * patch.u_axis);
  // Row numbers grow against the v axis, so row 0 lies on the patch's +v side.
  const Vec3 v = -mul(rot, patch.half_extent[1] * patch.v_axis);
  // Cells are addressed by their centres within [−1, 1]: r = 24 gives a step of 1/12 and a start
  // of −23/24, so column 23 sits at +23/24.
  const double step = 2.0 / static_cast<double>(r);
  const double start = step / 2.0 - 1.0;
  const double n = static_cast<double>(r - 1);
  auto corner = [&](double i, double j) -> std::optional<Vec2d> {
    const Vec3 p = pc + (start + j * step) * u + (start + i * step) * v;
    const std::optional<camera::Vec2> px = view.camera.ray_to_pixel(p);
    if (!px) return std::nullopt;
    return Vec2d{(*px)[0], (*px)[1]};
  };
  const auto p00 = corner(0, 0), p10 = corner(0, n), p01 = corner(n, 0), p11 = corner(n, n);
  if (!p00 || !p10 || !p01 || !p11) return std::nullopt;
  // Where an exactly affine grid would put the last cell; the distance from the projected corner,
  // in level-0 pixels, measures the perspective the map ignores.
  const Vec2d pred{(*p10)[0] + (*p01)[0] - (*p00)[0], (*p10)[1] + (*p01)[1] - (*p00)[1]};
  if (std::hypot((*p11)[0] - pred[0], (*p11)[1] - pred[1]) > 0.5) return std::nullopt;
  AffineMap map;
  map.x0 = (*p00)[0];
  map.y0 = (*p00)[1];
  map.jx = ((*p10)[0] - (*p00)[0]) / n;
  map.jy = ((*p10)[1] - (*p00)[1]) / n;
  map.ix = ((*p01)[0] - (*p00)[0]) / n;
  map.iy = ((*p01)[1] - (*p00)[1]) / n;
  ORVANE_CHECK(view.pyramid.size() > 0, "patch view: the pyramid has no level");
  map.level = affine_level(affine_sigma_major(map.jx, map.ix, map.jy, map.iy), sampler, view.pyramid.size());
  // Level 2 gives s = 0.25, so a level-0 position of 80 lands at 20.
  map.s = std::ldexp(1.0, -static_cast<int>(map.level));
  const camera::image::ImageU8& image = view.pyramid[map.level];
  const double w_hi = static_cast<double>(image.width()) - 2.5,
               h_hi = static_cast<double>(image.height()) - 2.5;
  // pred is tested as well because the map sends the last cell there, not to p11. With all corners
  // of the parallelogram inside, every cell between them is inside too. At width 128 the largest x
  // is 125.5, whose taps are columns 125 and 126. The negated test also refuses NaN.
  for (const Vec2d& p : {*p00, *p10, *p01, *p11, pred}) {
    const double x = map.s * p[0], y = map.s * p[1];
    if (!(x >= 1.5 && x <= w_hi && y >= 1.5 && y <= h_hi)) return std::nullopt;
  }
  return map;
}

Score affine_score(const AffineMap& map, const ProjectedImage& view, const Reference& reference,
                   const ScoringContext& scoring, std::uint32_t r, std::vector<float>& scratch) {
  const camera::image::ImageU8& image = view.pyramid[map.level];
  const std::size_t c = image.channels(), l = scoring.context.cells.size();
  const std::size_t width = image.width(), height = image.height();
  // One row of l samples per channel, so with 300 cells channel 1, cell 5 is stored at 305.
  // Assigning keeps the buffer's capacity from call to call.
  scratch.assign(orvane_core_base::numeric::checked_mul(l, c, "candidate_zncc"), 0.0f);
  const std::span<const std::uint8_t> bytes = image.bytes();
  for (std::size_t k = 0; k < l; ++k) {
    const std::size_t h = scoring.context.cells[k];
    // Cells are numbered row by row: with r = 24, cell 50 is row 2, column 2.
    const double i = static_cast<double>(h / r), j = static_cast<double>(h % r);
    // Pixel centres lie at half-integers, so subtracting 0.5 makes the whole part the index of the
    // left or upper tap.
    const float x = static_cast<float>(map.s * (map.x0 + map.jx * j + map.ix * i) - 0.5);
    const float y = static_cast<float>(map.s * (map.y0 + map.jy * j + map.iy * i) - 0.5);
    const float xf = std::floor(x), yf = std::floor(y);
    const float fx = x - xf, fy = y - yf;
    // The border margin keeps every tap inside the level; a map that breaks it is a broken contract.
    ORVANE_CHECK(xf >= 0.0f && yf >= 0.0f && xf + 1.0f < static_cast<float>(width) &&
                     yf + 1.0f < static_cast<float>(height),
                 "candidate_zncc: an affine tap lies outside the level");
    const std::size_t x0 = static_cast<std::size_t>(xf), y0 = static_cast<std::size_t>(yf);
    const std::uint8_t* p00 = bytes.data() + (y0 * width + x0) * c;
    const std::uint8_t* p10 = p00 + c;
    const std::uint8_t* p01 = p00 + width * c;
    const std::uint8_t* p11 = p01 + c;
    const float w00 = (1.0f - fx) * (1.0f - fy), w10 = fx * (1.0f - fy), w01 = (1.0f - fx) * fy,
                w11 = fx * fy;
    for (std::size_t ch = 0; ch < c; ++ch) {
      const float v = w00 * p00[ch] + w10 * p10[ch] + w01 * p01[ch] + w11 * p11[ch];
      // Rounds to a whole level, halves upwards: 99.5 becomes 100.
      scratch[ch * l + k] = std::floor(std::clamp(v + 0.5f, 0.0f, 255.0f));
    }
  }
  // The sampling loop above does its own taps, so it reports them to the resampling counters
  // itself; every requested cell is sampled, hence the equal pixel counts.
  if (orvane_core_base::profiling::enabled()) {
    add_profile(camera::remap::prof::CALLS, 1);
    add_profile(camera::remap::prof::PX_TOTAL, l);
    add_profile(camera::remap::prof::PX_SAMPLED, l);
    add_profile(camera::remap::prof::TAPS, l * c);
  }
  return score_raw_against_reference(scratch, c, reference, scoring);
}

}  // namespace

std::size_t affine_level(double sigma, Sampler sampler, std::size_t levels) {
  ORVANE_CHECK(levels > 0, "patch view: the pyramid has no level");
  if (sampler != Sampler::BilinearMip) return 0;
  float s = static_cast<float>(sigma);
  if (s <= 1.0f) s = 1.0f;
  // A stretch of 5 has log2 ≈ 2.32 and takes level 2, while 6 has 2.58 and takes level 3, or level
  // 2 in a pyramid of three levels.
  const float lv = std::round(std::log2(s));
  // Saturating conversion: NaN gives 0.
  const std::size_t level = !(lv > 0.0f)                    ? 0
                            : lv >= 18446744073709551616.0f ? std::numeric_limits<std::size_t>::max()
                                                            : static_cast<std::size_t>(lv);
  return std::min(level, levels - 1);
}

Score candidate_zncc(const OrientedPatch& patch, const ProjectedImage& view, const Reference& reference,
                     const ScoringContext& scoring, const ViewSelectionParams& params,
                     std::vector<float>& scratch) {
  ORVANE_CHECK(view.pyramid.size() > 0, "patch view: the pyramid has no level");
  // The same floor as in build_reference, so that both number the cells of one grid; it also keeps
  // r − 1 above zero in affine_map.
  const std::uint32_t r = std::max<std::uint32_t>(params.resolution, 2);
  if (params.sampler != Sampler::Anisotropic) {
    const std::optional<AffineMap> map =
        prof::AFFINE_MAP.time([&] { return affine_map(patch, view, r, params.sampler); });
    if (map) {
      prof::count(prof::AFFINE_SCORED);
      if (map->level > 0) prof::count(prof::AFFINE_LEVEL_ABOVE_0);
      // The map's border test covers rows and columns below r only, so a support built for a
      // larger grid has to be stopped before sampling.
      for (std::size_t cell : scoring.context.cells)
        ORVANE_CHECK(cell < std::size_t{r} * r, "candidate_zncc: a support cell lies beyond the grid");
      return prof::ZNCC_AFFINE.time([&] { return affine_score(*map, view, reference, scoring, r, scratch); });
    }
    prof::count(prof::AFFINE_FALLBACKS);
  }
  return prof::ZNCC_RENDER.time([&]() -> Score {
    // The view is passed as a span of one, which is why the scoring context names view 0 whatever
    // the image's real index.
    const auto rendered = normal_refine::normalized_stack(
        patch, scoring.context, std::span<const ProjectedImage>(&view, 1), r, params.sampler, std::nullopt);
    if (!rendered) return {};
    return score_raw_against_reference(rendered->first, rendered->second, reference, scoring);
  });
}

}  // namespace orvane_core::patch::view_selection
