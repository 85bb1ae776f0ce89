#include "orvane_py/patches/oriented_patch.hpp"

#include <fmt/format.h>

#include <array>

#include "orvane_py/geometry/py_types.hpp"
#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/bind.hpp"

namespace orvane_py::patches {

namespace h = orvane_py::helpers;
using orvane_core::patch::cloud::AffineShape;
using orvane_core::patch::cloud::OrientedPatch;
using orvane_core_base::geometry::RigidTransform;
using orvane_core_base::geometry::Vec3;
using Shared = h::BorrowFlag::Shared;

py::object wrap(const OrientedPatch& patch) { return py::cast(PyOrientedPatch{patch, {}}); }

namespace oriented_patch_local {

template <std::size_t K>
std::array<double, K> vector_arg(const h::BoundArgs& a, std::size_t i) {
  return h::with_note(a.name(i), [&] {
    const std::string message = fmt::format("{} must have exactly {} elements", a.name(i), K);
    return h::extract_f64_fixed<K>(a[i], message.c_str());
  });
}

Vec3 vec3_arg(const h::BoundArgs& a, std::size_t i) { return vector_arg<3>(a, i); }

RigidTransform pose_arg(const h::BoundArgs& a, std::size_t i) {
  return h::with_note(a.name(i), [&] {
    const auto& t = h::instance<geometry::PyRigidTransform>(a[i], "RigidTransform");
    Shared read(t.borrow);
    return t.value;
  });
}

py::list to_list(std::span<const double> v) {
  py::list out;
  for (double x : v) out.append(py::float_(x));
  return out;
}

// [[a11, a12], [a21, a22]] from a sequence of two sequences of two numbers.
AffineShape affine_shape_arg(const h::BoundArgs& a, std::size_t i) {
  return h::with_note(a.name(i), [&] {
    constexpr const char* kLength = "affine_shape must be a 2x2 sequence of sequences";
    if (PyUnicode_Check(a[i].ptr()) || !PySequence_Check(a[i].ptr())) h::raise_type_error(kLength);
    const Py_ssize_t n = PySequence_Size(a[i].ptr());
    if (n < 0) throw py::error_already_set();
    if (n != 2) h::raise_value_error(kLength);
    AffineShape shape{};
    for (Py_ssize_t r = 0; r < 2; ++r) {
      py::object row = py::reinterpret_steal<py::object>(PySequence_GetItem(a[i].ptr(), r));
      if (!row) throw py::error_already_set();
      shape[static_cast<std::size_t>(r)] = h::extract_f64_fixed<2>(row, kLength);
    }
    return shape;
  });
}

PyOrientedPatch construct(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("OrientedPatch()",
                        {h::req("center"), h::req("u_axis"), h::req("v_axis"), h::req("half_extent")}, args,
                        kwargs);
  OrientedPatch p;
  p.center = vec3_arg(a, 0);
  p.u_axis = vec3_arg(a, 1);
  p.v_axis = vec3_arg(a, 2);
  p.half_extent = vector_arg<2>(a, 3);
  p.w = 1.0;
  return PyOrientedPatch{p, {}};
}

py::object from_center_normal(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("OrientedPatch.from_center_normal()",
                        {h::req("center"), h::req("normal"), h::req("up_hint"), h::req("half_extent")}, args,
                        kwargs);
  const Vec3 center = vec3_arg(a, 0), normal = vec3_arg(a, 1), up = vec3_arg(a, 2);
  const auto half = vector_arg<2>(a, 3);
  return wrap(OrientedPatch::from_center_normal(center, normal, up, half));
}

py::object from_infinity_direction(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("OrientedPatch.from_infinity_direction()",
                        {h::req("direction"), h::req("up_hint"), h::req("half_extent")}, args, kwargs);
  const Vec3 direction = vec3_arg(a, 0), up = vec3_arg(a, 1);
  const auto half = vector_arg<2>(a, 2);
  return wrap(OrientedPatch::from_infinity_direction(direction, up, half));
}

py::object from_affine_shape_at_depth(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("OrientedPatch.from_affine_shape_at_depth()",
                        {h::req("camera"), h::req("cam_from_world"), h::req("keypoint"),
                         h::req("affine_shape"), h::req("depth")},
                        args, kwargs);
  const auto camera = h::with_note("camera", [&] {
    const auto& c = h::instance<geometry::PyCameraIntrinsics>(a[0], "CameraIntrinsics");
    Shared read(c.borrow);
    return c.value;
  });
  const RigidTransform pose = pose_arg(a, 1);
  const auto keypoint = vector_arg<2>(a, 2);
  const AffineShape shape = affine_shape_arg(a, 3);
  const double depth = h::f64_arg(a, 4);
  geometry::refuse_unusable_camera(camera);
  const auto patch = OrientedPatch::from_affine_shape_at_depth(camera, pose, keypoint, shape, depth);
  return patch ? wrap(*patch) : py::none();
}

}  // namespace oriented_patch_local

void add_oriented_patch_class(py::module_& m) {
  using namespace oriented_patch_local;
  auto cls = h::make_class<PyOrientedPatch>(
      m, "OrientedPatch",
      "OrientedPatch(center, u_axis, v_axis, half_extent)\n--\n\n"
      "A planar surface patch in world space, stored as given with w = 1.\n\n"
      "Parameters: center: 3 floats, the world position of the patch centre; u_axis: 3 floats, the first "
      "in-plane axis (kept as given, not normalised; orthonormal axes are the caller's duty); v_axis: 3 "
      "floats, the second in-plane axis, likewise; "
      "half_extent: 2 floats, the half-sizes along u_axis and v_axis in world units.\n"
      "Conventions: the patch covers center + s*half_extent[0]*u_axis + t*half_extent[1]*v_axis for s, t in "
      "[-1, 1]; the outward normal is u_axis x v_axis; a grid over it steps columns along +u_axis and rows "
      "along -v_axis.\n"
      "Raises: TypeError if a vector is not a list, tuple or 1-D float64 array of numbers; ValueError if it "
      "has the wrong length.");
  {
    py::options options;
    options.disable_function_signatures();
    cls.def(py::init([](py::args args, py::kwargs kwargs) { return construct(args, kwargs); }),
            py::doc("__init__(self, center, u_axis, v_axis, half_extent)\n--\n\n"));
  }

  auto get = [&cls](const char* name, auto f, const char* doc) { h::def_getter(cls, name, f, doc); };
  get(
      "center", [](const OrientedPatch& p) { return to_list(p.center); },
      "The centre of the patch.\n\n"
      "Returns: list of 3 floats, the world position of the centre; for a patch at infinity, its direction.");
  get(
      "u_axis", [](const OrientedPatch& p) { return to_list(p.u_axis); },
      "The first in-plane axis.\n\nReturns: list of 3 floats, the axis as stored.");
  get(
      "v_axis", [](const OrientedPatch& p) { return to_list(p.v_axis); },
      "The second in-plane axis.\n\nReturns: list of 3 floats, the axis as stored.");
  get(
      "half_extent", [](const OrientedPatch& p) { return to_list(p.half_extent); },
      "The half-sizes of the patch.\n\nReturns: list of 2 floats, the half-sizes along u_axis and v_axis in world units.");
  get(
      "normal", [](const OrientedPatch& p) { return to_list(p.normal()); },
      "The outward unit normal.\n\nReturns: list of 3 floats, the unit vector along u_axis x v_axis.");
  get(
      "w", [](const OrientedPatch& p) { return py::float_(p.w); },
      "The homogeneous weight.\n\nReturns: float, 1.0 for a finite patch and 0.0 for a patch at infinity.");

  h::def_method(
      cls, "is_front_facing",
      [](const PyOrientedPatch& self, py::args args, py::kwargs kwargs) -> py::object {
        auto a = h::bind_args("OrientedPatch.is_front_facing()", {h::req("cam_from_world")}, args, kwargs);
        const RigidTransform pose = pose_arg(a, 0);
        Shared read(self.borrow);
        return py::bool_(self.value.is_front_facing(pose));
      },
      "is_front_facing($self, cam_from_world)\n--\n\n"
      "Whether a camera sees the front face of the patch.\n\n"
      "Parameters: cam_from_world: RigidTransform, the camera's world-to-camera pose.\n"
      "Returns: bool, always True for a patch at infinity (w = 0); otherwise True exactly when the normal "
      "points towards the camera centre.\n"
      "Conventions: the pose maps world to camera (p_cam = R*p + t), so the camera centre is -R^T*t.\n"
      "Raises: TypeError if cam_from_world is not a RigidTransform.");

  h::def_static(
      cls, "from_center_normal", from_center_normal,
      "from_center_normal(center, normal, up_hint, half_extent)\n--\n\n"
      "A finite patch with an orthonormal frame about a normal.\n\n"
      "Parameters: center: 3 floats, the world position; normal: 3 floats, the outward normal (any "
      "length); up_hint: 3 floats, projected into the plane to give v_axis (a fixed axis is used when it "
      "is parallel to the normal); half_extent: 2 floats, the half-sizes in world units.\n"
      "Returns: OrientedPatch with unit axes, v_axis from up_hint and u_axis = v_axis x normal, w = 1.\n"
      "Raises: TypeError if a vector is not a sequence of numbers; ValueError if it has the wrong length.");
  h::def_static(
      cls, "from_infinity_direction", from_infinity_direction,
      "from_infinity_direction(direction, up_hint, half_extent)\n--\n\n"
      "The tangent frame of a point at infinity around its direction.\n\n"
      "Parameters: direction: 3 floats, the point's direction; up_hint: 3 floats, pins the rotation about "
      "the direction; half_extent: 2 floats, the angular half-sizes.\n"
      "Returns: OrientedPatch with w = 0, center equal to direction and outward normal along -direction "
      "(normalised).\n"
      "Raises: TypeError if a vector is not a sequence of numbers; ValueError if it has the wrong length.");
  h::def_static(
      cls, "from_affine_shape_at_depth", from_affine_shape_at_depth,
      "from_affine_shape_at_depth(camera, cam_from_world, keypoint, affine_shape, depth)\n--\n\n"
      "The fronto-parallel patch at a range whose keypoint shape is the given affine shape.\n\n"
      "Parameters: camera: CameraIntrinsics of the observing image; cam_from_world: RigidTransform, its "
      "world-to-camera pose; keypoint: 2 floats, the observation's pixel (x, y); affine_shape: 2x2 "
      "sequence [[a11, a12], [a21, a22]] whose column 0 becomes u_axis and column 1 v_axis (a shape of "
      "positive determinant has its second column negated so that the patch faces the camera); depth: "
      "float, the distance from the camera centre along the pixel's unit bearing.\n"
      "Returns: OrientedPatch (w = 1) whose half-axes are the world differences of the back-projected "
      "column tips, or None when depth is not positive and finite, the camera has no ray for a pixel, a "
      "tip's ray misses the patch plane or the frame is degenerate.\n"
      "Conventions: pixels use the pixel-centre convention of the camera model; the pose maps world to "
      "camera.\n"
      "Raises: TypeError if camera or cam_from_world has the wrong class or a vector is not a sequence of "
      "numbers; ValueError if a vector or the shape has the wrong length, or, before any work, for a camera no "
      "computation can use (\"the camera (<model>) has <parameter> = <value>; a focal length must be a finite "
      "number greater than 0\", \"...; a camera parameter must be a finite number\" or \"...; with it the "
      "camera's pixels do not map to finite rays and back\").");
}

}  // namespace orvane_py::patches
