#include "orvane_py/patches/register.hpp"

#include "orvane_py/patches/spherical_consensus.hpp"

namespace orvane_py::patches {

void register_submodule(pybind11::module_& m) {
  add_ransac_photometric_output_class(m);
  add_refine_photometric_ransac(m);
  add_render_consensus_atlas(m);
}

}  // namespace orvane_py::patches
