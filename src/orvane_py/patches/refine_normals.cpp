/*
 * Binds photometric normal refinement to Python: keyword arguments become core parameters, the
 * core search runs, and per-patch columns come back in a dict. Data goes from the bound arguments
 * to a resolved scene, then to one list of image indexes per patch, then to optional keypoints
 * laid out in parallel with those lists. Words, the grid size and the view lists are checked
 * before the core call, because that call changes the cloud in place under an exclusive borrow.
 * The result columns follow the order of the patches, while the optional bitmaps are indexed by
 * point.
 */
#include "orvane_py/patches/refine_normals.hpp"

#include <fmt/format.h>
#include "orvane_py/helpers/pybind.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "orvane_core/patch/normal_refine/refine_cloud_normals.hpp"
#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/interruptible.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/conversions.hpp"
#include "orvane_py/helpers/numbers.hpp"
#include "orvane_py/patches/args.hpp"
#include "orvane_py/patches/point_maps.hpp"
#include "orvane_py/patches/views.hpp"
#include "orvane_py/progress_counter.hpp"

namespace orvane_py::patches {

namespace h = orvane_py::helpers;
namespace nr = orvane_core::patch::normal_refine;

namespace refine_normals_local {

// The word in double quotes with Rust-style debug escapes for the common characters.
std::string debug_quoted(const std::string& word) {
  // Used only to show a rejected word inside an error message. Escaping keeps the message on one
  // line and its quotes unambiguous: the word a"b is shown as "a\"b". Other control characters and
  // non-ASCII bytes pass through unchanged.
  std::string out = "\"";
  for (char c : word) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

// Packs the pair into one hashable integer, the point in the high 32 bits and the image in the low
// 32. The cast has to come before the shift, since shifting a 32-bit value by 32 is undefined.
// Point 1 with image 2 gives 4294967296 + 2 = 4294967298, and no two pairs share a key.
std::uint64_t key_of(std::uint32_t point, std::uint32_t image) {
  return (static_cast<std::uint64_t>(point) << 32) | image;
}

// Per patch, one list of image indexes parallel to the cloud: a sequence of sequences of ints.
std::vector<std::vector<std::uint32_t>> view_lists_of(py::handle obj) {
  // Only the conversion to integers happens here. The number of lists and the range of the image
  // indexes are checked in refine, where the cloud and the scene are known.
  std::vector<std::vector<std::uint32_t>> out;
  for (const py::object& item : h::sequence_of(obj)) out.push_back(h::to_u32_list(item));
  return out;
}

py::object refine(PyPatchCloud& self, py::args args, py::kwargs kwargs) {
  // The position of a name in this list is the slot number used below: recon is 0, images is 1,
  // resolution is 2, and so on up to progress at 24. A name inserted in the middle shifts every
  // later slot, so new names are cheapest to add at the end.
  auto a = h::bind_args("PatchCloud.refine_normals()",
                        {h::req("recon"),
                         h::req("images"),
                         h::kw_opt("resolution"),
                         h::kw_opt("angular_range_deg"),
                         h::kw_opt("init_steps"),
                         h::kw_opt("refine_levels"),
                         h::kw_opt("objective"),
                         h::kw_opt("robust_iters"),
                         h::kw_opt("window"),
                         h::kw_opt("window_sigma"),
                         h::kw_opt("min_valid_fraction"),
                         h::kw_opt("min_views"),
                         h::kw_opt("sampler"),
                         h::kw_opt("cache"),
                         h::kw_opt("cache_supersample"),
                         h::kw_opt("compute_confidence"),
                         h::kw_opt("search_robust_iters"),
                         h::kw_opt("obliquity_weight_power"),
                         h::kw_opt("fronto_prior_weight"),
                         h::kw_opt("max_refine_views"),
                         h::kw_opt("point_indexes"),
                         h::kw_opt("view_indices"),
                         h::kw_opt("use_stored_keypoints"),
                         h::kw_opt("render_bitmaps"),
                         h::kw_opt("progress")},
                        args, kwargs);
  // Held across the released stretch: the core writes the refined patches back.
  h::BorrowFlag::Exclusive write(self.borrow);
  // Fields are overwritten only for arguments that are present, so the remaining defaults come
  // from NormalRefineParams itself. The defaults quoted in the docstring have to be kept in step
  // with that struct by hand.
  nr::NormalRefineParams params;
  const std::uint32_t resolution = a.present(2) ? h::u32_arg(a, 2) : 24;
  if (a.present(3)) params.angular_range_deg = h::f64_arg(a, 3);
  if (a.present(4)) params.init_steps = h::u32_arg(a, 4);
  if (a.present(5)) params.refine_levels = h::u32_arg(a, 5);
  const std::string objective = a.present(6) ? h::convert_arg(a, 6, h::to_str) : std::string("robust");
  if (a.present(7)) params.robust_iters = h::u32_arg(a, 7);
  const std::string window = a.present(8) ? h::convert_arg(a, 8, h::to_str) : std::string("gaussian_disk");
  const double window_sigma = a.present(9) ? h::f64_arg(a, 9) : 0.6;
  if (a.present(10)) params.min_valid_fraction = h::f64_arg(a, 10);
  if (a.present(11)) params.min_views = h::u32_arg(a, 11);
  const std::string sampler = a.present(12) ? h::convert_arg(a, 12, h::to_str) : std::string("bilinear_mip");
  const std::string cache = a.present(13) ? h::convert_arg(a, 13, h::to_str) : std::string("fronto");
  if (a.present(14)) params.cache_supersample = h::f64_arg(a, 14);
  if (a.present(15)) params.compute_confidence = h::convert_arg(a, 15, h::to_bool);
  // This slot and view_indices are tested with given() rather than present(); both are documented
  // with a default of None, where None stands for the absence of a value and not for a number or a
  // list.
  if (a.given(16)) params.search_robust_iters = h::u32_arg(a, 16);
  if (a.present(17)) params.obliquity_weight_power = h::f64_arg(a, 17);
  if (a.present(18)) params.fronto_prior_weight = h::f64_arg(a, 18);
  if (a.present(19)) params.max_refine_views = h::u32_arg(a, 19);
  const auto filter = point_filter_arg(a, 20);
  std::optional<std::vector<std::vector<std::uint32_t>>> view_indices;
  if (a.given(21)) view_indices = h::convert_arg(a, 21, view_lists_of);
  const bool use_stored_keypoints = a.present(22) ? h::convert_arg(a, 22, h::to_bool) : true;
  params.render_bitmaps = a.present(23) ? h::convert_arg(a, 23, h::to_bool) : false;
  const orvane_progress::CounterCell progress =
      a.present(24) ? h::convert_arg(a, 24, [](py::handle p) { return progress_cell_argument(p); }) : nullptr;

  // A mutable reference, unlike the const one in select_views, because the core call writes the
  // refined patches through it.
  auto& cloud = self.value;
  // The third argument tells the resolver whether explicit views were passed. The branch below
  // that has no view_indices dereferences the reconstruction, so it depends on a bare CameraViews
  // having been turned away here.
  const ResolvedScene scene =
      resolve_patch_scene_borrowed(a[0], cloud, view_indices.has_value(), "view_indices", "per-patch views");
  // Each objective has two accepted spellings that map to the same enumerator. The match is exact,
  // so "Mean" or an empty word ends in the ValueError.
  if (objective == "mean" || objective == "mean_pairwise")
    params.objective = nr::Objective::Mean;
  else if (objective == "robust" || objective == "robust_weighted")
    params.objective = nr::Objective::Robust;
  else
    h::raise_value_error(
        fmt::format("unknown objective: {} (expected mean|robust)", debug_quoted(objective)));
  const PatchWindow w = parse_patch_window(window, window_sigma);
  params.window = w.kind;
  params.window_sigma = w.sigma;
  params.sampler = parse_sampler(sampler);
  if (cache == "fronto")
    params.cache = nr::CacheMode::Fronto;
  else if (cache == "off")
    params.cache = nr::CacheMode::Off;
  else
    h::raise_value_error(fmt::format("unknown cache: {} (expected off|fronto)", debug_quoted(cache)));
  // Written as a negated comparison so that NaN is refused too: NaN >= 1.0 is false, whereas a
  // test for < 1.0 would let it through.
  if (!(params.cache_supersample >= 1.0))
    h::raise_value_error(
        fmt::format("cache_supersample must be >= 1.0, got {}", h::plain_number(params.cache_supersample)));
  // Sizes follow the resolution unbounded: an R'·R' grid whose RGBA f64 working samples overflow 64 bits is
  // refused here rather than wrapped or aborted inside the core.
  const std::uint64_t grid = std::max<std::uint32_t>(resolution, 2);
  // The factor 32 is four channels of eight bytes. A grid of 2^29 gives 2^58 cells and 2^63 bytes,
  // which still fits; a grid of 2^30 gives 2^60 cells and 2^65 bytes, which is refused.
  // Resolutions 0 and 1 have already been raised to a grid of 2.
  std::uint64_t cells = 0, bytes = 0;
  if (__builtin_mul_overflow(grid, grid, &cells) || __builtin_mul_overflow(cells, std::uint64_t{32}, &bytes))
    h::raise_value_error(fmt::format("resolution {} is too large: a {}×{} patch grid overflows 64-bit sizes",
                                     resolution, grid, grid));
  // The pyramids are resolved first because the projected images are built from both the views and
  // the pyramids. Both stay in scope until the method returns, and so through the core call.
  const PyramidSet pyramids = resolve_pyramids(scene.views(), a[1]);
  const auto projected = projected_images(scene.views(), pyramids);
  const std::size_t view_count = scene.views().size();

  // One list per patch, in cloud order. The steps below fill, deduplicate and filter these lists,
  // and the keypoints are derived from them last.
  std::vector<std::vector<std::uint32_t>> lists;
  if (view_indices) {
    if (view_indices->size() != cloud.patches.size())
      h::raise_value_error(fmt::format("view_indices must be parallel to the cloud's {} patches, got {}",
                                       cloud.patches.size(), view_indices->size()));
    // Runs over the caller's lists before anything is copied, so the later steps may treat every
    // index as a valid position in the scene's views. An empty inner list is accepted.
    for (const auto& list : *view_indices)
      for (std::uint32_t image : list)
        if (image >= view_count)
          h::raise_value_error("view_indices contains an image index out of range for this scene");
    lists.reserve(view_indices->size());
    for (const auto& list : *view_indices) {
      // Drops repeated images and keeps the first occurrence in its place, so [3, 1, 3] becomes
      // [3, 1]. A repeated image would otherwise enter the consensus twice for the same patch. The
      // set only answers whether an image was seen; the order comes from the vector.
      std::vector<std::uint32_t> unique;
      std::unordered_set<std::uint32_t> seen;
      for (std::uint32_t image : list)
        if (seen.insert(image).second) unique.push_back(image);
      lists.push_back(std::move(unique));
    }
  } else {
    lists = nr::view_indices_from_reconstruction(*scene.reconstruction(), cloud);
  }
  // A patch that is filtered out keeps its slot and only loses its views. Erasing the slot instead
  // would shift the later lists against cloud.patches and cloud.point_indexes.
  if (filter)
    for (std::size_t p = 0; p < cloud.patches.size() && p < lists.size(); ++p)
      if (!filter->contains(cloud.point_indexes[p])) lists[p].clear();

  // Stays empty unless there is a reconstruction, the caller left use_stored_keypoints on and the
  // observations carry inline keypoints. Missing stored keypoints are therefore not an error here,
  // in contrast to render_bitmaps.
  std::optional<std::vector<std::vector<std::optional<nr::Keypoint>>>> keypoints;
  const auto* r = scene.reconstruction();
  const auto* stored =
      r ? orvane_core::reconstruction::inline_keypoints(r->point_set.observation_source) : nullptr;
  if (r && use_stored_keypoints && stored) {
    std::unordered_map<std::uint64_t, nr::Keypoint> by_observation;
    const auto& observations = r->point_set.observations;
    const std::span<const float> xy = stored->values;
    // Coordinates are stored interleaved, so observation m reads values 2m and 2m + 1; observation
    // 5 reads 10 and 11. The second condition stops at the last complete pair if there are fewer
    // coordinates than observations. When a point is observed twice in the same image, the later
    // observation replaces the earlier one.
    for (std::size_t m = 0; m < observations.size() && 2 * m + 1 < xy.size(); ++m)
      by_observation[key_of(observations[m].point_index, observations[m].image_index)] =
          nr::Keypoint{static_cast<double>(xy[2 * m]), static_cast<double>(xy[2 * m + 1])};
    keypoints.emplace();
    // Must run after deduplication and filtering, because entry j of a patch's keypoints belongs
    // to entry j of its view list. A patch with a cleared list gets an empty keypoint list, which
    // keeps the outer vectors parallel.
    for (std::size_t p = 0; p < lists.size(); ++p) {
      auto& per_view = keypoints->emplace_back();
      for (std::uint32_t image : lists[p]) {
        const auto found = by_observation.find(key_of(cloud.point_indexes[p], image));
        // A view without a stored observation, which an explicit view_indices can easily contain,
        // is pushed as nullopt. Skipping it would pair the following keypoints with the wrong
        // images.
        per_view.push_back(found == by_observation.end() ? std::nullopt : std::optional(found->second));
      }
    }
  }

  // Built from the lists above, which stay alive and unmodified until the core call has returned.
  std::optional<nr::PatchViewKeypoints> keypoint_span;
  if (keypoints) keypoint_span = nr::PatchViewKeypoints(*keypoints);
  // The core receives a cancel flag from the interruptible wrapper and a raw pointer to the
  // progress counter. The local progress handle keeps its hold on the counter for the whole run,
  // and the pointer is null when no counter was passed.
  const std::vector<nr::NormalRefineResult> results = h::interruptible([&](const orvane_progress::Progress& stop) {
    return nr::refine_patch_cloud_normals(cloud, projected, lists, resolution, params, keypoint_span,
                                          progress.get(), stop.cancel_flag);
  });

  const auto n = static_cast<py::ssize_t>(results.size());
  // One row per result, including patches whose views were cleared, so row i of each column
  // describes patch i of the cloud.
  py::array_t<double> normal({n, py::ssize_t{3}});
  py::array_t<double> photo(n), init(n), confidence(n);
  py::array_t<std::uint32_t> valid(n);
  for (py::ssize_t i = 0; i < n; ++i) {
    const auto& res = results[static_cast<std::size_t>(i)];
    const auto nv = res.patch.normal();
    for (int c = 0; c < 3; ++c) normal.mutable_at(i, c) = nv[c];
    photo.mutable_at(i) = res.photoconsistency;
    init.mutable_at(i) = res.init_photoconsistency;
    confidence.mutable_at(i) = res.confidence;
    valid.mutable_at(i) = res.valid_view_count;
  }
  py::dict out;
  out["normal"] = std::move(normal);
  out["photoconsistency"] = std::move(photo);
  out["init_photoconsistency"] = std::move(init);
  out["confidence"] = std::move(confidence);
  out["valid_view_count"] = std::move(valid);
  if (params.render_bitmaps) {
    // Bitmaps have one row per point index, not per patch. With a reconstruction the row count is
    // its point count; otherwise it is the largest index plus one, so indexes {4, 9} give 10 rows.
    // The widening to size_t comes before the addition, so the largest 32-bit index does not wrap
    // to 0. An empty cloud gives 0 rows.
    std::size_t points = 0;
    if (r)
      points = r->point_count();
    else if (!cloud.point_indexes.empty())
      points = static_cast<std::size_t>(
                   *std::max_element(cloud.point_indexes.begin(), cloud.point_indexes.end())) +
               1;
    // Bytes in one RGBA bitmap: a grid of 24 gives 24 * 24 * 4 = 2304. This product cannot wrap,
    // since 32 bytes per cell were already shown to fit; only the product with the number of
    // points needs a new check.
    const std::size_t row = static_cast<std::size_t>(grid * grid * 4);
    std::size_t total = 0;
    if (__builtin_mul_overflow(points, row, &total))
      h::raise_value_error(fmt::format(
          "resolution {} is too large: the bitmaps of {} points overflow 64-bit sizes", resolution, points));
    py::array_t<std::uint8_t> bitmaps({static_cast<py::ssize_t>(points), static_cast<py::ssize_t>(grid),
                                       static_cast<py::ssize_t>(grid), py::ssize_t{4}});
    std::uint8_t* dst = bitmaps.mutable_data();
    // A new numpy array has undefined contents, so it is cleared first. Points without a patch, or
    // whose patch has no bitmap, then read as fully transparent black.
    std::memset(dst, 0, total);
    for (std::size_t i = 0; i < cloud.patches.size() && i < results.size(); ++i) {
      const auto& bitmap = results[i].bitmap;
      // Maps the patch position to its point's row. The size test matters because memcpy reads
      // exactly row bytes, and the range test keeps an index beyond the point count from writing
      // past the array. If two patches share a point, the later one wins.
      const std::uint32_t point = cloud.point_indexes[i];
      if (bitmap && point < points && bitmap->size() == row)
        std::memcpy(dst + static_cast<std::size_t>(point) * row, bitmap->data(), row);
    }
    out["bitmaps"] = std::move(bitmaps);
  }
  return out;
}

}  // namespace refine_normals_local

// The first docstring line together with the "--" line is the form from which CPython builds
// __text_signature__, so both have to stay in that layout for inspect.signature to work.
void add_refine_normals(py::class_<PyPatchCloud>& cls) {
  h::def_method(
      cls, "refine_normals", &refine_normals_local::refine,
      R"doc(refine_normals($self, recon, images, *, resolution=24, angular_range_deg=25.0, init_steps=7, refine_levels=3, objective="robust", robust_iters=3, window="gaussian_disk", window_sigma=0.6, min_valid_fraction=0.6, min_views=3, sampler="bilinear_mip", cache="fronto", cache_supersample=2.0, compute_confidence=False, search_robust_iters=None, obliquity_weight_power=0.0, fronto_prior_weight=0.0, max_refine_views=0, point_indexes=None, view_indices=None, use_stored_keypoints=True, render_bitmaps=False, progress=None)
--

Refines every patch's normal by photometric consistency across its views and writes it into the cloud.

Parameters: recon: a ZuvoReconstruction (its tracks give each patch's views) or a CameraViews; images: one
H x W x C uint8 array per image, or an ImagePyramidSet; resolution (default 24): R of the R x R grid the
consensus is scored on; angular_range_deg (default 25.0): range of the normal search in degrees; init_steps
(default 7): steps of the initial search; refine_levels (default 3): levels after it; objective (default
"robust"): "robust" ("robust_weighted") or "mean" ("mean_pairwise"); robust_iters (default 3): IRLS passes;
window (default "gaussian_disk"): "gaussian_disk", "gaussian" or "uniform"; window_sigma (default 0.6):
sigma of the gaussian windows; min_valid_fraction (default 0.6): per-view floor on the window-weighted share
seen; min_views (default 3): fewest views a patch needs; sampler (default "bilinear_mip"): "bilinear_mip",
"bilinear" or "anisotropic"; cache (default "fronto"): "fronto" or "off"; cache_supersample (default 2.0):
supersampling of the cache, at least 1.0; compute_confidence (default False): compute each patch's
confidence; search_robust_iters (default None): IRLS passes during the search; obliquity_weight_power
(default 0.0): exponent of the obliquity view weight, 0 turns it off; fronto_prior_weight (default 0.0):
weight of the fronto-parallel prior, 0 turns it off; max_refine_views (default 0): cap on a patch's views,
0 for none; point_indexes (default None): refine only these points; view_indices (default None): one list
of image indexes per patch, replacing the track views (required with a CameraViews); use_stored_keypoints
(default True): anchor views at their observations' stored keypoints; render_bitmaps (default False): also
return the fused bitmaps; progress (default None): a ProgressCounter bumped once per patch.
Returns: dict with keys, in order:
  "normal": float64 (N, 3) — each patch's refined normal
  "photoconsistency": float64 (N,) — the consensus score at the found normal, NaN when unrefined
  "init_photoconsistency": float64 (N,) — the same at the starting normal
  "confidence": float64 (N,) — the confidence of the found normal
  "valid_view_count": uint32 (N,) — views that took part
  "bitmaps": uint8 (P, R', R', 4) — only with render_bitmaps: the fused RGBA bitmap of each point, R' the
      larger of resolution and 2
Raises: RuntimeError "Already borrowed" while another call uses the cloud; TypeError for an argument of the
wrong type; OverflowError for an integer outside its range; ValueError for an unknown word, a
cache_supersample below 1.0, images that do not match the scene, view_indices of the wrong length or out of
range, a CameraViews without view_indices or a resolution whose sizes overflow; MemoryError when the
working buffers cannot be had.)doc");
}

}  // namespace orvane_py::patches
