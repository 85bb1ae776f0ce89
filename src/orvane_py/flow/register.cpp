#include "orvane_py/flow/register.hpp"

#include "orvane_py/flow/optical.hpp"

namespace orvane_py::flow {

void register_submodule(pybind11::module_& m) {
  optical::register_optical(m);
  optical::register_compose(m);
}

}  // namespace orvane_py::flow
