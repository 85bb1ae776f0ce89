// cluster_census: how well a candidate solve agrees with the feature-cluster evidence it did not use.

#include "orvane_py/analysis/cluster_census.hpp"

#include "orvane_py/helpers/pybind.hpp"

#include <cmath>
#include <cstdint>
#include <new>
#include <optional>

#include "orvane_core/analysis/cluster_census/cluster_census.hpp"
#include "orvane_core/analysis/cluster_census/viewpoint_groups.hpp"
#include "orvane_py/geometry/py_types.hpp"
#include "orvane_py/geometry/reconstruction_growth.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/conversions.hpp"

namespace orvane_py::analysis::cluster_census {

namespace py = pybind11;
namespace h = orvane_py::helpers;
namespace cc = orvane_core::analysis::cluster_census;

namespace {

py::array f64_copy(const double* values, std::size_t n) {
  return h::adopt_column(std::vector<double>(values, values + n));
}

py::object census_to_py(const cc::CensusReport& r) {
  py::list pairs;
  for (const cc::PairStats& p : r.pairs) {
    py::dict d;
    d["group_a"] = p.group_a;
    d["group_b"] = p.group_b;
    d["n_eligible_hi"] = p.n_eligible_hi;
    d["n_unsatisfied_hi"] = p.n_unsatisfied_hi;
    d["wilson_lb"] = p.wilson_lb;
    pairs.append(d);
  }
  py::dict out;
  out["score"] = r.score;
  out["n_groups"] = r.n_groups;
  out["group_of"] = h::copy_to_array(r.group_of, {r.group_of.size()});
  out["pairs"] = pairs;
  out["sat_pct"] = r.sat_pct;
  py::object consistency = py::none();
  if (r.group_consistency) {
    const cc::GroupConsistency& g = *r.group_consistency;
    py::list corrections;
    for (const cc::GroupCorrection& c : g.corrections) {
      py::dict d;
      d["group"] = c.group;
      d["rotation_wxyz"] = f64_copy(c.rotation_wxyz.data(), 4);
      d["translation"] = f64_copy(c.translation.data(), 3);
      d["log_scale"] = c.log_scale;
      corrections.append(d);
    }
    py::dict d;
    d["corrections"] = corrections;
    d["explained_pct"] = g.explained_pct;
    d["n_explained"] = g.n_explained;
    d["n_unsatisfied_before"] = g.n_unsatisfied_before;
    d["net_before"] = g.net_before;
    d["net_after"] = g.net_after;
    consistency = d;
  }
  out["group_consistency"] = consistency;
  return out;
}

py::object cluster_census(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args(
      "cluster_census()",
      {h::req("cluster_indexes"), h::req("image_indexes"), h::req("positions_xy"),
       h::req("cluster_warp_consistency"), h::req("camera"), h::req("quaternions_wxyz"),
       h::req("translations"), h::req("posed_indexes"), h::kw_opt("sat_px"), h::kw_opt("hi_parallax_deg"),
       h::kw_opt("warp_percentile"), h::kw_opt("wilson_z"), h::kw_opt("compute_group_consistency")},
      args, kwargs);
  const py::array cluster_indexes = h::array_arg<std::uint32_t>(a, 0, 1);
  const py::array image_indexes = h::array_arg<std::uint32_t>(a, 1, 1);
  const py::array positions_xy = h::array_arg<double>(a, 2, 2);
  const py::array warps_a = h::array_arg<double>(a, 3, 1);
  const auto& camera = h::with_note(a.name(4), [&]() -> const geometry::PyCameraIntrinsics& {
    return h::instance<geometry::PyCameraIntrinsics>(a[4], "CameraIntrinsics");
  });
  h::BorrowFlag::Shared camera_borrow(camera.borrow);
  const py::array quaternions_a = h::array_arg<double>(a, 5, 2);
  const py::array translations_a = h::array_arg<double>(a, 6, 2);
  const py::array posed_a = h::array_arg<std::uint32_t>(a, 7, 1);
  cc::CensusOptions options;
  if (a.present(8)) options.sat_px = h::f64_arg(a, 8);
  if (a.present(9)) options.hi_parallax_deg = h::f64_arg(a, 9);
  if (a.present(10)) options.warp_percentile = h::f64_arg(a, 10);
  if (a.present(11)) options.wilson_z = h::f64_arg(a, 11);
  if (a.present(12)) options.compute_group_consistency = h::convert_arg(a, 12, h::to_bool);

  const geometry::Observations obs =
      geometry::read_observations(cluster_indexes, image_indexes, positions_xy);
  const std::vector<double> warps = h::copy_elements<double>(warps_a);
  const auto quaternions = geometry::read_rows<4>(quaternions_a, "quaternions_wxyz");
  const auto translations = geometry::read_rows<3>(translations_a, "translations");
  const std::vector<std::uint32_t> posed = h::copy_elements<std::uint32_t>(posed_a);
  if (quaternions.size() != translations.size() || quaternions.size() != posed.size())
    h::raise_value_error("quaternions_wxyz, translations, and posed_indexes must share n_posed");
  if (!(options.warp_percentile >= 0.0 && options.warp_percentile <= 100.0))
    h::raise_value_error("warp_percentile must lie in [0, 100]");
  if (!(std::isfinite(options.sat_px) && options.sat_px > 0.0))
    h::raise_value_error("sat_px must be finite and positive");
  if (!(std::isfinite(options.hi_parallax_deg) && options.hi_parallax_deg >= 0.0))
    h::raise_value_error("hi_parallax_deg must be finite and non-negative");
  if (!(std::isfinite(options.wilson_z) && options.wilson_z >= 0.0))
    h::raise_value_error("wilson_z must be finite and non-negative");
  const orvane_core::camera::intrinsics::CameraIntrinsics core_camera = camera.value;

  std::optional<std::expected<cc::CensusReport, cc::CensusError>> report;
  try {
    report = h::without_gil([&] {
      return cc::cluster_census(obs.cluster_indexes, obs.image_indexes, obs.positions_xy, warps, core_camera,
                                quaternions, translations, posed, options);
    });
  } catch (const std::bad_alloc&) {
    h::raise(PyExc_MemoryError, "the cluster census could not allocate its tables");
  }
  if (!*report) h::raise_value_error(report->error().message());
  return census_to_py(**report);
}

// The viewpoint grouping alone, for the benchmark.
py::object viewpoint_groups(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args(
      "_viewpoint_groups()",
      {h::req("cluster_indexes"), h::req("image_indexes"), h::req("n_clusters"), h::req("posed")}, args,
      kwargs);
  const std::vector<std::uint32_t> clusters =
      h::copy_elements<std::uint32_t>(h::array_arg<std::uint32_t>(a, 0, 1));
  const std::vector<std::uint32_t> images =
      h::copy_elements<std::uint32_t>(h::array_arg<std::uint32_t>(a, 1, 1));
  const std::uint64_t n_clusters = h::convert_arg(a, 2, h::to_u64);
  const py::array posed_a = h::array_arg<bool>(a, 3, 1);
  // NumPy bools are single bytes.
  h::ArrayElements<std::uint8_t> posed_e(posed_a);
  std::vector<bool> posed(posed_e.size());
  for (std::size_t i = 0; i < posed.size(); ++i) posed[i] = posed_e[i] != 0;
  if (clusters.size() != images.size())
    h::raise_value_error("cluster_indexes and image_indexes must share n_obs");
  for (std::size_t o = 0; o < clusters.size(); ++o) {
    if (clusters[o] >= n_clusters) h::raise_value_error("cluster ids must be below n_clusters");
    if (o > 0 && clusters[o] < clusters[o - 1]) h::raise_value_error("cluster_indexes must be nondecreasing");
    if (images[o] >= posed.size()) h::raise_value_error("image ids must be below the length of posed");
  }
  auto groups = h::without_gil([&] { return cc::viewpoint_groups(clusters, images, n_clusters, posed); });
  if (!groups) h::raise_value_error(groups.error().message());
  py::dict out;
  out["group_of"] = h::adopt_column(std::move(groups->group_of));
  out["n_groups"] = groups->n_groups;
  return out;
}

}  // namespace

void register_cluster_census(py::module_& m) {
  h::def_function(
      m, "cluster_census", &cluster_census,
      "cluster_census(cluster_indexes, image_indexes, positions_xy, cluster_warp_consistency, camera, "
      "quaternions_wxyz, translations, posed_indexes, *, sat_px=2.0, hi_parallax_deg=5.0, "
      "warp_percentile=95.0, "
      "wilson_z=1.96, compute_group_consistency=False)\n--\n\n"
      "Score a candidate solve against the feature-cluster evidence it did not consume.\n\n"
      "Parameters: cluster_indexes: uint32 (n_obs,), nondecreasing cluster id of each observation; "
      "image_indexes: uint32 (n_obs,), its image id; positions_xy: float64 (n_obs, 2), its pixel; "
      "cluster_warp_consistency: float64 (n_clusters,), each cluster's matching-time warp residual, lower is "
      "better, non-finite when never measured; camera: the shared CameraIntrinsics; quaternions_wxyz: "
      "float64 "
      "(n_posed, 4), world-to-camera rotations; translations: float64 (n_posed, 3), world-to-camera "
      "translations; posed_indexes: uint32 (n_posed,), the image id of each pose; sat_px (default 2.0): a "
      "cluster is satisfied when its median reprojection residual is below this; hi_parallax_deg (default "
      "5.0): parallax a bridge needs to carry constraint; warp_percentile (default 95.0): percentile of the "
      "satisfied clusters' warps that becomes the eligibility threshold; wilson_z (default 1.96): z of the "
      "Wilson bound; compute_group_consistency (default False): also fit one similarity per viewpoint group "
      "and report how much unsatisfied evidence the corrections explain, changing nothing else.\n"
      "Returns: dict with keys, in order:\n"
      "  \"score\": float — the largest Wilson lower bound over the group pairs; 0 with fewer than two "
      "groups "
      "means nothing could be tested, not a clean solve\n"
      "  \"n_groups\": int — viewpoint groups of the posed images\n"
      "  \"group_of\": int32, (n_img,) — each image's group, -1 when unposed\n"
      "  \"pairs\": list of dict — one per group pair, each \"group_a\", \"group_b\", \"n_eligible_hi\", "
      "\"n_unsatisfied_hi\", "
      "\"wilson_lb\", ascending by group pair\n"
      "  \"sat_pct\": float — percent of the measurable, eligible clusters that are satisfied\n"
      "  \"group_consistency\": None or dict — with compute_group_consistency, \"corrections\" (per group: "
      "\"group\", \"rotation_wxyz\" "
      "float64 (4,), \"translation\" float64 (3,), \"log_scale\"; the largest group the identity), "
      "\"explained_pct\", \"n_explained\", \"n_unsatisfied_before\", \"net_before\", \"net_after\"\n"
      "Conventions: poses are world-to-camera (camera point = R·X + t), quaternions W, X, Y, Z, the camera "
      "looking along -Z; pixels are full-resolution in the pixel-centre convention; a correction maps its "
      "group's content as x -> exp(log_scale)·Q·x + translation.\n"
      "Raises: ValueError if the observation or pose arrays disagree in length or column count, "
      "cluster_indexes decreases, an option is out of range, a cluster id reaches the length of "
      "cluster_warp_consistency, or image ids reach past 4095; TypeError if an array has another dtype or "
      "number of dimensions, or camera is not a CameraIntrinsics; ValueError, before any work, for a camera "
      "no computation can use (\"the camera (<model>) has <parameter> = <value>; a focal length must be a "
      "finite number greater than 0\", \"...; a camera parameter must be a finite number\" or \"...; with it "
      "the camera's pixels do not map to finite rays and back\"); MemoryError if the tables cannot be "
      "allocated.");
  py::options options;
  options.disable_function_signatures();
  // Private: not listed in __all__.
  m.attr("_viewpoint_groups") = py::cpp_function(
      &viewpoint_groups, py::name("_viewpoint_groups"), py::scope(m),
      py::doc(
          "_viewpoint_groups(cluster_indexes, image_indexes, n_clusters, posed)\n--\n\n"
          "Split the posed images into viewpoint groups by greedy modularity over shared clusters.\n\n"
          "Parameters: cluster_indexes: uint32 (n_obs,), nondecreasing, below n_clusters; image_indexes: "
          "uint32 (n_obs,), below len(posed); n_clusters: the cluster count; posed: bool (n_img,).\n"
          "Returns: dict with keys, in order:\n"
          "  \"group_of\": int32, (n_img,) — each image's group, -1 when unposed\n"
          "  \"n_groups\": int — the number of groups\n"
          "Raises: ValueError if the ids break their bounds or order, or there are more than 4096 images."));
}

}  // namespace orvane_py::analysis::cluster_census
