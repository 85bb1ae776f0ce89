// build_observation_adjacency: checks every shape, length, index and the annulus bounds, derives the
// camera centres, and runs the core graph without the interpreter lock.

#include "orvane_py/analysis/observation_adjacency.hpp"

#include <fmt/format.h>
#include "orvane_py/helpers/pybind.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "orvane_core/analysis/observation_adjacency/observation_adjacency.hpp"
#include "orvane_py/analysis/camera_centres.hpp"
#include "orvane_py/analysis/flags.hpp"
#include "orvane_py/analysis/pool_rows.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/conversions.hpp"
#include "orvane_py/helpers/numbers.hpp"

namespace orvane_py::analysis::observation_adjacency {

namespace py = pybind11;
namespace h = orvane_py::helpers;
namespace oa = orvane_core::analysis::observation_adjacency;

namespace {

// "{name} has {length} entries but {other} has {count}" unless length == count.
void check_length(const char* name, py::ssize_t length, const char* other, py::ssize_t count) {
  // Both counts keep NumPy's signed size type, so shapes can be passed straight in without a cast.
  if (length != count)
    h::raise_value_error(fmt::format("{} has {} entries but {} has {}", name, length, other, count));
}

// The first value at or beyond `bound`, as the ValueError of the index scan.
void check_indexes(const char* name, std::span<const std::uint32_t> values, std::size_t bound) {
  // A position equal to the number of values means that none was out of range. For values 0, 3, 4,
  // 9 and a bound of 4 the position is 2 and the message names 4. An empty column passes.
  const std::size_t k = first_at_or_above(values, bound);
  if (k < values.size())
    h::raise_value_error(fmt::format("{} contains {}, out of range for {} entries", name, values[k], bound));
}

// Runs in a fixed order: argument types, shapes and lengths, annulus bounds, index ranges, camera
// centres, then the graph itself. The later steps rely on the earlier ones, since the flat spans
// given to the core no longer carry the shapes they came from.
py::object build_observation_adjacency(py::args args, py::kwargs kwargs) {
  auto a =
      h::bind_args("build_observation_adjacency()",
                   {h::req("keypoints_xy"), h::req("track_point_indexes"), h::req("track_image_indexes"),
                    h::req("radii_px"), h::req("point_is_at_infinity"), h::req("positions"),
                    h::req("quaternions_wxyz"), h::req("translations"), h::kw_req("b_max"), h::kw_opt("a_lo"),
                    h::kw_opt("min_shared_images"), h::kw_opt("majority"), h::kw_opt("range_tol")},
                   args, kwargs);
  // The numbers are positions in the list above, and the arrays have to match the stated element
  // types: the radii are float32, while positions and poses are float64.
  const py::array keypoints = h::array_arg<double>(a, 0, 2);
  const py::array track_point = h::array_arg<std::uint32_t>(a, 1, 1);
  const py::array track_image = h::array_arg<std::uint32_t>(a, 2, 1);
  const py::array radii = h::array_arg<float>(a, 3, 1);
  const py::array at_infinity = h::array_arg<bool>(a, 4, 1);
  const py::array positions = h::array_arg<double>(a, 5, 2);
  const py::array quaternions = h::array_arg<double>(a, 6, 2);
  const py::array translations = h::array_arg<double>(a, 7, 2);
  // Parameters that are left out keep the core's own defaults, so the values named in the
  // docstring have to follow that struct. Only b_max is always set, being required.
  oa::AdjacencyParams params;
  params.b_max = h::f64_arg(a, 8);
  if (a.present(9)) params.a_lo = h::f64_arg(a, 9);
  if (a.present(10)) params.min_shared_images = h::u32_arg(a, 10);
  if (a.present(11)) params.majority = h::f64_arg(a, 11);
  if (a.present(12)) params.range_tol = h::f64_arg(a, 12);

  // Three independent counts steer the checks: n observations from the keypoints, p points from
  // the radii and i images from the quaternions. Each other array is compared with one of them.
  const py::ssize_t n = keypoints.shape(0), p = radii.shape(0), i = quaternions.shape(0);
  if (keypoints.shape(1) != 2) h::raise_value_error("keypoints_xy must have shape (N, 2)");
  if (positions.shape(1) != 3) h::raise_value_error("positions must have shape (P, 3)");
  if (quaternions.shape(1) != 4) h::raise_value_error("quaternions_wxyz must have shape (I, 4)");
  // Rows and columns are tested together, so 5 translations for 4 quaternions give the same
  // message as a wrong width.
  if (translations.shape(0) != i || translations.shape(1) != 3)
    h::raise_value_error("translations must have shape (I, 3) matching quaternions_wxyz");
  check_length("track_point_indexes", track_point.shape(0), "keypoints_xy", n);
  check_length("track_image_indexes", track_image.shape(0), "keypoints_xy", n);
  check_length("point_is_at_infinity", at_infinity.shape(0), "radii_px", p);
  check_length("positions", positions.shape(0), "radii_px", p);
  // Written as a negated conjunction so that NaN is refused too, since every comparison with NaN
  // is false. Equal bounds pass, and so does a_lo = 0. With a_lo left out and its documented
  // default of 1.0, a b_max of 0.5 is refused.
  if (!(params.a_lo >= 0.0 && params.a_lo <= params.b_max))
    h::raise_value_error(fmt::format("expected 0 <= a_lo <= b_max, got a_lo={}, b_max={}",
                                     h::plain_number(params.a_lo), h::plain_number(params.b_max)));

  h::ArrayElements<double> kp(keypoints), x(positions), q(quaternions), t(translations);
  h::ArrayElements<std::uint32_t> tp(track_point), ti(track_image);
  h::ArrayElements<float> r(radii);
  // The flags are copied into real bools owned by this object, because the core takes a span of
  // bool. The copy is made while the lock is held and stays valid during the run without it.
  const FlagColumn inf(at_infinity);
  // Runs after the length checks, so p is the common length of radii, flags and positions, and an
  // index below it is valid in all three. The image indexes are held to the number of poses in the
  // same way.
  check_indexes("track_point_indexes", tp.span(), static_cast<std::size_t>(p));
  check_indexes("track_image_indexes", ti.span(), static_cast<std::size_t>(i));

  // Derived once per image from rotation and translation, before the lock is released. The graph
  // then works with centres and needs no poses.
  auto centres = camera_centres(q.span(), t.span(), static_cast<std::size_t>(i));
  if (!centres) h::raise_value_error(centres.error());  // not reached: the shapes were checked

  // Regrouping the coordinates into rows happens inside the lambda too, so other Python threads
  // can run during that work as well. Everything captured is C++ data or a view of it.
  auto graph = h::without_gil([&] {
    // The row objects are named locals because the core receives spans of them; they have to exist
    // until the build returns.
    const auto xy = rows_on_pool<2>(kp.span(), static_cast<std::size_t>(n));
    const auto points = rows_on_pool<3>(x.span(), static_cast<std::size_t>(p));
    // The point and image columns are both uint32 spans and would swap without a compile error, so
    // their order here needs care. The centres are dereferenced only after the check above.
    return oa::build_observation_adjacency(xy.span(), tp.span(), ti.span(), r.span(), inf.span(),
                                           points.span(), *centres, params);
  });
  // Raised after the lambda has returned, when the lock is held again. One such failure, according
  // to the docstring, is a graph with more directed edges than 32-bit offsets can index.
  if (!graph) h::raise_value_error(graph.error());
  // A dict keeps insertion order, and the docstring promises the keys in order, so these
  // assignments must stay in this sequence. Each column is moved out of the graph, which must not
  // be read afterwards.
  py::dict out;
  out["offsets"] = h::adopt_column(std::move(graph->offsets));
  out["neighbours"] = h::adopt_column(std::move(graph->neighbours));
  out["separation_med"] = h::adopt_column(std::move(graph->separation_med));
  out["separation_min"] = h::adopt_column(std::move(graph->separation_min));
  out["separation_max"] = h::adopt_column(std::move(graph->separation_max));
  out["shared_images"] = h::adopt_column(std::move(graph->shared_images));
  out["annulus_hits"] = h::adopt_column(std::move(graph->annulus_hits));
  out["range_mismatch"] = h::adopt_column(std::move(graph->range_mismatch));
  return out;
}

}  // namespace

void register_observation_adjacency(py::module_& m) {
  // The signature on the first line, closed by "--", is what Python shows for the function. The
  // bare * in it marks b_max and the options as keyword arguments, matching kw_req and kw_opt in
  // the body.
  h::def_function(m, "build_observation_adjacency", &build_observation_adjacency,
                  h::doc({R"doc(build_observation_adjacency(keypoints_xy, track_point_indexes, track_image_indexes, radii_px, point_is_at_infinity, positions, quaternions_wxyz, translations, *, b_max, a_lo=1.0, min_shared_images=2, majority=0.5, range_tol=0.05)
--

The point adjacency graph implied by how close two points' observations sit in the images seeing both.

Parameters: keypoints_xy: float64 (N, 2), pixel position of each observation; track_point_indexes: uint32
(N,), each below P; track_image_indexes: uint32 (N,), each below I; radii_px: float32 (P,), each point's
radius in pixels; point_is_at_infinity: bool (P,); positions: float64 (P, 3), world positions;
quaternions_wxyz: float64 (I, 4), world-to-camera rotations, W first, normalised before use; translations:
float64 (I, 3); b_max: outer edge of the annulus in pair radii (keyword, required); a_lo (default 1.0):
inner edge, 0 admitting coincident observations (duplicate collapse); min_shared_images (default 2): least
number of images seeing both points; majority (default 0.5): share of the shared images whose separation
must land in the annulus; range_tol (default 0.05): largest median relative range difference, infinity
disabling the range vet (aliased-pair inspection).
Returns: dict with keys, in order:
  "offsets": uint32, (P + 1,) — point p's directed edges are rows offsets[p] to offsets[p + 1] - 1, sorted
      by separation_med, then neighbour
  "neighbours": uint32, (E,) — the neighbouring point of each edge, every pair listed from both ends; two
      points are adjacent when at least min_shared_images images see both, in at least the fraction
      majority of them (and in at least one) their keypoints lie between a_lo and b_max pair radii apart
      (the pair radius is the smaller of their radii_px), and the median relative difference of their
      ranges from the shared cameras is at most range_tol; only observations of points with a radius above
      0, not at infinity, with finite keypoints take part
  "separation_med": float32, (E,) — median of the separations in the annulus, in pair radii
  "separation_min": float32, (E,) — the smallest of those separations
  "separation_max": float32, (E,) — the largest of those separations
  "shared_images": uint32, (E,) — number of images seeing both points
  "annulus_hits": uint32, (E,) — number of shared images whose separation is in the annulus
  "range_mismatch": float32, (E,) — median relative range difference over the shared images
Conventions: poses are world-to-camera, a camera centre being -R'*t; keypoints are pixel positions of one
image's pixel grid.
Raises: ValueError if a shape or length disagrees, an index is out of range, a_lo and b_max do not satisfy
0 <= a_lo <= b_max, or the graph has more directed edges than 32-bit offsets index; TypeError if an array
has another dtype or dimension count or b_max is missing; OverflowError if min_shared_images is outside
0..4294967295.)doc"}));
}

}  // namespace orvane_py::analysis::observation_adjacency
