/*
 * Exposes the core RotQuaternion to Python as a class whose instances pair a value with a borrow
 * flag. Arguments are bound and converted first, then the value is read under a shared borrow, and
 * the result goes back through wrap or an array helper as a new object. No setter is registered,
 * so a quaternion keeps its components once built. Several converters at the top also serve the
 * Se3Transform binding, so a change to their shapes or error texts shows up there too.
 */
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

// Builds a new Python object around a copy of q with a fresh borrow flag, so the result shares no
// state with the object q was read from.
py::object wrap(const RotQuaternion& q) { return py::cast(PyRotQuaternion{q, {}}); }

// Takes the bare value and no borrow, because the Se3Transform repr also calls it on a rotation
// nested in a value it has already borrowed.
std::string rot_quaternion_repr(const RotQuaternion& q) {
  return fmt::format("RotQuaternion(w={}, x={}, y={}, z={})", h::fixed6(q.w), h::fixed6(q.x), h::fixed6(q.y),
                     h::fixed6(q.z));
}

py::object vec3_to_py(const Vec3& v) { return h::f64_array(v, {3}); }

// The flat list is row by row to match the {3, 3} shape: m[1][2] sits at index 1*3 + 2 = 5.
py::object mat3_to_py(const Mat3& m) {
  const std::array<double, 9> flat{m[0][0], m[0][1], m[0][2], m[1][0], m[1][1], m[1][2], m[2][0], m[2][1], m[2][2]};
  return h::f64_array(flat, {3, 3});
}

// shape_message lets the caller choose the ValueError text. The result is a copy, so the array is
// not needed afterwards.
Mat3 read_mat3(const py::array& a, const char* shape_message) {
  // The dimension count is tested first, since asking pybind11 for shape(1) of a 1-D array throws
  // an index error instead of the intended message.
  if (a.ndim() != 2 || a.shape(0) != 3 || a.shape(1) != 3) h::raise_value_error(shape_message);
  h::ArrayElements<double> e(a);
  Mat3 m{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m[i][j] = e[static_cast<std::size_t>(3 * i + j)];
  return m;
}

// Returns a borrowed handle that is null when the key is missing. It stays valid only while
// something else, normally the dict, keeps the value alive.
py::handle dict_get(const py::dict& d, const char* key) {
  return py::handle(PyDict_GetItemString(d.ptr(), key));
}

// A missing key raises, but a key whose value is None passes, because the handle to None is not
// null. Callers must still check the type of what they get.
py::handle required_key(const py::dict& d, const char* key) {
  py::handle v = dict_get(d, key);
  if (!v) h::raise_key_error(fmt::format("missing '{}' key", key));
  return v;
}

namespace {

// Works for two quaternions and otherwise returns NotImplemented, which lets Python try the other
// operand's reflected method before it raises TypeError. The parameters are plain handles so that
// a foreign operand reaches this test at all.
py::object product(py::handle a, py::handle b) {
  if (!py::isinstance<PyRotQuaternion>(a) || !py::isinstance<PyRotQuaternion>(b)) return h::not_implemented();
  const auto& qa = a.cast<const PyRotQuaternion&>();
  const auto& qb = b.cast<const PyRotQuaternion&>();
  // Both operands stay borrowed while the product is computed. For q * q the two shared borrows
  // fall on the same flag.
  Shared ra(qa.borrow), rb(qb.borrow);
  return wrap(qa.value * qb.value);
}

// Leaves the tolerance to the value type's ==, which equal_transforms for Se3Transform uses as
// well, so both classes agree on when two rotations match.
bool equal_rotations(const PyRotQuaternion& a, const PyRotQuaternion& b) { return a.value == b.value; }

}  // namespace

void add_rot_quaternion_class(py::module_& m) {
  auto cls = h::make_class<PyRotQuaternion>(
      m, "RotQuaternion", h::doc({R"doc(RotQuaternion(w, x, y, z)
--

Rotation quaternion for 3D rotations (WXYZ order).

a * b and a @ b are the Hamilton product, whose matrix is R(a)·R(b) (b applied first); == holds within
1e-12, q and -q being equal.

Parameters: w: the scalar component, a float; x: the first imaginary component; y: the second; z: the
third. The quaternion is divided by its norm; a zero one gives NaN components.
Conventions: quaternions are in (w, x, y, z) order; as a pose's rotation it maps world to camera.
Raises: TypeError naming the parameter for a value that is not a number.)doc"}));

  {
  // The options object restores the previous setting when its scope ends, hence the extra braces.
  // Without it pybind11 would put its own args/kwargs signature above the hand-written one in the
  // docstring.
  py::options options;
  options.disable_function_signatures();
  cls.def(py::init([](py::args args, py::kwargs kwargs) {
    auto a = h::bind_args("RotQuaternion()", {h::req("w"), h::req("x"), h::req("y"), h::req("z")}, args, kwargs);
    std::array<double, 4> c{};
    // Slot i follows the order of the bound names, so c is filled as w, x, y, z and must be passed
    // to the constructor in that order. For example, (2, 0, 0, 0) ends up as (1, 0, 0, 0) after
    // the division by the norm.
    for (std::size_t i = 0; i < 4; ++i) c[i] = h::f64_arg(a, i);
    return PyRotQuaternion{RotQuaternion(c[0], c[1], c[2], c[3]), {}};
  }), py::doc(h::doc({R"doc(__init__(self, w, x, y, z)
--

The quaternion (w, x, y, z) divided by its norm.

Returns: None.)doc"})));
  }

  h::def_static(cls, "identity", [](py::args args, py::kwargs kwargs) {
    // There are no parameters to read, so the result is dropped; the call remains for its check of
    // the arguments.
    h::bind_args("RotQuaternion.identity()", {}, args, kwargs);
    return wrap(RotQuaternion::identity());
  }, h::doc({R"doc(identity()
--

The identity rotation (1, 0, 0, 0).

Returns: RotQuaternion.)doc"}));

  h::def_static(cls, "from_wxyz_array", [](py::args args, py::kwargs kwargs) {
    auto a = h::bind_args("RotQuaternion.from_wxyz_array()", {h::req("arr")}, args, kwargs);
    const auto wxyz = h::extract_f64_fixed<4>(a[0], "expected array of length 4");
    return wrap(RotQuaternion::from_wxyz_array(wxyz));
  }, h::doc({R"doc(from_wxyz_array(arr)
--

A rotation from [w, x, y, z], divided by its norm.

Parameters: arr: the components [w, x, y, z], a list, a tuple or a 1-D array of floats.
Returns: RotQuaternion.
Conventions: quaternions are in (w, x, y, z) order.
Raises: ValueError "expected array of length 4"; TypeError "expected a list, tuple, or 1D numpy array of
floats".)doc"}));

  h::def_static(cls, "from_rotation_matrix", [](py::args args, py::kwargs kwargs) {
    auto a = h::bind_args("RotQuaternion.from_rotation_matrix()", {h::req("r")}, args, kwargs);
    // This settles the dtype and the two dimensions but not their lengths: a (4, 4) float64 array
    // gets through here and is refused by read_mat3 with "expected 3x3 matrix".
    const py::array r = h::array_arg<double>(a, 0, 2);
    return wrap(RotQuaternion::from_rotation_matrix(read_mat3(r, "expected 3x3 matrix")));
  }, h::doc({R"doc(from_rotation_matrix(r)
--

The quaternion of a 3x3 rotation matrix (not normalised).

Parameters: r: float64 (3, 3), r[i, j] the matrix's row i, column j.
Returns: RotQuaternion; a matrix that is not a rotation gives a quaternion that is not of unit length.
Conventions: quaternions are in (w, x, y, z) order.
Raises: ValueError "expected 3x3 matrix"; TypeError for an array that is not float64 with two dimensions.)doc"}));

  h::def_static(cls, "from_axis_angle", [](py::args args, py::kwargs kwargs) {
    // The shared template converts the angle before the axis, so when both are bad the angle's
    // error is the one raised.
    return from_axis_angle<RotQuaternion>("RotQuaternion.from_axis_angle()", args, kwargs);
  }, h::doc({R"doc(from_axis_angle(axis, angle_rad)
--

The right-handed rotation by angle_rad radians about axis.

Parameters: axis: the rotation axis, a list, a tuple or a 1-D array of floats, of any non-zero length; angle_rad: the angle in radians, a
float.
Returns: RotQuaternion.
Raises: ValueError "expected axis of length 3" or "axis vector must be non-zero"; TypeError for a
non-number angle or an axis that is not a vector.)doc"}));

  // The component getters receive the bare value instead of the wrapper, so they take no borrow
  // themselves. They return a double by value, and with no setter beside them the components are
  // read-only from Python.
  h::def_getter(cls, "w", [](const RotQuaternion& q) { return q.w; }, h::doc({R"doc(The scalar (w) component.

Returns: float.)doc"}));
  h::def_getter(cls, "x", [](const RotQuaternion& q) { return q.x; }, h::doc({R"doc(The first imaginary (x) component.

Returns: float.)doc"}));
  h::def_getter(cls, "y", [](const RotQuaternion& q) { return q.y; }, h::doc({R"doc(The second imaginary (y) component.

Returns: float.)doc"}));
  h::def_getter(cls, "z", [](const RotQuaternion& q) { return q.z; }, h::doc({R"doc(The third imaginary (z) component.

Returns: float.)doc"}));

  h::def_nullary(cls, "to_rotation_matrix", "RotQuaternion.to_rotation_matrix()",
                 [](const RotQuaternion& q) { return mat3_to_py(q.to_rotation_matrix()); },
                 h::doc({R"doc(to_rotation_matrix($self)
--

The 3x3 rotation matrix.

Returns: float64 array (3, 3), row i at index i.)doc"}));

  h::def_nullary(cls, "to_wxyz_array", "RotQuaternion.to_wxyz_array()",
                 [](const RotQuaternion& q) { return py::object(h::f64_array(q.to_wxyz_array(), {4})); },
                 h::doc({R"doc(to_wxyz_array($self)
--

The components as a float64 array [w, x, y, z].

Returns: float64 array (4,).)doc"}));

  h::def_nullary(cls, "to_euler_angles", "RotQuaternion.to_euler_angles()", [](const RotQuaternion& q) {
    // The names matter here: the tuple is roll, pitch, yaw, while the matrix product in the
    // docstring is written in the reverse order.
    const auto e = q.to_euler_angles();
    return py::object(py::make_tuple(e.roll, e.pitch, e.yaw));
  }, h::doc({R"doc(to_euler_angles($self)
--

(roll, pitch, yaw) in radians, R = Rz(yaw)·Ry(pitch)·Rx(roll).

Returns: tuple (roll, pitch, yaw) of floats, in radians.)doc"}));

  h::def_nullary(cls, "angle", "RotQuaternion.angle()",
                 [](const RotQuaternion& q) { return py::object(py::float_(q.angle())); },
                 h::doc({R"doc(angle($self)
--

The rotation angle in radians, in [0, pi].

Returns: float.)doc"}));

  h::def_method(cls, "slerp", [](const PyRotQuaternion& q, py::args args, py::kwargs kwargs) {
    auto a = h::bind_args("RotQuaternion.slerp()", {h::req("other"), h::req("t")}, args, kwargs);
    // The explicit reference return type stops the lambda from returning a copy of the wrapper.
    // The borrow taken below has to be on the caller's object, and a copy would carry a flag of
    // its own.
    const auto& other = h::with_note("other", [&]() -> const PyRotQuaternion& {
      return h::instance<PyRotQuaternion>(a[0], "RotQuaternion");
    });
    const double t = h::f64_arg(a, 1);
    // Borrows start after both arguments are converted, so a conversion that raises never holds
    // one.
    Shared r(q.borrow), ro(other.borrow);
    return wrap(q.value.slerp(other.value, t));
  }, h::doc({R"doc(slerp($self, other, t)
--

Spherical interpolation: self at t = 0, other at t = 1.

Parameters: other: the RotQuaternion at t = 1; t: the interpolation parameter, a float, extrapolating
outside [0, 1].
Returns: RotQuaternion.
Raises: TypeError naming the argument for an other that is not a RotQuaternion or a t that is not a
number.)doc"}));

  h::def_method(cls, "camera_center", [](const PyRotQuaternion& q, py::args args, py::kwargs kwargs) {
    auto a = h::bind_args("RotQuaternion.camera_center()", {h::req("translation")}, args, kwargs);
    const auto t = h::extract_f64_fixed<3>(a[0], kTranslationLength);
    Shared r(q.borrow);
    // With the identity rotation and translation (0, 0, 2) the centre is (0, 0, -2): the camera
    // sits opposite to its translation.
    return vec3_to_py(q.value.camera_center(t));
  }, h::doc({R"doc(camera_center($self, translation)
--

The centre -R^T·t of the world-to-camera pose (self, translation).

Parameters: translation: the pose's t, a list, a tuple or a 1-D array of floats.
Returns: float64 array (3,), the camera centre in world coordinates.
Conventions: )doc", h::docs::kPoses, R"doc(.
Raises: ValueError "translation must have exactly 3 elements"; TypeError "expected a list, tuple, or 1D
numpy array of floats".)doc"}));

  h::def_nullary(cls, "conjugate", "RotQuaternion.conjugate()",
                 [](const RotQuaternion& q) { return wrap(q.conjugate()); },
                 h::doc({R"doc(conjugate($self)
--

(w, -x, -y, -z).

Returns: RotQuaternion, the same as inverse().)doc"}));

  h::def_nullary(cls, "inverse", "RotQuaternion.inverse()",
                 [](const RotQuaternion& q) { return wrap(q.inverse()); },
                 h::doc({R"doc(inverse($self)
--

The inverse rotation (w, -x, -y, -z).

Returns: RotQuaternion.)doc"}));

  {
    py::options options;
    options.disable_function_signatures();
    // Registered through cls.def, so the lambda gets the wrapper and has to take the shared borrow
    // by hand.
    cls.def("__repr__", [](const PyRotQuaternion& q) {
      Shared r(q.borrow);
      return rot_quaternion_repr(q.value);
    });
    // Both operators share one function, so * and @ cannot drift apart.
    cls.def("__mul__", &product);
    cls.def("__matmul__", &product);
  }
  h::def_equality<PyRotQuaternion>(cls, &equal_rotations);
}

}  // namespace orvane_py::geometry
