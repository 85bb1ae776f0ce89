/*
 * Turns the Python arguments of bundle adjustment into core values and refuses bad ones with a
 * ValueError or TypeError. Distance references take two steps: parse_distance_from keeps each
 * index at 64 bits, then build_constraints narrows them to 32 bits, passes them to the core with
 * the held flags and distances, and puts the caller's own index back into an error message. The
 * functions share no state. The int readers in the unnamed namespace answer a value of the wrong
 * form with an empty optional and no pending Python error, so that their caller can try the next
 * form.
 */
#include "orvane_py/geometry/bundle_adjust_helpers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/conversions.hpp"

namespace orvane_py::geometry {

namespace h = orvane_py::helpers;
namespace ba = orvane_core::geometry::bundle_adjust;
using orvane_core::camera::intrinsics::CameraIntrinsics;
using orvane_core::camera::intrinsics::CameraModel;
using orvane_core::camera::intrinsics::CameraModelKind;

// The items of a sequence parameter: a str and a non-sequence are refused with the layer's sentences.
std::vector<py::object> sequence_items(py::handle obj) {
  // A str passes PySequence_Check too, so it has to be turned away first, or it would be read as a
  // sequence of one-character strings.
  if (PyUnicode_Check(obj.ptr())) h::raise_type_error(h::kStrNotSequence);
  if (!PySequence_Check(obj.ptr())) h::raise_not_instance(obj, "Sequence");
  const Py_ssize_t n = PySequence_Size(obj.ptr());
  // A negative size means that __len__ raised; the pending Python error is passed on unchanged.
  if (n < 0) throw py::error_already_set();
  std::vector<py::object> out;
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::object item = py::reinterpret_steal<py::object>(PySequence_GetItem(obj.ptr(), i));
    if (!item) throw py::error_already_set();
    out.push_back(std::move(item));
  }
  return out;
}

std::vector<ba::BaSchedule> schedule_of(py::handle obj) {
  std::vector<ba::BaSchedule> out;
  for (const py::object& item : sequence_items(obj)) {
    // A list of two numbers is refused, a subclass of tuple is accepted. The check has to come
    // before the PyTuple_GET_ macros below, which do not test the type themselves.
    if (!PyTuple_Check(item.ptr())) h::raise_not_instance(item, "tuple");
    const Py_ssize_t n = PyTuple_GET_SIZE(item.ptr());
    if (n != 2)
      h::raise_value_error(fmt::format("expected tuple of length 2, but got tuple of length {}", n));
    // Position decides the meaning: the first number fills the first member of BaSchedule, the
    // second number the next.
    out.push_back({h::to_f64(PyTuple_GET_ITEM(item.ptr(), 0)), h::to_f64(PyTuple_GET_ITEM(item.ptr(), 1))});
  }
  return out;
}

// The flag conflict is tested before the loop, so it is refused even for an empty list of cameras.
// After that the first failing camera in list order is the one named.
void check_releases(std::span<const CameraIntrinsics> cameras, bool opt_f, bool opt_k1, bool opt_bspline) {
  if (opt_k1 && opt_bspline)
    h::raise_value_error(
        "opt_k1 and opt_bspline are mutually exclusive (no camera model carries both a radial coefficient "
        "and a "
        "spline)");
  for (std::size_t i = 0; i < cameras.size(); ++i) {
    const CameraModelKind k = cameras[i].model.kind();
    const std::string name(cameras[i].model.name());
    // The same five kinds as in focal_is_releasable of camera_intrinsics.cpp; a kind added in one
    // place alone would make the property and this check disagree.
    if (opt_f && k != CameraModelKind::SimplePinhole && k != CameraModelKind::SimpleRadialFisheye &&
        k != CameraModelKind::EquidistantFisheye && k != CameraModelKind::OrvaneFisheye &&
        k != CameraModelKind::OrvanePinhole)
      h::raise_value_error(fmt::format(
          "opt_f requires every camera to be SIMPLE_PINHOLE, EQUIDISTANT_FISHEYE, SIMPLE_RADIAL_FISHEYE, "
          "ORVANE_FISHEYE or ORVANE_PINHOLE; camera {} is {}",
          i, name));
    if (opt_k1 && k != CameraModelKind::SimpleRadialFisheye)
      h::raise_value_error(
          fmt::format("opt_k1 requires every camera to be SIMPLE_RADIAL_FISHEYE; camera {} is {}", i, name));
    if (!opt_bspline) continue;
    // Points into the camera's own coefficients without a copy. Staying null marks a model without
    // a spline, so the null test below has to come before coeffs->size().
    const std::vector<double>* coeffs = nullptr;
    double bound = 0.0;
    if (const auto* f = std::get_if<CameraModel::OrvaneFisheye>(&cameras[i].model.value)) {
      coeffs = &f->coefficients;
      bound = f->theta_max;
    } else if (const auto* p = std::get_if<CameraModel::OrvanePinhole>(&cameras[i].model.value)) {
      coeffs = &p->coefficients;
      bound = p->rho_max;
    }
    if (!coeffs)
      h::raise_value_error(fmt::format(
          "opt_bspline requires every camera to be ORVANE_FISHEYE or ORVANE_PINHOLE; camera {} is {}", i,
          name));
    // The same rule as active_spline in camera_intrinsics.cpp. Four coefficients on a bound of 1.5
    // pass; one coefficient on 1.5, or four on 0.0, NaN or infinity, do not.
    if (coeffs->size() < 2 || !(std::isfinite(bound) && bound > 0.0))
      h::raise_value_error(
          fmt::format("opt_bspline requires a defined spline (at least two coefficients on a positive "
                      "bspline_theta_max / "
                      "bspline_rho_max); camera {}'s is not",
                      i));
  }
}

namespace {

// The value of an int-like object (an int, a bool, anything with __index__) that fits in 64 signed
// bits; nothing otherwise, with no Python error left set.
std::optional<std::int64_t> as_i64(py::handle obj) {
  if (!PyIndex_Check(obj.ptr())) return std::nullopt;
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(obj.ptr()));
  // A NumPy array type has __index__ yet raises for an array of several elements. Clearing that
  // error lets parse_distance_from go on and read the array as a sequence.
  if (!index) {
    PyErr_Clear();
    return std::nullopt;
  }
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  // -1 is both a legal value and the error mark, so PyErr_Occurred has to tell them apart: a plain
  // -1 is returned as -1.
  if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    return std::nullopt;
  }
  return static_cast<std::int64_t>(v);
}

std::string qualified_type_name(py::handle obj) {
  PyObject* name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())), "__qualname__");
  if (name == nullptr || !PyUnicode_Check(name)) {
    PyErr_Clear();
    Py_XDECREF(name);
    return "an unknown type";
  }
  // The text lives in the buffer of name, so it is copied into out before name is released.
  const char* text = PyUnicode_AsUTF8(name);
  std::string out = text ? text : "an unknown type";
  if (!text) PyErr_Clear();
  Py_DECREF(name);
  return out;
}

// The items of a sequence when every one is int-like; nothing otherwise.
std::optional<std::vector<std::int64_t>> int_sequence(py::handle obj) {
  // An empty vector and an empty optional differ for the caller: the first means a point without a
  // reference, the second a value that is not a sequence of ints. An item that cannot be fetched
  // throws instead.
  if (!PySequence_Check(obj.ptr())) return std::nullopt;
  const Py_ssize_t n = PySequence_Size(obj.ptr());
  if (n < 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::vector<std::int64_t> out;
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::object item = py::reinterpret_steal<py::object>(PySequence_GetItem(obj.ptr(), i));
    if (!item) throw py::error_already_set();
    const auto v = as_i64(item);
    if (!v) return std::nullopt;
    out.push_back(*v);
  }
  return out;
}

}  // namespace

std::vector<std::optional<PyDistanceReference>> parse_distance_from(py::handle distance_from,
                                                                    std::size_t n_pt) {
  py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(distance_from.ptr()));
  if (!it) throw py::error_already_set();
  std::vector<std::optional<PyDistanceReference>> out;
  while (true) {
    py::object entry = py::reinterpret_steal<py::object>(PyIter_Next(it.ptr()));
    if (!entry) {
      // PyIter_Next returns null both at the end and on failure; the error state alone tells
      // which.
      if (PyErr_Occurred()) throw py::error_already_set();
      break;
    }
    // Each pass appends exactly one entry, so the size so far is the index of the current one. [3,
    // -1, [0, 2]] becomes 3, none and the set {0, 2}.
    const std::size_t i = out.size();
    if (const auto v = as_i64(entry)) {
      out.emplace_back();
      if (*v >= 0) out.back().emplace(std::in_place_index<0>, *v);
      continue;
    }
    if (PyUnicode_Check(entry.ptr()))
      h::raise_value_error(
          fmt::format("distance_from[{}] must be an image index or a sequence of image indices, got str", i));
    if (auto seq = int_sequence(entry)) {
      if (seq->empty()) {
        out.push_back(std::nullopt);
        continue;
      }
      for (std::int64_t v : *seq)
        if (v < 0)
          h::raise_value_error(
              fmt::format("distance_from[{}] mixes a negative index into a set of images; a set is averaged, "
                          "so every member "
                          "has to be a real image",
                          i));
      out.push_back(PyDistanceReference(std::move(*seq)));
      continue;
    }
    // An int beyond 64 signed bits also ends here, since as_i64 gives nothing for it and it is no
    // sequence.
    h::raise_value_error(
        fmt::format("distance_from[{}] must be an image index or a sequence of image indices, got {}", i,
                    qualified_type_name(entry)));
  }
  // An iterator has no length to ask beforehand, so the count is compared at the end, and a bad
  // entry is reported before a wrong count.
  if (out.size() != n_pt)
    h::raise_value_error(
        fmt::format("distance_from must have one entry per point: {} given for {} points", out.size(), n_pt));
  return out;
}

std::optional<ba::PointConstraints> build_constraints(
    const std::optional<std::vector<std::uint8_t>>& held, const std::optional<std::vector<double>>& distance,
    std::span<const std::optional<PyDistanceReference>> references, std::size_t n_pt, std::size_t n_img) {
  // Indexes of 2³² or more cannot be narrowed: they stand in as the largest index, which is past any
  // image count, and the refusal prints the caller's value.
  constexpr std::int64_t kNarrow = std::numeric_limits<std::uint32_t>::max();
  // A plain cast would turn 2³² + 5 into image 5; the minimum gives 4294967295 instead. Negative
  // values are not caught here and must already be gone, as parse_distance_from sees to.
  auto narrow = [kNarrow](std::int64_t v) { return static_cast<std::uint32_t>(std::min(v, kNarrow)); };
  std::vector<std::optional<ba::DistanceReference>> refs(references.size());
  for (std::size_t i = 0; i < references.size(); ++i) {
    if (!references[i]) continue;
    if (const auto* one = std::get_if<std::int64_t>(&*references[i])) {
      refs[i] = narrow(*one);
    } else {
      std::vector<std::uint32_t> set;
      for (std::int64_t v : std::get<std::vector<std::int64_t>>(*references[i])) set.push_back(narrow(v));
      refs[i] = std::move(set);
    }
  }
  // std::vector<bool> packs its bits and cannot back a span of bool, hence the plain array. It has
  // to outlive the from_arrays call that reads it.
  std::unique_ptr<bool[]> held_flags;
  if (held) {
    held_flags = std::make_unique<bool[]>(n_pt);
    // Needs at least n_pt entries in held; any non-zero byte counts as held.
    for (std::size_t i = 0; i < n_pt; ++i) held_flags[i] = (*held)[i] != 0;
  }
  const auto r = ba::PointConstraints::from_arrays(
      held ? std::optional<std::span<const bool>>(std::span<const bool>(held_flags.get(), n_pt))
           : std::nullopt,
      distance ? std::optional<std::span<const double>>(*distance) : std::nullopt, refs, n_pt, n_img);
  if (r) return *r;
  ba::PointConstraintsError e = r.error();
  if (e.kind == ba::PointConstraintsError::Kind::ImagePastCount) {
    const auto& ref = *references[e.point];
    if (const auto* one = std::get_if<std::int64_t>(&ref)) {
      e.image = static_cast<std::uint64_t>(*one);
    } else {
      // With 10 images and the set {3, 2³² + 1}, the core was given 4294967295 for the second
      // member. The loop passes over 3 and puts 4294967297 into the message.
      for (std::int64_t v : std::get<std::vector<std::int64_t>>(ref))
        if (static_cast<std::uint64_t>(v) >= n_img) {
          e.image = static_cast<std::uint64_t>(v);
          break;
        }
    }
  }
  h::raise_value_error(e.message());
}

py::object free_point_decision_to_py(const std::optional<ba::FreePointDecision>& decision) {
  if (!decision) return py::none();
  py::dict d;
  // Both branches are cast to py::object because a conditional needs one common type. A missing
  // sigma keeps its key, with None as the value.
  d["sigma_px"] = decision->sigma_px ? py::object(py::float_(*decision->sigma_px)) : py::object(py::none());
  d["observation_count"] = py::int_(decision->observation_count);
  d["outlier_count"] = py::int_(decision->outlier_count);
  d["decided"] = py::bool_(decision->decided);
  d["converged"] = py::bool_(decision->converged);
  d["to_finite"] = py::int_(decision->to_finite);
  d["to_direction"] = py::int_(decision->to_direction);
  d["unscored"] = py::int_(decision->unscored);
  return d;
}

}  // namespace orvane_py::geometry
