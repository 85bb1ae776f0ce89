#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "orvane_py/geometry/py_types.hpp"
#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/numbers.hpp"

namespace orvane_py::geometry {

namespace h = orvane_py::helpers;
using orvane_core::geometry::RotQuaternion;
using orvane_core::geometry::Se3Transform;
using Shared = h::BorrowFlag::Shared;

py::object wrap(const Se3Transform& t) { return py::cast(PySe3Transform{t, {}}); }

namespace {

MatmulHook g_matmul_hook = nullptr;

constexpr const char* kTranslationLength = "translation must have exactly 3 elements";

bool equal(const PySe3Transform& a, const PySe3Transform& b) {
  const Se3Transform& x = a.value;
  const Se3Transform& y = b.value;
  const double dx = x.translation[0] - y.translation[0];
  const double dy = x.translation[1] - y.translation[1];
  const double dz = x.translation[2] - y.translation[2];
  return x.rotation == y.rotation && std::sqrt(dx * dx + dy * dy + dz * dz) < 1e-12 &&
         std::abs(x.scale - y.scale) < 1e-12;
}

// Looks a key up in the dict itself (not a general item access); null when absent.
py::handle dict_get(const py::dict& d, const char* key) {
  PyObject* v = PyDict_GetItemString(d.ptr(), key);
  return py::handle(v);
}

py::object map_points(const Se3Transform& t, const py::array& points) {
  const auto n = static_cast<std::size_t>(points.shape(0));
  h::ArrayElements<double> e(points);
  std::vector<Vec3> in(n);
  for (std::size_t i = 0; i < n; ++i) in[i] = {e[3 * i], e[3 * i + 1], e[3 * i + 2]};
  const std::vector<Vec3> out = t.apply_to_points(in);
  py::array_t<double> result({static_cast<py::ssize_t>(n), py::ssize_t{3}});
  double* dst = result.mutable_data();
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < 3; ++k) dst[3 * i + k] = out[i][k];
  return result;
}

bool is_f64_array(py::handle b) {
  return py::isinstance<py::array>(b) &&
         py::reinterpret_borrow<py::array>(b).dtype().equal(py::dtype::of<double>());
}

py::object matmul(const PySe3Transform& a, py::handle b) {
  Shared ra(a.borrow);
  if (py::isinstance<PySe3Transform>(b)) {
    const auto& other = b.cast<const PySe3Transform&>();
    Shared rb(other.borrow);
    return wrap(a.value.compose(other.value));
  }
  if (is_f64_array(b)) {
    auto arr = py::reinterpret_borrow<py::array>(b);
    if (arr.ndim() == 2) {
      if (arr.shape(1) != 3) h::raise_value_error("Array must have shape (N, 3)");
      return map_points(a.value, arr);
    }
    if (arr.ndim() == 1) {
      const bool aligned = reinterpret_cast<std::uintptr_t>(arr.data()) % alignof(double) == 0;
      if (!(arr.flags() & py::array::c_style) || !aligned)
        h::raise_value_error("array not contiguous: The given array is not contiguous or is misaligned.");
      if (arr.shape(0) != 3) h::raise_value_error("Array must have shape (3,) or (N, 3)");
      const double* p = static_cast<const double*>(arr.data());
      return vec3_to_py(a.value.apply_to_point({p[0], p[1], p[2]}));
    }
  }
  if (g_matmul_hook != nullptr) {
    py::object r = g_matmul_hook(a.value, b);
    if (r) return r;
  }
  h::raise_type_error("unsupported operand type for @: expected Se3Transform, numpy array, or ZuvoReconstruction");
}

}  // namespace

void set_se3_matmul_hook(MatmulHook hook) { g_matmul_hook = hook; }

void add_se3_transform_class(py::module_& m) {
  auto cls = h::make_class<PySe3Transform>(
      m, "Se3Transform",
      "Se3Transform(rotation=None, translation=None, scale=1.0)\n--\n\n"
      "SE(3) similarity transform: rotation, translation, and uniform scale.\n"
      "Applies as p' = scale·(R·p) + t.");

  {
  py::options options;
  options.disable_function_signatures();
  cls.def(py::init([](py::args args, py::kwargs kwargs) {
    auto a = h::bind_args("Se3Transform()", {h::opt("rotation"), h::opt("translation"), h::opt("scale")}, args,
                          kwargs);
    Se3Transform t;
    if (a.present(2)) t.scale = h::with_note("scale", [&] { return h::to_f64(a[2]); });
    if (a.given(0)) {
      if (!py::isinstance<PyRotQuaternion>(a[0])) h::raise_type_error("rotation must be a RotQuaternion instance or None");
      const auto& q = a[0].cast<const PyRotQuaternion&>();
      Shared r(q.borrow);
      t.rotation = q.value;
    }
    if (a.given(1)) t.translation = h::extract_f64_fixed<3>(a[1], kTranslationLength);
    return PySe3Transform{t, {}};
  }), py::doc("__init__(self, rotation=None, translation=None, scale=1.0)\n--\n\n"));
  }

  h::def_static(cls, "identity", [](py::args args, py::kwargs kwargs) {
    h::bind_args("Se3Transform.identity()", {}, args, kwargs);
    return wrap(Se3Transform::identity());
  }, "identity()\n--\n\nIdentity rotation, zero translation, scale 1.");

  h::def_static(cls, "from_axis_angle", [](py::args args, py::kwargs kwargs) {
    auto a = h::bind_args("Se3Transform.from_axis_angle()", {h::req("axis"), h::req("angle_rad")}, args, kwargs);
    const double angle = h::with_note("angle_rad", [&] { return h::to_f64(a[1]); });
    const auto axis = h::extract_f64_fixed<3>(a[0], "expected axis of length 3");
    auto t = Se3Transform::from_axis_angle(axis, angle);
    if (!t) h::raise_value_error(t.error().message());
    return wrap(*t);
  }, "from_axis_angle(axis, angle_rad)\n--\n\nA rotation-only transform about axis by angle_rad radians.");

  h::def_classmethod(cls, "from_dict", [](py::handle, py::args args, py::kwargs kwargs) {
    auto a = h::bind_args("Se3Transform.from_dict()", {h::req("d")}, args, kwargs);
    const py::dict d = h::with_note("d", [&] { return h::to_dict(a[0]); });
    py::handle rot = dict_get(d, "rotation");
    if (!rot) h::raise_key_error("missing 'rotation' key");
    if (!PyDict_Check(rot.ptr())) h::raise_type_error("'rotation' must be a dict");
    const auto rd = py::reinterpret_borrow<py::dict>(rot);
    std::array<double, 4> c{};
    const char* keys[] = {"w", "x", "y", "z"};
    for (std::size_t i = 0; i < 4; ++i) {
      py::handle v = dict_get(rd, keys[i]);
      if (!v) h::raise_key_error(fmt::format("missing '{}'", keys[i]));
      c[i] = h::to_f64(v);
    }
    Se3Transform t;
    t.rotation = RotQuaternion(c[0], c[1], c[2], c[3]);
    py::handle tr = dict_get(d, "translation");
    if (!tr) h::raise_key_error("missing 'translation' key");
    t.translation = h::extract_f64_fixed<3>(tr, kTranslationLength);
    if (py::handle s = dict_get(d, "scale")) t.scale = h::to_f64(s);
    return wrap(t);
  }, "from_dict($cls, d)\n--\n\nA transform from {'rotation': {'w', 'x', 'y', 'z'}, 'translation': [x, y, z], "
     "'scale': s}.");

  h::def_readonly(cls, "rotation", [](const PySe3Transform& t) {
    Shared r(t.borrow);
    return wrap(t.value.rotation);
  }, "The rotation component as a RotQuaternion.");

  h::def_settable(cls, "translation", [](const PySe3Transform& t) {
    Shared r(t.borrow);
    return vec3_to_py(t.value.translation);
  }, "The translation component as a 3-element numpy array.", [](PySe3Transform& t, py::handle value) {
    h::BorrowFlag::Exclusive w(t.borrow);
    t.value.translation = h::extract_f64_fixed<3>(value, kTranslationLength);
  }, "Set the translation component from a list/array.");

  h::def_settable(cls, "scale", [](const PySe3Transform& t) {
    Shared r(t.borrow);
    return t.value.scale;
  }, "The uniform scale factor.", [](PySe3Transform& t, py::handle value) {
    const double s = h::with_note("value", [&] { return h::to_f64(value); });
    h::BorrowFlag::Exclusive w(t.borrow);
    t.value.scale = s;
  }, "Set the uniform scale factor.");

  h::def_method(cls, "apply_to_point", [](const PySe3Transform& t, py::args args, py::kwargs kwargs) {
    auto a = h::bind_args("Se3Transform.apply_to_point()", {h::req("point")}, args, kwargs);
    const auto p = h::extract_f64_fixed<3>(a[0], "point must have exactly 3 elements");
    Shared r(t.borrow);
    return vec3_to_py(t.value.apply_to_point(p));
  }, "apply_to_point($self, point)\n--\n\nscale·(R·p) + t.");

  h::def_method(cls, "apply_to_points", [](const PySe3Transform& t, py::args args, py::kwargs kwargs) {
    auto a = h::bind_args("Se3Transform.apply_to_points()", {h::req("points")}, args, kwargs);
    const py::array pts = h::with_note("points", [&] { return h::to_array<double>(a[0], 2); });
    if (pts.shape(1) != 3) h::raise_value_error("points must have shape (N, 3)");
    Shared r(t.borrow);
    return map_points(t.value, pts);
  }, "apply_to_points($self, points)\n--\n\nEvery row of an (N, 3) array mapped by scale·(R·p) + t.");

  h::def_method(cls, "apply_to_camera_poses", [](const PySe3Transform& t, py::args args, py::kwargs kwargs) {
    auto a = h::bind_args("Se3Transform.apply_to_camera_poses()", {h::req("quaternions_wxyz"), h::req("translations")},
                          args, kwargs);
    const py::array q = h::with_note("quaternions_wxyz", [&] { return h::to_array<double>(a[0], 2); });
    const py::array tr = h::with_note("translations", [&] { return h::to_array<double>(a[1], 2); });
    if (q.shape(1) != 4) h::raise_value_error("quaternions must have shape (N, 4)");
    if (tr.shape(1) != 3) h::raise_value_error("translations must have shape (N, 3)");
    if (q.shape(0) != tr.shape(0)) h::raise_value_error("quaternions and translations must have the same number of rows");
    const py::ssize_t n = q.shape(0);
    h::ArrayElements<double> qe(q), te(tr);
    py::array_t<double> q_out({n, py::ssize_t{4}});
    py::array_t<double> t_out({n, py::ssize_t{3}});
    Shared r(t.borrow);
    t.value.apply_to_camera_poses_flat(qe.span(), te.span(),
                                       std::span<double>(q_out.mutable_data(), static_cast<std::size_t>(4 * n)),
                                       std::span<double>(t_out.mutable_data(), static_cast<std::size_t>(3 * n)));
    return py::object(py::make_tuple(q_out, t_out));
  }, "apply_to_camera_poses($self, quaternions_wxyz, translations)\n--\n\n"
     "World-to-camera poses after the world is mapped by this transform: (quaternions (N, 4), translations (N, 3)).");

  h::def_method(cls, "compose", [](const PySe3Transform& t, py::args args, py::kwargs kwargs) {
    auto a = h::bind_args("Se3Transform.compose()", {h::req("other")}, args, kwargs);
    const auto& other = h::with_note("other", [&]() -> const PySe3Transform& {
      return h::instance<PySe3Transform>(a[0], "Se3Transform");
    });
    Shared r(t.borrow), ro(other.borrow);
    return wrap(t.value.compose(other.value));
  }, "compose($self, other)\n--\n\nThe transform that applies self first, then other.");

  h::def_method(cls, "inverse", [](const PySe3Transform& t, py::args args, py::kwargs kwargs) {
    h::bind_args("Se3Transform.inverse()", {}, args, kwargs);
    Shared r(t.borrow);
    auto inv = t.value.inverse();
    if (!inv) h::raise_value_error(inv.error().message());
    return wrap(*inv);
  }, "inverse($self)\n--\n\nThe inverse similarity.");

  h::def_method(cls, "to_dict", [](const PySe3Transform& t, py::args args, py::kwargs kwargs) {
    h::bind_args("Se3Transform.to_dict()", {}, args, kwargs);
    Shared r(t.borrow);
    const auto& v = t.value;
    py::dict rot;
    rot["w"] = v.rotation.w;
    rot["x"] = v.rotation.x;
    rot["y"] = v.rotation.y;
    rot["z"] = v.rotation.z;
    py::list tr;
    for (double c : v.translation) tr.append(c);
    py::dict d;
    d["rotation"] = rot;
    d["translation"] = tr;
    d["scale"] = v.scale;
    return py::object(d);
  }, "to_dict($self)\n--\n\n{'rotation': {'w', 'x', 'y', 'z'}, 'translation': [x, y, z], 'scale': s}.");

  {
    py::options options;
    options.disable_function_signatures();
    cls.def("__repr__", [](const PySe3Transform& t) {
      Shared r(t.borrow);
      const auto& v = t.value;
      return fmt::format("Se3Transform(rotation={}, translation=[{}, {}, {}], scale={})",
                         rot_quaternion_repr(v.rotation), h::fixed6(v.translation[0]), h::fixed6(v.translation[1]),
                         h::fixed6(v.translation[2]), h::fixed6(v.scale));
    });
    cls.def("__matmul__", &matmul);
  }
  h::def_equality<PySe3Transform>(cls, &equal);
}

}  // namespace orvane_py::geometry
