#pragma once

#include <pybind11/pybind11.h>

#include "orvane_core/spherical/tile_rig.hpp"
#include "orvane_py/helpers/borrow.hpp"

namespace orvane_py::spherical {

// orvane.spherical.SphericalTileRig: one core rig and its borrow flag.
struct PySphericalTileRig {
  orvane_core::spherical::tile_rig::SphericalTileRig value;
  helpers::BorrowFlag borrow;
};

void add_sphere_points_function(pybind11::module_& m);
void add_tile_rig_class(pybind11::module_& m);
void add_tile_source_stack_class(pybind11::module_& m);

}  // namespace orvane_py::spherical
