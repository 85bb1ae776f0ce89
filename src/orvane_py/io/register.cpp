#include "orvane_py/io/register.hpp"

namespace orvane_py::io {

void register_submodule(pybind11::module_& m) { (void)m; }

}  // namespace orvane_py::io
