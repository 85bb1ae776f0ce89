#pragma once

#include "orvane_py/helpers/pybind.hpp"

#include <variant>
#include <vector>

#include "orvane_core/spherical/per_tile_source_stack.hpp"
#include "orvane_py/helpers/borrow.hpp"

namespace orvane_py::spherical {

using TileStackVariant =
    std::variant<orvane_core::spherical::per_tile_source_stack::PerSphericalTileSourceStack<std::uint8_t>,
                 orvane_core::spherical::per_tile_source_stack::PerSphericalTileSourceStack<Imath::half>,
                 orvane_core::spherical::per_tile_source_stack::PerSphericalTileSourceStack<float>>;

// orvane.spherical.PerSphericalTileSourceStack: one core stack of the storage its index names
// (0 uint8, 1 float16, 2 float32) and its borrow flag.
struct PyTileSourceStack {
  TileStackVariant value;
  helpers::BorrowFlag borrow;
};

// The (CameraIntrinsics, RotQuaternion, image) tuples of an iterable, in order, with the fixed
// TypeError sentences for an item that is no tuple or not of three elements.
std::vector<orvane_core::spherical::per_tile_source_stack::RotationOnlySource> parse_stack_sources(
    pybind11::handle sources);

}  // namespace orvane_py::spherical
