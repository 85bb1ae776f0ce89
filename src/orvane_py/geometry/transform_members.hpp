#pragma once

// Members that RigidTransform and Se3Transform share: the rotation and translation arguments of their
// constructors and the two properties over those fields. W is a wrapper whose value has `rotation`
// (a RotQuaternion) and `translation` (three doubles).

#include "orvane_py/helpers/pybind.hpp"

#include "orvane_py/geometry/py_types.hpp"
#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/bind.hpp"

namespace orvane_py::geometry {

inline constexpr const char* kTranslationLength = "translation must have exactly 3 elements";

// Sets t.rotation and t.translation from the optional `rotation` (slot 0) and `translation` (slot 1)
// constructor arguments; None or an omitted argument keeps the field.
template <class T>
void read_rotation_translation(const helpers::BoundArgs& a, T& t) {
  if (a.given(0)) {
    if (!py::isinstance<PyRotQuaternion>(a[0]))
      helpers::raise_type_error("rotation must be a RotQuaternion instance or None");
    const auto& q = a[0].cast<const PyRotQuaternion&>();
    helpers::BorrowFlag::Shared r(q.borrow);
    t.rotation = q.value;
  }
  if (a.given(1)) t.translation = helpers::extract_f64_fixed<3>(a[1], kTranslationLength);
}

// The read-only `rotation` property and the settable `translation` property.
template <class W>
void def_rotation_translation(py::class_<W>& cls) {
  helpers::def_getter(cls, "rotation", [](const auto& t) { return wrap(t.rotation); },
                      helpers::doc({R"doc(The rotation component as a RotQuaternion.

Returns: RotQuaternion, a new copy on every access; it cannot be assigned.)doc"}));

  helpers::def_settable(cls, "translation", [](const W& t) {
    helpers::BorrowFlag::Shared r(t.borrow);
    return vec3_to_py(t.value.translation);
  }, helpers::doc({R"doc(The translation component as a 3-element numpy array.

Returns: float64 array (3,), a new copy on every access; assigning a 3-vector replaces it (ValueError
"translation must have exactly 3 elements" otherwise).)doc"}), [](W& t, py::handle value) {
    helpers::BorrowFlag::Exclusive w(t.borrow);
    t.value.translation = helpers::extract_f64_fixed<3>(value, kTranslationLength);
  }, "Set the translation component from a list/array.");
}

// The static `from_axis_angle(axis, angle_rad)` of the value type V (whose from_axis_angle returns an
// expected), as called under `display`.
template <class V>
py::object from_axis_angle(const char* display, const py::args& args, const py::kwargs& kwargs) {
  auto a = helpers::bind_args(display, {helpers::req("axis"), helpers::req("angle_rad")}, args, kwargs);
  const double angle = helpers::f64_arg(a, 1);
  const auto axis = helpers::extract_f64_fixed<3>(a[0], "expected axis of length 3");
  auto v = V::from_axis_angle(axis, angle);
  if (!v) helpers::raise_value_error(v.error().message());
  return wrap(*v);
}

}  // namespace orvane_py::geometry
