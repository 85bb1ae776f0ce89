/*
 * Moves a track between the cluster stage, where observations carry seeds with affine shapes, and
 * the track stage, where they share a position and a patch frame. Going down projects the frame
 * into each observation's image to get a shape. Going up triangulates the ins, frames a starting
 * patch from one in's shape and hands it to the track fit. Both build a new track and leave the
 * input alone, and a track already at the wanted stage comes back with an unchanged report. The
 * precondition check repeats the cheap refusals, so a caller can ask before it has any views.
 */
#include "orvane_core/bench/stage.hpp"

#include <cmath>

#include <fmt/format.h>

#include "orvane_core/patch/cloud/patch_cloud.hpp"
#include "orvane_core/reconstruction/data/affine_shape.hpp"
#include "orvane_core/reconstruction/edited/edited_reconstruction.hpp"

namespace orvane_core::bench {

// An unchanged report gives an empty string even if other fields are set. The fit is looked at
// before the reference, and each direction fills only its own one.
std::string StageReport::detail() const {
  if (!changed) return {};
  if (fit) return fmt::format(": {}", fit->to_string());
  if (reference) return fmt::format(", cut around observation {}", *reference);
  return {};
}

std::string StageError::message() const {
  switch (kind) {
    // Reads `fit` without a test, so an error of kind `Fit` must carry one; `of_fit` sets the two
    // together.
    case Kind::Fit: return fit->message();
    case Kind::NoFrame:
      return "the track carries no patch frame, so there is nothing to project into each observation's image; a "
             "point put on the bench from a sift_files reconstruction has none, so convert the reconstruction to "
             "embedded patches and put the point on the bench again";
    case Kind::NoPosition: return "the track carries no position, so its frame stands nowhere";
    case Kind::NoSeed: return "no observation carries a usable seed for the cluster to be cut around";
  }
  return {};
}

// Passing here does not promise success: the downgrade can still end in `NoSeed`, and the upgrade
// can still fail on views, triangulation or the fit.
std::optional<StageError> set_stage_preconditions(const EditableTrack& track, StageKind stage) {
  if (stage == track.stage_kind()) return std::nullopt;
  if (stage == StageKind::Track) {
    const std::size_t in = track.verdict_counts().first;
    if (in < 2) return StageError{StageError::Kind::Fit, FitError::too_few_in(in)};
    return std::nullopt;
  }
  // The pointer is non-null because the stage differs from the requested one and the request is
  // not for the track stage, so the track must be at it.
  const TrackStage& ts = *track.track_stage();
  if (!ts.frame) return StageError{StageError::Kind::NoFrame, std::nullopt};
  if (!ts.position) return StageError{StageError::Kind::NoPosition, std::nullopt};
  return std::nullopt;
}

std::expected<std::pair<EditableTrack, StageReport>, StageError> downgrade_to_cluster(
    const EditableTrack& track, const reconstruction::EditedReconstruction& edited) {
  const TrackStage* ts = track.track_stage();
  if (!ts) return std::pair{track, StageReport{StageKind::Cluster, StageKind::Cluster, false, {}, {}}};
  if (!ts->frame) return std::unexpected(StageError{StageError::Kind::NoFrame, std::nullopt});
  if (!ts->position) return std::unexpected(StageError{StageError::Kind::NoPosition, std::nullopt});
  const OrientedPatch& f = *ts->frame;
  const Vec3& p = *ts->position;
  // Homogeneous form: with w = 0 the position is read as a direction, so a point at infinity
  // projects by its bearing.
  const std::array<double, 4> xyzw{p[0], p[1], p[2], ts->at_infinity ? 0.0 : 1.0};
  // The patch's half-edges as world vectors, each axis scaled by its own half extent. Their
  // projection gives the two columns of the affine shape.
  const std::array<double, 3> u{f.u_axis[0] * f.half_extent[0], f.u_axis[1] * f.half_extent[0],
                                f.u_axis[2] * f.half_extent[0]};
  const std::array<double, 3> v{f.v_axis[0] * f.half_extent[1], f.v_axis[1] * f.half_extent[1],
                                f.v_axis[2] * f.half_extent[1]};
  const auto& table = edited.base().image_table;

  EditableTrack out;
  out.origin = track.origin;
  out.thresholds = track.thresholds;
  out.repaint_mark = track.repaint_mark;
  out.observations = track.observations;
  // Two running winners, one among the ins and one among all reseeded observations, so that a
  // track with no usable in still gets a reference.
  std::optional<std::size_t> best_in, best_any;
  double scale_in = 0.0, scale_any = 0.0;
  for (std::size_t i = 0; i < out.observations.size(); ++i) {
    Observation& o = out.observations[i];
    const auto site = o.site();
    // An observation with no site, no projected shape or a flat shape is skipped whole. It keeps
    // its old readings and cannot become the reference.
    if (!site) continue;
    const std::array<float, 2> kp{static_cast<float>((*site)[0]), static_cast<float>((*site)[1])};
    const auto a = reconstruction::patch_affine_shape(xyzw, u, v, table, o.image, kp);
    if (!a) continue;
    // Keypoint-frame units: the u column over 6, the v column over −6, so that v runs the other way.
    const Shape2 shape{{{(*a)[0] / kClusterRadius, (*a)[1] / -kClusterRadius},
                        {(*a)[2] / kClusterRadius, (*a)[3] / -kClusterRadius}}};
    const double det = shape[0][0] * shape[1][1] - shape[0][1] * shape[1][0];
    if (!std::isfinite(det) || det == 0.0) continue;
    // The seed uses the float-rounded site, the same point the shape was computed at, so that
    // position and shape agree.
    o.cluster = ClusterMeasurement::seed({static_cast<double>(kp[0]), static_cast<double>(kp[1])}, shape);
    o.track.reset();
    // The square root of the area factor is a linear size: a shape with diagonal 2 and −8 has
    // determinant −16 and scale 4. The absolute value is needed because the flipped v column can
    // make the determinant negative. The comparisons below are strict, so the earlier observation
    // wins a tie.
    const double scale = std::sqrt(std::abs(det));
    if (!best_any || scale > scale_any) {
      best_any = i;
      scale_any = scale;
    }
    if (o.verdict == Verdict::In && (!best_in || scale > scale_in)) {
      best_in = i;
      scale_in = scale;
    }
  }
  // Any usable in beats a larger out. With neither there is nothing to cut the cluster around, and
  // the downgrade is refused.
  const std::optional<std::size_t> reference = best_in ? best_in : best_any;
  if (!reference) return std::unexpected(StageError{StageError::Kind::NoSeed, std::nullopt});
  out.stage = ClusterStage{*reference, kClusterRadius, std::nullopt};
  return std::pair{std::move(out), StageReport{StageKind::Track, StageKind::Cluster, true, {}, reference}};
}

namespace {
StageError of_fit(FitError e) { return StageError{StageError::Kind::Fit, std::move(e)}; }

// None for a shape that is flat or not finite, so a caller can use one call both as the test and
// as the size to compare.
std::optional<double> usable_scale(const Shape2& a) {
  const double det = a[0][0] * a[1][1] - a[0][1] * a[1][0];
  if (!std::isfinite(det) || det == 0.0) return std::nullopt;
  return std::sqrt(std::abs(det));
}
}  // namespace

std::expected<std::pair<EditableTrack, StageReport>, StageError> upgrade_to_track(
    const EditableTrack& track, const reconstruction::EditedReconstruction& edited,
    std::span<const ProjectedImage> views, const FitOptions& options, const orvane_progress::Progress& progress) {
  const ClusterStage* cs = track.cluster_stage();
  if (!cs) return std::pair{track, StageReport{StageKind::Track, StageKind::Track, false, {}, {}}};
  // Everything that can be refused without geometry is checked first. Views are indexed by image
  // number, so there must be one per base image, and each in's image must lie within them before
  // the lookups below.
  const std::vector<std::size_t> in = track.in_observations();
  if (in.size() < 2) return std::unexpected(of_fit(FitError::too_few_in(in.size())));
  const std::size_t images = edited.base().image_count();
  if (views.size() < images) return std::unexpected(of_fit(FitError::view_count(views.size(), images)));
  for (std::size_t i : in)
    if (track.observations[i].image >= views.size())
      return std::unexpected(of_fit(FitError::no_view(track.observations[i].image)));
  // The cluster readings travel along into the fit and are dropped only after it succeeds. The
  // stage starts empty, since the starting patch is passed to the fit separately.
  EditableTrack lifted;
  lifted.observations = track.observations;
  lifted.origin = track.origin;
  lifted.thresholds = track.thresholds;
  lifted.repaint_mark = track.repaint_mark;
  lifted.stage = TrackStage{};
  const auto sigma = settle_noise(options.sigma_px, edited);
  if (!sigma) return std::unexpected(of_fit(sigma.error()));
  const auto tri = triangulate_in_seeds(track, views, *sigma);
  if (!tri) return std::unexpected(of_fit(tri.error()));
  const auto c = classify_track_rays(tri->rays, std::nullopt, edited.base_min_point_depth(),
                                     options.depth_likelihood_ratio_threshold);
  if (!c) return std::unexpected(of_fit(FitError::no_triangulation()));
  // The observation that frames the patch: the reference when it can, else the in with the largest shape.
  auto shape_of = [&](std::size_t i) -> std::optional<Shape2> {
    const Observation& o = track.observations[i];
    if (o.verdict != Verdict::In || !o.cluster) return std::nullopt;
    const Shape2& a = o.cluster->current_shape();
    if (!usable_scale(a)) return std::nullopt;
    return a;
  };
  std::optional<std::size_t> framer;
  // The index is tested against the size before use, and an out reference is passed over, because
  // `shape_of` accepts only ins.
  if (cs->reference < track.observations.size() && shape_of(cs->reference)) framer = cs->reference;
  if (!framer) {
    double best = 0.0;
    for (std::size_t i : in)
      if (const auto a = shape_of(i); a && (!framer || *usable_scale(*a) > best)) {
        framer = i;
        best = *usable_scale(*a);
      }
  }
  if (!framer) return std::unexpected(StageError{StageError::Kind::NoSeed, std::nullopt});
  const Observation& fo = track.observations[*framer];
  const ProjectedImage& fv = views[fo.image];
  const Vec3 x = c->position;
  // A direction has no distance, so depth 1 stands in at infinity. Otherwise it is the
  // straight-line distance from the framing camera's centre to the point.
  double depth = 1.0;
  if (!c->at_infinity) {
    const Vec3 centre = fv.cam_from_world.inverse_translation_origin();
    depth = std::hypot(x[0] - centre[0], x[1] - centre[1], x[2] - centre[2]);
  }
  const Shape2 a = *shape_of(*framer);
  const double r = cs->radius;
  // Undoes the division by the cluster radius: a diagonal entry of 10/6 at radius 6 becomes 10 px
  // again.
  const patch::cloud::AffineShape scaled{{{a[0][0] * r, a[0][1] * r}, {a[1][0] * r, a[1][1] * r}}};
  // A refined position is preferred; the seed position serves when there is none.
  const Vec2d at = fo.cluster->position ? *fo.cluster->position : fo.cluster->seed_position;
  const auto framed = OrientedPatch::from_affine_shape_at_depth(fv.camera, fv.cam_from_world, at, scaled, depth);
  if (!framed) return std::unexpected(StageError{StageError::Kind::NoSeed, std::nullopt});
  // The framed patch lends only its size and its v axis. Half extents 0.1 and 0.4 become a square
  // of 0.2, which keeps the area. Centre and normal come from the triangulated point and the ins'
  // viewing directions instead.
  const double s = std::sqrt(framed->half_extent[0] * framed->half_extent[1]);
  const Vec3 b = framed->v_axis;
  OrientedPatch start;
  if (c->at_infinity) {
    start = OrientedPatch::from_infinity_direction(x, b, {s, s});
  } else {
    std::vector<Vec3> centres;
    for (std::size_t i : in) centres.push_back(views[track.observations[i].image].cam_from_world.inverse_translation_origin());
    start = OrientedPatch::from_center_normal(x, patch::cloud::mean_viewing_normal(x, centres), b, {s, s});
  }
  auto fitted = fit_track(lifted, edited, views, start, options, progress);
  if (!fitted) return std::unexpected(of_fit(fitted.error()));
  // Outs are cleared too, so no observation leaves the upgrade with a cluster reading.
  for (Observation& o : fitted->first.observations) o.cluster.reset();
  StageReport report{StageKind::Cluster, StageKind::Track, true, std::move(fitted->second), std::nullopt};
  return std::pair{std::move(fitted->first), std::move(report)};
}

std::expected<std::pair<EditableTrack, StageReport>, StageError> set_stage(
    const EditableTrack& track, const reconstruction::EditedReconstruction& edited,
    std::span<const ProjectedImage> views, StageKind stage, const FitOptions& options,
    const orvane_progress::Progress& progress) {
  // Tested before either direction, so an unchanged stage needs no views. The downgrade uses
  // neither views, options nor progress.
  if (stage == track.stage_kind()) return std::pair{track, StageReport{stage, stage, false, {}, {}}};
  if (stage == StageKind::Track) return upgrade_to_track(track, edited, views, options, progress);
  return downgrade_to_cluster(track, edited);
}

}  // namespace orvane_core::bench
