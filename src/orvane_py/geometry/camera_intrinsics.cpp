#include <cmath>
#include <string>

#include <fmt/format.h>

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

py::object wrap(const CameraIntrinsics& c) { return py::cast(PyCameraIntrinsics{c, {}}); }

namespace {

py::object camera_from_record(const orvane_zuvo_format::ZuvoCamera& record) {
  auto camera = CameraIntrinsics::try_from(record);
  if (!camera) h::raise_value_error(camera.error().message());
  return wrap(*camera);
}

// Keys must be str and values numbers; `d` is already known to be a dict.
orvane_zuvo_format::NamedParameters read_parameters(const py::dict& d) {
  orvane_zuvo_format::NamedParameters out;
  for (auto item : d) out.insert_or_assign(h::to_str(item.first), h::to_f64(item.second));
  return out;
}

py::dict parameters_dict(const CameraIntrinsics& c) {
  py::dict d;
  for (const auto& [name, value] : cam::registry::zuvo_camera_from(c).parameters) d[py::str(name)] = value;
  return d;
}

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

bool active_spline(double domain, std::size_t coefficients) {
  return coefficients >= 2 && std::isfinite(domain) && domain > 0.0;
}

bool distortion_is_releasable(const CameraIntrinsics& c) {
  if (c.model.kind() == CameraModelKind::SimpleRadialFisheye) return true;
  if (const auto* m = c.model.get_if<CameraModel::OrvaneFisheye>()) return active_spline(m->theta_max, m->coefficients.size());
  if (const auto* m = c.model.get_if<CameraModel::OrvanePinhole>()) return active_spline(m->rho_max, m->coefficients.size());
  return false;
}

py::dict to_dict(const CameraIntrinsics& c) {
  py::dict d;
  d["model"] = py::str(std::string(c.model.name()));
  d["width"] = py::int_(c.width);
  d["height"] = py::int_(c.height);
  d["parameters"] = parameters_dict(c);
  return d;
}

bool equal(const PyCameraIntrinsics& a, const PyCameraIntrinsics& b) { return a.value == b.value; }

}  // namespace

void add_camera_intrinsics_class(py::module_& m) {
  auto cls = h::make_class<PyCameraIntrinsics>(
      m, "CameraIntrinsics",
      "CameraIntrinsics(model, width, height, params)\n--\n\n"
      "A camera: one lens model with its parameters (a dict from parameter name to float) and the image size "
      "in pixels.");

  {
  py::options options;
  options.disable_function_signatures();
  cls.def(py::init([](py::args args, py::kwargs kwargs) {
    auto a = h::bind_args("CameraIntrinsics()", {h::req("model"), h::req("width"), h::req("height"), h::req("params")},
                          args, kwargs);
    orvane_zuvo_format::ZuvoCamera record;
    record.model = h::convert_arg(a, 0, h::to_str);
    record.width = h::u32_arg(a, 1);
    record.height = h::u32_arg(a, 2);
    record.parameters = h::convert_arg(a, 3, [](py::handle v) { return read_parameters(h::to_dict(v)); });
    auto camera = CameraIntrinsics::try_from(record);
    if (!camera) h::raise_value_error(camera.error().message());
    return PyCameraIntrinsics{std::move(*camera), {}};
  }), py::doc("__init__(self, model, width, height, params)\n--\n\n"));
  }

  h::def_getter(cls, "model", [](const CameraIntrinsics& c) { return std::string(c.model.name()); },
                "The model's canonical name, for example \"PINHOLE\".");
  h::def_getter(cls, "focal_is_releasable", [](const CameraIntrinsics& c) { return focal_is_releasable(c); },
                "Whether bundle adjustment can free this camera's focal length.");
  h::def_getter(cls, "distortion_is_releasable",
                [](const CameraIntrinsics& c) { return distortion_is_releasable(c); },
                "Whether bundle adjustment can free this camera's lens distortion.");
  h::def_getter(cls, "width", [](const CameraIntrinsics& c) { return c.width; }, "Image width in pixels.");
  h::def_getter(cls, "height", [](const CameraIntrinsics& c) { return c.height; }, "Image height in pixels.");
  h::def_getter(cls, "focal_lengths", [](const CameraIntrinsics& c) {
    const auto k = c.model.focal_principal();
    return py::make_tuple(k.fx, k.fy);
  }, "(fx, fy) in pixels.");
  h::def_getter(cls, "principal_point", [](const CameraIntrinsics& c) {
    const auto k = c.model.focal_principal();
    return py::make_tuple(k.cx, k.cy);
  }, "(cx, cy) in pixels.");
  h::def_getter(cls, "has_distortion", [](const CameraIntrinsics& c) { return c.has_distortion(); },
                "Whether some distortion term of the model is non-zero.");

  h::def_nullary(cls, "intrinsic_matrix", "CameraIntrinsics.intrinsic_matrix()",
                 [](const CameraIntrinsics& c) { return mat3_to_py(c.intrinsic_matrix()); },
                 "intrinsic_matrix($self)\n--\n\nK = [[fx, 0, cx], [0, fy, cy], [0, 0, 1]].");

  h::def_getter(cls, "parameters", [](const CameraIntrinsics& c) { return parameters_dict(c); },
                "The parameters by name, in ascending order of the names.");

  h::def_nullary(cls, "to_dict", "CameraIntrinsics.to_dict()",
                 [](const CameraIntrinsics& c) { return py::object(to_dict(c)); },
                 "to_dict($self)\n--\n\n{'model': str, 'width': int, 'height': int, 'parameters': dict}.");

  h::def_classmethod(cls, "from_dict", [](py::handle, py::args args, py::kwargs kwargs) {
    auto a = h::bind_args("CameraIntrinsics.from_dict()", {h::req("d")}, args, kwargs);
    const py::dict d = h::convert_arg(a, 0, h::to_dict);
    orvane_zuvo_format::ZuvoCamera record;
    record.model = h::to_str(required_key(d, "model"));
    record.width = h::to_u32(required_key(d, "width"));
    record.height = h::to_u32(required_key(d, "height"));
    const py::handle v = required_key(d, "parameters");
    if (!PyDict_Check(v.ptr())) h::raise_type_error("'parameters' must be a dict");
    record.parameters = read_parameters(py::reinterpret_borrow<py::dict>(v));
    return camera_from_record(record);
  }, "from_dict($cls, d)\n--\n\nA camera from the dictionary form of to_dict.");

  add_camera_projection_methods(cls);
  add_camera_refit_method(cls);

  h::def_nullary(cls, "__copy__", "CameraIntrinsics.__copy__()",
                 [](const CameraIntrinsics& c) { return wrap(c); },
                 "__copy__($self)\n--\n\nA new, equal camera.");
  h::def_method(cls, "__deepcopy__", [](const PyCameraIntrinsics& c, py::args args, py::kwargs kwargs) {
    h::bind_args("CameraIntrinsics.__deepcopy__()", {h::req("_memo")}, args, kwargs);
    Shared r(c.borrow);
    return wrap(c.value);
  }, "__deepcopy__($self, _memo)\n--\n\nA new, equal camera.");
  h::def_method(cls, "__reduce__", [](py::handle self, py::args args, py::kwargs kwargs) {
    h::bind_args("CameraIntrinsics.__reduce__()", {}, args, kwargs);
    const auto& c = self.cast<const PyCameraIntrinsics&>();
    Shared r(c.borrow);
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
    return py::object(py::make_tuple(type, py::make_tuple(std::string(c.value.model.name()), py::int_(c.value.width),
                                                           py::int_(c.value.height), parameters_dict(c.value))));
  }, "__reduce__($self)\n--\n\n(CameraIntrinsics, (model, width, height, parameters)) for pickling.");

  {
    py::options options;
    options.disable_function_signatures();
    cls.def("__repr__", [](const PyCameraIntrinsics& c) {
      Shared r(c.borrow);
      return fmt::format("CameraIntrinsics(model={}, width={}, height={})", c.value.model.name(), c.value.width,
                         c.value.height);
    });
  }
  h::def_equality<PyCameraIntrinsics>(cls, &equal);
}

}  // namespace orvane_py::geometry
