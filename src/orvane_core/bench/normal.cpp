/*
 * Works out which way a track's patch faces and hands back a copy of the track turned that way,
 * with a report. fit_normal gets the direction from a photometric refinement over the images,
 * while finite_difference_normal fits small pieces of the patch and takes the direction from where
 * they land. Both check the view count and normal_preconditions first, since the code after that
 * dereferences the track stage and its frame unchecked, and both finish in turn_and_read. Failures
 * travel as NormalError values; a piece that fails to fit is merely left out, but a cancellation
 * ends the whole call.
 */
#include "orvane_core/bench/normal.hpp"

#include <cmath>
#include <limits>
#include <set>

#include <Eigen/Dense>
#include <fmt/format.h>

#include "orvane_core/bench/placement.hpp"
#include "orvane_core/patch/normal_refine/refine_patch_normal.hpp"
#include "orvane_core/reconstruction/edited/edited_reconstruction.hpp"
#include "orvane_core_base/numeric/eigen_instances.hpp"

namespace orvane_core::bench::normal {

namespace {

using orvane_core_base::geometry::vec_ops::operator+;
using orvane_core_base::geometry::vec_ops::operator-;
using orvane_core_base::geometry::vec_ops::operator*;
using orvane_core_base::geometry::cross;
using orvane_core_base::geometry::dot;
using orvane_core_base::geometry::norm;

// Below this the points lie along a line rather than spanning a plane; also the shortest cross product of
// two unit lines that still decides a normal.
constexpr double kThinness = 0.17;

Vec3 scaled(const Vec3& a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }
// The length is a divisor, so the vector must not be zero; finite_difference_normal tests its
// cross product against kThinness before calling this.
Vec3 unit(const Vec3& a) { return scaled(a, 1.0 / norm(a)); }
// The order u × v decides which of the two opposite directions counts as the front.
Vec3 current_normal(const OrientedPatch& frame) { return unit(cross(frame.u_axis, frame.v_axis)); }

// Lifts a cancelled reading to the outer Cancelled kind, so callers find a cancellation in one
// place whichever step met it. Other reading errors are kept whole inside the result.
NormalError reading_error(const EvaluateError& e) {
  if (e.kind == EvaluateError::Kind::Cancelled) return NormalError::of(NormalError::Kind::Cancelled);
  NormalError out = NormalError::of(NormalError::Kind::Reading);
  out.reading = e;
  return out;
}

// Extra views are accepted; only a shortfall is refused, because views are looked up by an
// observation's image index.
std::optional<NormalError> view_count(const reconstruction::EditedReconstruction& edited,
                                      std::span<const ProjectedImage> views) {
  const std::size_t images = edited.base().image_count();
  if (views.size() < images) return reading_error(EvaluateError{EvaluateError::Kind::ViewCount, views.size(), images});
  return std::nullopt;
}

}  // namespace

std::expected<void, NormalError> FiniteDifferenceOptions::check() const {
  if (pieces < 2 || pieces > 8) return std::unexpected(NormalError::of(NormalError::Kind::PieceCount, pieces));
  // Written as a negated range test so that NaN, for which both comparisons are false, is refused
  // too.
  if (!(overlap >= 0.0 && overlap <= 0.9)) {
    NormalError e = NormalError::of(NormalError::Kind::Overlap);
    e.value = overlap;
    return std::unexpected(e);
  }
  return {};
}

// Pieces laid end to end, each sharing a fraction of its side with the next, must cover 2s, which
// gives the side. With s = 1, three pieces and overlap 0.5, the side is 2 / (3 − 2·0.5) = 1, the
// stride 0.5 and the centres −0.5, 0 and 0.5, so the last piece ends at 1. For the ranges check()
// accepts, the divisor stays positive.
PieceLayout piece_layout(double s, std::size_t pieces, double overlap) {
  PieceLayout out;
  const double r = static_cast<double>(pieces);
  out.side = 2.0 * s / (r - (r - 1.0) * overlap);
  out.stride = (1.0 - overlap) * out.side;
  for (std::size_t k = 0; k < pieces; ++k) out.centers.push_back(-s + out.side / 2.0 + static_cast<double>(k) * out.stride);
  return out;
}

std::optional<Spread> spread_of(std::span<const Vec3> points) {
  if (points.size() < 2) return std::nullopt;
  Eigen::Vector3d mean = Eigen::Vector3d::Zero();
  for (const Vec3& p : points) {
    // One NaN or infinite coordinate would spoil the mean and the whole covariance, so it voids
    // the result.
    for (double c : p)
      if (!std::isfinite(c)) return std::nullopt;
    mean += Eigen::Vector3d(p[0], p[1], p[2]);
  }
  mean /= static_cast<double>(points.size());
  Eigen::Matrix3d cov = Eigen::Matrix3d::Zero();
  for (const Vec3& p : points) {
    const Eigen::Vector3d d = Eigen::Vector3d(p[0], p[1], p[2]) - mean;
    cov += d * d.transpose();
  }
  // Dividing by the count makes each eigenvalue a mean squared distance along its axis: points at
  // 0 and 2 on a line give 1. The square root of the smallest is therefore the rms distance from
  // the best plane.
  cov /= static_cast<double>(points.size());
  const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(cov);
  if (solver.info() != Eigen::Success) return std::nullopt;
  Spread out;
  // Eigen returns the eigenvalues of a self-adjoint matrix in increasing order, so vectors[0] is
  // the direction of least spread, a plane's normal, and vectors[2] the long axis. The sign of
  // each vector is arbitrary.
  for (int i = 0; i < 3; ++i) {
    out.values[i] = solver.eigenvalues()(i);
    const Eigen::Vector3d e = solver.eigenvectors().col(i).normalized();
    out.vectors[i] = {e(0), e(1), e(2)};
  }
  return out;
}

// The axis must be unit length for the subtraction to remove the whole component. Normal (0, 0, 1)
// and axis (0.6, 0, 0.8) leave (−0.48, 0, 0.36) of length 0.6, which becomes (−0.8, 0, 0.6).
Vec3 perpendicular_part(const Vec3& normal, const Vec3& axis) {
  const Vec3 rest = normal - scaled(axis, dot(normal, axis));
  const double length = norm(rest);
  // When the normal runs almost along the axis the remainder is mostly rounding error, and
  // dividing by its length would give a meaningless direction.
  return length > 1e-9 ? scaled(rest, 1.0 / length) : normal;
}

std::string NormalReport::to_string() const {
  std::string out;
  if (const auto* p = std::get_if<method::Photometric>(&method)) {
    out = fmt::format("ZNCC {:.3f} ⏵ {:.3f} over {} views", p->before, p->after, p->valid_views);
  } else if (const auto* f = std::get_if<method::FiniteDifference>(&method)) {
    out = fmt::format("{} pieces along each axis, {} fitted along u and {} along v", f->pieces, f->fitted_u,
                      f->fitted_v);
    if (!f->both_axes) out += ", one axis fixed";
  } else if (const auto* g = std::get_if<method::GridPlane>(&method)) {
    out = fmt::format("{}x{} pieces, {} of {} fitted", g->pieces, g->pieces, g->fitted, g->pieces * g->pieces);
    // Without a plane the rms is NaN, so the text names the fallback instead of printing it.
    out += g->plane ? fmt::format(", rms {:.3f} half-lengths off their plane", g->rms) : std::string(", one axis fixed");
  }
  out += fmt::format(", turned {:.1f}°", turned);
  if (stopped) out += fmt::format(" (stopped by image {})", *stopped);
  return out + ", " + evaluate.to_string();
}

// What first and second count depends on the kind, so each case reads them in its own way; a new
// kind must fill them to match its text here.
std::string NormalError::message() const {
  switch (kind) {
    case Kind::ClusterStage:
      return "the track is at the cluster stage, which has no patch to turn; upgrade it to the track stage first";
    case Kind::NoFrame:
      return "the track carries no patch to turn";
    case Kind::AtInfinity:
      return "the track is at infinity, where the patch faces along its own bearing";
    case Kind::TooFewIn:
      return fmt::format("{} observations are in, and a normal needs two or more", first);
    case Kind::PieceCount:
      return fmt::format("{} pieces per axis were asked for, and the patch is cut into {} to {} per axis", first, 2, 8);
    case Kind::Overlap:
      // The overlap is held as a fraction and shown as a percentage, so 0.95 reads as 95%.
      return fmt::format("an overlap of {:.0f}% was asked for, and it runs from 0% to {:.0f}%", value * 100.0, 90.0);
    case Kind::NoScore:
      return fmt::format("the photographs scored no normal: {} views were valid at the patch", first);
    case Kind::NoLine:
      return fmt::format("{} pieces fitted along u and {} along v, and a line needs two along one axis", first, second);
    case Kind::NoPlane:
      return fmt::format("{} of the grid's {} pieces fitted, and a plane needs more", first, second);
    case Kind::Tilt:
      return tilt ? tilt->message() : std::string("the tilt was refused");
    case Kind::Reading:
      return reading ? reading->message() : std::string("the reading was refused");
    case Kind::Cancelled:
      return "the step was cancelled";
  }
  return {};
}

// The order matters: the frame can be looked at only once the stage is known to exist, and its w
// only once the frame does. The count of in observations comes last, so a patch that cannot be
// turned is reported as such even when it also has too few.
std::optional<NormalError> normal_preconditions(const EditableTrack& track) {
  const TrackStage* ts = track.track_stage();
  if (!ts) return NormalError::of(NormalError::Kind::ClusterStage);
  if (!ts->frame) return NormalError::of(NormalError::Kind::NoFrame);
  if (ts->at_infinity || ts->frame->w == 0.0) return NormalError::of(NormalError::Kind::AtInfinity);
  const std::size_t in = track.verdict_counts().first;
  if (in < 2) return NormalError::of(NormalError::Kind::TooFewIn, in);
  return std::nullopt;
}

NormalResult turn_and_read(const EditableTrack& track, const reconstruction::EditedReconstruction& edited,
                           std::span<const ProjectedImage> views, const Vec3& normal, const MethodNumbers& numbers,
                           const TrackFitOptions& options, const FitKernels& kernels,
                           const orvane_progress::Progress& progress) {
  if (!progress.check_cancel()) return std::unexpected(NormalError::of(NormalError::Kind::Cancelled));
  auto tilted = tilt_patch(track, edited, normal);
  if (!tilted) {
    // The tilt's own refusal at infinity is reported under the same kind as in
    // normal_preconditions; other tilt errors are carried inside the Tilt kind.
    if (tilted.error().kind == TrackEditError::Kind::AtInfinity)
      return std::unexpected(NormalError::of(NormalError::Kind::AtInfinity));
    NormalError e = NormalError::of(NormalError::Kind::Tilt);
    e.tilt = tilted.error();
    return std::unexpected(e);
  }
  // Reads the tilted copy, not the track passed in, so the report and observations belong to the
  // new facing.
  auto read = evaluate_track_stage(tilted->first, edited, views, options.reading, kernels.localize, progress);
  if (!read) return std::unexpected(reading_error(read.error()));
  EditableTrack out = std::move(read->first);
  TrackStage& ts = *out.track_stage();
  std::optional<FusedBitmap> fused;
  if (kernels.fuse && ts.frame) fused = kernels.fuse(out.observations, views, *ts.frame, out.in_observations());
  // The bitmap is replaced even when nothing was fused, since one made for the old facing would no
  // longer match the patch. The colour is overwritten only by a successful fusion.
  ts.bitmap = fused ? std::optional<PatchBitmap>(fused->bitmap) : std::nullopt;
  if (fused) ts.color = fused->color;
  NormalReport report;
  report.method = numbers;
  report.turned = tilted->second.degrees;
  if (tilted->second.stopped) report.stopped = tilted->second.stopped->image;
  report.evaluate = std::move(read->second);
  return std::pair{std::move(out), std::move(report)};
}

NormalResult fit_normal(const EditableTrack& track, const reconstruction::EditedReconstruction& edited,
                        std::span<const ProjectedImage> views, const NormalOptions& options,
                        const FitKernels& kernels, const orvane_progress::Progress& progress) {
  if (auto e = view_count(edited, views)) return std::unexpected(*e);
  if (auto e = normal_preconditions(track)) return std::unexpected(*e);
  const OrientedPatch& frame = *track.track_stage()->frame;
  OrientedPatch square = frame;
  // The geometric mean keeps the area: half extents 0.4 and 0.1 become a square of half extent
  // 0.2.
  const double s = std::sqrt(frame.half_extent[0] * frame.half_extent[1]);
  square.half_extent = {s, s};

  std::vector<ProjectedImage> used;
  std::vector<std::optional<Vec2d>> seeds;
  std::set<std::uint32_t> taken;
  for (const std::size_t i : track.in_observations()) {
    const Observation& o = track.observations[i];
    // The first in observation of an image wins and later ones are skipped, so no photograph is
    // used twice. The range test comes first, which keeps views[o.image] below within bounds.
    if (o.image >= views.size() || !taken.insert(o.image).second) continue;
    used.push_back(views[o.image]);
    // Pushed together with used, so seeds[k] belongs to used[k]; skipping an observation must skip
    // both.
    seeds.push_back(o.site());
  }
  if (!progress.check_cancel()) return std::unexpected(NormalError::of(NormalError::Kind::Cancelled));
  patch::normal_refine::NormalRefineResult refined;
  {
    auto phase = progress.phase("normal");
    refined = patch::normal_refine::refine_patch_normal(square, used, options.resolution, options.refine,
                                                        std::span<const std::optional<Vec2d>>(seeds));
    phase.note("{} views", used.size());
  }
  // A score that is not finite means no normal could be rated, so the refined axes are not used.
  if (!std::isfinite(refined.photoconsistency))
    return std::unexpected(NormalError::of(NormalError::Kind::NoScore, refined.valid_view_count));
  const Vec3 estimate = unit(cross(refined.patch.u_axis, refined.patch.v_axis));
  return turn_and_read(track, edited, views, estimate,
                       method::Photometric{refined.init_photoconsistency, refined.photoconsistency,
                                           refined.valid_view_count},
                       options.fit_options, kernels, progress);
}

namespace {

// Fits the track's patch cut down to one piece at (a, b) in its own axes.
struct Pieces {
  // Holds references to the caller's arguments, so it must not outlive the call that builds it;
  // half is half the side of one piece.
  const EditableTrack& track;
  const reconstruction::EditedReconstruction& edited;
  std::span<const ProjectedImage> views;
  const FiniteDifferenceOptions& options;
  const FitKernels& kernels;
  const orvane_progress::Progress& progress;
  double half;

  // Has three outcomes: an error stops the caller's loop, an empty optional means this piece gave
  // no usable point, and a value is where it landed. Each call starts again from the unchanged
  // track, so one piece's fit does not feed into the next.
  std::expected<std::optional<Vec3>, NormalError> fit(double a, double b) const {
    if (!progress.check_cancel()) return std::unexpected(NormalError::of(NormalError::Kind::Cancelled));
    auto resized = resize_patch(track, edited, half, std::nullopt);
    if (!resized) return std::optional<Vec3>{};
    auto moved = translate_patch(resized->first, edited, Vec3{a, b, 0.0});
    if (!moved) return std::optional<Vec3>{};
    const TrackStage* ts = moved->first.track_stage();
    auto fitted = fit_track(moved->first, edited, views, *ts->frame, options.fit_options, kernels, progress);
    if (!fitted) {
      // Cancellation must not pass for a piece that failed to fit, or the loop would go on to the
      // next piece.
      if (fitted.error().kind == FitError::Kind::Cancelled)
        return std::unexpected(NormalError::of(NormalError::Kind::Cancelled));
      return std::optional<Vec3>{};
    }
    const TrackStage* out = fitted->first.track_stage();
    // A piece that ended at infinity or without a position has no point to add to a line or plane.
    if (!out || out->at_infinity || !out->position) return std::optional<Vec3>{};
    for (double c : *out->position)
      if (!std::isfinite(c)) return std::optional<Vec3>{};
    return std::optional<Vec3>{*out->position};
  }
};

// The long axis of the points, when they spread along one.
std::optional<Vec3> line_of(std::span<const Vec3> points) {
  const auto spread = spread_of(points);
  // Points that all coincide have zero spread and so no direction; two distinct points are enough.
  if (!spread || !(spread->values[2] > 0.0)) return std::nullopt;
  return spread->vectors[2];
}

}  // namespace

NormalResult finite_difference_normal(const EditableTrack& track, const reconstruction::EditedReconstruction& edited,
                                      std::span<const ProjectedImage> views, const FiniteDifferenceOptions& options,
                                      const FitKernels& kernels, const orvane_progress::Progress& progress) {
  if (auto e = view_count(edited, views)) return std::unexpected(*e);
  if (auto e = normal_preconditions(track)) return std::unexpected(*e);
  if (auto c = options.check(); !c) return std::unexpected(c.error());
  const OrientedPatch& frame = *track.track_stage()->frame;
  const Vec3 current = current_normal(frame);
  const double s = std::sqrt(frame.half_extent[0] * frame.half_extent[1]);
  const PieceLayout layout = piece_layout(s, options.pieces, options.overlap);
  const Pieces pieces{track, edited, views, options, kernels, progress, layout.side / 2.0};
  const std::size_t r = options.pieces;

  Vec3 estimate = current;
  MethodNumbers numbers;
  if (options.grid_plane) {
    std::vector<Vec3> landed;
    for (const double b : layout.centers) {
      for (const double a : layout.centers) {
        auto p = pieces.fit(a, b);
        if (!p) return std::unexpected(p.error());
        if (*p) landed.push_back(**p);
      }
    }
    const auto spread = spread_of(landed);
    // Fewer than two landed pieces, or pieces all in one spot, give not even a line to fall back
    // on.
    if (!spread || !(spread->values[2] > 0.0))
      return std::unexpected(NormalError::of(NormalError::Kind::NoPlane, landed.size(), r * r));
    // The ratio of the standard deviations along the two widest directions. Variances of 1 and
    // 0.04 give 0.2, which counts as a plane; 1 and 0.01 give 0.1, which counts as a line. The
    // clamp keeps a slightly negative eigenvalue from rounding out of the square root.
    const double thinness = std::sqrt(std::max(spread->values[1] / spread->values[2], 0.0));
    method::GridPlane g{r, landed.size(), false, std::numeric_limits<double>::quiet_NaN()};
    if (thinness >= kThinness) {
      estimate = spread->vectors[0];
      g.plane = true;
      // Divided by s, so the figure does not depend on the patch's size: an rms distance of 0.02
      // on a half extent of 0.2 reads 0.1.
      g.rms = s * s > 0.0 ? std::sqrt(std::max(spread->values[0], 0.0)) / s : std::numeric_limits<double>::quiet_NaN();
    } else {
      // The pieces fix one direction only, so the normal is made perpendicular to it and otherwise
      // stays as near the current one as it can.
      estimate = perpendicular_part(current, spread->vectors[2]);
    }
    numbers = g;
  } else {
    // Pieces along the two centre lines instead of the full grid: with three per axis, six fits
    // rather than nine.
    std::vector<Vec3> along_u, along_v;
    for (const double a : layout.centers) {
      auto p = pieces.fit(a, 0.0);
      if (!p) return std::unexpected(p.error());
      if (*p) along_u.push_back(**p);
    }
    for (const double b : layout.centers) {
      auto p = pieces.fit(0.0, b);
      if (!p) return std::unexpected(p.error());
      if (*p) along_v.push_back(**p);
    }
    const auto u_line = line_of(along_u);
    const auto v_line = line_of(along_v);
    method::FiniteDifference f{r, along_u.size(), along_v.size(), false};
    if (!u_line && !v_line)
      return std::unexpected(NormalError::of(NormalError::Kind::NoLine, along_u.size(), along_v.size()));
    const Vec3 n = u_line && v_line ? cross(*u_line, *v_line) : Vec3{0.0, 0.0, 0.0};
    // For unit lines the cross product's length is the sine of the angle between them, so 0.17
    // asks for roughly 10° or more. Closer to parallel, the product's direction would be mostly
    // noise.
    if (u_line && v_line && norm(n) >= kThinness) {
      estimate = unit(n);
      f.both_axes = true;
    } else {
      // At least one line exists here, since having neither has already returned. When both exist
      // but are nearly parallel, the u line is used.
      estimate = perpendicular_part(current, u_line ? *u_line : *v_line);
    }
    numbers = f;
  }
  // Eigenvector signs are arbitrary, so the estimate may point out of the back; flipping it to the
  // current normal's side keeps the patch from being turned over.
  if (dot(estimate, current) < 0.0) estimate = -estimate;
  return turn_and_read(track, edited, views, estimate, numbers, options.fit_options, kernels, progress);
}

}  // namespace orvane_core::bench::normal
