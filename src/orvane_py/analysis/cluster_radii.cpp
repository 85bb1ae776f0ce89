// cluster_radii and coarsest_cluster_ids: a radius in pixels per cluster, from a MatchesFile or from the
// backbone spelled out as arrays.

#include "orvane_py/analysis/cluster_radii.hpp"

#include "orvane_py/helpers/pybind.hpp"

#include <cstdint>
#include <variant>

#include "orvane_core/analysis/cluster_radii/cluster_radii.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/conversions.hpp"
#include "orvane_py/helpers/csr_args.hpp"
#include "orvane_py/io/matches_file.hpp"

namespace orvane_py::analysis::cluster_radii {

namespace py = pybind11;
namespace h = orvane_py::helpers;
namespace cr = orvane_core::analysis::cluster_radii;

namespace {

constexpr const char* kFileWithArrays =
    "the MatchesFile form takes no shape arrays: the file states its own member shapes and the refine radius they "
    "are expressed against";

struct ArrayForm {
  std::vector<std::uint32_t> starts;
  std::vector<float> shapes;
  float refine_radius = 0.0f;
};
using RadiiSource = std::variant<const orvane_matches_format::MatchesData*, ArrayForm>;

RadiiSource radii_source(py::handle first, const h::BoundArgs& a, std::size_t shapes_slot, bool radius_given,
                         float refine_radius) {
  const bool shapes_given = a.given(shapes_slot);
  h::CsrSource source = h::resolve_csr_source(first, shapes_given || radius_given, kFileWithArrays);
  if (const auto* file = std::get_if<h::CsrFile>(&source)) return &file->handle->value;
  ArrayForm form;
  form.starts = std::move(std::get<h::CsrStarts>(source).starts);
  if (!shapes_given || !radius_given)
    h::raise_value_error("the array form takes cluster_starts, member_affine_shapes and refine_radius");
  if (form.starts.empty()) h::raise_value_error("cluster_starts must carry at least one boundary");
  h::check_starts_nondecreasing(form.starts);
  h::F32Array shapes =
      h::float_array_f32(a[shapes_slot], 3, "member_affine_shapes must be a (n_member, 2, 2) float32 or float64 array");
  if (shapes.shape[1] != 2 || shapes.shape[2] != 2)
    h::raise_value_error("member_affine_shapes must have shape (n_member, 2, 2)");
  h::check_starts_close(form.starts, shapes.shape[0]);
  form.shapes = std::move(shapes.values);
  form.refine_radius = refine_radius;
  return form;
}

[[noreturn]] void radii_err_to_py(const cr::ClusterRadiiError& e) { h::raise_value_error(e.message()); }

// The optional refine radius, narrowed to single precision.
std::pair<bool, float> refine_radius_arg(const h::BoundArgs& a, std::size_t slot) {
  if (!a.given(slot)) return {false, 0.0f};
  return {true, static_cast<float>(h::f64_arg(a, slot))};
}

py::object cluster_radii(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("cluster_radii()",
                        {h::req("cluster_starts"), h::opt("member_affine_shapes"), h::opt("refine_radius")}, args,
                        kwargs);
  const auto [radius_given, refine_radius] = refine_radius_arg(a, 2);
  const RadiiSource source = radii_source(a[0], a, 1, radius_given, refine_radius);
  auto radii = h::without_gil([&]() -> std::expected<std::vector<float>, cr::ClusterRadiiError> {
    if (const auto* file = std::get_if<const orvane_matches_format::MatchesData*>(&source))
      return cr::cluster_radii_from_matches(**file);
    const auto& form = std::get<ArrayForm>(source);
    return cr::cluster_radii(form.starts, form.shapes, form.refine_radius);
  });
  if (!radii) radii_err_to_py(radii.error());
  return h::adopt_column(std::move(*radii));
}

py::object coarsest_cluster_ids(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args(
      "coarsest_cluster_ids()",
      {h::req("cluster_starts"), h::req("n"), h::opt("member_affine_shapes"), h::opt("refine_radius")}, args, kwargs);
  const std::uint64_t n = h::convert_arg(a, 1, h::to_u64);
  const auto [radius_given, refine_radius] = refine_radius_arg(a, 3);
  const RadiiSource source = radii_source(a[0], a, 2, radius_given, refine_radius);
  auto ids = h::without_gil([&]() -> std::expected<std::vector<std::uint32_t>, cr::ClusterRadiiError> {
    if (const auto* file = std::get_if<const orvane_matches_format::MatchesData*>(&source))
      return cr::coarsest_cluster_ids_from_matches(**file, static_cast<std::size_t>(n));
    const auto& form = std::get<ArrayForm>(source);
    return cr::coarsest_cluster_ids(form.starts, form.shapes, form.refine_radius, static_cast<std::size_t>(n));
  });
  if (!ids) radii_err_to_py(ids.error());
  return h::adopt_column(std::move(*ids));
}

}  // namespace

void register_cluster_radii(py::module_& m) {
  h::def_function(
      m, "cluster_radii", &cluster_radii,
      "cluster_radii(cluster_starts, member_affine_shapes=None, refine_radius=None)\n--\n\n"
      "Read a radius in pixels off every cluster of a cluster backbone.\n\n"
      "Parameters: cluster_starts: a MatchesFile, whose clusters carry member affine shapes and whose "
      "cluster_patches section records the refine radius, or uint32 (C + 1,) boundaries, cluster c owning "
      "members cluster_starts[c] up to cluster_starts[c + 1]; member_affine_shapes (default None): with "
      "boundaries, float32 or float64 (M, 2, 2), each member's absolute affine shape (float64 is rounded to "
      "float32, where the measure runs); refine_radius (default None): with boundaries, the radius the shapes "
      "are expressed against, rounded to float32.\n"
      "Returns: float32 (C,) — each cluster's widest member: half the refine radius times the sum of its "
      "shape's two column norms; 0 for a cluster without members.\n"
      "Raises: ValueError if a MatchesFile comes with shapes or a radius, the array form lacks one of them, the "
      "boundaries are empty, decrease or do not close at the member count, the shapes are not (M, 2, 2), or the "
      "file has no clusters, no member shapes, no cluster_patches section or no refine radius; TypeError if "
      "the first argument is neither a MatchesFile nor a 1-D uint32 array, or the shapes are not a 3-D float32 "
      "or float64 array.");
  h::def_function(
      m, "coarsest_cluster_ids", &coarsest_cluster_ids,
      "coarsest_cluster_ids(cluster_starts, n, member_affine_shapes=None, refine_radius=None)\n--\n\n"
      "Name the n clusters of largest radius, ascending, ready to restrict a cluster selection.\n\n"
      "Parameters: cluster_starts: a MatchesFile or uint32 (C + 1,) boundaries, as for cluster_radii; n: how many "
      "of the coarsest clusters to name; member_affine_shapes (default None): as for cluster_radii; refine_radius "
      "(default None): as for cluster_radii.\n"
      "Returns: uint32 (min(n, C),) — the chosen ids, ascending; chosen by radius descending, NaN last, lower "
      "id first among equal radii.\n"
      "Raises: ValueError and TypeError as cluster_radii does; OverflowError if n is negative.");
}

}  // namespace orvane_py::analysis::cluster_radii
