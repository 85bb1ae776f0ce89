/*
 * Binds the staged bundle adjustment solver to Python. The wrapper converts 22 arguments, checks
 * them in a numbered order, copies everything the solver needs into C++ containers and runs the
 * solve without the interpreter lock. Poses and points are solved in place in local vectors, while
 * cameras, residuals and point representations come back in a result struct; both sources are
 * merged into one dict. Because the docstring promises the first failing check's message, the
 * order of the checks is part of the interface.
 */
#include "orvane_core/geometry/bundle_adjust/bundle_adjust.hpp"

#include <fmt/format.h>

#include <cmath>
#include <vector>

#include "orvane_core/camera/camera_usable.hpp"
#include "orvane_py/geometry/bundle_adjust_helpers.hpp"
#include "orvane_py/geometry/estimator_results.hpp"
#include "orvane_py/geometry/py_types.hpp"
#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/conversions.hpp"
#include "orvane_py/helpers/interruptible.hpp"

namespace orvane_py::geometry {

namespace h = orvane_py::helpers;
namespace ba = orvane_core::geometry::bundle_adjust;
using orvane_core::camera::intrinsics::CameraIntrinsics;

namespace {

// Yields no value for an absent argument, which later code treats as "no mask" and not as a mask
// of zeros. Only dtype and rank are settled here; the length is compared once n_pt and n_obs are
// known.
std::optional<py::array> optional_array_bool(const h::BoundArgs& a, std::size_t i) {
  if (!a.given(i)) return std::nullopt;
  return h::array_arg<bool>(a, i, 1);
}

// Copies a bool array into bytes owned by C++, so the solver can read the mask without touching a
// Python object. The input must have a bool dtype, which optional_array_bool asks for.
std::vector<std::uint8_t> flags_of(const py::array& arr) {
  h::ArrayElements<std::uint8_t> e(arr);  // NumPy bools are one byte, 0 or 1
  std::vector<std::uint8_t> out(e.size());
  for (std::size_t i = 0; i < e.size(); ++i) out[i] = e[i] ? 1 : 0;
  return out;
}

// Extraction, checks, conversion, solve and packing run strictly in that order. Each later step
// relies on what the earlier ones established: sizes are read after the shape tests, and indexes
// are used after their range tests.
py::object bundle_adjust(py::args args, py::kwargs kwargs) {
  // Slots follow this order, from cameras at 0 to min_obs at 21, and the code below refers to
  // arguments by those numbers. A name added in the middle shifts every slot after it.
  auto a = h::bind_args("bundle_adjust()",
                        {h::req("cameras"),
                         h::req("image_camera"),
                         h::req("quaternions_wxyz"),
                         h::req("translations"),
                         h::req("points"),
                         h::req("uv"),
                         h::req("obs_image"),
                         h::req("obs_point"),
                         h::opt("point_at_infinity"),
                         h::opt("held"),
                         h::opt("distance"),
                         h::opt("distance_from"),
                         h::opt("free_points_cross"),
                         h::opt("protected"),
                         h::opt("protected_loss_scale"),
                         h::opt("opt_f"),
                         h::opt("opt_k1"),
                         h::opt("opt_bspline"),
                         h::opt("schedule"),
                         h::opt("max_iters"),
                         h::opt("min_track"),
                         h::opt("min_obs")},
                        args, kwargs);
  // 1. Extraction in declaration order.
  const std::vector<py::object> camera_objs = h::convert_arg(a, 0, [](py::handle x) {
    // The vector holds owning references, so the camera objects stay alive until their values are
    // copied further down.
    std::vector<py::object> items = sequence_items(x);
    // Only the type is tested at this point. Reading the values waits for the borrow guard in the
    // copying loop.
    for (const py::object& item : items) h::instance<PyCameraIntrinsics>(item, "CameraIntrinsics");
    return items;
  });
  // In these calls the second number is the slot and the third is the number of dimensions. Column
  // counts and matching lengths follow once everything is extracted.
  const py::array image_camera = h::array_arg<std::uint32_t>(a, 1, 1);
  const py::array quats = h::array_arg<double>(a, 2, 2);
  const py::array translations = h::array_arg<double>(a, 3, 2);
  const py::array points = h::array_arg<double>(a, 4, 2);
  const py::array uv = h::array_arg<double>(a, 5, 2);
  const py::array obs_image = h::array_arg<std::uint32_t>(a, 6, 1);
  const py::array obs_point = h::array_arg<std::uint32_t>(a, 7, 1);
  const std::optional<py::array> pai = optional_array_bool(a, 8);
  const std::optional<py::array> held = optional_array_bool(a, 9);
  // Kept optional because an omitted array and an array of NaN are different inputs, even though
  // NaN also means a free point.
  const std::optional<py::array> distance =
      a.given(10) ? std::optional<py::array>(h::array_arg<double>(a, 10, 1)) : std::nullopt;
  // A null handle stands for an absent argument. A handle owns nothing, so it depends on the bound
  // arguments staying alive, and it is parsed only after n_pt is known.
  const py::handle distance_from = a.given(11) ? a[11] : py::handle();
  // The defaults from here to min_obs are repeated as text in the registered signature; the two
  // have to be changed together.
  const bool free_points_cross = a.given(12) ? h::convert_arg(a, 12, h::to_bool) : true;
  const std::optional<py::array> protected_obs = optional_array_bool(a, 13);
  const double protected_loss_scale = a.given(14) ? h::f64_arg(a, 14) : 3.0;
  const bool opt_f = a.given(15) ? h::convert_arg(a, 15, h::to_bool) : false;
  const bool opt_k1 = a.given(16) ? h::convert_arg(a, 16, h::to_bool) : false;
  const bool opt_bspline = a.given(17) ? h::convert_arg(a, 17, h::to_bool) : false;
  // A fresh default per call.
  const std::vector<ba::BaSchedule> schedule =
      a.given(18) ? h::convert_arg(a, 18, schedule_of)
                  : std::vector<ba::BaSchedule>{{50.0, 5.0}, {12.0, 2.0}, {4.0, 1.0}};
  // The iteration limit applies to each round, so the three default rounds allow at most 3 * 60 =
  // 180 iterations in total.
  const std::size_t max_iters = a.given(19) ? static_cast<std::size_t>(h::convert_arg(a, 19, h::to_u64)) : 60;
  const std::size_t min_track = a.given(20) ? static_cast<std::size_t>(h::convert_arg(a, 20, h::to_u64)) : 2;
  const std::size_t min_obs = a.given(21) ? static_cast<std::size_t>(h::convert_arg(a, 21, h::to_u64)) : 12;

  // 2–7. Shapes.
  if (quats.shape(1) != 4) h::raise_value_error("quaternions_wxyz must have shape (n_img, 4)");
  // One message covers both arrays, so it does not tell which of them has the wrong width.
  if (translations.shape(1) != 3 || points.shape(1) != 3)
    h::raise_value_error("translations and points must have shape (n, 3)");
  // The number of quaternion rows defines n_img, and translations have to match it. Row i of both
  // arrays is the pose of image i.
  if (translations.shape(0) != quats.shape(0))
    h::raise_value_error("quaternions_wxyz and translations must share n_img");
  if (uv.shape(1) != 2) h::raise_value_error("uv must have shape (n_obs, 2)");
  // Observation k is spread over obs_image[k], obs_point[k] and uv[k], so a length mismatch would
  // pair pixels with the wrong image or point.
  if (obs_image.shape(0) != obs_point.shape(0) || obs_image.shape(0) != uv.shape(0))
    h::raise_value_error("obs_image, obs_point, and uv must share the same length");
  // Can fire only for a schedule the caller passed, since the default has three rounds.
  if (schedule.empty()) h::raise_value_error("schedule must have at least one (trim_px, loss_scale) round");
  // Safe to read as sizes only after the shape tests above; every later length and range test
  // compares against these three.
  const auto n_img = static_cast<std::size_t>(quats.shape(0));
  const auto n_pt = static_cast<std::size_t>(points.shape(0));
  const auto n_obs = static_cast<std::size_t>(uv.shape(0));
  // 8–11. Cameras.
  std::vector<CameraIntrinsics> cameras;
  // Copies each camera while holding a shared borrow that ends with the iteration. The solve then
  // works on the copies, so the caller's objects remain unchanged. An object listed twice becomes
  // two separate entries.
  for (const py::object& obj : camera_objs) {
    const PyCameraIntrinsics& c = obj.cast<const PyCameraIntrinsics&>();
    h::BorrowFlag::Shared read(c.borrow);
    cameras.push_back(c.value);
  }
  if (cameras.empty()) h::raise_value_error("cameras must hold at least one CameraIntrinsics");
  // Compares the requested releases with the camera models and raises if a camera lacks the
  // parameter. It covers every camera in the list, including one that no image uses.
  check_releases(cameras, opt_f, opt_k1, opt_bspline);
  const std::vector<std::uint32_t> image_cam = h::copy_elements<std::uint32_t>(image_camera);
  if (image_cam.size() != n_img)
    h::raise_value_error(fmt::format("image_camera must have shape (n_img,): {} given for {} images",
                                     image_cam.size(), n_img));
  // Must run before the usability test below, which looks cameras up through these indexes. With
  // two cameras, 0 and 1 pass and 2 is refused.
  for (std::uint32_t v : image_cam)
    if (v >= cameras.size())
      h::raise_value_error(fmt::format("image_camera index {} out of range ({} cameras)", v, cameras.size()));
  // A camera some image is taken through must be one the solve can project through.
  if (auto refusal = orvane_core::camera::usable::unusable_camera_among(cameras, image_cam))
    h::raise_value_error(*refusal);
  // 12–16. Masks and the loss scale.
  if (pai && static_cast<std::size_t>(pai->shape(0)) != n_pt)
    h::raise_value_error("point_at_infinity must have shape (n_pt,)");
  // The masks are tested against n_pt, except protected, which has one flag per observation and so
  // is tested against n_obs.
  if (held && static_cast<std::size_t>(held->shape(0)) != n_pt)
    h::raise_value_error("held must have shape (n_pt,)");
  if (distance && static_cast<std::size_t>(distance->shape(0)) != n_pt)
    h::raise_value_error("distance must have shape (n_pt,)");
  if (protected_obs && static_cast<std::size_t>(protected_obs->shape(0)) != n_obs)
    h::raise_value_error("protected must have shape (n_obs,)");
  // Written as a negated condition so that NaN is refused: every comparison with NaN is false. The
  // isfinite part stops positive infinity, which would pass the first half.
  if (!(protected_loss_scale > 0.0 && std::isfinite(protected_loss_scale)))
    h::raise_value_error("protected_loss_scale must be positive and finite");
  // 17–19. Point constraints.
  std::optional<std::vector<std::uint8_t>> held_flags;
  // Conversion waits until the length is verified, so held_flags has exactly n_pt entries whenever
  // it exists.
  if (held) held_flags = flags_of(*held);
  std::optional<std::vector<double>> distances;
  if (distance) distances = h::copy_elements<double>(*distance);
  // Starts with one empty reference per point, so build_constraints gets a list of length n_pt
  // even when distance_from is absent.
  std::vector<std::optional<PyDistanceReference>> refs(n_pt);
  // This tests for a null handle and not for Python truth, so an empty list still reaches the
  // parser and has its entry count checked.
  if (distance_from) refs = parse_distance_from(distance_from, n_pt);
  // Held flags, distances and references are first combined here, which makes conflicts visible,
  // such as a point that is both held and ranged. n_img is passed because a reference may name an
  // image.
  const std::optional<ba::PointConstraints> constraints =
      build_constraints(held_flags, distances, refs, n_pt, n_img);
  // 20–22. Rows.
  const auto q_rows = rows_of<4>(quats);
  // Input quaternions may have any length, so each is normalised: (2, 0, 0, 0) becomes (1, 0, 0,
  // 0). The solver updates this vector in place, and it is read again for the output.
  std::vector<ba::RotQuaternion> q(n_img);
  for (std::size_t i = 0; i < n_img; ++i) q[i] = unit_quaternion(q_rows[i]);
  // A private copy that the solver overwrites with the solved translations; the caller's array is
  // not written to.
  std::vector<ba::Vec3> t;
  for (const auto& r : rows_of<3>(translations)) t.push_back(r);
  // Also solved in place. Rows are not tested for finite values, because a NaN row is valid input
  // for a point that has no position yet.
  std::vector<ba::Vec3> x;
  for (const auto& r : rows_of<3>(points)) x.push_back(r);
  const std::vector<ba::Pixel> pixels = rows_of<2>(uv);
  const std::vector<std::uint32_t> obs_img = h::copy_elements<std::uint32_t>(obs_image);
  const std::vector<std::uint32_t> obs_pt = h::copy_elements<std::uint32_t>(obs_point);
  // Both index columns are checked before the solve, since they address the pose and point vectors
  // directly. With 3 images the largest accepted value is 2. Without observations the loops do
  // nothing.
  for (std::uint32_t v : obs_img)
    if (v >= n_img)
      h::raise_value_error(fmt::format("obs_image index {} out of range ({} images)", v, n_img));
  for (std::uint32_t v : obs_pt)
    if (v >= n_pt) h::raise_value_error(fmt::format("obs_point index {} out of range ({} points)", v, n_pt));
  // Declared outside the solve because the spans passed to it point into these vectors, which must
  // live until it returns.
  std::optional<std::vector<std::uint8_t>> pai_flags, protected_flags;
  if (pai) pai_flags = flags_of(*pai);
  if (protected_obs) protected_flags = flags_of(*protected_obs);
  // 23. The solve, without the interpreter lock.
  ba::BundleAdjustOptions options;
  // Every field assigned here was converted above, and protected_loss_scale was also
  // range-checked. An option added to the struct needs an argument slot, an assignment here and a
  // docstring entry.
  options.free_points_cross = free_points_cross;
  options.protected_loss_scale = protected_loss_scale;
  options.opt_f = opt_f;
  options.opt_k1 = opt_k1;
  options.opt_bspline = opt_bspline;
  options.schedule = schedule;
  options.max_iters = max_iters;
  options.min_track = min_track;
  options.min_obs = min_obs;
  ba::BaCameras bc;
  // Groups the camera list with the per-image index into it. Solved cameras are read from
  // r.cameras afterwards and not from this struct.
  bc.image_camera = image_cam;
  bc.cameras = cameras;
  // Captures by reference, with q, t and x as both input and output. Nothing inside may use a
  // Python object, and that is why arrays, masks and cameras were all copied beforehand. Absent
  // masks are passed as nullopt, others as spans over the local flag vectors.
  const ba::BundleAdjustment r = h::interruptible([&](const orvane_progress::Progress& progress) {
    return ba::bundle_adjust(
        bc, q, t, x, pixels, obs_img, obs_pt,
        pai_flags ? std::optional<std::span<const std::uint8_t>>(*pai_flags) : std::nullopt, constraints,
        protected_flags ? std::optional<std::span<const std::uint8_t>>(*protected_flags) : std::nullopt,
        options, progress);
  });
  // 24. The result.
  py::dict out;
  // Each solved camera is wrapped in a new Python object, in the order of the input list, so
  // image_camera indexes remain valid for the returned list.
  py::list cams;
  for (const CameraIntrinsics& c : r.cameras) cams.append(wrap(c));
  out["cameras"] = cams;
  // Flat row-major buffers for the three pose and point arrays, filled from the vectors the solver
  // has just updated.
  std::vector<double> qv, tv, pv;
  // Components are written in w, x, y, z order to match the input convention. Image 1's x
  // component lands at 1*4 + 1 = 5.
  for (const auto& qq : q)
    for (double c : qq.to_wxyz_array()) qv.push_back(c);
  for (const auto& v : t) tv.insert(tv.end(), v.begin(), v.end());
  for (const auto& v : x) pv.insert(pv.end(), v.begin(), v.end());
  // The buffers are handed over by move and must not be used afterwards. The shapes given here
  // have to match their lengths: 4 numbers per quaternion and 3 per translation or point.
  out["quaternions_wxyz"] = h::adopt_vector(std::move(qv), {n_img, 4});
  out["translations"] = h::adopt_vector(std::move(tv), {n_img, 3});
  out["points"] = h::adopt_vector(std::move(pv), {n_pt, 3});
  // One entry per observation in input order, so it can be indexed together with uv. An infinite
  // entry is a regular outcome and callers should filter it before averaging.
  out["residual_norms"] = f64_vector(r.residual_norms);
  // Tells how to read each row of points, as a direction or a position, so the two arrays belong
  // together.
  out["point_at_infinity"] = bool_array(r.point_at_infinity);
  // Becomes None when the solver made no decision, so callers must test it before looking up keys.
  out["free_point_decision"] = free_point_decision_to_py(r.free_point_decision);
  return out;
}

}  // namespace

// The docstring is assembled from literal text and shared fragments. The free-point keys are
// indented by 2 to nest under their parent entry, so a change to that shared text shows up here
// too.
void register_bundle_adjust(py::module_& m) {
  h::def_function(
      m, "bundle_adjust", &bundle_adjust,
      h::doc({R"doc(bundle_adjust(cameras, image_camera, quaternions_wxyz, translations, points, uv, obs_image, obs_point, point_at_infinity=None, held=None, distance=None, distance_from=None, free_points_cross=True, protected=None, protected_loss_scale=3.0, opt_f=False, opt_k1=False, opt_bspline=False, schedule=..., max_iters=60, min_track=2, min_obs=12)
--

Staged soft-L1 bundle adjustment of poses, points and released lens parameters; returns the solved cameras, poses, points, residual norms, point representations and the free-point decision.

Each round of schedule trims observations above its trim_px, solves with its soft-L1 loss scale by
Levenberg-Marquardt and re-estimates the points. Nothing given is changed: the solve works on copies.

Parameters: cameras: a sequence (not a str) of CameraIntrinsics, one per camera, each with its initial
parameters; image_camera: uint32 (n_img,), the camera of each image, an index into cameras;
quaternions_wxyz: float64 (n_img, 4), initial world-to-camera rotations of any length; translations:
float64 (n_img, 3), initial world-to-camera translations; points: float64 (n_pt, 3), initial world points,
a NaN row re-admitted once two observations see it; uv: float64 (n_obs, 2), observed pixels; obs_image:
uint32 (n_obs,), the image of each observation; obs_point: uint32 (n_obs,), its point; point_at_infinity
(default None): bool (n_pt,), rows of points that are world directions; held (default None): bool (n_pt,),
points the caller owns, returned exactly as given though their observations still drive cameras and lens;
distance (default None): float64 (n_pt,), the distance of each ranged point X = O + r·d (the solve owns the
unit direction d), strictly positive, +inf for a direction, NaN for a free point; distance_from (default
None): an iterable with one entry per point saying where a finite distance is measured from: an image index
(its camera centre), a sequence of image indexes (the mean of their distinct centres), or a negative index
or an empty sequence for none; free_points_cross (default True): solve every free point in inverse depth
about its observing cameras' centroid and decide at the end whether it is stored as a position or a
direction; protected (default None): bool (n_obs,), observations whose loss scale is multiplied by
protected_loss_scale; protected_loss_scale (default 3.0): finite and above 0; opt_f (default False):
release each camera's focal length (SIMPLE_PINHOLE, SIMPLE_RADIAL_FISHEYE, EQUIDISTANT_FISHEYE,
ORVANE_FISHEYE, ORVANE_PINHOLE); opt_k1 (default False): release k1 (SIMPLE_RADIAL_FISHEYE); opt_bspline
(default False): release the radial spline (ORVANE_FISHEYE, ORVANE_PINHOLE with at least two coefficients
and a positive bound), not with opt_k1; schedule (default [(50.0, 5.0), (12.0, 2.0), (4.0, 1.0)]): the
rounds, a sequence of tuples (trim_px, loss_scale); max_iters (default 60): Levenberg-Marquardt iterations
per round; min_track (default 2): trim survivors a point needs to stay in a round's solve; min_obs (default
12): below this many survivors a round is degenerate, passing the state through with every residual norm
+inf. An absent optional array and None are the same.
Returns: dict with keys, in order:
  "cameras": list of CameraIntrinsics, (n_cam,) — new cameras in input order, the released parameters
      solved and the others equal to the input's
  "quaternions_wxyz": float64, (n_img, 4) — solved world-to-camera rotations as unit quaternions
  "translations": float64, (n_img, 3) — solved world-to-camera translations
  "points": float64, (n_pt, 3) — solved points: a unit world direction where point_at_infinity is True, a
      position otherwise; a held point's row exactly its input row
  "residual_norms": float64, (n_obs,) — reprojection error norms in pixels at the final state; +inf where
      the point is non-finite, behind the camera or outside the model's domain
  "point_at_infinity": bool, (n_pt,) — each point's final representation (True: direction): the input mark
      for a free point not solved in inverse depth and for a held point, whether the distance is infinite for
      a ranged point
  "free_point_decision": dict or None — None when free_points_cross is False or the solve is degenerate, else
      a dict with keys, in order:
)doc", h::indented(h::docs::kFreePointDecisionKeys, 2), R"doc(
Conventions: )doc", h::docs::kPoses, R"doc(; )doc", h::docs::kPixels, R"doc(.
Raises: ValueError, before the solve, with the first failing check's sentence: "quaternions_wxyz must have
shape (n_img, 4)", "translations and points must have shape (n, 3)", "quaternions_wxyz and translations must
share n_img", "uv must have shape (n_obs, 2)", "obs_image, obs_point, and uv must share the same length",
"schedule must have at least one (trim_px, loss_scale) round", "cameras must hold at least one
CameraIntrinsics", a release a camera's model does not have ("opt_f requires every camera to be ...; camera
<i> is <m>", the same for opt_k1 and opt_bspline, "opt_k1 and opt_bspline are mutually exclusive ..."),
"image_camera must have shape (n_img,): <n> given for <m> images", "image_camera index <v> out of range (<n>
cameras)", a camera an image is taken through with a parameter that is not finite or a focal length not
above 0 ("camera <i> (<model>) has <parameter> = <value>; a focal length must be a finite number greater than
0", "...; a camera parameter must be a finite number", or, for one whose pixels overflow, "...; with it the
camera's pixels do not map to finite rays and back"), "<mask> must have shape (n_pt,)" (or (n_obs,) for protected), "protected_loss_scale must be
positive and finite", a distance_from entry that is not an image index or a sequence of them, holds a
negative index in a set or whose count is not n_pt, a point both held and ranged, "distance[<i>] = <x> is not
a distance; ...", a finite distance without a distance_from, "distance_from[<i>] names image <v>, past the
<n> images", "obs_image index <v> out of range (<n> images)" or "obs_point index <v> out of range (<n>
points)"; ValueError "expected tuple of length 2, but got tuple of length <n>" for a schedule round;
TypeError for a str or a non-sequence given for cameras or schedule, a round that is not a tuple, or a
distance_from that is not iterable; )doc", h::docs::kArgRaises, R"doc(.)doc"}));
}

}  // namespace orvane_py::geometry
