#include "orvane_py/bench/register.hpp"

namespace orvane_py::bench {

void register_submodule(pybind11::module_& m) { (void)m; }

}  // namespace orvane_py::bench
