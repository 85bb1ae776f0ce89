/*
 * Registers the views outside a patch's consensus basis against a template built from the basis,
 * drops those that fail the score and shift limits, and turns states into the per-patch result.
 * The template is built first and left in the shared search scratch, which each tail view's search
 * is handed, so it must stay intact until the last view is done. Each search that finds a peak
 * updates its state's offset and score, and a second pass then filters on those values. Positions
 * are grid offsets in cells, turned into image pixels by projecting the shifted patch centre.
 */
#include "orvane_core/patch/keypoint_localize/tail.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "orvane_core/patch/keypoint_localize/prof.hpp"
#include "orvane_core/patch/normal_refine/consensus.hpp"
#include "orvane_core/patch/normal_refine/znorm.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/median.hpp"

namespace orvane_core::patch::keypoint_localize::tail {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// NaN marks a state as unscored, and the filter at the end of register_tail drops it. Clearing
// keeps a reading already in the state from passing as a new one.
void clear_scores(ViewState& s) {
  s.loo_zncc = kNaN;
  s.loo_zncc_middle = kNaN;
  s.loo_zncc_grid.fill(kNaN);
}

std::optional<std::array<double, 2>> refined_pixel(const cloud::OrientedPatch& patch,
                                                   const ProjectedImage& view, const ViewState& state,
                                                   std::array<double, 2> cell) {
  const std::array<double, 2> offset{static_cast<double>(state.offset_cells[0]) + state.offset_fraction[0],
                                     static_cast<double>(state.offset_cells[1]) + state.offset_fraction[1]};
  return project(view, shifted_center(patch, offset, cell), patch.w);
}

// The basis template and part template, or none for the fallback.
struct BasisTemplate {
  normal_refine::KeptChannels kept;
  std::vector<float> part_template;
};

// Cuts each basis view's core at its current offset, normalises the cores together, finds robust
// view weights and blends the cores with them into scratch.template_. Returns none, which sends
// register_tail to its fallback, for an empty basis, fewer than two readable cores or a failed
// normalisation.
std::optional<BasisTemplate> basis_template(std::span<const ViewState> basis,
                                            std::span<const ContextTile> tiles, const Support& support,
                                            SearchScratch& scratch, const TailGeometry& geo,
                                            const LocalizeOptions& options, bool part_readings) {
  if (basis.empty()) return std::nullopt;
  const std::size_t n = support.cells.size();
  const std::uint32_t rs = geo.search_resolution;
  std::vector<std::size_t> cored;
  std::vector<std::vector<float>> cores;
  for (std::size_t j = 0; j < basis.size(); ++j) {
    std::vector<float> core(n * tiles[j].channels, 0.0f);
    // The core starts at geo.origin plus the view's offset, row before column, so offset_cells[1]
    // comes first. A core that cannot be read leaves its view out of the template.
    if (!extract_core(tiles[j], support, rs, geo.origin + basis[j].offset_cells[1],
                      geo.origin + basis[j].offset_cells[0], core))
      continue;
    cored.push_back(j);
    cores.push_back(std::move(core));
  }
  if (cored.size() < 2) return std::nullopt;
  // Cores are cut to the smallest channel count so that the stack has equal blocks. With 100
  // support cells, cores of 3 and 1 channels have lengths 300 and 100, and both contribute 100
  // values.
  std::size_t channels = std::numeric_limits<std::size_t>::max();
  for (std::size_t j : cored) channels = std::min<std::size_t>(channels, tiles[j].channels);
  std::vector<float> stack;
  stack.reserve(cored.size() * n * channels);
  for (const auto& core : cores) stack.insert(stack.end(), core.begin(), core.begin() + n * channels);
  std::vector<float> normalised;
  const auto kept = prof::ZNORM.time([&] {
    return normal_refine::znormalize_into_kept(stack, cored.size(), channels, n, support.weights,
                                               support.total, support.sqrt_weights, normalised);
  });
  if (!kept) return std::nullopt;
  normal_refine::ConsensusScratch consensus;
  prof::TEMPLATE.time([&] {
    normal_refine::irls_view_weights(normalised, cored.size(), kept->count, n, options.robust_iters,
                                     std::nullopt, consensus);
    normal_refine::weighted_unit_template_into(normalised, consensus.weights, cored.size(), kept->count, n,
                                               scratch.template_);
  });
  BasisTemplate out{*kept, {}};
  for (std::size_t l = 0; part_readings && l < cored.size(); ++l) {
    // Weights are indexed by l, tiles and basis by j. If view 1 of 4 was unreadable, cored is 0,
    // 2, 3 and weight 1 belongs to view 2.
    const std::size_t j = cored[l];
    const auto square = square_core(tiles[j], support, rs, geo.origin + basis[j].offset_cells[1],
                                    geo.origin + basis[j].offset_cells[0], kept->mask, channels);
    ORVANE_CHECK(square.has_value(), "the support was read at this offset");
    if (l == 0) out.part_template.assign(square->size(), 0.0f);
    const double w = consensus.weights[l];
    // The negated test also skips a NaN weight, which would otherwise spread into the sum.
    if (!(w > 0.0)) continue;
    const std::size_t len = std::min(out.part_template.size(), square->size());
    for (std::size_t i = 0; i < len; ++i) out.part_template[i] += static_cast<float>(w) * (*square)[i];
  }
  return out;
}

}  // namespace

bool within_max_shift(const cloud::OrientedPatch& patch, const ProjectedImage& view, const ViewState& state,
                      std::array<double, 2> cell, double max_shift_px) {
  const auto px = refined_pixel(patch, view, state, cell);
  if (!px) return max_shift_px == kInfinity;
  const double d = std::hypot((*px)[0] - state.projection_px[0], (*px)[1] - state.projection_px[1]);
  return d <= max_shift_px;
}

std::expected<void, LocalizeError> register_tail(
    const cloud::OrientedPatch& patch, std::span<const ProjectedImage> images,
    std::span<const ViewState> basis, std::span<const ContextTile> tiles, std::vector<ViewState>& tail,
    const Support& support, SearchScratch& scratch, const TailGeometry& geo, const LocalizeOptions& options,
    const orvane_progress::Progress& progress, bool part_readings) {
  ORVANE_CHECK(tiles.size() == basis.size(), "register_tail: one context tile per basis state");
  for (const ViewState& s : tail)
    ORVANE_CHECK(s.image < images.size(), "register_tail: an image index lies beyond the images");
  const std::optional<BasisTemplate> tmpl =
      basis_template(basis, tiles, support, scratch, geo, options, part_readings);
  if (!tmpl) {
    prof::count(prof::N_TAIL_NO_BASIS, tail.size());
    // With no template there is nothing to score against, so this path changes neither offsets nor
    // scores.
    std::erase_if(tail, [&](const ViewState& s) {
      return !within_max_shift(patch, images[s.image], s, geo.cell, options.max_shift_px);
    });
    return {};
  }

  // Non-finite scores stay out of the median. Basis scores 0.9, 0.8, 0.7 and NaN give 0.8, and a
  // factor of 0.75 puts the bar at 0.6. If the median is not finite, the bar of minus infinity
  // lets any finite score through.
  std::vector<double> finite;
  for (const ViewState& s : basis)
    if (std::isfinite(s.loo_zncc)) finite.push_back(s.loo_zncc);
  const double median = orvane_core_base::numeric::median_in_place(finite);
  // Unlike the rounds' bar, the product is taken as it is: a factor of 0 gives a bar of 0.
  const double bar = std::isfinite(median) ? median * options.min_relative_zncc : -kInfinity;
  const std::optional<Parts> parts =
      part_readings ? std::optional<Parts>(std::in_place, support, geo.search_resolution) : std::nullopt;
  prof::count(prof::N_RENDER, tail.size());

  const double member_bar = options.max_member_zncc_self_similarity_radius;
  const bool member_gate = member_bar > 0.0 && std::isfinite(member_bar);
  // Widened to 64 bits before adding, so the sum is checked before it is narrowed. A resolution of
  // 24 with a half width of 3 gives a side of 30: the core plus 3 cells of room on either side.
  const std::uint64_t side =
      static_cast<std::uint64_t>(geo.search_resolution) + 2 * static_cast<std::uint64_t>(geo.half_width);
  ORVANE_CHECK(side <= std::numeric_limits<std::uint32_t>::max(),
               "register_tail: the tile side exceeds 32 bits");
  const std::int64_t S = geo.half_width;
  std::vector<bool> member_ok(tail.size(), true);
  std::vector<float> radius_scratch;
  for (std::size_t t = 0; t < tail.size(); ++t) {
    ViewState& s = tail[t];
    // Returning here or on a render error skips the filter, so tail then still holds all its
    // states, some perhaps already moved.
    if (auto ok = progress.check_cancel(); !ok) return std::unexpected(LocalizeError{Cancelled{}});
    const auto start = prof::start_time();
    // The tile is rendered at the state's whole-cell offset, without the fraction, so an unmoved
    // core starts at S and not at geo.origin as in the basis tiles.
    auto tile = render_context(
        patch, images[s.image], geo.search_resolution, static_cast<std::uint32_t>(side), options.sampler,
        {static_cast<double>(s.offset_cells[0]), static_cast<double>(s.offset_cells[1])}, geo.cell);
    prof::RENDER.record(start);
    if (!tile) return std::unexpected(tile.error());
    if (member_gate) {
      const double r = member_self_similarity_radius(*tile, geo.search_resolution, S, S, radius_scratch);
      // Written as a negation so that a NaN radius is dropped too.
      if (!(r <= member_bar)) {
        prof::count(prof::N_DROP_UNLOCALIZABLE);
        clear_scores(s);
        member_ok[t] = false;
        continue;
      }
    }
    std::size_t k = 0;
    // The mask comes from the basis and may be longer than this tile's channel list, so only
    // channels present in both count. A mask of 1, 0, 1 gives k = 2 for a three-channel tile and 1
    // for a one-channel tile.
    for (std::size_t c = 0; c < tmpl->kept.mask.size() && c < tile->channels; ++c) k += tmpl->kept.mask[c];
    if (k == 0) {
      clear_scores(s);
      continue;
    }
    prof::count(prof::N_SEARCH);
    const auto peak = prof::SEARCH.time([&] {
      return options.search_strategy == SearchStrategy::Exhaustive
                 ? search_shift(*tile, scratch, support, tmpl->kept.mask, k, geo.search_resolution, S, S, S)
                 : search_shift_plus_descent(*tile, scratch, support, tmpl->kept.mask, k,
                                             geo.search_resolution, S, S, S);
    });
    if (!peak) {
      clear_scores(s);
      continue;
    }
    // The peak is relative to the whole-cell offset, so cells are added but the fraction is
    // replaced. From 2 cells with an old fraction of 0.4, a peak at dx 1.3 with cell_dx 1 gives 3
    // cells and 0.3, given a clamp of at least 3.
    s.offset_cells[0] = std::clamp(s.offset_cells[0] + peak->cell_dx, -geo.clamp, geo.clamp);
    s.offset_cells[1] = std::clamp(s.offset_cells[1] + peak->cell_dy, -geo.clamp, geo.clamp);
    s.offset_fraction = {peak->dx - static_cast<double>(peak->cell_dx),
                         peak->dy - static_cast<double>(peak->cell_dy)};
    s.loo_zncc = peak->score;
    if (!part_readings) continue;
    // The parts are read at the peak's place inside this tile, hence S plus the shift rather than
    // the clamped state offset.
    const auto readings =
        part_zncc(*tile, support, *parts, geo.search_resolution, S + peak->cell_dy, S + peak->cell_dx,
                  tmpl->kept.mask, k, scratch.template_, tmpl->part_template);
    s.loo_zncc_middle = readings[0];
    std::copy(readings.begin() + 1, readings.end(), s.loo_zncc_grid.begin());
  }

  std::vector<ViewState> kept;
  for (std::size_t t = 0; t < tail.size(); ++t) {
    const ViewState& s = tail[t];
    // This test comes first, so a view that also fails a later limit is counted here. A NaN score
    // passes it uncounted and is dropped below. A floor of 0 or less turns it off.
    if (std::isfinite(s.loo_zncc) && options.min_absolute_zncc > 0.0 &&
        s.loo_zncc < options.min_absolute_zncc) {
      prof::count(prof::N_DROP_ABS_ZNCC);
      continue;
    }
    if (!member_ok[t]) continue;
    if (std::isfinite(s.loo_zncc) &&
        within_max_shift(patch, images[s.image], s, geo.cell, options.max_shift_px) && s.loo_zncc >= bar)
      kept.push_back(s);
  }
  tail = std::move(kept);
  return {};
}

KeypointLocalization finalize(const cloud::OrientedPatch& patch, std::span<const ProjectedImage> images,
                              std::span<const ViewState> states, std::array<double, 2> cell) {
  KeypointLocalization out;
  for (const ViewState& s : states) {
    ORVANE_CHECK(s.image < images.size(), "finalize: an image index lies beyond the images");
    const auto px = refined_pixel(patch, images[s.image], s, cell);
    const std::array<double, 2> keypoint = px ? *px : s.projection_px;
    out.views.push_back(s.image);
    out.keypoints.push_back(keypoint);
    out.offsets_px.push_back(
        px ? std::hypot(keypoint[0] - s.projection_px[0], keypoint[1] - s.projection_px[1]) : 0.0);
    out.loo_zncc.push_back(s.loo_zncc);
    out.loo_zncc_middle.push_back(s.loo_zncc_middle);
    out.loo_zncc_grid.push_back(s.loo_zncc_grid);
    out.is_basis.push_back(s.is_basis);
  }
  return out;
}

std::optional<std::array<double, 2>> keypoint_grid_offset(const cloud::OrientedPatch& patch,
                                                          const ProjectedImage& view,
                                                          const std::array<double, 2>& keypoint,
                                                          const LocalizeOptions& options) {
  const double r = static_cast<double>(std::max<std::uint32_t>(options.resolution, 2));
  const double cu = 2.0 * patch.half_extent[0] / r, cv = 2.0 * patch.half_extent[1] / r;
  if (!(cu > 0.0 && cv > 0.0)) return std::nullopt;
  const auto o = patch.keypoint_plane_offset(view.camera, view.cam_from_world, keypoint);
  if (!o) return std::nullopt;
  using orvane_core_base::geometry::dot;
  // The grid's second axis runs against v_axis, hence the minus sign. With half extents of 1.2 and
  // resolution 24 a cell is 0.1, so a plane offset of 0.25 along both axes gives 2.5 and -2.5.
  return std::array<double, 2>{dot(patch.u_axis, *o) / cu, -dot(patch.v_axis, *o) / cv};
}

}  // namespace orvane_core::patch::keypoint_localize::tail
