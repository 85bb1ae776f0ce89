#include "orvane_py/analysis/register.hpp"

namespace orvane_py::analysis {

void register_submodule(pybind11::module_& m) { (void)m; }

}  // namespace orvane_py::analysis
