// observed_rays, bearing_score_batch and fit_point_and_bearing_batch, with their shared checks.

#include "orvane_py/analysis/point_or_bearing.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "orvane_core/reconstruction/noise/reprojection_noise.hpp"
#include "orvane_core/reconstruction/triangulation/point_or_bearing/ray_weight.hpp"
#include "orvane_core_base/numeric/readable.hpp"
#include "orvane_py/analysis/csr_offsets.hpp"
#include "orvane_py/analysis/triangulation.hpp"
#include "orvane_py/geometry/py_types.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/errors.hpp"
#include "orvane_py/helpers/numbers.hpp"

namespace orvane_py::analysis::point_or_bearing {

namespace py = pybind11;
namespace h = orvane_py::helpers;

namespace {

// Turns pixels into weighted world rays and tests or fits tracks of such rays, as a point at
// finite depth or a bearing at infinity. The directions and weights from observed_rays have the
// layout the two batch functions take, with camera centres and track offsets added by the caller.
// Both batch functions pass their arrays through batch_rays, which checks and copies them, and
// then run the core without the interpreter lock. The core answers with one optional result per
// track, and the dict builders spread these over columns, where a missing result becomes NaN,
// False or 0. Input rows and output rows keep the same order throughout.
constexpr double kDefaultThreshold = 25.0;
constexpr double kDefaultSoftL1Scale = 3.0;
// Read from the core's default options, so a change there reaches both the fit and the exported
// constant. The docstring of the fit spells the number out and has to be kept equal by hand.
constexpr unsigned kDefaultMaxIterations = pob::PointFitOptions{}.max_iterations;
constexpr double kMinDepthFraction = 0.01;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Fills the vector rows that have no result, so a reader who ignores the flag column gets NaN and
// not a plausible zero vector.
constexpr Vec3 kNaN3{kNaN, kNaN, kNaN};

// Shared by every way index_sequence can fail, so callers see one message whether the object, its
// length or an item was at fault.
constexpr const char* kIndexTypeError = "point_indexes must be a 1-D integer array or a sequence of integers";

// The memory is not initialised, so whoever asks for a column must write every row, including
// those without a result.
template <class T>
py::array_t<T> new_column(std::size_t n) {
  return py::array_t<T>(static_cast<py::ssize_t>(n));
}

// Zero is refused along with negatives, infinities and NaN.
bool is_positive_finite(double v) { return std::isfinite(v) && v > 0.0; }

// A 1-D array of exactly dtype T, read in order; nothing when `obj` is not one.
template <class T>
std::optional<std::vector<std::size_t>> index_array(py::handle obj) {
  // The handle is taken as an array without a check, so the caller must have tested its type
  // first.
  auto a = py::reinterpret_borrow<py::array>(obj);
  // The dtype has to match exactly and nothing is converted, which lets the caller try one integer
  // type after another. An empty optional means "not this type", while a matching array with no
  // elements gives an empty vector.
  if (a.ndim() != 1 || !a.dtype().equal(py::dtype::of<T>())) return std::nullopt;
  h::ArrayElements<T> e(a);
  std::vector<std::size_t> out;
  out.reserve(e.size());
  for (const T v : e.span()) {
    // The sign test is compiled for signed types only. A negative index has to stop here, because
    // the cast below would turn -1 into a huge positive index.
    if constexpr (std::is_signed_v<T>) {
      if (v < 0) h::raise_index_error("point indexes must not be negative");
    }
    out.push_back(static_cast<std::size_t>(v));
  }
  return out;
}

// Reads anything that behaves like a sequence of integers. Negative values are returned as they
// are, and point_index_list refuses them.
std::vector<std::int64_t> index_sequence(py::handle obj) {
  // A string is a sequence too, and an empty one has no items that could fail, so without this
  // test it would pass as an empty index list.
  if (PyUnicode_Check(obj.ptr()) || !PySequence_Check(obj.ptr())) h::raise_type_error(kIndexTypeError);
  const Py_ssize_t n = PySequence_Size(obj.ptr());
  // A length that cannot be read leaves a Python error set. It is cleared before the shared
  // message is raised in its place.
  if (n < 0) {
    PyErr_Clear();
    h::raise_type_error(kIndexTypeError);
  }
  std::vector<std::int64_t> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // PySequence_GetItem returns a new reference, which the object takes over and releases at the
    // end of the pass. On failure it is null, and the next line then skips the conversion.
    py::object item = py::reinterpret_steal<py::object>(PySequence_GetItem(obj.ptr(), i));
    // Accepts integers and objects with __index__, such as NumPy integer scalars, and refuses
    // floats, so 2.0 is an error and is not rounded or cut.
    PyObject* index = item ? PyNumber_Index(item.ptr()) : nullptr;
    long long v = -1;
    if (index != nullptr) {
      v = PyLong_AsLongLong(index);
      Py_DECREF(index);
    }
    // -1 is both a valid reading and the failure value of PyLong_AsLongLong, so the pending error
    // decides between them. A plain -1 is kept, while an integer beyond 64 bits ends in the same
    // TypeError as a wrong type.
    if (index == nullptr || (v == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      h::raise_type_error(kIndexTypeError);
    }
    out.push_back(v);
  }
  return out;
}

// Handles one pixel per pass and keeps the lock throughout, since it writes into a NumPy array as
// it goes. A pixel without a ray does not fail the call; its row is marked invalid.
py::object observed_rays(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args(
      "observed_rays()",
      {h::req("camera"), h::req("cam_from_world_wxyz"), h::req("pixels"), h::req("sigma_px")}, args, kwargs);
  const auto& camera = h::with_note("camera", [&]() -> const geometry::PyCameraIntrinsics& {
    return h::instance<geometry::PyCameraIntrinsics>(a[0], "CameraIntrinsics");
  });
  const py::array quats = h::array_arg<double>(a, 1, 2);
  const py::array pixels = h::array_arg<double>(a, 2, 2);
  const double sigma_px = h::f64_arg(a, 3);
  if (!is_positive_finite(sigma_px))
    h::raise_value_error(fmt::format("sigma_px must be finite and positive, got {}",
                                     orvane_core_base::readable::Readable{sigma_px}));
  if (pixels.shape(1) != 2) h::raise_value_error("pixels must have shape (N, 2)");
  const auto n = static_cast<std::size_t>(pixels.shape(0));
  // Row count and width share one message that shows the expected shape: for 5 pixels, quaternions
  // of shape (4, 4) are answered with "(5, 4)". The loop below indexes both arrays by the same i
  // and relies on this.
  if (quats.shape(0) != pixels.shape(0) || quats.shape(1) != 4)
    h::raise_value_error(fmt::format("cam_from_world_wxyz must have shape ({}, 4), got ({}, {})", n,
                                     quats.shape(0), quats.shape(1)));
  h::ArrayElements<double> q(quats), p(pixels);
  // The shared borrow is taken before the camera is examined and lasts until the function returns,
  // so the check and the loop run under the same borrow.
  h::BorrowFlag::Shared read(camera.borrow);
  geometry::refuse_unusable_camera(camera.value);
  py::array_t<bool> valid = new_column<bool>(n);
  // Directions and weights start out as NaN, so the loop fills in only the rows that have a ray.
  std::vector<Vec3> dirs(n, kNaN3);
  std::vector<Mat2x3> weights(n, Mat2x3{kNaN3, kNaN3});
  for (std::size_t i = 0; i < n; ++i) {
    // Row i starts at element 4i in the flat view, with the scalar part first, as the argument
    // name says. Pixels advance by two elements in the same pass.
    const orvane_core_base::geometry::RotQuaternion rotation(q[4 * i], q[4 * i + 1], q[4 * i + 2],
                                                             q[4 * i + 3]);
    const auto ray = pob::observed_ray(camera.value, rotation, {p[2 * i], p[2 * i + 1]}, sigma_px);
    // Written ahead of the early continue, because the column starts uninitialised and must hold
    // false for rejected pixels.
    valid.mutable_data()[i] = ray.has_value();
    if (!ray) continue;
    dirs[i] = ray->direction;
    weights[i] = ray->weight;
  }
  py::dict out;
  out["valid"] = valid;
  out["dirs"] = rows3(dirs);
  out["weights"] = weights3(weights);
  return out;
}

py::object bearing_score_batch(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args(
      "bearing_score_batch()",
      {h::req("dirs"), h::req("centers"), h::req("offsets"), h::req("weights"), h::opt("threshold")}, args,
      kwargs);
  const py::array dirs = h::array_arg<double>(a, 0, 2);
  const py::array centers = h::array_arg<double>(a, 1, 2);
  const py::array offsets = h::array_arg<std::int64_t>(a, 2, 1);
  const py::array weights = h::array_arg<double>(a, 3, 3);
  const double threshold = a.present(4) ? h::f64_arg(a, 4) : kDefaultThreshold;
  // Tested before the ray arrays are compared, so a bad threshold is the first of these errors to
  // show.
  check_threshold(threshold);
  const BatchRays rays = batch_rays(dirs, centers, offsets, weights);
  // The threshold is not passed to the core. It is applied when the dict is built, so changing it
  // alters "is_finite" and no other column.
  const auto scores = h::without_gil(
      [&] { return pob::bearing_score_batch(rays.dirs, rays.centers, rays.offsets, rays.weights); });
  return scores_to_dict(scores, threshold);
}

py::object fit_point_and_bearing_batch(py::args args, py::kwargs kwargs) {
  auto a =
      h::bind_args("fit_point_and_bearing_batch()",
                   {h::req("dirs"), h::req("centers"), h::req("offsets"), h::req("weights"), h::opt("starts"),
                    h::opt("anchors"), h::opt("soft_l1_scale"), h::opt("max_iterations")},
                   args, kwargs);
  const py::array dirs = h::array_arg<double>(a, 0, 2);
  const py::array centers = h::array_arg<double>(a, 1, 2);
  const py::array offsets = h::array_arg<std::int64_t>(a, 2, 1);
  const py::array weights = h::array_arg<double>(a, 3, 3);
  std::optional<py::array> starts, anchors;
  // For starts and anchors, leaving the argument out and passing None mean the same: both keep the
  // optional empty.
  if (a.given(4)) starts = h::array_arg<double>(a, 4, 2);
  if (a.given(5)) anchors = h::array_arg<double>(a, 5, 2);
  // Omitted means the default scale; an explicit None means plain least squares.
  std::optional<double> soft_l1_scale = kDefaultSoftL1Scale;
  // The two questions differ for None, which is present but not given. Omission therefore keeps
  // 3.0, None yields an empty optional, and 5.0 yields 5.0.
  if (a.present(6)) soft_l1_scale = a.given(6) ? std::optional<double>(h::f64_arg(a, 6)) : std::nullopt;
  const unsigned max_iterations = a.present(7) ? h::u32_arg(a, 7) : kDefaultMaxIterations;

  const BatchRays rays = batch_rays(dirs, centers, offsets, weights);
  // The track count comes from the offsets, so the rays have to be read before the per-track
  // arrays can be measured against it.
  const std::size_t m = rays.track_count();
  const auto start_rows = per_track_points("starts", starts, m);
  const auto anchor_rows = per_track_points("anchors", anchors, m);
  // An empty scale skips this test, since it stands for plain least squares. A scale of 0 does not
  // mean the same and is refused.
  if (soft_l1_scale && !is_positive_finite(*soft_l1_scale))
    h::raise_value_error("soft_l1_scale must be finite and positive, or None, got " +
                         h::plain_number(*soft_l1_scale));

  const pob::PointFitOptions options{soft_l1_scale, max_iterations};
  // The spans only point into start_rows and anchor_rows, which live in the enclosing function
  // until the fit has finished. An unset span tells the core that nothing was passed, which
  // differs from an empty one passed for zero tracks.
  const auto fits = h::without_gil([&] {
    std::optional<std::span<const Vec3>> s, an;
    if (start_rows) s = std::span<const Vec3>(*start_rows);
    if (anchor_rows) an = std::span<const Vec3>(*anchor_rows);
    return pob::fit_point_and_bearing_batch(rays.dirs, rays.centers, rays.offsets, rays.weights, s, an,
                                            options);
  });
  return fits_to_dict(fits);
}

}  // namespace

// Zero is allowed. NaN needs the isfinite test or the negated form, because a plain "threshold <
// 0.0" would be false for it and let it through.
void check_threshold(double threshold) {
  if (!(std::isfinite(threshold) && threshold >= 0.0))
    h::raise_value_error("threshold must be finite and not negative, got " + h::plain_number(threshold));
}

// Checks the three ray arrays against each other and copies them into vectors that no longer
// depend on NumPy memory. Errors come in the order centres, weights, then rows and offsets.
BatchRays batch_rays(const py::array& dirs, const py::array& centers, const py::array& offsets,
                     const py::array& weights) {
  if (dirs.shape(0) != centers.shape(0)) h::raise_value_error("dirs and centers must have the same length");
  // This counts rays, not tracks, as there is one direction, centre and weight per ray.
  const py::ssize_t t = dirs.shape(0);
  if (weights.shape(0) != t || weights.shape(1) != 2 || weights.shape(2) != 3)
    h::raise_value_error(
        fmt::format("weights must have shape ({}, 2, 3), one 2x3 weight per ray, got ({}, {}, {})", t,
                    weights.shape(0), weights.shape(1), weights.shape(2)));
  BatchRays out;
  out.dirs = vec3_rows("dirs", dirs);
  out.centers = vec3_rows("centers", centers);
  // Offsets cut the rays into tracks, one entry more than there are tracks: [0, 3, 5] gives rays 0
  // to 2 to the first track and rays 3 and 4 to the second. The ray count is passed along as the
  // length they refer to.
  out.offsets = csr_offsets(offsets, out.dirs.size());
  // The copy below treats the weights as plain doubles, which works only if a matrix is exactly
  // six of them without padding. Five rays are then 30 doubles, or 240 bytes.
  static_assert(sizeof(Mat2x3) == 6 * sizeof(double));
  h::ArrayElements<double> w(weights);
  out.weights.resize(out.dirs.size());
  // The shape test above guarantees that the source holds as many matrices as the destination.
  // With no rays the copy is skipped, as the data pointers may be null.
  if (!out.weights.empty())
    std::memcpy(out.weights.data(), w.span().data(), out.weights.size() * sizeof(Mat2x3));
  return out;
}

// Keeps "not passed" apart from "passed with no rows". The row count must equal the number of
// tracks, so for offsets [0, 3, 5] two rows are expected and not five.
std::optional<std::vector<Vec3>> per_track_points(const char* name, const std::optional<py::array>& a,
                                                  std::size_t tracks) {
  if (!a) return std::nullopt;
  if (static_cast<std::size_t>(a->shape(0)) != tracks)
    h::raise_value_error(
        fmt::format("{} must have one row per track ({}), got {}", name, tracks, a->shape(0)));
  return vec3_rows(name, *a);
}

std::vector<std::size_t> point_index_list(py::handle obj) {
  if (py::isinstance<py::array>(obj)) {
    // At most one of the eight integer types matches, and the first match ends the chain. Arrays
    // take this route to avoid making a Python object per element, and because uint64 values above
    // the signed range can be read here.
    std::optional<std::vector<std::size_t>> read;
    if (!(read = index_array<std::int64_t>(obj)) && !(read = index_array<std::int32_t>(obj)) &&
        !(read = index_array<std::int16_t>(obj)) && !(read = index_array<std::int8_t>(obj)) &&
        !(read = index_array<std::uint64_t>(obj)) && !(read = index_array<std::uint32_t>(obj)) &&
        !(read = index_array<std::uint16_t>(obj)))
      read = index_array<std::uint8_t>(obj);
    if (read) return *read;
  }
  // Arrays of other types or dimension counts land here as well. A float array fails at its first
  // item, but an empty one, such as NumPy makes from an empty list, is accepted as no indexes.
  const std::vector<std::int64_t> values = index_sequence(obj);
  std::vector<std::size_t> out;
  out.reserve(values.size());
  for (const std::int64_t v : values) {
    // The range is checked before the cast, and as IndexError, so a negative number is told apart
    // from something that is no integer at all.
    if (v < 0) h::raise_index_error(fmt::format("point index {} is negative", v));
    out.push_back(static_cast<std::size_t>(v));
  }
  return out;
}

// Copies the vectors as one block into a new (n, 3) array, which relies on a Vec3 being three
// doubles in a row. No rows still give shape (0, 3), so callers can index columns without a
// special case.
py::array rows3(std::span<const Vec3> rows) {
  py::array_t<double> out({static_cast<py::ssize_t>(rows.size()), py::ssize_t{3}});
  if (!rows.empty()) std::memcpy(out.mutable_data(), rows.data(), rows.size() * sizeof(Vec3));
  return out;
}

// Does the reverse of the weight copy in batch_rays, so an array made here can be passed back in
// unchanged. Each matrix is stored row by row.
py::array weights3(std::span<const Mat2x3> weights) {
  py::array_t<double> out({static_cast<py::ssize_t>(weights.size()), py::ssize_t{2}, py::ssize_t{3}});
  if (!weights.empty()) std::memcpy(out.mutable_data(), weights.data(), weights.size() * sizeof(Mat2x3));
  return out;
}

// Applies the threshold to each scored track. At 25, a bearing cost of 40 with a depth score of 10
// and a midpoint bound of 30 counts as finite, as one of the last two is enough. A bearing cost of
// 20 does not, even with a depth score of 100.
py::dict scores_to_dict(std::span<const std::optional<pob::BearingScore>> scores, double threshold) {
  const std::size_t m = scores.size();
  auto scored = new_column<bool>(m), in_front = new_column<bool>(m), is_finite = new_column<bool>(m);
  auto cost = new_column<double>(m), depth = new_column<double>(m), midpoint = new_column<double>(m);
  auto views = new_column<std::int64_t>(m);
  std::vector<Vec3> bearing(m, kNaN3);
  for (std::size_t t = 0; t < m; ++t) {
    const auto& s = scores[t];
    // Each column is written on every pass, with or without a score, because new_column leaves its
    // memory unset. Only the bearing can be skipped, having been filled with NaN beforehand.
    scored.mutable_data()[t] = s.has_value();
    cost.mutable_data()[t] = s ? s->bearing_cost : kNaN;
    depth.mutable_data()[t] = s ? s->depth_score : kNaN;
    midpoint.mutable_data()[t] = s ? s->midpoint_bound : kNaN;
    in_front.mutable_data()[t] = s && s->bearing_in_front_of_all_cameras;
    views.mutable_data()[t] = s ? static_cast<std::int64_t>(s->num_views) : 0;
    // Comparisons with NaN are false, so a NaN cost or score never passes.
    is_finite.mutable_data()[t] =
        s && s->bearing_cost >= threshold && (s->depth_score >= threshold || s->midpoint_bound >= threshold);
    if (s) bearing[t] = s->bearing;
  }
  // A Python dict keeps insertion order and the docstring promises this order, so the assignments
  // should not be rearranged.
  py::dict out;
  out["scored"] = scored;
  out["bearing"] = rows3(bearing);
  out["bearing_cost"] = cost;
  out["depth_score"] = depth;
  out["midpoint_bound"] = midpoint;
  out["bearing_in_front_of_all_cameras"] = in_front;
  out["num_views"] = views;
  out["is_finite"] = is_finite;
  return out;
}

// Works like scores_to_dict but without a threshold: it passes on the likelihood ratio and leaves
// the decision to the caller.
py::dict fits_to_dict(std::span<const std::optional<pob::PointBearingFit>> fits) {
  const std::size_t m = fits.size();
  auto fitted = new_column<bool>(m), in_front = new_column<bool>(m);
  auto bearing_cost = new_column<double>(m), inverse_depth = new_column<double>(m),
       point_cost = new_column<double>(m), ratio = new_column<double>(m);
  auto views = new_column<std::int64_t>(m);
  std::vector<Vec3> bearing(m, kNaN3), anchor(m, kNaN3), direction(m, kNaN3), point(m, kNaN3);
  for (std::size_t t = 0; t < m; ++t) {
    const auto& f = fits[t];
    fitted.mutable_data()[t] = f.has_value();
    bearing_cost.mutable_data()[t] = f ? f->bearing_cost : kNaN;
    inverse_depth.mutable_data()[t] = f ? f->inverse_depth : kNaN;
    point_cost.mutable_data()[t] = f ? f->point_cost : kNaN;
    ratio.mutable_data()[t] = f ? f->depth_likelihood_ratio : kNaN;
    in_front.mutable_data()[t] = f && f->in_front_of_all_cameras;
    views.mutable_data()[t] = f ? static_cast<std::int64_t>(f->num_views) : 0;
    // By now the scalar columns hold their substitutes for this track, and the four vector rows
    // are still NaN.
    if (!f) continue;
    bearing[t] = f->bearing;
    anchor[t] = f->anchor;
    direction[t] = f->direction;
    // A fitted track can lack a finite point. Its point row then stays NaN although "fitted" is
    // true and the other values are set, so callers need to test the point itself.
    if (f->point) point[t] = *f->point;
  }
  py::dict out;
  out["fitted"] = fitted;
  out["bearing"] = rows3(bearing);
  out["bearing_cost"] = bearing_cost;
  out["anchor"] = rows3(anchor);
  out["direction"] = rows3(direction);
  out["inverse_depth"] = inverse_depth;
  out["point"] = rows3(point);
  out["point_cost"] = point_cost;
  out["depth_likelihood_ratio"] = ratio;
  out["in_front_of_all_cameras"] = in_front;
  out["num_views"] = views;
  return out;
}

// The docstrings are joined from text written here and shared pieces in h::docs, so changing a
// shared piece changes the help of each function that uses it.
void register_point_or_bearing(py::module_& m) {
  h::def_function(
      m, "bearing_score_batch", &bearing_score_batch,
      h::doc({R"doc(bearing_score_batch(dirs, centers, offsets, weights, threshold=25.0)
--

Scores every track of rays for a finite point against a bearing at infinity.

Parameters: )doc", h::docs::kRayTracks, "; ", h::docs::kRayWeights, R"doc(; threshold (default 25.0): sets only
"is_finite", DEFAULT_DEPTH_LIKELIHOOD_RATIO_THRESHOLD.
Returns: dict with keys, in order:
  "scored": bool, (M,) — whether the track was scored
  "bearing": float64, (M, 3) — the unit bearing of the track
  "bearing_cost": float64, (M,) — cost of the bearing model
  "depth_score": float64, (M,) — how strongly the rays ask for a depth, approximating the likelihood ratio
  "midpoint_bound": float64, (M,) — bound of the likelihood ratio from the rays' midpoint
  "bearing_in_front_of_all_cameras": bool, (M,) — the bearing lies in front of every camera
  "num_views": int64, (M,) — usable rays of the track
  "is_finite": bool, (M,) — scored, bearing_cost >= threshold, and depth_score or midpoint_bound >= threshold
One row per track; an unscored track, with fewer than two usable rays, holds NaN, False and 0.
Raises: ValueError "threshold must be finite and not negative, got <t>"; )doc", h::docs::kRayWeightsRaises, "; ",
              h::docs::kRayTracksRaises, "."}));
  h::def_function(
      m, "fit_point_and_bearing_batch", &fit_point_and_bearing_batch,
      h::doc({"fit_point_and_bearing_batch(dirs, centers, offsets, weights, starts=None, anchors=None, "
      "soft_l1_scale=3.0, max_iterations=20)\n--\n\n",
      R"doc(Fits a bearing and a finite point (inverse depth about an anchor) to every track of rays.

Parameters: )doc", h::docs::kRayTracks, "; ", h::docs::kRayWeights, R"doc(; starts (default None): float64 (M, 3),
the point each point fit starts from (a row with a non-finite value counts as absent); anchors (default
None): float64 (M, 3), the anchor of each point model (a non-finite row means the centroid of the track's
camera centres); soft_l1_scale (default 3.0): the loss scale in noise units, None for plain least squares;
max_iterations (default 20): Levenberg-Marquardt iterations per fit.
Returns: dict with keys, in order:
)doc", h::docs::kPointFitKeys, R"doc(
One row per track; an unfitted track, with fewer than two usable rays, holds NaN, False and 0.
Raises: ValueError "<starts|anchors> must have one row per track (<M>), got <n>", or "soft_l1_scale must be
finite and positive, or None, got <s>"; )doc", h::docs::kRayWeightsRaises, "; ", h::docs::kRayTracksRaises,
      "; OverflowError for a negative max_iterations."}));
  h::def_function(
      m, "observed_rays", &observed_rays,
      h::doc({R"doc(observed_rays(camera, cam_from_world_wxyz, pixels, sigma_px)
--

Unit world rays of observed pixels with their 2x3 pixel-noise weights.

Parameters: camera: CameraIntrinsics every pixel was taken with; cam_from_world_wxyz: float64 (N, 4),
world-to-camera rotation quaternions, one per pixel, any norm; pixels: float64 (N, 2), the observed (x, y)
pixels; sigma_px: per-axis pixel noise, finite and positive.
Returns: dict with keys, in order:
  "valid": bool, (N,) — whether the pixel has a ray that projects back onto it
  "dirs": float64, (N, 3) — the unit world direction of the ray
  "weights": float64, (N, 2, 3) — (1 / sigma_px) J R, J the projection's derivative at the camera-frame
      ray and R the rotation, so weighted residuals are pixels over the noise
Rows of pixels without a ray are invalid and NaN.
Conventions: )doc", h::docs::kPoses, "; ", h::docs::kPixels, R"doc(.
Raises: )doc", h::docs::kUnusableCameraRaises, R"doc(; ValueError "sigma_px must be finite and positive, got <s>", "pixels must have shape (N, 2)" or
"cam_from_world_wxyz must have shape (N, 4), got (...)"; TypeError if camera is not a CameraIntrinsics or an
array has another dtype or number of dimensions.)doc"}));
  // The constants come from the same values the functions fall back on, so Python code that passes
  // them explicitly gets the same result as leaving the argument out.
  h::add_member(m, "DEFAULT_DEPTH_LIKELIHOOD_RATIO_THRESHOLD", py::float_(kDefaultThreshold));
  h::add_member(m, "DEFAULT_SOFT_L1_SCALE", py::float_(kDefaultSoftL1Scale));
  h::add_member(m, "DEFAULT_POINT_FIT_MAX_ITERATIONS", py::int_(kDefaultMaxIterations));
  h::add_member(m, "REPROJECTION_NOISE_OUTLIER_GATE",
                py::float_(orvane_core::reconstruction::noise::REPROJECTION_NOISE_OUTLIER_GATE));
  // None of the three functions here reads this value; it is only published for Python callers.
  h::add_member(m, "DEFAULT_MIN_DEPTH_FRACTION", py::float_(kMinDepthFraction));
}

}  // namespace orvane_py::analysis::point_or_bearing
