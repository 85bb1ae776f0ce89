/*
 * Fills one module with the matching functions by passing it to each group's own registration
 * function in turn; a new group of bindings becomes visible to Python only through a call here.
 */
#include "orvane_py/matching/register.hpp"

#include "orvane_py/matching/batch.hpp"
#include "orvane_py/matching/cluster.hpp"
#include "orvane_py/matching/covisibility/covisibility.hpp"
#include "orvane_py/matching/descriptor.hpp"
#include "orvane_py/matching/pair.hpp"
#include "orvane_py/matching/sweep.hpp"

namespace orvane_py::matching {

void register_submodule(pybind11::module_& m) {
  descriptor::register_descriptor(m);
  pair::register_pair(m);
  batch::register_batch(m);
  sweep::register_sweep(m);
  cluster::register_cluster(m);
  covisibility::register_covisibility(m);
}

}  // namespace orvane_py::matching
