#include "orvane_py/geometry/register.hpp"

namespace orvane_py::geometry {

void register_submodule(pybind11::module_& m) { (void)m; }

}  // namespace orvane_py::geometry
