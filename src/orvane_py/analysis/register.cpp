#include "orvane_py/analysis/register.hpp"

#include "orvane_py/analysis/epipolar.hpp"
#include "orvane_py/analysis/keypoint_reach.hpp"
#include "orvane_py/analysis/point_or_bearing.hpp"
#include "orvane_py/analysis/triangulation.hpp"

namespace orvane_py::analysis {

// The order of these steps is the order of the module's __all__.
void register_submodule(pybind11::module_& m) {
  add_triangulate_batch(m);
  point_or_bearing::register_point_or_bearing(m);
  epipolar::add_epipolar_curves(m);
  keypoint_reach::add_keypoint_pairs_within_reach(m);
}

}  // namespace orvane_py::analysis
