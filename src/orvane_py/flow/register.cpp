#include "orvane_py/flow/register.hpp"

namespace orvane_py::flow {

void register_submodule(pybind11::module_& m) { (void)m; }

}  // namespace orvane_py::flow
