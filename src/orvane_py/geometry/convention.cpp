#include <string_view>

#include <fmt/format.h>

#include "orvane_core_base/geometry/primitives/convention.hpp"
#include "orvane_py/geometry/py_types.hpp"
#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/bind.hpp"

namespace orvane_py::geometry {

namespace h = orvane_py::helpers;
namespace core = orvane_core_base::geometry;

namespace {

using PoseMap = core::RigidTransform (*)(const core::RotQuaternion&, const Vec3&);
using VectorMap = Vec3 (*)(const Vec3&);

py::ssize_t check_rows(const char* name, const py::array& a, py::ssize_t columns) {
  if (a.shape(1) != columns)
    h::raise_value_error(fmt::format("{} must have shape (N, {}), got (N, {})", name, columns, a.shape(1)));
  return a.shape(0);
}

py::object map_poses(const char* display, PoseMap map, const py::args& args, const py::kwargs& kwargs) {
  auto a = h::bind_args(display, {h::req("quats_wxyz"), h::req("translations_xyz")}, args, kwargs);
  const py::array q = h::array_arg<double>(a, 0, 2);
  const py::array t = h::array_arg<double>(a, 1, 2);
  const py::ssize_t n = check_rows("quats_wxyz", q, 4);
  const py::ssize_t m = check_rows("translations_xyz", t, 3);
  if (n != m) h::raise_value_error(fmt::format("quats_wxyz has {} rows but translations_xyz has {}", n, m));
  h::ArrayElements<double> qe(q), te(t);
  py::array_t<double> q_out({n, py::ssize_t{4}});
  py::array_t<double> t_out({n, py::ssize_t{3}});
  double* qo = q_out.mutable_data();
  double* to = t_out.mutable_data();
  for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
    const auto rot = core::RotQuaternion::from_wxyz_array({qe[4 * i], qe[4 * i + 1], qe[4 * i + 2], qe[4 * i + 3]});
    const core::RigidTransform r = map(rot, {te[3 * i], te[3 * i + 1], te[3 * i + 2]});
    const auto wxyz = r.rotation.to_wxyz_array();
    for (std::size_t k = 0; k < 4; ++k) qo[4 * i + k] = wxyz[k];
    for (std::size_t k = 0; k < 3; ++k) to[3 * i + k] = r.translation[k];
  }
  return py::make_tuple(q_out, t_out);
}

py::object map_vectors(const char* display, VectorMap map, const py::args& args, const py::kwargs& kwargs) {
  auto a = h::bind_args(display, {h::req("vectors_xyz")}, args, kwargs);
  const py::array v = h::array_arg<double>(a, 0, 2);
  const py::ssize_t n = check_rows("vectors_xyz", v, 3);
  h::ArrayElements<double> e(v);
  py::array_t<double> out({n, py::ssize_t{3}});
  double* o = out.mutable_data();
  for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
    const Vec3 r = map(Vec3{e[3 * i], e[3 * i + 1], e[3 * i + 2]});
    for (std::size_t k = 0; k < 3; ++k) o[3 * i + k] = r[k];
  }
  return out;
}

VectorMap vector_map(Vec3 (*f)(const Vec3&)) { return f; }

// The arrays, conventions and refusals every pose mapping shares.
constexpr std::string_view kPoseArraysDoc = R"doc(Parameters: quats_wxyz: float64 (N, 4), one quaternion (w, x, y, z) per row; translations_xyz: float64 (N,
3), one translation per row.
Returns: tuple (quaternions, translations): new float64 arrays (N, 4) and (N, 3); a zero or non-finite
row gives a NaN row.
Conventions: S = diag(1, -1, -1) flips a camera frame between COLMAP's (looking along +Z) and the canonical one
(looking along −Z); W, (x, y, z) -> (x, z, -y), rotates the world from COLMAP's frame to the canonical one;
poses are world-to-camera (a camera point is R·X + t) with quaternions in (w, x, y, z) order.
Raises: ValueError "quats_wxyz must have shape (N, 4), got (N, <w>)", "translations_xyz must have shape
(N, 3), got (N, <w>)" or "quats_wxyz has <n> rows but translations_xyz has <m>"; TypeError naming the
argument for an array that is not float64 with two dimensions.)doc";

}  // namespace

void register_convention(py::module_& m) {
  h::def_function(m, "poses_colmap_to_canonical", [](py::args args, py::kwargs kwargs) {
    return map_poses("poses_colmap_to_canonical()", &core::pose_colmap_to_canonical, args, kwargs);
  }, h::doc({R"doc(poses_colmap_to_canonical(quats_wxyz, translations_xyz)
--

COLMAP-convention world-to-camera poses to the canonical convention: R' = S·R·W^T, t' = S·t.

The points go with world_rotate_w, a rig's sensor poses with relative_poses_conjugate_s.

)doc", kPoseArraysDoc}));
  h::def_function(m, "poses_canonical_to_colmap", [](py::args args, py::kwargs kwargs) {
    return map_poses("poses_canonical_to_colmap()", &core::pose_canonical_to_colmap, args, kwargs);
  }, h::doc({R"doc(poses_canonical_to_colmap(quats_wxyz, translations_xyz)
--

Canonical world-to-camera poses to the COLMAP convention: R' = S·R·W, t' = S·t.

The inverse of poses_colmap_to_canonical; the points go with world_rotate_w_inverse.

)doc", kPoseArraysDoc}));
  h::def_function(m, "relative_poses_conjugate_s", [](py::args args, py::kwargs kwargs) {
    return map_poses("relative_poses_conjugate_s()", &core::relative_pose_conjugate_s, args, kwargs);
  }, h::doc({R"doc(relative_poses_conjugate_s(quats_wxyz, translations_xyz)
--

Relative poses conjugated by the camera flip S = diag(1, -1, -1): R' = S·R·S, t' = S·t (its own inverse).

For poses between two camera frames (second camera from first, sensor from rig), in either direction
between COLMAP's convention and the canonical one.

)doc", kPoseArraysDoc}));
  h::def_function(m, "flip_camera_poses_s", [](py::args args, py::kwargs kwargs) {
    return map_poses("flip_camera_poses_s()", &core::flip_camera_pose_s, args, kwargs);
  }, h::doc({R"doc(flip_camera_poses_s(quats_wxyz, translations_xyz)
--

World-to-camera poses with only the camera frame flipped: R' = S·R, t' = S·t (its own inverse).

Hands canonical poses to tools whose cameras look along +Z and takes them back, leaving the world frame
as it is.

)doc", kPoseArraysDoc}));
  h::def_function(m, "world_rotate_w", [](py::args args, py::kwargs kwargs) {
    return map_vectors("world_rotate_w()", vector_map(&core::world_rotate_w), args, kwargs);
  }, h::doc({R"doc(world_rotate_w(vectors_xyz)
--

World vectors rotated by W: (x, y, z) -> (x, z, -y).

The world part of poses_colmap_to_canonical, for vectors imported from COLMAP.

Parameters: vectors_xyz: float64 (N, 3), world points, directions, normals or patch half-vectors (for
homogeneous points rotate the xyz columns and keep w).
Returns: float64 array (N, 3).
Raises: ValueError "vectors_xyz must have shape (N, 3), got (N, <w>)"; TypeError naming vectors_xyz for an
array that is not float64 with two dimensions.)doc"}));
  h::def_function(m, "world_rotate_w_inverse", [](py::args args, py::kwargs kwargs) {
    return map_vectors("world_rotate_w_inverse()", vector_map(&core::world_rotate_w_inverse), args, kwargs);
  }, h::doc({R"doc(world_rotate_w_inverse(vectors_xyz)
--

World vectors rotated by W^T: (x, y, z) -> (x, -z, y).

The world part of poses_canonical_to_colmap, for vectors exported to COLMAP.

Parameters: vectors_xyz: float64 (N, 3), world points, directions, normals or patch half-vectors (for
homogeneous points rotate the xyz columns and keep w).
Returns: float64 array (N, 3).
Raises: ValueError "vectors_xyz must have shape (N, 3), got (N, <w>)"; TypeError naming vectors_xyz for an
array that is not float64 with two dimensions.)doc"}));
}

}  // namespace orvane_py::geometry
