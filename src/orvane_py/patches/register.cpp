/*
 * Fills the Python submodule with the patch classes, their methods and the free functions, in one
 * fixed sequence. The cloud class is created once and its handle is passed to the helpers that
 * attach methods to it.
 */
#include "orvane_py/patches/register.hpp"

#include "orvane_py/helpers/module_helpers.hpp"
#include "orvane_py/patches/cloud.hpp"
#include "orvane_py/patches/localize_keypoints.hpp"
#include "orvane_py/patches/member_coherence.hpp"
#include "orvane_py/patches/oriented_patch.hpp"
#include "orvane_py/patches/refine_keypoints.hpp"
#include "orvane_py/patches/refine_normals.hpp"
#include "orvane_py/patches/render_bitmaps.hpp"
#include "orvane_py/patches/select_views.hpp"
#include "orvane_py/patches/self_similarity.hpp"
#include "orvane_py/patches/spawn.hpp"
#include "orvane_py/patches/spherical_consensus.hpp"
#include "orvane_py/patches/views.hpp"

namespace orvane_py::patches {

void register_submodule(pybind11::module_& m) {
  add_oriented_patch_class(m);
  // The handle must exist before the five add_ calls that take it; each attaches one or more
  // methods to the same Python class instead of registering a new one.
  auto cloud = add_patch_cloud_class(m);
  add_select_views(cloud);
  add_member_coherence(cloud);
  add_refine_normals(cloud);
  add_render_bitmaps_method(cloud);
  add_localize_keypoints_method(cloud);
  add_refine_keypoints_method(cloud);
  add_camera_views_class(m);
  add_image_pyramid_set_class(m);
  add_ransac_photometric_output_class(m);
  add_refine_photometric_ransac(m);
  add_render_consensus_atlas(m);
  add_spawn_function(m);
  add_self_similarity_functions(m);
  helpers::add_member(m, "DEFAULT_MAX_MEMBER_ZNCC_SELF_SIMILARITY_RADIUS", pybind11::float_(2.5));
}

}  // namespace orvane_py::patches
