/*
 * Draws evenly spread unit vectors for Python, and holds two argument checks that the tile rig
 * constructor uses as well. A call binds its arguments, lays the ones it was passed over the
 * defaults in SphereRelaxParams, estimates the memory and then runs the relaxation where Ctrl-C
 * can stop it. The estimate comes first because the neighbour lists grow with the square of the
 * cutoff, so a large cutoff can exhaust memory even for a moderate n.
 */
#include "orvane_core/spatial/sphere_points.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/conversions.hpp"
#include "orvane_py/helpers/interruptible.hpp"
#include "orvane_py/helpers/result_size.hpp"
#include "orvane_py/spherical/tile_rig.hpp"

namespace orvane_py::spherical {

namespace h = orvane_py::helpers;
namespace py = pybind11;
namespace sp = orvane_core::spatial::sphere_points;

// Narrows to float before testing, so the limits apply to the value the relaxation gets. The
// message takes the argument's name from a, so it reads step_size or relax_step_size depending on
// the caller.
float relax_step_size_arg(const h::BoundArgs& a, std::size_t i) {
  const auto step = static_cast<float>(h::f64_arg(a, i));
  // Past 1e18 spacings the moved point's squared norm overflows single precision and its direction is lost.
  if (!std::isfinite(step) || !(step >= 0.0f) || step > 1e18f)
    h::raise_value_error(fmt::format("{} must be finite and within [0, 1e18]", a.name(i)));
  return step;
}

// bytes_per_point is what the caller stores for each point beyond the relaxation's own data.
void check_sphere_point_storage(const char* argument, std::uint64_t n, float cutoff_multiplier,
                                std::uint64_t bytes_per_point) {
  // Every pass lists each point's neighbours within the cutoff: about π·c² of them when the points are
  // spread evenly, all n at the most; four bytes each.
  const double c = cutoff_multiplier;
  // With the default cutoff 5, π·25 = 78.5 rounds up to 79 and the extra one makes 80 neighbours,
  // or n if that is smaller. A cutoff that is zero, negative or NaN fails the comparison and
  // counts one.
  const long double listed =
      c > 0.0 ? std::min<long double>(static_cast<long double>(n), std::ceil(std::numbers::pi * c * c) + 1.0L) : 1.0L;
  // The point, its relaxed copy, the tree's copy with its share of the nodes and the neighbour offsets.
  constexpr long double kPointBytes = 64.0L;
  // At 80 neighbours and no extra bytes a point costs 64 + 320 = 384 bytes, so a million points
  // need 384 MB. Long double keeps the product from wrapping for a huge n.
  const long double bytes =
      static_cast<long double>(n) * (kPointBytes + static_cast<long double>(bytes_per_point) + 4.0L * listed);
  h::check_memory(fmt::format("{} = {}", argument, n), bytes, "point and neighbour storage");
}

void add_sphere_points_function(py::module_& m) {
  h::def_function(m, "evenly_distributed_sphere_points", [](py::args args, py::kwargs kwargs) -> py::object {
    auto a = h::bind_args("evenly_distributed_sphere_points()",
                          {h::req("n"), h::opt("iterations"), h::opt("step_size"), h::opt("cutoff_multiplier"),
                           h::opt("seed")},
                          args, kwargs);
    const std::uint64_t n = h::convert_arg(a, 0, h::to_u64);
    sp::SphereRelaxParams params;
    if (a.present(1)) params.iterations = h::u32_arg(a, 1);
    if (a.present(2)) params.step_size = relax_step_size_arg(a, 2);
    if (a.present(3)) params.cutoff_multiplier = static_cast<float>(h::f64_arg(a, 3));
    // The seed defaults to None, so it is tested with given where the others use present; without
    // one the params keep their own default.
    if (a.given(4)) params.seed = h::convert_arg(a, 4, h::to_u64);
    check_sphere_point_storage("n", n, params.cutoff_multiplier, 0);
    auto points = h::interruptible([&](const orvane_progress::Progress& progress) {
      return sp::evenly_distributed_sphere_points(n, params, progress);
    });
    // Only a pending signal cancels, and interruptible raised it.
    if (!points) h::raise(PyExc_RuntimeError, points.error().message());
    return h::adopt_vector(std::move(*points), {static_cast<std::size_t>(n), 3});
  }, R"doc(evenly_distributed_sphere_points(n, iterations=50, step_size=0.05, cutoff_multiplier=5.0, seed=None)
--

n unit vectors spread evenly over the sphere: a random draw relaxed by inverse-square repulsion.

Parameters: n: number of points, a non-negative int; iterations (default 50): relaxation passes; step_size
(default 0.05): step per pass as a fraction of the spacing √(4π/n); cutoff_multiplier (default 5.0): the
neighbour radius in spacings; seed (default None): an unsigned 64-bit seed, None for a draw that differs from
call to call.
Returns: float32 array (n, 3) of unit vectors.
Raises: ValueError "step_size must be finite and within [0, 1e18]"; MemoryError "n = <n> needs <b> bytes of
point and neighbour storage, more than this machine's memory holds" before anything is allocated;
KeyboardInterrupt when Ctrl-C stops the relaxation; TypeError naming the argument for a value of the wrong
type; OverflowError naming it for a negative or too large int.)doc");
}

}  // namespace orvane_py::spherical
