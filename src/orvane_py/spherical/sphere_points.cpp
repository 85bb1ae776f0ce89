#include "orvane_core/spatial/sphere_points.hpp"

#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/conversions.hpp"
#include "orvane_py/spherical/tile_rig.hpp"

namespace orvane_py::spherical {

namespace h = orvane_py::helpers;
namespace py = pybind11;
namespace sp = orvane_core::spatial::sphere_points;

void add_sphere_points_function(py::module_& m) {
  h::def_function(m, "evenly_distributed_sphere_points", [](py::args args, py::kwargs kwargs) -> py::object {
    auto a = h::bind_args("evenly_distributed_sphere_points()",
                          {h::req("n"), h::opt("iterations"), h::opt("step_size"), h::opt("cutoff_multiplier"),
                           h::opt("seed")},
                          args, kwargs);
    const std::uint64_t n = h::convert_arg(a, 0, h::to_u64);
    sp::SphereRelaxParams params;
    if (a.present(1)) params.iterations = h::u32_arg(a, 1);
    if (a.present(2)) params.step_size = static_cast<float>(h::f64_arg(a, 2));
    if (a.present(3)) params.cutoff_multiplier = static_cast<float>(h::f64_arg(a, 3));
    if (a.given(4)) params.seed = h::convert_arg(a, 4, h::to_u64);
    std::vector<float> points = h::without_gil([&] { return sp::evenly_distributed_sphere_points(n, params); });
    return h::adopt_vector(std::move(points), {static_cast<std::size_t>(n), 3});
  }, R"doc(evenly_distributed_sphere_points(n, iterations=50, step_size=0.05, cutoff_multiplier=5.0, seed=None)
--

n unit vectors spread evenly over the sphere: a random draw relaxed by inverse-square repulsion.

Parameters: n: number of points, a non-negative int; iterations (default 50): relaxation passes; step_size
(default 0.05): step per pass as a fraction of the spacing √(4π/n); cutoff_multiplier (default 5.0): the
neighbour radius in spacings; seed (default None): an unsigned 64-bit seed, None for a draw that differs from
call to call.
Returns: float32 array (n, 3) of unit vectors.
Raises: TypeError naming the argument for a value of the wrong type; OverflowError naming it for a negative
or too large int.)doc");
}

}  // namespace orvane_py::spherical
