// triangulate_points: every track of a batch triangulated at fixed cameras under optional rules, from
// world rays or from observed pixels.

#include <fmt/format.h>
#include "orvane_py/helpers/pybind.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvane_core/reconstruction/triangulation/points/point_triangulation.hpp"
#include "orvane_py/analysis/csr_offsets.hpp"
#include "orvane_py/geometry/py_types.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/conversions.hpp"
#include "orvane_py/helpers/numbers.hpp"
#include "orvane_py/helpers/result_size.hpp"
#include "orvane_py/reconstruction/triangulate_points.hpp"

namespace orvane_py::reconstruction {

namespace py = pybind11;
namespace h = orvane_py::helpers;
namespace tp = orvane_core::reconstruction::triangulation::points;

namespace {

// Positions of the keywords in the list passed to bind_args inside triangulate_points. The helpers
// read arguments by these indexes, so both lists must keep the same order: kDirs is 0 because
// "dirs" is bound first, and kThreshold is 14. A keyword inserted in one list alone shifts all
// later reads to the wrong argument.
enum Arg {
  kDirs, kCentres, kOffsets, kUv, kObsImage, kObsPoint, kCamera, kQuats, kTrans, kNPoints, kMarks, kDistance,
  kFloor, kSigma, kThreshold, kCheirality, kPrune, kBar, kFew,
};

// A track's result row (xyzw, verdict, in-front flag) twice over, in the core's record and in NumPy, and the
// core's per-track grouping of observations.
constexpr std::uint64_t kBytesPerTrack = 128;

// These three sentences are constants because more than one branch of triangulate_points raises
// them, and the docstring quotes them. A change of wording has to be made in both places.
constexpr const char* kRayIncomplete = "the ray form needs dirs, centres and offsets";
constexpr const char* kObsIncomplete =
    "the observation form needs uv, obs_image, obs_point, camera, quaternions_wxyz and translations";
constexpr const char* kBothForms =
    "pass either the ray form (dirs, centres, offsets) or the observation form, not both";

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    // The unsigned cast matters where char is signed: a UTF-8 byte such as 0xc3 would otherwise be
    // negative, pass the test for values below 0x20 and be escaped.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"') out += "\\\"";
    else if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (u < 0x20 || u == 0x7f) out += fmt::format("\\u{{{:x}}}", u);
    else out += c;
  }
  return out + "\"";
}

// Shared by both forms, which learn their track count at different points: the ray form from the
// offsets, the observation form from n_points. Zero marks for zero tracks pass.
void check_marks(std::size_t given, std::size_t tracks) {
  if (given != tracks)
    h::raise_value_error(fmt::format("marks must have one entry per track: {} given for {} tracks", given, tracks));
}

// Reads an array argument for which None means the same as leaving it out. Type and dimension
// count are left to array_arg; the column counts are checked later by triangulate_points, once the
// form is known.
template <class T>
std::optional<py::array> optional_array(const h::BoundArgs& a, std::size_t i, int ndim) {
  if (!a.given(i)) return std::nullopt;
  return h::array_arg<T>(a, i, ndim);
}

// Gives nothing for a missing or None argument, which is how an optional numeric rule stays
// switched off.
std::optional<double> triangulate_optional_f64(const h::BoundArgs& a, std::size_t i) {
  if (!a.given(i)) return std::nullopt;
  return h::f64_arg(a, i);
}

// Makes a one-dimensional array of n entries when cols is 0, otherwise an n by cols one. The
// contents are not initialized, so the caller has to write every element before handing the array
// to Python.
template <class T>
py::array new_array(std::size_t n, std::size_t cols = 0) {
  std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(n)};
  if (cols > 0) shape.push_back(static_cast<py::ssize_t>(cols));
  return py::array_t<T>(shape);
}

// Copies the core's result into new NumPy arrays, so the GIL must be held here. The verdict count
// sets the number of tracks, and the core's record must hold four xyzw values and one in-front
// flag for each of them.
py::dict result_dict(const tp::TriangulatedPoints& r) {
  const std::size_t n = r.verdicts.size();
  py::array xyzw = new_array<double>(n, 4);
  // With no tracks the source vector may have a null data pointer, which memcpy must not receive
  // even for zero bytes.
  if (n > 0) std::memcpy(xyzw.mutable_data(), r.xyzw.data(), n * 4 * sizeof(double));
  py::array verdicts = new_array<std::uint8_t>(n);
  auto* v = static_cast<std::uint8_t*>(verdicts.mutable_data());
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(r.verdicts[i]);
  py::array in_front = new_array<bool>(n);
  auto* f = static_cast<bool*>(in_front.mutable_data());
  for (std::size_t i = 0; i < n; ++i) f[i] = r.in_front[i] != 0;
  // This array has its own length because it counts observations, not tracks: 3 tracks seen
  // through 10 observations give 3 verdicts but 10 pruned flags.
  py::array pruned = new_array<bool>(r.pruned.size());
  auto* p = static_cast<bool*>(pruned.mutable_data());
  for (std::size_t i = 0; i < r.pruned.size(); ++i) p[i] = r.pruned[i] != 0;
  // Python dicts keep insertion order, and the docstring promises the keys in this order, so a new
  // count belongs in the same place in both.
  py::dict census;
  census["seen"] = r.seen;
  census["finite"] = r.finite;
  census["marked"] = r.marked;
  census["ranged"] = r.ranged;
  census["thin"] = r.thin;
  census["no_depth"] = r.no_depth;
  census["behind"] = r.behind;
  census["over_bar"] = r.over_bar;
  census["few"] = r.few;
  census["finite_pruned"] = r.finite_pruned;
  census["pruned_obs"] = r.pruned_obs;
  // The median is optional in the core. A missing one becomes None, so it can't be confused with a
  // real angle of 0 degrees.
  census["triangulation_angle_median_deg"] =
      r.triangulation_angle_median_deg ? py::object(py::float_(*r.triangulation_angle_median_deg)) : py::none();
  py::dict d;
  d["xyzw"] = xyzw;
  d["verdicts"] = verdicts;
  d["in_front"] = in_front;
  d["pruned"] = pruned;
  d["census"] = census;
  return d;
}

// Works in three stages: convert all arguments, check the rules that don't depend on the form,
// then pick a form, validate its arrays and call the core without the GIL. Converting first means
// that a wrong type is reported before any disagreement between values. The order of the checks is
// documented in doc(), so moving one changes which error a caller sees.
py::object triangulate_points(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("triangulate_points()",
                        {h::kw_opt("dirs"), h::kw_opt("centres"), h::kw_opt("offsets"), h::kw_opt("uv"),
                         h::kw_opt("obs_image"), h::kw_opt("obs_point"), h::kw_opt("camera"),
                         h::kw_opt("quaternions_wxyz"), h::kw_opt("translations"), h::kw_opt("n_points"),
                         h::kw_opt("marks"), h::kw_opt("distance"), h::kw_opt("floor_rad"),
                         h::kw_opt("likelihood_sigma_px"), h::kw_opt("likelihood_threshold"),
                         h::kw_opt("cheirality"), h::kw_opt("prune_behind"), h::kw_opt("bar_px"), h::kw_opt("few")},
                        args, kwargs);
  const auto dirs = optional_array<double>(a, kDirs, 2);
  const auto centres = optional_array<double>(a, kCentres, 2);
  const auto offsets = optional_array<std::int64_t>(a, kOffsets, 1);
  const auto uv = optional_array<double>(a, kUv, 2);
  const auto obs_image = optional_array<std::uint32_t>(a, kObsImage, 1);
  const auto obs_point = optional_array<std::uint32_t>(a, kObsPoint, 1);
  // A plain pointer into the caller's Python object, which the call's arguments keep alive. It
  // stays null when no camera is given, and the observation form tests for that.
  const geometry::PyCameraIntrinsics* camera = nullptr;
  if (a.given(kCamera))
    camera = h::convert_arg(a, kCamera, [](py::handle x) {
      return &h::instance<geometry::PyCameraIntrinsics>(x, "CameraIntrinsics");
    });
  const auto quats = optional_array<double>(a, kQuats, 2);
  const auto trans = optional_array<double>(a, kTrans, 2);
  // Kept optional so that an explicit 0 tracks differs from a missing count, which the observation
  // form refuses.
  std::optional<std::size_t> n_points;
  if (a.given(kNPoints)) n_points = static_cast<std::size_t>(h::convert_arg(a, kNPoints, h::to_u64));
  const auto marks = optional_array<bool>(a, kMarks, 1);
  const auto distance = optional_array<double>(a, kDistance, 2);
  const auto floor_rad = triangulate_optional_f64(a, kFloor);
  const auto sigma = triangulate_optional_f64(a, kSigma);
  // Here and for cheirality, prune_behind and few, present() is asked instead of given(), so an
  // explicit None reaches the converter and is refused. Only leaving the keyword out selects the
  // default.
  const double threshold = a.present(kThreshold) ? h::f64_arg(a, kThreshold) : 25.0;
  const bool cheirality = a.present(kCheirality) ? h::convert_arg(a, kCheirality, h::to_bool) : false;
  const bool prune = a.present(kPrune) ? h::convert_arg(a, kPrune, h::to_bool) : false;
  const auto bar_px = triangulate_optional_f64(a, kBar);
  const std::string few = a.present(kFew) ? h::convert_arg(a, kFew, h::to_str) : std::string("absent");

  std::vector<tp::PointDistance> distance_rows;
  if (distance) {
    // The column count must be confirmed before the flat elements are read in fours below. Row 2,
    // for instance, takes elements 8 to 11 as its distance, ox, oy and oz.
    if (distance->shape(1) != 4) h::raise_value_error("distance must have shape (n_track, 4): (distance, ox, oy, oz)");
    h::ArrayElements<double> e(*distance);
    for (std::size_t r = 0; r < e.size() / 4; ++r)
      distance_rows.push_back({e[4 * r], e[4 * r + 1], e[4 * r + 2], e[4 * r + 3]});
  }
  // Written as a negated condition so that NaN fails too, along with zero, negative and infinite
  // values.
  if (sigma && !(std::isfinite(*sigma) && *sigma > 0.0))
    h::raise_value_error("likelihood_sigma_px must be finite and positive");
  // NaN compares false with every score, so it could not work as a threshold. It is refused even
  // when no sigma is given; infinities pass this check.
  if (std::isnan(threshold)) h::raise_value_error("likelihood_threshold must not be NaN");
  if (few != "absent" && few != "bearing")
    h::raise_value_error(fmt::format("few must be 'absent' or 'bearing', got {}", quoted(few)));
  // Pruning on its own is an error rather than being ignored, so a caller learns that the rule it
  // builds on is off.
  if (prune && !cheirality) h::raise_value_error("prune_behind reads the cheirality rule and needs cheirality=True");
  // std::vector<bool> is packed, so the flags go into a plain buffer.
  std::optional<std::vector<std::uint8_t>> mark_bytes;
  // The core takes a span of bool, which needs real contiguous bool objects. This buffer owns them
  // and has to outlive the solver call, because mark_span only points into it.
  std::unique_ptr<bool[]> mark_buffer;
  if (marks) {
    mark_bytes = h::copy_elements<std::uint8_t>(*marks);
    mark_buffer = std::make_unique<bool[]>(mark_bytes->size());
    for (std::size_t i = 0; i < mark_bytes->size(); ++i) mark_buffer[i] = (*mark_bytes)[i] != 0;
  }

  // Rules whose argument was not given stay unset, which leaves them off.
  tp::PointRules rules;
  rules.floor_rad = floor_rad;
  // The threshold only travels together with a sigma, so likelihood_threshold alone changes
  // nothing in the result.
  if (sigma) rules.likelihood = tp::LikelihoodRule{*sigma, threshold};
  rules.bar_px = bar_px;
  // The span points into distance_rows, so that vector must not grow or go out of scope from here
  // until the solver returns.
  if (distance) rules.distance = std::span<const tp::PointDistance>(distance_rows);
  rules.cheirality = cheirality;
  rules.prune_behind = prune;
  rules.few = few == "bearing" ? tp::FewRule::bearing : tp::FewRule::absent;
  // Absent marks and an empty marks array remain distinct: the first skips the length check, while
  // the second is checked against the track count.
  std::optional<std::span<const bool>> mark_span;
  if (mark_bytes) mark_span = std::span<const bool>(mark_buffer.get(), mark_bytes->size());

  tp::TriangulatedPoints result;
  // Either dirs or centres is enough to choose the ray form, so a half-filled call gets the
  // message about what that form lacks. Mixing is tested first: dirs together with uv is reported
  // as both forms, even if centres is missing as well.
  if (dirs || centres) {
    if (uv || obs_image || obs_point) h::raise_value_error(kBothForms);
    if (!dirs || !centres || !offsets) h::raise_value_error(kRayIncomplete);
    if (dirs->shape(1) != 3 || centres->shape(1) != 3) h::raise_value_error("dirs and centres must have shape (n_obs, 3)");
    if (dirs->shape(0) != centres->shape(0)) h::raise_value_error("dirs and centres must share the same length");
    // These rules work on pixels, which rays don't have. Raising here keeps a caller from
    // believing that a rule was applied when it could not be.
    if (bar_px) h::raise_value_error("bar_px needs the observation form: the ray form carries no pixels");
    if (distance)
      h::raise_value_error(
          "distance needs the observation form: the rule minimizes a reprojection residual and the ray form "
          "carries no pixels");
    if (sigma)
      h::raise_value_error(
          "likelihood_sigma_px needs the observation form: a ray's noise weight comes from its pixel through the "
          "camera, and the ray form carries no pixels");
    const auto n_obs = static_cast<std::size_t>(dirs->shape(0));
    h::ArrayElements<double> d(*dirs);
    h::ArrayElements<double> c(*centres);
    // The offsets are validated against the ray count here, before the core uses them to index the
    // rays.
    const std::vector<std::size_t> bounds = analysis::csr_offsets(*offsets, n_obs);
    // There is one more offset than there are tracks: offsets [0, 2, 5] describe two tracks, with
    // rays 0 to 1 and 2 to 4. The test for empty bounds keeps the subtraction from wrapping around
    // to a huge unsigned count.
    const std::size_t n_track = bounds.empty() ? 0 : bounds.size() - 1;
    if (mark_bytes) check_marks(mark_bytes->size(), n_track);
    // The record holds views, so d, c and bounds must stay alive until the solver has returned.
    // The lambda captures by reference and runs before this block ends.
    const tp::RayObservations rays{d.span(), c.span(), bounds};
    result = h::without_gil([&] { return tp::triangulate_points_from_rays(rays, mark_span, rules); });
  } else if (uv || obs_image) {
    if (offsets) h::raise_value_error(kBothForms);
    if (!uv || !obs_image || !obs_point || camera == nullptr || !quats || !trans) h::raise_value_error(kObsIncomplete);
    // The count can't be derived from obs_point, since a track may have no observation. With
    // obs_point [0, 2] and n_points 4, tracks 1 and 3 still get a result row.
    if (!n_points) h::raise_value_error("the observation form needs n_points, the track count");
    if (uv->shape(1) != 2) h::raise_value_error("uv must have shape (n_obs, 2)");
    if (quats->shape(1) != 4) h::raise_value_error("quaternions_wxyz must have shape (n_img, 4)");
    if (trans->shape(1) != 3 || trans->shape(0) != quats->shape(0))
      h::raise_value_error("translations must have shape (n_img, 3) matching quaternions_wxyz");
    const auto n_img = static_cast<std::size_t>(quats->shape(0));
    if (obs_image->shape(0) != uv->shape(0) || obs_point->shape(0) != uv->shape(0))
      h::raise_value_error("uv, obs_image and obs_point must share the same length");
    if (mark_bytes) check_marks(mark_bytes->size(), *n_points);
    if (distance && distance_rows.size() != *n_points)
      h::raise_value_error(fmt::format("distance must have one row per track: {} given for {} tracks",
                                       distance_rows.size(), *n_points));
    // Each track has a result row and working state; the observations, marks or distance rows given say
    // how many tracks the data can hold.
    const std::size_t n_obs = static_cast<std::size_t>(uv->shape(0));
    // By this point marks and distance rows, if given, match n_points, so either of them makes
    // this figure at least the track count. With neither, only the observations back the size:
    // n_points of one billion with ten observations is weighed against 10.
    const std::size_t track_data =
        std::max({n_obs, mark_bytes ? mark_bytes->size() : 0, distance_rows.size()});
    // Has to come before the solver call, which works per track: n_points is a bare number from
    // the caller and could ask for far more memory than the arrays passed in suggest.
    h::check_result_size({"n_points", *n_points, 1, kBytesPerTrack, track_data, "observations", true});
    h::ArrayElements<double> uv_values(*uv);
    h::ArrayElements<std::uint32_t> images(*obs_image);
    h::ArrayElements<std::uint32_t> points(*obs_point);
    h::ArrayElements<double> q(*quats);
    h::ArrayElements<double> t(*trans);
    // Each quaternion must already have unit length; it is not normalized here. For example, (1,
    // 0.001, 0, 0) has a norm of about 1.0000005, which misses 1 by more than 1e-9 and is refused.
    for (std::size_t m = 0; m < n_img; ++m) {
      double s = 0.0;
      for (int k = 0; k < 4; ++k) s += q[4 * m + k] * q[4 * m + k];
      const double norm = std::sqrt(s);
      // The negated comparison also catches a NaN norm, which would slip through a plain "greater
      // than" test.
      if (!(std::abs(norm - 1.0) <= 1e-9))
        h::raise_value_error(
            fmt::format("quaternions_wxyz[{}] has norm {}, which is not a rotation", m, h::plain_number(norm)));
    }
    // Every image index is checked before the solver runs, since it pairs each observation with a
    // pose. With no images at all, the first observation already fails.
    for (std::size_t i = 0; i < images.size(); ++i)
      if (images[i] >= n_img)
        h::raise_value_error(fmt::format("obs_image[{}] = {} is past the {} images given", i, images[i], n_img));
    // The same bound for track indexes: with n_points 4, the values 0 to 3 pass and 4 is refused.
    // Both loops raise Python errors, so they must run while the GIL is still held.
    for (std::size_t i = 0; i < points.size(); ++i)
      if (points[i] >= *n_points)
        h::raise_value_error(fmt::format("obs_point[{}] = {} is past the {} points given", i, points[i], *n_points));
    // Copies the camera under a shared borrow that ends with the lambda. The solver then works on
    // its own copy, so other Python threads can use or change the camera object while the GIL is
    // released.
    orvane_core::camera::intrinsics::CameraIntrinsics cam = [&] {
      h::BorrowFlag::Shared read(camera->borrow);
      return camera->value;
    }();
    // Checks the copy rather than the Python object, so the camera that passed is exactly the one
    // the solver gets.
    geometry::refuse_unusable_camera(cam);
    const tp::PixelObservations obs{uv_values.span(), images.span(), points.span(), q.span(), t.span(), *n_points};
    result = h::without_gil([&] { return tp::triangulate_points_from_observations(cam, obs, mark_span, rules); });
  } else {
    // Reached when none of dirs, centres, uv and obs_image is given. offsets with obs_point mixes
    // the forms, offsets alone is an unfinished ray form, and everything else, including a call
    // without arguments, is reported as an unfinished observation form.
    if (offsets && obs_point) h::raise_value_error(kBothForms);
    if (offsets) h::raise_value_error(kRayIncomplete);
    h::raise_value_error(kObsIncomplete);
  }
  return result_dict(result);
}

// Joins the help text with the shared convention and error sentences. The first line followed by
// "--" is the layout from which CPython takes a built-in's text signature, so it has to keep
// matching the bound keywords and their defaults.
const char* doc() {
  return h::doc({R"doc(triangulate_points(*, dirs=None, centres=None, offsets=None, uv=None, obs_image=None, obs_point=None, camera=None, quaternions_wxyz=None, translations=None, n_points=None, marks=None, distance=None, floor_rad=None, likelihood_sigma_px=None, likelihood_threshold=..., cheirality=False, prune_behind=False, bar_px=None, few="absent")
--

Triangulates every track at fixed cameras, with a verdict per track under optional rules.

Give one of two forms, every argument by keyword. The ray form takes world rays grouped into tracks by
offsets; the observation form takes pixels of posed images under one camera. The rules are all off by
default; a track fails the first rule that applies and VERDICT_CODES names its verdict. For every keyword
but likelihood_threshold, cheirality, prune_behind and few, None is the same as leaving it out.

Parameters: dirs (default None): ray form, float64 (n_obs, 3), each ray's world direction; centres
(default None): ray form, float64 (n_obs, 3), each ray's camera centre; offsets (default None): ray form,
int64 (n_track + 1,), track t owning rays offsets[t] up to offsets[t + 1]; uv (default None): observation
form, float64 (n_obs, 2), each observation's pixel; obs_image (default None): observation form, uint32
(n_obs,), each observation's image; obs_point (default None): observation form, uint32 (n_obs,), each
observation's track, below n_points; camera (default None): observation form, the CameraIntrinsics every
image shares; quaternions_wxyz (default None): observation form, float64 (n_img, 4), unit world-to-camera
rotations; translations (default None): observation form, float64 (n_img, 3), world-to-camera
translations; n_points (default None): observation form, the track count n_track; marks (default None):
bool (n_track,), a marked track is not solved (verdict marked); distance (default None): observation form,
float64 (n_track, 4) rows (distance, ox, oy, oz): a row with a positive distance ranges its track, carried
at that distance from the world point (ox, oy, oz) along the direction that best explains its pixels, an
all-NaN row leaves the track to the other rules; floor_rad (default None): the thin rule, a track whose
widest angle between rays lies below this many radians being thin; likelihood_sigma_px (default None): observation form, the
per-axis pixel noise of the likelihood rule, a track without depth at that noise coming back as its bearing
(verdict no_depth); likelihood_threshold (default 25.0): the score a track must reach to be finite under
the likelihood rule, not NaN; cheirality (default False): demote a point behind any observing camera
(verdict behind); prune_behind (default False): with cheirality, drop the observations that see the point
behind them when they are a strict minority and solve again (verdict finite_pruned); bar_px (default None):
observation form, the largest reprojection error in pixels (verdict over_bar); few (default "absent"): how
a track of fewer than two observations comes back, "absent" as an all-NaN row, "bearing" as a bearing.
Returns: dict with keys, in order:
  "xyzw": float64, (n_track, 4) — per track a position with w = 1, a bearing with w = 0, or all NaN without
      an answer
  "verdicts": uint8, (n_track,) — per track its verdict's code in VERDICT_CODES
  "in_front": bool, (n_track,) — whether the point lies in front of every camera observing it
  "pruned": bool, (n_obs,) — the observations prune_behind dropped
  "census": dict with keys, in order:
    "seen": int — tracks
    "finite": int — tracks with verdict finite
    "marked": int — with verdict marked
    "ranged": int — with verdict ranged
    "thin": int — with verdict thin
    "no_depth": int — with verdict no_depth
    "behind": int — with verdict behind
    "over_bar": int — with verdict over_bar
    "few": int — with verdict few
    "finite_pruned": int — with verdict finite_pruned
    "pruned_obs": int — observations prune_behind dropped
    "triangulation_angle_median_deg": float — median triangulation angle in degrees of the finite and
        finite_pruned tracks, None when none carries one
Conventions: )doc", h::docs::kPoses, "; ", h::docs::kPixels, R"doc(.
Raises: )doc", h::docs::kUnusableCameraRaises, R"doc(; ValueError, in check order: "distance must have shape (n_track, 4): (distance, ox, oy, oz)",
"likelihood_sigma_px must be finite and positive", "likelihood_threshold must not be NaN", "few must be
'absent' or 'bearing', got ...", "prune_behind reads the cheirality rule and needs cheirality=True", "pass
either the ray form (dirs, centres, offsets) or the observation form, not both", "the ray form needs dirs,
centres and offsets", "the observation form needs uv, obs_image, obs_point, camera, quaternions_wxyz and
translations", "the observation form needs n_points, the track count", a shape or length that disagrees,
bar_px, distance or likelihood_sigma_px with the ray form ("... needs the observation form: ..."), offsets
that are negative, decrease or pass the rays, "marks must have one entry per track: ...", "distance must
have one row per track: ...", "quaternions_wxyz[<i>] has norm <n>, which is not a rotation", "obs_image[<i>]
= <v> is past the <n> images given" or "obs_point[<i>] = <v> is past the <n> points given"; TypeError naming
the argument for a positional argument, an unknown keyword, a value of the wrong type, dtype or number of
dimensions, or None for likelihood_threshold, cheirality, prune_behind or few; OverflowError for a
negative n_points.)doc"});
}

}  // namespace

// Publishes the verdict names next to the function. The numbers come from casting the same enum
// that result_dict casts into "verdicts", so the two agree even if the enum is renumbered. A new
// verdict needs an entry here, and a key in the census if it is to be counted.
void add_triangulate_points(py::module_& m) {
  h::def_function(m, "triangulate_points", &triangulate_points, doc());
  py::dict codes;
  codes["finite"] = static_cast<int>(tp::PointVerdict::finite);
  codes["marked"] = static_cast<int>(tp::PointVerdict::marked);
  codes["thin"] = static_cast<int>(tp::PointVerdict::thin);
  codes["behind"] = static_cast<int>(tp::PointVerdict::behind);
  codes["over_bar"] = static_cast<int>(tp::PointVerdict::over_bar);
  codes["few"] = static_cast<int>(tp::PointVerdict::few);
  codes["finite_pruned"] = static_cast<int>(tp::PointVerdict::finite_pruned);
  codes["ranged"] = static_cast<int>(tp::PointVerdict::ranged);
  codes["no_depth"] = static_cast<int>(tp::PointVerdict::no_depth);
  h::add_member(m, "VERDICT_CODES", codes);
}

}  // namespace orvane_py::reconstruction
