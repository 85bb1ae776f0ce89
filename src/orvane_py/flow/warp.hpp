#pragma once

// The Python classes WarpMap and ImagePyramid: a core warp map or pyramid by value plus its borrow flag.

#include "orvane_py/helpers/pybind.hpp"

#include "orvane_core/camera/image.hpp"
#include "orvane_core/camera/warp_map.hpp"
#include "orvane_py/helpers/borrow.hpp"
#include "orvane_py/helpers/image_u8.hpp"

namespace orvane_py::flow::warp {

namespace py = pybind11;

using helpers::extract_image_u8;
using helpers::image_u8_to_pyobject;

// remap_aniso writes the map's cache of decompositions, so it takes the exclusive borrow.
struct PyWarpMap {
  orvane_core::camera::warp_map::WarpMap value;
  helpers::BorrowFlag borrow;
};

struct PyImagePyramid {
  orvane_core::camera::image::ImageU8Pyramid value;
  helpers::BorrowFlag borrow;
};

// A new Python object owning the map.
py::object wrap(orvane_core::camera::warp_map::WarpMap&& map);

// WarpMap, then ImagePyramid.
void register_warp(py::module_& m);

}  // namespace orvane_py::flow::warp
