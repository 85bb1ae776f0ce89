#include "orvane_py/sift/register.hpp"

namespace orvane_py::sift::extract {

void register_submodule(pybind11::module_& m) { (void)m; }

}  // namespace orvane_py::sift::extract
