#include "orvane_py/patches/register.hpp"

namespace orvane_py::patches {

void register_submodule(pybind11::module_& m) { (void)m; }

}  // namespace orvane_py::patches
