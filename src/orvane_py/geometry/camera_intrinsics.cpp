/*
 * Builds the Python class CameraIntrinsics around a core camera value. The constructor and
 * from_dict both fill a ZuvoCamera record and let CameraIntrinsics::try_from accept or refuse it;
 * parameters_dict goes the other way through the registry, which is how to_dict and __reduce__
 * give back what those two read. Methods that return a camera do so through wrap, and those that
 * take the Python-side object hold its shared borrow while they read the value. The projection and
 * refit methods are added to the same class object while it is being registered.
 */
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "orvane_core/camera/camera_usable.hpp"
#include "orvane_core/camera/parameter_registry.hpp"
#include "orvane_py/geometry/py_types.hpp"
#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_zuvo_format/zuvo_camera.hpp"

namespace orvane_py::geometry {

namespace h = orvane_py::helpers;
namespace cam = orvane_core::camera::intrinsics;
using cam::CameraIntrinsics;
using cam::CameraModel;
using cam::CameraModelKind;
using Shared = h::BorrowFlag::Shared;

// Pairs a copy of the camera with a fresh borrow state, so the new Python object does not depend
// on the one it was made from.
py::object wrap(const CameraIntrinsics& c) { return py::cast(PyCameraIntrinsics{c, {}}); }

namespace {

// The path of from_dict. The constructor repeats these steps itself because py::init needs a
// PyCameraIntrinsics value, not a finished Python object.
py::object camera_from_record(const orvane_zuvo_format::ZuvoCamera& record) {
  auto camera = CameraIntrinsics::try_from(record);
  if (!camera) h::raise_value_error(camera.error().message());
  return wrap(*camera);
}

// Keys must be str and values numbers; `d` is already known to be a dict.
orvane_zuvo_format::NamedParameters read_parameters(const py::dict& d) {
  orvane_zuvo_format::NamedParameters out;
  // The first key or value that does not convert ends the loop with its error, and nothing of the
  // partly filled map gets out.
  for (auto item : d) out.insert_or_assign(h::to_str(item.first), h::to_f64(item.second));
  return out;
}

py::dict parameters_dict(const CameraIntrinsics& c) {
  py::dict d;
  // The loop is bound directly to a data member of the returned record, which keeps a temporary
  // record alive until the loop ends. An accessor function returning a reference in its place
  // would not.
  for (const auto& [name, value] : cam::registry::zuvo_camera_from(c).parameters) d[py::str(name)] = value;
  return d;
}

// Answers for one camera what check_releases asks of each under opt_f, so the two lists of kinds
// have to change together. A new kind is not releasable until it is listed here.
bool focal_is_releasable(const CameraIntrinsics& c) {
  switch (c.model.kind()) {
    case CameraModelKind::SimplePinhole:
    case CameraModelKind::SimpleRadialFisheye:
    case CameraModelKind::EquidistantFisheye:
    case CameraModelKind::OrvaneFisheye:
    case CameraModelKind::OrvanePinhole:
      return true;
    default:
      return false;
  }
}

// Matches the opt_bspline condition in check_releases. A domain of 1.5 with 4 coefficients is
// active; 1.5 with 1, or 4 on NaN, infinity or 0.0, is not.
bool active_spline(double domain, std::size_t coefficients) {
  return coefficients >= 2 && std::isfinite(domain) && domain > 0.0;
}

// True can stand for either of two releases: opt_k1 for SimpleRadialFisheye, whatever its
// coefficient is, and opt_bspline for a spline model whose spline is defined. A caller has to look
// at the model to know which one applies.
bool distortion_is_releasable(const CameraIntrinsics& c) {
  if (c.model.kind() == CameraModelKind::SimpleRadialFisheye) return true;
  if (const auto* m = c.model.get_if<CameraModel::OrvaneFisheye>()) return active_spline(m->theta_max, m->coefficients.size());
  if (const auto* m = c.model.get_if<CameraModel::OrvanePinhole>()) return active_spline(m->rho_max, m->coefficients.size());
  return false;
}

// The four keys are the ones from_dict looks up, so a key renamed here has to be renamed there
// too.
py::dict to_dict(const CameraIntrinsics& c) {
  py::dict d;
  d["model"] = py::str(std::string(c.model.name()));
  d["width"] = py::int_(c.width);
  d["height"] = py::int_(c.height);
  d["parameters"] = parameters_dict(c);
  return d;
}

// The borrow state takes no part in the comparison, so two objects with the same camera are equal
// even while one of them is being read.
bool equal(const PyCameraIntrinsics& a, const PyCameraIntrinsics& b) { return a.value == b.value; }

}  // namespace

// The core returns a message when it refuses the camera and nothing when it accepts it, so an
// engaged optional is the failure case and a plain return means that the camera may be used.
void refuse_unusable_camera(const cam::CameraIntrinsics& camera) {
  if (auto refusal = orvane_core::camera::usable::unusable_camera(camera)) h::raise_value_error(*refusal);
}

// The same check for a camera that came in as a call argument; the argument's name goes to the
// core, which words the refusal.
void refuse_unusable_camera(const char* argument, const cam::CameraIntrinsics& camera) {
  if (auto refusal = orvane_core::camera::usable::unusable_camera_named(argument, camera))
    h::raise_value_error(*refusal);
}

void add_camera_intrinsics_class(py::module_& m) {
  auto cls = h::make_class<PyCameraIntrinsics>(
      m, "CameraIntrinsics",
      h::doc({R"doc(CameraIntrinsics(model, width, height, params)
--

A camera: one lens model with its parameters (a dict from parameter name to float) and the image size in pixels.

The models: PINHOLE, SIMPLE_PINHOLE, SIMPLE_RADIAL, RADIAL, OPENCV, OPENCV_FISHEYE, FULL_OPENCV,
SIMPLE_RADIAL_FISHEYE, RADIAL_FISHEYE, THIN_PRISM_FISHEYE, RAD_TAN_THIN_PRISM_FISHEYE, EQUIRECTANGULAR,
EQUIDISTANT_FISHEYE and the spline models ORVANE_FISHEYE and ORVANE_PINHOLE. A camera never changes; ==
compares model, size and every parameter exactly (a NaN parameter is unequal to itself), and copy and
pickle go through the constructor.

Parameters: model: the model's name, exact and upper case; width: image width in pixels, an int from 0 to
2^32 - 1; height: image height in pixels, the same; params: dict from parameter name to float (for example
"focal_length_x", "focal_length_y", "principal_point_x", "principal_point_y" for PINHOLE); keys the model
does not use are ignored; a model with a fixed parameter list takes any float, NaN and infinities included
(projections through such a camera give NaN, and a reconstruction file refuses to store it); a spline model
needs "bspline_coeff_count" (0 or at least 2), every coefficient below it, its domain bound (positive and
finite), "focal_length", "principal_point_x" and "principal_point_y", all finite.
Conventions: )doc", h::docs::kCameraFrame, R"doc(.
Raises: ValueError "unknown camera model: <name>", "missing parameter '<p>' for camera model '<m>'" or "invalid
parameter '<p>' for camera model '<m>'"; TypeError naming the parameter for an argument of the wrong type.)doc"}));

  {
  // pybind11 restores its options when this object is destroyed, so the braces limit the setting
  // to the constructor. The docstring brings its own signature line, and a generated one would
  // come on top of it.
  py::options options;
  options.disable_function_signatures();
  // Takes raw args and kwargs so that bind_args, not pybind11's overload matching, decides how a
  // wrong call is reported.
  cls.def(py::init([](py::args args, py::kwargs kwargs) {
    auto a = h::bind_args("CameraIntrinsics()", {h::req("model"), h::req("width"), h::req("height"), h::req("params")},
                          args, kwargs);
    orvane_zuvo_format::ZuvoCamera record;
    // The numbers 0 to 3 are positions in the list given to bind_args above; reordering that list
    // means renumbering these calls.
    record.model = h::convert_arg(a, 0, h::to_str);
    record.width = h::u32_arg(a, 1);
    record.height = h::u32_arg(a, 2);
    // to_dict runs first because read_parameters expects a dict. Both run inside convert_arg, so a
    // bad key or value is reported under this argument.
    record.parameters = h::convert_arg(a, 3, [](py::handle v) { return read_parameters(h::to_dict(v)); });
    // The conversions above settle the types; whether the model is known and its parameters are
    // complete and valid is decided here.
    auto camera = CameraIntrinsics::try_from(record);
    if (!camera) h::raise_value_error(camera.error().message());
    return PyCameraIntrinsics{std::move(*camera), {}};
  }), py::doc(h::doc({R"doc(__init__(self, model, width, height, params)
--

The camera of model, size and parameters.

Returns: None.)doc"})));
  }

  h::def_getter(cls, "model", [](const CameraIntrinsics& c) { return std::string(c.model.name()); },
                h::doc({R"doc(The model's canonical name, for example "PINHOLE".

Returns: str.)doc"}));
  h::def_getter(cls, "focal_is_releasable", [](const CameraIntrinsics& c) { return focal_is_releasable(c); },
                h::doc({R"doc(Whether bundle adjustment can free this camera's focal length.

Returns: bool, True for SIMPLE_PINHOLE, SIMPLE_RADIAL_FISHEYE, EQUIDISTANT_FISHEYE, ORVANE_FISHEYE and
ORVANE_PINHOLE.)doc"}));
  h::def_getter(cls, "distortion_is_releasable",
                [](const CameraIntrinsics& c) { return distortion_is_releasable(c); },
                h::doc({R"doc(Whether bundle adjustment can free this camera's lens distortion.

Returns: bool, True for SIMPLE_RADIAL_FISHEYE (its k1) and for a spline model with at least two coefficients
and a positive finite domain bound (its spline).)doc"}));
  h::def_getter(cls, "width", [](const CameraIntrinsics& c) { return c.width; }, h::doc({R"doc(Image width in pixels.

Returns: int.)doc"}));
  h::def_getter(cls, "height", [](const CameraIntrinsics& c) { return c.height; }, h::doc({R"doc(Image height in pixels.

Returns: int.)doc"}));
  h::def_getter(cls, "focal_lengths", [](const CameraIntrinsics& c) {
    const auto k = c.model.focal_principal();
    return py::make_tuple(k.fx, k.fy);
  }, h::doc({R"doc((fx, fy) in pixels.

Returns: tuple (fx, fy) of floats; both the one focal length for the single-focal models.)doc"}));
  h::def_getter(cls, "principal_point", [](const CameraIntrinsics& c) {
    const auto k = c.model.focal_principal();
    return py::make_tuple(k.cx, k.cy);
  }, h::doc({R"doc((cx, cy) in pixels.

Returns: tuple (cx, cy) of floats, the principal point.
Conventions: )doc", h::docs::kPixels, R"doc(.)doc"}));
  h::def_getter(cls, "has_distortion", [](const CameraIntrinsics& c) { return c.has_distortion(); },
                h::doc({R"doc(Whether some distortion term of the model is non-zero.

Returns: bool: a term above 1e-12 in magnitude; always False for PINHOLE, SIMPLE_PINHOLE, EQUIRECTANGULAR and
EQUIDISTANT_FISHEYE.)doc"}));

  h::def_nullary(cls, "intrinsic_matrix", "CameraIntrinsics.intrinsic_matrix()",
                 [](const CameraIntrinsics& c) { return mat3_to_py(c.intrinsic_matrix()); },
                 h::doc({R"doc(intrinsic_matrix($self)
--

K = [[fx, 0, cx], [0, fy, cy], [0, 0, 1]].

Returns: float64 array (3, 3), fx and fy as focal_lengths gives them.)doc"}));

  h::def_getter(cls, "parameters", [](const CameraIntrinsics& c) { return parameters_dict(c); },
                h::doc({R"doc(The parameters by name, in ascending order of the names.

Returns: dict from parameter name to float, a new one on every access; by name, so a spline's
"bspline_c10" comes before "bspline_c2".)doc"}));

  h::def_nullary(cls, "to_dict", "CameraIntrinsics.to_dict()",
                 [](const CameraIntrinsics& c) { return py::object(to_dict(c)); },
                 h::doc({R"doc(to_dict($self)
--

{'model': str, 'width': int, 'height': int, 'parameters': dict}.

Returns: dict with keys, in order:
  "model": str — the canonical model name
  "width": int — image width in pixels
  "height": int — image height in pixels
  "parameters": dict — from parameter name to float, as the parameters property)doc"}));

  // The class argument is not used, so a call through a subclass also returns a plain
  // CameraIntrinsics.
  h::def_classmethod(cls, "from_dict", [](py::handle, py::args args, py::kwargs kwargs) {
    auto a = h::bind_args("CameraIntrinsics.from_dict()", {h::req("d")}, args, kwargs);
    const py::dict d = h::convert_arg(a, 0, h::to_dict);
    orvane_zuvo_format::ZuvoCamera record;
    // The keys are read in the order model, width, height, parameters, and the first missing one
    // is reported: an empty dict gives "missing 'model' key".
    record.model = h::to_str(required_key(d, "model"));
    record.width = h::to_u32(required_key(d, "width"));
    record.height = h::to_u32(required_key(d, "height"));
    // The handle owns no reference; d keeps the value alive until the parameters have been read.
    const py::handle v = required_key(d, "parameters");
    // Tests for a real dict or a subclass of it; another kind of mapping is refused.
    if (!PyDict_Check(v.ptr())) h::raise_type_error("'parameters' must be a dict");
    record.parameters = read_parameters(py::reinterpret_borrow<py::dict>(v));
    return camera_from_record(record);
  }, h::doc({R"doc(from_dict($cls, d)
--

A camera from the dictionary form of to_dict.

Parameters: d: a dict with "model", "width", "height" and "parameters" as to_dict gives them; other keys are
ignored.
Returns: CameraIntrinsics.
Raises: KeyError "missing 'model' key", "missing 'width' key", "missing 'height' key" or "missing
'parameters' key"; TypeError "'parameters' must be a dict" or for a d that is not a dict; the constructor's
ValueError for a record that makes no camera.)doc"}));

  // Defined in camera_projections.cpp; it extends the class object made above, so the class has to
  // exist by now.
  add_camera_projection_methods(cls);
  add_camera_refit_method(cls);

  h::def_nullary(cls, "__copy__", "CameraIntrinsics.__copy__()",
                 [](const CameraIntrinsics& c) { return wrap(c); },
                 h::doc({R"doc(__copy__($self)
--

A new, equal camera.

Returns: CameraIntrinsics.)doc"}));
  h::def_method(cls, "__deepcopy__", [](const PyCameraIntrinsics& c, py::args args, py::kwargs kwargs) {
    // Bound so that a missing or extra argument is reported; the memo itself is neither read nor
    // updated.
    h::bind_args("CameraIntrinsics.__deepcopy__()", {h::req("_memo")}, args, kwargs);
    // The guard lasts until the function returns, so wrap copies the camera while the shared
    // borrow is held.
    Shared r(c.borrow);
    return wrap(c.value);
  }, h::doc({R"doc(__deepcopy__($self, _memo)
--

A new, equal camera.

Returns: CameraIntrinsics.)doc"}));
  // Takes the bare self handle because the result needs the object's Python type as well as the
  // camera in it.
  h::def_method(cls, "__reduce__", [](py::handle self, py::args args, py::kwargs kwargs) {
    h::bind_args("CameraIntrinsics.__reduce__()", {}, args, kwargs);
    const auto& c = self.cast<const PyCameraIntrinsics&>();
    Shared r(c.borrow);
    // Py_TYPE gives a borrowed pointer, so a reference of its own is taken for the tuple. Using
    // the object's actual type means that a subclass instance is rebuilt as that subclass.
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
    // The inner tuple follows the constructor's argument order. Unpickling calls the constructor
    // with it, so a restored camera passes through try_from again.
    return py::object(py::make_tuple(type, py::make_tuple(std::string(c.value.model.name()), py::int_(c.value.width),
                                                           py::int_(c.value.height), parameters_dict(c.value))));
  }, h::doc({R"doc(__reduce__($self)
--

(CameraIntrinsics, (model, width, height, parameters)) for pickling.

Returns: tuple.)doc"}));

  {
    py::options options;
    options.disable_function_signatures();
    // The parameters are left out, so two cameras that differ in focal length alone print the same
    // text; use == to tell them apart.
    cls.def("__repr__", [](const PyCameraIntrinsics& c) {
      Shared r(c.borrow);
      return fmt::format("CameraIntrinsics(model={}, width={}, height={})", c.value.model.name(), c.value.width,
                         c.value.height);
    });
  }
  h::def_equality<PyCameraIntrinsics>(cls, &equal);
}

}  // namespace orvane_py::geometry
