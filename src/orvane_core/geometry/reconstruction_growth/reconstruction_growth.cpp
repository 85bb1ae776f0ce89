/*
 * Grows a reconstruction from its posed seed images to as many others as can be registered, then
 * refines it once more with the focal released. grow_reconstruction builds the tables and the
 * state, then loops: count usable observations per unposed image, resect the best one, and accept
 * it, defer it or, when nothing else is left, force it on trial. Accepted poses lead to new
 * points, which change the counts, so these are taken afresh on each pass. GrowInputs stays
 * constant during growth while the helpers change GrowState in place; a forced trial takes a
 * Rollback first so that it can be undone. The final adjustment may change the camera, so from
 * there on rays are computed from that camera.
 */
#include "orvane_core/geometry/reconstruction_growth/reconstruction_growth.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <variant>

#include "orvane_core/geometry/bundle_adjust/bundle_adjust.hpp"
#include "orvane_core/geometry/bundle_adjust/pool_range.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/median.hpp"

namespace orvane_core::geometry::reconstruction_growth {

namespace {

namespace ba = orvane_core::geometry::bundle_adjust;
namespace br = orvane_core::geometry::batch_resection;

// Reprojection distance in pixels below which an observation counts as holding when a forced trial
// is judged.
constexpr double kInlierPx = 3.0;
constexpr std::size_t kMinP3pInliers = 12;
constexpr std::size_t kMaxInits = 3;
constexpr std::size_t kFinalMaxImages = 120;
constexpr ba::BaSchedule kFinalSchedule[] = {{50.0, 5.0}, {12.0, 2.0}, {4.0, 1.0}};
constexpr double kInf = std::numeric_limits<double>::infinity();
// Observations per range of the candidate counts, at least: fewer stay on the calling thread.
constexpr std::size_t kCountGrain = 8192;

// Directions are excluded because they carry no depth to fix a camera position with. Testing x is
// enough to spot a blank row, since blank rows are set to NaN in all three coordinates.
bool usable(const GrowState& s, std::size_t cluster) {
  return std::isfinite(s.points[cluster][0]) && !s.point_at_infinity[cluster];
}

// Usable observations of every un-posed image: counts over ranges of observations on the pool, added
// up afterwards (whole numbers, so in any order).
std::vector<std::size_t> candidate_counts(const GrowState& s, const GrowInputs& in) {
  const std::size_t n_obs = in.cluster_indexes.size();
  // Below two full grains the work stays on the calling thread: 16383 observations give 1 part,
  // 16384 give 2. The cap of 64 also bounds the scratch table, which holds one row of n_images
  // counts for each part.
  const std::size_t parts = ba::pool_available() ? std::min<std::size_t>(64, n_obs / kCountGrain) : 0;
  auto count_range = [&](std::size_t lo, std::size_t hi, std::size_t* counts) {
    for (std::size_t k = lo; k < hi; ++k) {
      const std::size_t i = in.image_indexes[k];
      if (!s.posed[i] && usable(s, in.cluster_indexes[k])) ++counts[i];
    }
  };
  std::vector<std::size_t> counts(in.n_images, 0);
  if (parts < 2) {
    count_range(0, n_obs, counts.data());
    return counts;
  }
  std::vector<std::size_t> part(parts * in.n_images, 0);
  // Each part counts into its own row, so threads share no counter. The bounds n_obs * r / parts
  // meet end to end: 20000 observations in 2 parts split at 10000, with none dropped or counted
  // twice.
  ba::for_each_range(true, parts, 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t r = lo; r < hi; ++r)
      count_range(n_obs * r / parts, n_obs * (r + 1) / parts, &part[r * in.n_images]);
  });
  for (std::size_t r = 0; r < parts; ++r)
    for (std::size_t i = 0; i < in.n_images; ++i) counts[i] += part[r * in.n_images + i];
  return counts;
}

// With no accepted image there is nothing to compare with, and a gate of 0 lets any fraction
// through. Fractions {0.6, 0.8, 0.9} with an accept_gate of 0.35 give 0.35 × 0.8 = 0.28.
double gate_of(const GrowState& s, double accept_gate) {
  if (s.accepted_fractions.empty()) return 0.0;
  return accept_gate * orvane_core_base::numeric::median(s.accepted_fractions);
}

// With the growth camera the rays computed once are used; the released final camera computes its own.
void fill(GrowState& s, const GrowInputs& in) {
  fill_new_points(in.cluster_indexes, in.image_indexes, in.rays, s.posed, s.quaternions, s.translations, s.points,
                  s.point_at_infinity);
}

void fill(GrowState& s, const GrowInputs& in, const CameraIntrinsics& camera) {
  fill_new_points(camera, in.cluster_indexes, in.image_indexes, in.positions_xy, s.posed, s.quaternions,
                  s.translations, s.points, s.point_at_infinity);
}

// The one resection behind both regular and forced attempts, so the two differ in how they judge
// the outcome and not in how it is found.
br::ResectOutcome resect(const GrowState& s, const GrowInputs& in, std::size_t image,
                         const Correspondences& corr) {
  const std::vector<CameraPose> inits = fallback_inits(in, image, s.posed, s.quaternions, s.translations);
  return br::resect_one(in.camera, corr.pixels, corr.points, corr.rays, kMinP3pInliers, in.options.seed,
                        inits);
}

Correspondences gather(const GrowState& s, const GrowInputs& in, std::size_t image) {
  return gather_correspondences(in.obs_by_image[image], in.cluster_indexes, in.positions_xy, in.rays,
                                s.points, s.point_at_infinity);
}

// Pose, flag and order change together, since run_ba takes its window from order and its filter
// from posed. The image must be unposed on entry, or order would list it twice.
void store_pose(GrowState& s, std::size_t image, const RotQuaternion& q, const Vec3& t) {
  s.quaternions[image] = q;
  s.translations[image] = t;
  s.posed[image] = 1;
  s.order.push_back(image);
}

// A regular attempt: deferred on failure or below the gate, otherwise accepted.
void regular_attempt(GrowState& s, const GrowInputs& in, std::size_t image, std::size_t ba_every) {
  // Resected and Fallback both offer a pose with an inlier fraction; any other outcome defers the
  // image. A deferred image is passed over by regular attempts until it leaves the deferred set.
  const Correspondences corr = gather(s, in, image);
  const br::ResectOutcome r = resect(s, in, image, corr);
  RotQuaternion q;
  Vec3 t{};
  double fraction = 0.0;
  if (const auto* p = std::get_if<br::Resected>(&r)) {
    q = p->rotation, t = p->translation, fraction = p->inlier_fraction;
  } else if (const auto* f = std::get_if<br::Fallback>(&r)) {
    q = f->rotation, t = f->translation, fraction = f->inlier_fraction;
  } else {
    s.deferred.insert(image);
    return;
  }
  // The fraction is compared before it is added to the list, so an image has no influence on its
  // own gate. With a gate of 0.28, a fraction of 0.25 is deferred and 0.30 passes.
  if (!s.accepted_fractions.empty() && fraction < gate_of(s, in.options.accept_gate)) {
    s.deferred.insert(image);
    return;
  }
  s.accepted_fractions.push_back(fraction);
  store_pose(s, image, q, t);
  // An acceptance can add and move points, so images deferred earlier may now succeed; rearm
  // permits one more retry of them.
  s.rearm = true;
  ++s.accepted;
  // Points are filled before any adjustment so that it can already use those the new image made
  // possible.
  fill(s, in);
  if (++s.since_ba >= ba_every) {
    s.since_ba = 0;
    s.run_ba(in);
  }
}

GrowInputs make_inputs(std::span<const std::uint32_t> cluster_indexes,
                       std::span<const std::uint32_t> image_indexes, std::span<const Pixel> positions_xy,
                       const CameraIntrinsics& camera, std::span<const std::uint32_t> posed_indexes,
                       const GrowOptions& options) {
  GrowInputs in(cluster_indexes, image_indexes, positions_xy, camera, options);
  // Sizes from ids are taken in 64 bits: the largest u32 id plus one does not wrap.
  for (const std::uint32_t i : image_indexes) in.n_images = std::max(in.n_images, std::size_t{i} + 1);
  // Posed images without observations still need a slot, so both index lists take part in the
  // size.
  for (const std::uint32_t i : posed_indexes) in.n_images = std::max(in.n_images, std::size_t{i} + 1);
  // Reads the largest cluster index off the end, which is correct because the caller has checked
  // that the indexes are nondecreasing.
  in.n_clusters = cluster_indexes.empty() ? 0 : std::size_t{cluster_indexes.back()} + 1;
  in.obs_by_image.resize(in.n_images);
  for (std::size_t k = 0; k < image_indexes.size(); ++k) in.obs_by_image[image_indexes[k]].push_back(k);
  in.covisibility = build_covisibility(cluster_indexes, image_indexes, in.n_images, in.n_clusters);
  in.rays = pixel_rays(camera, positions_xy);
  return in;
}

// The observations an adjustment over the images flagged in `images` takes: finite points, the mask set,
// and when `points` is given only the points it flags.
struct Observations {
  std::vector<Pixel> uv;
  std::vector<std::uint32_t> image, point;
};

// An empty points span means no point filter. The three columns stay parallel and keep the input
// order; final_adjustment later matches residuals to points by position in them.
Observations observations_of(const GrowState& s, const GrowInputs& in, std::span<const std::uint8_t> images,
                             std::span<const std::uint8_t> points = {}) {
  Observations o;
  for (std::size_t k = 0; k < in.cluster_indexes.size(); ++k) {
    const std::uint32_t i = in.image_indexes[k], c = in.cluster_indexes[k];
    if (!images[i] || !std::isfinite(s.points[c][0]) || !s.ba_mask[k] || (!points.empty() && !points[c]))
      continue;
    o.uv.push_back(in.positions_xy[k]);
    o.image.push_back(i);
    o.point.push_back(c);
  }
  return o;
}

// Runs the final schedule in place on the state's poses and points, with one camera shared by all
// images. When release_focal is set the solved camera is found in the result and not in the state,
// so the caller has to pick it up there.
ba::BundleAdjustment finish_adjust(GrowState& s, const GrowInputs& in, const CameraIntrinsics& camera,
                                   const Observations& o, bool release_focal,
                                   const std::optional<ba::PointConstraints>& constraints,
                                   std::size_t min_track = 2) {
  const ba::BaCameras cams = ba::BaCameras::shared(camera, s.posed.size());
  ba::BundleAdjustOptions bo;
  bo.free_points_cross = in.options.free_points_cross;
  bo.opt_f = release_focal;
  bo.schedule = kFinalSchedule;
  bo.max_iters = 60;
  bo.min_track = min_track;
  bo.min_obs = 12;
  bo.workspace = s.workspace;
  const ba::BundleAdjustment r =
      ba::bundle_adjust(cams, s.quaternions, s.translations, s.points, o.uv, o.image, o.point,
                        std::span<const std::uint8_t>(s.point_at_infinity), constraints, std::nullopt, bo,
                        orvane_progress::Progress::none());
  for (std::size_t c = 0; c < s.points.size(); ++c)
    s.point_at_infinity[c] = std::isfinite(s.points[c][0]) ? r.point_at_infinity[c] : 0;
  return r;
}

// The posed images left out of the finish's selection, brought to the camera it solved and the points it
// moved (`held`). Their poses come first, each against those points alone: the points only they see still
// sit where the old camera and poses put them, and would hold a left-out stretch of the capture where it
// was. Those points are then triangulated afresh from the new poses, and one adjustment of the left-out
// poses and those points, the selection's points held, settles both.
void adjust_left_out(GrowState& s, const GrowInputs& in, const CameraIntrinsics& camera,
                     std::span<const std::uint8_t> outside, std::span<const std::uint8_t> held) {
  // Held points keep their place in both passes below. The others are marked free, but the first
  // pass does not see them because its observations are filtered by held.
  ba::PointConstraints pc = ba::PointConstraints::all_free(s.points.size());
  for (std::size_t c = 0; c < held.size(); ++c)
    if (held[c]) pc.kinds[c] = ba::kPointHeld;
  // Every point of this pose-only pass is held, so a point seen once still fixes its image.
  finish_adjust(s, in, camera, observations_of(s, in, outside, held), false, pc, 1);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Blanks the points seen from a left-out image, apart from held ones and directions. fill works
  // on blank rows only, so without this step the old positions would survive. A blanked point that
  // fill cannot solve stays NaN and drops out of the adjustment that follows.
  for (std::size_t k = 0; k < in.cluster_indexes.size(); ++k) {
    const std::uint32_t c = in.cluster_indexes[k];
    if (outside[in.image_indexes[k]] && !held[c] && !s.point_at_infinity[c]) s.points[c] = {nan, nan, nan};
  }
  // Needs the released camera: the rays stored in the inputs belong to the starting one.
  fill(s, in, camera);
  const Observations rest = observations_of(s, in, outside);
  // No point filter this time, so the held points anchor the poses while the fresh ones move with
  // them. min_track is back at its default of 2, since a free point needs a second view to fix its
  // depth.
  if (!rest.image.empty()) finish_adjust(s, in, camera, rest, false, pc);
}

// The last adjustment, the focal released: past 120 posed images only those of a covisibility-spread
// selection (every posed image when it holds fewer than two), then the posed images left out.
CameraIntrinsics final_adjustment(GrowState& s, const GrowInputs& in) {
  const std::size_t n_posed =
      static_cast<std::size_t>(std::count(s.posed.begin(), s.posed.end(), std::uint8_t{1}));
  std::optional<std::vector<std::uint8_t>> subset;
  // Without a table, or with a selection of fewer than two images, subset stays unset: every posed
  // image takes part and the function returns after this one adjustment.
  if (n_posed > kFinalMaxImages && in.covisibility)
    subset = posed_selection(*in.covisibility, s.posed, kFinalMaxImages);
  const Observations chosen = observations_of(s, in, subset ? *subset : s.posed);
  const ba::BundleAdjustment r = finish_adjust(s, in, in.camera, chosen, true, std::nullopt);
  // An empty camera list offers no solved camera to take, so the given one stays in use.
  const CameraIntrinsics camera = r.cameras.empty() ? in.camera : r.cameras[0];
  if (!subset) return camera;
  std::vector<std::uint8_t> outside(s.posed.size(), 0), held(s.points.size(), 0);
  bool any = false;
  for (std::size_t i = 0; i < outside.size(); ++i) {
    // Flags the posed images the selection passed over; unposed ones stay 0, as they have no pose
    // to bring along.
    outside[i] = s.posed[i] && !(*subset)[i];
    any = any || outside[i];
  }
  // Held: the points the selection's last round solved on from at least as many of its images as the median
  // such point. Points seen from a few of them only, at its edges, are the least certain, and held they
  // would bend the stretch left out beyond; they are placed again with the images left out.
  std::vector<std::uint32_t> solved(s.points.size(), 0);
  // residual_norms runs parallel to the observations handed in, so entry k belongs to
  // chosen.point[k]. A residual at or beyond the last round's trim_px does not count towards its
  // point.
  for (std::size_t k = 0; k < chosen.point.size(); ++k)
    if (r.residual_norms[k] < kFinalSchedule[std::size(kFinalSchedule) - 1].trim_px) ++solved[chosen.point[k]];
  std::vector<double> counts;
  for (const std::uint32_t n : solved)
    if (n >= 2) counts.push_back(static_cast<double>(n));
  // Points with fewer than two such observations stay out of the median, which they would pull
  // down. Counts {0, 1, 2, 4, 6} reduce to {2, 4, 6}, so the threshold is 4 and the points with 4
  // and 6 are held. With nothing left the threshold is 2, which no point reaches, so none is held.
  const double held_min = counts.empty() ? 2.0 : std::max(2.0, orvane_core_base::numeric::median(counts));
  for (std::size_t c = 0; c < held.size(); ++c)
    held[c] = solved[c] >= held_min && std::isfinite(s.points[c][0]) ? 1 : 0;
  if (any) adjust_left_out(s, in, camera, outside, held);
  return camera;
}

}  // namespace

// Copies what an adjustment and the mask edits can alter. posed and order are not included: a
// trial sets one flag and appends one entry, and force_accept takes those back itself. ba_runs is
// not included either, so a rejected trial still counts as an adjustment run.
Rollback Rollback::take(const GrowState& s) {
  return Rollback{s.quaternions, s.translations, s.points, s.point_at_infinity, s.ba_mask, s.since_ba};
}

void Rollback::restore(GrowState& s) const {
  s.quaternions = quaternions;
  s.translations = translations;
  s.points = points;
  s.point_at_infinity = point_at_infinity;
  s.ba_mask = ba_mask;
  s.since_ba = since_ba;
}

Correspondences gather_correspondences(std::span<const std::size_t> obs,
                                       std::span<const std::uint32_t> cluster_indexes,
                                       std::span<const Pixel> positions_xy, std::span<const Vec3> rays,
                                       std::span<const Vec3> points,
                                       std::span<const std::uint8_t> point_at_infinity) {
  Correspondences out;
  for (const std::size_t k : obs) {
    const std::size_t c = cluster_indexes[k];
    // The same condition as usable, so for an unchanged state the list is as long as the candidate
    // count of an unposed image.
    if (!std::isfinite(points[c][0]) || point_at_infinity[c]) continue;
    // obs records where each kept row came from. The resection reports inliers as positions in
    // this filtered list, and force_accept maps them back to observations through obs.
    out.obs.push_back(k);
    out.pixels.push_back(positions_xy[k]);
    out.points.push_back(points[c]);
    out.rays.push_back(rays[k]);
  }
  return out;
}

GrowState seed_state(const GrowInputs& in, std::span<const std::array<double, 4>> quaternions_wxyz,
                     std::span<const Vec3> translations, std::span<const std::uint32_t> posed_indexes) {
  GrowState s;
  s.quaternions.assign(in.n_images, RotQuaternion::identity());
  s.translations.assign(in.n_images, Vec3{0.0, 0.0, 0.0});
  s.posed.assign(in.n_images, 0);
  // Seed rows are packed while the state has one slot per image, so row k goes to slot
  // posed_indexes[k]. The other images keep identity and zero as fillers, which posed = 0 keeps
  // out of use. If an index appears twice, the later row wins.
  for (std::size_t k = 0; k < posed_indexes.size(); ++k) {
    const std::size_t i = posed_indexes[k];
    s.quaternions[i] = RotQuaternion::from_wxyz_array(quaternions_wxyz[k]);
    s.translations[i] = translations[k];
    s.posed[i] = 1;
  }
  // Walking the flags instead of posed_indexes gives ascending order and lists a repeated seed
  // once.
  for (std::size_t i = 0; i < in.n_images; ++i)
    if (s.posed[i]) s.order.push_back(i);
  s.ba_mask = ba_cluster_mask(in.cluster_indexes, in.image_indexes, in.n_clusters, in.options.ba_cluster_cap);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  s.points.assign(in.n_clusters, Vec3{nan, nan, nan});
  s.point_at_infinity.assign(in.n_clusters, 0);
  return s;
}

// Starting poses for a resection: the first three registered images of the covisibility ranking,
// or fewer if it is shorter. Without a table, or when the ranking is empty, the registered image
// with the lowest index serves instead. The result is empty only when no image is registered.
std::vector<CameraPose> fallback_inits(const GrowInputs& in, std::size_t image,
                                       std::span<const std::uint8_t> posed,
                                       std::span<const RotQuaternion> quaternions,
                                       std::span<const Vec3> translations) {
  std::vector<std::uint32_t> registered;
  for (std::size_t i = 0; i < posed.size(); ++i)
    if (posed[i]) registered.push_back(static_cast<std::uint32_t>(i));
  std::vector<std::uint32_t> chosen;
  if (in.covisibility && image < in.covisibility->num_images) {
    chosen = in.covisibility->rank_by_covisibility(static_cast<std::uint32_t>(image), registered);
    if (chosen.size() > kMaxInits) chosen.resize(kMaxInits);
  }
  if (chosen.empty() && !registered.empty()) chosen.push_back(registered.front());
  std::vector<CameraPose> out;
  for (const std::uint32_t i : chosen) out.push_back(CameraPose{quaternions[i], translations[i]});
  return out;
}

std::optional<std::size_t> force_accept_trial(const GrowState& state, std::span<const std::size_t> counts,
                                              std::size_t min_obs) {
  std::optional<std::size_t> best;
  // deferred iterates in ascending order and a later image needs strictly more observations to
  // take over, so ties go to the lowest index: images 2 and 4 with 30 each give 2. force_tried
  // limits each image to one trial.
  for (const std::size_t i : state.deferred) {
    // As in regular attempts, an image without usable observations is never a candidate.
    if (state.force_tried.contains(i) || counts[i] < min_obs || counts[i] == 0) continue;
    if (!best || counts[i] > counts[*best]) best = i;
  }
  return best;
}

// Puts an image into the state on trial, adjusts with it, and judges it by how well its pose fits
// afterwards, not by the fraction the resection reported. Without a pose to try it returns false
// before anything has changed; on rejection it puts poses, points and mask back as they were.
bool force_accept(GrowState& s, const GrowInputs& in, std::size_t image, const Correspondences& corr,
                  const br::ResectOutcome& outcome) {
  const auto* p3p = std::get_if<br::Resected>(&outcome);
  const auto* fallback = std::get_if<br::Fallback>(&outcome);
  if (!p3p && !fallback) return false;
  // Must come before store_pose, which overwrites the image's pose slot.
  const Rollback snapshot = Rollback::take(s);
  store_pose(s, image, p3p ? p3p->rotation : fallback->rotation,
             p3p ? p3p->translation : fallback->translation);

  std::vector<std::size_t> inlier_obs;
  if (p3p) {
    for (const std::size_t k : p3p->inliers) inlier_obs.push_back(corr.obs[k]);
    // Admit the inliers' clusters whole, then only the inliers of this image.
    std::vector<std::uint8_t> cluster_hit(in.n_clusters, 0);
    // The order of these loops matters. Opening whole clusters brings in the other images' views
    // of them, even where ba_cluster_cap had shut them out, but it can also open outliers of this
    // image. Clearing all of this image's observations and then setting the inliers leaves just
    // those. If the image has observations {3, 8, 9} and inliers {3, 9}, observation 8 ends at 0
    // even when its cluster was opened.
    for (const std::size_t k : inlier_obs) cluster_hit[in.cluster_indexes[k]] = 1;
    for (std::size_t k = 0; k < in.cluster_indexes.size(); ++k)
      if (cluster_hit[in.cluster_indexes[k]]) s.ba_mask[k] = 1;
    for (const std::size_t k : in.obs_by_image[image]) s.ba_mask[k] = 0;
    for (const std::size_t k : inlier_obs) s.ba_mask[k] = 1;
  }
  s.run_ba(in);
  s.since_ba = 0;

  const RotQuaternion& q = s.quaternions[image];
  const Vec3& t = s.translations[image];
  std::size_t considered = 0, within = 0;
  // Counted after the adjustment, as points may have moved, become directions or been newly
  // triangulated. Usable observations count whether masked or not, so outliers lower phi: 9 of 30
  // within the limit give 0.3.
  for (const std::size_t k : in.obs_by_image[image]) {
    const std::size_t c = in.cluster_indexes[k];
    if (!usable(s, c)) continue;
    ++considered;
    const auto r = residual_norm(in.camera, q, t, s.points[c], false, in.positions_xy[k]);
    within += (r && *r < kInlierPx) ? 1 : 0;
  }
  const double phi = considered == 0 ? 0.0 : static_cast<double>(within) / static_cast<double>(considered);
  const double gate = gate_of(s, in.options.accept_gate);
  bool keep = phi >= gate;
  // A Resected pose has a second way to be kept: at least half of its inliers still hold, so 6 of
  // 12 are enough. Directions count here, because an inlier's point may have become one in the
  // adjustment. A Fallback brings no inlier list and has to pass the gate.
  if (!keep && p3p) {
    std::size_t held = 0;
    for (const std::size_t k : inlier_obs) {
      const std::size_t c = in.cluster_indexes[k];
      const auto r =
          residual_norm(in.camera, q, t, s.points[c], s.point_at_infinity[c] != 0, in.positions_xy[k]);
      held += (r && *r < kInlierPx) ? 1 : 0;
    }
    keep =
        static_cast<double>(held) / static_cast<double>(std::max<std::size_t>(1, inlier_obs.size())) >= 0.5;
  }
  if (keep) {
    // A forced image never lowers the median that gates later ones.
    s.accepted_fractions.push_back(std::max(phi, gate));
    ++s.accepted;
    fill(s, in);
    s.rearm = true;
    // The new pose and points may let deferred images through, so they all become regular
    // candidates again.
    s.deferred.clear();
    return true;
  }
  // Undoes store_pose. The image is still the last entry of order, since nothing has been appended
  // after it.
  s.posed[image] = 0;
  s.order.pop_back();
  snapshot.restore(s);
  return false;
}

ReconstructionGrowth build_result(const CameraIntrinsics& camera,
                                  std::span<const std::uint32_t> cluster_indexes,
                                  std::span<const std::uint32_t> image_indexes,
                                  std::span<const Pixel> positions_xy, double focal, const GrowState& s) {
  ReconstructionGrowth out;
  out.quaternions_wxyz.reserve(s.quaternions.size());
  for (const RotQuaternion& q : s.quaternions) out.quaternions_wxyz.push_back(q.to_wxyz_array());
  out.translations = s.translations;
  out.posed = s.posed;
  out.points = s.points;
  out.point_at_infinity = s.point_at_infinity;
  // Infinity stays where there is no residual: the image is unposed, the point is blank, or the
  // camera cannot image it.
  out.residual_norms.assign(cluster_indexes.size(), kInf);
  ba::for_each_range(ba::pool_available(), cluster_indexes.size(), kCountGrain, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t k = lo; k < hi; ++k) {
      const std::size_t i = image_indexes[k], c = cluster_indexes[k];
      if (!s.posed[i]) continue;
      const auto r = residual_norm(camera, s.quaternions[i], s.translations[i], s.points[c],
                                   s.point_at_infinity[c] != 0, positions_xy[k]);
      if (r) out.residual_norms[k] = *r;
    }
  });
  out.focal = focal;
  return out;
}

ReconstructionGrowth grow_reconstruction(std::span<const std::uint32_t> cluster_indexes,
                                         std::span<const std::uint32_t> image_indexes,
                                         std::span<const Pixel> positions_xy, const CameraIntrinsics& camera,
                                         std::span<const std::array<double, 4>> quaternions_wxyz,
                                         std::span<const Vec3> translations,
                                         std::span<const std::uint32_t> posed_indexes,
                                         const GrowOptions& options) {
  ORVANE_CHECK(cluster_indexes.size() == image_indexes.size(),
               "cluster_indexes and image_indexes length mismatch");
  ORVANE_CHECK(cluster_indexes.size() == positions_xy.size(),
               "cluster_indexes and positions_xy length mismatch");
  ORVANE_CHECK(quaternions_wxyz.size() == posed_indexes.size(),
               "quaternions_wxyz and posed_indexes length mismatch");
  ORVANE_CHECK(translations.size() == posed_indexes.size(), "translations and posed_indexes length mismatch");
  ORVANE_CHECK(std::is_sorted(cluster_indexes.begin(), cluster_indexes.end()),
               "cluster_indexes must be nondecreasing");

  const GrowInputs in =
      make_inputs(cluster_indexes, image_indexes, positions_xy, camera, posed_indexes, options);
  GrowState s = seed_state(in, quaternions_wxyz, translations, posed_indexes);
  ba::KeptWorkspace workspace;
  // The state borrows this storage by pointer, so the growth and final adjustments can reuse it
  // from one to the next.
  s.workspace = &workspace.get();
  // Triangulates from the seeds alone. Without these points each count would be zero and the loop
  // would end at once.
  fill(s, in);

  if (!posed_indexes.empty()) {
    // A tenth of the images, held between 3 and 8: 20 images give 3, 50 give 5 and 200 give 8.
    const std::size_t ba_every = std::min<std::size_t>(8, std::max<std::size_t>(3, in.n_images / 10));
    // The loop ends because each path uses something up: a regular attempt registers or defers an
    // image, a retry spends rearm, which an acceptance alone sets again, and a trial adds to
    // force_tried, which is not emptied.
    for (;;) {
      const std::vector<std::size_t> counts = candidate_counts(s, in);
      if (std::all_of(counts.begin(), counts.end(), [](std::size_t c) { return c == 0; })) break;
      // Strictly larger replaces, so the lowest index wins a tie; a zero count is never a candidate.
      std::optional<std::size_t> best;
      for (std::size_t i = 0; i < counts.size(); ++i)
        if (!s.deferred.contains(i) && counts[i] > 0 && (!best || counts[i] > counts[*best])) best = i;
      // best has the largest count of the images not deferred, so if it misses min_obs the others
      // do too.
      if (best && counts[*best] >= options.min_obs) {
        regular_attempt(s, in, *best, ba_every);
        continue;
      }
      // An adjustment may improve the points enough for deferred images to pass, so they get a
      // retry before one is forced. Clearing rearm stops this from repeating until another image
      // has been accepted.
      if (!s.deferred.empty() && s.rearm) {
        s.rearm = false;
        s.deferred.clear();
        s.run_ba(in);
        s.since_ba = 0;
        continue;
      }
      const std::optional<std::size_t> trial = force_accept_trial(s, counts, options.min_obs);
      if (!trial) break;
      s.force_tried.insert(*trial);
      // Once out of the deferred set, a rejected image may have another regular attempt;
      // force_tried keeps it from a second trial.
      s.deferred.erase(*trial);
      const Correspondences corr = gather(s, in, *trial);
      const br::ResectOutcome r = resect(s, in, *trial, corr);
      // The returned flag is not needed: the state is already updated or restored, and the next
      // pass counts again from it.
      force_accept(s, in, *trial, corr, r);
    }
  }

  // With nothing accepted the final adjustment is skipped, and residuals and focal come from the
  // camera passed in.
  if (s.accepted == 0)
    return build_result(camera, cluster_indexes, image_indexes, positions_xy, camera.model.first_parameter(),
                        s);
  const CameraIntrinsics final_camera = final_adjustment(s, in);
  // Clusters that are still blank get a last try with rays of the final camera, since the stored
  // rays belong to the starting one.
  fill(s, in, final_camera);
  return build_result(final_camera, cluster_indexes, image_indexes, positions_xy,
                      final_camera.model.first_parameter(), s);
}

}  // namespace orvane_core::geometry::reconstruction_growth
