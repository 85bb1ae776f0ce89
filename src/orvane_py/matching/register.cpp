#include "orvane_py/matching/register.hpp"

namespace orvane_py::matching {

void register_submodule(pybind11::module_& m) { (void)m; }

}  // namespace orvane_py::matching
