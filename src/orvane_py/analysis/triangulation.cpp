// triangulate_batch: the least-squares point of every CSR track of world rays, with its diagnostics.

#include "orvane_py/analysis/triangulation.hpp"

#include <fmt/format.h>

#include "orvane_core/reconstruction/triangulation/bundle_triangulation.hpp"
#include "orvane_py/analysis/csr_offsets.hpp"
#include "orvane_py/helpers/bind.hpp"

namespace orvane_py::analysis {

namespace py = pybind11;
namespace h = orvane_py::helpers;
namespace tri = orvane_core::reconstruction::triangulation;

// Reads the column count from shape(1), so the array must already be two-dimensional;
// triangulate_batch asks array_arg for that before calling. An (N, 2) array is refused here, while
// a (0, 3) array passes and gives an empty vector.
std::vector<Vec3> vec3_rows(const char* name, const py::array& a) {
  if (a.shape(1) != 3)
    h::raise_value_error(fmt::format("{} must have shape (N, 3), got (N, {})", name, a.shape(1)));
  h::ArrayElements<double> e(a);
  std::vector<Vec3> rows(static_cast<std::size_t>(a.shape(0)));
  // Copies all rows in one block, 5 rows being 5 * 24 = 120 bytes. The empty case is skipped
  // because an empty vector's data() may be null, which memcpy must not be given even for zero
  // bytes.
  if (!rows.empty()) std::memcpy(rows.data(), e.span().data(), rows.size() * sizeof(Vec3));
  return rows;
}

namespace {

// The block copy in vec3_rows relies on this: any padding in Vec3 would shift each row after the
// first.
static_assert(sizeof(Vec3) == 3 * sizeof(double));

py::object triangulate_batch(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("triangulate_batch()", {h::req("dirs"), h::req("centers"), h::req("offsets")}, args,
                        kwargs);
  const py::array dirs = h::array_arg<double>(a, 0, 2);
  const py::array centers = h::array_arg<double>(a, 1, 2);
  const py::array offsets = h::array_arg<std::int64_t>(a, 2, 1);
  // Checked before the rows are copied, so that d.size() below can stand for the ray count of both
  // arrays when the offsets are read.
  if (dirs.shape(0) != centers.shape(0)) h::raise_value_error("dirs and centers must have the same length");
  const std::vector<Vec3> d = vec3_rows("dirs", dirs);
  const std::vector<Vec3> c = vec3_rows("centers", centers);
  const std::vector<std::size_t> bounds = csr_offsets(offsets, d.size());

  const std::vector<tri::Triangulation> tracks = tri::triangulate_batch(d, c, bounds);
  const std::size_t m = tracks.size();
  std::vector<Vec3> points(m), eigenvalues(m);
  // Both arrays start uninitialised; the loop below fills each of their m slots.
  py::array_t<double> condition(static_cast<py::ssize_t>(m));
  py::array_t<bool> in_front(static_cast<py::ssize_t>(m));
  for (std::size_t t = 0; t < m; ++t) {
    points[t] = tracks[t].point;
    eigenvalues[t] = tracks[t].eigenvalues;
    condition.mutable_data()[t] = tracks[t].condition_number;
    in_front.mutable_data()[t] = tracks[t].in_front_of_all_cameras;
  }
  py::dict out;
  // The template arguments are spelled out because a vector does not deduce to a span parameter.
  // With no track there is no first row to measure, so this gives shape (0, 0), while
  // condition_number keeps shape (0,).
  out["points"] = rows_to_array<double, Vec3>(points);
  out["eigenvalues"] = rows_to_array<double, Vec3>(eigenvalues);
  out["condition_number"] = condition;
  out["in_front_of_all_cameras"] = in_front;
  return out;
}

}  // namespace

void add_triangulate_batch(py::module_& m) {
  h::def_function(
      m, "triangulate_batch", &triangulate_batch,
      h::doc({R"doc(triangulate_batch(dirs, centers, offsets)
--

Least-squares point of every track of world rays.

Parameters: )doc", h::docs::kRayTracks, R"doc(.
Returns: dict with keys, in order:
  "points": float64, (M, 3) — each track's least-squares point; shape (0, 0) with no track
  "eigenvalues": float64, (M, 3) — shape (0, 0) with no track; the eigenvalues of A = sum(I - d d^T) over the track's rays, ascending
  "condition_number": float64, (M,) — largest over smallest eigenvalue, inf when the smallest is 0
  "in_front_of_all_cameras": bool, (M,) — the point lies ahead along every ray of its track
Raises: )doc", h::docs::kRayTracksRaises, "."}));
}

}  // namespace orvane_py::analysis
