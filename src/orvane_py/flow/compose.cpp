/*
 * Offers Python two operations on finished flow fields: chaining two of them into one, and moving
 * points through one. Both check shapes while holding the GIL, view the arrays as core flow
 * fields, compute with the GIL released, and then give the resulting storage to NumPy arrays.
 */
#include <array>
#include <span>
#include <vector>

#include "orvane_py/helpers/pybind.hpp"

#include "orvane_core/features/optical_flow/flow_field.hpp"
#include "orvane_py/flow/optical.hpp"
#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/conversions.hpp"

namespace orvane_py::flow::optical {

namespace py = pybind11;
namespace h = orvane_py::helpers;
namespace of = orvane_core::features::optical_flow;

namespace {

// Looks at the first two axes and nothing else, so both arrays must already be known to be 2-D, as
// those from array_arg with a dimension count of 2 are.
bool same_shape(const py::array& x, const py::array& y) {
  return x.shape(0) == y.shape(0) && x.shape(1) == y.shape(1);
}

py::object compose_flow(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("compose_flow()",
                        {h::req("flow_ab_u"), h::req("flow_ab_v"), h::req("flow_bc_u"), h::req("flow_bc_v")}, args,
                        kwargs);
  const py::array ab_u = h::array_arg<float>(a, 0, 2);
  const py::array ab_v = h::array_arg<float>(a, 1, 2);
  const py::array bc_u = h::array_arg<float>(a, 2, 2);
  const py::array bc_v = h::array_arg<float>(a, 3, 2);
  if (!same_shape(ab_v, ab_u) || !same_shape(bc_u, ab_u) || !same_shape(bc_v, ab_u))
    h::raise_value_error("All flow arrays must have the same shape");
  // NumPy shapes are (rows, columns) while from_slices() takes width first: arrays of shape (480,
  // 640) become from_slices(640, 480, ...). Swapping the two would misread the rows without
  // changing the element count.
  const auto height = static_cast<std::uint32_t>(ab_u.shape(0));
  const auto width = static_cast<std::uint32_t>(ab_u.shape(1));
  // The field references below view the spans of these four objects, so they must stay in scope
  // until the computation has ended.
  h::ArrayElements<float> eu(ab_u), ev(ab_v), fu(bc_u), fv(bc_v);
  const auto ab = of::FlowFieldRef::from_slices(width, height, eu.span(), ev.span());
  const auto bc = of::FlowFieldRef::from_slices(width, height, fu.span(), fv.span());
  // If a pixel has flow (2, 0) in ab, and bc sampled two pixels to its right is (1, 3), the result
  // there is (3, 3). The lambda touches no Python object, as it runs without the GIL.
  of::FlowField ac = h::without_gil([&] { return of::compose_flow_ref(ab, bc); });
  py::array u = h::adopt_vector(std::move(ac.u), {height, width});
  py::array v = h::adopt_vector(std::move(ac.v), {height, width});
  return py::make_tuple(std::move(u), std::move(v));
}

py::object advect_points(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("advect_points()", {h::req("points"), h::req("flow_u"), h::req("flow_v")}, args, kwargs);
  const py::array points = h::array_arg<float>(a, 0, 2);
  const py::array flow_u = h::array_arg<float>(a, 1, 2);
  const py::array flow_v = h::array_arg<float>(a, 2, 2);
  if (!same_shape(flow_u, flow_v)) h::raise_value_error("flow_u and flow_v must have the same shape");
  if (points.shape(1) != 2) h::raise_value_error("points must have shape (N, 2)");
  const auto height = static_cast<std::uint32_t>(flow_u.shape(0));
  const auto width = static_cast<std::uint32_t>(flow_u.shape(1));
  h::ArrayElements<float> pu(flow_u), pv(flow_v), pts(points);
  const auto field = of::FlowFieldRef::from_slices(width, height, pu.span(), pv.span());
  const std::size_t n = static_cast<std::size_t>(points.shape(0));
  // The row-major (N, 2) elements read as (x, y) pairs in place.
  static_assert(sizeof(std::array<float, 2>) == 2 * sizeof(float));
  // The length counts points, not floats: four elements 1, 2, 3, 4 of a (2, 2) array read as (1,
  // 2) and (3, 4). With padding in the pair type the cast would step wrongly, hence the assertion
  // above.
  const std::span<const std::array<float, 2>> xy(reinterpret_cast<const std::array<float, 2>*>(pts.span().data()), n);
  // The vector lives on the heap because the returned array uses its memory after this function
  // has ended.
  auto* moved = new std::vector<std::array<float, 2>>(h::without_gil([&] { return field.advect_points(xy); }));
  py::capsule owner(moved, [](void* p) { delete static_cast<std::vector<std::array<float, 2>>*>(p); });
  // Passing the capsule as base makes pybind11 share the memory instead of copying it, and the
  // vector is deleted once the last array using it is gone. The shape relies on one moved point
  // per input point.
  return py::array_t<float>({static_cast<py::ssize_t>(n), py::ssize_t{2}},
                            reinterpret_cast<const float*>(moved->data()), owner);
}

}  // namespace

// Each docstring opens with the signature, a line of two dashes and a blank line, the layout from
// which CPython reads a text signature, so nothing may be put before it.
void register_compose(py::module_& m) {
  h::def_function(m, "compose_flow", &compose_flow,
                  R"doc(compose_flow(flow_ab_u, flow_ab_v, flow_bc_u, flow_bc_v)
--

Compose two flow fields: result(x) = flow_ab(x) + flow_bc(x + flow_ab(x)).

Parameters: flow_ab_u: float32 (H, W), horizontal flow from image A to B; flow_ab_v: float32 (H, W), its
vertical flow; flow_bc_u: float32 (H, W), horizontal flow from B to C; flow_bc_v: float32 (H, W), its
vertical flow. flow_bc is sampled bilinearly between pixel centres, clamped to its edge.
Returns: tuple (flow_ac_u, flow_ac_v), float32 arrays (H, W): the flow from A to C.
Conventions: flow row y, column x holds the displacement (u to the right, v down) of the pixel whose centre
is (x + 0.5, y + 0.5).
Raises: ValueError "All flow arrays must have the same shape"; TypeError for an argument that is not a 2-D
float32 array.)doc");
  h::def_function(m, "advect_points", &advect_points,
                  R"doc(advect_points(points, flow_u, flow_v)
--

Advect 2D points through a flow field using bilinear interpolation.

Parameters: points: float32 (N, 2), (x, y) pixel positions; flow_u: float32 (H, W), horizontal flow;
flow_v: float32 (H, W), vertical flow. Each point moves by the flow sampled at itself, bilinearly between
pixel centres and clamped to the edge.
Returns: float32 array (N, 2), the moved points in input order.
Conventions: pixels are full-resolution (x, y) with the centre of the top-left pixel at (0.5, 0.5); flow
row y, column x holds the displacement of the pixel centred at (x + 0.5, y + 0.5), so a point at (0.5, 0.5)
moves by the flow stored at row 0, column 0.
Raises: ValueError "flow_u and flow_v must have the same shape" or "points must have shape (N, 2)";
TypeError for an argument that is not a 2-D float32 array.)doc");
}

}  // namespace orvane_py::flow::optical
