// Point-or-bearing scores of a reconstruction's points, and the members that classify, discover and
// materialise points at infinity.

#include <fmt/format.h>
#include "orvane_py/helpers/pybind.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "orvane_core/analysis/infinity/convert.hpp"
#include "orvane_core/analysis/infinity/discover.hpp"
#include "orvane_core/analysis/point_or_bearing/point_or_bearing.hpp"
#include "orvane_py/analysis/point_or_bearing.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/conversions.hpp"
#include "orvane_py/helpers/errors.hpp"
#include "orvane_py/helpers/numbers.hpp"
#include "orvane_py/reconstruction/noise.hpp"
#include "orvane_py/reconstruction/zuvo_reconstruction.hpp"

namespace orvane_py::reconstruction {

namespace h = orvane_py::helpers;
namespace pob = orvane_core::analysis::point_or_bearing;
namespace inf = orvane_core::analysis::infinity;
namespace pyp = orvane_py::analysis::point_or_bearing;

namespace {

using W = PyZuvoReconstruction;
using Kind = pob::PointOrBearingError::Kind;

// Reads an argument for which None is a legal value. In this file given() guards the arguments
// whose documented default is None, and present() guards those with a concrete default; swapping
// the two changes how an explicit None is treated.
std::optional<double> optional_f64(const h::BoundArgs& a, std::size_t i) {
  if (!a.given(i)) return std::nullopt;
  return h::f64_arg(a, i);
}

// IndexError for an index past the points, the reconstruction's own failures as it raises them (OSError
// for unreadable input), ValueError otherwise.
[[noreturn]] void raise_refusal(const pob::PointOrBearingError& e) {
  // The tests below have no else or return because each raise leaves the function. A kind not
  // named here falls through to ValueError, which is also what a newly added kind would get. The
  // Reconstruction case passes on the inner error instead of this message, so the exception type
  // is chosen from the inner failure.
  const std::string message = e.message();
  if (e.kind == Kind::PointIndexOutOfRange) h::raise_index_error(message);
  if (e.kind == Kind::Reconstruction) raise_reconstruction_error(e.inner);
  h::raise_value_error(message);
}

// The float is wrapped in py::object because both arms of the conditional need a common type;
// py::float_ and py::none have none between them.
py::object optional_float(std::optional<double> v) { return v ? py::object(py::float_(*v)) : py::none(); }

// The measurement's dictionary only when it gave a level: a measurement without one is reported as
// no measurement.
py::object noise_or_none(const std::optional<orvane_core::reconstruction::noise::ReprojectionNoise>& noise) {
  // The empty optional has to be tested first, since the second test dereferences it.
  if (!noise || !noise->sigma_px) return py::none();
  return noise_to_py(*noise);
}

// Scores the points without the interpreter lock, then builds the dictionary with it. The
// threshold isn't passed to the scoring call; it goes to scores_to_dict afterwards, so it affects
// the verdict column and leaves the scores as they are.
py::object point_or_bearing_scores(const W& self, py::args args, py::kwargs kwargs) {
  h::BorrowFlag::Shared read(self.borrow);
  auto a = h::bind_args("ZuvoReconstruction.point_or_bearing_scores()",
                        {h::opt("point_indexes"), h::opt("sigma_px"), h::opt("fit"), h::opt("threshold"),
                         h::opt("soft_l1_scale"), h::opt("max_iterations")},
                        args, kwargs);
  const std::optional<double> sigma_px = optional_f64(a, 1);
  const bool fit = a.present(2) && h::convert_arg(a, 2, h::to_bool);
  // The default comes from the core constant, but the docstring spells out 25.0, so a change to
  // the constant needs a change to the text. The same holds for the 20 iterations, read from a
  // default-constructed PointFitOptions.
  const double threshold = a.present(3) ? h::f64_arg(a, 3) : pob::DEFAULT_DEPTH_LIKELIHOOD_RATIO_THRESHOLD;
  const std::optional<double> soft_l1_scale = optional_f64(a, 4);
  const unsigned max_iterations = a.present(5) ? h::u32_arg(a, 5) : pob::PointFitOptions{}.max_iterations;
  pyp::check_threshold(threshold);
  // Owns the index values for the whole call. The span built inside the lambda points into this
  // vector, so it has to outlive the scoring.
  std::optional<std::vector<std::size_t>> indexes;
  if (a.given(0)) indexes = pyp::point_index_list(a[0]);
  // Written as a negated condition so that NaN is refused along with zero, negatives and infinity.
  // The check doesn't depend on fit: soft_l1_scale=-1.0 raises even with fit=False, where the
  // scale would go unused.
  if (soft_l1_scale && !(std::isfinite(*soft_l1_scale) && *soft_l1_scale > 0.0))
    h::raise_value_error("soft_l1_scale must be finite and positive, or None, got " +
                         h::plain_number(*soft_l1_scale));
  // An empty optional is how the core is told to skip the fit; soft_l1_scale and max_iterations
  // are then dropped.
  std::optional<pob::PointFitOptions> options;
  if (fit) options = pob::PointFitOptions{soft_l1_scale, max_iterations};
  // Everything captured here is a plain C++ value, converted beforehand. Touching a Python object
  // inside the lambda would be an error, as the interpreter lock isn't held.
  auto result = h::without_gil([&] {
    std::optional<std::span<const std::size_t>> named;
    // No list and an empty list stay distinct: point_indexes=None leaves named empty, which stands
    // for every point, while point_indexes=[] gives a span of length zero, which names no points.
    if (indexes) named = std::span<const std::size_t>(*indexes);
    return pob::point_or_bearing_scores(self.value, named, sigma_px, options);
  });
  if (!result) raise_refusal(result.error());
  // Python dictionaries keep insertion order, and the docstring promises the keys in order, so the
  // score columns come first and the assignments below follow in the documented sequence. By the
  // documented rule, a bearing_cost of 30, depth_score of 10 and midpoint_bound of 26 give
  // is_finite True at threshold 25, since one of the last two is enough.
  py::dict d = pyp::scores_to_dict(result->scores, threshold);
  // A plain float, not float or None as in the two members below: here a noise that can't be
  // measured is documented as a ValueError, so a result has a level.
  d["sigma_px"] = py::float_(result->sigma_px);
  // Copied element by element because the core's indexes are converted to the int64 that the
  // column is documented to hold.
  d["point_indexes"] = h::adopt_column(std::vector<std::int64_t>(result->point_indexes.begin(),
                                                                 result->point_indexes.end()));
  // Without a fit the key is absent, not None, so callers have to test for "fit" in the
  // dictionary.
  if (result->fit) d["fit"] = pyp::fits_to_dict(*result->fit);
  return d;
}

// Returns a new reconstruction with a summary of what changed. The core hands both back as a pair:
// the first half is wrapped as a Python object and the second is copied into the dictionary. The
// source object is const here and under a shared borrow while the lock is released.
py::object classify_points_at_infinity(const W& self, py::args args, py::kwargs kwargs) {
  h::BorrowFlag::Shared read(self.borrow);
  auto a = h::bind_args("ZuvoReconstruction.classify_points_at_infinity()", {h::opt("sigma_px")}, args, kwargs);
  const std::optional<double> sigma_px = optional_f64(a, 0);
  auto result = h::without_gil([&] { return inf::classify_points_at_infinity(self.value, sigma_px); });
  if (!result) raise_refusal(result.error());
  // A reference into the pair's second half. It remains valid to the end because the move in the
  // return statement takes the first half alone.
  const auto& s = result->second;
  py::dict d;
  // Together the first two keys tell three cases apart, as documented: a sigma_px passed in gives
  // a float and noise None; a measured one gives a float and a dictionary; a failed measurement
  // gives None for both, and then nothing was changed.
  d["sigma_px"] = optional_float(s.sigma_px);
  d["noise"] = noise_or_none(s.noise);
  d["promoted"] = py::int_(s.promoted);
  d["demoted"] = py::int_(s.demoted);
  d["kept"] = py::int_(s.kept);
  d["refitted"] = py::int_(s.refitted);
  d["bearing_behind_camera"] = py::int_(s.bearing_behind_camera);
  d["no_usable_point"] = py::int_(s.no_usable_point);
  d["left_unusable"] = py::int_(s.left_unusable);
  d["unscored"] = py::int_(s.unscored);
  return py::make_tuple(wrap(std::move(result->first)), d);
}

// Searches the untracked keypoints and returns a new reconstruction with the accepted tracks
// appended, plus the counts. Its shape follows classify_points_at_infinity, with the arguments
// gathered into one options struct instead of passed singly.
py::object find_points_at_infinity(const W& self, py::args args, py::kwargs kwargs) {
  h::BorrowFlag::Shared read(self.borrow);
  auto a = h::bind_args("ZuvoReconstruction.find_points_at_infinity()",
                        {h::req("eps_deg"), h::opt("desc_thresh"), h::opt("ratio"), h::opt("min_views"),
                         h::opt("max_features"), h::opt("sigma_px")},
                        args, kwargs);
  // Starts from the struct's own defaults, and an argument overwrites its field only when it was
  // passed. The 200.0, 0.8 and 2 in the docstring are therefore a hand-written copy of values held
  // in the core and have to follow them.
  inf::DiscoveryOptions options;
  options.params.eps_deg = h::f64_arg(a, 0);
  if (a.present(1)) options.params.desc_thresh = h::f64_arg(a, 1);
  if (a.present(2)) options.params.ratio = h::f64_arg(a, 2);
  // Read as unsigned 64-bit before the cast, which is where a negative count is turned away with
  // the documented OverflowError instead of wrapping to a huge size.
  if (a.present(3)) options.params.min_views = static_cast<std::size_t>(h::convert_arg(a, 3, h::to_u64));
  // Uses given() where the three lines above use present(): None is legal here and leaves the
  // field at its default, documented as reading all features.
  if (a.given(4)) options.max_features = static_cast<std::size_t>(h::convert_arg(a, 4, h::to_u64));
  options.sigma_px = optional_f64(a, 5);
  auto result = h::without_gil([&] { return inf::find_points_at_infinity(self.value, options); });
  if (!result) raise_refusal(result.error());
  const auto& s = result->second;
  py::dict d;
  d["sigma_px"] = optional_float(s.sigma_px);
  d["noise"] = noise_or_none(s.noise);
  d["candidates"] = py::int_(s.candidates);
  d["bearings"] = py::int_(s.bearings);
  d["finite"] = py::int_(s.finite);
  // Counts a subset of the appended bearings, so it mustn't be added to them: with 6 bearings and
  // 2 of short baseline, 6 points were appended, not 8.
  d["short_baseline"] = py::int_(s.short_baseline);
  // The same key means something else in classify_points_at_infinity: there the point is kept as a
  // finite one, here the track is dropped and leaves no point behind.
  d["bearing_behind_camera"] = py::int_(s.bearing_behind_camera);
  d["unscored"] = py::int_(s.unscored);
  return py::make_tuple(wrap(std::move(result->first)), d);
}

// Returns the new reconstruction alone, without a summary dictionary. It takes no noise level, as
// the placement is described by camera geometry and not by scoring rays.
py::object materialize_points_at_infinity(const W& self, py::args args, py::kwargs kwargs) {
  h::BorrowFlag::Shared read(self.borrow);
  // The bound result is discarded; the call is made to check the arguments against an empty list
  // under this method's name.
  h::bind_args("ZuvoReconstruction.materialize_points_at_infinity()", {}, args, kwargs);
  // Runs with the interpreter lock held, unlike the other three members, so other Python threads
  // wait until it returns.
  auto out = inf::materialize_points_at_infinity(self.value);
  // The error is already a reconstruction error, so it skips raise_refusal, which expects the
  // scoring error type and would unwrap its inner one.
  if (!out) raise_reconstruction_error(out.error());
  return wrap(std::move(*out));
}

}  // namespace

void add_classify_member(py::class_<W>& cls) {
  // The docstring is assembled from pieces. The noise keys come from a shared text, indented two
  // levels to sit under "noise", so an edit to that text shows up here and in
  // find_points_at_infinity as well.
  h::def_method(cls, "classify_points_at_infinity", &classify_points_at_infinity,
                h::doc({R"doc(classify_points_at_infinity($self, sigma_px=None)
--

Stores every point as its point-or-bearing verdict says, in a new reconstruction.

Parameters: sigma_px (default None): per-axis pixel noise of the rays; None measures the reconstruction's
reprojection noise.
Returns: tuple (ZuvoReconstruction, dict). The reconstruction has the same points in the same order: points
at infinity whose rays demand a depth promoted to finite points, finite points explained by a direction in
front of their cameras demoted (w = 0, zero normal, angular patch frame), finite points behind or on a
camera re-fitted; changed points get recomputed errors (NaN when none is measurable) and released
constraints. The dict with keys, in order:
  "sigma_px": float or None — the noise used; None when none could be measured (nothing changed)
  "noise": dict or None — the reprojection_noise() dictionary when the noise was measured, None
      otherwise; a dict with keys, in order:
)doc", h::indented(h::docs::kReprojectionNoiseKeys, 2), R"doc(
  "promoted": int — points at infinity made finite
  "demoted": int — finite points made points at infinity
  "kept": int — points stored as before
  "refitted": int — finite points moved off a position behind or on top of a camera
  "bearing_behind_camera": int — finite points with a direction verdict behind a camera, left finite
  "no_usable_point": int — points at infinity whose fit gives no usable point, left at infinity
  "left_unusable": int — finite points behind or on a camera that nothing describes, left alone
  "unscored": int — points with fewer than two usable rays
Conventions: rays come from the observed pixels (inline keypoints, or the images' .sift files) through each
image's world-to-camera pose.
Raises: )doc", h::docs::kImageCameraRaises, R"doc(; ValueError if sigma_px is not finite and positive; OSError if a .sift file cannot be read.)doc"}));
}

void add_scores_member(py::class_<W>& cls) {
  // The signature line, the parameter text and the list given to bind_args describe the same six
  // arguments in the same order. The arguments may be passed by position, so reordering them would
  // change the meaning of existing calls.
  h::def_method(cls, "point_or_bearing_scores", &point_or_bearing_scores,
                h::doc({R"doc(point_or_bearing_scores($self, point_indexes=None, sigma_px=None, fit=False, threshold=25.0, soft_l1_scale=None, max_iterations=20)
--

Scores points with the point-or-bearing test on the rays of their observed pixels.

Parameters: point_indexes (default None): 1-D integer array or sequence of ints, the points to score in that
order (duplicates kept); None scores every point; sigma_px (default None): per-axis pixel noise of the rays;
None measures the reconstruction's reprojection noise; fit (default False): also fit the point and the
bearing models; threshold (default 25.0): the threshold of "is_finite"; soft_l1_scale (default None): the
fit's soft-L1 scale in noise units, None for plain least squares; max_iterations (default 20): the fit's
Levenberg-Marquardt iterations.
Returns: dict with keys, in order:
  "scored": bool, (M,) — a score exists (at least two usable rays)
  "bearing": float64, (M, 3) — the best unit bearing; NaN where unscored
  "bearing_cost": float64, (M,) — the bearing's chi-square cost
  "depth_score": float64, (M,) — the predicted decrease from freeing the depth
  "midpoint_bound": float64, (M,) — the bearing cost minus the in-front midpoint's cost
  "bearing_in_front_of_all_cameras": bool, (M,) — the bearing lies in front of every ray
  "num_views": int64, (M,) — usable rays
  "is_finite": bool, (M,) — bearing_cost >= threshold and (depth_score or midpoint_bound >= threshold)
  "sigma_px": float — the noise the rays were weighted by
  "point_indexes": int64, (M,) — the point of each row
  "fit": dict — only with fit: the fit_point_and_bearing_batch dictionary, one row per point, a
      dict with keys, in order:
)doc", h::indented(h::docs::kPointFitKeys, 2), R"doc(
Conventions: rays come from the observed pixels (inline keypoints, or the images' .sift files) through each
image's world-to-camera pose.
Raises: )doc", h::docs::kImageCameraRaises, R"doc(; ValueError if threshold is negative or not finite, soft_l1_scale is given and not finite and
positive, sigma_px is not finite and positive, or no noise can be measured; TypeError if point_indexes is
not an integer array or sequence; IndexError if a point index is negative or past the point count; OSError
if a .sift file cannot be read.)doc"}));
}

// Binds two members that go in opposite directions: one turns points at infinity into finite ones,
// the other adds new points at infinity.
void add_infinity_members(py::class_<W>& cls) {
  h::def_method(cls, "materialize_points_at_infinity", &materialize_points_at_infinity,
                h::doc({R"doc(materialize_points_at_infinity($self)
--

Makes every point at infinity finite, far along its direction, in a new reconstruction.

Parameters: none.
Returns: ZuvoReconstruction — each point at infinity placed at the camera centroid plus the largest distance
at which one of its cameras still sees a pixel of parallax (else max(1, the cameras' spread)), with w = 1
and its patch frame scaled by that distance; finite points unchanged.
Raises: )doc", h::docs::kImageCameraRaises, R"doc(.)doc"}));
  // eps_deg has no default in the signature, matching its req() entry in the binding list; the
  // five arguments after it are opt() entries.
  h::def_method(cls, "find_points_at_infinity", &find_points_at_infinity,
                h::doc({R"doc(find_points_at_infinity($self, eps_deg, desc_thresh=200.0, ratio=0.8, min_views=2, max_features=None, sigma_px=None)
--

Appends points at infinity found among the untracked keypoints, in a new reconstruction.

Parameters: eps_deg: angular radius in degrees within which world directions are neighbours, required;
desc_thresh (default 200.0): largest descriptor distance of a match; ratio (default 0.8): Lowe ratio against
the second best in the same image; min_views (default 2): fewest images (and usable rays) of a kept track;
max_features (default None): per image, read only the first this many features of its .sift file, None
reads all; sigma_px (default None): per-axis pixel noise of the rays, None measures it.
Returns: tuple (ZuvoReconstruction, dict). The reconstruction has each accepted track appended as a point at
infinity (w = 0, colour 200, 200, 200, zero normal) with its observations. The dict with keys, in order:
  "sigma_px": float or None — the noise used; None when none could be measured (nothing searched)
  "noise": dict or None — the reprojection_noise() dictionary when the noise was measured, None
      otherwise; a dict with keys, in order:
)doc", h::indented(h::docs::kReprojectionNoiseKeys, 2), R"doc(
  "candidates": int — co-directional tracks found
  "bearings": int — tracks appended as points at infinity
  "finite": int — tracks dropped because their rays ask for a finite point
  "short_baseline": int — appended bearings whose baseline cannot resolve depth at the camera extent
  "bearing_behind_camera": int — tracks dropped because their bearing is behind a camera
  "unscored": int — tracks dropped for too few usable rays
Conventions: keypoint pixels become world directions through each camera and its image's world-to-camera
pose.
Raises: )doc", h::docs::kImageCameraRaises, R"doc(; ValueError if sigma_px is not finite and positive; OSError if the reconstruction has embedded patches
or a .sift file cannot be read; OverflowError if min_views or max_features is negative.)doc"}));
}

}  // namespace orvane_py::reconstruction
