/*
 * Adds sub-pixel keypoint refinement to the Python PatchCloud class. Arguments are first converted
 * into options, one view list per patch and lookup tables of seeds; then the core refines the
 * patches in parallel, and the results are packed into one dictionary per reported patch. Lists,
 * results and the cloud's own arrays share the patch index, so each task writes its own slot and
 * no lock is needed. Python objects are handled before and after the parallel loop, not inside it.
 */
#include "orvane_py/patches/refine_keypoints.hpp"

#include <fmt/format.h>
#include "orvane_py/helpers/pybind.hpp"
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "orvane_archive_io/debug_quote.hpp"
#include "orvane_core/patch/keypoint_subpixel/prof.hpp"
#include "orvane_core/patch/keypoint_subpixel/refine_patch_keypoints.hpp"
#include "orvane_core/patch/normal_refine/refine_cloud_normals.hpp"
#include "orvane_core_base/numeric/pool_task.hpp"
#include "orvane_progress/counter.hpp"
#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/interruptible.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/conversions.hpp"
#include "orvane_py/patches/args.hpp"
#include "orvane_py/patches/keypoint_point_maps.hpp"
#include "orvane_py/patches/views.hpp"
#include "orvane_py/progress_counter.hpp"

namespace orvane_py::patches {

namespace h = orvane_py::helpers;
namespace ks = orvane_core::patch::keypoint_subpixel;
using ks::Pixel;

namespace {

// The shape comes from the caller and its product must equal the number of values, as with {k, 2}
// for 2k coordinates.
template <class T>
py::array refined_array(const std::vector<T>& values, std::vector<std::size_t> shape) {
  return h::copy_to_array(values, shape);
}

py::object refine_keypoints(const PyPatchCloud& self, py::args args, py::kwargs kwargs) {
  // Later code addresses the arguments by their position in this list, from recon at 0 to progress
  // at 17, so a new option in the middle shifts the numbers used below.
  auto a =
      h::bind_args("PatchCloud.refine_keypoints()",
                   {h::req("recon"), h::req("images"), h::kw_opt("view_sets"), h::kw_opt("resolution"),
                    h::kw_opt("window"), h::kw_opt("window_sigma"), h::kw_opt("sampler"),
                    h::kw_opt("robust_iters"), h::kw_opt("max_outer_sweeps"),
                    h::kw_opt("outer_convergence_px"), h::kw_opt("max_gn_steps"), h::kw_opt("convergence_px"),
                    h::kw_opt("max_offset_px"), h::kw_opt("consensus_refresh"), h::kw_opt("point_indexes"),
                    h::kw_opt("starting_keypoints"), h::kw_opt("render_bitmaps"), h::kw_opt("progress")},
                   args, kwargs);
  // Kept to the end of the function: the worker threads read the cloud by reference while other
  // Python threads may run.
  const h::BorrowFlag::Shared read(self.borrow);
  // These three read a slot or fall back to the given default. The defaults passed below also
  // appear in the docstring's signature, so the two must be changed together.
  auto u32_or = [&](std::size_t i, std::uint32_t d) { return h::convert_arg_or(a, i, h::to_u32, d); };
  auto f64_or = [&](std::size_t i, double d) { return h::convert_arg_or(a, i, h::to_f64, d); };
  auto str_or = [&](std::size_t i, const char* d) { return h::convert_arg_or(a, i, h::to_str, d); };
  std::optional<PointViewSets> view_sets;
  if (a.given(2)) view_sets = h::convert_arg(a, 2, to_point_view_sets);
  const std::uint32_t resolution = u32_or(3, 24);
  const std::string window = str_or(4, "gaussian_disk");
  const double window_sigma = f64_or(5, 0.6);
  const std::string sampler = str_or(6, "bilinear_mip");
  const std::uint32_t robust_iters = u32_or(7, 3);
  const std::uint32_t max_outer_sweeps = u32_or(8, 1);
  const double outer_convergence_px = f64_or(9, 0.005);
  const std::uint32_t max_gn_steps = u32_or(10, 10);
  const double convergence_px = f64_or(11, 0.01);
  const double max_offset_px = f64_or(12, 2.0);
  const std::string refresh = str_or(13, "per_sweep");
  std::optional<std::vector<std::uint32_t>> point_indexes;
  if (a.given(14)) point_indexes = h::convert_arg(a, 14, to_point_list);
  std::optional<std::vector<std::pair<std::uint32_t, std::vector<Pixel>>>> starting;
  if (a.given(15)) {
    // Engaged even when the dict is empty. An empty dict therefore passes the check for a source
    // of seeds further down, yet supplies none, and the loop falls back to stored keypoints or to
    // no seeds.
    starting.emplace();
    for (auto& [point, seeds] :
         h::convert_arg(a, 15, [](py::handle o) { return to_point_seeds(o, false); })) {
      std::vector<Pixel> plain;
      // Each seed is dereferenced without a test, so to_point_seeds, called with false, has to
      // return a value in each position.
      for (const auto& s : seeds) plain.push_back(*s);
      starting->emplace_back(point, std::move(plain));
    }
  }
  const bool render_bitmaps = a.given(16) ? h::convert_arg(a, 16, h::to_bool) : false;
  const orvane_progress::CounterCell cell =
      a.present(17) ? progress_cell_argument(a[17]) : orvane_progress::CounterCell{};

  // 1–2: the scene and a source of seeds.
  ResolvedScene scene =
      resolve_patch_scene(a[0], self, view_sets.has_value(), "view_sets", "per-patch views");
  // Null when the scene carries no reconstruction. In that case stored is null as well, and the
  // caller has to pass starting_keypoints.
  const auto* recon = scene.reconstruction();
  const auto* stored =
      recon ? orvane_core::reconstruction::inline_keypoints(recon->point_set.observation_source) : nullptr;
  if (!starting && stored == nullptr)
    h::raise_value_error(
        "refine_keypoints requires starting keypoints \u2014 either an embedded_patches reconstruction "
        "(which "
        "carries inline per-observation keypoints; run `vyo xform --to-embedded-patches` first) or explicit "
        "`starting_keypoints` covering every point to refine. This scene has no inline keypoints and no "
        "`starting_keypoints` were provided.");
  // 3: the option words.
  const PatchWindow pw = parse_patch_window(window, window_sigma);
  ks::KeypointRefineOptions options;
  options.window = pw.kind;
  options.window_sigma = pw.sigma;
  options.sampler = parse_sampler(sampler);
  // The name is looked up before the pyramids are resolved, so a misspelt word is reported ahead
  // of any image error.
  const auto refresh_kind = ks::consensus_refresh_from_name(refresh);
  if (!refresh_kind)
    h::raise_value_error("unknown consensus_refresh: " + orvane_archive_io::debug_quoted(refresh) +
                         " (expected per_sweep|per_move)");
  options.consensus_refresh = *refresh_kind;
  options.outer_convergence_px = outer_convergence_px;
  options.convergence_px = convergence_px;
  options.max_offset_px = max_offset_px;
  // This factor and the 8 line search tries below are fixed here and are not arguments of the
  // Python method.
  options.line_search_shrink = 0.5;
  options.resolution = resolution;
  options.robust_iters = robust_iters;
  options.max_outer_sweeps = max_outer_sweeps;
  options.max_gn_steps = max_gn_steps;
  options.line_search_tries = 8;
  options.render_bitmaps = render_bitmaps;
  // R'·R'·4 bytes of one bitmap (and of each window plane) counted in 128 bits before anything is
  // allocated: a size past the address space is a MemoryError rather than a wrapped count.
  const std::uint32_t grid_side = std::max<std::uint32_t>(resolution, 2);
  // The default of 24 needs 24 * 24 * 4 = 2304 bytes. A resolution of 4294967295 would need nearly
  // 2^66, which a 64-bit product would wrap to a smaller number that could pass the test.
  if (static_cast<unsigned __int128>(grid_side) * grid_side * 4 > static_cast<unsigned __int128>(PTRDIFF_MAX))
    throw std::bad_alloc();
  // 4: pyramids and posed views.
  const PyramidSet pyramids = resolve_pyramids(scene.views(), a[1]);
  const std::vector<ks::ProjectedImage> views = projected_images(scene.views(), pyramids);
  const std::size_t v_count = scene.views().size();
  // 5–7: per-patch view lists, the caller's view sets and the point filter.
  const auto& cloud = self.value;
  const std::size_t n = cloud.patches.size();
  // One list per patch in cloud order, as the loops up to n below require.
  std::vector<std::vector<std::uint32_t>> lists = patch_view_lists(recon, cloud, view_sets, v_count);
  std::optional<std::unordered_set<std::uint32_t>> filter;
  if (point_indexes) {
    // Repeated indexes collapse, and an index that names no patch has no effect. An empty sequence
    // still engages the filter: all lists are cleared and the method returns an empty list.
    filter.emplace(point_indexes->begin(), point_indexes->end());
    for (std::size_t i = 0; i < n; ++i)
      if (!filter->count(cloud.point_indexes[i])) lists[i].clear();
  }
  // 8: the caller's seeds against the cloud.
  std::unordered_map<std::uint32_t, std::size_t> patch_of;
  // Points at the vectors inside starting, which must not be changed or moved from here until the
  // parallel loop has ended.
  std::unordered_map<std::uint32_t, const std::vector<Pixel>*> seeds_of;
  if (starting) {
    for (std::size_t i = 0; i < n; ++i) patch_of[cloud.point_indexes[i]] = i;
    for (const auto& [point, seeds] : *starting) {
      const auto it = patch_of.find(point);
      if (it == patch_of.end())
        h::raise_value_error(fmt::format("starting_keypoints[{}] is not a point in this patch cloud", point));
      // Tested before the seed count, because an excluded point's list has already been cleared:
      // three seeds would otherwise be reported against 0 views, hiding the real cause.
      if (filter && !filter->count(point))
        h::raise_value_error(
            fmt::format("starting_keypoints[{}] is excluded by point_indexes; drop the entry or include {} "
                        "in point_indexes",
                        point, point));
      // Seeds pair with views by position, so the count must match the list as it stands after
      // view_sets has been applied.
      if (seeds.size() != lists[it->second].size())
        h::raise_value_error(fmt::format("starting_keypoints[{}] has {} seeds but the view set has {} views",
                                         point, seeds.size(), lists[it->second].size()));
      seeds_of[point] = &seeds;
    }
  }
  // 9: the stored keypoint of every (point, image) observation, later ones replacing earlier ones.
  std::unordered_map<std::uint64_t, Pixel> stored_map;
  if (stored != nullptr) {
    const auto& obs = recon->point_set.observations;
    // The values are flat x, y pairs, and both halves must exist. With 5 values, observations 0
    // and 1 are read and observation 2 is not, since index 5 is past the end.
    for (std::size_t o = 0; o < obs.size() && 2 * o + 1 < stored->values.size(); ++o)
      stored_map[(std::uint64_t{obs[o].point_index} << 32) | obs[o].image_index] = {
          stored->values[2 * o], stored->values[2 * o + 1]};
  }
  // 10–12: the parallel loop with the lock released.
  ks::prof::reset();
  const auto start = std::chrono::steady_clock::now();
  // Sized before the loop so that no task makes the vector grow. A patch skipped after a cancel
  // keeps a default-constructed entry.
  std::vector<ks::KeypointRefinement> results(n);
  h::interruptible([&](const orvane_progress::Progress& stop) {
    // A grain of 1 lets the scheduler split down to single patches, which helps when their view
    // counts differ widely.
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, n, 1), [&](const tbb::blocked_range<std::size_t>& range) {
          const orvane_core_base::numeric::PoolTaskMark mark;
          for (std::size_t i = range.begin(); i != range.end(); ++i) {
            // Polled before each patch, so after a cancel a thread finishes at most the patch it
            // is working on.
            if (stop.is_cancelled()) return;
            const std::uint32_t point = cloud.point_indexes[i];
            std::vector<std::optional<Pixel>> seeds;
            bool have = false;
            // Seeds come from the caller's entry for this point first, then from the stored
            // keypoints. A point missing from starting_keypoints thus still gets its stored ones.
            if (starting && !starting->empty()) {
              // The tasks share these maps, so they are searched with find; operator[] could
              // insert an entry and race with the other threads.
              if (auto it = seeds_of.find(point); it != seeds_of.end()) {
                seeds.assign(it->second->begin(), it->second->end());
                have = true;
              }
            }
            if (!have && stored != nullptr) {
              // One seed is pushed per view to stay parallel to the list. For views [2, 6] with a
              // stored keypoint for 6 alone, the seeds are none, then that keypoint.
              for (std::uint32_t image : lists[i]) {
                const auto it = stored_map.find((std::uint64_t{point} << 32) | image);
                seeds.push_back(it == stored_map.end() ? std::nullopt : std::optional<Pixel>(it->second));
              }
              have = true;
            }
            // Stays default-constructed when there is no source of seeds. The flag is separate
            // from seeds being empty, because a patch with an emptied list has a source but no
            // entries. The span does not own its data, so seeds must outlive the call below.
            ks::Seeds s;
            if (have) s = std::span<const std::optional<Pixel>>(seeds);
            // Patches emptied by the filter pass through here too, which is why the progress
            // counter advances n times in a full run, whatever point_indexes holds.
            results[i] = ks::refine_patch_keypoints(cloud.patches[i], views, lists[i], s, options);
            orvane_progress::bump(cell);
          }
        });
  });
  ks::prof::report(n, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  // 13: one dictionary per reported patch.
  const std::size_t r = std::max<std::uint32_t>(resolution, 2);
  py::list out;
  for (std::size_t i = 0; i < std::min(n, results.size()); ++i) {
    const std::uint32_t point = cloud.point_indexes[i];
    // Filtered patches are left out of the output, so a position in the returned list is not a
    // patch index; callers match on point_index. A patch that has no views but passes the filter
    // still gets a dictionary.
    if (filter && !filter->count(point)) continue;
    const ks::KeypointRefinement& res = results[i];
    // Taken from the views the core reports and not from lists[i]. The keypoints, offsets and
    // scores are shaped with it, so they must have the same length.
    const std::size_t k = res.views.size();
    std::vector<double> flat;
    flat.reserve(2 * k);
    // Interleaves the coordinates in row order: keypoints (1, 2) and (3, 4) become 1, 2, 3, 4 with
    // shape {2, 2}.
    for (const auto& p : res.keypoints) flat.insert(flat.end(), {p[0], p[1]});
    py::dict d;
    d["point_index"] = py::int_(point);
    d["views"] = refined_array(res.views, {k});
    d["keypoints"] = refined_array(flat, {k, 2});
    d["offsets_px"] = refined_array(res.offsets_px, {k});
    d["scores"] = refined_array(res.scores, {k});
    // Without render_bitmaps the key is absent altogether. With it the key exists, and None marks
    // a patch for which the core produced no bitmap.
    if (render_bitmaps)
      d["bitmap"] = res.bitmap ? py::object(refined_array(*res.bitmap, {r, r, 4})) : py::object(py::none());
    out.append(d);
  }
  return out;
}

}  // namespace

// The first line of the docstring gives Python the signature, so it has to list the arguments in
// the order and with the defaults used by refine_keypoints above.
void add_refine_keypoints_method(py::class_<PyPatchCloud>& cls) {
  h::def_method(
      cls, "refine_keypoints", refine_keypoints,
      R"doc(refine_keypoints($self, recon, images, *, view_sets=None, resolution=24, window="gaussian_disk", window_sigma=0.6, sampler="bilinear_mip", robust_iters=3, max_outer_sweeps=1, outer_convergence_px=0.005, max_gn_steps=10, convergence_px=0.01, max_offset_px=2.0, consensus_refresh="per_sweep", point_indexes=None, starting_keypoints=None, render_bitmaps=False, progress=None)
--

Sub-pixel refinement of every patch's per-view keypoints.

Each view's keypoint follows a Gauss-Newton ascent of the windowed ZNCC against a robust consensus of the
patch's views; a step is taken only when it raises the score.

Parameters: recon: ZuvoReconstruction or CameraViews; images: one uint8 (H, W, C) photograph per view, or
an ImagePyramidSet; view_sets (default None): dict point index -> view list replacing the track (required
with a CameraViews); resolution (default 24): R of the R x R patch grid; window (default "gaussian_disk"):
"gaussian_disk", "gaussian" or "uniform"; window_sigma (default 0.6): sigma of the gaussian windows;
sampler (default "bilinear_mip"): "bilinear_mip", "bilinear" or "anisotropic"; robust_iters (default 3):
IRLS passes of the consensus; max_outer_sweeps (default 1): sweeps over the views; outer_convergence_px
(default 0.005): a sweep moving no keypoint further ends the refinement; max_gn_steps (default 10):
Gauss-Newton steps per view and sweep, 0 gives the re-projected seeds; convergence_px (default 0.01): a
step shorter ends a view's ascent; max_offset_px (default 2.0): radius of the disk about the seed a
keypoint stays in; consensus_refresh (default "per_sweep"): "per_sweep" or "per_move"; point_indexes
(default None): refine only these points; starting_keypoints (default None): dict point index -> one [x,
y] seed per view of that point's list, else the stored keypoints, else each view's projection;
render_bitmaps (default False): also fuse each patch's bitmap; progress (default None): ProgressCounter
advanced once per patch.
Returns: list of dict with keys, in order:
  "point_index": int — the patch's point
  "views": uint32 (K,) — the views refined
  "keypoints": float64 (K, 2) — the refined keypoint [x, y] in each view
  "offsets_px": float64 (K,) — distance of each keypoint from the patch centre's projection
  "scores": float64 (K,) — each view's ZNCC against the consensus of the others
  "bitmap": uint8 (R', R', 4) or None — only with render_bitmaps: the fused RGBA bitmap, R' the larger of
      resolution and 2
Raises: ValueError for the scene, seed, option-word and image refusals; TypeError for arguments of the wrong type; MemoryError for a grid
whose size passes the address space.)doc");
}

}  // namespace orvane_py::patches
