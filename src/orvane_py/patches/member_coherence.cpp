#include "orvane_py/patches/member_coherence.hpp"

#include "orvane_py/helpers/pybind.hpp"

#include <optional>
#include <string>
#include <vector>

#include "orvane_core/patch/member_coherence/member_coherence.hpp"
#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/interruptible.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/patches/args.hpp"
#include "orvane_py/patches/point_maps.hpp"
#include "orvane_py/patches/views.hpp"
#include "orvane_py/progress_counter.hpp"

namespace orvane_py::patches {

namespace h = orvane_py::helpers;
namespace mc = orvane_core::patch::member_coherence;

namespace member_coherence_local {

template <class T, class V>
py::array_t<T> copy_of(const std::vector<V>& v) {
  py::array_t<T> out(static_cast<py::ssize_t>(v.size()));
  T* dst = out.mutable_data();
  for (std::size_t i = 0; i < v.size(); ++i) dst[i] = static_cast<T>(v[i]);
  return out;
}

py::array_t<double> square(const std::vector<double>& flat, std::size_t k) {
  py::array_t<double> a = copy_of<double>(flat);
  // NumPy's own shape-mismatch error when the table is not k·k.
  return a.attr("reshape")(py::make_tuple(k, k)).cast<py::array_t<double>>();
}

py::object validate(PyPatchCloud& self, py::args args, py::kwargs kwargs) {
  auto a = h::bind_args(
      "PatchCloud.validate_member_coherence()",
      {h::req("recon"), h::req("images"), h::kw_opt("bar"), h::kw_opt("margin_gate"), h::kw_opt("self_bar_k"),
       h::kw_opt("exoneration_ratio"), h::kw_opt("resolution"), h::kw_opt("window"),
       h::kw_opt("window_sigma"), h::kw_opt("sampler"), h::kw_opt("min_valid_fraction"),
       h::kw_opt("min_support_pixels"), h::kw_opt("point_indexes"), h::kw_opt("member_views"),
       h::kw_opt("keypoint_anchor"), h::kw_opt("return_matrix"), h::kw_opt("progress")},
      args, kwargs);
  h::BorrowFlag::Shared read(self.borrow);
  mc::MemberCoherenceOptions options;
  if (a.present(2)) options.bar = h::f64_arg(a, 2);
  if (a.present(3)) options.margin_gate = h::f64_arg(a, 3);
  if (a.present(4)) options.self_bar_k = h::f64_arg(a, 4);
  if (a.present(5)) options.exoneration_ratio = h::f64_arg(a, 5);
  if (a.present(6)) options.resolution = h::u32_arg(a, 6);
  const std::string window = a.present(7) ? h::convert_arg(a, 7, h::to_str) : std::string("gaussian_disk");
  const double window_sigma = a.present(8) ? h::f64_arg(a, 8) : 0.6;
  const std::string sampler = a.present(9) ? h::convert_arg(a, 9, h::to_str) : std::string("bilinear_mip");
  if (a.present(10)) options.min_valid_fraction = h::f64_arg(a, 10);
  if (a.present(11)) options.min_support_pixels = h::u32_arg(a, 11);
  const auto filter = point_filter_arg(a, 12);
  const auto members = point_view_map_arg(a, 13);
  const bool keypoint_anchor = a.present(14) ? h::convert_arg(a, 14, h::to_bool) : true;
  const bool return_matrix = a.present(15) ? h::convert_arg(a, 15, h::to_bool) : false;
  const orvane_progress::CounterCell progress =
      a.present(16) ? h::convert_arg(a, 16, [](py::handle p) { return progress_cell_argument(p); }) : nullptr;

  const auto& cloud = self.value;
  const ResolvedScene scene = resolve_patch_scene_borrowed(a[0], cloud, members.has_value(), "member_views",
                                                           "per-patch member views");
  const PatchWindow w = parse_patch_window(window, window_sigma);
  options.window = w.kind;
  options.window_sigma = w.sigma;
  options.sampler = parse_sampler(sampler);
  const PyramidSet pyramids = resolve_pyramids(scene.views(), a[1]);
  const auto projected = projected_images(scene.views(), pyramids);

  std::vector<std::vector<std::uint32_t>> lists(cloud.patches.size());
  std::optional<KeypointLists> keypoints;
  if (const auto* r = scene.reconstruction()) {
    lists = mc::member_views_from_reconstruction(*r, cloud);
    if (keypoint_anchor) keypoints = mc::member_keypoints_from_reconstruction(*r, cloud);
  }
  if (members) {
    check_map_range(*members, scene.views().size(), "member_views");
    override_lists(cloud, *members, lists, keypoints);
  }
  if (filter) apply_point_filter(cloud, *filter, lists, keypoints);

  std::optional<mc::MemberKeypointLists> keypoint_span;
  if (keypoints) keypoint_span = mc::MemberKeypointLists(*keypoints);
  const std::vector<mc::MemberCoherence> results = h::interruptible([&](const orvane_progress::Progress& stop) {
    return mc::validate_patch_cloud_member_coherence(cloud, projected, lists, keypoint_span, options,
                                                     progress.get(), stop.cancel_flag);
  });

  py::list out;
  for (std::size_t i = 0; i < cloud.patches.size() && i < results.size(); ++i) {
    const std::uint32_t point = cloud.point_indexes[i];
    if (filter && !filter->contains(point)) continue;
    const mc::MemberMatrix& m = results[i].matrix;
    const mc::MemberDecision& d = results[i].decision;
    const std::size_t k = m.members.size();
    py::dict r;
    r["point_index"] = py::int_(point);
    r["members"] = copy_of<std::uint32_t>(m.members);
    r["verdict"] = py::str(std::string(mc::name_of(d.verdict)));
    r["kept"] = copy_of<bool>(d.kept);
    r["block"] = copy_of<bool>(d.block);
    r["scored"] = copy_of<bool>(m.scored);
    r["support"] = py::int_(d.support);
    r["n_support"] = py::int_(m.n_support);
    r["margin"] = py::float_(d.margin);
    r["min_intra"] = py::float_(d.min_intra);
    r["max_cross"] = py::float_(d.max_cross);
    r["effective_bar"] = py::float_(d.effective_bar);
    r["effective_margin_gate"] = py::float_(d.effective_margin_gate);
    r["core_center"] = py::float_(d.core_center);
    r["core_scatter"] = py::float_(d.core_scatter);
    r["relative_flagged"] = copy_of<bool>(d.relative_flagged);
    r["exonerated"] = copy_of<bool>(d.exonerated);
    r["retained_deficit"] = copy_of<double>(d.retained_deficit);
    r["sharpness_deficit"] = copy_of<double>(d.sharpness_deficit);
    if (return_matrix) {
      r["zncc"] = square(m.zncc, k);
      py::list coarse;
      for (const auto& table : m.zncc_coarse) coarse.append(square(table, k));
      r["zncc_coarse"] = std::move(coarse);
      py::list factors;
      for (std::uint32_t f : m.coarse_factors) factors.append(py::int_(f));
      r["coarse_factors"] = std::move(factors);
    }
    out.append(std::move(r));
  }
  return out;
}

}  // namespace member_coherence_local

void add_member_coherence(py::class_<PyPatchCloud>& cls) {
  h::def_method(
      cls, "validate_member_coherence", &member_coherence_local::validate,
      R"doc(validate_member_coherence($self, recon, images, *, bar=0.65, margin_gate=0.05, self_bar_k=1.5, exoneration_ratio=0.9, resolution=24, window="gaussian_disk", window_sigma=0.6, sampler="bilinear_mip", min_valid_fraction=0.6, min_support_pixels=8, point_indexes=None, member_views=None, keypoint_anchor=True, return_matrix=False, progress=None)
--

Per patch, whether its members agree with one another, and the verdict read off their pairwise matrix.

Parameters: recon: a ZuvoReconstruction (its tracks give each patch's members) or a CameraViews; images:
one H x W x C uint8 array per image, or an ImagePyramidSet; bar (default 0.65): pairwise ZNCC at or above
which two members agree; margin_gate (default 0.05): separation floor a cut must clear; self_bar_k (default
1.5): strength of the self-normalised bar, 0 turns it off; exoneration_ratio (default 0.9): strength of
the multi-scale exoneration, 0 turns it off; resolution (default 24): R of the R x R grid; window (default
"gaussian_disk"): "gaussian_disk", "gaussian" or "uniform"; window_sigma (default 0.6): sigma of the
gaussian windows; sampler (default "bilinear_mip"): "bilinear_mip", "bilinear" or "anisotropic";
min_valid_fraction (default 0.6): per-member floor on the window-weighted share of the grid seen;
min_support_pixels (default 8): floor on the common support; point_indexes (default None): report only
these points; member_views (default None): dict point index -> image indexes, replacing a point's members
(required with a CameraViews); keypoint_anchor (default True): render members at their stored keypoints;
return_matrix (default False): add the pairwise matrices; progress (default None): a ProgressCounter
bumped once per patch of the cloud.
Returns: list of dict, one per reported patch in cloud order, each a dict with keys, in order:
  "point_index": int — the patch's point index
  "members": uint32 (k,) — the member images, repeats dropped
  "verdict": str — "keep_all", "split" or "retire"
  "kept": bool (k,) — the members the point keeps
  "block": bool (k,) — the winning block over the scored members
  "scored": bool (k,) — the members with pairwise evidence
  "support": int — the block size, 0 with fewer than two scored members
  "n_support": int — the common-support cell count
  "margin": float — separation margin of the cut, NaN where undefined
  "min_intra": float — lowest ZNCC inside the block, NaN where undefined
  "max_cross": float — highest ZNCC from the block to a scored outsider, NaN where undefined
  "effective_bar": float — the bar of the final sweep
  "effective_margin_gate": float — the gate of the margin test
  "core_center": float — centre of the self-normalised bar, NaN when inactive
  "core_scatter": float — its scatter, NaN when inactive
  "relative_flagged": bool (k,) — members the relative term alone left out
  "exonerated": bool (k,) — flagged members the multi-scale test spared
  "retained_deficit": float64 (k,) — coarse-over-full deficit ratio of the flagged members
  "sharpness_deficit": float64 (k,) — fine-scale-only share of each scored member's deficit
  "zncc": float64 (k, k) — only with return_matrix: the pairwise ZNCC, unit diagonal
  "zncc_coarse": list of float64 (k, k) — only with return_matrix: the same per coarse scale
  "coarse_factors": list of int — only with return_matrix: the factor of each coarse scale
Raises: RuntimeError "Already mutably borrowed" while the cloud is being refined; TypeError for an argument
of the wrong type; ValueError for an unknown word, images that do not match the scene, a CameraViews
without member_views or a member image index out of range.)doc");
}

}  // namespace orvane_py::patches
