/*
 * Checks a track against what the reconstruction stores, packs it into one point record and
 * applies that to a copy of the reconstruction. commit first refuses what it cannot store, then
 * builds the record, then resolves the origin and the points to absorb, and edits last. A track
 * that would change nothing returns before any edit, and a failed edit discards the copy, so the
 * caller's reconstruction stays as it was. The report's point map is also what absorbed() and
 * label() read, so its shape must match what they look for.
 */
#include "orvane_core/bench/commit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::bench {

namespace rc = orvane_core::reconstruction;

// Relies on commit putting the Removed map last in a chain. A lone Created or Replaced map, or the
// empty chain of a commit without effect, gives an empty list.
std::vector<std::uint32_t> CommitReport::absorbed() const {
  const auto* chain = std::get_if<rc::PointMap::Chain>(&map.value);
  if (!chain || chain->maps.empty()) return {};
  const auto* removed = std::get_if<rc::PointMap::Removed>(&chain->maps.back().value);
  return removed ? removed->indexes : std::vector<std::uint32_t>{};
}

std::string CommitReport::label(std::string_view node) const {
  if (!changed) return fmt::format("Committed track: no effect, point {} of {} already holds it", point, node);
  std::string out = fmt::format("Committed track: {} observations in {}", observation_count, node);
  if (replaced) out += fmt::format(", replacing point {}", *replaced);
  if (const std::size_t n = absorbed().size(); n > 0) out += fmt::format(", absorbing {} points", n);
  return out;
}

std::string CommitError::message() const {
  switch (kind) {
    case Kind::ClusterStage: return "the track is at the cluster stage; upgrade it before committing";
    case Kind::SiftFeatures:
      return "committing a track needs an embedded_patches reconstruction; this one's observations are .sift features";
    case Kind::TooFewIn: return fmt::format("{} observations are in, and a point needs two or more", count);
    case Kind::NoPosition: return "the track has no position; fit it before committing";
    case Kind::NoFrame: return "the reconstruction stores a patch frame per point and the track has none";
    case Kind::NoBitmap: return "the reconstruction stores a patch bitmap per point and the track has none";
    case Kind::NoKeypoint: return fmt::format("observation {}, in image {}, has no keypoint to store", observation, image);
    case Kind::ImagePastEnd: return fmt::format("image {} is past the {} images of the reconstruction", image, count);
    // edit is dereferenced unchecked, so whoever sets Kind::Edit must fill edit as well, as both
    // edit failures in commit do.
    case Kind::Edit: return edit->message();
  }
  return {};
}

namespace {
CommitError refusal(CommitError::Kind kind) {
  CommitError e;
  e.kind = kind;
  return e;
}

// The centre pixel of a non-empty bitmap, else the track's own colour.
std::array<std::uint8_t, 3> bitmap_color(const TrackStage& ts) {
  if (!ts.bitmap || ts.bitmap->shape.size() != 3) return ts.color;
  const std::size_t rows = ts.bitmap->shape[0], cols = ts.bitmap->shape[1], ch = ts.bitmap->shape[2];
  if (rows == 0 || cols == 0 || ch == 0) return ts.color;
  // Values lie row by row with the channels of a pixel together. For 5 rows, 4 columns and 4
  // channels the centre is row 2, column 2, and starts at (2 * 4 + 2) * 4 = 40.
  const std::size_t at = ((rows / 2) * cols + cols / 2) * ch;
  const auto& v = ts.bitmap->values;
  // With one or two channels the first is repeated as grey, since reading v[at + 2] would run into
  // the next pixel or past the end.
  if (ch < 3) return {v[at], v[at], v[at]};
  return {v[at], v[at + 1], v[at + 2]};
}

// The mean finite reprojection error of the in observations; NaN when none has one, so that a point
// nothing measured does not read as a perfect one.
float mean_reprojection_error(const EditableTrack& track, std::span<const std::size_t> in) {
  double sum = 0.0;
  std::size_t n = 0;
  for (std::size_t i : in) {
    const auto& m = track.observations[i].track;
    // An observation without a finite error is left out of the count as well as the sum: errors
    // 0.75 and 0.25 beside an unmeasured one average to 0.5.
    if (!m || !m->reprojection_error || !std::isfinite(*m->reprojection_error)) continue;
    sum += *m->reprojection_error;
    ++n;
  }
  return n == 0 ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(sum / static_cast<double>(n));
}

std::uint8_t confidence_of(const std::optional<double>& zncc) {
  // NaN is caught before the cast, because clamp lets it through and converting it to an integer
  // is undefined.
  if (!zncc || std::isnan(*zncc)) return 0;
  // Maps 0 to 1 onto 0 to 255 after clamping: 0.5 gives 127.5, which rounds to 128, while 1.2
  // gives 255 and -0.3 gives 0.
  return static_cast<std::uint8_t>(std::round(std::clamp(*zncc, 0.0, 1.0) * 255.0));
}

std::array<float, 3> to_float(const Vec3& v) {
  return {static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])};
}
}  // namespace

std::expected<std::pair<rc::EditedReconstruction, CommitReport>, CommitError> commit(
    const rc::EditedReconstruction& edited, const EditableTrack& track, std::optional<std::uint64_t> target_version) {
  const TrackStage* ts = track.track_stage();
  if (!ts) return std::unexpected(refusal(CommitError::Kind::ClusterStage));
  const rc::PointSet& base_points = edited.base().point_set;
  if (!std::holds_alternative<rc::EmbeddedPatches>(base_points.observation_source))
    return std::unexpected(refusal(CommitError::Kind::SiftFeatures));
  const std::vector<std::size_t> in = track.in_observations();
  // Counts the in observations alone, so a track with many sightings is still refused when fewer
  // than two are in.
  if (in.size() < 2) {
    CommitError e = refusal(CommitError::Kind::TooFewIn);
    e.count = in.size();
    return std::unexpected(e);
  }
  if (!ts->position) return std::unexpected(refusal(CommitError::Kind::NoPosition));
  // The base decides which patch columns a record must fill. A frame or bitmap is demanded just
  // where the base stores one.
  const bool stores_frames = base_points.patch_u_halfvec_xyz.has_value();
  const bool stores_bitmaps = base_points.patch_bitmaps_y_x_rgba != nullptr;
  if (stores_frames && !ts->frame) return std::unexpected(refusal(CommitError::Kind::NoFrame));
  if (stores_bitmaps && !ts->bitmap) return std::unexpected(refusal(CommitError::Kind::NoBitmap));

  std::vector<std::pair<std::uint32_t, std::size_t>> by_image;
  for (std::size_t i : in) by_image.emplace_back(track.observations[i].image, i);
  // Sorts by image, then by observation index within an image, so the record lists its
  // observations in image order. It also settles which problem is reported first: the one in the
  // lowest image.
  std::sort(by_image.begin(), by_image.end());
  const std::size_t image_count = edited.base().image_count();
  const bool stores_confidence = base_points.observation_confidence.has_value();
  rc::PointRecord record;
  for (const auto& [image, i] : by_image) {
    if (image >= image_count) {
      CommitError e = refusal(CommitError::Kind::ImagePastEnd);
      e.image = image;
      e.count = image_count;
      return std::unexpected(e);
    }
    const Observation& o = track.observations[i];
    if (!o.track || !o.track->keypoint) {
      CommitError e = refusal(CommitError::Kind::NoKeypoint);
      e.observation = i;
      e.image = image;
      return std::unexpected(e);
    }
    rc::RecordObservation ro;
    ro.image_index = image;
    ro.keypoint_xy = *o.track->keypoint;
    // Left unset when the base has no confidence column.
    if (stores_confidence) ro.confidence = confidence_of(o.track->zncc);
    record.observations.push_back(ro);
  }

  const Vec3& p = *ts->position;
  // The fourth coordinate marks the kind of point: 1 for a finite position, 0 for a bearing, whose
  // first three numbers are a direction.
  record.point.position_xyzw = {p[0], p[1], p[2], ts->at_infinity ? 0.0 : 1.0};
  record.point.color_rgb = bitmap_color(*ts);
  record.point.error = mean_reprojection_error(track, in);
  record.point.normal = {0.0f, 0.0f, 0.0f};
  // The normal stays at the zero set above for a point at infinity, a track without a frame, or a
  // frame whose normal is not finite.
  if (ts->frame && !ts->at_infinity) {
    const Vec3 n = ts->frame->normal();
    if (std::isfinite(n[0]) && std::isfinite(n[1]) && std::isfinite(n[2])) record.point.normal = to_float(n);
  }
  if (stores_frames && ts->frame) {
    const OrientedPatch& f = *ts->frame;
    // A half vector is the axis scaled by its half extent: a unit axis (1, 0, 0) with an extent of
    // 0.1 is stored as (0.1, 0, 0).
    const auto scaled = [](const Vec3& a, double s) { return to_float({a[0] * s, a[1] * s, a[2] * s}); };
    record.patch_u_halfvec = scaled(f.u_axis, f.half_extent[0]);
    record.patch_v_halfvec = scaled(f.v_axis, f.half_extent[1]);
  }
  if (stores_bitmaps) {
    ORVANE_CHECK(ts->bitmap.has_value(), "checked above");
    record.patch_bitmap = *ts->bitmap;
  }
  if (base_points.normal_confidence)
    record.normal_confidence = ts->at_infinity ? std::uint8_t{0} : ts->normal_confidence.value_or(0);
  if (base_points.constraints)
    record.constraint = rc::ConstraintTriple{0, std::numeric_limits<double>::quiet_NaN(), rc::kNoImage};

  // An origin read in another version names an unrelated point here.
  std::optional<std::uint32_t> origin;
  // Without a target version the origin's own version is not compared, and the index alone has to
  // name a live point. An origin that fails a test here is no error: the track is then added as a
  // new point.
  if (track.origin && (!target_version || track.origin->version == *target_version) &&
      edited.point(track.origin->point))
    origin = track.origin->point;

  std::vector<std::uint32_t> absorbed;
  for (std::size_t i : in) {
    if (const auto* from = std::get_if<provenance::Point>(&track.observations[i].provenance)) {
      // The origin is replaced by the write, so listing it here as well would delete the same
      // point twice.
      if (origin && from->point == *origin) continue;
      absorbed.push_back(from->point);
    }
  }
  // unique drops neighbouring duplicates only, so the sort must come first. Sources 3, 1, 3 become
  // 1, 3; points already deleted then go, which the check on the deletions below depends on.
  std::sort(absorbed.begin(), absorbed.end());
  absorbed.erase(std::unique(absorbed.begin(), absorbed.end()), absorbed.end());
  std::erase_if(absorbed, [&](std::uint32_t a) { return !edited.is_live(a); });

  // With points to absorb, the commit has an effect even if the origin's record already agrees, so
  // this shortcut applies only when there are none.
  if (origin && absorbed.empty()) {
    const auto view = edited.point(*origin);
    ORVANE_CHECK(view.has_value(), "the origin resolves");
    if (view->to_record().agrees_with(record)) {
      CommitReport report;
      // An empty chain stands for no change to any index.
      report.map.value = rc::PointMap::Chain{};
      report.observation_count = in.size();
      report.point = *origin;
      report.changed = false;
      return std::pair{edited, std::move(report)};
    }
  }

  // Edits go to this copy, so returning an error halfway loses nothing of the input.
  rc::EditedReconstruction out = edited;
  CommitReport report;
  report.observation_count = in.size();
  report.changed = true;
  if (origin) {
    // The written index can differ from the origin's, so the report keeps both and the map pairs
    // old with new.
    auto written = out.replace_point(*origin, record);
    if (!written) {
      CommitError e = refusal(CommitError::Kind::Edit);
      e.edit = written.error();
      return std::unexpected(e);
    }
    report.point = *written;
    report.replaced = *origin;
    report.map.value = rc::PointMap::Replaced{{{*origin, *written}}};
  } else {
    auto written = out.add_point(record);
    if (!written) {
      CommitError e = refusal(CommitError::Kind::Edit);
      e.edit = written.error();
      return std::unexpected(e);
    }
    report.point = *written;
    report.map.value = rc::PointMap::Created{{*written}};
  }
  // Deletions follow the write, and the chain keeps that order: the write's map first, the Removed
  // map last, where absorbed() looks for it.
  if (!absorbed.empty()) {
    for (std::uint32_t a : absorbed) {
      const auto gone = out.delete_point(a);
      ORVANE_CHECK(gone.has_value(), "live above, and a point edit leaves other indexes alone");
    }
    rc::PointMap write = std::move(report.map);
    rc::PointMap::Chain chain;
    chain.maps.push_back(std::move(write));
    chain.maps.push_back(rc::PointMap{rc::PointMap::Removed{absorbed}});
    report.map.value = std::move(chain);
  }
  return std::pair{std::move(out), std::move(report)};
}

}  // namespace orvane_core::bench
