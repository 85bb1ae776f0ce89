/*
 * Finds, for one oriented patch, where each view's image of it should be shifted so that the views
 * agree, and runs the same search over a whole cloud in parallel. Views become ViewStates, a basis
 * subset gets one rendered ContextTile apiece, and rounds then read a core per state, build a
 * leave-one-out template from the other cores and move the state to its best shift. `states` and
 * `tiles` are parallel vectors and must be compacted together; a state's entry order is its
 * lasting identity, since its index changes when others drop out. Views outside the basis are
 * registered afterwards against the finished basis.
 */
#include "orvane_core/patch/keypoint_localize/localize.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "orvane_core/camera/remap.hpp"
#include "orvane_core/patch/keypoint_localize/basis.hpp"
#include "orvane_core/patch/keypoint_localize/context_tile.hpp"
#include "orvane_core/patch/keypoint_localize/prof.hpp"
#include "orvane_core/patch/keypoint_localize/search.hpp"
#include "orvane_core/patch/keypoint_localize/tail.hpp"
#include "orvane_core/patch/normal_refine/znorm.hpp"
#include "orvane_core/patch/pooled_scratch.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/median.hpp"
#include "orvane_core_base/numeric/pool_task.hpp"

namespace orvane_core::patch::keypoint_localize {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

using orvane_core_base::geometry::dot;
using orvane_core_base::geometry::norm;

// Rounds halves away from zero and limits to [-s, s]; a non-finite value becomes 0. With s = 4,
// 2.5 gives 3 and -9.7 gives -4. The limits are compared as doubles before the cast, because
// casting a double that is out of range for int64 is undefined.
std::int64_t clamp_round(double v, std::int64_t s) {
  if (!std::isfinite(v)) return 0;
  const double r = std::round(v);
  if (r <= static_cast<double>(-s)) return -s;
  if (r >= static_cast<double>(s)) return s;
  return static_cast<std::int64_t>(r);
}

// Removes the states (and their tiles) whose flag is false, keeping the order. With `dropped`, the
// removed tiles move there, under their state's entry order, for the readings of the last round.
void retain_states_and_caches(std::vector<ViewState>& states, std::vector<ContextTile>& tiles,
                              const std::vector<bool>& keep,
                              std::vector<std::pair<std::uint32_t, ContextTile>>* dropped = nullptr) {
  // Write position of an in-place compaction: `out` never passes `i`, so no unread state is
  // overwritten. `keep` needs one flag per state.
  std::size_t out = 0;
  for (std::size_t i = 0; i < states.size(); ++i) {
    if (!keep[i]) {
      if (dropped) dropped->emplace_back(states[i].entry_order, std::move(tiles[i]));
      continue;
    }
    // Skips moving a tile onto itself, which could leave it empty.
    if (out != i) {
      states[out] = states[i];
      tiles[out] = std::move(tiles[i]);
    }
    ++out;
  }
  states.resize(out);
  tiles.resize(out);
}

// A state's whole cell on the patch grid. A round reads cores at whole cells only, so the states and their
// cells decide everything the next round does.
struct Position {
  // Two position lists compare equal only with the same states in the same order, so a list taken
  // before a removal never matches one taken after it.
  std::uint32_t entry = 0;
  std::array<std::int64_t, 2> cells{};
  bool operator==(const Position&) const = default;
};

// The sub-cell fraction is left out on purpose: it does not affect which core a round reads.
std::vector<Position> positions(const std::vector<ViewState>& states) {
  std::vector<Position> out;
  out.reserve(states.size());
  for (const ViewState& s : states) out.push_back({s.entry_order, s.offset_cells});
  return out;
}

// The cell that holds the most of the given views (then the highest summed score, then the first in order).
std::array<std::int64_t, 2> held_cell(std::span<const std::array<std::int64_t, 2>> cells,
                                      std::span<const double> scores) {
  // Stays (0, 0) when there are no cells.
  std::array<std::int64_t, 2> best{};
  std::size_t best_count = 0;
  double best_score = -kInf;
  for (std::size_t q = 0; q < cells.size(); ++q) {
    // Counts every view on this cell, itself included. For cells A, B, A the count is 2 for A and
    // 1 for B, so A wins whatever the scores are.
    std::size_t count = 0;
    double score = 0.0;
    for (std::size_t l = 0; l < cells.size(); ++l)
      if (cells[l] == cells[q]) {
        ++count;
        // A view without a finite score still counts as a holder but adds nothing to the sum, so
        // one NaN cannot spoil the tie-break.
        if (std::isfinite(scores[l])) score += scores[l];
      }
    // The strict comparisons leave a full tie with the cell met first.
    if (count > best_count || (count == best_count && score > best_score)) {
      best = cells[q];
      best_count = count;
      best_score = score;
    }
  }
  return best;
}

// What the part readings of a round's searches need. Every state that leaves the rounds was last searched
// in the last round that searched at all, so the readings (which no later step reads) are taken once, for
// that round, after the rounds.
struct RoundReadings {
  std::vector<std::uint32_t> entries;            // per searched view: its state's entry order
  std::vector<std::array<std::int64_t, 2>> cores;  // per searched view: the core origin (row, column)
  std::vector<std::optional<ShiftPeak>> peaks;
  std::vector<std::vector<float>> templates;     // per searched view: its leave-one-out template
  std::vector<std::vector<double>> weights;      // per searched view: the consensus weights of the others
  std::vector<bool> mask;
  // Number of channels that survived the normalisation; the templates hold this many blocks, while
  // `channels` is the count before that selection.
  std::size_t kept = 0;
  std::size_t channels = 0;
  bool taken = false;  // a round searched
};

// The per-round working vectors, reused by every round of one localisation.
struct RoundBuffers {
  std::vector<std::size_t> cored;         // the states whose core could be read, in state order
  std::vector<std::vector<float>> cores;  // their cores, the first cored.size() of them
  std::vector<bool> is_cored;
  // The cores end to end, view by view, cut to the channel count they all share.
  std::vector<float> stack;
};

// The rounds' z-normalised stack of cores, pooled per thread.
struct NormalisedStack {
  std::vector<float> values;
};

// Looks a tile up by entry order, first among the live states and then among the dropped ones. The
// second place matters because a view removed at the end of the last round still contributed to
// the templates of the views that stayed.
const ContextTile& tile_of(std::uint32_t entry, const std::vector<ViewState>& states,
                           const std::vector<ContextTile>& tiles,
                           const std::vector<std::pair<std::uint32_t, ContextTile>>& dropped) {
  for (std::size_t j = 0; j < states.size(); ++j)
    if (states[j].entry_order == entry) return tiles[j];
  for (const auto& [e, tile] : dropped)
    if (e == entry) return tile;
  ::orvane::contract_violation("localize: a searched view's tile was not kept");
}

// The middle and part readings of every remaining state from the last searching round.
void take_readings(const RoundReadings& round, std::vector<ViewState>& states, const std::vector<ContextTile>& tiles,
                   const std::vector<std::pair<std::uint32_t, ContextTile>>& dropped, const Support& support,
                   const Parts& parts, std::uint32_t rs) {
  // Without a searching round there are no templates to read against, so the states keep the
  // readings they have.
  if (!round.taken) return;
  const std::size_t m = round.entries.size();
  // Squares are cut on first use and shared by all templates, since a view usually contributes to
  // several of them. The vector keeps its size m, so references returned by `square` stay valid
  // while others are filled in.
  std::vector<std::optional<std::vector<float>>> squares(m);
  auto square = [&](std::size_t l) -> const std::vector<float>& {
    if (!squares[l]) {
      auto sq = square_core(tile_of(round.entries[l], states, tiles, dropped), support, rs, round.cores[l][0],
                            round.cores[l][1], round.mask, round.channels);
      ORVANE_CHECK(sq.has_value(), "the support was read at this offset");
      squares[l] = std::move(*sq);
    }
    return *squares[l];
  };
  std::vector<float> part_template;
  for (std::size_t j = 0; j < states.size(); ++j) {
    // Searched views are matched by entry order, because removals after the search have shifted
    // the state indexes.
    std::size_t q = 0;
    while (q < m && round.entries[q] != states[j].entry_order) ++q;
    // A state whose search found no peak keeps the NaN readings the round gave it.
    if (q == m || !round.peaks[q]) continue;
    const ShiftPeak& peak = *round.peaks[q];
    // The first searched view's square sets the length, as its tile's channels do.
    part_template.assign(std::size_t{rs} * rs * tile_of(round.entries[0], states, tiles, dropped).channels, 0.0f);
    // Rebuilds view q's template over the full square with the same consensus weights its search
    // used. The negated test also skips a NaN weight.
    for (std::size_t l = 0; l < m; ++l) {
      const double w = round.weights[q][l];
      if (!(w > 0.0)) continue;
      const std::vector<float>& sq = square(l);
      const std::size_t len = std::min(part_template.size(), sq.size());
      for (std::size_t i = 0; i < len; ++i) part_template[i] += static_cast<float>(w) * sq[i];
    }
    // A peak on the core's own cell reads the square the part templates already took there.
    const bool own_cell = peak.cell_dx == 0 && peak.cell_dy == 0 &&
                          round.channels == std::min<std::size_t>(round.mask.size(), tiles[j].channels);
    // round.cores holds the origin from before the move, so adding the peak's whole-cell shift
    // gives the place where the peak was scored. Rows take dy and columns take dx.
    const std::array<double, 10> readings =
        part_zncc(tiles[j], support, parts, rs, round.cores[q][0] + peak.cell_dy, round.cores[q][1] + peak.cell_dx,
                  round.mask, round.kept, round.templates[q], part_template, own_cell ? &square(q) : nullptr);
    // The first of the ten values is the middle reading; the other nine fill the grid.
    states[j].loo_zncc_middle = readings[0];
    std::copy(readings.begin() + 1, readings.end(), states[j].loo_zncc_grid.begin());
  }
}

}  // namespace

std::expected<KeypointLocalization, LocalizeError> try_localize_patch_keypoints_with_basis(
    const cloud::OrientedPatch& patch, std::span<const ProjectedImage> images,
    std::span<const std::uint32_t> views, std::optional<std::span<const Seed>> seeds, const BasisHints& hints,
    const LocalizeOptions& options, const orvane_progress::Progress& progress, PartReadings part_readings) {
  using namespace orvane_core_base::geometry::vec_ops;
  // Seeds are looked up by position in `views`, duplicates included, so the list has to cover
  // every position.
  ORVANE_CHECK(!seeds || seeds->size() >= views.size(),
               "try_localize_patch_keypoints_with_basis: the seed list is shorter than the view set");
  const DerivedSizes sizes = derive_sizes(options);
  if (!sizes.fits())
    return std::unexpected(LocalizeError{OutOfMemory{std::numeric_limits<std::uint64_t>::max()}});
  const std::uint32_t rs = sizes.search_resolution;
  const std::int64_t S = sizes.half_width;
  // Tile row and column of a core with zero offset. An offset and a search shift each lie in [-S,
  // S], so a core starts between 0 and 4S: with S = 3 the origin is 6 and starts run from 0 to 12.
  const std::int64_t origin = 2 * S;
  const auto side = static_cast<std::uint32_t>(sizes.context_side);
  const std::array<double, 2> cell = cell_sizes(patch, sizes);
  const Support support = normal_refine::build_support(options.window, rs, options.window_sigma);
  const Vec3 normal = patch.normal();

  // Step 2: the view states.
  std::vector<ViewState> states;
  // `scores` and `track` grow in step with `states`, and only when a basis limit is set, as
  // nothing else reads them.
  std::vector<double> scores;
  std::vector<bool> track;
  std::unordered_set<std::uint32_t> seen;
  const bool have_scores = hints.view_scores && !hints.view_scores->empty();
  for (std::size_t i = 0; i < views.size(); ++i) {
    const std::uint32_t g = views[i];
    // The first occurrence of an image wins, together with its seed and score.
    if (!seen.insert(g).second) continue;
    ORVANE_CHECK(g < images.size(),
                 "try_localize_patch_keypoints_with_basis: an image index lies beyond the images");
    const ProjectedImage& view = images[g];
    // With w = 0 the centre is a direction, so the camera's position plays no part; otherwise this
    // is the ray from the camera to the patch.
    const Vec3 d =
        patch.w == 0.0 ? patch.center : patch.center - view.cam_from_world.inverse_translation_origin();
    const double length = norm(d);
    // Guards the division below. Written as a negated comparison so that a NaN length is rejected
    // too, as is a NaN cosine further down.
    if (!(length > 1e-12)) continue;
    // The absolute value makes this a test of grazing angle only: a view from behind the patch
    // passes like one from the front.
    const double cosine = std::abs(dot(normal, d)) / length;
    if (!(cosine >= options.min_grazing_cos)) continue;
    const auto px = project(view, patch.center, patch.w);
    if (!px) continue;
    // A state with no seed, or whose seed cannot be brought onto the patch plane, starts at the
    // centre.
    double gx = 0.0, gy = 0.0;
    if (seeds && (*seeds)[i] && cell[0] > 0.0 && cell[1] > 0.0) {
      if (const auto o = patch.keypoint_plane_offset(view.camera, view.cam_from_world, *(*seeds)[i])) {
        // The offset is measured in cells. Rows run against the v axis, hence the minus: a seed
        // two cells along +v gives gy = -2.
        gx = dot(patch.u_axis, *o) / cell[0];
        gy = -dot(patch.v_axis, *o) / cell[1];
      }
    }
    ViewState s;
    // Stored as (x, y), so tile reads take the row from element 1 and the column from element 0. A
    // gx of -1.6 becomes cell -2 with fraction 0.4.
    s.offset_cells = {clamp_round(gx, S), clamp_round(gy, S)};
    s.offset_fraction = {gx - std::round(gx), gy - std::round(gy)};
    if (options.basis_max_views != 0) {
      // Without given scores the viewing cosine ranks the views; a view past the end of a given
      // list gets NaN. The index is the position in `views`, not in `states`.
      scores.push_back(!have_scores ? cosine
                                    : (i < hints.view_scores->size() ? (*hints.view_scores)[i] : kNaN));
      track.push_back(i < hints.track_view_count);
    }
    // Projection of the unshifted centre, from which the max_shift_px limit is measured later.
    s.projection_px = *px;
    s.image = g;
    // Numbers the accepted views only: views 7, 7, 3 that pass the gates get orders 0 and 1.
    s.entry_order = static_cast<std::uint32_t>(states.size());
    s.is_basis = true;
    states.push_back(s);
  }
  // A leave-one-out template needs at least one other view.
  if (states.size() < 2) return tail::finalize(patch, images, states, cell);

  // Step 4: the basis split.
  std::vector<ViewState> tail_states;
  if (options.basis_max_views != 0 && options.basis_max_views < states.size()) {
    // A limit of 1 is raised to 2, since a single basis view would have no other to be compared
    // with.
    const std::size_t k = std::max<std::uint32_t>(options.basis_max_views, 2);
    const std::vector<bool> members = prof::BASIS_PICK.time([&] {
      return basis::select_basis(scores, track, k, options.basis_force_track_views,
                                 options.basis_pick == BasisPick::Strided);
    });
    std::vector<ViewState> basis_states;
    for (std::size_t i = 0; i < states.size(); ++i) {
      if (members[i]) {
        basis_states.push_back(states[i]);
      } else {
        states[i].is_basis = false;
        tail_states.push_back(states[i]);
      }
    }
    states = std::move(basis_states);
  }
  prof::count(prof::N_BASIS, states.size());
  prof::count(prof::N_TAIL, tail_states.size());

  // Step 5: one context tile per basis state.
  prof::count(prof::N_RENDER, states.size());
  std::vector<ContextTile> tiles;
  tiles.reserve(states.size());
  {
    const auto start = prof::start_time();
    for (const ViewState& s : states) {
      if (!progress.check_cancel()) {
        // Recorded on the early exits too, so the time already spent rendering is counted.
        prof::RENDER.record(start);
        return std::unexpected(LocalizeError{Cancelled{}});
      }
      // The tile is not centred on the seed. The seed lives in offset_cells, which every read adds
      // to `origin`, so one tile serves all rounds.
      auto tile = render_context(patch, images[s.image], rs, side, options.sampler, {0.0, 0.0}, cell);
      if (!tile) {
        prof::RENDER.record(start);
        return std::unexpected(tile.error());
      }
      tiles.push_back(std::move(*tile));
    }
    prof::RENDER.record(start);
  }

  // Step 6: the member gate.
  const double member_bar = options.max_member_zncc_self_similarity_radius;
  // A bar that is zero, negative, infinite or NaN turns the gate off.
  if (member_bar > 0.0 && std::isfinite(member_bar)) {
    std::vector<bool> keep(states.size());
    std::vector<float> scratch;
    std::uint64_t dropped = 0;
    for (std::size_t j = 0; j < states.size(); ++j) {
      const double r = member_self_similarity_radius(tiles[j], rs, origin + states[j].offset_cells[1],
                                                     origin + states[j].offset_cells[0], scratch);
      // A NaN radius compares false, so that view is removed as well.
      keep[j] = r <= member_bar;
      dropped += !keep[j];
    }
    prof::count(prof::N_DROP_UNLOCALIZABLE, dropped);
    // No dropped list is passed because no round has searched yet. Fewer than two states may
    // remain; the first round then stops at its core count.
    retain_states_and_caches(states, tiles, keep);
  }

  // Step 7: the search grids.
  SearchScratch scratch;
  if (auto ok = scratch.try_reserve_grids(sizes.grid_side); !ok) return std::unexpected(ok.error());

  // Step 8: the rounds.
  const std::size_t n = support.cells.size();
  // At least one round runs, even with max_iters at 0.
  const std::uint32_t max_rounds = std::max<std::uint32_t>(options.max_iters, 1);
  std::uint32_t round = 0;
  LooScratch loo;
  // The normalised stack keeps its storage between localisations on a thread (the first round would
  // otherwise clear it afresh; every value is written before it is read).
  PooledScratch<NormalisedStack> normalised_stack;
  std::vector<float>& normalised = normalised_stack->values;
  RoundReadings readings;
  RoundBuffers round_buffers;
  std::vector<std::pair<std::uint32_t, ContextTile>> dropped;
  // The states' cells after the last two rounds (the seeds' cells are those after round 0), and whether
  // the last round caught two groups of views swapping cells.
  std::vector<Position> after_last = positions(states), after_before_last;
  bool cycling = false;
  for (std::uint32_t r = 1; r <= max_rounds; ++r) {
    if (!progress.check_cancel()) return std::unexpected(LocalizeError{Cancelled{}});
    prof::count(prof::N_ROUNDS);
    round = r;

    // The cores go straight into the round's buffers, kept across rounds: fresh vectors every round
    // cost more in page faults than the reading itself.
    std::vector<std::size_t>& cored = round_buffers.cored;
    std::vector<std::vector<float>>& cores = round_buffers.cores;
    cored.clear();
    if (cores.size() < states.size()) cores.resize(states.size());
    for (std::size_t j = 0; j < states.size(); ++j) {
      // The slot is chosen by the number of cores read so far, so a failed read is overwritten by
      // the next state and cores[q] always belongs to state cored[q].
      std::vector<float>& core = cores[cored.size()];
      core.assign(n * tiles[j].channels, 0.0f);
      if (!extract_core(tiles[j], support, rs, origin + states[j].offset_cells[1],
                        origin + states[j].offset_cells[0], core))
        continue;
      cored.push_back(j);
    }
    std::vector<bool>& is_cored = round_buffers.is_cored;
    is_cored.assign(states.size(), false);
    for (std::size_t j : cored) is_cored[j] = true;
    // Too few cores to compare: only the readable states are kept, and the rounds end with what
    // earlier ones found.
    if (cored.size() < 2) {
      retain_states_and_caches(states, tiles, is_cored, &dropped);
      break;
    }
    const std::size_t m = cored.size();
    // Views may differ in channel count, so the round uses the smallest: tiles with 3, 3 and 1
    // channels are compared on one. Each core stores its channels one after another, so taking a
    // prefix is enough.
    std::size_t channels = std::numeric_limits<std::size_t>::max();
    for (std::size_t j : cored) channels = std::min<std::size_t>(channels, tiles[j].channels);
    std::vector<float>& stack = round_buffers.stack;
    stack.clear();
    stack.reserve(m * n * channels);
    for (std::size_t q = 0; q < m; ++q)
      stack.insert(stack.end(), cores[q].begin(), cores[q].begin() + n * channels);
    const auto kept = prof::ZNORM.time([&] {
      return normal_refine::znormalize_into_kept(stack, m, channels, n, support.weights, support.total,
                                                 support.sqrt_weights, normalised);
    });
    // Nothing has been overwritten yet, so `readings` and `dropped` still describe the previous
    // searching round.
    if (!kept) break;
    const std::size_t k = kept->count;
    // Built once a round and shared by the m templates below.
    prof::TEMPLATE_GRAM.time([&] { build_loo_gram(normalised, m, k * n, loo.gram); });

    struct Outcome {
      std::optional<ShiftPeak> peak;
    };
    std::vector<Outcome> outcomes(m);
    readings.taken = true;
    readings.entries.resize(m);
    readings.cores.resize(m);
    readings.peaks.resize(m);
    readings.templates.resize(m);
    readings.weights.resize(m);
    readings.mask = kept->mask;
    readings.kept = k;
    readings.channels = channels;
    // Tiles dropped earlier are needed only by the readings just replaced. Clearing any sooner
    // would break take_readings when a round stops before searching.
    dropped.clear();
    // All searches use the cores read at the start of the round and no state moves until they are
    // done, so the result does not depend on the order of the views.
    for (std::size_t q = 0; q < m; ++q) {
      const std::size_t j = cored[q];
      prof::TEMPLATE.time([&] {
        // Fills scratch.template_, which the search reads next, and loo.weights. Both are
        // overwritten for the next view, so they are copied below if the part readings need them.
        loo_consensus_template(normalised, m, q, k, n, options.robust_iters, loo, scratch.template_);
      });
      prof::count(prof::N_SEARCH);
      const std::int64_t r0 = origin + states[j].offset_cells[1], c0 = origin + states[j].offset_cells[0];
      outcomes[q].peak = prof::SEARCH.time([&] {
        return options.search_strategy == SearchStrategy::Exhaustive
                   ? search_shift(tiles[j], scratch, support, kept->mask, k, rs, S, r0, c0)
                   : search_shift_plus_descent(tiles[j], scratch, support, kept->mask, k, rs, S, r0, c0);
      });
      readings.entries[q] = states[j].entry_order;
      readings.cores[q] = {r0, c0};
      readings.peaks[q] = outcomes[q].peak;
      if (!outcomes[q].peak || part_readings == PartReadings::Skipped) continue;
      readings.templates[q].assign(scratch.template_.begin(), scratch.template_.end());
      readings.weights[q].assign(loo.weights.begin(), loo.weights.begin() + m);
    }

    // After a swap, only the views that move to the cell most views hold now move; the others wait this
    // round, which ends the swap.
    std::array<std::int64_t, 2> hold{};
    // Uses the cells from before this round's moves. If one group on A and another on B keep
    // trading places and A is held, the views on B move to A and those on A wait.
    if (cycling) {
      std::vector<std::array<std::int64_t, 2>> at(m);
      std::vector<double> found(m, kNaN);
      for (std::size_t q = 0; q < m; ++q) {
        at[q] = states[cored[q]].offset_cells;
        if (outcomes[q].peak) found[q] = outcomes[q].peak->score;
      }
      hold = held_cell(at, found);
    }
    double change = 0.0;
    for (std::size_t q = 0; q < m; ++q) {
      ViewState& s = states[cored[q]];
      const auto& peak = outcomes[q].peak;
      // No valid peak: the state stays where it is, and its NaN score fails the passing test
      // below.
      if (!peak) {
        s.loo_zncc = kNaN;
        s.loo_zncc_middle = kNaN;
        s.loo_zncc_grid.fill(kNaN);
        continue;
      }
      // A waiting view also keeps its earlier score and fraction, and adds nothing to `change`.
      if (cycling &&
          std::array<std::int64_t, 2>{std::clamp(s.offset_cells[0] + peak->cell_dx, -S, S),
                                      std::clamp(s.offset_cells[1] + peak->cell_dy, -S, S)} != hold)
        continue;
      const double old_x = static_cast<double>(s.offset_cells[0]) + s.offset_fraction[0];
      const double old_y = static_cast<double>(s.offset_cells[1]) + s.offset_fraction[1];
      // Clamping keeps the next core and its whole search window within the range that `origin`
      // allows for.
      s.offset_cells[0] = std::clamp(s.offset_cells[0] + peak->cell_dx, -S, S);
      s.offset_cells[1] = std::clamp(s.offset_cells[1] + peak->cell_dy, -S, S);
      // The new fraction replaces the old one, because the search started from a whole cell. From
      // cell 2, a peak at dx = 1.3 with cell_dx = 1 gives cell 3 and fraction 0.3.
      s.offset_fraction = {peak->dx - static_cast<double>(peak->cell_dx),
                           peak->dy - static_cast<double>(peak->cell_dy)};
      s.loo_zncc = peak->score;
      const double new_x = static_cast<double>(s.offset_cells[0]) + s.offset_fraction[0];
      const double new_y = static_cast<double>(s.offset_cells[1]) + s.offset_fraction[1];
      change += std::hypot(new_x - old_x, new_y - old_y);
    }

    std::vector<double> finite;
    for (std::size_t j : cored)
      if (std::isfinite(states[j].loo_zncc)) finite.push_back(states[j].loo_zncc);
    const double median = orvane_core_base::numeric::median_in_place(finite);
    // With a median of 0.8 and a relative minimum of 0.5 the bar is 0.4. When no score is finite
    // the bar is minus infinity and has no effect.
    const double bar =
        std::isfinite(median) && options.min_relative_zncc > 0.0 ? median * options.min_relative_zncc : -kInf;

    std::vector<bool> keep(states.size(), false);
    std::vector<std::pair<double, std::size_t>> candidates;
    std::size_t passing = 0;
    for (std::size_t j = 0; j < states.size(); ++j) {
      // A state whose core could not be read keeps its false flag and is not a candidate, so it
      // leaves here.
      if (!is_cored[j]) continue;
      const ViewState& s = states[j];
      const auto px = project(images[s.image],
                              shifted_center(patch,
                                             {static_cast<double>(s.offset_cells[0]) + s.offset_fraction[0],
                                              static_cast<double>(s.offset_cells[1]) + s.offset_fraction[1]},
                                             cell),
                              patch.w);
      // A shifted centre that does not project counts as infinitely far and fails any finite
      // limit.
      const double shift =
          px ? std::hypot((*px)[0] - s.projection_px[0], (*px)[1] - s.projection_px[1]) : kInf;
      // Views under the absolute floor leave before the candidate list, so the fallback below
      // cannot bring them back.
      if (std::isfinite(s.loo_zncc) && options.min_absolute_zncc > 0.0 &&
          s.loo_zncc < options.min_absolute_zncc) {
        prof::count(prof::N_DROP_ABS_ZNCC);
        continue;
      }
      const bool passes = std::isfinite(s.loo_zncc) && shift <= options.max_shift_px && s.loo_zncc >= bar;
      if (passes) {
        keep[j] = true;
        ++passing;
      }
      // Missing scores rank as -1, the lowest value a ZNCC can take.
      candidates.emplace_back(std::isfinite(s.loo_zncc) ? s.loo_zncc : -1.0, j);
    }
    // With fewer than two passing views the flags are rebuilt from the two best candidates, even
    // if they missed the relative bar or the shift limit. The stable sort leaves ties in state
    // order.
    if (passing < 2) {
      std::fill(keep.begin(), keep.end(), false);
      std::stable_sort(candidates.begin(), candidates.end(),
                       [](const auto& a, const auto& b) { return a.first > b.first; });
      for (std::size_t i = 0; i < candidates.size() && i < 2; ++i) keep[candidates[i].second] = true;
    }
    const std::size_t before = states.size();
    retain_states_and_caches(states, tiles, keep, &dropped);
    if (states.size() < 2) break;
    const bool removed = states.size() != before;
    // Mean move per searched view, divided by the multiplier to turn cells into pixels: 4 views
    // moving 2 cells in total with a multiplier of 2 give 0.25. After a removal the templates
    // change, so another round runs whatever the moves were.
    if (!removed && change / (static_cast<double>(m) * sizes.multiplier) < options.convergence_px) break;
    // Simultaneous moves can swap two groups of views for ever: the same states back on the cells of two
    // rounds ago, and not on those of the last round.
    std::vector<Position> now = positions(states);
    // Cannot be true after round 1, when after_before_last is still empty. Each list must be
    // compared before the two moves below shift the history on.
    cycling = now == after_before_last && now != after_last;
    after_before_last = std::move(after_last);
    after_last = std::move(now);
  }

  const bool take_parts = part_readings == PartReadings::Taken;
  // Runs before the tail joins `states`, because tail views were never searched in a round and
  // have no entry in `readings`.
  if (take_parts) take_readings(readings, states, tiles, dropped, support, Parts(support, rs), rs);
  // Frees the removed views' tiles before the tail is registered.
  dropped.clear();

  // Step 9: the tail.
  if (!tail_states.empty()) {
    const tail::TailGeometry geometry{S, S, origin, cell, rs};
    const auto start = prof::start_time();
    auto registered = tail::register_tail(patch, images, states, tiles, tail_states, support, scratch,
                                          geometry, options, progress, part_readings == PartReadings::Taken);
    prof::TAIL_REGISTER.record(start);
    if (!registered) return std::unexpected(registered.error());
    states.insert(states.end(), tail_states.begin(), tail_states.end());
    // Entry orders were given before the basis split and are unique, so sorting by them puts the
    // basis and tail views back in input order.
    std::stable_sort(states.begin(), states.end(),
                     [](const ViewState& a, const ViewState& b) { return a.entry_order < b.entry_order; });
  }

  KeypointLocalization out = tail::finalize(patch, images, states, cell);
  // The round in which the loop stopped, including one that ended early.
  out.rounds = round;
  return out;
}

std::expected<std::vector<KeypointLocalization>, LocalizeError> localize_patch_cloud_keypoints(
    const cloud::PatchCloud& cloud, std::span<const ProjectedImage> images, const CloudLocalizeInputs& inputs,
    const LocalizeOptions& options, std::atomic<std::uint64_t>* counter, const std::atomic<bool>* cancel) {
  const std::size_t n = cloud.patches.size();
  ORVANE_CHECK(inputs.view_sets.size() == n, "view_sets must be parallel to the cloud");
  ORVANE_CHECK(!inputs.starting_keypoints || inputs.starting_keypoints->size() == n,
               "starting_keypoints must be parallel to the cloud");
  ORVANE_CHECK(!inputs.view_scores || inputs.view_scores->size() == n,
               "view_scores must be parallel to the cloud");
  ORVANE_CHECK(!inputs.track_view_counts || inputs.track_view_counts->size() == n,
               "track_view_counts must be parallel to the cloud");
  // Checked here, on the calling thread, so that no task stops halfway through the cloud.
  for (std::size_t p = 0; p < n; ++p) {
    for (std::uint32_t g : inputs.view_sets[p])
      ORVANE_CHECK(g < images.size(),
                   "localize_patch_cloud_keypoints: an image index lies beyond the images");
    if (inputs.starting_keypoints && !(*inputs.starting_keypoints)[p].empty())
      ORVANE_CHECK((*inputs.starting_keypoints)[p].size() >= inputs.view_sets[p].size(),
                   "localize_patch_cloud_keypoints: a seed list is shorter than its view set");
  }
  // Read once, so that the reset and the report are either both done or both skipped.
  const bool profiling = orvane_core_base::profiling::enabled();
  if (profiling) {
    prof::reset();
    camera::remap::prof::reset();
  }
  const auto wall = std::chrono::steady_clock::now();
  // One slot per patch, written only by the task that handles that patch, so the tasks need no
  // lock.
  std::vector<std::optional<std::expected<KeypointLocalization, LocalizeError>>> results(n);
  const orvane_progress::Progress stop = orvane_progress::Progress::create(nullptr, cancel);
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, n, 1), [&](const tbb::blocked_range<std::size_t>& range) {
        const orvane_core_base::numeric::PoolTaskMark mark;
        for (std::size_t p = range.begin(); p != range.end(); ++p) {
          // Patches reached after a cancel still fill their slot; the loop at the end reads every
          // slot without testing for an empty one.
          if (stop.is_cancelled()) {
            results[p] = std::unexpected(LocalizeError{Cancelled{}});
            continue;
          }
          std::optional<std::span<const Seed>> seeds;
          // An empty list means no seeds for this patch, which is why the length check above lets
          // it through.
          if (inputs.starting_keypoints && !(*inputs.starting_keypoints)[p].empty())
            seeds = std::span<const Seed>((*inputs.starting_keypoints)[p]);
          BasisHints hints;
          if (inputs.view_scores) hints.view_scores = (*inputs.view_scores)[p];
          if (inputs.track_view_counts) hints.track_view_count = (*inputs.track_view_counts)[p];
          const auto start = prof::start_time();
          results[p] =
              try_localize_patch_keypoints_with_basis(cloud.patches[p], images, inputs.view_sets[p], seeds,
                                                      hints, options, stop);
          prof::TOTAL.record(start);
          // Counts failed patches as well, but not those skipped after a cancel.
          if (counter) counter->fetch_add(1);
        }
      });
  if (profiling)
    prof::report(n, std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count());
  std::vector<KeypointLocalization> out;
  out.reserve(n);
  // One failure discards the whole result. The error returned is the first in patch order, not the
  // first to occur in time.
  for (auto& r : results) {
    if (!r->has_value()) return std::unexpected(r->error());
    out.push_back(std::move(**r));
  }
  return out;
}

}  // namespace orvane_core::patch::keypoint_localize
