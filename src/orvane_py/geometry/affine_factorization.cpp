/*
 * Exposes the affine factorisation solver to Python as one function and two result types. A call
 * to factorize_affine unpacks its arguments, copies the observation columns into C++ vectors, runs
 * the core solver and wraps what it returns. Calling metric_upgrade on that result runs a second
 * solve and yields a pair of hypothesis objects. The getters flatten nested fixed-size arrays into
 * row-major buffers, so array shapes follow the core structs. A refused factorisation becomes a
 * ValueError, while a failed upgrade is an ordinary None.
 */
#include "orvane_core/geometry/affine_factorization/affine_factorization.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "orvane_py/geometry/estimator_results.hpp"
#include "orvane_py/geometry/py_types.hpp"
#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/conversions.hpp"
#include "orvane_py/helpers/u8_arrays.hpp"

namespace orvane_py::geometry {

namespace h = orvane_py::helpers;
namespace af = orvane_core::geometry::affine_factorization;

namespace {

// Owns the solver's result by value, with a borrow flag beside it. The getter lambdas below take
// the inner af type and not this wrapper, so unwrapping is left to the h:: registration helpers.
// Member order matters, because instances are built with positional braces.
struct PyAffineFactorization {
  af::AffineFactorization value;
  helpers::BorrowFlag borrow;
};

// Same layout as PyAffineFactorization. Each of the two hypotheses gets its own instance, so
// either can outlive the other and the factorisation it came from.
struct PyMetricHypothesis {
  af::MetricHypothesis value;
  helpers::BorrowFlag borrow;
};

// A 1-D uint32 array copied in logical order; nothing else is cast.
std::vector<std::uint32_t> u32_column(py::handle obj, const char* name) {
  // The name travels along so that a dtype or rank refusal can tell the caller which index column
  // was wrong.
  return h::copy_elements<std::uint32_t>(h::extract_u32_1d(obj, name));
}

// Conversion runs in a fixed order: obs_xy, the scalars, then the two index columns. With several
// bad arguments, that order decides which error the caller sees, so moving a line changes
// behaviour.
py::object factorize_affine(py::args args, py::kwargs kwargs) {
  // An argument's position in this list is the slot number used below: obs_clusters is a[0] and
  // trim_fraction is slot 6. Inserting a name means renumbering the slots after it.
  auto a = h::bind_args("factorize_affine()",
                        {h::req("obs_clusters"), h::req("obs_images"), h::req("obs_xy"), h::req("num_images"),
                         h::req("num_clusters"), h::opt("rounds"), h::opt("trim_fraction")},
                        args, kwargs);
  // The first 2 is the slot and the second is the required number of dimensions. The column count
  // is not covered by this call and is checked further down.
  const py::array xy = h::array_arg<double>(a, 2, 2);
  const std::uint64_t num_images = h::convert_arg(a, 3, h::to_u64);
  const std::uint64_t num_clusters = h::convert_arg(a, 4, h::to_u64);
  // These fallbacks are repeated as text in the registered signature and have to agree with it.
  // With 25 rounds, trimming begins at round 25 // 2 = 12.
  const std::uint64_t rounds = a.given(5) ? h::convert_arg(a, 5, h::to_u64) : 25;
  const double trim = a.given(6) ? h::f64_arg(a, 6) : 0.05;
  const auto clusters = u32_column(a[0], "obs_clusters");
  const auto images = u32_column(a[1], "obs_images");
  // Has to come before rows_of<2>, which treats every row as exactly two numbers.
  if (xy.shape(1) != 2)
    h::raise_value_error(fmt::format("obs_xy must have shape (K, 2), got (K, {})", xy.shape(1)));
  const auto rows = rows_of<2>(xy);
  // Equal column lengths, index ranges and the dense size bound are not tested in this function;
  // the solver reports them through its error value.
  auto result =
      af::factorize_affine(clusters, images, rows, static_cast<std::size_t>(num_images),
                           static_cast<std::size_t>(num_clusters), static_cast<std::size_t>(rounds), trim);
  // The result may be dereferenced only past this line. The solver's own message becomes the
  // ValueError text unchanged.
  if (!result) h::raise_value_error(result.error().message());
  return py::cast(PyAffineFactorization{std::move(*result), {}});
}

// Flattens n matrices of R by C into one (n, R, C) array, matrix by matrix and row by row. For 2x3
// cameras, image 1, row 1, column 2 lands at 1*6 + 1*3 + 2 = 11. An empty input gives shape (0, R,
// C).
template <std::size_t R, std::size_t C>
py::array stacked(const std::vector<std::array<std::array<double, C>, R>>& mats) {
  std::vector<double> flat;
  // The exact final size, so the inserts below never reallocate.
  flat.reserve(mats.size() * R * C);
  for (const auto& m : mats)
    for (const auto& row : m) flat.insert(flat.end(), row.begin(), row.end());
  return h::f64_array(flat, {static_cast<py::ssize_t>(mats.size()), static_cast<py::ssize_t>(R),
                             static_cast<py::ssize_t>(C)});
}

// The two-dimensional counterpart of stacked: with K = 3, the second coordinate of row 2 lands at
// 2*3 + 1 = 7.
template <std::size_t K>
py::array rows_array(const std::vector<std::array<double, K>>& rows) {
  std::vector<double> flat;
  flat.reserve(rows.size() * K);
  for (const auto& r : rows) flat.insert(flat.end(), r.begin(), r.end());
  return h::f64_array(flat, {static_cast<py::ssize_t>(rows.size()), static_cast<py::ssize_t>(K)});
}

}  // namespace

// Both classes are made first because their handles, fact and hyp, are what the getters attach to.
void register_affine_factorization(py::module_& m) {
  auto fact = h::make_class<PyAffineFactorization>(m, "AffineFactorization",
                                                   h::doc({R"doc(Result of factorize_affine: the per-image affine cameras, the per-cluster 3-D points in a shared affine frame (defined up to an invertible 3x3 gauge), and the per-observation residuals and keep mask from the final round.

It has no constructor: factorize_affine makes it. Every property builds a new array, so changing one
changes nothing here.)doc"}));
  auto hyp = h::make_class<PyMetricHypothesis>(m, "MetricHypothesis",
                                               h::doc({R"doc(One reflection hypothesis of the metric upgrade: the gauge A, and the per-image decomposition of M_i A (M_i the image's affine camera) into a rotation and a scale, with identity rotation and zero scale where the factorisation does not use the image.

It has no constructor: AffineFactorization.metric_upgrade makes it. Every property builds a new array.)doc"}));
  // R = 2 and C = 3 are deduced from the field's type, so a change to the core struct changes the
  // Python shape without touching this line.
  h::def_getter(
      fact, "cameras", [](const af::AffineFactorization& f) { return stacked(f.cameras); },
      h::doc({R"doc(The 2x3 affine camera of each image, rows x then y.

Returns: float64 array (num_images, 2, 3).)doc"}));
  h::def_getter(
      fact, "translations", [](const af::AffineFactorization& f) { return rows_array(f.translations); },
      h::doc({R"doc(The 2-D translation of each image's affine camera.

Returns: float64 array (num_images, 2).)doc"}));
  h::def_getter(
      fact, "points", [](const af::AffineFactorization& f) { return rows_array(f.points); },
      h::doc({R"doc(The 3-D point of each cluster in the shared affine frame.

Returns: float64 array (num_clusters, 3).)doc"}));
  // Row k belongs to observation k of the input, so this array, keep and obs_xy can be indexed
  // together.
  h::def_getter(
      fact, "residuals", [](const af::AffineFactorization& f) { return rows_array(f.residuals); },
      h::doc({R"doc(Each observation's residual (x, y) from the final round.

Returns: float64 array (K, 2), in the units of obs_xy.)doc"}));
  h::def_getter(
      fact, "keep", [](const af::AffineFactorization& f) { return bool_array(f.keep); },
      h::doc({R"doc(Each observation's keep flag from the final round.

Returns: bool array (K,).)doc"}));
  h::def_getter(
      fact, "used_images", [](const af::AffineFactorization& f) { return bool_array(f.used_images); },
      h::doc({R"doc(Whether each image ended with at least 4 kept observations.

Returns: bool array (num_images,).)doc"}));
  h::def_nullary(
      fact, "metric_upgrade", "AffineFactorization.metric_upgrade()",
      [](const af::AffineFactorization& f) -> py::object {
        // The upgrade reads the factorisation through a const reference and leaves it as it was.
        // Its failure carries no message here, so callers must test for None before unpacking the
        // pair.
        auto up = af::metric_upgrade(f);
        if (!up) return py::none();
        // Both halves are moved out of the local pair, which is not read again. The tuple keeps
        // the solver's order and implies no preference between the two.
        return py::make_tuple(py::cast(PyMetricHypothesis{std::move(up->first), {}}),
                              py::cast(PyMetricHypothesis{std::move(up->second), {}}));
      },
      h::doc({R"doc(metric_upgrade($self)
--

The gauge that makes the affine cameras rotation-times-scale, as both reflection hypotheses.

Returns: tuple (first, second) of MetricHypothesis in the solver's order, since the factorisation cannot
tell the reflections apart; None when no image is used, the constraint system is degenerate or Q has no
positive eigenvalue. Each call computes afresh.)doc"}));
  h::def_getter(
      hyp, "gauge", [](const af::MetricHypothesis& mh) { return mat3_to_py(mh.gauge); },
      h::doc({R"doc(The gauge A.

Returns: float64 array (3, 3).)doc"}));
  // Entry i pairs with entry i of scales. An identity alone does not prove that an image is
  // unused, since a used camera may have that rotation too.
  h::def_getter(
      hyp, "rotations", [](const af::MetricHypothesis& mh) { return stacked(mh.rotations); },
      h::doc({R"doc(Each image's rotation, the identity where the image is not used.

Returns: float64 array (num_images, 3, 3).)doc"}));
  h::def_getter(
      hyp, "scales", [](const af::MetricHypothesis& mh) { return f64_vector(mh.scales); },
      h::doc({R"doc(Each image's scale, 0 where the image is not used.

Returns: float64 array (num_images,).)doc"}));
  // The signature line followed by "--" is the form CPython parses as a built-in's text signature,
  // so it must stay first in the docstring.
  h::def_function(m, "factorize_affine", &factorize_affine,
                  h::doc({R"doc(factorize_affine(obs_clusters, obs_images, obs_xy, num_images, num_clusters, rounds=25, trim_fraction=0.05)
--

Alternating-least-squares affine factorisation with residual trimming of centred cluster observations: one affine camera per image, one point per cluster and a keep mask, as an AffineFactorization.

The result is deterministic. The factorisation is dense: num_images × num_clusters is at most 4194304.

Parameters: obs_clusters: uint32 (K,), the cluster index of each observation; obs_images: uint32 (K,), its
image index; obs_xy: float64 (K, 2), its centred position (the caller subtracts its image centre);
num_images: the images the indexes refer to; num_clusters: the clusters they refer to; rounds (default 25):
alternation rounds, trimming from round rounds // 2 on, 0 returning the initialisation; trim_fraction
(default 0.05): each trimming round keeps the observations whose residual norm is strictly below the (1 -
trim_fraction) quantile of the kept norms (linear interpolation).
Returns: AffineFactorization.
Raises: TypeError "<name> must be a 1-D uint32 array, got <dtype>" for obs_clusters or obs_images (nothing
is cast); ValueError "obs_xy must have shape (K, 2), got (K, <c>)", "obs_clusters (<a>), obs_images (<b>),
and obs_xy (<c>) must be parallel arrays", "observation cluster index <i> is out of range for <n>
clusters", "observation image index <i> is out of range for <n> images" or "num_images × num_clusters (<N>
× <C>) exceeds the dense factorization bound (4194304); ..."; )doc", h::docs::kArgRaises, R"doc(.)doc"}));
}

}  // namespace orvane_py::geometry
