/*
 * Fills the given module with the spherical bindings: the sphere point function, then the tile
 * classes.
 */
#include "orvane_py/spherical/register.hpp"

#include "orvane_py/spherical/tile_rig.hpp"

namespace orvane_py::spherical {

void register_submodule(pybind11::module_& m) {
  add_sphere_points_function(m);
  add_tile_rig_class(m);
  add_tile_source_stack_class(m);
}

}  // namespace orvane_py::spherical
