/*
 * Binds the per-edge baseline direction solver to Python. The binding validates two parallel ray
 * arrays and the offsets that cut them into edges, runs the solver so that Ctrl-C can stop it, and
 * spreads the optional per-edge results over parallel columns. Those columns start out filled with
 * the values for an unsolved edge, so only solved edges write to them. Offsets must be fully
 * checked before the solve, because the solver and the later row counts both index by them.
 */
#include "orvane_core/geometry/baseline_direction/baseline_direction.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "orvane_py/geometry/estimator_results.hpp"
#include "orvane_py/geometry/py_types.hpp"
#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/conversions.hpp"
#include "orvane_py/helpers/interruptible.hpp"

namespace orvane_py::geometry {

namespace h = orvane_py::helpers;
namespace bd = orvane_core::geometry::baseline_direction;

namespace {

// Takes six required arguments and returns a dict of columns with one entry per edge. Arguments
// are extracted first and cross-checked afterwards, so a type error in a late argument is raised
// before a shape error in an early one.
py::object baseline_directions(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("baseline_directions()",
                        {h::req("rays_i"), h::req("rays_j"), h::req("offsets"), h::req("tol_rad"),
                         h::req("rounds"), h::req("keep_fraction")},
                        args, kwargs);
  const py::array ri = h::array_arg<double>(a, 0, 2);
  const py::array rj = h::array_arg<double>(a, 1, 2);
  const py::array off = h::array_arg<std::int64_t>(a, 2, 1);
  // The three options go to the solver as given; only their types are enforced here.
  bd::BaselineDirectionOptions o;
  o.tol_rad = h::f64_arg(a, 3);
  o.rounds = static_cast<std::size_t>(h::convert_arg(a, 4, h::to_u64));
  o.keep_fraction = h::f64_arg(a, 5);

  // The column test covers both arrays before their lengths are compared. Row k of rays_i and row
  // k of rays_j are then treated as two views of one point.
  if (ri.shape(1) != 3 || rj.shape(1) != 3)
    h::raise_value_error("rays_i and rays_j must have shape (n_row, 3)");
  if (ri.shape(0) != rj.shape(0)) h::raise_value_error("rays_i and rays_j must share the same length");
  const auto n_row = static_cast<std::uint64_t>(ri.shape(0));
  // These accessors must outlive the solve, since the solver is handed spans taken from them.
  const h::ArrayElements<double> rays_i(ri), rays_j(rj);
  // Read as signed values so that a negative offset is still visible; after conversion to
  // unsigned, -1 would be a huge row number.
  const h::ArrayElements<std::int64_t> raw(off);
  std::vector<std::uint64_t> offsets(raw.size());
  // Zero is a harmless start: the first entry can only be below it by being negative, which the
  // preceding test already refuses.
  std::int64_t previous = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const std::int64_t v = raw[i];
    if (v < 0) h::raise_value_error(fmt::format("offsets must be non-negative, got {} at index {}", v, i));
    // Equal neighbours pass and describe an edge without rows: [0, 4, 4] gives edge 1 no rows. [0,
    // 4, 3] is refused with "got 3 after 4 at index 2".
    if (v < previous)
      h::raise_value_error(
          fmt::format("offsets must be non-decreasing, got {} after {} at index {}", v, previous, i));
    offsets[i] = static_cast<std::uint64_t>(v);
    previous = v;
  }
  // Testing the last offset is enough because the sequence is non-decreasing. The emptiness test
  // guards back(), which is undefined on an empty vector. Offsets may start above 0 or end below
  // n_row; the rows outside them belong to no edge.
  if (!offsets.empty() && offsets.back() > n_row)
    h::raise_value_error(
        fmt::format("offsets[-1] = {} exceeds the number of rows {}", offsets.back(), n_row));

  // The lambda captures by reference and uses only C++ data and raw spans. Keep Python calls out
  // of it, since the solve is meant to run without the interpreter lock.
  const auto solved = h::interruptible([&](const orvane_progress::Progress& progress) {
    return bd::baseline_directions(rays_i.span(), rays_j.span(), offsets, o, progress);
  });
  // Only a pending signal cancels, and interruptible raised it.
  if (!solved) h::raise(PyExc_RuntimeError, solved.error().message());
  // A reference into solved, which therefore has to stay in scope until the columns are filled.
  const bd::BaselineDirections& edges = *solved;

  // Taken from the result and not as offsets.size() - 1, which would wrap around for empty
  // offsets.
  const std::size_t n_edge = edges.size();
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  std::vector<std::uint8_t> stated(n_edge, 0);
  // NaN marks a value that was not determined, so an edge skipped below needs no further handling.
  // direction is flat, with three numbers per edge.
  std::vector<double> direction(3 * n_edge, kNaN), condition(n_edge, kNaN), p_med(n_edge, kNaN),
      p_max(n_edge, kNaN), cheiral(n_edge, kNaN), residual(n_edge, kNaN);
  std::vector<std::int64_t> n_rows(n_edge), n_used(n_edge, 0);
  for (std::size_t e = 0; e < n_edge; ++e) {
    // Set before the skip so that an unsolved edge still reports its size. With offsets [0, 2, 7],
    // edge 0 has 2 rows, too few for a direction: it keeps n_rows 2, n_used 0 and NaN elsewhere.
    n_rows[e] = static_cast<std::int64_t>(offsets[e + 1] - offsets[e]);
    if (!edges[e]) continue;
    const bd::BaselineDirection& b = *edges[e];
    stated[e] = 1;
    // Edge 2's third component goes to 3*2 + 2 = 8, matching the (n_edge, 3) shape given to the
    // array below.
    for (std::size_t k = 0; k < 3; ++k) direction[3 * e + k] = b.direction[k];
    n_rows[e] = static_cast<std::int64_t>(b.n_rows);
    n_used[e] = static_cast<std::int64_t>(b.n_used);
    condition[e] = b.condition;
    p_med[e] = b.parallax_median_deg;
    p_max[e] = b.parallax_max_deg;
    cheiral[e] = b.cheiral_fraction;
    residual[e] = b.residual_median_rad;
  }
  py::dict out;
  // Python dicts keep insertion order, and the docstring promises this key order, so new keys need
  // a matching place there.
  out["stated"] = bool_array(stated);
  out["direction"] = h::f64_array(direction, {static_cast<py::ssize_t>(n_edge), 3});
  // The integer vectors are handed over by move and must not be read after this point.
  out["n_rows"] = h::adopt_column(std::move(n_rows));
  out["n_used"] = h::adopt_column(std::move(n_used));
  out["condition"] = f64_vector(condition);
  out["parallax_median_deg"] = f64_vector(p_med);
  out["parallax_max_deg"] = f64_vector(p_max);
  out["cheiral_fraction"] = f64_vector(cheiral);
  out["residual_median_rad"] = f64_vector(residual);
  return out;
}

}  // namespace

// Every argument is required, so the signature in the docstring shows no defaults. The shared
// kArgRaises text completes the list of errors.
void register_baseline_directions(py::module_& m) {
  h::def_function(
      m, "baseline_directions", &baseline_directions,
      h::doc({R"doc(baseline_directions(rays_i, rays_j, offsets, tol_rad, rounds, keep_fraction)
--

Unit baseline direction (first centre to second) of every edge of a view graph with known rotations, from the coplanarity of each row's two world rays.

Edge e owns rows offsets[e] up to offsets[e + 1]; n_edge = len(offsets) - 1 (0 for empty offsets). A
row's parallax is asin(|r_i × r_j|).

Parameters: rays_i: float64 (n_row, 3), the first image's unit world ray of each row; rays_j: float64
(n_row, 3), the second image's ray to the same point; offsets: int64 (n_edge + 1,), the edge boundaries,
non-negative and non-decreasing; tol_rad: the parallax in radians at or below which a row is dropped;
rounds: refit rounds over the retained rows; keep_fraction: the fraction of the retained rows each round
keeps, never fewer than three. tol_rad, rounds and keep_fraction are not range-checked.
Returns: dict with keys, in order:
  "stated": bool, (n_edge,) — False where fewer than three rows clear tol_rad; the float entries of such an
      edge are NaN and its n_used 0
  "direction": float64, (n_edge, 3) — the unit world direction between the centres, of its two signs the
      one that puts more rows in front of both cameras
  "n_rows": int64, (n_edge,) — the edge's row count
  "n_used": int64, (n_edge,) — rows whose parallax exceeds tol_rad
  "condition": float64, (n_edge,) — the condition measure of the direction's null-space fit
  "parallax_median_deg": float64, (n_edge,) — median parallax of the used rows, in degrees
  "parallax_max_deg": float64, (n_edge,) — largest parallax over all the edge's rows, in degrees
  "cheiral_fraction": float64, (n_edge,) — the larger of the two sign counts over their sum
  "residual_median_rad": float64, (n_edge,) — median coplanarity residual of the used rows, in radians
Raises: ValueError "rays_i and rays_j must have shape (n_row, 3)", "rays_i and rays_j must share the same
length", "offsets must be non-negative, got <v> at index <i>", "offsets must be non-decreasing, got <v>
after <p> at index <i>" or "offsets[-1] = <o> exceeds the number of rows <n>"; KeyboardInterrupt when Ctrl-C
stops the rounds; )doc", h::docs::kArgRaises, R"doc(.)doc"}));
}

}  // namespace orvane_py::geometry
