// source_clusters and assign_bands: the clusters a member's placed frames see but its admission never
// held, banded by radius in units of the finest admitted cluster.

#include "orvane_py/analysis/source_clusters.hpp"

#include <fmt/format.h>
#include "orvane_py/helpers/pybind.hpp"

#include <cstdint>

#include "orvane_core/analysis/source_clusters/source_clusters.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/conversions.hpp"

namespace orvane_py::analysis::source_clusters {

namespace py = pybind11;
namespace h = orvane_py::helpers;
namespace sc = orvane_core::analysis::source_clusters;

namespace {

// Binds eleven arguments, checks the shapes and boundaries that tie the arrays together, runs the
// core search with the interpreter lock released, and hands the result's columns to a dict. The
// checks come first because the core receives flat spans, which no longer show rows and columns.
py::object source_clusters(py::args args, py::kwargs kwargs) {
  // The position in this list is the index the conversions below use, so inserting or moving a
  // name means renumbering those calls as well.
  auto a = h::bind_args("source_clusters()",
                        {h::req("cluster_starts"), h::req("member_images"), h::req("member_features"),
                         h::req("member_positions"), h::req("member_affine_shapes"), h::req("refine_radius"),
                         h::req("n_images"), h::req("obs_image"), h::req("obs_feature"), h::req("frames"),
                         h::req("band_edges")},
                        args, kwargs);
  // The last number is the required count of dimensions. Extents are compared further down, once
  // each array is known to have that many axes.
  const py::array starts_a = h::array_arg<std::uint32_t>(a, 0, 1);
  const py::array images_a = h::array_arg<std::uint32_t>(a, 1, 1);
  const py::array features_a = h::array_arg<std::uint32_t>(a, 2, 1);
  const py::array positions_a = h::array_arg<double>(a, 3, 2);
  const py::array shapes_a = h::array_arg<double>(a, 4, 3);
  const double refine_radius = h::f64_arg(a, 5);
  const std::uint64_t n_images = h::convert_arg(a, 6, h::to_u64);
  const py::array obs_image_a = h::array_arg<std::uint32_t>(a, 7, 1);
  const py::array obs_feature_a = h::array_arg<std::uint32_t>(a, 8, 1);
  const py::array frames_a = h::array_arg<std::uint32_t>(a, 9, 1);
  const py::array edges_a = h::array_arg<double>(a, 10, 1);

  // The row count of member_images is the reference length. The other three member arrays are
  // measured against it, so one row index is valid in all four.
  const py::ssize_t m = images_a.shape(0);
  if (features_a.shape(0) != m) h::raise_value_error("member_images and member_features must share the same length");
  if (positions_a.shape(0) != m || positions_a.shape(1) != 2)
    h::raise_value_error("member_positions must have shape (n_member, 2)");
  if (shapes_a.shape(0) != m || shapes_a.shape(1) != 2 || shapes_a.shape(2) != 2)
    h::raise_value_error("member_affine_shapes must have shape (n_member, 2, 2)");
  // Observations are (image, feature) keys split over two columns, so their lengths must match.
  // Their count N is independent of the selection's row count.
  if (obs_image_a.shape(0) != obs_feature_a.shape(0))
    h::raise_value_error("obs_image and obs_feature must share the same length");
  // C clusters need C + 1 boundaries, so even a selection with no clusters carries one. Without
  // this test an empty array would pass the loop below, which would have nothing to compare.
  if (starts_a.shape(0) == 0) h::raise_value_error("cluster_starts must carry at least one boundary");

  // The spans given to the core come from these objects, so they stay as locals until the call has
  // returned.
  h::ArrayElements<std::uint32_t> starts(starts_a);
  h::ArrayElements<std::uint32_t> images(images_a);
  h::ArrayElements<std::uint32_t> features(features_a);
  h::ArrayElements<double> positions(positions_a);
  h::ArrayElements<double> shapes(shapes_a);
  h::ArrayElements<std::uint32_t> obs_image(obs_image_a);
  h::ArrayElements<std::uint32_t> obs_feature(obs_feature_a);
  h::ArrayElements<std::uint32_t> frames(frames_a);
  h::ArrayElements<double> edges(edges_a);
  // Starting at 0 lets the first boundary take any unsigned value, so {2, 5} passes this loop.
  // Equal neighbours also pass and describe an empty cluster. {0, 3, 2} stops at index 2,
  // reporting 2 after 3.
  std::uint32_t previous = 0;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    if (starts[i] < previous)
      h::raise_value_error(
          fmt::format("cluster_starts must be non-decreasing, got {} after {} at index {}", starts[i], previous, i));
    previous = starts[i];
  }
  // The boundaries never decrease, so testing the last one bounds them all. With five rows {0, 3,
  // 5} is accepted and {0, 3, 6} is refused.
  if (previous > static_cast<std::uint64_t>(m))
    h::raise_value_error(fmt::format("cluster_starts[-1] = {} exceeds the {} selection rows", previous, m));

  // These aggregates are filled by position, so the order of the spans must follow the fields of
  // the core types. Several neighbours share an element type, and swapping them would still
  // compile.
  const sc::Selection selection{starts.span(), images.span(), features.span(), positions.span(),
                                shapes.span(),  refine_radius, static_cast<std::size_t>(n_images)};
  const sc::Member member{obs_image.span(), obs_feature.span(), frames.span()};
  // The lambda uses only spans and plain numbers, with no Python object touched while the lock is
  // released. The arrays behind the spans are held by this frame throughout.
  sc::SourceClusters s = h::without_gil([&] { return sc::source_clusters(selection, member, edges.span()); });

  // The row count is read before obs_cluster is moved into its array. It is needed afterwards for
  // the shapes of obs_uv and obs_shape and for n_selected.
  const std::size_t n_sel = s.obs_cluster.size();
  py::dict out;
  out["n_file_clusters"] = s.n_file_clusters;
  // This size has to be taken before admission_radius is moved out, three entries below. The
  // insertion order is also the key order promised in the docstring.
  out["n_admitted"] = s.admission_radius.size();
  out["n_rows_matched"] = s.n_rows_matched;
  out["admission_floor_px"] = s.admission_floor_px;
  out["admission_radius"] = h::adopt_column(std::move(s.admission_radius));
  out["candidates"] = h::adopt_column(std::move(s.candidates));
  out["candidate_radius"] = h::adopt_column(std::move(s.candidate_radius));
  out["candidate_band"] = h::adopt_column(std::move(s.candidate_band));
  out["obs_cluster"] = h::adopt_column(std::move(s.obs_cluster));
  out["obs_image"] = h::adopt_column(std::move(s.obs_image));
  out["obs_feature"] = h::adopt_column(std::move(s.obs_feature));
  // The flat buffer is given its row shape here: with n_sel = 3 the keypoints are 6 numbers seen
  // as (3, 2), and the shapes are 12 numbers seen as (3, 2, 2).
  out["obs_uv"] = h::adopt_vector(std::move(s.obs_uv), {n_sel, 2});
  out["obs_shape"] = h::adopt_vector(std::move(s.obs_shape), {n_sel, 2, 2});
  out["n_selected"] = n_sel;
  return out;
}

// Applies the banding rule alone to any radii, with a unit chosen by the caller. Neither the edge
// count nor the edge order is checked here, and the interpreter lock is held during the call.
py::object assign_bands(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("assign_bands()", {h::req("radius"), h::req("floor"), h::req("band_edges")}, args, kwargs);
  const py::array radius_a = h::array_arg<double>(a, 0, 1);
  const double floor = h::f64_arg(a, 1);
  const py::array edges_a = h::array_arg<double>(a, 2, 1);
  h::ArrayElements<double> radius(radius_a);
  h::ArrayElements<double> edges(edges_a);
  // By the documented rule, floor 2 and edges {inf, 4, 1} put radius 8 in band 0, as its quotient
  // 4 reaches the lower edge. Radius 6 gives 3 and falls in band 1, while radius 1 gives 0.5 and
  // gets -1.
  return h::adopt_column(sc::assign_bands(radius.span(), floor, edges.span()));
}

}  // namespace

// Both functions take args and kwargs, so their parameter names appear only in the docstring's
// first line. That line and the "--" after it follow the form CPython reads as a text signature.
// Keep it in step with the bind_args lists.
void register_source_clusters(py::module_& m) {
  h::def_function(
      m, "source_clusters", &source_clusters,
      "source_clusters(cluster_starts, member_images, member_features, member_positions, member_affine_shapes, "
      "refine_radius, n_images, obs_image, obs_feature, frames, band_edges)\n--\n\n"
      "List the clusters a member's placed frames see but its admission never held, with their radius bands.\n\n"
      "Parameters: cluster_starts: uint32 (C + 1,), cluster c owning selection rows cluster_starts[c] up to "
      "cluster_starts[c + 1]; member_images: uint32 (M,), the image of each row; member_features: uint32 (M,), "
      "the feature of each row; "
      "member_positions: float64 (M, 2), each row's keypoint; member_affine_shapes: float64 (M, 2, 2), each "
      "row's absolute affine shape; refine_radius: the radius the shapes are expressed against; n_images: how "
      "many images the selection names; obs_image: uint32 (N,), the image of each of the member's observations; "
      "obs_feature: uint32 (N,), its feature, the observation being the row with its (image, feature) key; frames: uint32, the placed images; band_edges: float64 (B + 1,), "
      "decreasing, in units of the admission floor: band k holds edge k + 1 <= radius / floor < edge k.\n"
      "Returns: dict with keys, in order:\n"
      "  \"n_file_clusters\": int — C\n"
      "  \"n_admitted\": int — clusters an observation admitted\n"
      "  \"n_rows_matched\": int — observations that found their row\n"
      "  \"admission_floor_px\": float — the smallest admitted radius, NaN when none was admitted\n"
      "  \"admission_radius\": float64, (n_admitted,) — radius of each admitted cluster, ascending id\n"
      "  \"candidates\": uint32, (n_cand,) — clusters with two or more rows in placed frames, never admitted\n"
      "  \"candidate_radius\": float64, (n_cand,) — each candidate's widest row: half the refine radius times "
      "the sum of its shape's column norms\n"
      "  \"candidate_band\": int64, (n_cand,) — each candidate's band, -1 in none\n"
      "  \"obs_cluster\": uint32, (n_sel,) — the cluster of each candidate row in a placed frame, in row order\n"
      "  \"obs_image\": uint32, (n_sel,) — its image\n"
      "  \"obs_feature\": uint32, (n_sel,) — its feature\n"
      "  \"obs_uv\": float64, (n_sel, 2) — their keypoints\n"
      "  \"obs_shape\": float64, (n_sel, 2, 2) — their affine shapes\n"
      "  \"n_selected\": int — n_sel\n"
      "Conventions: pixels are full-resolution in the pixel-centre convention.\n"
      "Raises: ValueError if the member or observation arrays disagree in length or shape, or cluster_starts is "
      "empty, decreases or closes past the rows; TypeError if an array has another dtype or number of "
      "dimensions; OverflowError if n_images is negative.");
  h::def_function(
      m, "assign_bands", &assign_bands,
      "assign_bands(radius, floor, band_edges)\n--\n\n"
      "Sort radii into half-open bands measured in units of a floor.\n\n"
      "Parameters: radius: float64 (n,), the values; floor: the unit; band_edges: float64 (B + 1,), "
      "decreasing, band k holding edge k + 1 <= radius / floor < edge k (an infinite first edge leaves the top "
      "band open).\n"
      "Returns: int64 (n,) — the band of each radius; -1 for a radius in no band, a NaN quotient, and every "
      "radius when fewer than two edges are given.\n"
      "Raises: TypeError if an array is not float64 with one dimension.");
}

}  // namespace orvane_py::analysis::source_clusters
