/*
 * Forwards the submodule's registration to register_extract, which binds the SIFT functions.
 */
#include "orvane_py/sift/register.hpp"

#include "orvane_py/sift/sift_params.hpp"

namespace orvane_py::sift::extract {

void register_submodule(pybind11::module_& m) { register_extract(m); }

}  // namespace orvane_py::sift::extract
