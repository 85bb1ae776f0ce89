/*
 * Estimates camera poses for a list of images against fixed world points. resect_images_batch
 * checks the input shapes, groups the observations by image and builds the registered poses and
 * covisibility table once; parallel tasks then read these and write only their own output row.
 * Within a task, the image's correspondences go to resect_one, which first tries p3p_path and, if
 * that yields nothing, refines from up to two registered poses. Randomness enters through a seed
 * that mix_seed derives from the image id, so a row depends neither on its place in the request
 * nor on thread scheduling.
 */
#include "orvane_core/geometry/batch_resection/batch_resection.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "orvane_core/geometry/absolute_pose/absolute_pose.hpp"
#include "orvane_core/geometry/batch_resection/pose_ransac.hpp"
#include "orvane_core/geometry/bundle_adjust/pool_range.hpp"
#include "orvane_core/geometry/pose_refine/pose_refine.hpp"
#include "orvane_core/geometry/reconstruction_growth/growth_state.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/hypot.hpp"
#include "orvane_core_base/numeric/splitmix64.hpp"

namespace orvane_core::geometry::batch_resection {

namespace {

namespace ap = orvane_core::geometry::absolute_pose;
using orvane_core::features::cluster_match::covisibility::ClusterCovisibility;
using reconstruction_growth::build_covisibility;
namespace pr = orvane_core::geometry::pose_refine;
using orvane_core_base::numeric::kSplitMix64Increment;
using orvane_core_base::geometry::vec_ops::operator+;
using orvane_core_base::geometry::vec_ops::operator-;
using orvane_core_base::geometry::vec_ops::operator*;

// Shared by the refinement and by inlier_fraction, so that both paths judge a correspondence by
// the same pixel limit.
constexpr double kInlierPx = 3.0;
constexpr double kKeepFraction = 0.6;
constexpr std::size_t kTrimRounds = 5;
// A fallback fraction must exceed this to end the search over inits. It is stricter than the
// default accept gate of 0.30: a first init that gives 0.35 would be accepted, yet the second is
// still tried in case it does better.
constexpr double kFallbackEnough = 0.4;
constexpr std::size_t kMaxInits = 2;
// Stricter than the 6 inliers asked of the RANSAC in p3p_path. An image with 3 to 7
// correspondences therefore runs P3P but cannot pass this count, and ends in the fallback.
constexpr std::size_t kBatchMinInliers = 8;

bool finite_point(const Vec3& p) { return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]); }

double mean_focal(const CameraIntrinsics& camera) {
  const auto k = camera.model.focal_principal();
  return (k.fx + k.fy) / 2.0;
}

// Correspondences within 3 px at the pose over all of them (points taken as positions). The refinement's
// norms are residual_norm's wherever that has a value (1e6 stands for no pixel); a non-finite point has
// none and is never counted.
double inlier_fraction(const CameraIntrinsics& camera, std::span<const Pixel> pixels, std::span<const Vec3> points,
                       const RotQuaternion& q, const Vec3& t) {
  // Without this, an empty list would divide zero by zero and give NaN, which fails every gate
  // comparison.
  if (pixels.empty()) return 0.0;
  const std::vector<double> norms = pr::residual_norms(camera, pixels, points, q, t);
  std::size_t inliers = 0;
  // The finiteness test applies to the numerator only. A non-finite point still counts in the
  // divisor, so one such point among 40 otherwise perfect matches gives 39/40 = 0.975.
  for (std::size_t i = 0; i < norms.size(); ++i) inliers += norms[i] < kInlierPx && finite_point(points[i]) ? 1 : 0;
  return static_cast<double>(inliers) / static_cast<double>(pixels.size());
}

std::optional<Resected> p3p_path(const CameraIntrinsics& camera, std::span<const Pixel> pixels,
                                 std::span<const Vec3> points, std::span<const Vec3> rays, std::size_t min_inliers,
                                 std::uint64_t seed) {
  ap::AbsolutePoseOptions o;
  // The RANSAC compares rays, so a 4 px tolerance is turned into an angle at the mean focal
  // length: for a focal length of 800 px, atan(4/800) is about 0.005 rad. This is slightly looser
  // than the 3 px used later, leaving the refinement to tighten the set.
  o.max_angular_error = std::atan(4.0 / mean_focal(camera));
  o.confidence = 0.999;
  o.min_inliers = 6;
  o.seed = seed;
  o.max_iterations = 50000;
  o.local_optimization = true;
  const auto est = estimate_pose_blocked(rays, points, o, bundle_adjust::pool_available());
  if (!est) return std::nullopt;
  Resected out;
  // Turns the inlier mask into indices. Walking it in order is what makes the list ascending.
  for (std::size_t i = 0; i < est->inliers.size(); ++i)
    if (est->inliers[i]) out.inliers.push_back(i);
  // The caller's threshold is applied to the RANSAC inliers before refinement; the refined
  // fraction plays no part in whether this path succeeds.
  if (out.inliers.size() < min_inliers) return std::nullopt;
  std::vector<Pixel> in_px;
  std::vector<Vec3> in_pts;
  in_px.reserve(out.inliers.size());
  in_pts.reserve(out.inliers.size());
  for (std::size_t i : out.inliers) {
    in_px.push_back(pixels[i]);
    in_pts.push_back(points[i]);
  }
  // Only the RANSAC inliers are refined, starting from the estimated pose, so gross outliers
  // cannot pull on the polish.
  const auto refined = pr::refine_absolute_pose(camera, in_px, in_pts, est->rotation, est->translation, kTrimRounds,
                                                kKeepFraction, kInlierPx);
  out.rotation = refined.rotation;
  out.translation = refined.translation;
  // Measured over all correspondences, not just the refined subset. Taking the fraction of the
  // subset would hide the outliers and make the accept gate nearly meaningless.
  out.inlier_fraction = inlier_fraction(camera, pixels, points, refined.rotation, refined.translation);
  return out;
}

// Registered poses by image index, ascending; a later entry for the same image replaces an earlier one.
std::map<std::uint32_t, CameraPose> registered_poses(std::span<const std::array<double, 4>> q,
                                                     std::span<const Vec3> t, std::span<const std::uint32_t> idx) {
  std::map<std::uint32_t, CameraPose> out;
  for (std::size_t k = 0; k < idx.size(); ++k)
    out[idx[k]] = CameraPose{RotQuaternion(q[k][0], q[k][1], q[k][2], q[k][3]), t[k]};
  return out;
}

// Without a covisibility table the fallback starts from the lowest-index registered images.
std::vector<CameraPose> fallback_inits(const std::map<std::uint32_t, CameraPose>& registered) {
  std::vector<CameraPose> out;
  for (const auto& [image, pose] : registered) {
    if (out.size() == kMaxInits) break;
    out.push_back(pose);
  }
  return out;
}

// With one, from the registered images that share the most clusters with `image`, possibly none.
std::vector<CameraPose> covisible_inits(const ClusterCovisibility& covisibility, std::uint32_t image,
                                        const std::map<std::uint32_t, CameraPose>& registered,
                                        std::span<const std::uint32_t> registered_ids) {
  std::vector<CameraPose> out;
  // Ids at or past the table's size have no row to rank, so they get no inits. resect_images_batch
  // sizes the table to cover the requested ids as well.
  if (image >= covisibility.num_images) return out;
  for (const std::uint32_t i : covisibility.rank_by_covisibility(image, registered_ids)) {
    if (out.size() == kMaxInits) break;
    // at() throws for an unknown id; registered_ids must therefore hold keys of this same map, as
    // the caller ensures by building it from the map.
    out.push_back(registered.at(i));
  }
  return out;
}

}  // namespace

std::uint64_t mix_seed(std::uint64_t seed, std::uint64_t index) {
  // Unsigned arithmetic wraps modulo 2^64, which the mixing relies on. For seed 0 and index 0 the
  // value mixed is γ + γ = 2γ; for seed 3γ and index 2 the XOR cancels to 0 and γ alone is mixed.
  const std::uint64_t z = (((index + 1) * kSplitMix64Increment) ^ seed) + kSplitMix64Increment;
  return orvane_core_base::numeric::splitmix64_mix(z);
}

std::optional<double> residual_norm(const CameraIntrinsics& camera, const RotQuaternion& rotation,
                                    const Vec3& translation, const Vec3& point, bool at_infinity,
                                    const Pixel& pixel) {
  if (!finite_point(point)) return std::nullopt;
  Vec3 c = rotation.rotate_vector(point);
  // A direction has no position, so moving the camera must not change where it projects.
  if (!at_infinity) c = c + translation;
  const auto px = camera.ray_to_pixel(c);
  if (!px) return std::nullopt;
  return orvane_core_base::numeric::hypot((*px)[0] - pixel[0], (*px)[1] - pixel[1]);
}

ResectOutcome resect_one(const CameraIntrinsics& camera, std::span<const Pixel> pixels, std::span<const Vec3> points,
                         std::span<const Vec3> rays, std::size_t min_inliers, std::uint64_t seed,
                         std::span<const CameraPose> inits) {
  ORVANE_CHECK(pixels.size() == points.size() && rays.size() == points.size(),
               "resect_one: pixels, points and rays length mismatch");
  // P3P needs at least three points. A failure here is not final: control falls through to the
  // inits.
  if (points.size() > 2)
    if (auto r = p3p_path(camera, pixels, points, rays, min_inliers, seed)) return std::move(*r);
  if (inits.empty()) return Failed{};
  auto refine = [&](const CameraPose& init) {
    return pr::refine_absolute_pose(camera, pixels, points, init.rotation, init.translation, kTrimRounds,
                                    kKeepFraction, kInlierPx);
  };
  pr::RefinedPose best = refine(inits[0]);
  // The remaining inits are refined only if the first is poor. With fractions 0.35 then 0.45 the
  // second wins; with 0.45 first, the second is never refined.
  if (best.inlier_fraction <= kFallbackEnough) {
    for (std::size_t k = 1; k < inits.size(); ++k) {
      const pr::RefinedPose r = refine(inits[k]);
      // The strict comparison keeps the earlier init on a tie, so the order of the inits matters.
      if (r.inlier_fraction > best.inlier_fraction) best = r;
      if (r.inlier_fraction > kFallbackEnough) break;
    }
  }
  // Returned even when all inits did badly; the caller's accept gate decides whether the pose is
  // usable.
  return Fallback{best.rotation, best.translation, best.inlier_fraction};
}

BatchResection resect_images_batch(std::span<const std::uint32_t> cluster_indexes,
                                   std::span<const std::uint32_t> image_indexes,
                                   std::span<const Pixel> positions_xy, const CameraIntrinsics& camera,
                                   std::span<const Vec3> points, std::span<const std::uint32_t> image_list,
                                   std::span<const std::array<double, 4>> posed_quaternions_wxyz,
                                   std::span<const Vec3> posed_translations,
                                   std::span<const std::uint32_t> posed_indexes,
                                   const BatchResectionOptions& options) {
  ORVANE_CHECK(cluster_indexes.size() == image_indexes.size(), "cluster_indexes and image_indexes length mismatch");
  ORVANE_CHECK(cluster_indexes.size() == positions_xy.size(), "cluster_indexes and positions_xy length mismatch");
  ORVANE_CHECK(posed_quaternions_wxyz.size() == posed_indexes.size(),
               "posed_quaternions_wxyz and posed_indexes length mismatch");
  ORVANE_CHECK(posed_translations.size() == posed_indexes.size(),
               "posed_translations and posed_indexes length mismatch");
  ORVANE_CHECK(std::is_sorted(cluster_indexes.begin(), cluster_indexes.end()),
               "cluster_indexes must be nondecreasing");
  // The indexes are known to be nondecreasing by now, so the last is the largest and one
  // comparison bounds them all. The order of these two checks matters.
  if (!cluster_indexes.empty() && cluster_indexes.back() >= points.size())
    orvane::contract_violation(
        fmt::format("cluster index {} out of range for {} points", cluster_indexes.back(), points.size()).c_str());

  // Observations grouped by image (ascending within each image), sized by the observations rather than
  // by the largest image id, so that a stray large id allocates nothing.
  std::vector<std::size_t> by_image(cluster_indexes.size());
  std::iota(by_image.begin(), by_image.end(), std::size_t{0});
  // Stability keeps observations of one image in cluster order, which fixes the order the sampler
  // sees. Image indexes {1, 0, 1, 0} give {1, 3, 0, 2}.
  std::stable_sort(by_image.begin(), by_image.end(),
                   [&](std::size_t a, std::size_t b) { return image_indexes[a] < image_indexes[b]; });
  const auto registered = registered_poses(posed_quaternions_wxyz, posed_translations, posed_indexes);
  const std::vector<CameraPose> lowest_inits = fallback_inits(registered);
  std::vector<std::uint32_t> registered_ids;
  for (const auto& entry : registered) registered_ids.push_back(entry.first);
  // The image count covers every id the call names; computed in 64 bits so that no id wraps it.
  std::uint64_t n_images = 0;
  for (const auto ids : {image_indexes, image_list, posed_indexes})
    for (const std::uint32_t i : ids) n_images = std::max<std::uint64_t>(n_images, std::uint64_t{i} + 1);
  // May hold nothing, in which case the entries all use lowest_inits.
  const std::optional<ClusterCovisibility> covisibility =
      build_covisibility(cluster_indexes, image_indexes, static_cast<std::size_t>(n_images), points.size());

  const std::size_t m = image_list.size();
  BatchResection out;
  // Rows start as the skipped result, so an entry that returns early or fails needs no further
  // writes.
  out.quaternions_wxyz.assign(m, {1.0, 0.0, 0.0, 0.0});
  out.translations.assign(m, Vec3{0.0, 0.0, 0.0});
  out.inlier_fractions.assign(m, 0.0);
  out.accepted.assign(m, 0);

  auto resect_entry = [&](std::size_t k) {
    const std::uint32_t image = image_list[k];
    // Binary search for the image's run in by_image. An image without observations gives lo == hi
    // and hence empty lists. The second search may start at lo because the matching entries form a
    // prefix from there.
    const auto lo = std::partition_point(by_image.begin(), by_image.end(),
                                         [&](std::size_t o) { return image_indexes[o] < image; });
    const auto hi = std::partition_point(lo, by_image.end(), [&](std::size_t o) { return image_indexes[o] == image; });
    std::vector<Pixel> pixels;
    std::vector<Vec3> pts;
    pixels.reserve(static_cast<std::size_t>(hi - lo));
    pts.reserve(static_cast<std::size_t>(hi - lo));
    for (auto it = lo; it != hi; ++it) {
      const Vec3& p = points[cluster_indexes[*it]];
      // Dropped before the min_obs test, so only observations with a usable point count towards
      // it, and they do not lower the inlier fraction either.
      if (!finite_point(p)) continue;
      pixels.push_back(positions_xy[*it]);
      pts.push_back(p);
    }
    if (pixels.size() < options.min_obs) return;
    std::vector<Vec3> rays(pixels.size());
    for (std::size_t i = 0; i < pixels.size(); ++i) rays[i] = camera.pixel_to_ray(pixels[i]);
    // If the table exists but the image shares no cluster with a registered one, the list stays
    // empty; lowest_inits is not used as a substitute.
    const std::vector<CameraPose> inits =
        covisibility ? covisible_inits(*covisibility, image, registered, registered_ids) : lowest_inits;
    // Seeding with the image id rather than k makes repeated entries of image_list give identical
    // rows.
    const ResectOutcome r =
        resect_one(camera, pixels, pts, rays, kBatchMinInliers, mix_seed(options.seed, image), inits);
    auto store = [&](const RotQuaternion& q, const Vec3& t, double fraction) {
      out.quaternions_wxyz[k] = q.to_wxyz_array();
      out.translations[k] = t;
      out.inlier_fractions[k] = fraction;
      // The pose and fraction are stored whether or not the gate is met, so callers must consult
      // accepted. A fraction equal to the gate passes.
      out.accepted[k] = fraction >= options.accept_gate ? 1 : 0;
    };
    // A Failed outcome matches neither test and leaves the default row in place.
    if (const auto* p = std::get_if<Resected>(&r)) store(p->rotation, p->translation, p->inlier_fraction);
    if (const auto* f = std::get_if<Fallback>(&r)) store(f->rotation, f->translation, f->inlier_fraction);
  };
  // No locking is needed: the output vectors are already at full size, and a task writes only
  // element k of each. The byte-sized accepted flags matter here, since packed bits would share
  // memory between neighbouring rows.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, m, 1), [&](const tbb::blocked_range<std::size_t>& range) {
    for (std::size_t k = range.begin(); k != range.end(); ++k) resect_entry(k);
  });
  return out;
}

}  // namespace orvane_core::geometry::batch_resection
