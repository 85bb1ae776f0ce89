#include "orvane_py/reconstruction/register.hpp"

namespace orvane_py::reconstruction {

void register_submodule(pybind11::module_& m) { (void)m; }

}  // namespace orvane_py::reconstruction
