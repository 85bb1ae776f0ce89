/*
 * Binds keypoint localisation as a method of PatchCloud. Arguments are converted first, then the
 * scene, option words and images are resolved, and the caller's per-point dictionaries are turned
 * into vectors with one entry per patch. The core runs on those vectors with the interpreter lock
 * released, and its results become one dictionary per reported patch. All per-patch vectors are
 * matched by position, so patches that are filtered out are kept with empty view lists and dropped
 * only from the output. The numbered steps depend on their order, above all the score check before
 * the filter.
 */
#include "orvane_py/patches/localize_keypoints.hpp"

#include <fmt/format.h>
#include "orvane_py/helpers/pybind.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "orvane_archive_io/debug_quote.hpp"
#include "orvane_core/patch/keypoint_localize/localize.hpp"
#include "orvane_core/patch/normal_refine/refine_cloud_normals.hpp"
#include "orvane_progress/counter.hpp"
#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/interruptible.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/conversions.hpp"
#include "orvane_py/helpers/numbers.hpp"
#include "orvane_py/patches/args.hpp"
#include "orvane_py/patches/keypoint_point_maps.hpp"
#include "orvane_py/patches/views.hpp"
#include "orvane_py/progress_counter.hpp"

namespace orvane_py::patches {

namespace h = orvane_py::helpers;
namespace kl = orvane_core::patch::keypoint_localize;

namespace {

// Keeps scores as lists of any length; whether a length fits the point's views is tested later,
// once the view lists exist.
std::vector<std::pair<std::uint32_t, std::vector<double>>> to_point_scores(py::handle obj) {
  std::vector<std::pair<std::uint32_t, std::vector<double>>> out;
  for (const auto& [k, v] : h::to_dict(obj)) out.emplace_back(h::to_u32(k), h::to_f64_list(v));
  return out;
}

// A hash map and not a list of pairs, since the counts are only looked up by point and their order
// does not matter.
std::unordered_map<std::uint32_t, std::uint32_t> to_point_counts(py::handle obj) {
  std::unordered_map<std::uint32_t, std::uint32_t> out;
  for (const auto& [k, v] : h::to_dict(obj)) out[h::to_u32(k)] = h::to_u32(v);
  return out;
}

// Copies a flat vector into a new array of the given shape. The product of the shape has to equal
// the number of values: 5 keypoints give 10 values for the shape {5, 2}.
template <class T>
py::array localized_array(const std::vector<T>& values, std::vector<std::size_t> shape) {
  return h::copy_to_array(values, shape);
}

// Type errors in any argument come before all checks of meaning, because every slot is converted
// ahead of step 1. The slots are plain numbers from 0 (recon) to 25 (progress), so inserting a
// name in the list shifts each later read below.
py::object localize_keypoints(const PyPatchCloud& self, py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("PatchCloud.localize_keypoints()",
                        {h::req("recon"),
                         h::req("images"),
                         h::kw_opt("view_sets"),
                         h::kw_opt("max_iters"),
                         h::kw_opt("search"),
                         h::kw_opt("max_shift_px"),
                         h::kw_opt("min_relative_zncc"),
                         h::kw_opt("min_absolute_zncc"),
                         h::kw_opt("max_member_zncc_self_similarity_radius"),
                         h::kw_opt("min_grazing_cos"),
                         h::kw_opt("resolution"),
                         h::kw_opt("window"),
                         h::kw_opt("window_sigma"),
                         h::kw_opt("sampler"),
                         h::kw_opt("robust_iters"),
                         h::kw_opt("convergence_px"),
                         h::kw_opt("point_indexes"),
                         h::kw_opt("starting_keypoints"),
                         h::kw_opt("search_resolution_multiplier"),
                         h::kw_opt("search_strategy"),
                         h::kw_opt("basis_max_views"),
                         h::kw_opt("basis_force_track_views"),
                         h::kw_opt("basis_pick"),
                         h::kw_opt("view_scores"),
                         h::kw_opt("track_view_counts"),
                         h::kw_opt("progress")},
                        args, kwargs);
  // Held for the whole call, including the time the core runs without the interpreter lock, when
  // another thread could otherwise take the cloud for writing.
  const h::BorrowFlag::Shared read(self.borrow);
  // These three helpers bind the argument list once, so each option below is one line with its
  // slot and its default.
  auto u32_or = [&](std::size_t i, std::uint32_t d) { return h::convert_arg_or(a, i, h::to_u32, d); };
  auto f64_or = [&](std::size_t i, double d) { return h::convert_arg_or(a, i, h::to_f64, d); };
  auto str_or = [&](std::size_t i, const char* d) { return h::convert_arg_or(a, i, h::to_str, d); };
  std::optional<PointViewSets> view_sets;
  // An empty dictionary is not the same as no dictionary: it counts as given when the scene is
  // resolved, yet replaces no patch's list.
  if (a.given(2)) view_sets = h::convert_arg(a, 2, to_point_view_sets);
  kl::LocalizeOptions o;
  o.max_iters = u32_or(3, 5);
  o.search = f64_or(4, 6.0);
  o.max_shift_px = f64_or(5, 3.0);
  o.min_relative_zncc = f64_or(6, 0.7);
  o.min_absolute_zncc = f64_or(7, 0.5);
  o.max_member_zncc_self_similarity_radius = f64_or(8, 2.5);
  o.min_grazing_cos = f64_or(9, 0.1);
  o.resolution = u32_or(10, 24);
  const std::string window = str_or(11, "gaussian_disk");
  const double window_sigma = f64_or(12, 0.6);
  const std::string sampler = str_or(13, "bilinear_mip");
  o.robust_iters = u32_or(14, 3);
  o.convergence_px = f64_or(15, 0.05);
  std::optional<std::vector<std::uint32_t>> point_indexes;
  // An empty list counts as given too. The filter then holds no points, so all view lists are
  // cleared and the method returns an empty list.
  if (a.given(16)) point_indexes = h::convert_arg(a, 16, to_point_list);
  std::optional<std::vector<std::pair<std::uint32_t, std::vector<kl::Seed>>>> starting;
  // None is allowed inside a seed list here, marking a view for which the caller supplies no
  // start.
  if (a.given(17)) starting = h::convert_arg(a, 17, [](py::handle obj) { return to_point_seeds(obj, true); });
  const double multiplier = f64_or(18, 1.0);
  const std::string strategy = str_or(19, "plus_descent");
  o.basis_max_views = u32_or(20, 8);
  o.basis_force_track_views = a.given(21) ? h::convert_arg(a, 21, h::to_bool) : true;
  const std::string pick = str_or(22, "top_score");
  std::optional<std::vector<std::pair<std::uint32_t, std::vector<double>>>> view_scores;
  if (a.given(23)) view_scores = h::convert_arg(a, 23, to_point_scores);
  std::optional<std::unordered_map<std::uint32_t, std::uint32_t>> track_counts;
  if (a.given(24)) track_counts = h::convert_arg(a, 24, to_point_counts);
  // Without a progress argument an empty cell is used, so the core call below can be written the
  // same way in both cases.
  const orvane_progress::CounterCell cell =
      a.present(25) ? progress_cell_argument(a[25]) : orvane_progress::CounterCell{};

  // 1–4: the scene and the option words.
  ResolvedScene scene =
      resolve_patch_scene(a[0], self, view_sets.has_value(), "view_sets", "per-patch views");
  // Can be null, in which case patch_view_lists starts from empty lists and only view_sets
  // supplies views.
  const auto* recon = scene.reconstruction();
  const PatchWindow pw = parse_patch_window(window, window_sigma);
  o.window = pw.kind;
  o.window_sigma = pw.sigma;
  o.sampler = parse_sampler(sampler);
  // The test is made on the float the core will use, not on the caller's double. A tiny positive
  // value such as 1e-60 becomes 0 as a float and is refused, although it is above 0 as a double.
  const float m = static_cast<float>(multiplier);
  // Written as a negated condition; NaN and infinity fail isfinite and so are refused along with
  // zero and negative values. The message shows the caller's double.
  if (!(std::isfinite(m) && m > 0.0f))
    h::raise_value_error("search_resolution_multiplier must be > 0, got " + h::plain_number(multiplier));
  o.search_resolution_multiplier = m;
  const auto strategy_kind = kl::search_strategy_from_name(strategy);
  if (!strategy_kind)
    h::raise_value_error("unknown search_strategy: " + orvane_archive_io::debug_quoted(strategy) +
                         " (expected exhaustive|plus_descent)");
  o.search_strategy = *strategy_kind;
  const auto pick_kind = kl::basis_pick_from_name(pick);
  if (!pick_kind)
    h::raise_value_error("unknown basis_pick: " + orvane_archive_io::debug_quoted(pick) +
                         " (expected top_score|strided)");
  o.basis_pick = *pick_kind;
  // 5–6: pyramids and posed views.
  const PyramidSet pyramids = resolve_pyramids(scene.views(), a[1]);
  const auto views = projected_images(scene.views(), pyramids);
  const std::size_t v_count = scene.views().size();
  // 7–8: view lists and the caller's view sets.
  const auto& cloud = self.value;
  const std::size_t n = cloud.patches.size();
  // One list per patch, in patch order, still complete at this point. Step 10 empties some of
  // them, so anything that needs the full length has to be checked before that.
  std::vector<std::vector<std::uint32_t>> lists = patch_view_lists(recon, cloud, view_sets, v_count);
  // 9: view scores, checked against the full view lists.
  std::vector<std::optional<std::vector<double>>> scores;
  if (view_scores) {
    std::unordered_map<std::uint32_t, const std::vector<double>*> by_point;
    // Stores pointers to the score lists, which stay valid because view_scores is not changed
    // again.
    for (const auto& [point, s] : *view_scores) by_point[point] = &s;
    scores.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      const auto it = by_point.find(cloud.point_indexes[i]);
      if (it == by_point.end()) {
        // A patch whose point has no entry gets an empty score list, so scores still has one
        // element per patch.
        scores[i] = std::vector<double>();
        continue;
      }
      // Scores are matched to views by position, so the lengths must agree. This has to run before
      // the filter: for a filtered-out point with 4 views and 4 scores, the cleared list would
      // have length 0 and a correct entry would be refused.
      if (it->second->size() != lists[i].size())
        h::raise_value_error(fmt::format(
            "view_scores[{}] has {} entries but the point's view set has {} \u2014 they must be parallel",
            cloud.point_indexes[i], it->second->size(), lists[i].size()));
      scores[i] = *it->second;
    }
  }
  // 10: the point filter.
  std::optional<std::unordered_set<std::uint32_t>> filter;
  if (point_indexes) {
    // A set, so repeated points in the caller's list make no difference. Points that the cloud
    // does not hold are ignored without an error.
    filter.emplace(point_indexes->begin(), point_indexes->end());
    // The lists are emptied and not removed, which keeps position i the same patch in lists,
    // scores, seeds, counts and the core's result.
    for (std::size_t i = 0; i < n; ++i)
      if (!filter->count(cloud.point_indexes[i])) lists[i].clear();
  }
  // 11: the caller's seeds.
  std::vector<std::vector<kl::Seed>> seeds;
  if (starting) {
    std::unordered_map<std::uint32_t, std::size_t> patch_of;
    // Maps a point back to its patch position, the reverse of point_indexes, since the seeds are
    // keyed by point but stored by patch.
    for (std::size_t i = 0; i < n; ++i) patch_of[cloud.point_indexes[i]] = i;
    // Patches without an entry keep an empty seed list.
    seeds.resize(n);
    for (auto& [point, entry] : *starting) {
      // Unlike view_sets, view_scores and track_view_counts, an entry here for an unknown point is
      // an error and is not skipped.
      const auto it = patch_of.find(point);
      if (it == patch_of.end())
        h::raise_value_error(fmt::format("starting_keypoints[{}] is not a point in this patch cloud", point));
      // Tested before the length, because the filter has already cleared this point's list and the
      // message below would otherwise report 0 views instead of the real cause.
      if (filter && !filter->count(point))
        h::raise_value_error(
            fmt::format("starting_keypoints[{}] is excluded by point_indexes; drop the entry or include {} "
                        "in point_indexes",
                        point, point));
      // One seed per view, None included. With 3 views, [[10, 20], None, [12, 21]] is accepted and
      // a list of two is refused.
      if (entry.size() != lists[it->second].size())
        h::raise_value_error(fmt::format("starting_keypoints[{}] has {} seeds but the view set has {} views",
                                         point, entry.size(), lists[it->second].size()));
      // Moves the seeds out, so from here on starting is good only for testing whether it was
      // given.
      seeds[it->second] = std::move(entry);
    }
  }
  // 12: track-view counts.
  std::vector<std::uint64_t> counts;
  if (track_counts) {
    // Points missing from the dictionary get 0, meaning that none of their leading views is
    // counted as a track view.
    counts.assign(n, 0);
    for (std::size_t i = 0; i < n; ++i)
      if (auto it = track_counts->find(cloud.point_indexes[i]); it != track_counts->end())
        counts[i] = it->second;
  }
  // 13: the core, with the lock released.
  kl::CloudLocalizeInputs inputs;
  inputs.view_sets = lists;
  // Each optional input is set only if the caller gave it, so the core can tell "not given" from
  // "given but empty". The spans do not own their data: seeds, scores and counts are declared in
  // this function so that they outlive the call.
  if (starting) inputs.starting_keypoints = std::span<const std::vector<kl::Seed>>(seeds);
  if (view_scores) inputs.view_scores = std::span<const std::optional<std::vector<double>>>(scores);
  if (track_counts) inputs.track_view_counts = std::span<const std::uint64_t>(counts);
  // The stop object belongs to the wrapper and carries the cancel flag, while cell is the caller's
  // own progress counter; the two reach the core as separate arguments.
  auto localized = h::interruptible([&](const orvane_progress::Progress& stop) {
    return kl::localize_patch_cloud_keypoints(cloud, views, inputs, o, cell.get(), stop.cancel_flag);
  });
  // The core's error is reported as a MemoryError, whereas refusals of the input were raised as
  // ValueErrors in the steps above.
  if (!localized) h::raise(PyExc_MemoryError, localized.error().message());
  // 14: one dictionary per reported patch.
  py::list out;
  // The smaller of the two sizes bounds the loop, since i indexes both point_indexes and the
  // result.
  for (std::size_t i = 0; i < std::min(n, localized->size()); ++i) {
    const std::uint32_t point = cloud.point_indexes[i];
    // Leaves out patches the filter excluded. A patch that passes the filter but ends with no
    // views is still reported, with arrays of length K = 0.
    if (filter && !filter->count(point)) continue;
    const kl::KeypointLocalization& res = (*localized)[i];
    // K comes from the kept views, so it can be smaller than the list passed in. Callers have to
    // match results through "views" and not by their original positions.
    const std::size_t k = res.views.size();
    std::vector<double> flat, grid;
    // Flattens the pairs row by row: keypoints (1, 2) and (3, 4) become 1, 2, 3, 4, which the
    // shape {2, 2} reads back as two rows.
    for (const auto& p : res.keypoints) flat.insert(flat.end(), {p[0], p[1]});
    // Each view adds its grid cells in one run, so the shape {k, 3, 3} needs nine values per view:
    // 18 for two views.
    for (const auto& g : res.loo_zncc_grid) grid.insert(grid.end(), g.begin(), g.end());
    py::list basis;
    // Built as a Python list of bools, so this entry, unlike the others with one value per view,
    // is not a numpy array.
    for (bool b : res.is_basis) basis.append(py::bool_(b));
    py::dict d;
    d["point_index"] = py::int_(point);
    d["views"] = localized_array(res.views, {k});
    d["keypoints"] = localized_array(flat, {k, 2});
    d["offsets_px"] = localized_array(res.offsets_px, {k});
    d["loo_zncc"] = localized_array(res.loo_zncc, {k});
    d["loo_zncc_middle"] = localized_array(res.loo_zncc_middle, {k});
    d["loo_zncc_grid"] = localized_array(grid, {k, 3, 3});
    d["is_basis"] = basis;
    out.append(d);
  }
  return out;
}

}  // namespace

// Called with the class made by add_patch_cloud_class, which has to exist first. The first line of
// the text is the signature shown to Python users, and its defaults are only text: those applied
// are the literals in localize_keypoints, so a change to one has to be made in both, and again in
// the Parameters entry.
void add_localize_keypoints_method(py::class_<PyPatchCloud>& cls) {
  h::def_method(
      cls, "localize_keypoints", localize_keypoints,
      R"doc(localize_keypoints($self, recon, images, *, view_sets=None, max_iters=5, search=6.0, max_shift_px=3.0, min_relative_zncc=0.7, min_absolute_zncc=0.5, max_member_zncc_self_similarity_radius=2.5, min_grazing_cos=0.1, resolution=24, window="gaussian_disk", window_sigma=0.6, sampler="bilinear_mip", robust_iters=3, convergence_px=0.05, point_indexes=None, starting_keypoints=None, search_resolution_multiplier=1.0, search_strategy="plus_descent", basis_max_views=8, basis_force_track_views=True, basis_pick="top_score", view_scores=None, track_view_counts=None, progress=None)
--

Congealing localisation of every patch's per-view keypoints.

Each round searches every view's whole-cell and sub-cell shift against the leave-one-out consensus of the
others, dropping views that drift, leave the frame or stop agreeing.

Parameters: recon: ZuvoReconstruction or CameraViews; images: one uint8 (H, W, C) photograph per view, or
an ImagePyramidSet; view_sets (default None): dict point index -> view list replacing the track (required
with a CameraViews); max_iters (default 5): congealing rounds; search (default 6.0): half width of the
shift search in base-grid pixels; max_shift_px (default 3.0): farthest a keypoint may lie from the centre's projection;
min_relative_zncc (default 0.7): fraction of the round's median leave-one-out ZNCC a view must reach;
min_absolute_zncc (default 0.5): a view scoring below this is dropped for good, 0 or less is off;
max_member_zncc_self_similarity_radius (default 2.5): the self-similarity gate, which drops a view whose
own core tile can slide further than this over itself, in patch-grid pixels, and still match itself as well
as two true views would (its ZNCC self-similarity radius, which reads at most 3, a NaN radius failing): such
a view is too smooth or repetitive to place; only positive and finite bars act, so 0 switches the gate off,
which smooth or blurred surfaces need, where the gate can drop most views; min_grazing_cos (default 0.1): smallest |cos| between the viewing direction and the normal; resolution
(default 24): R of the R x R patch grid; window (default "gaussian_disk"): "gaussian_disk", "gaussian" or
"uniform"; window_sigma (default 0.6): sigma of the gaussian windows; sampler (default "bilinear_mip"):
"bilinear_mip", "bilinear" or "anisotropic"; robust_iters (default 3): IRLS passes of the consensus;
convergence_px (default 0.05): a round whose mean move in base-grid pixels is smaller ends the localisation; point_indexes
(default None): localise only these points; starting_keypoints (default None): dict point index -> one
seed ([x, y] or None) per view; search_resolution_multiplier (default 1.0): scale of the search grid over
the patch grid, above 0; search_strategy (default "plus_descent"): "plus_descent" or "exhaustive";
basis_max_views (default 8): most views in the basis, 0 for no cap; basis_force_track_views (default True): keep the
track's views in the basis; basis_pick (default "top_score"): "top_score" or "strided"; view_scores
(default None): dict point index -> one score per view, ordering the basis pick; track_view_counts (default
None): dict point index -> how many leading views are track views; progress (default None):
ProgressCounter advanced once per patch.
Returns: list of dict with keys, in order:
  "point_index": int — the patch's point
  "views": uint32 (K,) — the views kept
  "keypoints": float64 (K, 2) — the localised keypoint [x, y] in each view
  "offsets_px": float64 (K,) — each keypoint's distance from the patch centre's projection
  "loo_zncc": float64 (K,) — each view's leave-one-out ZNCC at its keypoint
  "loo_zncc_middle": float64 (K,) — the same over the middle square of the grid, half its width
  "loo_zncc_grid": float64 (K, 3, 3) — the same over each cell of a 3 x 3 split of the grid, [k, row,
      col] from the top-left
  "is_basis": list of K bools — whether each view is in the consensus basis
Raises: ValueError for the scene, option-word, multiplier, image, view-set, score and seed refusals;
TypeError for arguments of the wrong type; MemoryError when a working buffer cannot be had.)doc");
}

}  // namespace orvane_py::patches
