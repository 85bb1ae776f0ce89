// How far into the lens field each camera is supported (the keypoints furthest from the principal point),
// and the switch of cameras to another lens model on either reconstruction class.

#include <fmt/format.h>
#include "orvane_py/helpers/pybind.hpp"

#include <cstddef>
#include <numeric>
#include <span>
#include <string>
#include <string_view>
#include <optional>
#include <vector>

#include "orvane_core/camera/camera_usable.hpp"
#include "orvane_core/edit/outermost_keypoint/outermost_keypoint.hpp"
#include "orvane_core/edit/switch_camera_model/switch_camera_model.hpp"
#include "orvane_py/geometry/py_types.hpp"
#include "orvane_py/geometry/refit_report.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/conversions.hpp"
#include "orvane_py/helpers/doc_text.hpp"
#include "orvane_py/helpers/errors.hpp"
#include "orvane_py/reconstruction/edited.hpp"
#include "orvane_py/reconstruction/switch_camera_model.hpp"
#include "orvane_py/reconstruction/zuvo_reconstruction.hpp"

namespace orvane_py::reconstruction {

namespace h = orvane_py::helpers;
namespace ok = orvane_core::edit::outermost_keypoint;
namespace sw = orvane_core::edit::switch_camera_model;
namespace core = orvane_core::reconstruction;

namespace {

using W = PyZuvoReconstruction;

// A sequence (not a str) of non-negative ints, kept as given.
std::vector<std::size_t> camera_list(py::handle obj) {
  // A str is itself a sequence in Python and would pass the next test, so it has to be refused
  // first; otherwise "12" would be taken as the items "1" and "2".
  if (PyUnicode_Check(obj.ptr())) h::raise_type_error(h::kStrNotSequence);
  // Refuses sets and generators, for example, which have no access by position.
  if (!PySequence_Check(obj.ptr())) h::raise_type_error(fmt::format("'{}' object is not a sequence", h::type_name(obj)));
  const Py_ssize_t n = PySequence_Size(obj.ptr());
  // A negative size means that Python has already set an exception, for instance from a class with
  // __getitem__ but no usable __len__; it is passed on unchanged.
  if (n < 0) throw py::error_already_set();
  std::vector<std::size_t> out;
  out.reserve(static_cast<std::size_t>(n));
  // The length was read once. Should the sequence shrink while its items are converted, the next
  // fetch fails and its exception is passed on.
  for (Py_ssize_t i = 0; i < n; ++i) {
    // PySequence_GetItem returns a new reference, so the object takes it over without raising the
    // count again.
    py::object item = py::reinterpret_steal<py::object>(PySequence_GetItem(obj.ptr(), i));
    if (!item) throw py::error_already_set();
    // Neither range nor repeats are checked here, as the camera table is not known to this
    // function: [2, 0, 2] comes out as {2, 0, 2}.
    out.push_back(static_cast<std::size_t>(h::to_u64(item)));
  }
  return out;
}

// Resolves the list against the table of r at once: with three cameras and no argument it gives
// {0, 1, 2}. The switch can't use it, since its table may belong to an edit's input that is built
// later.
std::vector<std::size_t> cameras_or_all(const h::BoundArgs& a, std::size_t i,
                                        const orvane_core::reconstruction::ZuvoReconstruction& r) {
  if (a.given(i)) return h::convert_arg(a, i, camera_list);
  std::vector<std::size_t> all(r.image_table.cameras.size());
  std::iota(all.begin(), all.end(), std::size_t{0});
  return all;
}

}  // namespace

// An empty optional becomes None, so callers can store the result under a key without testing
// first. The pixel is copied into a tuple of two numbers.
py::object reach_to_py(const std::optional<ok::OutermostKeypoint>& k) {
  if (!k) return py::none();
  py::dict d;
  d["radius_px"] = k->radius_px;
  d["theta_deg"] = k->theta_deg;
  d["image"] = k->image;
  d["xy"] = py::make_tuple(k->xy[0], k->xy[1]);
  return d;
}

// Python dicts keep insertion order and the docstrings promise the keys in order, so the order of
// these assignments is part of the interface. The same holds for the other converters here.
py::dict outermost_to_py(const ok::OutermostKeypoints& o) {
  py::dict d;
  d["camera"] = o.camera;
  d["images"] = o.images;
  d["observed"] = reach_to_py(o.observed);
  d["detected"] = reach_to_py(o.detected);
  d["detected_images"] = o.detected_images;
  return d;
}

// Converts one set of errors; switch_to_py calls it four times, for before and after, over all
// compared observations and over those past the trusted bound.
py::dict summary_to_py(const sw::ErrorSummary& s) {
  py::dict d;
  d["median_px"] = s.median_px;
  d["p90_px"] = s.p90_px;
  d["max_px"] = s.max_px;
  return d;
}

namespace {

// The switch's arguments, converted with the lock held; slot 0 is camera_model.
struct SwitchArgs {
  // Kept as text; run() parses it into a target and raises if that fails.
  std::string camera_model;
  // Empty means every camera, which run() resolves once it has the input's table. A given but
  // empty list is a different case and stays an empty list.
  std::optional<std::vector<std::size_t>> cameras;
  // Goes into parsing the target along with the model name, while the two angles below travel in
  // the options.
  std::optional<std::uint64_t> coeff_count;
  // Left empty when not given, so that the choice of a default falls to the switch itself; the
  // next field works the same way.
  std::optional<double> theta_fit_deg;
  std::optional<double> spline_domain_deg;
};

// Shared by both classes' methods, so that they accept the same arguments. The positions here are
// the slot numbers switch_args reads, so the two must change together.
constexpr h::Param kSwitchParams[] = {h::req("camera_model"), h::kw_opt("cameras"),
                                                           h::kw_opt("coeff_count"), h::kw_opt("theta_fit_deg"),
                                                           h::kw_opt("spline_domain_deg")};

// Converts in slot order, so of several bad arguments the first in the list is reported. The
// result holds no Python objects, which lets run() read it without the GIL.
SwitchArgs switch_args(const h::BoundArgs& a) {
  SwitchArgs s;
  s.camera_model = h::convert_arg(a, 0, h::to_str);
  if (a.given(1)) s.cameras = h::convert_arg(a, 1, camera_list);
  if (a.given(2)) s.coeff_count = h::convert_arg(a, 2, h::to_u64);
  if (a.given(3)) s.theta_fit_deg = h::f64_arg(a, 3);
  if (a.given(4)) s.spline_domain_deg = h::f64_arg(a, 4);
  return s;
}

// Builds one entry of the report's "cameras" list. It creates Python objects throughout, so it
// must run with the GIL held.
py::dict switch_to_py(const sw::CameraSwitch& c) {
  py::dict d;
  d["camera"] = c.camera;
  d["images"] = c.images;
  d["source"] = geometry::wrap(c.source);
  d["target"] = geometry::wrap(c.target);
  d["fit"] = geometry::refit_report_to_py(c.fit);
  const auto& o = c.observations;
  py::dict cmp;
  cmp["observations"] = o.observations;
  cmp["unmeasured"] = o.unmeasured;
  cmp["max_theta_deg"] = o.max_theta_deg;
  cmp["before"] = summary_to_py(o.before);
  cmp["after"] = summary_to_py(o.after);
  cmp["changed_over_1px"] = o.changed_over_1px;
  // The two arms of the conditional need one common type, hence the float is turned into a general
  // object beside None.
  cmp["trusted_deg"] = o.trusted_deg ? py::object(py::float_(*o.trusted_deg)) : py::none();
  cmp["past_trusted"] = o.past_trusted;
  cmp["past_trusted_before"] = summary_to_py(o.past_trusted_before);
  cmp["past_trusted_after"] = summary_to_py(o.past_trusted_after);
  d["observations"] = cmp;
  d["outermost"] = outermost_to_py(c.outermost);
  return d;
}

// The shared procedure: the target parsed first, every camera when none is named, the switch without the
// lock on the edit's input, then the report with the map from the caller's indexes to the new rows.
std::pair<core::ZuvoReconstruction, py::dict> run(const core::EditedReconstruction* edited,
                                                  const core::ZuvoReconstruction* plain, const SwitchArgs& args) {
  // Parsed before the edit's input is built, so an unknown model or a bad coefficient count is
  // refused without that work.
  auto target = orvane_core::camera::refit_intrinsics::RefitTarget::from_name(args.camera_model, args.coeff_count);
  if (!target) h::raise_value_error(target.error().message());
  // The target is moved into the options and is spent from here on.
  const sw::SwitchCameraModelOptions options{std::move(*target), args.theta_fit_deg, args.spline_domain_deg};
  // Works on C++ values alone. The lists and dicts of the report are made after the block, when
  // the GIL is back.
  auto [result, map] = h::without_gil([&] {
    // Optional, because just the edited case needs an input built; a plain reconstruction is used
    // as it is, without a copy.
    std::optional<EditInput> in;
    if (edited) in.emplace(*edited);
    // The callers pass exactly one non-null pointer, and this line relies on it: with edited null,
    // plain is dereferenced. For an edit the reference points at what in provides, so in has to
    // stay intact until the switch is done.
    const core::ZuvoReconstruction& input = in ? *in->input : *plain;
    std::vector<std::size_t> cameras;
    // The default is resolved here and not during argument conversion, because the camera indexes
    // must refer to the input's table, which for an edit exists just now. Two cameras give {0, 1}.
    if (args.cameras) {
      // A copy, as args is const and the list is moved into the call below.
      cameras = *args.cameras;
    } else {
      cameras.resize(input.image_table.cameras.size());
      std::iota(cameras.begin(), cameras.end(), std::size_t{0});
    }
    // Has to come before the map: the next line moves from in, while input may still refer to it.
    auto switched = sw::switch_camera_model(input, std::move(cameras), options);
    // For an edit the map leads from the version's indexes to the input's rows, and taking it
    // spends in. A plain reconstruction has no overlay to renumber, so its map is made from an
    // empty chain. The map is computed even if the switch failed, and is then dropped.
    core::PointMap m = in ? std::move(*in).map() : core::PointMap{core::PointMap::Chain{}};
    return std::pair{std::move(switched), std::move(m)};
  });
  // Raised here and not inside the block, since setting a Python exception needs the GIL.
  if (!result) h::raise_value_error(result.error().message());
  py::list cams;
  // Reads the second half of the result, the per-camera records; the first half, the new
  // reconstruction, is moved out in the return below.
  for (const auto& c : result->second.cameras) cams.append(switch_to_py(c));
  py::dict report;
  report["cameras"] = cams;
  report["map"] = wrap_point_map(std::move(map));
  return {std::move(result->first), report};
}

// The null first argument selects the plain path in run(). The arguments are converted before
// run() starts, thus with the GIL still held.
py::object switch_plain(const W& self, py::args args, py::kwargs kwargs) {
  h::BorrowFlag::Shared read(self.borrow);
  auto a = h::bind_args("ZuvoReconstruction.switch_camera_model()", std::span<const h::Param>(kSwitchParams), args, kwargs);
  // The pointer into self stays valid during the work without the GIL because the borrow and the
  // caller's reference to self last until return.
  auto [out, report] = run(nullptr, &self.value, switch_args(a));
  return py::make_tuple(wrap(std::move(out)), report);
}

// Mirrors switch_plain with the pointers swapped; the map in the report then starts from the
// edited version's own indexes.
py::object switch_edited(const PyEditedReconstruction& self, py::args args, py::kwargs kwargs) {
  h::BorrowFlag::Shared read(self.borrow);
  auto a = h::bind_args("EditedReconstruction.switch_camera_model()", std::span<const h::Param>(kSwitchParams), args, kwargs);
  auto [out, report] = run(&self.value, nullptr, switch_args(a));
  // The switched reconstruction becomes the shared const base of a fresh version; self is taken by
  // const reference and is not replaced.
  auto next = wrap_edited(core::EditedReconstruction(std::make_shared<const core::ZuvoReconstruction>(std::move(out))));
  return py::make_tuple(next, report);
}

// The docstring after the signature, shared by both classes; `returned` names the new value.
std::string switch_doc(std::string_view signature, std::string_view returned) {
  // The text is one raw string cut in two: the first piece ends in an open parenthesis after
  // "tuple", and the second closes it after the class name. Edits near the cut must keep both
  // halves matching.
  return std::string(signature) + R"doc(
--

Replaces chosen cameras by cameras of another lens model fitted to them, and compares the errors.

Parameters: camera_model: str, the target: ORVANE_FISHEYE, ORVANE_PINHOLE, EQUIDISTANT_FISHEYE or a COLMAP
lens model other than EQUIRECTANGULAR, any case, surrounding white space ignored; cameras (default None):
sequence of ints, the camera-table indexes to switch (repeats switched once); None switches every camera;
coeff_count (default None): int, the spline coefficients of a spline target (its own count for a spline
camera kept on its model, else 8); theta_fit_deg (default None): float, the largest incidence angle the fit
samples (default the camera's trusted bound, else its largest observed incidence, else its far image
corner); spline_domain_deg (default None): float, where a spline target's domain ends.
Returns: tuple ()doc" + std::string(returned) + R"doc(, dict): poses, points, keypoints and tracks as they were, the
switched cameras fitted and the errors of the points their images observe rewritten as the mean of their
residual norms (NaN where none can be measured); and the report, a dict with keys, in order:
  "cameras": list of dict — one per switched camera, ascending, each a dict with keys, in order:
    "camera": int — the camera-table index
    "images": int — the images that use the camera
    "source": CameraIntrinsics — the camera before the switch
    "target": CameraIntrinsics — the fitted camera now in the table
    "fit": dict — the refit report, as CameraIntrinsics.refit gives it
    "observations": dict — the comparison over the camera's observations, a dict with keys, in order:
      "observations": int — observations measured before and after
      "unmeasured": int — observations lacking a measurement before or after
      "max_theta_deg": float — the largest incidence angle of a compared observation; NaN without one
      "before": dict — their errors under the source camera, a dict with keys, in order:
        "median_px": float — the median, pixels; NaN without observations
        "p90_px": float — the 90th percentile
        "max_px": float — the largest
      "after": dict — the same under the target camera
      "changed_over_1px": int — observations whose error changed by more than a pixel
      "trusted_deg": float or None — the source camera's trusted bound; None without one
      "past_trusted": int — compared observations beyond the trusted bound
      "past_trusted_before": dict — their errors under the source camera, as "before"
      "past_trusted_after": dict — the same under the target camera
    "outermost": dict — the camera's outermost keypoints under the switched camera, a dict with keys, in
        order:
      "camera": int — the camera-table index
      "images": int — the images that use the camera
      "observed": dict or None — the outermost observation pixel, as in outermost_keypoints
      "detected": dict or None — the outermost .sift feature, as in outermost_keypoints
      "detected_images": int — the .sift files read
  "map": PointMap — from this version's indexes to the new rows (no point is removed)
Conventions: incidence angles are measured from the point's position in the camera frame, the camera looking
along −Z; pixels are full-resolution.
Raises: ValueError with the refit's sentence for an unknown model, a coefficient count without a spline or
out of range (before anything else); ValueError "no camera was named to switch", "camera <i> does not
exist; the reconstruction has <n> camera(s)", for a named camera whose focal length is not a finite number
above 0 or with a parameter that is not finite "camera <i> (<model>) has <parameter> = <value>; a focal
length must be a finite number greater than 0" (or "...; a camera parameter must be a finite number", or
for one whose pixels overflow "...; with it the camera's pixels do not map to finite rays and back")
before any work, "camera <i>: <refit refusal>" (among them a perspective
target for a point 90° or more off the axis) or "the observations' pixels could not be read to compare the
models: <path>: <error>"; TypeError if cameras is a str or not a sequence of ints; OverflowError for a
negative index or count.)doc";
}

// Unlike the switch, this checks the cameras itself before the heavy work, then hands the list
// over as the caller gave it.
py::list outermost_keypoints(const W& self, py::args args, py::kwargs kwargs) {
  h::BorrowFlag::Shared read(self.borrow);
  auto a = h::bind_args("ZuvoReconstruction.outermost_keypoints()",
                        {h::kw_opt("cameras"), h::kw_opt("read_sift_files")}, args, kwargs);
  const std::vector<std::size_t> cameras = cameras_or_all(a, 0, self.value);
  // True unless the argument is present and converts to false; when it is absent, the conversion
  // on the right is not evaluated.
  const bool read_sift_files = !a.present(1) || h::convert_arg(a, 1, h::to_bool);
  // Each keypoint's incidence angle is read through its camera; a camera no image uses has no keypoints.
  {
    const auto& table = self.value.image_table;
    // One flag per table row, so repeats fall together and indexes past the table are passed over:
    // with two cameras, {0, 5, 0} marks just row 0.
    std::vector<bool> taken(table.cameras.size(), false);
    for (const std::size_t c : cameras)
      if (c < taken.size()) taken[c] = true;
    // Gathers the marked cameras by walking the images, so one used by three images is entered
    // three times and one without images is left out. An unusable camera that no image uses
    // therefore does not refuse the call.
    std::vector<std::uint32_t> used;
    for (const auto& im : table.images)
      if (im.camera_index < taken.size() && taken[im.camera_index]) used.push_back(im.camera_index);
    // Tested ahead of the search, so a refusal comes before any .sift file is read, and while the
    // GIL is held for raising.
    if (auto refusal = orvane_core::camera::usable::unusable_camera_among(table.cameras, used))
      h::raise_value_error(*refusal);
  }
  // The search may read files, so it runs without the GIL; the borrow taken at the top still
  // covers self.value.
  const auto records =
      h::without_gil([&] { return ok::outermost_keypoints(self.value, cameras, read_sift_files); });
  py::list out;
  // Keeps the order in which the records came back; nothing is sorted here.
  for (const auto& o : records) out.append(outermost_to_py(o));
  return out;
}

}  // namespace

void add_edited_switch_member(py::class_<PyEditedReconstruction>& cls) {
  // Static, so the text is put together once and lives until the program ends, beyond this call.
  static const std::string text = switch_doc(
      "switch_camera_model($self, camera_model, *, cameras=None, coeff_count=None, theta_fit_deg=None, "
      "spline_domain_deg=None)",
      "EditedReconstruction");
  h::def_method(cls, "switch_camera_model", &switch_edited, h::doc({text}));
}

// Adds two methods, the switch as well as the keypoint report. The switch's docstring differs from
// the edited class's just in the name of the returned type.
void add_outermost_member(py::class_<W>& cls) {
  static const std::string text = switch_doc(
      "switch_camera_model($self, camera_model, *, cameras=None, coeff_count=None, theta_fit_deg=None, "
      "spline_domain_deg=None)",
      "ZuvoReconstruction");
  h::def_method(cls, "switch_camera_model", &switch_plain, h::doc({text}));
  // The keys of a reach dict are described by one shared fragment, inserted twice and indented to
  // sit under "observed" and "detected"; reach_to_py has to produce the keys that fragment lists.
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
Raises: )doc", h::docs::kImageCameraRaises, R"doc( among the cameras taken; TypeError if cameras is a str or
not a sequence of ints, or read_sift_files is not a bool; OverflowError if a camera index is negative.)doc"}));
}

}  // namespace orvane_py::reconstruction
