/*
 * Fills the geometry submodule by handing the same module object to one registration function per
 * group, so a new binding becomes visible in Python only once its call is added here.
 */
#include "orvane_py/geometry/register.hpp"

#include "orvane_py/geometry/estimate_intrinsics_binding.hpp"
#include "orvane_py/geometry/focal_vote_binding.hpp"
#include "orvane_py/geometry/py_types.hpp"

namespace orvane_py::geometry {

// The value classes go in first: pybind11 can cast a C++ value to Python only once its class is
// registered, and this order ensures that before a function returning one can be called.
void register_submodule(pybind11::module_& m) {
  add_camera_intrinsics_class(m);
  add_rigid_transform_class(m);
  add_rot_quaternion_class(m);
  add_se3_transform_class(m);
  register_convention(m);
  register_affine_factorization(m);
  register_absolute_pose(m);
  register_epipolar_estimation(m);
  register_homography_estimation(m);
  register_focal_vote(m);
  register_estimate_intrinsics(m);
  register_reprojection(m);
  register_pose_refine(m);
  register_resect_translation(m);
  register_rotation_init(m);
  register_bundle_adjust(m);
  register_baseline_directions(m);
  register_reconstruction_growth(m);
  register_pose_verification(m);
  register_relative_pose(m);
  register_resect_images(m);
  register_translation_averaging(m);
}

}  // namespace orvane_py::geometry
