/*
 * Builds one normalised template from the reference views, each sampled at its own given keypoint,
 * and then moves a single target view's keypoint to fit it. The reference samples become rows of
 * one stack, from which robust view weights and then the template are computed. The target's seed
 * pixel is turned into an offset on the patch grid, solved there by refine_one_view, and projected
 * back to a pixel. The buffers come from a pooled scratch, so each stage has to reset what an
 * earlier call left behind.
 */
#include "orvane_core/patch/keypoint_subpixel/refine_view_against_references.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <tuple>

#include "orvane_core/patch/keypoint_subpixel/kernels/score.hpp"
#include "orvane_core/patch/keypoint_subpixel/refine_patch_keypoints.hpp"
#include "orvane_core/patch/pooled_scratch.hpp"
#include "orvane_core/patch/normal_refine/consensus.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::patch::keypoint_subpixel {

namespace {

// Everything one call works in; the support is kept for the window, resolution and sigma it was built for.
struct AgainstReferencesScratch {
  // raw and z hold one reference at a time, channels × cells long; stack holds one such row for
  // each reference that rendered.
  std::vector<float> raw, z, stack, templ;
  normal_refine::ConsensusScratch consensus;
  GnScratch gn;
  RefineTile tile;
  normal_refine::Support support;
  std::optional<std::tuple<WindowKind, std::uint32_t, std::uint64_t>> support_key;  // sigma by its bits
};

const normal_refine::Support& support_of(AgainstReferencesScratch& scratch,
                                         const KeypointRefineOptions& options, std::uint32_t resolution) {
  // The sigma's bits, so that only the very same value (-0 apart from 0, any NaN) reuses a support.
  const std::tuple<WindowKind, std::uint32_t, std::uint64_t> key{
      options.window, resolution, std::bit_cast<std::uint64_t>(options.window_sigma)};
  // The scratch outlives a call, so a support is rebuilt only when the key changes. The key is
  // stored after the build, so that a build that throws cannot leave a new key beside an old
  // support.
  if (!(scratch.support_key && *scratch.support_key == key)) {
    scratch.support = normal_refine::build_support(options.window, resolution, options.window_sigma);
    scratch.support_key = key;
  }
  return scratch.support;
}

}  // namespace

std::optional<Pixel> refine_view_against_references(const cloud::OrientedPatch& patch,
                                                    std::span<const ProjectedImage> views,
                                                    std::span<const std::uint32_t> references,
                                                    std::span<const Pixel> reference_keypoints,
                                                    std::uint32_t view, const Pixel& seed,
                                                    const KeypointRefineOptions& options) {
  ORVANE_CHECK(reference_keypoints.size() == references.size(),
               "reference_keypoints must be parallel to references");
  ORVANE_CHECK(view < views.size(), "refine_view_against_references: the view index lies beyond the views");
  for (std::uint32_t r : references)
    ORVANE_CHECK(r < views.size(), "refine_view_against_references: a reference lies beyond the views");
  const ProjectedImage& target = views[view];
  ORVANE_CHECK(target.pyramid.size() > 0, "refine_view_against_references: the view's pyramid has no level");
  // Fewer than two cells a side is raised to two, which also keeps the division below away from
  // zero. A half extent of 0.5 at resolution 10 gives a cell of 2 · 0.5 / 10 = 0.1.
  const std::uint32_t resolution = std::max<std::uint32_t>(options.resolution, 2);
  const double rr = static_cast<double>(resolution);
  const CellSize cell{2.0 * patch.half_extent[0] / rr, 2.0 * patch.half_extent[1] / rr};
  PooledScratch<AgainstReferencesScratch> pooled;
  AgainstReferencesScratch& work = *pooled;
  const normal_refine::Support& support = support_of(work, options, resolution);
  const std::size_t n = support.cells.size();
  const std::size_t channels = target.pyramid[0].channels();
  for (std::uint32_t r : references) {
    ORVANE_CHECK(views[r].pyramid.size() > 0,
                 "refine_view_against_references: a reference's pyramid has no level");
    // The rows of the stack share one length, channels × cells, so a reference with another
    // channel count cannot take part in the consensus.
    if (views[r].pyramid[0].channels() != channels) return std::nullopt;
  }
  const std::size_t len = channels * n;
  std::vector<float>& raw = work.raw;
  std::vector<float>& z = work.z;
  raw.assign(len, 0.0f);
  z.assign(len, 0.0f);
  // Written as a negated test so that a NaN extent ends here as well as a zero or negative one.
  if (references.empty() || !(cell[0] > 0.0 && cell[1] > 0.0)) return std::nullopt;
  std::vector<float>& stack = work.stack;
  // Rows are appended below, so any left from the previous call would be taken as references of
  // this one.
  stack.clear();
  std::size_t stacked = 0;
  for (std::size_t i = 0; i < references.size(); ++i) {
    const ProjectedImage& ref = views[references[i]];
    const auto g = pixel_grid_offset(patch, ref, reference_keypoints[i], cell);
    // A reference that is skipped adds no row, so from here on the row count is stacked and not
    // references.size().
    if (!g) continue;
    if (!kernels::core_value(patch, ref, nullptr, resolution, options.sampler, support, *g, cell, channels,
                             raw))
      continue;
    kernels::znorm_core(raw, support, channels, z);
    stack.insert(stack.end(), z.begin(), z.end());
    ++stacked;
  }
  // Counted after the skips: three references with one miss go on with two rows, two references
  // with one miss give none.
  if (stacked < 2) return std::nullopt;
  normal_refine::ConsensusScratch& consensus = work.consensus;
  normal_refine::irls_view_weights(stack, stacked, channels, n, options.robust_iters, std::nullopt,
                                   consensus);
  std::vector<float>& templ = work.templ;
  templ.clear();
  normal_refine::weighted_unit_template_into(stack, consensus.weights, stacked, channels, n, templ);

  const auto center_px = project_inside(target, patch.center, patch.w);
  if (!center_px) return std::nullopt;
  const auto start = pixel_grid_offset(patch, target, seed, cell);
  if (!start) return std::nullopt;
  // The score starts as NaN, so if the solve never sets one, the finite test after it turns the
  // call into none.
  ViewState state{*start, *start, *center_px, std::numeric_limits<double>::quiet_NaN(), view};
  GnScratch& scratch = work.gn;
  scratch.reset(len);
  // fmax turns a NaN limit into 0, and the upper clamp keeps an infinite or huge one from reaching
  // the integer cast, where it would be undefined. A limit of 2.2 gives a bound of 3 and a halo of
  // 5; a limit of 0 still gives a halo of 3.
  const double bound = std::min(std::ceil(std::fmax(options.max_offset_px, 0.0)), 4294967295.0);
  const std::size_t halo = static_cast<std::size_t>(std::max(bound, 1.0)) + 2;
  const bool tiled = kernels::render_refine_tile_into(patch, target, state.start, resolution, halo, cell,
                                                      options.sampler, scratch.remap, work.tile);
  // The template is fixed before the solve, so the caller's refresh mode is overridden on a copy;
  // the other options pass through unchanged. Without a rendered tile the solve still runs, with a
  // null tile.
  KeypointRefineOptions o = options;
  o.consensus_refresh = ConsensusRefresh::PerSweep;
  refine_one_view(patch, target, tiled ? &work.tile : nullptr, state, support, templ, cell, channels,
                  resolution, o, scratch);
  if (!std::isfinite(state.score)) return std::nullopt;
  // The solved offset is in grid cells on the patch, so it is turned into a point there and
  // projected again; that point may now fall outside the image.
  return project_inside(target, kernels::grid_offset_point(patch, state.offset, cell), patch.w);
}

}  // namespace orvane_core::patch::keypoint_subpixel
