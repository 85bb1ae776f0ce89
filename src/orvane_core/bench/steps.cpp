/*
 * Makes bench tracks and edits them one step at a time: creating from a pixel seed or from a
 * reconstruction point, adding observations, setting and pinning verdicts, and letting thresholds
 * decide the rest. Each step takes its input by const reference and returns a changed copy with a
 * report, or an error that carries the numbers for its message. Verdicts not pinned by hand belong
 * to `paint`, which proposes them from the bar checks and lets in at most one proposal per image;
 * applying thresholds and unpinning both go through it. A pin is what shields a verdict from that
 * repainting.
 */
#include "orvane_core/bench/steps.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "orvane_core/reconstruction/edited/edited_reconstruction.hpp"
#include "orvane_core_base/numeric/readable.hpp"

namespace orvane_core::bench {

using orvane_core_base::readable::Readable;

std::string Viewpoint::to_string() const {
  return kind == Kind::Observation ? fmt::format("observation {}'s view", index) : fmt::format("image {}", index);
}

namespace {
// Fields that a kind does not use stay at their defaults. The factories below fill in only what
// `message()` reads for their kind.
TrackEditError edit_error(TrackEditError::Kind kind) {
  TrackEditError e;
  e.kind = kind;
  return e;
}
}  // namespace

TrackEditError TrackEditError::no_such_observation(std::size_t index, std::size_t count) {
  TrackEditError e = edit_error(Kind::NoSuchObservation);
  e.index = index;
  e.count = count;
  return e;
}
// Reuses the general slots: `index` holds the image and `count` the observation that already has
// it. `message()` reads them in that sense for this kind.
TrackEditError TrackEditError::image_already_held(std::uint32_t image, std::size_t holder) {
  TrackEditError e = edit_error(Kind::ImageAlreadyHeld);
  e.index = image;
  e.count = holder;
  return e;
}
TrackEditError TrackEditError::not_a_pixel(double x, double y) {
  TrackEditError e = edit_error(Kind::NotAPixel);
  e.values = {x, y, 0.0, 0.0};
  return e;
}
TrackEditError TrackEditError::not_a_place(double x, double y, double z) {
  TrackEditError e = edit_error(Kind::NotAPlace);
  e.values = {x, y, z, 0.0};
  return e;
}
TrackEditError TrackEditError::wrong_stage(StageKind needed, StageKind found) {
  TrackEditError e = edit_error(Kind::WrongStage);
  e.needed = needed;
  e.found = found;
  return e;
}
TrackEditError TrackEditError::no_patch_yet() { return edit_error(Kind::NoPatchYet); }
TrackEditError TrackEditError::not_a_size(double value) {
  TrackEditError e = edit_error(Kind::NotASize);
  e.values[0] = value;
  return e;
}
TrackEditError TrackEditError::not_an_angle(double value) {
  TrackEditError e = edit_error(Kind::NotAnAngle);
  e.values[0] = value;
  return e;
}
TrackEditError TrackEditError::not_a_displacement(double x, double y, double z) {
  TrackEditError e = edit_error(Kind::NotADisplacement);
  e.values = {x, y, z, 0.0};
  return e;
}
TrackEditError TrackEditError::not_a_direction(double x, double y, double z) {
  TrackEditError e = edit_error(Kind::NotADirection);
  e.values = {x, y, z, 0.0};
  return e;
}
TrackEditError TrackEditError::at_infinity() { return edit_error(Kind::AtInfinity); }
// Stored row by row, the order in which the message prints the matrix.
TrackEditError TrackEditError::shape_spans_no_area(const Shape2& shape) {
  TrackEditError e = edit_error(Kind::ShapeSpansNoArea);
  e.values = {shape[0][0], shape[0][1], shape[1][0], shape[1][1]};
  return e;
}
TrackEditError TrackEditError::no_site(std::size_t index) {
  TrackEditError e = edit_error(Kind::NoSite);
  e.index = index;
  return e;
}
TrackEditError TrackEditError::image_not_in_reconstruction(std::uint32_t image) {
  TrackEditError e = edit_error(Kind::ImageNotInReconstruction);
  e.index = image;
  return e;
}
TrackEditError TrackEditError::do_not_meet(Viewpoint viewpoint) {
  TrackEditError e = edit_error(Kind::PixelAndPatchDoNotMeet);
  e.viewpoint = viewpoint;
  return e;
}

std::string TrackEditError::message() const {
  // Wraps one stored value for printing; which of the four slots mean anything depends on the
  // kind.
  const auto r = [this](std::size_t i) { return Readable{values[i]}; };
  switch (kind) {
    case Kind::NoSuchObservation:
      return fmt::format("observation {} is past the {} observations of this track", index, count);
    case Kind::ImageAlreadyHeld:
      return fmt::format("image {} already has observation {} in; turn it out first", index, count);
    case Kind::NotAPixel: return fmt::format("({}, {}) is not a pixel", r(0), r(1));
    case Kind::NotAPlace: return fmt::format("({}, {}, {}) is not a place", r(0), r(1), r(2));
    case Kind::WrongStage:
      return fmt::format("that is a {}-stage step and this track is a {}", stage_word(needed), stage_word(found));
    case Kind::NoPatchYet: return "this track has no patch yet; fit it first";
    case Kind::NotASize: return fmt::format("{} is not a size", r(0));
    case Kind::NotAnAngle: return fmt::format("{} is not an angle", r(0));
    case Kind::NotADisplacement: return fmt::format("({}, {}, {}) is not a displacement", r(0), r(1), r(2));
    case Kind::NotADirection: return fmt::format("({}, {}, {}) is not a direction", r(0), r(1), r(2));
    case Kind::AtInfinity: return "this track is at infinity and its normal is fixed by its bearing";
    case Kind::ShapeSpansNoArea:
      return fmt::format("the shape [[{}, {}], [{}, {}]] spans no area", r(0), r(1), r(2), r(3));
    case Kind::NoSite: return fmt::format("nothing says where observation {} sits", index);
    case Kind::ImageNotInReconstruction: return fmt::format("image {} is not in this reconstruction", index);
    case Kind::PixelAndPatchDoNotMeet:
      return fmt::format("the patch and that pixel do not meet in {}", viewpoint.to_string());
  }
  return {};
}

// A round shape, in units where the cluster radius is 6: a radius of 12 px gives a diagonal of 2,
// and 6 px gives the identity.
Shape2 ClusterSeed::shape_from_radius_px(double radius_px) {
  const double s = radius_px / kClusterRadius;
  return {{{s, 0.0}, {0.0, s}}};
}

// Sets neither a feature nor a label, so the minted label will come from the pixel.
ClusterSeed ClusterSeed::from_pixel(std::uint32_t image, std::string stem, Vec2d pixel, double radius_px) {
  ClusterSeed seed;
  seed.image = image;
  seed.stem = std::move(stem);
  seed.pixel = pixel;
  seed.shape = shape_from_radius_px(radius_px);
  return seed;
}

namespace {
// Rounded half away from zero; NaN as 0, values past the signed 64-bit range at its nearest end.
std::int64_t rounded_coordinate(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  // The bound is 2^63 because the largest 64-bit integer has no exact double. Converting a double
  // outside the range is undefined, so both ends are caught before the cast.
  if (r >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

double determinant(const Shape2& s) { return s[0][0] * s[1][1] - s[0][1] * s[1][0]; }
}  // namespace

// An explicit label wins, then the feature number, then the rounded pixel: stem `a` at (12.5,
// −0.4) gives `a@13,0`.
std::string ClusterSeed::label_or_minted() const {
  if (label) return *label;
  if (feature) return fmt::format("{}#{}", stem, *feature);
  return fmt::format("{}@{},{}", stem, rounded_coordinate(pixel[0]), rounded_coordinate(pixel[1]));
}

std::string CreateClusterError::message() const {
  switch (kind) {
    case Kind::NotAPixel: return fmt::format("({}, {}) is not a pixel", Readable{pixel[0]}, Readable{pixel[1]});
    case Kind::NoArea: return "the seed's affine shape spans no area, so it frames no patch";
    // An error of kind `Bench` must carry the bench error, since it is read here without a test.
    case Kind::Bench: return bench->message();
  }
  return {};
}

std::string CreateTrackError::message() const {
  if (kind == Kind::NoSuchPoint) return fmt::format("no live point at index {}", point);
  // Whatever is not `NoSuchPoint` is taken to carry a bench error.
  return bench->message();
}

// Checks the pixel, then the shape, then the label, and reports the first that fails. The bench
// passed in stays as it was; the new item is on the returned one.
std::expected<std::pair<Bench, CreateReport>, CreateClusterError> create_cluster(const Bench& bench,
                                                                                 const ClusterSeed& seed) {
  if (!std::isfinite(seed.pixel[0]) || !std::isfinite(seed.pixel[1]))
    return std::unexpected(CreateClusterError{CreateClusterError::Kind::NotAPixel, seed.pixel, std::nullopt});
  const double det = determinant(seed.shape);
  // The limit is on area, not length: a round seed of radius 0.0001 px has diagonal 0.0000167 and
  // determinant about 2.8e-10, so it is refused.
  if (!std::isfinite(det) || std::abs(det) < 1e-9)
    return std::unexpected(CreateClusterError{CreateClusterError::Kind::NoArea, seed.pixel, std::nullopt});
  // Only a label given by the caller is checked here; a minted one goes straight to `put`.
  if (seed.label) {
    if (auto ok = check_label(*seed.label); !ok)
      return std::unexpected(CreateClusterError{CreateClusterError::Kind::Bench, seed.pixel, ok.error()});
  }
  Observation o;
  o.image = seed.image;
  if (seed.feature) {
    o.provenance = provenance::Descriptor{*seed.feature};
  } else {
    o.provenance = provenance::Pixel{};
  }
  // The founding observation is in and pinned, so applying thresholds cannot turn it out until
  // someone unpins it.
  o.verdict = Verdict::In;
  o.pinned = true;
  o.cluster = ClusterMeasurement::seed(seed.pixel, seed.shape);
  EditableTrack track;
  track.stage = ClusterStage{};
  track.observations.push_back(std::move(o));
  // `put` may settle on another label than the one asked for, so the report takes the one it
  // returns.
  auto [next, label] = bench.put(seed.label_or_minted(), std::move(track));
  return std::pair{std::move(next), CreateReport{std::move(label), 1}};
}

std::expected<std::pair<Bench, CreateReport>, CreateTrackError> create_track(
    const Bench& bench, const EditedReconstruction& edited, std::uint32_t point, std::uint64_t version,
    const std::optional<std::string>& label) {
  // The label is checked before the point, so a call with both wrong reports the label.
  if (label) {
    if (auto ok = check_label(*label); !ok)
      return std::unexpected(CreateTrackError{CreateTrackError::Kind::Bench, point, ok.error()});
  }
  const auto view = edited.point(point);
  if (!view) return std::unexpected(CreateTrackError{CreateTrackError::Kind::NoSuchPoint, point, std::nullopt});
  const reconstruction::PointRecord record = view->to_record();
  EditableTrack track;
  track.origin = TrackOrigin{version, point};
  for (const reconstruction::RecordObservation& ro : record.observations) {
    Observation o;
    o.image = ro.image_index;
    o.provenance = provenance::Origin{};
    // The point's observations come in pinned: their membership stands until a person changes it,
    // whatever the thresholds say.
    o.verdict = Verdict::In;
    o.pinned = true;
    TrackMeasurement m;
    m.keypoint = ro.keypoint_xy;
    // Maps the stored confidence to the 0 to 1 scale, so 204 becomes 0.8. Without a confidence the
    // score stays unset and the observation counts as unmeasured.
    if (ro.confidence) m.zncc = static_cast<double>(*ro.confidence) / 255.0;
    o.track = m;
    track.observations.push_back(std::move(o));
  }
  TrackStage ts;
  const auto& p = record.point.position_xyzw;
  ts.position = Vec3{p[0], p[1], p[2]};
  // Only a w of exactly zero marks a point at infinity.
  ts.at_infinity = p[3] == 0.0;
  ts.color = record.point.color_rgb;
  ts.frame = view->placement();
  ts.bitmap = record.patch_bitmap;
  ts.normal_confidence = record.normal_confidence;
  track.stage = std::move(ts);
  std::string name;
  if (label) {
    name = *label;
  } else {
    std::optional<std::string> hash8;
    // Base points are named with the first eight characters of the base's content hash, as in
    // `pt3d_1a2b3c4d_17`. An index past the base points, or a base without a hash, gives
    // `point_17`.
    if (point < edited.base_point_count()) {
      if (auto h = edited.base_content_hash()) hash8 = h->content_xxh128.substr(0, 8);
    }
    name = hash8 ? fmt::format("pt3d_{}_{}", *hash8, point) : fmt::format("point_{}", point);
  }
  // Counted before the track is moved into the bench, after which its contents can no longer be
  // relied on.
  const std::size_t n = track.observations.size();
  auto [next, taken] = bench.put(name, std::move(track));
  return std::pair{std::move(next), CreateReport{std::move(taken), n}};
}

std::expected<std::pair<EditableTrack, AddReport>, TrackEditError> add_observation(const EditableTrack& track,
                                                                                   const NewObservation& wanted) {
  if (!std::isfinite(wanted.pixel[0]) || !std::isfinite(wanted.pixel[1]))
    return std::unexpected(TrackEditError::not_a_pixel(wanted.pixel[0], wanted.pixel[1]));
  // The caller's shape comes first, then the current shape of the cluster's reference, then the
  // identity. The reference is used only if its index is in range and it has a cluster reading.
  Shape2 shape = kIdentityShape;
  if (wanted.shape) {
    shape = *wanted.shape;
  } else if (const ClusterStage* cs = track.cluster_stage()) {
    if (cs->reference < track.observations.size() && track.observations[cs->reference].cluster)
      shape = track.observations[cs->reference].cluster->current_shape();
  }
  Observation o;
  o.image = wanted.image;
  o.provenance = wanted.provenance;
  // Starts out and unpinned, so it can share an image with an in without conflict, and a later
  // painting may decide on it once it has a score.
  o.verdict = Verdict::Out;
  o.pinned = false;
  o.cluster = ClusterMeasurement::seed(wanted.pixel, shape);
  // At the track stage the pixel is also stored as the keypoint. No ZNCC is set, so the bar checks
  // give no result for it yet.
  if (track.track_stage()) {
    TrackMeasurement m;
    m.keypoint = std::array<float, 2>{static_cast<float>(wanted.pixel[0]), static_cast<float>(wanted.pixel[1])};
    o.track = m;
  }
  EditableTrack out = track;
  out.observations.push_back(std::move(o));
  // The old size is the index of the observation just appended.
  return std::pair{std::move(out), AddReport{track.observations.size(), wanted.image}};
}

// Setting a verdict by hand also pins it. Turning an observation in is refused while another one
// of the same image is found in; turning it out needs only a valid index.
std::expected<std::pair<EditableTrack, VerdictReport>, TrackEditError> set_verdict(const EditableTrack& track,
                                                                                   std::size_t observation,
                                                                                   Verdict verdict) {
  const std::size_t n = track.observations.size();
  if (observation >= n) return std::unexpected(TrackEditError::no_such_observation(observation, n));
  const Observation& target = track.observations[observation];
  if (verdict == Verdict::In) {
    for (std::size_t i = 0; i < n; ++i) {
      const Observation& o = track.observations[i];
      if (o.image == target.image && o.verdict == Verdict::In) {
        if (i != observation) return std::unexpected(TrackEditError::image_already_held(target.image, i));
        break;
      }
    }
  }
  // Unchanged only if the verdict was the same and already pinned. Confirming an unpinned in
  // therefore counts as a change, because the pin is new.
  VerdictReport report{observation, target.verdict, verdict, !(target.verdict == verdict && target.pinned)};
  EditableTrack out = track;
  out.observations[observation].verdict = verdict;
  out.observations[observation].pinned = true;
  return std::pair{std::move(out), report};
}

namespace {
// Goes in the caller's order: for {9, 5} on five observations it names 9. Both callers run it over
// the whole list before copying, so one bad index means no edit at all.
std::optional<TrackEditError> first_past_end(const EditableTrack& track, std::span<const std::size_t> indexes) {
  for (std::size_t i : indexes)
    if (i >= track.observations.size()) return TrackEditError::no_such_observation(i, track.observations.size());
  return std::nullopt;
}
}  // namespace

std::expected<std::pair<EditableTrack, PinReport>, TrackEditError> pin_verdicts(
    const EditableTrack& track, std::span<const std::size_t> observations) {
  if (auto e = first_past_end(track, observations)) return std::unexpected(*e);
  EditableTrack out = track;
  PinReport report;
  for (std::size_t i : observations) {
    // Skips what is already pinned, which also makes a repeated index count once: {3, 3} reports
    // one pin.
    if (out.observations[i].pinned) continue;
    out.observations[i].pinned = true;
    ++report.pinned;
  }
  report.changed = report.pinned > 0;
  return std::pair{std::move(out), report};
}

std::expected<std::pair<EditableTrack, UnpinReport>, TrackEditError> unpin_verdicts(
    const EditableTrack& track, std::span<const std::size_t> observations) {
  if (auto e = first_past_end(track, observations)) return std::unexpected(*e);
  EditableTrack out = track;
  UnpinReport report;
  for (std::size_t i : observations) {
    if (!out.observations[i].pinned) continue;
    out.observations[i].pinned = false;
    ++report.unpinned;
  }
  // With no pin removed the track comes back as it was, without repainting, so verdicts do not
  // move as a side effect.
  if (report.unpinned == 0) return std::pair{track, UnpinReport{}};
  // Repaints the whole track, not just the named observations. The turned counts can include
  // others, for instance one that loses its image to a freshly unpinned observation with a higher
  // score.
  auto [painted, t] = apply_thresholds(out);
  report.turned_in = t.turned_in;
  report.turned_out = t.turned_out;
  // Removing a pin is a change even if the repainting flips no verdict.
  report.changed = true;
  return std::pair{std::move(painted), report};
}

std::size_t BarChecks::failed() const {
  std::size_t n = 0;
  for (BarCheck c : {zncc, zncc_middle, shift, self_similarity_radius, projection_error}) n += c == BarCheck::Fail;
  return n;
}

namespace {
// Both bars are inclusive, so a value equal to its bar passes. A NaN makes either comparison false
// and so fails.
BarCheck at_least(double bar, double value) { return bar <= value ? BarCheck::Pass : BarCheck::Fail; }
BarCheck at_most(double value, double bar) { return value <= bar ? BarCheck::Pass : BarCheck::Fail; }

// The ZNCC of the observation's reading at the stage; none without one.
std::optional<double> stage_zncc(const Observation& o, StageKind stage) {
  if (stage == StageKind::Cluster) return o.cluster ? o.cluster->zncc : std::nullopt;
  return o.track ? o.track->zncc : std::nullopt;
}
}  // namespace

// Gives no result at all without a ZNCC at this stage, which callers read as unmeasured. Any other
// missing reading just leaves its own check unset, and only outright failures are counted against
// an observation.
std::optional<BarChecks> bar_checks(const Observation& observation, StageKind stage, const Thresholds& thresholds) {
  std::optional<double> zncc, middle, shift, radius, projection;
  if (stage == StageKind::Cluster) {
    if (!observation.cluster) return std::nullopt;
    const ClusterMeasurement& m = *observation.cluster;
    zncc = m.zncc;
    middle = m.zncc_middle;
    shift = m.shift_px;
    radius = m.self_similarity.radius;
  } else {
    if (!observation.track) return std::nullopt;
    const TrackMeasurement& m = *observation.track;
    zncc = m.zncc;
    middle = m.zncc_middle;
    shift = m.seed_shift_px;
    radius = m.self_similarity.radius;
    // The reprojection error is preferred, with the projection offset as fallback. The cluster
    // stage sets neither, so its projection check is never made.
    projection = m.reprojection_error ? m.reprojection_error : m.projection_offset_px;
  }
  if (!zncc) return std::nullopt;
  BarChecks c;
  c.zncc = at_least(thresholds.min_zncc, *zncc);
  // A bar of zero or less switches this check off, and likewise the projection check below.
  if (thresholds.min_zncc_middle > 0.0 && middle) c.zncc_middle = at_least(thresholds.min_zncc_middle, *middle);
  if (shift) c.shift = at_most(*shift, thresholds.max_shift_px);
  if (radius) c.self_similarity_radius = at_most(*radius, thresholds.max_zncc_self_similarity_radius);
  if (thresholds.max_projection_error_px > 0.0 && projection)
    c.projection_error = at_most(*projection, thresholds.max_projection_error_px);
  return c;
}

// Proposes a verdict for each observation that is measured and not held by a pin, and changes
// nothing itself. Indexes in `treat_as_unpinned` are judged as if their pin were gone; those past
// the end are ignored.
std::vector<std::optional<Verdict>> paint(const EditableTrack& track, std::span<const std::size_t> treat_as_unpinned) {
  const std::size_t n = track.observations.size();
  const StageKind stage = track.stage_kind();
  std::vector<bool> unpinned(n, false);
  for (std::size_t i : treat_as_unpinned)
    if (i < n) unpinned[i] = true;
  const auto holds_pin = [&](std::size_t i) { return track.observations[i].pinned && !unpinned[i]; };
  std::vector<std::uint32_t> taken;
  const auto is_taken = [&](std::uint32_t image) { return std::find(taken.begin(), taken.end(), image) != taken.end(); };
  // Pinned ins claim their images before any score is compared, so an unpinned rival with a better
  // score still goes out.
  for (std::size_t i = 0; i < n; ++i)
    if (holds_pin(i) && track.observations[i].verdict == Verdict::In && !is_taken(track.observations[i].image))
      taken.push_back(track.observations[i].image);

  // NaN sorts with the missing scores so that the order stays a strict weak one.
  std::vector<double> score(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto z = stage_zncc(track.observations[i], stage);
    score[i] = z && !std::isnan(*z) ? *z : -std::numeric_limits<double>::infinity();
  }
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  // Highest score first, and equal scores keep their track order, so the result is the same on
  // each run.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return score[a] > score[b]; });

  std::vector<std::optional<Verdict>> out(n);
  // The first to pass its bars takes the image. With 0.95 and 0.9 on one image, 0.95 goes in and
  // 0.9 out; if 0.95 fails its shift bar it goes out without claiming the image, and 0.9 can have
  // it.
  for (std::size_t i : order) {
    if (holds_pin(i)) continue;
    const Observation& o = track.observations[i];
    const auto checks = bar_checks(o, stage, track.thresholds);
    // Without a score there is no ground for a verdict, so the proposal stays empty.
    if (!checks) continue;
    if (checks->failed() > 0) {
      out[i] = Verdict::Out;
    } else if (!is_taken(o.image)) {
      out[i] = Verdict::In;
      taken.push_back(o.image);
    } else {
      out[i] = Verdict::Out;
    }
  }
  return out;
}

// Writes the proposals into a copy. An empty proposal leaves the verdict alone and is counted as
// pinned or unmeasured.
std::pair<EditableTrack, ThresholdReport> apply_thresholds(const EditableTrack& track) {
  const auto proposals = paint(track, {});
  EditableTrack out = track;
  ThresholdReport report;
  for (std::size_t i = 0; i < proposals.size(); ++i) {
    Observation& o = out.observations[i];
    if (!proposals[i]) {
      (o.pinned ? report.pinned : report.unmeasured) += 1;
      continue;
    }
    // Compared before the verdict is overwritten, so only real flips are counted and a second run
    // on the result reports no change.
    if (o.verdict != *proposals[i]) (*proposals[i] == Verdict::In ? report.turned_in : report.turned_out) += 1;
    o.verdict = *proposals[i];
  }
  report.changed = report.turned_in + report.turned_out > 0;
  return {std::move(out), report};
}

// Answers for each pinned observation what the thresholds would say if its pin alone were lifted.
// Observations without a pin get their ordinary proposal.
std::vector<std::optional<Verdict>> verdicts_if_unpinned(const EditableTrack& track) {
  std::vector<std::optional<Verdict>> out = paint(track, {});
  for (std::size_t i = 0; i < track.observations.size(); ++i) {
    if (!track.observations[i].pinned) continue;
    const std::size_t one[1] = {i};
    // One full painting per pinned observation, with the other pins still in force. Lifting them
    // together would give other answers: of two pinned observations on one image, the one judged
    // here still finds the image taken if the other is pinned in.
    out[i] = paint(track, one)[i];
  }
  return out;
}

}  // namespace orvane_core::bench
