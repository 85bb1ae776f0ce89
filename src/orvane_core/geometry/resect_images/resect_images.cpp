/*
 * Re-fits the stored poses of a set of target images and builds an edited copy of the
 * reconstruction from the result. resect_images validates the targets, triangulates the points
 * they observe from the remaining posed images, pairs those positions with the targets' pixels and
 * hands each list to estimate_target, in parallel. Accepted poses then drive a second
 * triangulation, whose results go into a clone along with reports, totals and metadata. Both
 * triangulations read the same pixel table, so it must cover the rows of targets and other cameras
 * before either runs. resect_image_in_place wraps this path for a single image.
 */
#include "orvane_core/geometry/resect_images/resect_images.hpp"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "orvane_core/geometry/batch_resection/batch_resection.hpp"
#include "orvane_core/geometry/resect_images/clusters.hpp"
#include "orvane_core/geometry/resect_images/finite.hpp"
#include "orvane_core/geometry/resect_images/held_out.hpp"
#include "orvane_core/geometry/resect_images/rotation_estimate.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::geometry::resect_images {

namespace {

namespace gb = orvane_core_base::geometry;
using finite::Pair;
using orvane_archive_io::JsonValue;

// Counted after the whole target set is taken out: with 7 posed images, 4 targets leave 3 and
// pass, while 5 leave 2 and stop the call.
constexpr std::size_t kMinOtherPosed = 3;

// Zero takes the plural too, so messages read "0 bearings" but "1 bearing".
const char* plural(std::size_t n) { return n == 1 ? "" : "s"; }

// Leaves `sentence` and `reconstruction` empty. Kinds whose message comes from one of them must
// have it filled in by the caller before the error is returned.
ResectImageError call_error(ResectImageError::Kind kind, std::uint64_t index = 0, std::uint64_t count = 0) {
  ResectImageError e;
  e.kind = kind;
  e.index = index;
  e.count = count;
  return e;
}

// Reads the quaternion in w, x, y, z order. The result is both the starting value of an estimate
// and the reference against which a report's rotation and translation are measured.
CameraPose stored_pose(const ZuvoImage& im) {
  const auto& q = im.quaternion_wxyz;
  return CameraPose{RotQuaternion::unnormalized(q[0], q[1], q[2], q[3]), im.translation_xyz};
}

// The outcome of one target.
struct Estimate {
  std::uint32_t image = 0;
  // Set exactly when `accepted` is false: the early returns fill it, and so does a fraction below
  // the gate. resect_image_in_place relies on this to tell refusal from success.
  std::optional<std::string> refusal;
  // Starts as the stored pose and may end as an estimate that missed the gate, so it may be
  // applied only when `accepted` is set.
  CameraPose pose;
  // Includes the bearings, which the next field counts again. A total is therefore tracks plus
  // clusters; adding the bearings would count them twice. The inlier fields follow the same rule.
  std::size_t track_correspondences = 0;
  std::size_t bearing_correspondences = 0;
  std::size_t cluster_correspondences = 0;
  std::size_t track_inliers = 0;
  std::size_t bearing_inliers = 0;
  std::size_t cluster_inliers = 0;
  double inlier_fraction = 0.0;
  bool rotation_only = false;
  bool accepted = false;
};

// Fits one pose from its pairs along one of two paths: a full pose when enough finite pairs exist,
// otherwise a rotation from bearings alone. It reads shared data and writes only its own result,
// which lets the caller run it for several targets at once.
Estimate estimate_target(const ZuvoReconstruction& r, std::uint32_t image, std::span<const Pair> pairs,
                         const ResectImagesOptions& options) {
  const ZuvoImage& im = r.image_table.images[image];
  const auto& camera = r.image_table.cameras[im.camera_index];
  Estimate e;
  e.image = image;
  e.pose = stored_pose(im);
  std::size_t n0 = 0, n1 = 0, n2 = 0;
  for (const Pair& p : pairs) {
    // A comparison adds 0 or 1. With 20 track points, 4 bearings and 10 clusters, the track count
    // becomes 24, the bearing count 4, the cluster count 10 and finite_pairs 30.
    n0 += p.kind == finite::kTrackPoint;
    n1 += p.kind == finite::kTrackBearing;
    n2 += p.kind == finite::kCluster;
  }
  e.track_correspondences = n0 + n1;
  e.bearing_correspondences = n1;
  e.cluster_correspondences = n2;
  // Bearings are left out because a direction without a distance does not constrain the
  // translation. They still take part in the full fit, which receives the complete pair list.
  const std::size_t finite_pairs = n0 + n2;
  // The image index, as the batch resection seeds its images, so that a target's draw does not depend on
  // where it stands in the list.
  const std::uint64_t seed = batch_resection::mix_seed(options.seed, std::uint64_t{image} & 0xFFFFFFFFull);

  if (finite_pairs >= options.min_obs) {
    auto est = finite::estimate(camera, pairs, seed);
    if (!est) {
      e.refusal = std::move(est.error());
      return e;
    }
    // The inlier flags run parallel to `pairs`, so the kind of each inlier is looked up by the
    // same index. A bearing inlier raises two counters, the track one and its own.
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      if (!est->inliers[i]) continue;
      if (pairs[i].kind == finite::kCluster)
        ++e.cluster_inliers;
      else
        ++e.track_inliers;
      if (pairs[i].kind == finite::kTrackBearing) ++e.bearing_inliers;
    }
    // Stored before the gate is checked, so a refused target still carries this pose; the caller
    // filters on `accepted`.
    e.pose = est->pose;
    // The denominator counts bearings as well as finite pairs: 12 inliers among 40 pairs give
    // 0.30, which meets a gate of 0.30 because the comparison is inclusive. An empty list has
    // already left through the refusal above.
    e.inlier_fraction =
        static_cast<double>(e.track_inliers + e.cluster_inliers) / static_cast<double>(pairs.size());
    e.accepted = e.inlier_fraction >= options.accept_gate;
    if (!e.accepted)
      e.refusal =
          fmt::format("inlier fraction {:.2f} below the {:.2f} gate", e.inlier_fraction, options.accept_gate);
    return e;
  }

  // The two lists must stay aligned: entry i of `directions` is the world direction of a point,
  // and entry i of `rays` is the same point seen from the target camera.
  std::vector<Vec3> directions, rays;
  for (const Pair& p : pairs)
    if (p.kind == finite::kTrackBearing) {
      directions.push_back(p.target);
      rays.push_back(p.ray);
    }
  const std::size_t nb = directions.size();
  // The sentence counts what was available on both paths, so the reader can see whether finite
  // pairs, bearings or both were short.
  if (nb < 3) {
    e.refusal = fmt::format(
        "no support: {} finite correspondence{} ({} from tracks, {} from clusters) and {} bearing{}",
        finite_pairs, plural(finite_pairs), n0, n2, nb, plural(nb));
    return e;
  }
  e.rotation_only = true;
  // Finite pairs took no part in this fit, so the counts are rewritten to bearings alone. With 5
  // finite pairs and 40 bearings the report shows 40 correspondences, and the fraction is taken
  // over what was really used.
  e.track_correspondences = nb;
  e.bearing_correspondences = nb;
  e.cluster_correspondences = 0;
  const auto rot = rotation_estimate(directions, rays, camera);
  if (!rot) {
    e.refusal = rot.error();
    return e;
  }
  e.pose.rotation = rot->rotation;  // the stored translation stays, bit for bit
  e.track_inliers = rot->inliers;
  e.bearing_inliers = rot->inliers;
  e.inlier_fraction = rot->inlier_fraction;
  e.accepted = e.inlier_fraction >= options.accept_gate;
  if (!e.accepted)
    e.refusal = fmt::format("bearing inlier fraction {:.2f} below the {:.2f} gate", e.inlier_fraction,
                            options.accept_gate);
  return e;
}

// Takes its argument by value so that callers can move their vector in. The sort must come first,
// since std::unique drops only neighbouring duplicates.
std::vector<std::uint32_t> sorted_unique(std::vector<std::uint32_t> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// The angle of the relative rotation a·b⁻¹, in degrees.
double rotation_angle_deg(const RotQuaternion& a, const RotQuaternion& b) {
  return (a * b.inverse()).angle() * (180.0 / std::numbers::pi);
}

}  // namespace

// Turns the kind and its payload into one sentence. The fields that a kind does not use are
// ignored, so stale values in them do no harm.
std::string ResectImageError::message() const {
  switch (kind) {
    case Kind::NoTargets:
      return "no target images were named";
    case Kind::OutOfRange:
      return fmt::format("image {} is out of range ({} images)", index, count);
    case Kind::Duplicate:
      return fmt::format("image {} is named twice in the target set", index);
    case Kind::NotPosed:
      return fmt::format("image {} is not posed", index);
    case Kind::TooFewPosed:
      return fmt::format("only {} non-target posed image{} ({} needed)", count, count == 1 ? "" : "s",
                         kMinOtherPosed);
    case Kind::Reconstruction:
      // The nested error is optional; without it the message is empty instead of dereferencing
      // nothing.
      return reconstruction ? reconstruction->message() : std::string();
    case Kind::Matches:
    case Kind::UnusableCamera:
      return sentence;
  }
  // Reached only if `kind` holds a value outside the enumerators, since the cases above return for
  // each of them.
  return {};
}

std::string ResectInPlaceError::message() const { return kind == Kind::Resect ? resect.message() : refusal; }

// Must run after points have been dropped, because the counts are read from `derived` as it
// stands. Other tool options survive, while an earlier "resect_image" entry is replaced, so the
// metadata describes the latest run rather than a history.
void write_provenance(ZuvoReconstruction& derived, std::span<const ResectImageReport> reports,
                      const ResectTotals& totals) {
  auto& m = derived.metadata;
  m.operation = "explorer_resect";
  JsonValue::Array images;
  for (const auto& rep : reports) {
    JsonValue o = JsonValue::object();
    o["image"] = JsonValue(rep.image_name);
    o["rotation_only"] = JsonValue(rep.rotation_only);
    o["correspondences"] = JsonValue(std::uint64_t{rep.correspondences});
    o["track_correspondences"] = JsonValue(std::uint64_t{rep.track_correspondences});
    o["bearing_correspondences"] = JsonValue(std::uint64_t{rep.bearing_correspondences});
    o["cluster_correspondences"] = JsonValue(std::uint64_t{rep.cluster_correspondences});
    o["inliers"] = JsonValue(std::uint64_t{rep.inliers});
    o["track_inliers"] = JsonValue(std::uint64_t{rep.track_inliers});
    o["bearing_inliers"] = JsonValue(std::uint64_t{rep.bearing_inliers});
    o["cluster_inliers"] = JsonValue(std::uint64_t{rep.cluster_inliers});
    o["inlier_fraction"] = JsonValue(rep.inlier_fraction);
    o["accepted"] = JsonValue(rep.accepted);
    images.push_back(std::move(o));
  }
  JsonValue entry = JsonValue::object();
  entry["correspondence_source"] =
      JsonValue(reports.empty() ? std::string("tracks") : reports.front().source);
  entry["images"] = JsonValue(std::move(images));
  entry["accepted"] = JsonValue(std::uint64_t{totals.accepted});
  entry["refused"] = JsonValue(std::uint64_t{totals.refused});
  entry["inlier_fraction"] = JsonValue(totals.inlier_fraction);
  // Keys can be added only to an object, so a value of another type is replaced by an empty one
  // first.
  if (!m.tool_options.is_object()) m.tool_options = JsonValue::object();
  m.tool_options["resect_image"] = std::move(entry);
  m.point_count = static_cast<std::uint32_t>(derived.point_count());
  m.infinity_point_count = static_cast<std::uint32_t>(derived.point_set.infinity_point_count);
  m.observation_count = static_cast<std::uint32_t>(derived.observation_count());
}

std::expected<ResectedImages, ResectImageError> resect_images(
    const ZuvoReconstruction& source, std::span<const std::uint32_t> targets,
    const orvane_matches_format::MatchesData* cluster_patches, const ResectImagesOptions& options) {
  using K = ResectImageError::Kind;
  if (targets.empty()) return std::unexpected(call_error(K::NoTargets));
  const std::size_t n_img = source.image_count();
  const auto& images = source.image_table.images;
  std::vector<std::uint8_t> is_target(n_img, 0);
  for (const std::uint32_t t : targets) {
    // The range test has to precede the two lookups by t. The tests run target by target, so for
    // the list 1, 5, 1 with image 5 unposed the error names image 5, before the repeated 1 is
    // reached.
    if (std::uint64_t{t} >= n_img) return std::unexpected(call_error(K::OutOfRange, t, n_img));
    if (!is_posed(images[t])) return std::unexpected(call_error(K::NotPosed, t));
    if (is_target[t]) return std::unexpected(call_error(K::Duplicate, t));
    is_target[t] = 1;
  }
  std::vector<std::uint8_t> posed(n_img, 0), posed_other(n_img, 0);
  std::size_t n_other = 0;
  for (std::size_t i = 0; i < n_img; ++i) {
    posed[i] = is_posed(images[i]) ? 1 : 0;
    // The mask excludes the whole target set, not just the image being fitted, so one target's
    // doubtful pose cannot shape the structure used for another.
    posed_other[i] = posed[i] && !is_target[i];
    n_other += posed_other[i];
  }
  if (n_other < kMinOtherPosed) return std::unexpected(call_error(K::TooFewPosed, 0, n_other));
  if (auto refusal = source.image_table.unusable_camera()) {
    auto e = call_error(K::UnusableCamera);
    e.sentence = std::move(*refusal);
    return std::unexpected(std::move(e));
  }

  // Hold-out: every target's rows, and which images have any row at all.
  const auto& ps = source.point_set;
  // From here on k is a position in `targets`, shared by the rows, points, pairs, cluster records,
  // estimates and reports, while p is a point index in the source.
  const std::size_t m = targets.size();
  // Non-targets also hold 0, which is a valid position, so a slot may be read only after is_target
  // has been tested.
  std::vector<std::size_t> slot(n_img, 0);
  for (std::size_t k = 0; k < m; ++k) slot[targets[k]] = k;
  std::vector<std::vector<std::size_t>> target_rows(m);
  std::vector<std::vector<std::uint32_t>> target_points(m);
  std::vector<std::uint8_t> has_rows(n_img, 0);
  for (std::size_t row = 0; row < ps.observations.size(); ++row) {
    const auto& o = ps.observations[row];
    ORVANE_CHECK(o.image_index < n_img && o.point_index < ps.points.size(), "target row");
    has_rows[o.image_index] = 1;
    if (!is_target[o.image_index]) continue;
    target_rows[slot[o.image_index]].push_back(row);
    target_points[slot[o.image_index]].push_back(o.point_index);
  }
  std::vector<std::uint32_t> set_points;
  for (const auto& pts : target_points) set_points.insert(set_points.end(), pts.begin(), pts.end());
  // The ascending order is needed by the binary search in `at`, and duplicates go because two
  // targets often observe the same point.
  set_points = sorted_unique(std::move(set_points));
  std::vector<std::size_t> needed_rows;
  // Takes in the rows of other cameras too, as triangulation needs their rays. Point p owns the
  // half-open range from its offset to the next one.
  for (const std::uint32_t p : set_points)
    for (std::size_t row = ps.observation_offsets[p]; row < ps.observation_offsets[p + 1]; ++row)
      needed_rows.push_back(row);
  std::sort(needed_rows.begin(), needed_rows.end());
  needed_rows.erase(std::unique(needed_rows.begin(), needed_rows.end()), needed_rows.end());
  auto pixels = observation_pixels(source, needed_rows);
  if (!pixels) {
    ResectImageError e = call_error(K::Reconstruction);
    e.reconstruction = std::move(pixels.error());
    return std::unexpected(std::move(e));
  }

  std::vector<std::uint32_t> finite_points, infinite_points;
  for (const std::uint32_t p : set_points)
    (ps.points[p].position_xyzw[3] != 0.0 ? finite_points : infinite_points).push_back(p);
  // The empty last argument means no pose is overridden: the remaining images stand at their
  // stored poses.
  const auto held = triangulate_points(source, finite_points, *pixels, posed_other, {});
  // Held-out positions and directions, indexed like set_points, so that nothing is sized by the point count.
  auto at = [&](std::uint32_t p) {
    return static_cast<std::size_t>(std::lower_bound(set_points.begin(), set_points.end(), p) -
                                    set_points.begin());
  };
  std::vector<std::optional<Vec3>> held_pos(set_points.size()), held_dir(set_points.size());
  std::vector<std::uint32_t> held_set;
  for (std::size_t k = 0; k < finite_points.size(); ++k)
    if (held[k]) {
      held_pos[at(finite_points[k])] = held[k];
      held_set.push_back(finite_points[k]);
    }
  // A point at infinity has no position to triangulate, so its held-out direction is the
  // normalised sum of the unit rays from the other images, turned into world axes.
  for (const std::uint32_t p : infinite_points) {
    Vec3 sum{0.0, 0.0, 0.0};
    for (std::size_t row = ps.observation_offsets[p]; row < ps.observation_offsets[p + 1]; ++row) {
      const std::uint32_t image = ps.observations[row].image_index;
      if (!posed_other[image]) continue;
      const Pixel* px = pixels->find(row);
      if (!px) continue;
      const auto& im = images[image];
      const auto& camera = source.image_table.cameras[im.camera_index];
      const auto k = camera.model.focal_principal();
      const Vec3 ray = camera.model.undistort_to_ray({((*px)[0] - k.cx) / k.fx, ((*px)[1] - k.cy) / k.fy});
      const Vec3 d = stored_pose(im).rotation.inverse().rotate_vector(ray);
      const double n2 = gb::dot(d, d);
      // Written as a negated comparison so that NaN is skipped along with zero. Dividing by the
      // length then gives each camera the same weight in the sum.
      if (!(n2 > 0.0)) continue;
      const double n = std::sqrt(n2);
      for (std::size_t c = 0; c < 3; ++c) sum[c] += d[c] / n;
    }
    const double s2 = gb::dot(sum, sum);
    // Rays that cancel out, or the absence of usable rays, leave no direction, and the point then
    // yields no pair.
    if (s2 > 0.0) {
      const double s = std::sqrt(s2);
      held_dir[at(p)] = Vec3{sum[0] / s, sum[1] / s, sum[2] / s};
    }
  }

  std::vector<std::vector<Pair>> pairs(m);
  for (std::size_t k = 0; k < m; ++k) {
    const auto& im = images[targets[k]];
    const auto& camera = source.image_table.cameras[im.camera_index];
    for (std::size_t j = 0; j < target_rows[k].size(); ++j) {
      const std::uint32_t p = target_points[k][j];
      const Pixel* px = pixels->find(target_rows[k][j]);
      ORVANE_CHECK(px != nullptr, "target row");
      // A point with neither a held-out position nor a direction is dropped here, so a target can
      // have fewer correspondences than observations.
      std::optional<Pair> pair;
      const std::size_t s = at(p);
      if (held_pos[s])
        pair = Pair::make(finite::kTrackPoint, *px, *held_pos[s], false, camera);
      else if (held_dir[s])
        pair = Pair::make(finite::kTrackBearing, *px, *held_dir[s], true, camera);
      if (pair) pairs[k].push_back(*pair);
    }
  }
  std::vector<clusters::TargetClusters> cluster_records(m);
  if (cluster_patches) {
    auto support = clusters::cluster_support(source, *cluster_patches, targets, is_target, posed_other,
                                             has_rows, options.max_cluster_residual_px);
    if (!support) {
      ResectImageError e = call_error(K::Matches);
      e.sentence = std::move(support.error());
      return std::unexpected(std::move(e));
    }
    cluster_records = std::move(*support);
    ORVANE_CHECK(cluster_records.size() == m, "every target has pairs");
    for (std::size_t k = 0; k < m; ++k) {
      const auto& camera = source.image_table.cameras[images[targets[k]].camera_index];
      for (const auto& [px, x] : cluster_records[k].pairs)
        if (auto pair = Pair::make(finite::kCluster, px, x, false, camera)) pairs[k].push_back(*pair);
    }
  }

  // Sized in advance so that each task writes only its own element: no lock is needed, and the
  // results do not depend on which thread finishes first.
  std::vector<Estimate> estimates(m);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, m, 1),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                      for (std::size_t k = range.begin(); k != range.end(); ++k)
                        estimates[k] = estimate_target(source, targets[k], pairs[k], options);
                    });

  // Derived reconstruction: only the points that an accepted target observes move or go; a refused
  // target's points keep their stored positions.
  std::vector<std::optional<CameraPose>> overrides(n_img);
  std::vector<std::uint32_t> accepted_points;
  for (std::size_t k = 0; k < m; ++k) {
    if (!estimates[k].accepted) continue;
    overrides[targets[k]] = estimates[k].pose;
    // Points at infinity are left out, so their stored directions stay unchanged even under an
    // accepted target.
    for (const std::uint32_t p : target_points[k])
      if (ps.points[p].position_xyzw[3] != 0.0) accepted_points.push_back(p);
  }
  accepted_points = sorted_unique(std::move(accepted_points));
  // This time the mask admits targets as well: accepted ones at their new poses through
  // `overrides`, refused ones at their stored poses.
  const auto fresh = triangulate_points(source, accepted_points, *pixels, posed, overrides);

  ResectedImages out;
  out.reconstruction = source.clone_for_edit();
  auto& dst = out.reconstruction;
  for (std::size_t k = 0; k < m; ++k) {
    if (!estimates[k].accepted) continue;
    auto& im = dst.image_table.images[targets[k]];
    im.quaternion_wxyz = estimates[k].pose.rotation.to_wxyz_array();
    im.translation_xyz = estimates[k].pose.translation;
  }
  std::vector<std::uint32_t> retri_set, removed_set;
  std::vector<bool> keep(ps.points.size(), true);
  for (std::size_t k = 0; k < accepted_points.size(); ++k) {
    const std::uint32_t p = accepted_points[k];
    auto& pos = dst.point_set.points[p].position_xyzw;
    // The new triangulation wins, the held-out position is the fallback, and a point with neither
    // is removed. Its stored position is not kept, since it may rest on the pose just replaced.
    const std::optional<Vec3>& x = fresh[k] ? fresh[k] : held_pos[at(p)];
    if (fresh[k]) retri_set.push_back(p);
    if (x) {
      pos[0] = (*x)[0];
      pos[1] = (*x)[1];
      pos[2] = (*x)[2];
    } else {
      keep[p] = false;
      removed_set.push_back(p);
    }
  }
  // Filtering renumbers the points after a removed one, so it follows the last write by source
  // index. `removed` keeps the source's numbering.
  if (!removed_set.empty()) dst = dst.filter_points_by_mask(keep);
  out.removed = removed_set;

  // Measured on the source, so that the size of a move is not judged against a scene the move
  // itself has changed.
  const std::optional<double> scale = scene_scale(source);
  const std::string source_name = cluster_patches ? "tracks_and_clusters" : "tracks";
  ResectTotals& tot = out.totals;
  for (std::size_t k = 0; k < m; ++k) {
    const Estimate& e = estimates[k];
    const auto& rec = cluster_records[k];
    ResectImageReport rep;
    rep.image_index = e.image;
    rep.image_name = images[e.image].name;
    rep.source = source_name;
    rep.rotation_only = e.rotation_only;
    rep.track_correspondences = e.track_correspondences;
    rep.bearing_correspondences = e.bearing_correspondences;
    rep.cluster_correspondences = e.cluster_correspondences;
    rep.correspondences = e.track_correspondences + e.cluster_correspondences;
    rep.track_inliers = e.track_inliers;
    rep.bearing_inliers = e.bearing_inliers;
    rep.cluster_inliers = e.cluster_inliers;
    rep.inliers = e.track_inliers + e.cluster_inliers;
    rep.clusters_considered = rec.considered;
    rep.clusters_skipped = rec.skipped;
    rep.clusters_untracked = rec.untracked;
    rep.clusters_failed = rec.failed;
    rep.clusters_inconsistent = rec.inconsistent;
    rep.inlier_fraction = e.inlier_fraction;
    rep.accepted = e.accepted;
    rep.refusal = e.refusal;
    if (e.accepted) {
      const CameraPose stored = stored_pose(images[e.image]);
      rep.rotation_deg = rotation_angle_deg(e.pose.rotation, stored.rotation);
      const Vec3 a = world_centre(e.pose.rotation, e.pose.translation);
      const Vec3 b = world_centre(stored.rotation, stored.translation);
      rep.translation = std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
    }
    if (scale) rep.translation_scene = rep.translation / *scale;
    rep.scene_scale = scale;
    // These three count among the target's own points. One point shared by two targets shows up in
    // both reports, which is why the totals below use the set sizes instead of sums.
    rep.held_out_points = distinct(target_points[k], held_set);
    rep.retriangulated = distinct(target_points[k], retri_set);
    rep.removed_points = distinct(target_points[k], removed_set);

    tot.correspondences += rep.correspondences;
    tot.track_correspondences += rep.track_correspondences;
    tot.bearing_correspondences += rep.bearing_correspondences;
    tot.cluster_correspondences += rep.cluster_correspondences;
    tot.inliers += rep.inliers;
    tot.track_inliers += rep.track_inliers;
    tot.bearing_inliers += rep.bearing_inliers;
    tot.cluster_inliers += rep.cluster_inliers;
    tot.clusters_untracked += rep.clusters_untracked;
    tot.clusters_inconsistent += rep.clusters_inconsistent;
    tot.accepted += rep.accepted ? 1 : 0;
    out.reports.push_back(std::move(rep));
  }
  tot.targets = m;
  tot.refused = m - tot.accepted;
  // Pools the counts instead of averaging the fractions: 8 of 10 and 10 of 90 give 18 / 100 =
  // 0.18, where the mean of the fractions would be about 0.46.
  tot.inlier_fraction = tot.correspondences == 0
                            ? 0.0
                            : static_cast<double>(tot.inliers) / static_cast<double>(tot.correspondences);
  tot.held_out_points = held_set.size();
  tot.retriangulated = retri_set.size();
  tot.removed_points = removed_set.size();
  tot.scene_scale = scale;
  write_provenance(dst, out.reports, tot);
  return out;
}

std::expected<ResectedImage, ResectInPlaceError> resect_image_in_place(
    const ZuvoReconstruction& source, std::uint32_t image,
    const orvane_matches_format::MatchesData* cluster_patches, const ResectImagesOptions& options) {
  // The span needs storage that outlives the call, which this one-element array provides.
  const std::uint32_t one[1] = {image};
  auto r = resect_images(source, one, cluster_patches, options);
  if (!r)
    return std::unexpected(ResectInPlaceError{ResectInPlaceError::Kind::Resect, std::move(r.error()), {}});
  ORVANE_CHECK(r->reports.size() == 1, "one target, one report");
  ResectImageReport report = std::move(r->reports.front());
  // A refusal is an ordinary outcome for resect_images, so it has to be turned into an error here.
  // The reconstruction built alongside it is discarded.
  if (report.refusal)
    return std::unexpected(
        ResectInPlaceError{ResectInPlaceError::Kind::Refused, {}, std::move(*report.refusal)});
  return ResectedImage{std::move(r->reconstruction), std::move(report), std::move(r->removed)};
}

}  // namespace orvane_core::geometry::resect_images
