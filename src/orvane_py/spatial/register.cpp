/*
 * Fills the given module with the spatial bindings by calling each subject's own add function in
 * turn; nothing is bound here directly.
 */
#include "orvane_py/spatial/register.hpp"

#include "orvane_py/spatial/constellation_query.hpp"
#include "orvane_py/spatial/kdf.hpp"
#include "orvane_py/spatial/kdforest.hpp"
#include "orvane_py/spatial/kdtree.hpp"

namespace orvane_py::spatial {

void register_submodule(pybind11::module_& m) {
  add_kdtree_classes(m);
  kdforest::add_kdforest_class(m);
  kdf::register_kdf(m);
  constellation_query::add_radius_for_feature_count(m);
}

}  // namespace orvane_py::spatial
