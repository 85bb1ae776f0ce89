/*
 * Checks registered camera poses for Python callers and, in the second entry point, also repairs
 * them. Both take the same path: params names the slots, extract turns them into arrays, a camera
 * copy and options, and read_verify_inputs copies the arrays into native vectors and checks them
 * against each other. The solver then runs without the GIL on those copies, and verification_dict
 * lays out the keys common to both results. The steps are tied together by position, so the
 * parameter list, the slot numbers and the array order must change together.
 */
#include <array>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "orvane_core/geometry/pose_verification/pose_verification.hpp"
#include "orvane_py/analysis/triangulation.hpp"
#include "orvane_py/geometry/estimator_results.hpp"
#include "orvane_py/geometry/py_types.hpp"
#include "orvane_py/geometry/reconstruction_growth.hpp"
#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/conversions.hpp"

namespace orvane_py::geometry {

namespace h = orvane_py::helpers;
namespace pv = orvane_core::geometry::pose_verification;

namespace {

// Image ids size per-image tables; refusing larger ones keeps a stray id from allocating gigabytes.
constexpr std::size_t kMaxImages = std::size_t{1} << 24;

// Everything the solvers need apart from camera and options, held as native data so it can be used
// without the GIL. Entry k of quaternions, translations and posed_indexes describes the same
// camera.
struct VerifyInputs {
  Observations obs;
  std::vector<pv::Vec3> points;
  std::vector<std::array<double, 4>> quaternions;
  std::vector<pv::Vec3> translations;
  std::vector<std::uint32_t> posed_indexes;
  pv::DisplacementNeighborhood neighborhood;
};

// Arguments 0..2 and 4..11 of both functions: checked and copied in order, then the neighbourhood.
VerifyInputs read_verify_inputs(const std::array<py::array, 11>& arr) {
  // The array order is the one extract fills: 0 to 2 observations, 3 points, 4 and 5 poses, 6
  // posed ids, 7 to 10 the pair columns. The camera has no place in it, so from index 3 on an
  // array sits one below its Python slot.
  VerifyInputs in;
  in.obs = read_observations(arr[0], arr[1], arr[2]);
  in.points = read_rows<3>(arr[3], "points");
  // Only the last index is compared, which covers the whole column when it is in ascending order.
  // With 10 points a last index of 9 passes and 10 is refused. The empty test guards back().
  if (!in.obs.cluster_indexes.empty() && in.obs.cluster_indexes.back() >= in.points.size())
    h::raise_value_error(fmt::format("cluster index {} out of range for {} points", in.obs.cluster_indexes.back(),
                                     in.points.size()));
  in.quaternions = read_rows<4>(arr[4], "quaternions_wxyz");
  in.translations = read_rows<3>(arr[5], "translations");
  in.posed_indexes = h::copy_elements<std::uint32_t>(arr[6]);
  // Both pose arrays are compared with posed_indexes, so all three share one length. Three empty
  // arrays pass, which is the case of no registered poses.
  if (in.quaternions.size() != in.posed_indexes.size() || in.translations.size() != in.posed_indexes.size())
    h::raise_value_error("quaternions_wxyz, translations, and posed_indexes must share n_posed");
  const auto pair_i = h::copy_elements<std::uint32_t>(arr[7]);
  const auto pair_j = h::copy_elements<std::uint32_t>(arr[8]);
  const auto pair_count = h::copy_elements<std::uint32_t>(arr[9]);
  const auto pair_magnitude = h::copy_elements<double>(arr[10]);
  // Becomes one more than the largest image id in the four id columns: ids 0, 7 and 3 give 8. If
  // all of them are empty it stays 0.
  std::size_t n_images = 0;
  using Ids = std::span<const std::uint32_t>;
  // Each id is widened to std::size_t before 1 is added. In 32 bits the largest id, 4294967295,
  // would wrap to 0 and slip under the limit below.
  for (const Ids ids : {Ids(in.obs.image_indexes), Ids(in.posed_indexes), Ids(pair_i), Ids(pair_j)})
    for (const std::uint32_t v : ids) n_images = std::max(n_images, std::size_t{v} + 1);
  // The count may equal the limit: id 16777215 gives 16777216 images and passes, while id 16777216
  // is refused. This has to run before the neighbourhood is built, which receives n_images.
  // Subtracting 1 for the message can't underflow here, as n_images is above the limit.
  if (n_images > kMaxImages)
    h::raise_value_error(fmt::format("image ids must be below {}; got {}", kMaxImages, n_images - 1));
  auto nb = pv::DisplacementNeighborhood::from_arrays(pair_i, pair_j, pair_count, pair_magnitude, std::nullopt,
                                                      n_images);
  // A refusal of the pair columns becomes a ValueError with the native message; raising leaves the
  // function, so the dereference below sees only a successful result.
  if (!nb) h::raise_value_error(nb.error().message());
  in.neighborhood = std::move(*nb);
  return in;
}

// Gives both functions their leading five keys in the same order. The docstrings take that list
// from h::docs::kVerifyKeys, so the two have to stay in step.
py::dict verification_dict(const pv::PoseVerification& v) {
  py::dict out;
  out["resect_flags"] = bool_array(v.resect_flags);
  out["resect_inlier_fractions"] = f64_vector(v.resect_inlier_fractions);
  out["rotation_flags"] = bool_array(v.rotation_flags);
  out["rotation_scores_deg"] = f64_vector(v.rotation_scores_deg);
  out["flagged"] = bool_array(v.flagged);
  return out;
}

// Slots 0 to 20 are the same for both functions, which is what lets one extract serve them. The
// first twelve are required; the rest are keyword-only.
std::vector<h::Param> params(bool repair) {
  std::vector<h::Param> p{h::req("cluster_indexes"),   h::req("image_indexes"), h::req("positions_xy"),
                          h::req("camera"),            h::req("points"),        h::req("quaternions_wxyz"),
                          h::req("translations"),      h::req("posed_indexes"), h::req("pair_i"),
                          h::req("pair_j"),            h::req("pair_count"),    h::req("pair_mean_magnitude"),
                          h::kw_opt("resect_min_obs"), h::kw_opt("resect_accept_gate"),
                          h::kw_opt("max_neighbors"),  h::kw_opt("min_shared"),
                          h::kw_opt("min_pair_correspondences"), h::kw_opt("min_h_inliers"),
                          h::kw_opt("min_rotation_measurements"), h::kw_opt("rotation_threshold_deg"),
                          h::kw_opt("seed")};
  if (repair) {
    // Appended at the end so the shared slots don't move: these become 21, 22 and 23, the numbers
    // repair_poses reads.
    p.push_back(h::kw_opt("min_obs"));
    p.push_back(h::kw_opt("inlier_floor"));
    p.push_back(h::kw_opt("inlier_margin"));
  }
  return p;
}

// The arrays are still Python objects at this stage and need the GIL. The camera is optional
// because it is filled only after the other arguments have been converted.
struct Extracted {
  std::array<py::array, 11> arrays;
  std::optional<pv::CameraIntrinsics> camera;
};

// Extraction in declaration order: the arrays and camera, then the verification options.
Extracted extract(const h::BoundArgs& a, pv::VerifyOptions& o) {
  // Only types are settled here; lengths and ids are compared later in read_verify_inputs. Fields
  // of o whose arguments are not given keep the values they came with.
  Extracted e;
  // Covers slots 0 to 3: the three observation columns and the camera.
  const ObservationArgs head = observation_args(a);
  e.arrays[0] = head.cluster_indexes;
  e.arrays[1] = head.image_indexes;
  e.arrays[2] = head.positions_xy;
  const PyCameraIntrinsics& camera = *head.camera;
  // From here to slot 11 the slot is the array index plus one, as slot 3 was the camera.
  e.arrays[3] = h::array_arg<double>(a, 4, 2);
  e.arrays[4] = h::array_arg<double>(a, 5, 2);
  e.arrays[5] = h::array_arg<double>(a, 6, 2);
  e.arrays[6] = h::array_arg<std::uint32_t>(a, 7, 1);
  e.arrays[7] = h::array_arg<std::uint32_t>(a, 8, 1);
  e.arrays[8] = h::array_arg<std::uint32_t>(a, 9, 1);
  e.arrays[9] = h::array_arg<std::uint32_t>(a, 10, 1);
  e.arrays[10] = h::array_arg<double>(a, 11, 1);
  // The field is taken by reference and written only when the argument is given, so the default
  // stays in the options struct.
  auto size_arg = [&](std::size_t i, std::size_t& field) {
    if (a.given(i)) field = static_cast<std::size_t>(h::convert_arg(a, i, h::to_u64));
  };
  size_arg(12, o.resect_min_obs);
  if (a.given(13)) o.resect_accept_gate = h::f64_arg(a, 13);
  size_arg(14, o.max_neighbors);
  if (a.given(15)) o.min_shared = h::u32_arg(a, 15);
  size_arg(16, o.min_pair_correspondences);
  size_arg(17, o.min_h_inliers);
  size_arg(18, o.min_rotation_measurements);
  if (a.given(19)) o.rotation_threshold_deg = h::f64_arg(a, 19);
  if (a.given(20)) o.seed = h::convert_arg(a, 20, h::to_u64);
  {
    // The inner scope ends the borrow right after the copy. The solver later works on this copy,
    // so the Python camera is not held during a long run.
    h::BorrowFlag::Shared read(camera.borrow);
    e.camera.emplace(camera.value);
  }
  // Made on the copy and after all conversions here, so a wrong type in any of these slots is
  // reported before an unusable camera.
  refuse_unusable_camera(*e.camera);
  return e;
}

// The extracted arrays must stay alive until read_verify_inputs has copied them; after that the
// solver depends only on e.camera, in and o.
py::object verify_poses(py::args args, py::kwargs kwargs) {
  const auto a = h::bind_args("verify_poses()", params(false), args, kwargs);
  pv::VerifyOptions o;
  const Extracted e = extract(a, o);
  const VerifyInputs in = read_verify_inputs(e.arrays);
  const pv::PoseVerification r = h::without_gil([&] {
    return pv::verify_poses(in.obs.cluster_indexes, in.obs.image_indexes, in.obs.positions_xy, *e.camera, in.points,
                            in.quaternions, in.translations, in.posed_indexes, in.neighborhood, o);
  });
  return verification_dict(r);
}

// Works like verify_poses with three more options and five more result keys. extract fills the
// verification part of o, and the repair part is read here.
py::object repair_poses(py::args args, py::kwargs kwargs) {
  const auto a = h::bind_args("repair_poses()", params(true), args, kwargs);
  pv::RepairOptions o;
  const Extracted e = extract(a, o);
  // Read before read_verify_inputs, so a wrong type in a repair option is reported ahead of
  // mismatched lengths or ids out of range.
  if (a.given(21)) o.min_obs = static_cast<std::size_t>(h::convert_arg(a, 21, h::to_u64));
  if (a.given(22)) o.inlier_floor = h::f64_arg(a, 22);
  // With the documented defaults, a camera at 0.40 before the attempt must reach 0.45, while one
  // at 0.02 must reach the floor of 0.10, since 0.07 lies below it.
  if (a.given(23)) o.inlier_margin = h::f64_arg(a, 23);
  const VerifyInputs in = read_verify_inputs(e.arrays);
  const pv::PoseRepair r = h::without_gil([&] {
    return pv::repair_poses(in.obs.cluster_indexes, in.obs.image_indexes, in.obs.positions_xy, *e.camera, in.points,
                            in.quaternions, in.translations, in.posed_indexes, in.neighborhood, o);
  });
  // The common keys go in first, so the repair keys follow them in the order the docstring
  // promises.
  py::dict out = verification_dict(r.verification);
  // The repaired poses come back as new arrays in the row order of posed_indexes, so row k still
  // belongs to the same camera.
  out["quaternions_wxyz"] = analysis::rows_to_array<double>(std::span<const std::array<double, 4>>(r.quaternions_wxyz));
  out["translations"] = analysis::rows_to_array<double>(std::span<const pv::Vec3>(r.translations));
  out["repaired"] = bool_array(r.repaired);
  out["inlier_before"] = f64_vector(r.inlier_before);
  out["inlier_after"] = f64_vector(r.inlier_after);
  return out;
}

}  // namespace

// The defaults in the docstring's signature are plain text. Those in force are the ones
// VerifyOptions is constructed with, so a change there has to be repeated here.
void register_pose_verification(py::module_& m) {
  h::def_function(
      m, "verify_poses", &verify_poses,
      h::doc({R"doc(verify_poses(cluster_indexes, image_indexes, positions_xy, camera, points, quaternions_wxyz, translations, posed_indexes, pair_i, pair_j, pair_count, pair_mean_magnitude, *, resect_min_obs=8, resect_accept_gate=0.30, max_neighbors=4, min_shared=50, min_pair_correspondences=30, min_h_inliers=20, min_rotation_measurements=2, rotation_threshold_deg=3.0, seed=0)
--

Checks every registered pose twice, by re-resection (screen A) and by neighbour rotations (screen B).

Screen A re-resects the camera from its own observations; screen B compares the rotations homographies
measure to its lowest-displacement registered neighbours with the rotations the poses imply.

Parameters: )doc", h::docs::kObservationColumns, R"doc(; )doc", h::docs::kVerifyArrays, R"doc(; )doc", h::docs::kVerifyOptions, R"doc(.
Returns: dict with keys, in order:
)doc", h::docs::kVerifyKeys, R"doc(
Row k describes the camera of posed_indexes[k].
Conventions: )doc", h::docs::kPoses, R"doc(; )doc", h::docs::kPixels, R"doc(.
Raises: )doc", h::docs::kUnusableCameraRaises, R"doc(; )doc", h::docs::kObservationRaises, R"doc(; )doc", h::docs::kVerifyRaises, R"doc(; )doc", h::docs::kArgRaises, R"doc(.)doc"}));
  // Its signature repeats the verification defaults and adds three for the repair, so a changed
  // default in VerifyOptions touches both docstrings and one in RepairOptions only this one.
  h::def_function(
      m, "repair_poses", &repair_poses,
      h::doc({R"doc(repair_poses(cluster_indexes, image_indexes, positions_xy, camera, points, quaternions_wxyz, translations, posed_indexes, pair_i, pair_j, pair_count, pair_mean_magnitude, *, resect_min_obs=8, resect_accept_gate=0.30, max_neighbors=4, min_shared=50, min_pair_correspondences=30, min_h_inliers=20, min_rotation_measurements=2, rotation_threshold_deg=3.0, seed=0, min_obs=12, inlier_floor=0.10, inlier_margin=0.05)
--

verify_poses, then each flagged camera restarted from its two nearest registered neighbours and refined.

The flagged cameras go in ascending image order; a repair stands when its inlier fraction reaches
max(inlier_floor, before + inlier_margin), and later repairs see it. The inputs are not changed.

Parameters: )doc", h::docs::kObservationColumns, R"doc(; )doc", h::docs::kVerifyArrays, R"doc(; )doc", h::docs::kVerifyOptions, R"doc(; min_obs (default 12): a camera with
fewer observations of valid points is not repaired; inlier_floor (default 0.10): the least inlier fraction a
repair must reach; inlier_margin (default 0.05): the gain over the fraction before that it must reach.
Returns: dict with keys, in order:
)doc", h::docs::kVerifyKeys, R"doc(
  "quaternions_wxyz": float64, (n_posed, 4) — the rotations after the repairs, the input where not repaired
  "translations": float64, (n_posed, 3) — the translations after the repairs
  "repaired": bool, (n_posed,) — a repair of the camera was accepted
  "inlier_before": float64, (n_posed,) — its inlier fraction before the attempt; NaN where none was made
  "inlier_after": float64, (n_posed,) — its inlier fraction after the attempt; NaN where none was made
The first five keys are the screens before the repairs, row k the camera of posed_indexes[k]; with no
registered poses the two pose arrays have shape (0, 0).
Conventions: )doc", h::docs::kPoses, R"doc(; )doc", h::docs::kPixels, R"doc(.
Raises: )doc", h::docs::kUnusableCameraRaises, R"doc(; )doc", h::docs::kObservationRaises, R"doc(; )doc", h::docs::kVerifyRaises, R"doc(; )doc", h::docs::kArgRaises, R"doc(.)doc"}));
}

}  // namespace orvane_py::geometry
