// EditedReconstruction.bundle_adjust: the whole version refined by the staged adjustment.

#include "orvane_py/helpers/pybind.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "orvane_core/edit/bundle_adjust/bundle_adjust.hpp"
#include "orvane_py/geometry/bundle_adjust_helpers.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/conversions.hpp"
#include "orvane_py/helpers/doc_text.hpp"
#include "orvane_py/helpers/errors.hpp"
#include "orvane_py/helpers/interruptible.hpp"
#include "orvane_py/reconstruction/edited.hpp"
#include "orvane_py/reconstruction/switch_camera_model.hpp"

namespace orvane_py::reconstruction {

namespace h = orvane_py::helpers;
namespace core = orvane_core::reconstruction;
namespace rba = orvane_core::edit::bundle_adjust;

// One release entry: a dict of "focal" and "distortion" bools, walked in its own order.
rba::CameraRelease camera_release_from_py(std::size_t index, const py::dict& entry) {
  // A key the dict leaves out keeps the value CameraRelease starts with, so an empty dict is a
  // valid entry that changes nothing in out.
  rba::CameraRelease out;
  // The first offending item raises, so dict order decides which message the caller sees:
  // {"focal": 1, 3: True} is refused for the value of focal before the non-string key is reached.
  for (const auto& [key, value] : entry) {
    if (!PyUnicode_Check(key.ptr())) h::raise_value_error(fmt::format("releases[{}]: keys must be strings", index));
    const std::string name = key.cast<std::string>();
    // numpy.bool_ does not derive from Python's bool, so PyBool_Check alone would refuse a flag
    // read out of a numpy array. Integers such as 0 and 1 match neither test and are refused.
    static const py::object numpy_bool = py::module_::import("numpy").attr("bool_");
    if (!PyBool_Check(value.ptr()) && !py::isinstance(value, numpy_bool))
      h::raise_value_error(fmt::format("releases[{}]['{}'] must be a bool", index, name));
    // PyObject_IsTrue answers 1, 0 or -1 on error; comparing with 1 keeps an error from turning
    // into true.
    const bool flag = PyObject_IsTrue(value.ptr()) == 1;
    if (name == "focal") {
      out.focal = flag;
    } else if (name == "distortion") {
      out.distortion = flag;
    } else {
      // The value has already passed the bool test here, so {"zoom": 3} is reported as a non-bool
      // and {"zoom": True} as an unknown key.
      h::raise_value_error(
          fmt::format("releases[{}] has the key '{}'; an entry takes 'focal' and 'distortion'", index, name));
    }
  }
  return out;
}

namespace {

using E = PyEditedReconstruction;

// Checks just the container level: each item must be a dict. Keys and values are checked later by
// camera_release_from_py, which has the entry's index for its messages.
std::vector<py::dict> release_dicts(py::handle obj) {
  std::vector<py::dict> out;
  for (const py::object& item : geometry::sequence_items(obj)) {
    if (!PyDict_Check(item.ptr())) h::raise_not_instance(item, "PyDict");
    // Takes a new reference to the caller's dict, not a copy of its contents.
    out.push_back(py::reinterpret_borrow<py::dict>(item));
  }
  return out;
}

// Turns the Python arguments into BundleAdjustOptions, runs the solve and builds the point map
// inside interruptible, then converts the report and wraps the result as a new version. self is
// const and is not written to.
py::object bundle_adjust(const E& self, py::args args, py::kwargs kwargs) {
  // Held until the function returns, so it spans the solve, which reads self.value from inside the
  // lambda.
  h::BorrowFlag::Shared read(self.borrow);
  // The numbers passed to present, given and convert_arg below are positions in this list, from 0
  // for opt_f to 7 for free_points_cross. Inserting or reordering a name means renumbering those
  // calls.
  auto a = h::bind_args("EditedReconstruction.bundle_adjust()",
                        {h::kw_opt("opt_f"), h::kw_opt("opt_distortion"), h::kw_opt("releases"), h::kw_opt("schedule"),
                         h::kw_opt("max_iters"), h::kw_opt("min_track"), h::kw_opt("min_obs"),
                         h::kw_opt("free_points_cross")},
                        args, kwargs);
  rba::BundleAdjustOptions options;
  // The short circuit skips the conversion when the argument is not present, which leaves the flag
  // false.
  const bool opt_f = a.present(0) && h::convert_arg(a, 0, h::to_bool);
  const bool opt_distortion = a.present(1) && h::convert_arg(a, 1, h::to_bool);
  std::optional<std::vector<py::dict>> releases;
  if (a.given(2)) releases = h::convert_arg(a, 2, release_dicts);
  if (a.given(3)) {
    // The options may start with rounds of their own, so they are cleared to let the caller's
    // rounds replace them instead of following them. An empty sequence therefore leaves no rounds,
    // which the adjustment refuses.
    options.schedule.clear();
    for (const auto& s : h::convert_arg(a, 3, geometry::schedule_of)) options.schedule.emplace_back(s.trim_px, s.loss_scale);
  }
  // This and the next three options are written just when present; otherwise the value
  // BundleAdjustOptions starts with stands.
  if (a.present(4)) options.max_iters = static_cast<std::size_t>(h::convert_arg(a, 4, h::to_u64));
  if (a.present(5)) options.min_track = static_cast<std::size_t>(h::convert_arg(a, 5, h::to_u64));
  if (a.present(6)) options.min_obs = static_cast<std::size_t>(h::convert_arg(a, 6, h::to_u64));
  if (a.present(7)) options.free_points_cross = h::convert_arg(a, 7, h::to_bool);
  // An explicit list wins over opt_f and opt_distortion, though those two have still been
  // converted and can still raise. An empty list counts as given and yields no entries. The length
  // is not compared with the camera table here; the adjustment refuses a mismatch.
  if (releases) {
    for (std::size_t i = 0; i < releases->size(); ++i) options.releases.push_back(camera_release_from_py(i, (*releases)[i]));
  } else {
    const auto& e = self.value;
    const std::size_t n = e.base().image_table.cameras.size();  // materialising keeps the camera table
    // Repeats the two flags once per camera in the table: with 3 cameras and opt_f alone set, this
    // gives three entries of {true, false}.
    options.releases.assign(n, rba::CameraRelease{opt_f, opt_distortion});
  }

  // The lambda handles C++ values alone; the Python dicts and lists are built after it has
  // returned. Both results come back as a pair because the map needs the EditInput, which lives no
  // longer than the lambda.
  auto [result, map] = h::interruptible([&](const orvane_progress::Progress& progress) {
    EditInput in(self.value);
    auto adjusted = rba::bundle_adjust(*in.input, options, progress);
    std::optional<core::PointMap> m;
    // Must follow the solve: moving from in gives up the input that the adjustment reads. A failed
    // solve has no list of deleted points, so m stays empty.
    if (adjusted) m = std::move(in).map(adjusted->second.deleted);
    return std::pair{std::move(adjusted), std::move(m)};
  });
  // Has to come before the dereferences below. Past this line result holds a value, and so does
  // map, because the lambda fills it exactly when the solve succeeds.
  if (!result) h::raise_value_error(result.error().message());
  // Both names are references into result, so moving out into the new version further down leaves
  // report readable.
  auto& [out, report] = *result;
  // Python dicts keep insertion order and the docstring promises the keys in order, so moving
  // these assignments changes documented behaviour.
  py::dict d;
  d["images"] = report.images;
  d["points"] = report.points;
  d["observations"] = report.observations;
  d["points_deleted"] = report.points_deleted;
  d["median_residual_before"] = report.median_residual_before;
  d["median_residual_after"] = report.median_residual_after;
  py::list cams;
  // Carries over the report's own order, one dict per reported camera. The "camera" value is the
  // table index, which can differ from the position in this list when some cameras have no posed
  // image.
  for (const auto& c : report.cameras) {
    py::dict cd;
    cd["camera"] = c.camera;
    cd["images"] = c.images;
    cd["focal_before"] = c.focal_before;
    cd["focal_after"] = c.focal_after;
    cd["focal_released"] = c.focal_released;
    cd["distortion_released"] = c.distortion_released;
    cd["outermost_observed"] = reach_to_py(c.outermost_observed);
    cams.append(cd);
  }
  d["cameras"] = cams;
  d["free_point_decision"] = geometry::free_point_decision_to_py(report.free_point_decision);
  d["map"] = wrap_point_map(std::move(*map));
  // The solved reconstruction becomes the const, shared base of a fresh version.
  auto next = wrap_edited(core::EditedReconstruction(std::make_shared<const core::ZuvoReconstruction>(std::move(out))));
  return py::make_tuple(next, d);
}

}  // namespace

void add_bundle_adjust_member(py::class_<E>& cls) {
  // The first line of the text, up to the "--" marker, is what Python shows as the signature. Its
  // defaults are plain text: the effective ones come from BundleAdjustOptions and the fallbacks in
  // bundle_adjust, so a change there must be repeated here.
  h::def_method(cls, "bundle_adjust", &bundle_adjust, h::doc({R"doc(bundle_adjust($self, *, opt_f=False, opt_distortion=False, releases=None, schedule=None, max_iters=60, min_track=2, min_obs=12, free_points_cross=True)
--

Refines every posed image's pose, every point they observe and the released lens values, in a new version.

Parameters: opt_f (default False): bool, release every camera's focal length when releases is None;
opt_distortion (default False): bool, release every camera's lens distortion (k1 on SIMPLE_RADIAL_FISHEYE,
the spline on ORVANE_FISHEYE and ORVANE_PINHOLE) when releases is None; releases (default None): sequence
of dicts, one per camera of the table in table order, each with the bool keys "focal" and "distortion"
(a missing key is False), overriding opt_f and opt_distortion; schedule (default None): sequence of
2-tuples (trim threshold in pixels, soft-L1 loss scale), the rounds in order; None takes [(50, 5), (12,
2), (4, 1)]; max_iters (default 60): int, Levenberg-Marquardt iterations per round; min_track (default 2):
int, trim survivors a point needs to stay in a round; min_obs (default 12): int, trim survivors below
which a round exits degenerate; free_points_cross (default True): bool, solve free points in inverse depth
and store each as a position or a direction by the final decision.
Returns: tuple (EditedReconstruction, dict): the adjusted reconstruction as the base of a new version with
an empty overlay (this one unchanged; points the solve left without a finite residual deleted, the others
carrying the RMS of their residual norms), and the report, a dict with keys, in order:
  "images": int — posed images in the solve
  "points": int — points a posed image observes
  "observations": int — observations in posed images
  "points_deleted": int — points deleted because the solve left them unsupported
  "median_residual_before": float — median residual norm in pixels before the solve, over the points that
      remain; NaN when there is none
  "median_residual_after": float — the same after the solve
  "cameras": list of dict — one per camera a posed image uses, in camera-table order, each a dict with keys,
      in order:
    "camera": int — the camera-table index
    "images": int — posed images taken through it
    "focal_before": float — its focal (first parameter) before the solve
    "focal_after": float — the same after
    "focal_released": bool — whether its release freed the focal
    "distortion_released": bool — whether its release freed the distortion
    "outermost_observed": dict or None — its outermost observation under the solved camera; None when it
        has none; a dict with keys, in order:
)doc", h::indented(h::docs::kReachKeys, 4), R"doc(
  "free_point_decision": dict or None — the end-of-solve storage decision; None with free_points_cross
      False; a dict with keys, in order:
)doc", h::indented(h::docs::kFreePointDecisionKeys, 2), R"doc(
  "map": PointMap — from this version's indexes to the new base's rows; a deleted point maps to none
Conventions: )doc", h::docs::kPoses, R"doc(; pixels are full-resolution.
Raises: ValueError "releases[<i>]: keys must be strings", "releases[<i>]['<key>'] must be a bool" or
"releases[<i>] has the key '<key>'; an entry takes 'focal' and 'distortion'" for a release entry;
ValueError with the adjustment's sentence when it refuses (no inline keypoints, a release list of the
wrong length, a camera a posed image is taken through with a parameter that is not finite or a focal
length not above 0 ("camera <i> (<model>) has <parameter> = <value>; a focal length must be a finite number
greater than 0", "...; a camera parameter must be a finite number", or, for one whose pixels overflow,
"...; with it the camera's pixels do not map to finite rays and back", before any work), a focal or
distortion the camera cannot release, no posed image, no observation in one, "the
schedule has no rounds to run", a point constraint, a degenerate exit); TypeError naming the argument for
a str, a non-sequence, a release that is not a dict or a round that is not a tuple; OverflowError for a
negative count.)doc"}));
}

}  // namespace orvane_py::reconstruction
