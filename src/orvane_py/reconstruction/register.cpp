/*
 * Fills the module it is handed with the reconstruction bindings, one add function after another;
 * each attaches its own part to the same module object.
 */
#include "orvane_py/reconstruction/register.hpp"

#include "orvane_py/reconstruction/edited.hpp"
#include "orvane_py/reconstruction/triangulate_points.hpp"
#include "orvane_py/reconstruction/zuvo_reconstruction.hpp"

namespace orvane_py::reconstruction {

void register_submodule(pybind11::module_& m) {
  add_zuvo_reconstruction_class(m);
  add_edited_reconstruction_class(m);
  add_point_map_class(m);
  add_range_expr_class(m);
  add_triangulate_points(m);
}

}  // namespace orvane_py::reconstruction
