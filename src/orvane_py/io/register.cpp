/*
 * Fills one Python module with the bindings for the file formats by calling each area's register
 * function in turn, all on the same module object.
 */
#include "orvane_py/io/register.hpp"

#include "orvane_py/io/areas.hpp"

namespace orvane_py::io {

void register_submodule(pybind11::module_& m) {
  register_zuvo(m);
  register_image_dimensions(m);
  register_sift(m);
  register_sift_write_queue(m);
  register_matches(m);
  register_matches_file(m);
  register_csr_probe(m);
  register_camrig(m);
  register_camrig_patterns(m);
  register_colmap_binary(m);
  register_colmap_db(m);
  register_web_export(m);
}

}  // namespace orvane_py::io
