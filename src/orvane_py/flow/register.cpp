/*
 * Fills the flow submodule by running the optical, compose and warp registrations in turn.
 */
#include "orvane_py/flow/register.hpp"

#include "orvane_py/flow/optical.hpp"
#include "orvane_py/flow/warp.hpp"

namespace orvane_py::flow {

void register_submodule(pybind11::module_& m) {
  optical::register_optical(m);
  optical::register_compose(m);
  warp::register_warp(m);
}

}  // namespace orvane_py::flow
