/*
 * Defines the Python class for a rotation plus translation, wrapping the core's value type
 * together with a borrow flag. Constructors and factories convert Python sequences into fixed-size
 * arrays, build a core value and wrap it in a new object. The arithmetic is left to the core, so
 * the methods here only convert arguments and results and hold a shared borrow where they read the
 * wrapper directly.
 */
#include <fmt/format.h>

#include "orvane_py/geometry/py_types.hpp"
#include "orvane_py/geometry/transform_members.hpp"
#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/numbers.hpp"

namespace orvane_py::geometry {

namespace h = orvane_py::helpers;
using orvane_core_base::geometry::RigidTransform;
using orvane_core_base::geometry::RotQuaternion;
using Shared = h::BorrowFlag::Shared;

// Copies the transform into a new Python object with a borrow flag of its own, so the result
// shares no state with the object it was computed from.
py::object wrap(const RigidTransform& t) { return py::cast(PyRigidTransform{t, {}}); }

namespace {

// Compares the values alone; the borrow flags take no part, so borrowing an object cannot change
// what it equals.
bool transforms_equal(const PyRigidTransform& a, const PyRigidTransform& b) { return a.value == b.value; }

}  // namespace

// The class object must exist before members are attached to it, so make_class comes first and
// each later call extends cls.
void add_rigid_transform_class(py::module_& m) {
  auto cls = h::make_class<PyRigidTransform>(
      m, "RigidTransform",
      h::doc({R"doc(RigidTransform(rotation=None, translation=None)
--

Rigid-body transformation (rotation plus translation, no scale): p' = R·p + t.

The rotation is a unit quaternion with no reflection, so distances are preserved; use Se3Transform for
uniform scaling. == compares the rotations as RotQuaternion does and the translations component by component within 1e-12.

Parameters: rotation (default None): a RotQuaternion, None for the identity; translation (default None):
a list, a tuple or a 1-D array of floats, None for zero.
Raises: TypeError "rotation must be a RotQuaternion instance or None" or "expected a list, tuple, or 1D
numpy array of floats"; ValueError "translation must have exactly 3 elements".)doc"}));

  {
  // Stops pybind11 from putting its generated signature, which would show just *args and **kwargs,
  // ahead of the handwritten one. The setting lasts until options is destroyed, which is why it
  // sits in a block of its own.
  py::options options;
  options.disable_function_signatures();
  cls.def(py::init([](py::args args, py::kwargs kwargs) {
    auto a = h::bind_args("RigidTransform()", {h::opt("rotation"), h::opt("translation")}, args, kwargs);
    // Starts from a default transform, which read_rotation_translation then updates from the bound
    // arguments; the finished value is stored with a fresh borrow flag.
    RigidTransform t;
    read_rotation_translation(a, t);
    return PyRigidTransform{t, {}};
  }), py::doc(h::doc({R"doc(__init__(self, rotation=None, translation=None)
--

The transform of rotation and translation.

Returns: None.)doc"})));
  }

  h::def_static(cls, "identity", [](py::args args, py::kwargs kwargs) {
    // The result is dropped on purpose: binding against an empty parameter list is done for its
    // check, so that a stray argument raises instead of being ignored.
    h::bind_args("RigidTransform.identity()", {}, args, kwargs);
    return wrap(RigidTransform::identity());
  }, h::doc({R"doc(identity()
--

The identity rotation with zero translation.

Returns: RigidTransform.)doc"}));

  h::def_static(cls, "from_wxyz_translation", [](py::args args, py::kwargs kwargs) {
    auto a = h::bind_args("RigidTransform.from_wxyz_translation()", {h::req("quaternion_wxyz"), h::req("translation")},
                          args, kwargs);
    // The quaternion is read before the translation, so when both have a wrong length the
    // quaternion's message is the one raised. The order is w first: [1, 0, 0, 0] is the identity
    // rotation.
    const auto wxyz = h::extract_f64_fixed<4>(a[0], "quaternion must have exactly 4 elements");
    const auto t = h::extract_f64_fixed<3>(a[1], kTranslationLength);
    return wrap(RigidTransform::from_wxyz_translation(wxyz, t));
  }, h::doc({R"doc(from_wxyz_translation(quaternion_wxyz, translation)
--

A transform from a [w, x, y, z] quaternion (normalised) and a translation.

Parameters: quaternion_wxyz: [w, x, y, z], a list, a tuple or a 1-D array of floats; translation: [x, y, z], the same.
Returns: RigidTransform.
Conventions: quaternions are in (w, x, y, z) order.
Raises: ValueError "quaternion must have exactly 4 elements" or "translation must have exactly 3
elements"; TypeError "expected a list, tuple, or 1D numpy array of floats".)doc"}));

  def_rotation_translation(cls);

  // The lambda receives the plain core value, not the Python wrapper, so it has no access to the
  // borrow flag; transform_point below gets the wrapper and borrows for itself.
  h::def_nullary(cls, "to_rotation_matrix", "RigidTransform.to_rotation_matrix()",
                 [](const RigidTransform& t) { return mat3_to_py(t.to_rotation_matrix()); },
                 h::doc({R"doc(to_rotation_matrix($self)
--

The rotation's 3x3 matrix.

Returns: float64 array (3, 3), row i at index i.)doc"}));

  // This is the point that the transform maps to the origin. With an identity rotation and t = (1,
  // 2, 3) it is (-1, -2, -3).
  h::def_nullary(cls, "inverse_translation_origin", "RigidTransform.inverse_translation_origin()",
                 [](const RigidTransform& t) { return vec3_to_py(t.inverse_translation_origin()); },
                 h::doc({R"doc(inverse_translation_origin($self)
--

-R^T·t: the camera centre of a world-to-camera pose.

Returns: float64 array (3,).
Conventions: )doc", h::docs::kPoses, R"doc(.)doc"}));

  h::def_method(cls, "transform_point", [](const PyRigidTransform& t, py::args args, py::kwargs kwargs) {
    auto a = h::bind_args("RigidTransform.transform_point()", {h::req("point")}, args, kwargs);
    const auto p = h::extract_f64_fixed<3>(a[0], "point must have exactly 3 elements");
    // Taken after the argument has been converted, so the borrow covers only the read of the value
    // and a bad point raises without touching it.
    Shared r(t.borrow);
    // With an identity rotation and t = (1, 2, 3), the point (1, 1, 1) maps to (2, 3, 4).
    return vec3_to_py(t.value.transform_point(p));
  }, h::doc({R"doc(transform_point($self, point)
--

R·p + t.

Parameters: point: p, a list, a tuple or a 1-D array of floats.
Returns: float64 array (3,).
Raises: ValueError "point must have exactly 3 elements"; TypeError "expected a list, tuple, or 1D numpy
array of floats".)doc"}));

  {
    // A second options object is needed because the one around the constructor ended with its
    // block.
    py::options options;
    options.disable_function_signatures();
    cls.def("__repr__", [](const PyRigidTransform& t) {
      // Covers the whole formatting, as q and v are references into the borrowed value and not
      // copies.
      Shared r(t.borrow);
      const auto& q = t.value.rotation;
      const auto& v = t.value.translation;
      return fmt::format("RigidTransform(rotation={}, translation=[{}, {}, {}])", rot_quaternion_repr(q),
                         h::fixed6(v[0]), h::fixed6(v[1]), h::fixed6(v[2]));
    });
  }
  h::def_equality<PyRigidTransform>(cls, &transforms_equal);
}

}  // namespace orvane_py::geometry
