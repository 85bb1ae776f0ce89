#include "orvane_py/spatial/register.hpp"

namespace orvane_py::spatial {

void register_submodule(pybind11::module_& m) { (void)m; }

}  // namespace orvane_py::spatial
