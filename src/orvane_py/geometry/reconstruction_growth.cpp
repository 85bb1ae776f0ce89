/*
 * Binds two pose solvers to Python: one grows a reconstruction from seed poses, the other resects
 * a list of images against fixed points. Both calls pass through the same stages: convert the
 * arguments, copy the arrays into C++ vectors while checking shapes and ids, copy the camera and
 * refuse an unusable one, run the core with the GIL released, and build a dict of new arrays. The
 * shared readers run in a fixed order, observation_args for types and ranks, then
 * read_observations for lengths and ordering. The nondecreasing cluster ids that the second one
 * enforces let both calls range-check the last id alone. No state is kept between calls.
 */
#include "orvane_py/geometry/reconstruction_growth.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "orvane_core/camera/camera_usable.hpp"
#include "orvane_core/geometry/batch_resection/batch_resection.hpp"
#include "orvane_core/geometry/reconstruction_growth/reconstruction_growth.hpp"
#include "orvane_py/analysis/triangulation.hpp"
#include "orvane_py/geometry/estimator_results.hpp"
#include "orvane_py/geometry/py_types.hpp"
#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/conversions.hpp"

namespace orvane_py::geometry {

namespace h = orvane_py::helpers;
namespace br = orvane_core::geometry::batch_resection;
namespace rg = orvane_core::geometry::reconstruction_growth;

namespace {

// Image and cluster ids size the per-image and per-cluster tables of the growth; refusing larger ones
// keeps a stray id from allocating gigabytes.
constexpr std::size_t kMaxGrowthImages = std::size_t{1} << 24;
// Both limits are exclusive: image id 16777215 and cluster id 67108863 are the largest accepted.
// The grow_reconstruction docstring spells the two numbers out as text, so a change here needs the
// same change there.
constexpr std::size_t kMaxClusters = std::size_t{1} << 26;

// The row count is printed as the letter n because only the width is being judged. Being noreturn,
// it lets callers continue after the test without an else branch.
[[noreturn]] void raise_shape(const char* name, std::size_t want, py::ssize_t got) {
  h::raise_value_error(fmt::format("{} must have shape (n, {}), got (n, {})", name, want, got));
}

// An argument that was not given becomes nullopt, which the caller can tell apart from an array
// with zero rows. The flag picks the element type: true reads float64, false reads uint32 ids.
std::optional<py::array> optional_array_arg(const h::BoundArgs& a, std::size_t i, int ndim, bool f64) {
  if (!a.given(i)) return std::nullopt;
  return f64 ? h::array_arg<double>(a, i, ndim) : h::array_arg<std::uint32_t>(a, i, ndim);
}

// Type and rank errors from the conversions come first, then shape and length errors, then the
// camera check, so a call with several mistakes reports the earliest stage.
py::object resect_images_batch(py::args args, py::kwargs kwargs) {
  // The position in this list is the slot number used by every later read: points is 4, image_list
  // 5, seed 11. Inserting or moving a name means renumbering those reads, and the first four must
  // stay in place for observation_args.
  auto a = h::bind_args("resect_images_batch()",
                        {h::req("cluster_indexes"), h::req("image_indexes"), h::req("positions_xy"),
                         h::req("camera"), h::req("points"), h::req("image_list"),
                         h::kw_opt("posed_quaternions_wxyz"), h::kw_opt("posed_translations"),
                         h::kw_opt("posed_indexes"), h::kw_opt("min_obs"), h::kw_opt("accept_gate"),
                         h::kw_opt("seed")},
                        args, kwargs);
  // The next three names are references into this struct, so it has to stay in scope as long as
  // they are used. The camera is different: it refers to the value inside the caller's Python
  // object.
  const ObservationArgs head = observation_args(a);
  const py::array& clusters = head.cluster_indexes;
  const py::array& images = head.image_indexes;
  const py::array& positions = head.positions_xy;
  const PyCameraIntrinsics& camera = *head.camera;
  const py::array points_arr = h::array_arg<double>(a, 4, 2);
  const py::array list_arr = h::array_arg<std::uint32_t>(a, 5, 1);
  const std::optional<py::array> posed_q = optional_array_arg(a, 6, 2, true);
  const std::optional<py::array> posed_t = optional_array_arg(a, 7, 2, true);
  const std::optional<py::array> posed_i = optional_array_arg(a, 8, 1, false);
  // An option that is not given keeps the default of the core struct. The docstring signature
  // repeats those defaults as plain text, so the two have to be changed together.
  br::BatchResectionOptions options;
  if (a.given(9)) options.min_obs = static_cast<std::size_t>(h::convert_arg(a, 9, h::to_u64));
  if (a.given(10)) options.accept_gate = h::f64_arg(a, 10);
  if (a.given(11)) options.seed = h::convert_arg(a, 11, h::to_u64);

  const Observations obs = read_observations(clusters, images, positions);
  const auto points = read_rows<3>(points_arr, "points");
  // The last id is the largest because read_observations has refused descending ids, so one
  // comparison covers the whole column. With ids 0, 0, 2 and two points, 2 >= 2 raises. An empty
  // column has no last element and skips the test.
  if (!obs.cluster_indexes.empty() && obs.cluster_indexes.back() >= points.size())
    h::raise_value_error(
        fmt::format("cluster index {} out of range for {} points", obs.cluster_indexes.back(), points.size()));
  const std::vector<std::uint32_t> image_list = h::copy_elements<std::uint32_t>(list_arr);

  std::vector<std::array<double, 4>> quaternions;
  std::vector<br::Vec3> translations;
  std::vector<std::uint32_t> posed_indexes;
  // The count is 0 when the fallback poses are left out and 3 when they are complete; rotations
  // and translations without ids give 2 and are refused. With 0 the three vectors stay empty and
  // are passed on that way.
  const int posed_given = int(posed_q.has_value()) + int(posed_t.has_value()) + int(posed_i.has_value());
  if (posed_given != 0 && posed_given != 3)
    h::raise_value_error("posed_quaternions_wxyz, posed_translations, and posed_indexes must be given together");
  if (posed_given == 3) {
    // read_rows checks the width of each array first, so a wrong column count is reported before a
    // mismatch in row counts.
    quaternions = read_rows<4>(*posed_q, "posed_quaternions_wxyz");
    translations = read_rows<3>(*posed_t, "posed_translations");
    posed_indexes = h::copy_elements<std::uint32_t>(*posed_i);
    if (quaternions.size() != posed_indexes.size() || translations.size() != posed_indexes.size())
      h::raise_value_error("posed_quaternions_wxyz, posed_translations, and posed_indexes must share n_posed");
  }
  // The shared borrow lasts only for this lambda: the return value is copied before the guard is
  // destroyed. The solver then works on its own camera, so no borrow is held while other Python
  // threads run.
  const br::CameraIntrinsics cam = [&] {
    h::BorrowFlag::Shared read(camera.borrow);
    return camera.value;
  }();
  refuse_unusable_camera(cam);

  // Nothing inside this lambda may touch a Python object, since the GIL is released. That is why
  // the arrays were copied into vectors and the camera into cam beforehand.
  const br::BatchResection r = h::without_gil([&] {
    return br::resect_images_batch(obs.cluster_indexes, obs.image_indexes, obs.positions_xy, cam, points, image_list,
                                   quaternions, translations, posed_indexes, options);
  });
  // The GIL is held again here, as creating Python objects requires. A Python dict keeps insertion
  // order, so the order of these assignments is the key order the docstring promises.
  py::dict out;
  out["quaternions_wxyz"] = analysis::rows_to_array<double>(std::span<const std::array<double, 4>>(r.quaternions_wxyz));
  out["translations"] = analysis::rows_to_array<double>(std::span<const br::Vec3>(r.translations));
  out["inlier_fractions"] = f64_vector(r.inlier_fractions);
  out["accepted"] = bool_array(r.accepted);
  return out;
}

// Unlike the fallback poses of resect_images_batch, the seed arrays are required, though they may
// have zero rows. All seed and id checks run before the camera is read and before the solver
// starts.
py::object grow_reconstruction(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("grow_reconstruction()",
                        {h::req("cluster_indexes"), h::req("image_indexes"), h::req("positions_xy"),
                         h::req("camera"), h::req("quaternions_wxyz"), h::req("translations"),
                         h::req("posed_indexes"), h::kw_opt("ba_window"), h::kw_opt("anchor_every"),
                         h::kw_opt("ba_cluster_cap"), h::kw_opt("min_obs"), h::kw_opt("accept_gate"),
                         h::kw_opt("seed"), h::kw_opt("free_points_cross")},
                        args, kwargs);
  const ObservationArgs head = observation_args(a);
  const py::array& clusters = head.cluster_indexes;
  const py::array& images = head.image_indexes;
  const py::array& positions = head.positions_xy;
  const PyCameraIntrinsics& camera = *head.camera;
  const py::array quaternions_arr = h::array_arg<double>(a, 4, 2);
  const py::array translations_arr = h::array_arg<double>(a, 5, 2);
  const py::array posed_arr = h::array_arg<std::uint32_t>(a, 6, 1);
  rg::GrowOptions options;
  // Writes a field only when its slot was given, leaving the core default otherwise. The value is
  // read as an unsigned 64-bit integer and then cast to size_t.
  auto size_arg = [&](std::size_t i, std::size_t& field) {
    if (a.given(i)) field = static_cast<std::size_t>(h::convert_arg(a, i, h::to_u64));
  };
  size_arg(7, options.ba_window);
  size_arg(8, options.anchor_every);
  size_arg(9, options.ba_cluster_cap);
  size_arg(10, options.min_obs);
  if (a.given(11)) options.accept_gate = h::f64_arg(a, 11);
  if (a.given(12)) options.seed = h::convert_arg(a, 12, h::to_u64);
  if (a.given(13)) options.free_points_cross = h::convert_arg(a, 13, h::to_bool);

  const Observations obs = read_observations(clusters, images, positions);
  const auto quaternions = read_rows<4>(quaternions_arr, "quaternions_wxyz");
  const auto translations = read_rows<3>(translations_arr, "translations");
  const std::vector<std::uint32_t> posed_indexes = h::copy_elements<std::uint32_t>(posed_arr);
  // Three empty arrays agree on length 0 and pass; the loop below then has nothing to check and
  // the core receives no seeds.
  if (quaternions.size() != posed_indexes.size() || translations.size() != posed_indexes.size())
    h::raise_value_error("quaternions_wxyz, translations, and posed_indexes must share n_seed");
  // A seed pose that is not a rotation would turn every pose grown from it into NaN.
  for (std::size_t k = 0; k < quaternions.size(); ++k) {
    const auto& q = quaternions[k];
    // One test on the squared norm covers all four components, because a NaN or infinity in any of
    // them carries into the sum. The quaternion need not be a unit one: (2, 0, 0, 0) gives 4 and
    // passes. Extreme finite values are refused too, since components near 1e200 overflow to
    // infinity and components near 1e-200 underflow to 0.
    const double n2 = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
    const auto& t = translations[k];
    if (!std::isfinite(n2) || !(n2 > 0.0) || !std::isfinite(t[0]) || !std::isfinite(t[1]) || !std::isfinite(t[2]))
      h::raise_value_error(
          fmt::format("seed pose {} must be finite with a quaternion of nonzero norm", k));
  }
  // Ends up as the largest image id of either column plus one, or 0 when both are empty.
  // Observation ids 0 and 5 with posed id 7 give 8. Each id is widened to size_t before the
  // addition, so with a 64-bit size_t the id 4294967295 gives 4294967296 instead of wrapping to 0.
  std::size_t n_images = 0;
  for (const auto* ids : {&obs.image_indexes, &posed_indexes})
    for (const std::uint32_t v : *ids) n_images = std::max(n_images, std::size_t{v} + 1);
  // The count serves this check alone and is not passed to the core. Subtracting one turns it back
  // into the offending id for the message, and it cannot underflow because the count is above the
  // limit here.
  if (n_images > kMaxGrowthImages)
    h::raise_value_error(fmt::format("image ids must be below {}; got {}", kMaxGrowthImages, n_images - 1));
  // Ids are sorted, so the last one decides. It is compared as an id with >=, whereas the image
  // test compares a count with >, and both mean that ids must be below the limit.
  if (!obs.cluster_indexes.empty() && obs.cluster_indexes.back() >= kMaxClusters)
    h::raise_value_error(
        fmt::format("cluster ids must be below {}; got {}", kMaxClusters, obs.cluster_indexes.back()));
  // The solver gets a const copy, so the caller's camera object keeps its own focal length; a
  // solved one is returned only under the "focal" key.
  const br::CameraIntrinsics cam = [&] {
    h::BorrowFlag::Shared read(camera.borrow);
    return camera.value;
  }();
  // Every pose and point is solved through the shared camera: one it cannot project through gives NaN.
  refuse_unusable_camera(cam);

  const rg::ReconstructionGrowth r = h::without_gil([&] {
    return rg::grow_reconstruction(obs.cluster_indexes, obs.image_indexes, obs.positions_xy, cam, quaternions,
                                   translations, posed_indexes, options);
  });
  py::dict out;
  out["quaternions_wxyz"] = analysis::rows_to_array<double>(std::span<const std::array<double, 4>>(r.quaternions_wxyz));
  out["translations"] = analysis::rows_to_array<double>(std::span<const br::Vec3>(r.translations));
  out["posed"] = bool_array(r.posed);
  out["points"] = analysis::rows_to_array<double>(std::span<const br::Vec3>(r.points));
  out["point_at_infinity"] = bool_array(r.point_at_infinity);
  out["focal"] = py::float_(r.focal);
  out["residual_norms"] = f64_vector(r.residual_norms);
  return out;
}

}  // namespace

// Reads slots 0 to 3 by number, so a function using it must list these four arguments first in
// bind_args. Only element type and rank are settled here; lengths, the width of the positions and
// the id order are left to read_observations.
ObservationArgs observation_args(const h::BoundArgs& a) {
  ObservationArgs out;
  out.cluster_indexes = h::array_arg<std::uint32_t>(a, 0, 1);
  out.image_indexes = h::array_arg<std::uint32_t>(a, 1, 1);
  out.positions_xy = h::array_arg<double>(a, 2, 2);
  // The explicit reference return type matters: a deduced type would be a copy, not the object
  // itself, and the address taken here must be that of the value inside the Python instance. The
  // pointer owns nothing and is valid only while that instance is alive.
  out.camera = &h::with_note(a.name(3), [&]() -> const PyCameraIntrinsics& {
    return h::instance<PyCameraIntrinsics>(a[3], "CameraIntrinsics");
  });
  return out;
}

// The array must already be two-dimensional, as array_arg with rank 2 ensures, because the width
// is read from the second axis.
template <std::size_t N>
std::vector<std::array<double, N>> read_rows(const py::array& a, const char* name) {
  // The width is checked even when there are no rows, so a (0, 4) array is refused where three
  // columns are wanted. A (5, 4) array passed as points reports "points must have shape (n, 3),
  // got (n, 4)".
  if (a.shape(1) != static_cast<py::ssize_t>(N)) raise_shape(name, N, a.shape(1));
  return rows_of<N>(a);
}
// The template body is visible only in this source file, while the header declares these two
// widths extern, so other sources link against the instantiations here. Another width needs a line
// in both places.
template std::vector<std::array<double, 3>> read_rows<3>(const py::array&, const char*);
template std::vector<std::array<double, 4>> read_rows<4>(const py::array&, const char*);

// Lengths and width are compared before anything is copied, so mismatched columns fail cheaply. On
// return the three vectors have equal length and the cluster ids never decrease, which callers
// rely on when they treat the last id as the largest.
Observations read_observations(const py::array& cluster_indexes, const py::array& image_indexes,
                               const py::array& positions_xy) {
  const py::ssize_t n = cluster_indexes.shape(0);
  if (image_indexes.shape(0) != n || positions_xy.shape(0) != n)
    h::raise_value_error("cluster_indexes, image_indexes, and positions_xy must share n_obs");
  if (positions_xy.shape(1) != 2) raise_shape("positions_xy", 2, positions_xy.shape(1));
  Observations out;
  out.cluster_indexes = h::copy_elements<std::uint32_t>(cluster_indexes);
  // Looks for the first neighbouring pair that descends. Repeated ids and gaps are fine, so 0, 0,
  // 1, 3 passes, while 0, 2, 1 stops at the pair 2, 1. Empty and single-element columns have no
  // pair and pass. The test reads the copied ids, the same values that are handed to the solver.
  if (std::adjacent_find(out.cluster_indexes.begin(), out.cluster_indexes.end(),
                         [](std::uint32_t a, std::uint32_t b) { return b < a; }) != out.cluster_indexes.end())
    h::raise_value_error("cluster_indexes must be nondecreasing");
  out.image_indexes = h::copy_elements<std::uint32_t>(image_indexes);
  out.positions_xy = rows_of<2>(positions_xy);
  return out;
}

// Each docstring starts with a signature followed by a "--" line, the form CPython recognises as a
// text signature. That signature is only text: the accepted names come from the bind_args lists
// and the defaults from the core option structs.
void register_reconstruction_growth(py::module_& m) {
  h::def_function(
      m, "grow_reconstruction", &grow_reconstruction,
      h::doc({R"doc(grow_reconstruction(cluster_indexes, image_indexes, positions_xy, camera, quaternions_wxyz, translations, posed_indexes, *, ba_window=0, anchor_every=0, ba_cluster_cap=0, min_obs=8, accept_gate=0.35, seed=0, free_points_cross=True)
--

Incremental registration from seed poses, resecting, triangulating and bundle-adjusting image by image.

The un-posed image with the most observations of triangulated clusters is resected next, new clusters are
triangulated, and bounded bundle adjustments run every few images; weak images are deferred, retried once
after an adjustment and then in forced trials that are rolled back when they fail. A final adjustment
releases the shared focal length where the camera model allows it. Past 120 posed images it adjusts the
posed images of the covisibility-spread selection thin_to(120) (every posed image when that holds fewer
than two); the posed images left out are then adjusted under the solved camera, the points it solved from
many of its images held, so every returned pose agrees with the returned points and focal. Degenerate input (no seeds, nothing to
triangulate) returns the seed state.

Parameters: )doc", h::docs::kObservationColumns, R"doc(; quaternions_wxyz: float64 (n_seed, 4), the seed world-to-camera rotations,
finite and of non-zero length; translations: float64 (n_seed, 3), their translations, finite;
posed_indexes: uint32 (n_seed,), their image ids; ba_window (default 0): the posed cameras each bounded
adjustment frees, 0 for all; anchor_every (default 0): a whole adjustment every this many images, 0 for
never; ba_cluster_cap (default 0): the clusters an adjustment uses, 0 for all; min_obs (default 8):
observations of triangulated clusters an image needs to be tried; accept_gate (default 0.35): the inlier
fraction a resection needs; seed (default 0): the sampling seed, 0 to 2^64 - 1; free_points_cross (default
True): the adjustments decide for each free point whether it is a position or a direction. Image ids must
be below 16777216 and cluster ids below 67108864.
Returns: dict with keys, in order:
  "quaternions_wxyz": float64, (n_img, 4) — each image's world-to-camera rotation as a unit quaternion;
      (1, 0, 0, 0) for an image left un-posed
  "translations": float64, (n_img, 3) — each image's world-to-camera translation; zero when un-posed
  "posed": bool, (n_img,) — True where the image has a pose, the seeds included
  "points": float64, (n_clusters, 3) — one row per cluster id: NaN where never triangulated, a unit world
      direction where point_at_infinity is True, else a position
  "point_at_infinity": bool, (n_clusters,) — True where the cluster is stored as a direction
  "focal": float — the shared focal length after the final adjustment
  "residual_norms": float64, (n_obs,) — each observation's pixel distance from its projected point; inf
      where the image has no pose or the point is not finite or does not project
Row i of the per-image arrays is image id i, n_img the largest image id of image_indexes and posed_indexes
plus one; row c of the per-cluster arrays is cluster id c, n_clusters the last cluster id plus one.
Conventions: )doc", h::docs::kPoses, R"doc(; )doc", h::docs::kPixels, R"doc(. Rows marked at infinity must become NaN before the points go to
resect_images_batch, which reads positions only.
Raises: )doc", h::docs::kObservationRaises, R"doc(; ValueError "quaternions_wxyz, translations, and posed_indexes must share
n_seed", "seed pose <k> must be finite with a quaternion of nonzero norm", "image ids must be below
16777216; got <id>", "cluster ids must be below 67108864; got <id>" or, before any work, for a camera whose
focal length is not a finite number above 0 or with a parameter that is not finite, "the camera (<model>) has
<parameter> = <value>; a focal length must be a finite number greater than 0" (or "...; a camera parameter
must be a finite number", or for one whose pixels overflow "...; with it the camera's pixels do not map to finite rays and back"); )doc", h::docs::kArgRaises, R"doc(.)doc"}));
  // The documented accept_gate default here is 0.30, against 0.35 for grow_reconstruction. The two
  // calls fill separate option structs, so changing one default leaves the other alone.
  h::def_function(
      m, "resect_images_batch", &resect_images_batch,
      h::doc({R"doc(resect_images_batch(cluster_indexes, image_indexes, positions_xy, camera, points, image_list, *, posed_quaternions_wxyz=None, posed_translations=None, posed_indexes=None, min_obs=8, accept_gate=0.30, seed=0)
--

Pose-only resection of every image of image_list against fixed cluster points, in parallel.

RANSAC P3P polished by trimmed refinement, falling back to refinement from the registered poses. Each
image samples from (seed, image id) alone, so a row does not depend on the rest of the list.

Parameters: )doc", h::docs::kObservationColumns, R"doc(; points: float64 (n_clusters, 3), the world point of each cluster id, a
row with a non-finite first coordinate (NaN) having no usable point; image_list: uint32 (m,), the image ids
to register; posed_quaternions_wxyz (default None): float64 (n_posed, 4), rotations of images already
registered, for the fallback; posed_translations (default None): float64 (n_posed, 3), their translations;
posed_indexes (default None): uint32 (n_posed,), their image ids (the three together or none); min_obs
(default 8): an image with fewer observations of valid points is skipped; accept_gate (default 0.30): an
image is accepted at or above this inlier fraction; seed (default 0): the base sampling seed, 0 to 2^64 -
1.
Returns: dict with keys, in order:
  "quaternions_wxyz": float64, (m, 4) — world-to-camera rotation of entry k; (1, 0, 0, 0) where skipped or
      failed
  "translations": float64, (m, 3) — its translation; zero where skipped or failed
  "inlier_fractions": float64, (m,) — the fraction of its observations within 3 pixels under that pose; 0
      where skipped or failed
  "accepted": bool, (m,) — the fraction reaches accept_gate
A rejected image that was estimated keeps its pose and fraction. With an empty image_list the two pose
arrays have shape (0, 0).
Conventions: )doc", h::docs::kPoses, R"doc(; )doc", h::docs::kPixels, R"doc(.
Raises: )doc", h::docs::kUnusableCameraRaises, R"doc(; )doc", h::docs::kObservationRaises, R"doc(; ValueError "cluster index <c> out of range for <n> points",
"posed_quaternions_wxyz, posed_translations, and posed_indexes must be given together" or
"posed_quaternions_wxyz, posed_translations, and posed_indexes must share n_posed"; )doc", h::docs::kArgRaises, R"doc(.)doc"}));
}

}  // namespace orvane_py::geometry
