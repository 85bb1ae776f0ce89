/*
 * Binds photometric view selection to Python and reports, per patch, which images were admitted
 * and how they scored. Base views come from the reconstruction's tracks, may be replaced per point
 * by candidate_views, and are then narrowed by point_indexes. Optional track keypoints pass
 * through the same steps as the view lists, since the core reads the two side by side. The cloud
 * is only read, under a shared borrow.
 */
#include "orvane_py/patches/select_views.hpp"

#include "orvane_py/helpers/pybind.hpp"

#include <optional>
#include <string>
#include <vector>

#include "orvane_core/patch/normal_refine/refine_cloud_normals.hpp"
#include "orvane_core/patch/view_selection/select_cloud_views.hpp"
#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/interruptible.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/patches/args.hpp"
#include "orvane_py/patches/point_maps.hpp"
#include "orvane_py/patches/views.hpp"
#include "orvane_py/progress_counter.hpp"

namespace orvane_py::patches {

namespace h = orvane_py::helpers;
namespace vs = orvane_core::patch::view_selection;

namespace select_views_local {

// Copies into memory owned by numpy, because the vectors in the results are destroyed when
// select_views returns. Used for both the uint32 image indexes and the float64 scores. An empty
// vector gives an array of length 0.
template <class T>
py::array_t<T> copy_of(const std::vector<T>& v) {
  py::array_t<T> out(static_cast<py::ssize_t>(v.size()));
  T* dst = out.mutable_data();
  for (std::size_t i = 0; i < v.size(); ++i) dst[i] = v[i];
  return out;
}

py::object select_views(PyPatchCloud& self, py::args args, py::kwargs kwargs) {
  // Slot numbers below follow the order of these names, from recon at 0 to progress at 14. They
  // differ from the slots in refine_normals, so parsing lines cannot be copied between the two
  // unchanged.
  auto a =
      h::bind_args("PatchCloud.select_views()",
                   {h::req("recon"), h::req("images"), h::kw_opt("min_relative_zncc"),
                    h::kw_opt("resolution"), h::kw_opt("window"), h::kw_opt("window_sigma"),
                    h::kw_opt("sampler"), h::kw_opt("min_valid_fraction"), h::kw_opt("min_track_views"),
                    h::kw_opt("robust_iters"), h::kw_opt("min_self_agreement"), h::kw_opt("point_indexes"),
                    h::kw_opt("candidate_views"), h::kw_opt("keypoint_anchor"), h::kw_opt("progress")},
                   args, kwargs);
  // A shared borrow is enough, as the selection leaves the cloud unchanged; it still excludes a
  // concurrent refinement, which needs exclusive access.
  h::BorrowFlag::Shared read(self.borrow);
  // Absent arguments leave the defaults of ViewSelectionParams in force. The window, its sigma and
  // the sampler are the exceptions: their defaults are spelled out here and assigned in every
  // case.
  vs::ViewSelectionParams params;
  if (a.present(2)) params.min_relative_zncc = h::f64_arg(a, 2);
  if (a.present(3)) params.resolution = h::u32_arg(a, 3);
  const std::string window = a.present(4) ? h::convert_arg(a, 4, h::to_str) : std::string("gaussian_disk");
  const double window_sigma = a.present(5) ? h::f64_arg(a, 5) : 0.6;
  const std::string sampler = a.present(6) ? h::convert_arg(a, 6, h::to_str) : std::string("bilinear_mip");
  if (a.present(7)) params.min_valid_fraction = h::f64_arg(a, 7);
  if (a.present(8)) params.min_track_views = h::u32_arg(a, 8);
  if (a.present(9)) params.robust_iters = h::u32_arg(a, 9);
  if (a.present(10)) params.min_self_agreement = h::f64_arg(a, 10);
  // Both are optional and serve different ends: the filter limits which points are worked on and
  // reported, while the candidates replace the views of the points they name.
  const auto filter = point_filter_arg(a, 11);
  const auto candidates = point_view_map_arg(a, 12);
  const bool keypoint_anchor = a.present(13) ? h::convert_arg(a, 13, h::to_bool) : false;
  const orvane_progress::CounterCell progress =
      a.present(14) ? h::convert_arg(a, 14, [](py::handle p) { return progress_cell_argument(p); }) : nullptr;

  const auto& cloud = self.value;
  // Without candidates a reconstruction is required, since nothing else would supply views.
  // Whether candidates were given is passed along so that the resolver can decide this before any
  // image is prepared.
  const ResolvedScene scene = resolve_patch_scene_borrowed(a[0], cloud, candidates.has_value(),
                                                           "candidate_views", "per-patch candidate views");
  const PatchWindow w = parse_patch_window(window, window_sigma);
  params.window = w.kind;
  params.window_sigma = w.sigma;
  params.sampler = parse_sampler(sampler);
  const PyramidSet pyramids = resolve_pyramids(scene.views(), a[1]);
  const auto projected = projected_images(scene.views(), pyramids);

  // Starts with an empty list for each patch, so that with a CameraViews, which has no tracks, a
  // patch not named in candidate_views simply has no views. With a reconstruction the whole vector
  // is replaced by the track views.
  std::vector<std::vector<std::uint32_t>> lists(cloud.patches.size());
  std::optional<KeypointLists> keypoints;
  if (const auto* r = scene.reconstruction()) {
    lists = orvane_core::patch::normal_refine::view_indices_from_reconstruction(*r, cloud);
    // Keypoints need both a reconstruction and keypoint_anchor. With a CameraViews the flag has no
    // effect, and the core gets no keypoints.
    if (keypoint_anchor) keypoints = vs::track_keypoints_from_reconstruction(*r, cloud);
  }
  if (candidates) {
    // The range check comes first, so that no out-of-range image index reaches the lists that the
    // core uses with the projected images.
    check_map_range(*candidates, scene.views().size(), "candidate_views");
    // Receives the keypoints along with the lists, because a list that changes length or order
    // would no longer line up with keypoints taken from the track.
    override_lists(cloud, *candidates, lists, keypoints);
  }
  // Runs after the override; in the opposite order, a candidate list could give views back to a
  // point that the filter had just excluded.
  if (filter) apply_point_filter(cloud, *filter, lists, keypoints);

  std::optional<vs::TrackKeypointLists> keypoint_span;
  if (keypoints) keypoint_span = vs::TrackKeypointLists(*keypoints);
  // The core runs over the whole cloud, so results are indexed by patch and a progress counter
  // covers filtered patches too.
  const std::vector<vs::ViewSelection> results = h::interruptible([&](const orvane_progress::Progress& stop) {
    return vs::select_patch_cloud_views(cloud, projected, lists, keypoint_span, params, progress.get(),
                                        stop.cancel_flag);
  });

  py::list out;
  for (std::size_t i = 0; i < cloud.patches.size() && i < results.size(); ++i) {
    const std::uint32_t point = cloud.point_indexes[i];
    // Filtered points are left out of the output, unlike the full-length columns of
    // refine_normals. For a cloud with points [7, 3, 9] and a filter of {3, 9}, the list has two
    // dicts, for 3 and then 9, so callers must match on point_index and not on position.
    if (filter && !filter->contains(point)) continue;
    const vs::ViewSelection& r = results[i];
    py::dict d;
    // The keys are inserted in the order the docstring promises, which a Python dict preserves.
    d["point_index"] = py::int_(point);
    d["admitted"] = copy_of(r.admitted);
    d["scores"] = copy_of(r.scores);
    d["self_agreement"] = py::float_(r.self_agreement);
    d["track_view_count"] = py::int_(r.track_view_count);
    out.append(std::move(d));
  }
  return out;
}

}  // namespace select_views_local

// The signature in the docstring repeats defaults that live partly in ViewSelectionParams and
// partly in the method body; neither is checked against the text.
void add_select_views(py::class_<PyPatchCloud>& cls) {
  h::def_method(
      cls, "select_views", &select_views_local::select_views,
      R"doc(select_views($self, recon, images, *, min_relative_zncc=0.7, resolution=24, window="gaussian_disk", window_sigma=0.6, sampler="bilinear_mip", min_valid_fraction=0.6, min_track_views=2, robust_iters=3, min_self_agreement=0.3, point_indexes=None, candidate_views=None, keypoint_anchor=False, progress=None)
--

Per patch, the images that photometrically see it, in the view-set format of the patch kernels.

Parameters: recon: a ZuvoReconstruction (its tracks give each patch's base views) or a CameraViews;
images: one H x W x C uint8 array per image, or an ImagePyramidSet; min_relative_zncc (default 0.7): a
candidate is admitted at or above this fraction of the track's self-agreement; resolution (default 24): R of
the R x R patch grid; window (default "gaussian_disk"): "gaussian_disk", "gaussian" or "uniform";
window_sigma (default 0.6): sigma of the gaussian windows; sampler (default "bilinear_mip"):
"bilinear_mip", "bilinear" or "anisotropic"; min_valid_fraction (default 0.6): per-view floor on the
window-weighted share of the grid seen; min_track_views (default 2): fewest valid track views to build a
reference from; robust_iters (default 3): IRLS passes of the reference; min_self_agreement (default 0.3):
below it the track views are admitted as they are; point_indexes (default None): report only these points;
candidate_views (default None): dict point index -> image indexes, replacing a point's base views (required
with a CameraViews); keypoint_anchor (default False): render track views at their stored keypoints;
progress (default None): a ProgressCounter bumped once per patch of the cloud.
Returns: list of dict, one per reported patch in cloud order, each a dict with keys, in order:
  "point_index": int — the patch's point index
  "admitted": uint32 (K,) — the base views in their order, then the admitted candidates by image index
  "scores": float64 (K,) — each admitted view's windowed ZNCC to the reference, NaN where unscored
  "self_agreement": float — the base views' mean ZNCC to the reference, NaN without one
  "track_view_count": int — how many leading admitted views are base views
Raises: RuntimeError "Already mutably borrowed" while the cloud is being refined; TypeError for an argument
of the wrong type; ValueError for an unknown word, images that do not match the scene, a CameraViews
without candidate_views or a candidate image index out of range.)doc");
}

}  // namespace orvane_py::patches
