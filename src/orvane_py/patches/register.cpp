#include "orvane_py/patches/register.hpp"

#include "orvane_py/helpers/module_helpers.hpp"
#include "orvane_py/patches/cloud.hpp"
#include "orvane_py/patches/oriented_patch.hpp"
#include "orvane_py/patches/views.hpp"

namespace orvane_py::patches {

void register_submodule(pybind11::module_& m) {
  add_oriented_patch_class(m);
  add_patch_cloud_class(m);
  add_camera_views_class(m);
  add_image_pyramid_set_class(m);
  // The photometric RANSAC result class, its two functions, candidate-track spawning and the two
  // self-similarity functions come here, in that order.
  helpers::add_member(m, "DEFAULT_MAX_MEMBER_ZNCC_SELF_SIMILARITY_RADIUS", pybind11::float_(2.5));
}

}  // namespace orvane_py::patches
