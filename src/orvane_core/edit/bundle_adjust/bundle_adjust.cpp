/*
 * Runs a bundle adjustment over a whole reconstruction and returns an adjusted copy with a report,
 * or a typed error when the input or the solve does not allow one. The input is first packed into
 * flat arrays covering only images with finite poses and the cameras they use, so the solver works
 * in its own compact numbering. The solver is called twice, once for the residuals beforehand and
 * once with the requested schedule, and it moves the poses and points in those arrays in place.
 * The results are then mapped back through the same index tables, points left without a finite
 * position or residual are removed, and patch frames are rescaled to follow their points.
 */
#include "orvane_core/edit/bundle_adjust/bundle_adjust.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <variant>

#include "orvane_core/camera/camera_usable.hpp"
#include "orvane_core/reconstruction/triangulation/retriangulate/rescale_patch_frame.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/median.hpp"

namespace orvane_core::edit::bundle_adjust {

using orvane_core::reconstruction::inline_keypoints;
using orvane_core::reconstruction::kNoImage;
using orvane_core::reconstruction::bundle_adjust::mean_camera_centre;
using orvane_core::reconstruction::bundle_adjust::patch_frame_scale;
using orvane_core::reconstruction::PointConstraintColumns;
using orvane_core::reconstruction::ZuvoImage;

namespace gba = orvane_core::geometry::bundle_adjust;
using camera::intrinsics::CameraIntrinsics;
using camera::intrinsics::CameraModel;
using camera::intrinsics::CameraModelKind;
using Kind = BundleAdjustError::Kind;

// The meaning of `first` and `second` depends on the kind: a camera index for the per-camera
// refusals, two counts for ReleaseCount and Degenerate. Degenerate leaves the switch and is
// formatted after it, so every path returns a string.
std::string BundleAdjustError::message() const {
  switch (kind) {
    case Kind::NoPixels:
      return "the adjustment needs a pixel per observation, and this reconstruction's observations are .sift "
             "feature indexes with no inline keypoints";
    case Kind::ReleaseCount:
      return fmt::format(
          "the release list has {} entries and the reconstruction has {} camera(s); give one entry per camera, or "
          "none to hold them all",
          first, second);
    case Kind::FocalNotReleasable:
      return fmt::format(
          "the focal cannot be released on camera {}, a {}; the adjustment's focal column is exact for "
          "SIMPLE_PINHOLE, EQUIDISTANT_FISHEYE, SIMPLE_RADIAL_FISHEYE, ORVANE_FISHEYE and ORVANE_PINHOLE",
          first, model);
    case Kind::DistortionWithoutFocal:
      return fmt::format(
          "the lens distortion of camera {} is released only together with its focal length, because neither k1 "
          "nor the spline can change the scale at the centre of the image",
          first);
    case Kind::NoReleasableDistortion:
      return fmt::format(
          "camera {}, a {}, has no lens distortion the adjustment can release; it releases k1 on "
          "SIMPLE_RADIAL_FISHEYE and the spline on ORVANE_FISHEYE and ORVANE_PINHOLE",
          first, model);
    case Kind::NoPosedImage:
      return "no image of this reconstruction carries a pose";
    case Kind::NoObservation:
      return "no observation of this reconstruction falls in a posed image";
    case Kind::EmptySchedule:
      return "the schedule has no rounds to run";
    // These two kinds carry a full sentence produced by the check that refused, so it is passed on
    // as it stands.
    case Kind::Constraints:
    case Kind::UnusableCamera:
      return constraint;
    case Kind::Cancelled:
      return "the adjustment was asked to stop before it had an answer, so nothing was written back";
    case Kind::Degenerate:
      break;
  }
  return fmt::format(
      "the adjustment exited degenerate: of {} observations fewer than {} survived a trim, so nothing was solved",
      first, second);
}

// Returns how many values were finite together with their median. The values are copied first
// because the median routine works in place and the input span is read-only.
std::pair<std::size_t, double> median_finite(std::span<const double> values) {
  std::vector<double> finite;
  finite.reserve(values.size());
  for (double v : values)
    if (std::isfinite(v)) finite.push_back(v);
  return {finite.size(), orvane_core_base::numeric::median_in_place(finite)};
}

// Takes the median over finite residuals whose point is kept. With residuals {1, 5, NaN, 3},
// points {0, 1, 0, 0} and keep {true, false}, the 5 falls with its point and the NaN is skipped,
// leaving {1, 3}. Both `obs_point` and `keep` must use the same point numbering.
double median_residual(std::span<const double> residuals, std::span<const std::uint32_t> obs_point,
                       const std::vector<bool>& keep) {
  const std::size_t n = std::min(residuals.size(), obs_point.size());
  std::vector<double> kept;
  kept.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    ORVANE_CHECK(obs_point[k] < keep.size(), "an observation's point is inside the keep list");
    if (std::isfinite(residuals[k]) && keep[obs_point[k]]) kept.push_back(residuals[k]);
  }
  return orvane_core_base::numeric::median_in_place(kept);
}

namespace {

BundleAdjustError err(Kind kind, std::size_t first = 0, std::size_t second = 0, std::string model = {},
                      std::string constraint = {}) {
  return BundleAdjustError{kind, first, second, std::move(model), std::move(constraint)};
}

// This list has to agree with the models named in the FocalNotReleasable message.
bool focal_releasable(CameraModelKind k) {
  return k == CameraModelKind::SimplePinhole || k == CameraModelKind::EquidistantFisheye ||
         k == CameraModelKind::SimpleRadialFisheye || k == CameraModelKind::OrvaneFisheye ||
         k == CameraModelKind::OrvanePinhole;
}

// A spline model qualifies only with at least two coefficients and a finite, positive end of its
// range, so the answer can differ between two cameras of the same kind.
bool distortion_releasable(const CameraModel& m) {
  const auto spline_ok = [](const std::vector<double>& c, double end) {
    return c.size() >= 2 && std::isfinite(end) && end > 0.0;
  };
  if (m.kind() == CameraModelKind::SimpleRadialFisheye) return true;
  if (const auto* f = m.get_if<CameraModel::OrvaneFisheye>()) return spline_ok(f->coefficients, f->theta_max);
  if (const auto* p = m.get_if<CameraModel::OrvanePinhole>()) return spline_ok(p->coefficients, p->rho_max);
  return false;
}

// Returns nothing when the request is acceptable. The order decides which reason is reported:
// distortion without focal comes first, so a pinhole asked for distortion alone gets that message
// and not the one about having no distortion.
std::optional<BundleAdjustError> release_refusal(std::size_t camera, const CameraIntrinsics& cam,
                                                 const CameraRelease& rel) {
  // A fully held camera passes whatever its model, since none of the model limits below matter to
  // it.
  if (!rel.focal && !rel.distortion) return std::nullopt;
  const std::string model(cam.model.name());
  if (rel.distortion && !rel.focal) return BundleAdjustError{Kind::DistortionWithoutFocal, camera, 0, model, {}};
  if (!focal_releasable(cam.model.kind())) return BundleAdjustError{Kind::FocalNotReleasable, camera, 0, model, {}};
  if (rel.distortion && !distortion_releasable(cam.model))
    return BundleAdjustError{Kind::NoReleasableDistortion, camera, 0, model, {}};
  return std::nullopt;
}

// One non-finite component in the rotation or translation is enough to treat the image as having
// no pose, which keeps it and its observations out of the solve.
bool pose_finite(const ZuvoImage& im) {
  return std::ranges::all_of(im.quaternion_wxyz, [](double v) { return std::isfinite(v); }) &&
         std::ranges::all_of(im.translation_xyz, [](double v) { return std::isfinite(v); });
}

double distance(const std::array<double, 3>& a, const std::array<double, 3>& b) {
  return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
}

// The staged adjustment's inputs, gathered once.
struct Gathered {
  // Maps solver image indexes to table indexes, and `posed_of` is its inverse. With three images
  // of which the middle one has no pose, `posed` is {0, 2} and `posed_of` is {0, none, 1}.
  std::vector<std::uint32_t> posed;                      // image indexes, table order
  std::vector<std::optional<std::uint32_t>> posed_of;    // per image
  std::vector<std::uint32_t> used;                       // camera indexes, ascending
  // Stays at the starting values, because the solved cameras come back in the result; the report
  // reads its focal lengths before the solve from here.
  std::vector<CameraIntrinsics> cameras;                 // copies of the used cameras
  std::vector<CameraRelease> releases;                   // per used camera
  std::vector<std::uint32_t> image_camera;               // per posed image: its camera's slot in `used`
  // Poses are in `posed` order, while points keep the reconstruction's own numbering. The solve
  // overwrites these three arrays, so afterwards the starting values exist only in the input
  // reconstruction.
  std::vector<gba::RotQuaternion> quats;
  std::vector<gba::Vec3> translations;
  std::vector<gba::Vec3> points;
  std::vector<std::uint8_t> at_infinity;
  // `uv`, `obs_img` and `obs_pt` run in parallel, one entry per observation in a posed image, and
  // the solver's residual norms follow the same order.
  std::vector<gba::Pixel> uv;
  std::vector<std::uint32_t> obs_img, obs_pt;
  std::vector<bool> observed;                            // per point: a posed image observes it
  std::size_t observed_points = 0;
  std::optional<gba::PointConstraints> constraints;
};

// Translates the per-point constraint columns into the solver's form. An empty optional means the
// reconstruction has no such columns, which is different from the error returned when the solver
// rejects their contents.
std::expected<std::optional<gba::PointConstraints>, BundleAdjustError> constraints_of(const ZuvoReconstruction& r,
                                                                                      const Gathered& g) {
  const auto& cols = r.point_set.constraints;
  if (!cols) return std::optional<gba::PointConstraints>{};
  const std::size_t n = r.point_count();
  ORVANE_CHECK(cols->point_constraints.size() == n && cols->constraint_distances.size() == n &&
                   cols->constraint_reference_images.size() == n,
               "the constraint columns hold one row per point");
  // Remapping changes the reference image indexes, so it is done on a copy. It has to come before
  // the references are read below, because the solver is told there are only `posed.size()`
  // images.
  PointConstraintColumns c = *cols;
  c.remap_images(g.posed_of);
  // A plain bool array is used because `std::vector<bool>` packs its bits and cannot be viewed as
  // a span of bool.
  const auto held = std::make_unique<bool[]>(n);
  std::vector<double> dist(n);
  std::vector<std::optional<gba::DistanceReference>> refs(n);
  for (std::size_t p = 0; p < n; ++p) {
    held[p] = c.point_constraints[p] == gba::kPointHeld;
    // NaN marks a point without a distance constraint, so a stored distance counts only for points
    // flagged as ranged.
    dist[p] = c.point_constraints[p] == gba::kPointRanged ? c.constraint_distances[p]
                                                          : std::numeric_limits<double>::quiet_NaN();
    if (c.constraint_reference_images[p] != kNoImage) refs[p] = gba::DistanceReference{c.constraint_reference_images[p]};
  }
  auto built = gba::PointConstraints::from_arrays(std::span<const bool>(held.get(), n), std::span<const double>(dist),
                                                  refs, n, g.posed.size());
  if (!built) return std::unexpected(BundleAdjustError{Kind::Constraints, 0, 0, {}, built.error().message()});
  return std::move(*built);
}

}  // namespace

// Leaves `r` untouched and hands every failure back as an error value. Broken internal invariants,
// such as an index outside its table, go through ORVANE_CHECK instead.
std::expected<std::pair<ZuvoReconstruction, BundleAdjustReport>, BundleAdjustError> bundle_adjust(
    const ZuvoReconstruction& r, const BundleAdjustOptions& options, const orvane_progress::Progress& progress) {
  if (options.schedule.empty()) return std::unexpected(err(Kind::EmptySchedule));
  const auto& ps = r.point_set;
  const auto* keypoints = inline_keypoints(ps.observation_source);
  if (keypoints == nullptr) return std::unexpected(err(Kind::NoPixels));

  const auto& table = r.image_table;
  const std::size_t n_images = r.image_count(), n_points = r.point_count(), n_cameras = table.cameras.size();
  Gathered g;
  // Starting from "none" lets an image that is skipped below be recognised later, when its
  // observations and constraint references are looked up.
  g.posed_of.assign(n_images, std::nullopt);
  for (std::size_t i = 0; i < n_images; ++i) {
    if (!pose_finite(table.images[i])) continue;
    g.posed_of[i] = static_cast<std::uint32_t>(g.posed.size());
    g.posed.push_back(static_cast<std::uint32_t>(i));
  }
  if (g.posed.empty()) return std::unexpected(err(Kind::NoPosedImage));

  // Collects the cameras of posed images, then sorts and removes duplicates. Cameras {4, 1, 4}
  // give `used` {1, 4}, `slot[4]` = 1 and `image_camera` {1, 0, 1}.
  for (const std::uint32_t i : g.posed) {
    const auto cam = table.images[i].camera_index;
    ORVANE_CHECK(cam < n_cameras, "a posed image's camera is inside the camera table");
    g.used.push_back(cam);
  }
  std::ranges::sort(g.used);
  g.used.erase(std::unique(g.used.begin(), g.used.end()), g.used.end());
  // Cameras without a posed image keep slot 0, which is harmless because slots are looked up only
  // for cameras of posed images.
  std::vector<std::uint32_t> slot(n_cameras, 0);
  for (std::size_t k = 0; k < g.used.size(); ++k) {
    slot[g.used[k]] = static_cast<std::uint32_t>(k);
    g.cameras.push_back(table.cameras[g.used[k]]);
  }
  for (const std::uint32_t i : g.posed) g.image_camera.push_back(slot[table.images[i].camera_index]);

  // The release list is indexed by table camera, not by used camera, so its length is checked
  // against the full table before the loop below indexes it.
  if (!options.releases.empty() && options.releases.size() != n_cameras)
    return std::unexpected(err(Kind::ReleaseCount, options.releases.size(), n_cameras));
  // Only used cameras are examined, so an unusable camera or an impossible release on a camera
  // with no posed image does not stop the run.
  for (const std::uint32_t cam : g.used) {
    if (auto refusal = camera::usable::unusable_camera(cam, table.cameras[cam]))
      return std::unexpected(err(Kind::UnusableCamera, cam, 0, {}, std::move(*refusal)));
    const CameraRelease rel = options.releases.empty() ? CameraRelease{} : options.releases[cam];
    if (auto refusal = release_refusal(cam, table.cameras[cam], rel)) return std::unexpected(std::move(*refusal));
    g.releases.push_back(rel);
  }

  // The four weights add up to 1, with most of the progress range given to the solve.
  const auto parts = progress.split<4>({0.04f, 0.04f, 0.90f, 0.02f});
  {
    auto phase = parts[0].phase("gather arrays");
    for (const std::uint32_t i : g.posed) {
      const auto& q = table.images[i].quaternion_wxyz;
      g.quats.emplace_back(q[0], q[1], q[2], q[3]);
      g.translations.push_back(table.images[i].translation_xyz);
    }
    g.points.reserve(n_points);
    g.at_infinity.reserve(n_points);
    for (const auto& p : ps.points) {
      g.points.push_back({p.position_xyzw[0], p.position_xyzw[1], p.position_xyzw[2]});
      // A homogeneous w of exactly 0 marks a direction, whose xyz is not a position.
      g.at_infinity.push_back(p.position_xyzw[3] == 0.0 ? 1 : 0);
    }
    // Keypoints are stored as x, y pairs in observation order, so row 3 reads values 6 and 7.
    ORVANE_CHECK(keypoints->values.size() >= 2 * ps.observations.size(), "every observation has a keypoint row");
    g.observed.assign(n_points, false);
    for (std::size_t row = 0; row < ps.observations.size(); ++row) {
      const auto& o = ps.observations[row];
      ORVANE_CHECK(o.image_index < n_images && o.point_index < n_points,
                   "an observation's image and point are inside the reconstruction");
      const auto posed = g.posed_of[o.image_index];
      // Dropping these rows makes solver observation numbers differ from rows in
      // `ps.observations`; later code must go through `obs_pt` and not index the original table.
      if (!posed) continue;
      g.uv.push_back({keypoints->values[2 * row], keypoints->values[2 * row + 1]});
      g.obs_img.push_back(*posed);
      g.obs_pt.push_back(o.point_index);
      // Counts a point at its first posed observation only, so a point seen in five posed images
      // adds one.
      if (!g.observed[o.point_index]) {
        g.observed[o.point_index] = true;
        ++g.observed_points;
      }
    }
    if (g.uv.empty()) return std::unexpected(err(Kind::NoObservation));
    auto constraints = constraints_of(r, g);
    if (!constraints) return std::unexpected(std::move(constraints.error()));
    g.constraints = std::move(*constraints);
    phase.child().message(false, "{} images, {} points, {} observations", g.posed.size(), g.observed_points,
                          g.uv.size());
  }

  gba::BaCameras cams;
  cams.image_camera = g.image_camera;
  cams.cameras = g.cameras;
  // This span, like `at_inf` below, views storage inside `g`, which must not be resized until both
  // solver calls are done.
  cams.releases = std::span<const CameraRelease>(g.releases);
  const auto at_inf = std::optional<std::span<const std::uint8_t>>(g.at_infinity);

  gba::BundleAdjustOptions staged;
  staged.protected_loss_scale = 3.0;
  staged.max_iters = options.max_iters;
  staged.min_track = options.min_track;
  staged.min_obs = options.min_obs;

  std::vector<double> before;
  {
    auto phase = parts[1].phase("residuals before");
    // The solver takes poses and points by reference and updates them, so this pass gets copies
    // and the real solve still starts from the input values.
    auto q = g.quats;
    auto t = g.translations;
    auto x = g.points;
    // Crossing between finite and infinite is switched off for this pass. The schedule and the
    // `opt_` switches are assigned only after it, so here they have their defaults.
    staged.free_points_cross = false;
    const auto measured = gba::bundle_adjust(cams, q, t, x, g.uv, g.obs_img, g.obs_pt, at_inf, g.constraints,
                                             std::nullopt, staged, phase.child());
    before = measured.residual_norms;
    const auto [n, median] = median_finite(before);
    phase.child().message(false, "median {:.3f} px over {} observations", median, n);
  }

  std::vector<gba::BaSchedule> schedule;
  for (const auto& [trim, loss] : options.schedule) schedule.push_back({trim, loss});
  gba::BundleAdjustment solved;
  {
    auto phase = parts[2].phase("solve");
    staged.free_points_cross = options.free_points_cross;
    // These switches cover the whole run; the choice for individual cameras travels in
    // `cams.releases`.
    staged.opt_f = staged.opt_k1 = staged.opt_bspline = true;
    staged.schedule = schedule;
    // From here on `g.quats`, `g.translations` and `g.points` hold the solved values, while solved
    // cameras are read from `solved.cameras`.
    solved = gba::bundle_adjust(cams, g.quats, g.translations, g.points, g.uv, g.obs_img, g.obs_pt, at_inf,
                                g.constraints, std::nullopt, staged, phase.child());
    const auto [n, median] = median_finite(solved.residual_norms);
    phase.child().message(false, "median {:.3f} px over {} observations", median, n);
  }
  // Tested before the residuals are judged, so that a stopped run is reported as cancelled and not
  // as degenerate. It also catches a stop requested during the first pass.
  if (progress.is_cancelled()) return std::unexpected(err(Kind::Cancelled));
  // A single finite residual is enough to go on; points that have none are removed one by one
  // further down.
  if (std::ranges::none_of(solved.residual_norms, [](double v) { return std::isfinite(v); }))
    return std::unexpected(err(Kind::Degenerate, g.uv.size(), options.min_obs));

  auto phase = parts[3].phase("write back");
  // Images without a pose, unused cameras and unobserved points are not written to below, so they
  // keep what the clone holds.
  ZuvoReconstruction out = r.clone_for_edit();
  for (std::size_t k = 0; k < g.posed.size(); ++k) {
    auto& im = out.image_table.images[g.posed[k]];
    im.quaternion_wxyz = g.quats[k].to_wxyz_array();
    im.translation_xyz = g.translations[k];
  }
  ORVANE_CHECK(solved.cameras.size() == g.used.size(), "one solved camera per used camera");
  for (std::size_t k = 0; k < g.used.size(); ++k) out.image_table.cameras[g.used[k]] = solved.cameras[k];

  BundleAdjustReport report;
  report.images = g.posed.size();
  // Counts what went into the solve, so points deleted later and observations that end without a
  // finite residual are still included.
  report.points = g.observed_points;
  report.observations = g.uv.size();
  report.free_point_decision = solved.free_point_decision;
  {
    const std::vector<std::size_t> used(g.used.begin(), g.used.end());
    // Runs on `out` once its cameras are replaced and before any point is filtered away.
    const auto outermost = outermost_keypoint::outermost_keypoints(out, used, false);
    std::vector<std::size_t> images_of(g.used.size(), 0);
    for (const auto c : g.image_camera) ++images_of[c];
    for (std::size_t k = 0; k < g.used.size(); ++k) {
      CameraAdjustment a;
      a.camera = g.used[k];
      a.images = images_of[k];
      a.focal_before = g.cameras[k].model.first_parameter();
      a.focal_after = solved.cameras[k].model.first_parameter();
      a.focal_released = g.releases[k].focal;
      a.distortion_released = g.releases[k].distortion;
      // Entries are matched by camera index as well as position, so a missing or shifted entry
      // leaves the field at its default instead of taking another camera's value.
      if (k < outermost.size() && outermost[k].camera == g.used[k]) a.outermost_observed = outermost[k].observed;
      report.cameras.push_back(std::move(a));
    }
  }

  // Accumulates what the per-point root mean square needs. Residuals 3, 4 and NaN give a sum of 25
  // over 2 finite values, hence an error of about 3.54.
  std::vector<double> sum_sq(n_points, 0.0);
  std::vector<std::uint32_t> finite(n_points, 0);
  ORVANE_CHECK(solved.residual_norms.size() == g.obs_pt.size(), "one residual norm per observation");
  for (std::size_t k = 0; k < g.obs_pt.size(); ++k) {
    const double v = solved.residual_norms[k];
    if (!std::isfinite(v)) continue;
    sum_sq[g.obs_pt[k]] += v * v;
    ++finite[g.obs_pt[k]];
  }
  // The two centres come from the old and the new poses, so each point distance is measured
  // against the camera group it belongs to. The second needs the solved poses already written to
  // `out`.
  const auto mean_in = mean_camera_centre(r);
  const auto mean_out = mean_camera_centre(out);
  // Starts as all true because unobserved points skip the loop body and must survive with their
  // old position and error.
  std::vector<bool> keep(n_points, true);
  auto& points = out.point_set.points;
  for (std::size_t p = 0; p < n_points; ++p) {
    if (!g.observed[p]) continue;
    const auto& x = g.points[p];
    // Requiring at least one finite residual also rules out a division by zero in the error below.
    // Deleted indexes are recorded in the input's numbering.
    if (!std::isfinite(x[0]) || !std::isfinite(x[1]) || !std::isfinite(x[2]) || finite[p] == 0) {
      keep[p] = false;
      report.deleted.push_back(static_cast<std::uint32_t>(p));
      continue;
    }
    // The solver's flag decides, not the input's w, so a point may change between position and
    // direction. A flag list too short for this point counts as finite.
    const bool direction = p < solved.point_at_infinity.size() && solved.point_at_infinity[p] != 0;
    // Refers to the input and not to `out`, so the old position is still readable after the next
    // line overwrites the new one.
    const auto& old = ps.points[p].position_xyzw;
    points[p].position_xyzw = {x[0], x[1], x[2], direction ? 0.0 : 1.0};
    points[p].error = static_cast<float>(std::sqrt(sum_sq[p] / static_cast<double>(finite[p])));
    // A direction has no distance, so an absent value stands for it here and for the new point
    // below.
    const std::optional<double> old_distance =
        old[3] != 0.0 ? std::optional<double>(distance({old[0], old[1], old[2]}, mean_in)) : std::nullopt;
    const auto scale = patch_frame_scale(mean_out, old_distance,
                                         direction ? std::nullopt : std::optional<std::array<double, 3>>(x));
    // Without a scale the half-vectors stay as they were; the position and error are already
    // updated by then.
    if (!scale) continue;
    for (auto* half : {&out.point_set.patch_u_halfvec_xyz, &out.point_set.patch_v_halfvec_xyz}) {
      if (!*half) continue;
      ORVANE_CHECK(3 * p + 2 < (*half)->values.size(), "the point's row is inside the half-vector column");
      // One factor for both half-vectors changes the patch size but not its orientation or
      // proportions. Point 2 owns values 6 to 8.
      for (int c = 0; c < 3; ++c) (*half)->values[3 * p + c] *= *scale;
    }
  }
  report.points_deleted = report.deleted.size();
  // Filtering waits until the loop is over because it renumbers the points, while `g`, `keep` and
  // the half-vector rows are indexed by the old numbers.
  if (!report.deleted.empty()) out = out.filter_points_by_mask(keep);
  // Must follow the filtering so that the derived fields describe the points that remain.
  out.rebuild_derived_fields();
  // Both medians use the solver's observation list and the old numbering, so filtering `out` does
  // not disturb them. Sharing `keep` stops deleted points from making the result look better; each
  // side still skips its own non-finite residuals, so the counts behind them can differ.
  report.median_residual_before = median_residual(before, g.obs_pt, keep);
  report.median_residual_after = median_residual(solved.residual_norms, g.obs_pt, keep);
  return std::pair{std::move(out), std::move(report)};
}

}  // namespace orvane_core::edit::bundle_adjust
