/*
 * Shifts each view's keypoint of a patch until its rendered core agrees best with a consensus of
 * the views. A sweep reads the cores at the current offsets, builds a robustly weighted template
 * from them and runs a damped Gauss–Newton solve per view; sweeps repeat until the mean move is
 * small or their limit is reached. ViewState carries offset, start and score through these steps,
 * while GnScratch holds the core read last, which later steps use again. A second path solves
 * nothing and fuses a bitmap at the seeds from one share per view. The cloud entry point runs
 * patches in parallel with pooled buffers.
 */
#include "orvane_core/patch/keypoint_subpixel/refine_patch_keypoints.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "orvane_core/patch/keypoint_localize/context_tile.hpp"
#include "orvane_core/patch/keypoint_subpixel/kernels/score.hpp"
#include "orvane_core/patch/keypoint_subpixel/prof.hpp"
#include "orvane_core/patch/pooled_scratch.hpp"
#include "orvane_core/patch/normal_refine/consensus.hpp"
#include "orvane_core/patch/normal_refine/view_stack.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/pool_task.hpp"

namespace orvane_core::patch::keypoint_subpixel {

using normal_refine::Support;
using orvane_core_base::geometry::dot;

namespace {

// Both fuse calls take this value, so bitmaps fused at refined offsets and at seeds are made
// alike.
constexpr double kFuseSpread = 24.0;

// Renders, z-normalises and scores the core at `offset`; none when the core does not render.
std::optional<double> evaluate(const OrientedPatch& patch, const ProjectedImage& view, const RefineTile* tile,
                               const Support& support, std::span<const float> templ, const CellSize& cell,
                               std::size_t channels, std::uint32_t resolution, Sampler sampler,
                               const GridOffset& offset, GnScratch& scratch) {
  // A successful call leaves the raw core in scratch.value and its normalised form in
  // scratch.zcore, whether or not the caller goes on to accept the offset.
  if (!kernels::core_value(patch, view, tile, resolution, sampler, support, offset, cell, channels,
                           scratch.value))
    return std::nullopt;
  prof::ZNORM.time([&] { kernels::znorm_core(scratch.value, support, channels, scratch.zcore); });
  return prof::ECC_SCORE.time(
      [&] { return kernels::ecc_score(scratch.zcore, templ, channels, support.cells.size()); });
}

// The tile's margin in cells: the drift limit rounded up, at least 1, plus 2. A limit of 2.0 gives
// 4 and one of 0.3 gives 3. fmax turns a NaN limit into 0, and the cap keeps an infinite one out
// of the integer conversion, which would be undefined.
std::size_t tile_halo(double max_offset_px) {
  const double bound = std::ceil(std::fmax(max_offset_px, 0.0));
  const double clamped = std::min(bound, 4294967295.0);
  return static_cast<std::size_t>(std::max(clamped, 1.0)) + 2;
}

double distance(const GridOffset& a, const GridOffset& b) { return std::hypot(a[0] - b[0], a[1] - b[1]); }

// Renders and z-normalises the core of every listed state at its offset; the stack and the positions (into
// `states`) of those that rendered.
void stack_cores(const OrientedPatch& patch, std::span<const ProjectedImage> views,
                 std::span<const ViewState> states, std::span<const std::optional<RefineTile>> tiles,
                 const Support& support, const CellSize& cell, std::size_t channels, std::uint32_t resolution,
                 Sampler sampler, GnScratch& scratch, std::vector<float>& stack,
                 std::vector<std::size_t>& rendered, std::vector<float>* raw = nullptr) {
  const std::size_t len = channels * support.cells.size();
  stack.clear();
  rendered.clear();
  if (raw) raw->clear();
  // Room for every state's core up front: growing by copies costs more than the cores themselves.
  stack.reserve(states.size() * len);
  if (raw) raw->reserve(states.size() * len);
  for (std::size_t i = 0; i < states.size(); ++i) {
    // A missing tile is handed on as null and is not a failure in itself; core_value alone decides
    // whether the view counts.
    const RefineTile* tile = tiles[i] ? &*tiles[i] : nullptr;
    if (!kernels::core_value(patch, views[states[i].image], tile, resolution, sampler, support,
                             states[i].offset, cell, channels, scratch.value))
      continue;
    prof::ZNORM.time([&] { kernels::znorm_core(scratch.value, support, channels, scratch.zcore); });
    stack.insert(stack.end(), scratch.zcore.begin(),
                 scratch.zcore.begin() + static_cast<std::ptrdiff_t>(len));
    if (raw)
      raw->insert(raw->end(), scratch.value.begin(), scratch.value.begin() + static_cast<std::ptrdiff_t>(len));
    // A core that fails to render leaves no gap, so core j of the stack, at j·len, belongs to
    // states[rendered[j]] and not to states[j]. With three states and the second failing, rendered
    // is {0, 2} and the core at len is that of state 2; `raw` follows the same order.
    rendered.push_back(i);
  }
}

// Calls visit(k, view index) for the first k of every view index, the seeds and indexes checked first.
template <class Visit>
void for_each_first_view(std::size_t view_count, std::span<const std::uint32_t> view_indices, Seeds seeds,
                         Visit&& visit) {
  // Seeds go by position in view_indices, not by view index, hence the length rule; a longer list
  // is accepted and its tail is not read.
  if (seeds)
    ORVANE_CHECK(seeds->size() >= view_indices.size(),
                 "refine_patch_keypoints: fewer seeds than view indices");
  std::vector<std::uint32_t> seen;
  for (std::size_t k = 0; k < view_indices.size(); ++k) {
    const std::uint32_t idx = view_indices[k];
    ORVANE_CHECK(idx < view_count, "refine_patch_keypoints: a view index lies beyond the views");
    // Indexes {3, 1, 3} give visit(0, 3) and visit(1, 1); the seed at position 2 is ignored, even
    // if the one at position 0 is empty.
    if (std::find(seen.begin(), seen.end(), idx) != seen.end()) continue;
    seen.push_back(idx);
    visit(k, idx);
  }
}

// Where the patch centre projects in the view and the grid offset a view starts from (its seed's, the
// centre's when absent or off the plane); none when the centre does not project into the view.
std::optional<std::pair<Pixel, GridOffset>> seed_start(const OrientedPatch& patch, const ProjectedImage& view,
                                                       const std::optional<Pixel>& seed,
                                                       const CellSize& cell) {
  // The centre has to project into the view even when a seed is given: a seed moves the start but
  // does not bring a view back in.
  const auto center_px = project_inside(view, patch.center, patch.w);
  if (!center_px) return std::nullopt;
  GridOffset start{0.0, 0.0};
  if (seed)
    if (const auto g = pixel_grid_offset(patch, view, *seed, cell)) start = *g;
  return std::pair{*center_px, start};
}

// One patch's working set: its kept views' states, one tile each, and the sizes they were made with.
struct Prepared {
  std::uint32_t resolution = 0;
  CellSize cell{};
  Support support;
  std::vector<ViewState> states;
};

// The states of the views named by `view_indices` (the first of repeated indexes counts; views the centre
// does not project into are left out), each starting at its seed's grid offset.
Prepared prepare(const OrientedPatch& patch, std::span<const ProjectedImage> views,
                 std::span<const std::uint32_t> view_indices, Seeds seeds,
                 const KeypointRefineOptions& options) {
  Prepared p;
  // The clamped value feeds the cell size, the support and the renders alike, so all of them
  // describe the same grid.
  p.resolution = std::max<std::uint32_t>(options.resolution, 2);
  const double r = static_cast<double>(p.resolution);
  // The patch spans twice its half extent on each axis: a half extent of 0.3 with R = 24 gives
  // cells of 0.6 / 24 = 0.025 units.
  p.cell = {2.0 * patch.half_extent[0] / r, 2.0 * patch.half_extent[1] / r};
  p.support = normal_refine::build_support(options.window, p.resolution, options.window_sigma);
  for_each_first_view(views.size(), view_indices, seeds, [&](std::size_t k, std::uint32_t idx) {
    const auto from = seed_start(patch, views[idx], seeds ? (*seeds)[k] : std::nullopt, p.cell);
    // The start is stored twice, as the current offset, which the solve moves, and as the fixed
    // point from which drift is measured. The NaN score stands until the view is first scored.
    if (from)
      p.states.push_back(
          {from->second, from->second, from->first, std::numeric_limits<double>::quiet_NaN(), idx});
  });
  return p;
}

// Needs at least one state, which the caller ensures by returning early below two. The first kept
// view sets the channel count over which every core of the patch is read.
std::size_t channels_of(std::span<const ProjectedImage> views, const Prepared& p) {
  ORVANE_CHECK(views[p.states[0].image].pyramid.size() > 0,
               "refine_patch_keypoints: a view's pyramid has no level");
  return views[p.states[0].image].pyramid[0].channels();
}

// One tile per state, rendered into `tiles` over the storage it already holds; a state whose view sees
// the patch too coarsely gets none.
void render_tiles(const OrientedPatch& patch, std::span<const ProjectedImage> views, const Prepared& p,
                  const KeypointRefineOptions& options, GnScratch& scratch, kernels::TilePlanes planes,
                  std::vector<std::optional<RefineTile>>& tiles) {
  const std::size_t halo = tile_halo(options.max_offset_px);
  // Slots match the states one to one. Tiles left over from a patch with more views are dropped
  // here, along with their storage.
  tiles.resize(p.states.size());
  for (std::size_t i = 0; i < p.states.size(); ++i) {
    const ViewState& s = p.states[i];
    if (!tiles[i]) tiles[i].emplace();
    // The tile is rendered around the fixed start, with a halo sized for the drift limit, so one
    // rendering serves every sweep however the offset moves within that limit. A failed render
    // empties the slot, and a later patch that uses it begins with a new tile.
    if (!kernels::render_refine_tile_into(patch, views[s.image], s.start, p.resolution, halo, p.cell,
                                          options.sampler, scratch.remap, *tiles[i], planes))
      tiles[i].reset();
  }
}

// A patch's solver buffers and tiles, kept per thread between patches.
struct PatchWork {
  GnScratch gn;
  std::vector<std::optional<RefineTile>> tiles;
};
// The fuse's own pool, one view at a time: its tile carries no gradient planes, and sharing the refiner's
// tiles would shrink those planes and have the next refine zero them afresh.
struct ShareWork {
  GnScratch gn;
  std::optional<RefineTile> tile;
};

// The RGBA bitmap fused at the states' offsets, weighted by the robust weights of their cores there; none
// when fewer than two cores render.
std::optional<std::vector<std::uint8_t>> fuse_states(const OrientedPatch& patch,
                                                     std::span<const ProjectedImage> views, const Prepared& p,
                                                     std::span<const std::optional<RefineTile>> tiles,
                                                     std::size_t channels,
                                                     const KeypointRefineOptions& options, GnScratch& scratch,
                                                     normal_refine::ConsensusScratch& consensus) {
  const std::size_t n = p.support.cells.size();
  std::vector<float> stack;
  std::vector<std::size_t> rendered;
  // The cores are read afresh because the last sweep's stack was taken before its solves moved the
  // offsets; the weights must belong to the final positions.
  stack_cores(patch, views, p.states, tiles, p.support, p.cell, channels, p.resolution, options.sampler,
              scratch, stack, rendered);
  const std::size_t k = rendered.size();
  if (k < 2) return std::nullopt;
  normal_refine::irls_view_weights(stack, k, channels, n, options.robust_iters, std::nullopt, consensus);
  // Two orders meet here: the keypoint table goes by view index, with empty entries for views not
  // in use, while `indexes` follows `rendered`, which is also the order of the weights. Changing
  // one of the latter two alone would pair tiles with other views' weights.
  std::vector<std::optional<normal_refine::Keypoint>> table(views.size());
  std::vector<std::size_t> indexes;
  indexes.reserve(k);
  for (std::size_t pos : rendered) {
    const ViewState& s = p.states[pos];
    const auto px =
        project_inside(views[s.image], kernels::grid_offset_point(patch, s.offset, p.cell), patch.w);
    // The same fallback as in finalize, so the bitmap is drawn at the keypoints that are reported.
    table[s.image] = px ? *px : s.center_px;
    indexes.push_back(s.image);
  }
  return prof::STACK_FUSE.time([&] {
    const auto view_stack =
        normal_refine::PatchViewStack::render(patch, views, indexes, p.resolution, options.sampler,
                                              std::span<const std::optional<normal_refine::Keypoint>>(table));
    return view_stack.fuse(std::span<const double>(consensus.weights.data(), k), kFuseSpread);
  });
}

}  // namespace

// Measures the pixel's displacement on the patch plane along the patch axes and divides by the
// cell size. With cells of 0.025, a displacement of 0.05 along u_axis and 0.025 along v_axis gives
// (2, −1): the second grid coordinate runs against v_axis.
std::optional<GridOffset> pixel_grid_offset(const OrientedPatch& patch, const ProjectedImage& view,
                                            const Pixel& pixel, const CellSize& cell) {
  // Written as a negated test so that a NaN cell size is refused together with zero and negative
  // ones.
  if (!(cell[0] > 0.0 && cell[1] > 0.0)) return std::nullopt;
  const auto d = patch.keypoint_plane_offset(view.camera, view.cam_from_world, pixel);
  if (!d) return std::nullopt;
  return GridOffset{dot(*d, patch.u_axis) / cell[0], -dot(*d, patch.v_axis) / cell[1]};
}

std::optional<Pixel> project_inside(const ProjectedImage& view, const cloud::Vec3& point, double w) {
  return keypoint_localize::project(view, point, w);
}

// Raises one view's ECC score against a template that stays fixed during the call. Each round
// takes derivatives at the current offset, solves a damped 2×2 system and searches along the step;
// only a strictly better score is accepted, so the score does not drop below its value on entry.
// `state` receives the offset and score, and `scratch` must already be sized for the core. Passing
// `start` saves the first render, but it must be the core at state.offset.
void refine_one_view(const OrientedPatch& patch, const ProjectedImage& view, const RefineTile* tile,
                     ViewState& state, const Support& support, std::span<const float> templ,
                     const CellSize& cell, std::size_t channels, std::uint32_t resolution,
                     const KeypointRefineOptions& options, GnScratch& scratch,
                     std::optional<CoreAtOffset> start) {
  const Sampler sampler = options.sampler;
  std::optional<double> first;
  if (start) {
    // The same values a read at the offset would give, and the same score of them.
    const std::size_t len = channels * support.cells.size();
    ORVANE_CHECK(start->raw.size() >= len && start->z.size() >= len && scratch.value.size() >= len &&
                     scratch.zcore.size() >= len,
                 "refine_one_view: the starting core is too short");
    // Copying leaves the scratch as evaluate would: the first derivative step below takes the raw
    // core from scratch.value.
    std::copy_n(start->raw.begin(), len, scratch.value.begin());
    std::copy_n(start->z.begin(), len, scratch.zcore.begin());
    first = prof::ECC_SCORE.time(
        [&] { return kernels::ecc_score(scratch.zcore, templ, channels, support.cells.size()); });
  } else {
    first =
        evaluate(patch, view, tile, support, templ, cell, channels, resolution, sampler, state.offset, scratch);
  }
  // An unscored view keeps its offset. Its NaN score also tells the sweep loop not to fold
  // anything from the scratch into the running consensus.
  if (!first) {
    state.score = std::numeric_limits<double>::quiet_NaN();
    return;
  }
  state.score = *first;
  const std::uint32_t tries = std::max<std::uint32_t>(options.line_search_tries, 1);
  std::uint32_t steps = 0;
  // Every evaluation that was not accepted ends the solve, so `value` holds the current offset's core
  // whenever the derivatives come from a tile.
  while (options.max_gn_steps > 0) {
    // Counts attempts, including one that ends at a failed render or a flat core; `steps` below
    // counts only the systems that pass the determinant test, and it is the one held to
    // max_gn_steps.
    prof::count(prof::N_GN_STEPS);
    if (!kernels::core_value_with_jg(patch, view, tile, resolution, sampler, support, state.offset, cell,
                                     channels, scratch.value, scratch.grad_u, scratch.grad_v, scratch.remap))
      break;
    const auto eq = prof::JACOBIAN.time([&] {
      return kernels::view_jacobian(scratch.value, scratch.grad_u, scratch.grad_v, templ, support, channels);
    });
    // With every channel flat there is no gradient to follow, so the view stays where it is with
    // the score it has.
    if (!eq) break;
    // Damping by a thousandth of the trace shortens steps along directions with little texture.
    // For h_uu = 4, h_vv = 1 and h_uv = 0, lambda is 0.005, which makes a = 4.005 and b = 1.005.
    // The 1e-12 floor keeps lambda above zero when the trace is zero.
    const double lambda = 0.001 * std::max(eq->h_uu + eq->h_vv, 1e-12);
    const double a = eq->h_uu + lambda, b = eq->h_vv + lambda;
    const double det = a * b - eq->h_uv * eq->h_uv;
    // Damping alone does not make the system usable: an all-zero matrix gets lambda = 1e-15 and a
    // determinant of about 1e-30, and stops here. The negated form stops on NaN as well.
    if (!(std::abs(det) >= 1e-12)) break;
    ++steps;
    // Cramer's rule for the damped system. With the a and b above and g = (0.801, 0.201), both da
    // and db come to 0.2 cells.
    const double da = (b * eq->g_u - eq->h_uv * eq->g_v) / det;
    const double db = (a * eq->g_v - eq->h_uv * eq->g_u) / det;
    double t = 1.0;
    bool accepted = false;
    GridOffset candidate{};
    double candidate_score = 0.0;
    // Backtracks from the full step: a shrink of 0.5 with 8 tries runs through the factors 1, 0.5
    // and so on down to 1/128. A candidate beyond the drift limit is not rendered, yet uses up a
    // try. From the start itself, with a limit of 2, a step of length 3 is passed over and the
    // half step of 1.5 is the first one scored.
    for (std::uint32_t trial = 0; trial < tries; ++trial) {
      candidate = {state.offset[0] + t * da, state.offset[1] + t * db};
      if (distance(candidate, state.start) <= options.max_offset_px) {
        prof::count(prof::N_LINE_SEARCH_EVALS);
        const auto s = evaluate(patch, view, tile, support, templ, cell, channels, resolution, sampler,
                                candidate, scratch);
        // The strict comparison refuses equal scores, so the solve cannot wander over a plateau,
        // and it refuses a NaN score too.
        if (s && *s > state.score) {
          accepted = true;
          candidate_score = *s;
          // Leaves before t is shrunk, so t is still the factor of the accepted candidate when its
          // length is taken below.
          break;
        }
      }
      t *= options.line_search_shrink;
    }
    if (!accepted) break;
    const double length = std::hypot(t * da, t * db);
    state.offset = candidate;
    state.score = candidate_score;
    // Tested after the candidate is stored, so a last step that is too short to go on from is
    // still kept.
    if (t == 0.0 || length < options.convergence_px || steps >= options.max_gn_steps) break;
  }
  // The caller folds scratch.zcore into the running sum, but the last core written there may be a
  // rejected trial's. Reading the core again at the final offset puts the right one in place.
  if (options.consensus_refresh == ConsensusRefresh::PerMove) {
    if (kernels::core_value(patch, view, tile, resolution, sampler, support, state.offset, cell, channels,
                            scratch.value))
      prof::ZNORM.time([&] { kernels::znorm_core(scratch.value, support, channels, scratch.zcore); });
  }
}

KeypointRefinement finalize(const OrientedPatch& patch, std::span<const ProjectedImage> views,
                            std::span<const ViewState> states, const CellSize& cell) {
  KeypointRefinement out;
  out.views.reserve(states.size());
  out.keypoints.reserve(states.size());
  out.offsets_px.reserve(states.size());
  out.scores.reserve(states.size());
  for (const ViewState& s : states) {
    const auto px =
        project_inside(views[s.image], kernels::grid_offset_point(patch, s.offset, cell), patch.w);
    // If the refined point no longer projects into the view, the centre's projection is reported
    // and the offset becomes 0. Otherwise a keypoint at (103, 54) with the centre at (100, 50) has
    // an offset of 5.
    const Pixel kp = px ? *px : s.center_px;
    out.views.push_back(s.image);
    out.keypoints.push_back(kp);
    out.offsets_px.push_back(std::hypot(kp[0] - s.center_px[0], kp[1] - s.center_px[1]));
    out.scores.push_back(s.score);
  }
  return out;
}

// Alternates two steps: build a template from all rendered cores at their present offsets, then
// move each view to fit it. In per-sweep mode the views of a sweep share one template, so their
// order does not matter; in per-move mode each solve sees the moves made before it, so it does.
KeypointRefinement refine_patch_keypoints(const OrientedPatch& patch, std::span<const ProjectedImage> views,
                                          std::span<const std::uint32_t> view_indices, Seeds seeds,
                                          const KeypointRefineOptions& options) {
  return prof::TOTAL.time([&] {
    Prepared p = prepare(patch, views, view_indices, seeds, options);
    std::vector<ViewState>& states = p.states;
    const Support& support = p.support;
    const CellSize& cell = p.cell;
    const std::uint32_t resolution = p.resolution;
    const std::size_t n = support.cells.size();
    // A lone view would only be aligned to itself, so it is returned at its starting point with a
    // NaN score and no bitmap, before any tile is rendered.
    if (states.size() < 2) return finalize(patch, views, states, cell);

    const std::size_t channels = channels_of(views, p);
    const std::size_t len = channels * n;
    // Pooled buffers may have served a patch with another support or channel count, so they are
    // reset to this patch's core length before any core is read.
    PooledScratch<PatchWork> work;
    GnScratch& scratch = work->gn;
    scratch.reset(len);
    render_tiles(patch, views, p, options, scratch, kernels::TilePlanes::WithGradients, work->tiles);
    const std::vector<std::optional<RefineTile>>& tiles = work->tiles;

    std::vector<float> stack, raw, templ(len, 0.0f);
    std::vector<std::size_t> rendered;
    normal_refine::ConsensusScratch consensus;
    RunningConsensus running;
    const bool per_move = options.consensus_refresh == ConsensusRefresh::PerMove;
    // The loop has no bound of its own: the tests inside end it, so a sweep is begun even when
    // max_outer_sweeps is 0.
    for (std::uint32_t sweep = 1;; ++sweep) {
      prof::count(prof::N_SWEEPS);
      // The raw cores are kept too: each view's solve starts from its own, as read here.
      stack_cores(patch, views, states, tiles, support, cell, channels, resolution, options.sampler, scratch,
                  stack, rendered, &raw);
      const std::size_t k = rendered.size();
      // With fewer than two cores there is no consensus; offsets and any scores from earlier
      // sweeps stay as they are.
      if (k < 2) break;
      prof::CONSENSUS_BUILD.time([&] {
        normal_refine::irls_view_weights(stack, k, channels, n, options.robust_iters, std::nullopt,
                                         consensus);
        normal_refine::weighted_unit_template_into(stack, consensus.weights, k, channels, n, templ);
        if (per_move) {
          // The running state is rebuilt from the fresh stack in each sweep, so rounding from the
          // in-place updates does not build up across sweeps. running.cores records what each view
          // currently contributes to the sum, the part to take out when its core is replaced.
          running.cores = stack;
          running.weights = consensus.weights;
          running.sum.assign(len, 0.0);
          for (std::size_t v = 0; v < k; ++v)
            for (std::size_t i = 0; i < len; ++i)
              running.sum[i] += running.weights[v] * static_cast<double>(stack[v * len + i]);
          running.view_count = k;
          running.channels = channels;
          running.samples = n;
        }
      });
      double total = 0.0;
      for (std::size_t j = 0; j < k; ++j) {
        // Weights, raw cores and stacked cores go by j; states and tiles go by rendered[j]. The
        // two differ as soon as one view has failed to render.
        ViewState& state = states[rendered[j]];
        const GridOffset before = state.offset;
        if (per_move)
          prof::CONSENSUS_UPDATE.time([&] {
            // Scales each channel block of the sum to unit length, as the score's mean over
            // channels expects: a block (3, 4) has sq = 25 and becomes (0.6, 0.8). A block whose
            // squared norm is 1e-24 or less becomes zeros instead of being divided by almost
            // nothing. The view's own core is still part of the sum at this point.
            for (std::size_t c = 0; c < channels; ++c) {
              double sq = 0.0;
              for (std::size_t i = c * n; i < (c + 1) * n; ++i) sq += running.sum[i] * running.sum[i];
              const double inv = sq > 1e-24 ? 1.0 / std::sqrt(sq) : 0.0;
              for (std::size_t i = c * n; i < (c + 1) * n; ++i)
                templ[i] = sq > 1e-24 ? static_cast<float>(static_cast<float>(running.sum[i]) * inv) : 0.0f;
            }
          });
        const RefineTile* tile = tiles[rendered[j]] ? &*tiles[rendered[j]] : nullptr;
        const std::span<const float> at_raw(raw.data() + j * len, len), at_z(stack.data() + j * len, len);
        refine_one_view(patch, views[state.image], tile, state, support, templ, cell, channels, resolution,
                        options, scratch, CoreAtOffset{at_raw, at_z});
        // The net move over the whole solve, not the length of its path.
        const double move = distance(state.offset, before);
        // A view without a finite score leaves its earlier core in the sum.
        if (per_move && std::isfinite(state.score))
          prof::CONSENSUS_UPDATE.time([&] {
            const double w = running.weights[j];
            float* old = running.cores.data() + j * len;
            for (std::size_t i = 0; i < len; ++i) {
              // Swaps one view's share in place instead of adding up all k cores again: at weight
              // 0.5, a sample going from 0.2 to 0.4 raises the sum by 0.1. The difference has to
              // be taken before old[i] is overwritten.
              running.sum[i] += w * (static_cast<double>(scratch.zcore[i]) - static_cast<double>(old[i]));
              old[i] = scratch.zcore[i];
            }
          });
        total += move;
      }
      // All three conditions must hold for another sweep. Four views whose moves add up to 0.04
      // have a mean of 0.01, above the default limit of 0.005, so they go on if sweeps remain; the
      // default maximum of one sweep always stops here.
      if (!(options.max_outer_sweeps >= 2 &&
            !(total / static_cast<double>(k) < options.outer_convergence_px) &&
            sweep < options.max_outer_sweeps))
        break;
    }

    KeypointRefinement out = finalize(patch, views, states, cell);
    // The fuse overwrites `scratch` and `consensus`, so it has to come after their last use by the
    // sweeps.
    if (options.render_bitmaps)
      out.bitmap = fuse_states(patch, views, p, tiles, channels, options, scratch, consensus);
    return out;
  });
}

// Depends on the options alone, so one grid serves many patches and views. Members are initialised
// in the order of their declaration, so `resolution` must be declared ahead of `support`, which
// reads it.
SeedGrid::SeedGrid(const KeypointRefineOptions& options)
    : resolution(std::max<std::uint32_t>(options.resolution, 2)),
      support(normal_refine::build_support(options.window, resolution, options.window_sigma)) {}

// Makes one view's part of a bitmap at its seed: the normalised core, from which the weights come,
// and the tile and mask to be fused. The result is none when the patch centre does not project
// into the view. When only the core fails to render, the share carries just its channel count,
// which still matters if it is the first share, since the fuse takes its core length from there.
std::optional<SeedViewShare> seed_view_share(const OrientedPatch& patch, const ProjectedImage& view,
                                             const std::optional<Pixel>& seed, std::size_t channels,
                                             const SeedGrid& grid, const KeypointRefineOptions& options) {
  const double r = static_cast<double>(grid.resolution);
  const CellSize cell{2.0 * patch.half_extent[0] / r, 2.0 * patch.half_extent[1] / r};
  const auto from = seed_start(patch, view, seed, cell);
  if (!from) return std::nullopt;
  const auto& [center_px, start] = *from;
  ORVANE_CHECK(view.pyramid.size() > 0, "refine_patch_keypoints: a view's pyramid has no level");
  SeedViewShare share;
  share.channels = view.pyramid[0].channels();
  // Zero asks for the view's own channel count. Otherwise the core is read over the caller's
  // count, while share.channels still reports the view's own.
  const std::size_t c = channels ? channels : share.channels;
  const std::size_t len = c * grid.support.cells.size();
  PooledScratch<ShareWork> work;
  GnScratch& scratch = work->gn;
  scratch.reset(len);
  if (!work->tile) work->tile.emplace();
  // The fuse reads values only, so its tile carries no gradient planes.
  const RefineTile* tile = &*work->tile;
  if (!kernels::render_refine_tile_into(patch, view, start, grid.resolution, tile_halo(options.max_offset_px),
                                        cell, options.sampler, scratch.remap, *work->tile,
                                        kernels::TilePlanes::ValuesOnly))
    tile = nullptr;
  if (!kernels::core_value(patch, view, tile, grid.resolution, options.sampler, grid.support, start, cell, c,
                           scratch.value))
    return share;
  prof::ZNORM.time([&] { kernels::znorm_core(scratch.value, grid.support, c, scratch.zcore); });
  // Copied out because the scratch goes back to the pool on return and will be overwritten by
  // later work.
  share.zcore.assign(scratch.zcore.begin(), scratch.zcore.begin() + static_cast<std::ptrdiff_t>(len));
  const auto px = project_inside(view, kernels::grid_offset_point(patch, start, cell), patch.w);
  // This render sees a single view, so the view is number 0 in both the table and the list,
  // whatever its index is for the caller.
  const std::optional<normal_refine::Keypoint> keypoint[1] = {px ? *px : center_px};
  const std::size_t only[1] = {0};
  prof::STACK_FUSE.time([&] {
    auto one = normal_refine::PatchViewStack::render(
        patch, std::span<const ProjectedImage>(&view, 1), only, grid.resolution, options.sampler,
        std::span<const std::optional<normal_refine::Keypoint>>(keypoint));
    share.tile = std::move(one.tiles[0]);
    share.mask = std::move(one.masks[0]);
  });
  return share;
}

// Weights the shares by the agreement of their cores and fuses their tiles. Tiles and masks are
// moved out of `shares`, so a set of shares can be fused only once.
std::optional<std::vector<std::uint8_t>> fuse_seed_shares(std::span<SeedViewShare> shares,
                                                          const SeedGrid& grid,
                                                          const KeypointRefineOptions& options) {
  if (shares.size() < 2) return std::nullopt;
  const std::size_t channels = shares[0].channels;
  const std::size_t n = grid.support.cells.size(), len = channels * n;
  std::vector<float> stack;
  stack.reserve(shares.size() * len);
  normal_refine::PatchViewStack view_stack;
  view_stack.resolution = grid.resolution;
  // Starts at the largest value so that the first usable share replaces it. The fuse then runs
  // over the fewest channels found: counts of 3, 1 and 3 give 1.
  view_stack.channels = std::numeric_limits<std::size_t>::max();
  for (SeedViewShare& s : shares) {
    // The first share fixes the core length, and cores of another length cannot be stacked with
    // it: with n = 400 and 3 channels, len is 1200, and a core of 400 values is left out.
    if (s.zcore.empty() || s.zcore.size() != len) continue;
    stack.insert(stack.end(), s.zcore.begin(), s.zcore.end());
    view_stack.channels = std::min(view_stack.channels, s.channels);
    view_stack.tiles.push_back(std::move(s.tile));
    view_stack.masks.push_back(std::move(s.mask));
  }
  const std::size_t k = view_stack.tiles.size();
  // Counted again, as shares may have been left out above; tiles, masks and stacked cores were
  // added together, so k fits all three.
  if (k < 2) return std::nullopt;
  normal_refine::ConsensusScratch consensus;
  normal_refine::irls_view_weights(stack, k, channels, n, options.robust_iters, std::nullopt, consensus);
  return prof::STACK_FUSE.time(
      [&] { return view_stack.fuse(std::span<const double>(consensus.weights.data(), k), kFuseSpread); });
}

// Draws the patch with every view left at its starting point: one grid, one share per distinct
// view that the centre projects into, then the fuse. The result is none when fewer than two shares
// are usable.
std::optional<std::vector<std::uint8_t>> fuse_at_seeds(const OrientedPatch& patch,
                                                       std::span<const ProjectedImage> views,
                                                       std::span<const std::uint32_t> view_indices,
                                                       Seeds seeds, const KeypointRefineOptions& options) {
  return prof::TOTAL.time([&]() -> std::optional<std::vector<std::uint8_t>> {
    const SeedGrid grid(options);
    std::vector<SeedViewShare> shares;
    for_each_first_view(views.size(), view_indices, seeds, [&](std::size_t k, std::uint32_t idx) {
      // Every core is read over the first view's channels.
      auto share = seed_view_share(patch, views[idx], seeds ? (*seeds)[k] : std::nullopt,
                                   shares.empty() ? 0 : shares[0].channels, grid, options);
      if (share) shares.push_back(std::move(*share));
    });
    return fuse_seed_shares(shares, grid, options);
  });
}

// Refines each patch independently; result i belongs to patch i and view_sets[i]. All lists are
// checked before the figures are reset and the parallel work begins.
std::vector<KeypointRefinement> refine_patch_cloud_keypoints(
    const cloud::PatchCloud& cloud, std::span<const ProjectedImage> views,
    std::span<const std::vector<std::uint32_t>> view_sets,
    std::optional<std::span<const std::vector<std::optional<Pixel>>>> starting_keypoints,
    const KeypointRefineOptions& options) {
  const std::size_t n = cloud.patches.size();
  ORVANE_CHECK(view_sets.size() == n, "view_sets must be parallel to the cloud");
  ORVANE_CHECK(!starting_keypoints || starting_keypoints->size() == n,
               "starting_keypoints must be parallel to the cloud");
  // Checked here, on the calling thread, so that no task stops half-way.
  for (std::size_t i = 0; i < n; ++i) {
    for (std::uint32_t j : view_sets[i])
      ORVANE_CHECK(j < views.size(), "refine_patch_cloud_keypoints: a view index lies beyond the views");
    ORVANE_CHECK(!starting_keypoints || (*starting_keypoints)[i].empty() ||
                     (*starting_keypoints)[i].size() >= view_sets[i].size(),
                 "refine_patch_cloud_keypoints: a seed list is shorter than its view list");
  }
  // The figures are process-wide, so this discards whatever earlier calls have gathered.
  prof::reset();
  const auto start = std::chrono::steady_clock::now();
  // Sized in advance so that each task writes its own slots, with no lock and no reallocation, and
  // the order does not depend on scheduling.
  std::vector<KeypointRefinement> results(n);
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, n, 1), [&](const tbb::blocked_range<std::size_t>& range) {
        // One patch's renders are small: they run on this task's thread rather than as nested loops.
        const orvane_core_base::numeric::PoolTaskMark mark;
        for (std::size_t i = range.begin(); i != range.end(); ++i) {
          // An empty list means that the patch has no seeds. Handed on as a list, it would fail
          // the length check in for_each_first_view for any patch with views.
          Seeds seeds;
          if (starting_keypoints && !(*starting_keypoints)[i].empty())
            seeds = std::span<const std::optional<Pixel>>((*starting_keypoints)[i]);
          results[i] = refine_patch_keypoints(cloud.patches[i], views, view_sets[i], seeds, options);
        }
      });
  prof::report(n, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return results;
}

}  // namespace orvane_core::patch::keypoint_subpixel
