#include <cmath>

#include <fmt/format.h>

#include "orvane_py/geometry/py_types.hpp"
#include "orvane_py/geometry/transform_members.hpp"
#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/numbers.hpp"

namespace orvane_py::geometry {

namespace h = orvane_py::helpers;
using orvane_core_base::geometry::RotQuaternion;
using Shared = h::BorrowFlag::Shared;

py::object wrap(const RotQuaternion& q) { return py::cast(PyRotQuaternion{q, {}}); }

std::string rot_quaternion_repr(const RotQuaternion& q) {
  return fmt::format("RotQuaternion(w={}, x={}, y={}, z={})", h::fixed6(q.w), h::fixed6(q.x), h::fixed6(q.y),
                     h::fixed6(q.z));
}

py::object vec3_to_py(const Vec3& v) { return h::f64_array(v, {3}); }

py::object mat3_to_py(const Mat3& m) {
  const std::array<double, 9> flat{m[0][0], m[0][1], m[0][2], m[1][0], m[1][1], m[1][2], m[2][0], m[2][1], m[2][2]};
  return h::f64_array(flat, {3, 3});
}

Mat3 read_mat3(const py::array& a, const char* shape_message) {
  if (a.ndim() != 2 || a.shape(0) != 3 || a.shape(1) != 3) h::raise_value_error(shape_message);
  h::ArrayElements<double> e(a);
  Mat3 m{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m[i][j] = e[static_cast<std::size_t>(3 * i + j)];
  return m;
}

py::handle dict_get(const py::dict& d, const char* key) {
  return py::handle(PyDict_GetItemString(d.ptr(), key));
}

py::handle required_key(const py::dict& d, const char* key) {
  py::handle v = dict_get(d, key);
  if (!v) h::raise_key_error(fmt::format("missing '{}' key", key));
  return v;
}

namespace {

py::object product(py::handle a, py::handle b) {
  if (!py::isinstance<PyRotQuaternion>(a) || !py::isinstance<PyRotQuaternion>(b)) return h::not_implemented();
  const auto& qa = a.cast<const PyRotQuaternion&>();
  const auto& qb = b.cast<const PyRotQuaternion&>();
  Shared ra(qa.borrow), rb(qb.borrow);
  return wrap(qa.value * qb.value);
}

bool equal(const PyRotQuaternion& a, const PyRotQuaternion& b) { return a.value == b.value; }

}  // namespace

void add_rot_quaternion_class(py::module_& m) {
  auto cls = h::make_class<PyRotQuaternion>(
      m, "RotQuaternion", "RotQuaternion(w, x, y, z)\n--\n\nRotation quaternion for 3D rotations (WXYZ order).");

  {
  py::options options;
  options.disable_function_signatures();
  cls.def(py::init([](py::args args, py::kwargs kwargs) {
    auto a = h::bind_args("RotQuaternion()", {h::req("w"), h::req("x"), h::req("y"), h::req("z")}, args, kwargs);
    std::array<double, 4> c{};
    for (std::size_t i = 0; i < 4; ++i) c[i] = h::f64_arg(a, i);
    return PyRotQuaternion{RotQuaternion(c[0], c[1], c[2], c[3]), {}};
  }), py::doc("__init__(self, w, x, y, z)\n--\n\n"));
  }

  h::def_static(cls, "identity", [](py::args args, py::kwargs kwargs) {
    h::bind_args("RotQuaternion.identity()", {}, args, kwargs);
    return wrap(RotQuaternion::identity());
  }, "identity()\n--\n\nThe identity rotation (1, 0, 0, 0).");

  h::def_static(cls, "from_wxyz_array", [](py::args args, py::kwargs kwargs) {
    auto a = h::bind_args("RotQuaternion.from_wxyz_array()", {h::req("arr")}, args, kwargs);
    const auto wxyz = h::extract_f64_fixed<4>(a[0], "expected array of length 4");
    return wrap(RotQuaternion::from_wxyz_array(wxyz));
  }, "from_wxyz_array(arr)\n--\n\nA rotation from [w, x, y, z], divided by its norm.");

  h::def_static(cls, "from_rotation_matrix", [](py::args args, py::kwargs kwargs) {
    auto a = h::bind_args("RotQuaternion.from_rotation_matrix()", {h::req("r")}, args, kwargs);
    const py::array r = h::array_arg<double>(a, 0, 2);
    return wrap(RotQuaternion::from_rotation_matrix(read_mat3(r, "expected 3x3 matrix")));
  }, "from_rotation_matrix(r)\n--\n\nThe quaternion of a 3x3 rotation matrix (not normalised).");

  h::def_static(cls, "from_axis_angle", [](py::args args, py::kwargs kwargs) {
    return from_axis_angle<RotQuaternion>("RotQuaternion.from_axis_angle()", args, kwargs);
  }, "from_axis_angle(axis, angle_rad)\n--\n\nThe right-handed rotation by angle_rad radians about axis.");

  h::def_getter(cls, "w", [](const RotQuaternion& q) { return q.w; }, "The scalar (w) component.");
  h::def_getter(cls, "x", [](const RotQuaternion& q) { return q.x; }, "The first imaginary (x) component.");
  h::def_getter(cls, "y", [](const RotQuaternion& q) { return q.y; }, "The second imaginary (y) component.");
  h::def_getter(cls, "z", [](const RotQuaternion& q) { return q.z; }, "The third imaginary (z) component.");

  h::def_nullary(cls, "to_rotation_matrix", "RotQuaternion.to_rotation_matrix()",
                 [](const RotQuaternion& q) { return mat3_to_py(q.to_rotation_matrix()); },
                 "to_rotation_matrix($self)\n--\n\nThe 3x3 rotation matrix.");

  h::def_nullary(cls, "to_wxyz_array", "RotQuaternion.to_wxyz_array()",
                 [](const RotQuaternion& q) { return py::object(h::f64_array(q.to_wxyz_array(), {4})); },
                 "to_wxyz_array($self)\n--\n\nThe components as a float64 array [w, x, y, z].");

  h::def_nullary(cls, "to_euler_angles", "RotQuaternion.to_euler_angles()", [](const RotQuaternion& q) {
    const auto e = q.to_euler_angles();
    return py::object(py::make_tuple(e.roll, e.pitch, e.yaw));
  }, "to_euler_angles($self)\n--\n\n(roll, pitch, yaw) in radians, R = Rz(yaw)·Ry(pitch)·Rx(roll).");

  h::def_nullary(cls, "angle", "RotQuaternion.angle()",
                 [](const RotQuaternion& q) { return py::object(py::float_(q.angle())); },
                 "angle($self)\n--\n\nThe rotation angle in radians, in [0, pi].");

  h::def_method(cls, "slerp", [](const PyRotQuaternion& q, py::args args, py::kwargs kwargs) {
    auto a = h::bind_args("RotQuaternion.slerp()", {h::req("other"), h::req("t")}, args, kwargs);
    const auto& other = h::with_note("other", [&]() -> const PyRotQuaternion& {
      return h::instance<PyRotQuaternion>(a[0], "RotQuaternion");
    });
    const double t = h::f64_arg(a, 1);
    Shared r(q.borrow), ro(other.borrow);
    return wrap(q.value.slerp(other.value, t));
  }, "slerp($self, other, t)\n--\n\nSpherical interpolation: self at t = 0, other at t = 1.");

  h::def_method(cls, "camera_center", [](const PyRotQuaternion& q, py::args args, py::kwargs kwargs) {
    auto a = h::bind_args("RotQuaternion.camera_center()", {h::req("translation")}, args, kwargs);
    const auto t = h::extract_f64_fixed<3>(a[0], kTranslationLength);
    Shared r(q.borrow);
    return vec3_to_py(q.value.camera_center(t));
  }, "camera_center($self, translation)\n--\n\nThe centre -R^T·t of the world-to-camera pose (self, translation).");

  h::def_nullary(cls, "conjugate", "RotQuaternion.conjugate()",
                 [](const RotQuaternion& q) { return wrap(q.conjugate()); },
                 "conjugate($self)\n--\n\n(w, -x, -y, -z).");

  h::def_nullary(cls, "inverse", "RotQuaternion.inverse()",
                 [](const RotQuaternion& q) { return wrap(q.inverse()); },
                 "inverse($self)\n--\n\nThe inverse rotation (w, -x, -y, -z).");

  {
    py::options options;
    options.disable_function_signatures();
    cls.def("__repr__", [](const PyRotQuaternion& q) {
      Shared r(q.borrow);
      return rot_quaternion_repr(q.value);
    });
    cls.def("__mul__", &product);
    cls.def("__matmul__", &product);
  }
  h::def_equality<PyRotQuaternion>(cls, &equal);
}

}  // namespace orvane_py::geometry
