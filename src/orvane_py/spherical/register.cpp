#include "orvane_py/spherical/register.hpp"

namespace orvane_py::spherical {

void register_submodule(pybind11::module_& m) { (void)m; }

}  // namespace orvane_py::spherical
