// estimate_adjacency_surfel_normals: checks the graph, turns the extras dict into compressed rows, and
// runs the core fit without the interpreter lock.

#include "orvane_py/analysis/adjacency_surfel_normals.hpp"

#include <fmt/format.h>
#include "orvane_py/helpers/pybind.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "orvane_core/analysis/adjacency_surfel_normals/adjacency_surfel_normals.hpp"
#include "orvane_py/analysis/flags.hpp"
#include "orvane_py/analysis/pool_rows.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/conversions.hpp"

namespace orvane_py::analysis::adjacency_surfel_normals {

namespace py = pybind11;
namespace h = orvane_py::helpers;
namespace asn = orvane_core::analysis::adjacency_surfel_normals;

namespace {

// The rows of a (P, 3) float64 array already checked to have three columns.
std::vector<asn::Vec3> vec3_list(const py::array& a) {
  // Elements are read as one flat row-major sequence, so row k starts at 3 * k: row 2 is e[6],
  // e[7], e[8]. Any other column count would mix up the rows, which is why callers check it first.
  h::ArrayElements<double> e(a);
  std::vector<asn::Vec3> rows(static_cast<std::size_t>(a.shape(0)));
  for (std::size_t k = 0; k < rows.size(); ++k) rows[k] = {e[3 * k], e[3 * k + 1], e[3 * k + 2]};
  return rows;
}

// A (P, 3) float64 array that takes over the rows (no copy): three doubles each, with no padding.
py::array adopt_rows(std::vector<asn::Vec3>&& rows) {
  // NumPy will walk the buffer in steps of three doubles. Padding inside Vec3 would shift every
  // row after the first, so the build stops instead.
  static_assert(sizeof(asn::Vec3) == 3 * sizeof(double));
  // The vector moves to the heap so that it outlives this call. The capsule becomes the array's
  // base and deletes the vector once nothing refers to it any longer.
  auto* owned = new std::vector<asn::Vec3>(std::move(rows));
  py::capsule base(owned, [](void* q) { delete static_cast<std::vector<asn::Vec3>*>(q); });
  // front() on an empty vector is undefined, so an empty result passes a null pointer and still
  // has the shape (0, 3).
  return py::array_t<double>({static_cast<py::ssize_t>(owned->size()), static_cast<py::ssize_t>(3)},
                             owned->empty() ? nullptr : owned->front().data(), base);
}

// A dict key as a point index below `points`: an int (or anything with __index__) that is not negative.
std::size_t extras_key(py::handle key, std::size_t points) {
  // Floats and strings have no __index__ and end here with a ValueError. A bool does have one, so
  // True is accepted as point 1.
  if (!PyIndex_Check(key.ptr())) h::raise_value_error("extras keys must be non-negative point indices");
  // PyNumber_Index returns a new reference, or null with a Python error set when the key's own
  // __index__ raises. That error is passed on unchanged.
  const py::int_ index = py::reinterpret_steal<py::int_>(PyNumber_Index(key.ptr()));
  if (!index) throw py::error_already_set();
  // Must come before the conversion below, which fails with the same overflow error for negative
  // and for too large values. Testing the sign first keeps the two messages apart.
  if (PyObject_RichCompareBool(index.ptr(), py::int_(0).ptr(), Py_LT) == 1)
    h::raise_value_error("extras keys must be non-negative point indices");
  // The failure value of this call is also a valid 64-bit number, so only PyErr_Occurred tells the
  // two apart. The error has to be cleared before another one is raised.
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.ptr());
  if (PyErr_Occurred())
    PyErr_Clear();  // past 64 bits: past every point count too
  else if (value < points)
    return static_cast<std::size_t>(value);
  // Reached by keys at or above the point count and by those past 64 bits. The text is made from
  // the Python int, so even a huge key is printed in full: key 7 with 5 points reads "extras
  // contains point 7, out of range for 5 points".
  h::raise_value_error(fmt::format("extras contains point {}, out of range for {} points",
                                   std::string(py::str(py::handle(index))), points));
}

// The synthesized neighbours of the extras dict as compressed rows over `points` points, each point's
// rows in the order the dict gives them.
asn::ExtraNeighbours extras_to_csr(const py::dict& extras, std::size_t points) {
  // The dict may name points in any order, while compressed rows need them ascending, so the rows
  // are gathered per point first and joined afterwards.
  std::vector<std::vector<asn::Vec3>> lists(points);
  for (auto [key, value] : extras) {
    const std::size_t p = extras_key(key, points);
    // The order of the tests matters: ndim and dtype are read only once the value is known to be
    // an array. Nothing is converted, so a float32 array is refused. Two dimensions must be
    // certain before shape(1) is read below.
    if (!py::isinstance<py::array>(value) || py::reinterpret_borrow<py::array>(value).ndim() != 2 ||
        !py::reinterpret_borrow<py::array>(value).dtype().equal(py::dtype::of<double>()))
      h::raise_value_error(
          fmt::format("extras[{}] must be a (k, 3) float64 array of neighbour positions", p));
    const py::array rows = py::reinterpret_borrow<py::array>(value);
    if (rows.shape(1) != 3) h::raise_value_error(fmt::format("extras[{}] must have shape (k, 3)", p));
    const std::vector<asn::Vec3> copied = vec3_list(rows);
    // Appended, not assigned: two different keys can yield the same index through __index__, and
    // then both contribute rows.
    lists[p].insert(lists[p].end(), copied.begin(), copied.end());
  }
  // offsets gets one entry more than there are points, each the running total of rows. Three
  // points with 2, 0 and 1 rows give 0, 2, 2, 3, so a point without extras has two equal bounds.
  asn::ExtraNeighbours out;
  out.offsets.reserve(points + 1);
  out.offsets.push_back(0);
  for (const auto& list : lists) {
    out.positions.insert(out.positions.end(), list.begin(), list.end());
    // Checked before the cast below, which would otherwise wrap the total silently and point later
    // rows at the wrong positions.
    if (out.positions.size() > UINT32_MAX)
      h::raise_value_error("extras hold more neighbour positions than 32-bit offsets can index");
    out.offsets.push_back(static_cast<std::uint32_t>(out.positions.size()));
  }
  return out;
}

py::object estimate_adjacency_surfel_normals(py::args args, py::kwargs kwargs) {
  // The numbers passed to the accessors below are places in this list: positions is 0, extras 5,
  // det_aniso 12. Inserting or moving a name means renumbering them all.
  auto a = h::bind_args(
      "estimate_adjacency_surfel_normals()",
      {h::req("positions"), h::req("offsets"), h::req("neighbours"), h::req("view_dirs"), h::req("selected"),
       h::kw_opt("extras"), h::kw_opt("irls_iters"), h::kw_opt("tukey_c"), h::kw_opt("sigma_floor_deg"),
       h::kw_opt("n_sectors"), h::kw_opt("det_n_eff"), h::kw_opt("det_sectors"), h::kw_opt("det_aniso")},
      args, kwargs);
  const py::array positions = h::array_arg<double>(a, 0, 2);
  const py::array offsets = h::array_arg<std::uint32_t>(a, 1, 1);
  const py::array neighbours = h::array_arg<std::uint32_t>(a, 2, 1);
  const py::array view_dirs = h::array_arg<double>(a, 3, 2);
  const py::array selected = h::array_arg<bool>(a, 4, 1);
  std::optional<py::dict> extras;
  if (a.given(5)) extras = h::convert_arg(a, 5, h::to_dict);
  // An option that is left out keeps the default of the core's struct. The docstring below repeats
  // those values, so the two have to change together.
  asn::SurfelNormalParams params;
  if (a.present(6)) params.irls_iters = h::u32_arg(a, 6);
  if (a.present(7)) params.tukey_c = h::f64_arg(a, 7);
  if (a.present(8)) params.sigma_floor_deg = h::f64_arg(a, 8);
  if (a.present(9)) params.n_sectors = h::u32_arg(a, 9);
  if (a.present(10)) params.det_n_eff = h::f64_arg(a, 10);
  if (a.present(11)) params.det_sectors = h::u32_arg(a, 11);
  if (a.present(12)) params.det_aniso = h::f64_arg(a, 12);

  if (positions.shape(1) != 3) h::raise_value_error("positions must have shape (P, 3)");
  const py::ssize_t p = positions.shape(0);
  if (view_dirs.shape(0) != p || view_dirs.shape(1) != 3)
    h::raise_value_error("view_dirs must have shape (P, 3) matching positions");
  if (selected.shape(0) != p)
    h::raise_value_error(fmt::format("selected has {} entries but positions has {}", selected.shape(0), p));
  const auto points = static_cast<std::size_t>(p);
  // Declared outside the branch because the core call below reads their spans. With no points they
  // stay empty and are passed on like that.
  PoolCopy<std::uint32_t> offset_list, neighbour_list;
  // Without points the graph is not read at all.
  if (points > 0) {
    // Also guarantees at least two offsets, so reading the last entry further down is valid.
    if (offsets.shape(0) != p + 1)
      h::raise_value_error(fmt::format("offsets has {} entries but positions has {}; expected {}",
                                       offsets.shape(0), p, p + 1));
    h::ArrayElements<std::uint32_t> o(offsets), nb(neighbours);
    for (std::size_t k = 1; k < o.size(); ++k)
      if (o[k] < o[k - 1]) h::raise_value_error("offsets must be non-decreasing");
    // Together with the non-decreasing order this keeps every row inside neighbours: offsets 0, 2,
    // 5 need exactly 5 entries.
    if (o[o.size() - 1] != nb.size())
      h::raise_value_error(
          fmt::format("offsets ends at {} but neighbours has {} entries", o[o.size() - 1], nb.size()));
    // Checked on the copy the core reads, which nothing else can change.
    offset_list = copy_on_pool(o.span());
    neighbour_list = copy_on_pool(nb.span());
    // Gives the index of the first neighbour that is not below the point count, or the list's size
    // when all of them are, so a result below the size means a bad entry.
    const std::size_t bad = first_at_or_above(neighbour_list.span(), points);
    if (bad < neighbour_list.size)
      h::raise_value_error(
          fmt::format("neighbours contains {}, out of range for {} points", neighbour_list.values[bad], p));
  }
  // Converted here, while the interpreter lock is held, because it walks Python objects and may
  // raise. With zero points every key is out of range, so a dict that is not empty raises even
  // then.
  const asn::ExtraNeighbours extra = extras ? extras_to_csr(*extras, points) : asn::ExtraNeighbours{};

  h::ArrayElements<double> position_values(positions), view_values(view_dirs);
  const FlagColumn chosen(selected);

  // Nothing inside may touch a Python object or raise a Python error, since the lock is released.
  // The array views are therefore made before it, and the lambda works on their spans only.
  asn::AdjacencySurfelNormals fit = h::without_gil([&] {
    const auto x = rows_on_pool<3>(position_values.span(), points);
    const auto v = rows_on_pool<3>(view_values.span(), points);
    // The spans borrow from x and v, which have to live until the fit returns. The result owns its
    // columns, so they can be moved out afterwards.
    return asn::estimate_adjacency_surfel_normals(x.span(), v.span(), offset_list.span(),
                                                  neighbour_list.span(), chosen.span(), extra, params);
  });

  py::array_t<bool> determined(p);
  for (std::size_t k = 0; k < points; ++k) determined.mutable_data()[k] = fit.determined[k];
  py::dict out;
  // Each column is moved out, so fit must not be read for it again. The order of insertion is the
  // key order the docstring promises.
  out["normals"] = adopt_rows(std::move(fit.normals));
  out["n_eff"] = h::adopt_column(std::move(fit.n_eff));
  out["anisotropy"] = h::adopt_column(std::move(fit.anisotropy));
  out["sectors"] = h::adopt_column(std::move(fit.sectors));
  out["sigma_deg"] = h::adopt_column(std::move(fit.sigma_deg));
  out["resid_deg"] = h::adopt_column(std::move(fit.resid_deg));
  out["n_support"] = h::adopt_column(std::move(fit.n_support));
  out["determined"] = determined;
  return out;
}

}  // namespace

void register_adjacency_surfel_normals(py::module_& m) {
  // The signature line followed by -- is the form from which Python's inspect reads the signature
  // of a built-in. It is plain text, so a change to the argument list above must be repeated in
  // it.
  h::def_function(m, "estimate_adjacency_surfel_normals", &estimate_adjacency_surfel_normals,
                  h::doc({R"doc(estimate_adjacency_surfel_normals(positions, offsets, neighbours, view_dirs, selected, *, extras=None, irls_iters=3, tukey_c=4.685, sigma_floor_deg=2.0, n_sectors=8, det_n_eff=4.0, det_sectors=3, det_aniso=0.10)
--

A surfel normal at each selected point, fitted on the unit directions to its adjacency-graph neighbours.

Parameters: positions: float64 (P, 3), point positions; offsets: uint32 (P + 1,), non-decreasing CSR row
boundaries, point p's neighbours being neighbours[offsets[p]:offsets[p + 1]] (not read when P = 0);
neighbours: uint32 (E,), point indexes below P, E the last offset; view_dirs: float64 (P, 3), each point's
reference direction (typically the mean unit direction towards its cameras), giving the normal's sign and
the sector basis; selected: bool (P,), the points to fit; extras (default None): dict {point index: (k, 3)
float64 array} of synthesized neighbour positions, entering the fit as graph neighbours do (unselected
points' entries ignored); irls_iters (default 3): Tukey-biweight reweighting passes before the final solve;
tukey_c (default 4.685): the biweight's tuning constant; sigma_floor_deg (default 2.0): floor on the robust
scale in degrees; n_sectors (default 8): equal tangent sectors the angular coverage is counted in;
det_n_eff (default 4.0): the floor on n_eff of the determined verdict; det_sectors (default 3): its floor on
sectors; det_aniso (default 0.1): its floor on anisotropy. The options are keyword-only and passed on
unchecked.
Returns: dict with keys, in order:
  "normals": float64, (P, 3) — unit normal of the plane through the point, on the side of view_dirs; NaN
      for an unselected point or one with fewer than two usable neighbours
  "n_eff": float64, (P,) — effective neighbour count (sum w)^2 / sum w^2; NaN unfitted
  "anisotropy": float64, (P,) — in-plane anisotropy of the neighbour directions; NaN unfitted
  "sectors": float64, (P,) — occupied tangent sectors; NaN unfitted
  "sigma_deg": float64, (P,) — robust scale in degrees; NaN unfitted
  "resid_deg": float64, (P,) — weighted RMS residual angle of the fit in degrees; NaN unfitted
  "n_support": float64, (P,) — neighbour directions the fit used; NaN unfitted
  "determined": bool, (P,) — n_eff >= det_n_eff, sectors >= det_sectors and anisotropy >= det_aniso; False
      unfitted
Raises: ValueError if positions is not (P, 3), view_dirs not (P, 3), selected has other than P entries,
offsets has other than P + 1 entries, decreases or does not end at the length of neighbours, a neighbour is
at or beyond P, or an extras key is not a non-negative point index below P or its value not a (k, 3)
float64 array; TypeError if an array has another dtype or dimension count, extras is not a dict or None, or
an option is passed by position; OverflowError if an unsigned option is negative or above 4294967295.)doc"}));
}

}  // namespace orvane_py::analysis::adjacency_surfel_normals
