// How far into the lens field each camera is supported: the keypoints furthest from the principal point.

#include <fmt/format.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <numeric>
#include <optional>
#include <vector>

#include "orvane_core/reconstruction/outermost_keypoint/outermost_keypoint.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/conversions.hpp"
#include "orvane_py/helpers/doc_text.hpp"
#include "orvane_py/helpers/errors.hpp"
#include "orvane_py/reconstruction/zuvo_reconstruction.hpp"

namespace orvane_py::reconstruction {

namespace h = orvane_py::helpers;
namespace ok = orvane_core::reconstruction::outermost_keypoint;

namespace {

using W = PyZuvoReconstruction;

// A sequence (not a str) of non-negative ints, kept as given.
std::vector<std::size_t> camera_list(py::handle obj) {
  if (PyUnicode_Check(obj.ptr())) h::raise_type_error(h::kStrNotSequence);
  if (!PySequence_Check(obj.ptr())) h::raise_type_error(fmt::format("'{}' object is not a sequence", h::type_name(obj)));
  const Py_ssize_t n = PySequence_Size(obj.ptr());
  if (n < 0) throw py::error_already_set();
  std::vector<std::size_t> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::object item = py::reinterpret_steal<py::object>(PySequence_GetItem(obj.ptr(), i));
    if (!item) throw py::error_already_set();
    out.push_back(static_cast<std::size_t>(h::to_u64(item)));
  }
  return out;
}

std::vector<std::size_t> cameras_or_all(const h::BoundArgs& a, std::size_t i,
                                        const orvane_core::reconstruction::ZuvoReconstruction& r) {
  if (a.given(i)) return h::convert_arg(a, i, camera_list);
  std::vector<std::size_t> all(r.image_table.cameras.size());
  std::iota(all.begin(), all.end(), std::size_t{0});
  return all;
}

}  // namespace

py::object reach_to_py(const std::optional<ok::OutermostKeypoint>& k) {
  if (!k) return py::none();
  py::dict d;
  d["radius_px"] = k->radius_px;
  d["theta_deg"] = k->theta_deg;
  d["image"] = k->image;
  d["xy"] = py::make_tuple(k->xy[0], k->xy[1]);
  return d;
}

py::dict outermost_to_py(const ok::OutermostKeypoints& o) {
  py::dict d;
  d["camera"] = o.camera;
  d["images"] = o.images;
  d["observed"] = reach_to_py(o.observed);
  d["detected"] = reach_to_py(o.detected);
  d["detected_images"] = o.detected_images;
  return d;
}

namespace {

py::list outermost_keypoints(const W& self, py::args args, py::kwargs kwargs) {
  h::BorrowFlag::Shared read(self.borrow);
  auto a = h::bind_args("ZuvoReconstruction.outermost_keypoints()",
                        {h::kw_opt("cameras"), h::kw_opt("read_sift_files")}, args, kwargs);
  const std::vector<std::size_t> cameras = cameras_or_all(a, 0, self.value);
  const bool read_sift_files = !a.present(1) || h::convert_arg(a, 1, h::to_bool);
  const auto records =
      h::without_gil([&] { return ok::outermost_keypoints(self.value, cameras, read_sift_files); });
  py::list out;
  for (const auto& o : records) out.append(outermost_to_py(o));
  return out;
}

}  // namespace

void add_outermost_member(py::class_<W>& cls) {
  h::def_method(cls, "outermost_keypoints", &outermost_keypoints,
                h::doc({R"doc(outermost_keypoints($self, *, cameras=None, read_sift_files=True)
--

Per camera, the keypoints furthest from the principal point, observed and detected.

Parameters: cameras (default None): sequence of ints, the camera-table indexes to report (indexes past the
table dropped, repeats counted once); None takes every camera; read_sift_files (default True): also read
the images' .sift files for the detected features (and for observation pixels not held inline).
Returns: list of dict — one per camera taken, in ascending camera order, each a dict with keys, in order:
  "camera": int — the camera-table index
  "images": int — the images that use the camera
  "observed": dict or None — the outermost observation pixel; None when no observation gives a finite
      pixel; a dict with keys, in order:
)doc", h::indented(h::docs::kReachKeys, 2), R"doc(
  "detected": dict or None — the outermost feature of the images' .sift files; None when none was read or
      none holds a finite position; a dict with keys, in order:
)doc", h::indented(h::docs::kReachKeys, 2), R"doc(
  "detected_images": int — the .sift files read
Conventions: pixels are full-resolution image pixels; among equal radii the first met, in image then row
order, stays; a .sift file that cannot be read, or whose image name leads out of the workspace, is skipped.
Raises: TypeError if cameras is a str or not a sequence of ints, or read_sift_files is not a bool;
OverflowError if a camera index is negative.)doc"}));
}

}  // namespace orvane_py::reconstruction
