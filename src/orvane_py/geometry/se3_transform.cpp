/*
 * Exposes the core's similarity transform to Python, with value and borrow flag held together as
 * for RotQuaternion. Methods convert their arguments first, then read the value under a shared
 * borrow and return new objects; the translation and scale setters take an exclusive borrow
 * instead. The @ operator handles transforms and float64 arrays itself and passes other operands
 * to a hook that another module can install. That hook is the one piece of state shared between
 * instances. The rotation and translation members come from templates in transform_members.hpp.
 */
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "orvane_py/geometry/py_types.hpp"
#include "orvane_py/geometry/transform_members.hpp"
#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/numbers.hpp"

namespace orvane_py::geometry {

namespace h = orvane_py::helpers;
using orvane_core_base::geometry::RotQuaternion;
using orvane_core_base::geometry::Se3Transform;
using Shared = h::BorrowFlag::Shared;

// An overload beside the one for RotQuaternion; the shared from_axis_angle template relies on both
// to wrap whichever value type it was given.
py::object wrap(const Se3Transform& t) { return py::cast(PySe3Transform{t, {}}); }

namespace {

// Null until set_se3_matmul_hook is called. It is a single pointer for the whole process, not one
// per transform or per module object.
MatmulHook g_matmul_hook = nullptr;

// Compares with absolute tolerances: rotations by their own ==, translations by Euclidean
// distance, scales by difference. Translations (3e-13, 4e-13, 0) apart have distance 5e-13 and
// match, while 2e-12 along one axis does not. A NaN in a translation or scale makes the result
// false, even for a transform compared with itself.
bool equal_transforms(const PySe3Transform& a, const PySe3Transform& b) {
  const Se3Transform& x = a.value;
  const Se3Transform& y = b.value;
  const double dx = x.translation[0] - y.translation[0];
  const double dy = x.translation[1] - y.translation[1];
  const double dz = x.translation[2] - y.translation[2];
  return x.rotation == y.rotation && std::sqrt(dx * dx + dy * dy + dz * dz) < 1e-12 &&
         std::abs(x.scale - y.scale) < 1e-12;
}

// Requires a float64 array of shape (N, 3), which both callers check beforehand. The input is read
// by element index and copied into rows, so strided arrays work, and N = 0 gives an empty (0, 3)
// result.
py::object map_points(const Se3Transform& t, const py::array& points) {
  const auto n = static_cast<std::size_t>(points.shape(0));
  h::ArrayElements<double> e(points);
  std::vector<Vec3> in(n);
  for (std::size_t i = 0; i < n; ++i) in[i] = {e[3 * i], e[3 * i + 1], e[3 * i + 2]};
  const std::vector<Vec3> out = t.apply_to_points(in);
  py::array_t<double> result({static_cast<py::ssize_t>(n), py::ssize_t{3}});
  // A freshly made array_t is contiguous in row order, so row i starts at dst[3 * i]; point 2
  // fills entries 6, 7 and 8.
  double* dst = result.mutable_data();
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < 3; ++k) dst[3 * i + k] = out[i][k];
  return result;
}

// Demands the exact dtype and converts nothing, so a float32 or integer array is not treated as
// points and goes on to the hook. The isinstance test has to come first because reinterpret_borrow
// does not check the type.
bool is_f64_ndarray(py::handle b) {
  return py::isinstance<py::array>(b) &&
         py::reinterpret_borrow<py::array>(b).dtype().equal(py::dtype::of<double>());
}

// Tries the operand as a transform, then as a float64 array of one or two dimensions, then through
// the hook. The shared borrow on a lasts for the whole call, the hook included, so a hook must not
// try to modify that transform.
py::object matmul(const PySe3Transform& a, py::handle b) {
  Shared ra(a.borrow);
  if (py::isinstance<PySe3Transform>(b)) {
    const auto& other = b.cast<const PySe3Transform&>();
    Shared rb(other.borrow);
    return wrap(a.value.compose(other.value));
  }
  if (is_f64_ndarray(b)) {
    // Takes a reference of its own to the same array; the elements are not copied.
    auto arr = py::reinterpret_borrow<py::array>(b);
    if (arr.ndim() == 2) {
      if (arr.shape(1) != 3) h::raise_value_error("Array must have shape (N, 3)");
      return map_points(a.value, arr);
    }
    if (arr.ndim() == 1) {
      // This branch reads three doubles through a raw pointer, so the data must be contiguous and
      // aligned. For x[::2] over six values the shape is (3,), but p[1] would be the skipped
      // element x[1]. The 2-D branch needs no such test because map_points reads through
      // ArrayElements.
      const bool aligned = reinterpret_cast<std::uintptr_t>(arr.data()) % alignof(double) == 0;
      if (!(arr.flags() & py::array::c_style) || !aligned)
        h::raise_value_error("array not contiguous: The given array is not contiguous or is misaligned.");
      // Tested after contiguity, so a strided array of the wrong length reports the contiguity
      // error.
      if (arr.shape(0) != 3) h::raise_value_error("Array must have shape (3,) or (N, 3)");
      const double* p = static_cast<const double*>(arr.data());
      return vec3_to_py(a.value.apply_to_point({p[0], p[1], p[2]}));
    }
  }
  // Arrays with zero or three and more dimensions get here too, as do arrays of another dtype.
  if (g_matmul_hook != nullptr) {
    py::object r = g_matmul_hook(a.value, b);
    // A null object means that the hook does not handle this operand. None is not null and would
    // be returned as the result.
    if (r) return r;
  }
  // Raising here ends the operation, so Python does not go on to a reflected __rmatmul__ on the
  // right operand, unlike the NotImplemented returned by the RotQuaternion product.
  h::raise_type_error("unsupported operand type for @: expected Se3Transform, numpy array, or ZuvoReconstruction");
}

}  // namespace

// Replaces whatever hook was set before; there is no chain. Passing nullptr turns the extension
// off again.
void set_se3_matmul_hook(MatmulHook hook) { g_matmul_hook = hook; }

void add_se3_transform_class(py::module_& m) {
  auto cls = h::make_class<PySe3Transform>(
      m, "Se3Transform",
      h::doc({R"doc(Se3Transform(rotation=None, translation=None, scale=1.0)
--

SE(3) similarity transform: rotation, translation, and uniform scale.

Applies as p' = scale·(R·p) + t.

a @ b is a.compose(b) for a transform b, the mapped points for a float64 array (N, 3) or (3,), and
b.apply_transform(a) for a reconstruction.

Parameters: rotation (default None): a RotQuaternion, None for the identity; translation (default None):
a list, a tuple or a 1-D array of floats, None for zero; scale (default 1.0): the uniform scale, a float.
Raises: TypeError "rotation must be a RotQuaternion instance or None", "expected a list, tuple, or 1D numpy
array of floats" or for a scale that is not a number; ValueError "translation must have exactly 3
elements".)doc"}));

  {
  py::options options;
  options.disable_function_signatures();
  cls.def(py::init([](py::args args, py::kwargs kwargs) {
    auto a = h::bind_args("Se3Transform()", {h::opt("rotation"), h::opt("translation"), h::opt("scale")}, args,
                          kwargs);
    // The default-constructed value supplies whatever the caller leaves out, since the lines below
    // overwrite only the fields that were passed.
    Se3Transform t;
    // Scale is tested with present, whereas the shared reader tests its two slots with given,
    // under which None counts as omitted. Scale is also read first, so its error comes before one
    // about the rotation or translation.
    if (a.present(2)) t.scale = h::f64_arg(a, 2);
    read_rotation_translation(a, t);
    return PySe3Transform{t, {}};
  }), py::doc(h::doc({R"doc(__init__(self, rotation=None, translation=None, scale=1.0)
--

The similarity of rotation, translation and scale.

Returns: None.)doc"})));
  }

  h::def_static(cls, "identity", [](py::args args, py::kwargs kwargs) {
    h::bind_args("Se3Transform.identity()", {}, args, kwargs);
    return wrap(Se3Transform::identity());
  }, h::doc({R"doc(identity()
--

Identity rotation, zero translation, scale 1.

Returns: Se3Transform.)doc"}));

  h::def_static(cls, "from_axis_angle", [](py::args args, py::kwargs kwargs) {
    return from_axis_angle<Se3Transform>("Se3Transform.from_axis_angle()", args, kwargs);
  }, h::doc({R"doc(from_axis_angle(axis, angle_rad)
--

A rotation-only transform about axis by angle_rad radians.

Parameters: axis: the rotation axis, a list, a tuple or a 1-D array of floats, of any non-zero length; angle_rad: the right-handed angle in
radians, a float.
Returns: Se3Transform with zero translation and scale 1.
Raises: ValueError "expected axis of length 3" or "axis vector must be non-zero"; TypeError for a
non-number angle or an axis that is not a vector.)doc"}));

  // The class handle is ignored, so a call through a Python subclass still returns a plain
  // Se3Transform.
  h::def_classmethod(cls, "from_dict", [](py::handle, py::args args, py::kwargs kwargs) {
    auto a = h::bind_args("Se3Transform.from_dict()", {h::req("d")}, args, kwargs);
    const py::dict d = h::convert_arg(a, 0, h::to_dict);
    py::handle rot = required_key(d, "rotation");
    // Needed before the unchecked reinterpret_borrow below, which would otherwise treat any object
    // as a dict. rd then holds its own reference, so the inner dict stays alive while its values
    // are converted.
    if (!PyDict_Check(rot.ptr())) h::raise_type_error("'rotation' must be a dict");
    const auto rd = py::reinterpret_borrow<py::dict>(rot);
    std::array<double, 4> c{};
    const char* keys[] = {"w", "x", "y", "z"};
    // Keys are looked up in the order w, x, y, z, and the first one missing is the one named in
    // the KeyError. Extra keys in the dict are ignored.
    for (std::size_t i = 0; i < 4; ++i) {
      py::handle v = dict_get(rd, keys[i]);
      if (!v) h::raise_key_error(fmt::format("missing '{}'", keys[i]));
      c[i] = h::to_f64(v);
    }
    Se3Transform t;
    // This constructor divides by the norm, so {'w': 2, 'x': 0, 'y': 0, 'z': 0} is read as the
    // identity rotation.
    t.rotation = RotQuaternion(c[0], c[1], c[2], c[3]);
    t.translation = h::extract_f64_fixed<3>(required_key(d, "translation"), kTranslationLength);
    // A missing "scale" keeps the value t was built with, while a key that is present is converted
    // even if it holds None.
    if (py::handle s = dict_get(d, "scale")) t.scale = h::to_f64(s);
    return wrap(t);
  }, h::doc({R"doc(from_dict($cls, d)
--

A transform from {'rotation': {'w', 'x', 'y', 'z'}, 'translation': [x, y, z], 'scale': s}.

Parameters: d: a dict as to_dict returns it; "scale" may be missing (1.0).
Returns: Se3Transform.
Raises: KeyError "missing 'rotation' key", "missing 'w'" (and the like for x, y, z) or "missing
'translation' key"; TypeError "'rotation' must be a dict" or for a d that is not a dict.)doc"}));

  // Adds the read-only rotation and the settable translation. The rotation getter hands out a
  // copy, so nothing done with that object reaches this transform.
  def_rotation_translation(cls);


  h::def_settable(cls, "scale", [](const PySe3Transform& t) {
    Shared r(t.borrow);
    return t.value.scale;
  }, h::doc({R"doc(The uniform scale factor.

Returns: float; assigning a float replaces it.)doc"}), [](PySe3Transform& t, py::handle value) {
    // The value is converted before the exclusive borrow is taken, so a failed conversion leaves
    // the scale as it was and the borrow covers just the assignment. Zero is accepted here;
    // inverse() is where it is refused.
    const double s = h::with_note("value", [&] { return h::to_f64(value); });
    h::BorrowFlag::Exclusive w(t.borrow);
    t.value.scale = s;
  }, "Set the uniform scale factor.");

  h::def_method(cls, "apply_to_point", [](const PySe3Transform& t, py::args args, py::kwargs kwargs) {
    auto a = h::bind_args("Se3Transform.apply_to_point()", {h::req("point")}, args, kwargs);
    const auto p = h::extract_f64_fixed<3>(a[0], "point must have exactly 3 elements");
    Shared r(t.borrow);
    // With scale 2, identity rotation and translation (1, 0, 0), the point (1, 1, 1) maps to 2*(1,
    // 1, 1) + (1, 0, 0) = (3, 2, 2).
    return vec3_to_py(t.value.apply_to_point(p));
  }, h::doc({R"doc(apply_to_point($self, point)
--

scale·(R·p) + t.

Parameters: point: p, a list, a tuple or a 1-D array of floats.
Returns: float64 array (3,).
Raises: ValueError "point must have exactly 3 elements"; TypeError "expected a list, tuple, or 1D numpy
array of floats".)doc"}));

  h::def_method(cls, "apply_to_points", [](const PySe3Transform& t, py::args args, py::kwargs kwargs) {
    auto a = h::bind_args("Se3Transform.apply_to_points()", {h::req("points")}, args, kwargs);
    // Together with the column test below this meets what map_points requires: float64, two
    // dimensions, three columns.
    const py::array pts = h::array_arg<double>(a, 0, 2);
    if (pts.shape(1) != 3) h::raise_value_error("points must have shape (N, 3)");
    Shared r(t.borrow);
    return map_points(t.value, pts);
  }, h::doc({R"doc(apply_to_points($self, points)
--

Every row of an (N, 3) array mapped by scale·(R·p) + t.

Parameters: points: float64 (N, 3).
Returns: float64 array (N, 3).
Raises: ValueError "points must have shape (N, 3)"; TypeError naming points for another dtype or number of
dimensions.)doc"}));

  h::def_method(cls, "apply_to_camera_poses", [](const PySe3Transform& t, py::args args, py::kwargs kwargs) {
    auto a = h::bind_args("Se3Transform.apply_to_camera_poses()", {h::req("quaternions_wxyz"), h::req("translations")},
                          args, kwargs);
    const py::array q = h::array_arg<double>(a, 0, 2);
    const py::array tr = h::array_arg<double>(a, 1, 2);
    // The core call below receives flat spans that carry no row shape, so the column widths and
    // the equal row counts have to be established here.
    if (q.shape(1) != 4) h::raise_value_error("quaternions must have shape (N, 4)");
    if (tr.shape(1) != 3) h::raise_value_error("translations must have shape (N, 3)");
    if (q.shape(0) != tr.shape(0)) h::raise_value_error("quaternions and translations must have the same number of rows");
    const py::ssize_t n = q.shape(0);
    h::ArrayElements<double> qe(q), te(tr);
    // The outputs are allocated at full size first, 4n and 3n doubles, because the core writes
    // into them in place. Both are new arrays, so the inputs are left unchanged.
    py::array_t<double> q_out({n, py::ssize_t{4}});
    py::array_t<double> t_out({n, py::ssize_t{3}});
    Shared r(t.borrow);
    // With identity rotations, scale 2 and ts = (1, 0, 0), a pose translation (0, 0, 3) becomes
    // 2*(0, 0, 3) - (1, 0, 0) = (-1, 0, 6). Depths seen by the camera grow by the scale along with
    // the world.
    t.value.apply_to_camera_poses_flat(qe.span(), te.span(),
                                       std::span<double>(q_out.mutable_data(), static_cast<std::size_t>(4 * n)),
                                       std::span<double>(t_out.mutable_data(), static_cast<std::size_t>(3 * n)));
    return py::object(py::make_tuple(q_out, t_out));
  }, h::doc({R"doc(apply_to_camera_poses($self, quaternions_wxyz, translations)
--

World-to-camera poses after the world is mapped by this transform: (quaternions (N, 4), translations (N, 3)).

A pose (R, t) becomes (R·Rsᵀ, scale·t − R·Rsᵀ·ts), Rs and ts this transform's rotation and translation.

Parameters: quaternions_wxyz: float64 (N, 4), world-to-camera rotations; translations: float64 (N, 3),
world-to-camera translations.
Returns: tuple (quaternions_wxyz, translations): float64 arrays (N, 4) and (N, 3).
Conventions: )doc", h::docs::kPoses, R"doc(.
Raises: ValueError "quaternions must have shape (N, 4)", "translations must have shape (N, 3)" or
"quaternions and translations must have the same number of rows"; TypeError naming the argument for
another dtype or number of dimensions.)doc"}));

  h::def_method(cls, "compose", [](const PySe3Transform& t, py::args args, py::kwargs kwargs) {
    auto a = h::bind_args("Se3Transform.compose()", {h::req("other")}, args, kwargs);
    // As in slerp, the lambda returns a reference so that the borrow below is taken on the
    // caller's object and not on a copy. t.compose(t) is allowed and takes two shared borrows on
    // one flag.
    const auto& other = h::with_note("other", [&]() -> const PySe3Transform& {
      return h::instance<PySe3Transform>(a[0], "Se3Transform");
    });
    Shared r(t.borrow), ro(other.borrow);
    return wrap(t.value.compose(other.value));
  }, h::doc({R"doc(compose($self, other)
--

The transform that applies self first, then other.

Parameters: other: the Se3Transform applied second.
Returns: Se3Transform.
Raises: TypeError naming other for anything but an Se3Transform.)doc"}));

  h::def_nullary(cls, "inverse", "Se3Transform.inverse()", [](const Se3Transform& t) {
    // The core returns a value or an error, and the error's text becomes the ValueError. For scale
    // 2, identity rotation and translation (4, 0, 0) the inverse has scale 0.5 and translation
    // (-2, 0, 0).
    auto inv = t.inverse();
    if (!inv) h::raise_value_error(inv.error().message());
    return wrap(*inv);
  }, h::doc({R"doc(inverse($self)
--

The inverse similarity.

Returns: Se3Transform.
Raises: ValueError "transform with scale=0 cannot be inverted".)doc"}));

  // Writes the layout that from_dict reads, so key names must change in both places. The dict and
  // list are new Python objects, and editing them does not alter the transform.
  h::def_nullary(cls, "to_dict", "Se3Transform.to_dict()", [](const Se3Transform& v) {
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
  }, h::doc({R"doc(to_dict($self)
--

{'rotation': {'w', 'x', 'y', 'z'}, 'translation': [x, y, z], 'scale': s}.

Returns: dict with keys, in order:
  "rotation": dict — "w", "x", "y", "z", floats
  "translation": list of float — [x, y, z]
  "scale": float — the scale)doc"}));

  {
    py::options options;
    options.disable_function_signatures();
    // Borrows once for the whole value and then reuses the quaternion's own formatter, which takes
    // no borrow itself.
    cls.def("__repr__", [](const PySe3Transform& t) {
      Shared r(t.borrow);
      const auto& v = t.value;
      return fmt::format("Se3Transform(rotation={}, translation=[{}, {}, {}], scale={})",
                         rot_quaternion_repr(v.rotation), h::fixed6(v.translation[0]), h::fixed6(v.translation[1]),
                         h::fixed6(v.translation[2]), h::fixed6(v.scale));
    });
    // Only @ is registered, so a * b is not defined for transforms, in contrast to RotQuaternion.
    cls.def("__matmul__", &matmul);
  }
  h::def_equality<PySe3Transform>(cls, &equal_transforms);
}

}  // namespace orvane_py::geometry
