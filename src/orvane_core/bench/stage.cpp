#include "orvane_core/bench/stage.hpp"

#include <cmath>

#include <fmt/format.h>

#include "orvane_core/reconstruction/data/affine_shape.hpp"
#include "orvane_core/reconstruction/edited/edited_reconstruction.hpp"

namespace orvane_core::bench {

std::string StageReport::detail() const {
  if (!changed) return {};
  if (fit_text) return fmt::format(": {}", *fit_text);
  if (reference) return fmt::format(", cut around observation {}", *reference);
  return {};
}

std::string StageError::message() const {
  switch (kind) {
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

std::optional<StageError> set_stage_preconditions(const EditableTrack& track, StageKind stage) {
  if (stage == track.stage_kind()) return std::nullopt;
  if (stage == StageKind::Track) {
    const std::size_t in = track.verdict_counts().first;
    if (in < 2) return StageError{StageError::Kind::Fit, FitError::too_few_in(in)};
    return std::nullopt;
  }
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
  const std::array<double, 4> xyzw{p[0], p[1], p[2], ts->at_infinity ? 0.0 : 1.0};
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
  std::optional<std::size_t> best_in, best_any;
  double scale_in = 0.0, scale_any = 0.0;
  for (std::size_t i = 0; i < out.observations.size(); ++i) {
    Observation& o = out.observations[i];
    const auto site = o.site();
    if (!site) continue;
    const std::array<float, 2> kp{static_cast<float>((*site)[0]), static_cast<float>((*site)[1])};
    const auto a = reconstruction::patch_affine_shape(xyzw, u, v, table, o.image, kp);
    if (!a) continue;
    // Keypoint-frame units: the u column over 6, the v column over −6, so that v runs the other way.
    const Shape2 shape{{{(*a)[0] / kClusterRadius, (*a)[1] / -kClusterRadius},
                        {(*a)[2] / kClusterRadius, (*a)[3] / -kClusterRadius}}};
    const double det = shape[0][0] * shape[1][1] - shape[0][1] * shape[1][0];
    if (!std::isfinite(det) || det == 0.0) continue;
    o.cluster = ClusterMeasurement::seed({static_cast<double>(kp[0]), static_cast<double>(kp[1])}, shape);
    o.track.reset();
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
  const std::optional<std::size_t> reference = best_in ? best_in : best_any;
  if (!reference) return std::unexpected(StageError{StageError::Kind::NoSeed, std::nullopt});
  out.stage = ClusterStage{*reference, kClusterRadius, std::nullopt};
  return std::pair{std::move(out), StageReport{StageKind::Track, StageKind::Cluster, true, {}, reference}};
}

}  // namespace orvane_core::bench
