#pragma once

#include "orvane_py/helpers/pybind.hpp"

#include "orvane_core/spherical/tile_rig.hpp"
#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/borrow.hpp"

namespace orvane_py::spherical {

// orvane.spherical.SphericalTileRig: one core rig and its borrow flag.
struct PySphericalTileRig {
  orvane_core::spherical::tile_rig::SphericalTileRig value;
  helpers::BorrowFlag borrow;
};

// The relaxation step of argument i as a float, ValueError "<name> must be finite and within [0, 1e18]"
// otherwise.
float relax_step_size_arg(const helpers::BoundArgs& a, std::size_t i);

// MemoryError naming `argument` when relaxing n points (with `bytes_per_point` more of the caller's own
// per point) would pass this machine's memory.
void check_sphere_point_storage(const char* argument, std::uint64_t n, float cutoff_multiplier,
                                std::uint64_t bytes_per_point);

void add_sphere_points_function(pybind11::module_& m);
void add_tile_rig_class(pybind11::module_& m);
void add_tile_source_stack_class(pybind11::module_& m);

}  // namespace orvane_py::spherical
