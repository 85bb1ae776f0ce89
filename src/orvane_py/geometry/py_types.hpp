#pragma once

// The Python classes of orvane.geometry: each instance holds one core value by value plus its borrow
// flag. Other submodules use the wrap functions to return core values as new Python objects.

#include <array>
#include <string>

#include "orvane_py/helpers/pybind.hpp"

#include "orvane_core/camera/camera_intrinsics.hpp"
#include "orvane_core_base/geometry/primitives/rigid_transform.hpp"
#include "orvane_core_base/geometry/primitives/rot_quaternion.hpp"
#include "orvane_core_base/geometry/primitives/se3_transform.hpp"
#include "orvane_py/helpers/borrow.hpp"

namespace orvane_py::geometry {

namespace py = pybind11;
using orvane_core_base::geometry::Mat3;
using orvane_core_base::geometry::Vec3;

struct PyRotQuaternion {
  orvane_core_base::geometry::RotQuaternion value;
  helpers::BorrowFlag borrow;
};

struct PyRigidTransform {
  orvane_core_base::geometry::RigidTransform value;
  helpers::BorrowFlag borrow;
};

struct PySe3Transform {
  orvane_core_base::geometry::Se3Transform value;
  helpers::BorrowFlag borrow;
};

struct PyCameraIntrinsics {
  orvane_core::camera::intrinsics::CameraIntrinsics value;
  helpers::BorrowFlag borrow;
};

// ValueError with the camera rule's sentence ("the camera (<model>) has ...") for a camera no
// computation can use; nothing for a usable one. The array-level operations ask it before any work.
void refuse_unusable_camera(const orvane_core::camera::intrinsics::CameraIntrinsics& camera);
// The same for one of several camera arguments, which the sentence calls "camera <argument>".
void refuse_unusable_camera(const char* argument, const orvane_core::camera::intrinsics::CameraIntrinsics& camera);

// New Python objects holding a copy of the core value.
py::object wrap(const orvane_core_base::geometry::RotQuaternion& q);
py::object wrap(const orvane_core_base::geometry::RigidTransform& t);
py::object wrap(const orvane_core_base::geometry::Se3Transform& t);
py::object wrap(const orvane_core::camera::intrinsics::CameraIntrinsics& c);

// "RotQuaternion(w=…, x=…, y=…, z=…)" with six decimals.
std::string rot_quaternion_repr(const orvane_core_base::geometry::RotQuaternion& q);

// New float64 arrays: (3,) and (3, 3) row-major.
py::object vec3_to_py(const Vec3& v);
py::object mat3_to_py(const Mat3& m);
// A (3, 3) float64 array read by logical index (any layout); ValueError `shape_message` otherwise.
Mat3 read_mat3(const py::array& a, const char* shape_message);

// d[key] looked up in the dict itself (no general item access); a null handle when absent.
py::handle dict_get(const py::dict& d, const char* key);
// The same, or KeyError "missing '<key>' key".
py::handle required_key(const py::dict& d, const char* key);

// Class registrations, in the order the submodule lists them.
void add_camera_intrinsics_class(py::module_& m);
void add_rigid_transform_class(py::module_& m);
void add_rot_quaternion_class(py::module_& m);
void add_se3_transform_class(py::module_& m);
void add_camera_projection_methods(py::class_<PyCameraIntrinsics>& cls);
void add_camera_refit_method(py::class_<PyCameraIntrinsics>& cls);

// Function groups.
void register_convention(py::module_& m);
void register_reprojection(py::module_& m);
void register_absolute_pose(py::module_& m);
void register_epipolar_estimation(py::module_& m);
void register_homography_estimation(py::module_& m);
void register_pose_refine(py::module_& m);
void register_resect_translation(py::module_& m);
void register_rotation_init(py::module_& m);
void register_bundle_adjust(py::module_& m);
void register_relative_pose(py::module_& m);
void register_affine_factorization(py::module_& m);
void register_baseline_directions(py::module_& m);
void register_reconstruction_growth(py::module_& m);
void register_pose_verification(py::module_& m);
void register_resect_images(py::module_& m);
void register_translation_averaging(py::module_& m);

// Called by `Se3Transform @ b` for a b no other rule takes; the reconstruction submodule installs it to
// map its reconstruction class. Returns a null object when b is not its class.
using MatmulHook = py::object (*)(const orvane_core_base::geometry::Se3Transform& transform, py::handle b);
void set_se3_matmul_hook(MatmulHook hook);

}  // namespace orvane_py::geometry
