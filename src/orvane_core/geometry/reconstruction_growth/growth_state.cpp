/*
 * Carries the heavy steps of growing a set of camera poses and points: choosing which observations
 * an adjustment may use, refining poses and points together, and triangulating clusters that still
 * lack a point. Observations are parallel columns (cluster, image, pixel, ray), and equal cluster
 * indexes must sit next to each other, since several loops here read a cluster as one run. A NaN
 * row in the points marks a cluster without a point. run_ba ties the pieces together: it picks
 * cameras, filters observations by pose, point and mask, adjusts, then calls fill_new_points so
 * the moved poses can give points to rows that are still NaN.
 */
#include "orvane_core/geometry/reconstruction_growth/growth_state.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "orvane_core/geometry/bundle_adjust/bundle_adjust.hpp"
#include "orvane_core/geometry/bundle_adjust/pool_range.hpp"
#include "orvane_core/reconstruction/triangulation/bundle_triangulation.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::geometry::reconstruction_growth {

namespace {

namespace ba = orvane_core::geometry::bundle_adjust;
namespace tri = orvane_core::reconstruction::triangulation;
using orvane_core_base::geometry::vec_ops::operator+;
using orvane_core_base::geometry::vec_ops::operator-;
using orvane_core_base::geometry::vec_ops::operator*;
using orvane_core_base::geometry::norm;

// Upper bound on the images asked for in an anchor adjustment, so the request stops growing with
// the number of posed cameras.
constexpr std::size_t kAnchorMaxImages = 150;
// Bundles per range of the new points' triangulation and observations per range of the ray maps.
constexpr std::size_t kBundleGrain = 256;
constexpr std::size_t kRayGrain = 4096;
constexpr ba::BaSchedule kGrowthSchedule[] = {{30.0, 3.0}, {8.0, 1.5}};

// All three coordinates are checked because this decides both whether a row still needs a point
// and whether a solved point may be stored.
bool finite_row(const Vec3& p) { return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]); }

}  // namespace

std::optional<ClusterCovisibility> build_covisibility(std::span<const std::uint32_t> cluster_indexes,
                                                      std::span<const std::uint32_t> image_indexes,
                                                      std::size_t n_images, std::size_t n_clusters) {
  ORVANE_CHECK(cluster_indexes.size() == image_indexes.size(),
               "cluster_indexes and image_indexes length mismatch");
  // The table refuses these anyway; deciding here first keeps the offsets from being built.
  if (n_images > orvane_core::features::cluster_match::covisibility::MAX_DENSE_IMAGES) return std::nullopt;
  if (cluster_indexes.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  // Slot c + 1 first holds the size of cluster c, and the running sum below turns sizes into start
  // offsets. Clusters {0, 0, 0, 2, 2} with n_clusters 3 give {0, 3, 0, 2}, then {0, 3, 3, 5}:
  // cluster 1 gets the empty range 3 to 3. The offsets index image_indexes as it stands, so the
  // observations must already be ordered by cluster.
  std::vector<std::uint32_t> starts(n_clusters + 1, 0);
  for (const std::uint32_t c : cluster_indexes) {
    ORVANE_CHECK(c < n_clusters, "cluster index must be below n_clusters");
    ++starts[std::size_t{c} + 1];
  }
  for (std::size_t c = 0; c < n_clusters; ++c) starts[c + 1] += starts[c];
  auto table = ClusterCovisibility::from_clusters_with_positions(starts, image_indexes, std::nullopt,
                                                                 n_images, std::nullopt, 0);
  if (!table) return std::nullopt;
  return std::move(*table);
}

std::vector<std::uint8_t> ba_cluster_mask(std::span<const std::uint32_t> cluster_indexes,
                                          std::span<const std::uint32_t> image_indexes,
                                          std::size_t n_clusters, std::size_t ba_cluster_cap) {
  ORVANE_CHECK(cluster_indexes.size() == image_indexes.size(),
               "cluster_indexes and image_indexes length mismatch");
  const std::size_t n_obs = cluster_indexes.size();
  // Past this return the cap is below n_clusters, which keeps by_span[k] in range when the kept
  // clusters are marked.
  if (ba_cluster_cap == 0 || ba_cluster_cap >= n_clusters) return std::vector<std::uint8_t>(n_obs, 1);
  std::vector<std::size_t> span(n_clusters, 0);
  std::vector<std::uint32_t> images;
  // Each pass takes one run of equal cluster indexes, lo to hi. A cluster split over two runs
  // would have its span overwritten by the later one, so equal indexes must be contiguous.
  for (std::size_t lo = 0; lo < n_obs;) {
    std::size_t hi = lo;
    const std::uint32_t c = cluster_indexes[lo];
    ORVANE_CHECK(c < n_clusters, "cluster index must be below n_clusters");
    while (hi < n_obs && cluster_indexes[hi] == c) ++hi;
    images.assign(image_indexes.begin() + static_cast<std::ptrdiff_t>(lo),
                  image_indexes.begin() + static_cast<std::ptrdiff_t>(hi));
    std::sort(images.begin(), images.end());
    // Sorting puts repeats side by side so that unique can drop them: images {4, 4} span 1, not 2.
    span[c] = static_cast<std::size_t>(std::unique(images.begin(), images.end()) - images.begin());
    lo = hi;
  }
  std::vector<std::size_t> by_span(n_clusters);
  std::iota(by_span.begin(), by_span.end(), std::size_t{0});
  // Stability over the ascending start order gives ties to the lower index. Spans {1, 2, 2, 3}
  // with a cap of 2 keep cluster 3 and then cluster 1.
  std::stable_sort(by_span.begin(), by_span.end(),
                   [&](std::size_t a, std::size_t b) { return span[a] > span[b]; });
  std::vector<std::uint8_t> kept(n_clusters, 0);
  for (std::size_t k = 0; k < ba_cluster_cap; ++k) kept[by_span[k]] = 1;
  std::vector<std::uint8_t> mask(n_obs, 0);
  for (std::size_t o = 0; o < n_obs; ++o) mask[o] = kept[cluster_indexes[o]];
  return mask;
}

std::optional<std::vector<std::uint8_t>> posed_selection(const ClusterCovisibility& covisibility,
                                                         std::span<const std::uint8_t> posed, std::size_t target) {
  std::vector<std::uint8_t> chosen(posed.size(), 0);
  std::size_t count = 0;
  // thin_to is given the target but not the poses, so picks without a pose drop out here and the
  // count can end below target; a repeated pick counts once.
  for (const std::uint32_t i : covisibility.thin_to(target))
    if (i < posed.size() && posed[i] && !chosen[i]) {
      chosen[i] = 1;
      ++count;
    }
  if (count < 2) return std::nullopt;
  return chosen;
}

std::vector<Vec3> pixel_rays(const CameraIntrinsics& camera, std::span<const Pixel> positions_xy) {
  std::vector<Vec3> rays(positions_xy.size());
  // Each range writes its own slots of a vector already at full size, so the ranges need no lock.
  ba::for_each_range(ba::pool_available(), rays.size(), kRayGrain, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t k = lo; k < hi; ++k) rays[k] = camera.pixel_to_ray(positions_xy[k]);
  });
  return rays;
}

void fill_new_points(const CameraIntrinsics& camera, std::span<const std::uint32_t> cluster_indexes,
                     std::span<const std::uint32_t> image_indexes, std::span<const Pixel> positions_xy,
                     std::span<const std::uint8_t> posed, std::span<const RotQuaternion> quaternions,
                     std::span<const Vec3> translations, std::span<Vec3> points,
                     std::span<std::uint8_t> point_at_infinity) {
  const std::vector<Vec3> rays = pixel_rays(camera, positions_xy);
  fill_new_points(cluster_indexes, image_indexes, rays, posed, quaternions, translations, points,
                  point_at_infinity);
}

void fill_new_points(std::span<const std::uint32_t> cluster_indexes, std::span<const std::uint32_t> image_indexes,
                     std::span<const Vec3> rays, std::span<const std::uint8_t> posed,
                     std::span<const RotQuaternion> quaternions, std::span<const Vec3> translations,
                     std::span<Vec3> points, std::span<std::uint8_t> point_at_infinity) {
  const std::size_t n_obs = cluster_indexes.size();
  ORVANE_CHECK(image_indexes.size() == n_obs && rays.size() == n_obs,
               "fill_new_points: observation columns length mismatch");
  ORVANE_CHECK(quaternions.size() == posed.size() && translations.size() == posed.size(),
               "fill_new_points: pose columns length mismatch");
  ORVANE_CHECK(point_at_infinity.size() == points.size(),
               "fill_new_points: points and flags length mismatch");
  // One centre per posed image, computed once and copied to each of its rays. The exact comparison
  // of origins further down relies on this: two rays from one image carry identical centres.
  std::vector<Vec3> centres(posed.size());
  for (std::size_t i = 0; i < posed.size(); ++i)
    if (posed[i]) centres[i] = quaternions[i].camera_center(translations[i]);

  std::vector<Vec3> dirs, origins;
  std::vector<std::size_t> offsets{0}, group_cluster;
  for (std::size_t o = 0; o < n_obs; ++o) {
    const std::size_t c = cluster_indexes[o], i = image_indexes[o];
    ORVANE_CHECK(c < points.size(), "fill_new_points: cluster index beyond the points");
    ORVANE_CHECK(i < posed.size(), "fill_new_points: image index beyond the poses");
    // Rows that already hold a finite point are left alone, so a repeated call works on what is
    // still missing.
    if (finite_row(points[c]) || !posed[i]) continue;
    // Poses map world to camera, so the inverse rotation turns the camera-frame ray into a world
    // direction; its origin is the camera centre.
    const Vec3 d = quaternions[i].inverse().rotate_vector(rays[o]);
    const double len = norm(d);
    if (!(len > 0.0) || !std::isfinite(len)) continue;  // a pixel without a ray contributes nothing
    // A new group opens when the cluster changes, and the end of the previous group is recorded
    // then. Groups of 2 and 3 rays leave offsets {0, 2} after the loop, and the push that follows
    // closes the list as {0, 2, 5}. Clusters whose rays were all skipped get no group, so
    // group_cluster maps a group back to its cluster.
    if (group_cluster.empty() || group_cluster.back() != c) {
      if (!group_cluster.empty()) offsets.push_back(dirs.size());
      group_cluster.push_back(c);
    }
    dirs.push_back((1.0 / len) * d);
    origins.push_back(centres[i]);
  }
  if (group_cluster.empty()) return;
  offsets.push_back(dirs.size());
  // Each bundle is solved from its own rays alone, so ranges of bundles go to the pool, each range
  // through the batch solve with its offsets taken as they are.
  const std::size_t n_groups = group_cluster.size();
  std::vector<tri::Triangulation> result(n_groups);
  // A range of hi - lo bundles needs hi - lo + 1 offsets, the last being where its final bundle
  // ends. Offsets count from the start of dirs, which is why dirs and origins are passed whole.
  ba::for_each_range(ba::pool_available(), n_groups, kBundleGrain, [&](std::size_t lo, std::size_t hi) {
    const std::vector<tri::Triangulation> part =
        tri::triangulate_batch(dirs, origins, std::span<const std::size_t>(offsets).subspan(lo, hi - lo + 1));
    std::copy(part.begin(), part.end(), result.begin() + static_cast<std::ptrdiff_t>(lo));
  });
  for (std::size_t g = 0; g < group_cluster.size(); ++g) {
    const std::size_t lo = offsets[g], hi = offsets[g + 1];
    if (hi - lo < 2) continue;
    // Rays from a single centre fix no depth, and an ill-posed or behind-camera point would only seed
    // the adjustment with an outlier: leave the row for a later, better-conditioned attempt.
    bool two_centres = false;
    for (std::size_t r = lo + 1; r < hi && !two_centres; ++r) two_centres = origins[r] != origins[lo];
    const tri::Triangulation& t = result[g];
    if (!two_centres || !std::isfinite(t.condition_number) || !t.in_front_of_all_cameras ||
        !finite_row(t.point))
      continue;
    // The solved point has a position, so a direction flag left on the row is cleared along with
    // the write.
    points[group_cluster[g]] = t.point;
    point_at_infinity[group_cluster[g]] = 0;
  }
}

void GrowState::run_ba(const GrowInputs& in) {
  // Counting first makes the first adjustment number 1, so with a window set, anchor_every = 2 can
  // anchor on runs 2, 4 and so on.
  ++ba_runs;
  const std::size_t n_images = posed.size();
  const std::size_t n_posed =
      static_cast<std::size_t>(std::count(posed.begin(), posed.end(), std::uint8_t{1}));
  const GrowOptions& o = in.options;

  // Which posed cameras this adjustment sees; none means all of them.
  std::optional<std::vector<std::uint8_t>> subset;
  if (o.ba_window != 0) {
    // The anchor takes precedence over the window, and applies while the window is narrower than
    // the posed set. If its selection yields nothing, subset stays unset and every posed camera
    // takes part, not the window.
    if (o.anchor_every != 0 && in.covisibility && o.ba_window < n_posed && ba_runs % o.anchor_every == 0) {
      subset = posed_selection(*in.covisibility, posed, std::min(n_posed, kAnchorMaxImages));
    } else if (o.ba_window < order.size()) {
      std::vector<std::uint8_t> chosen(n_images, 0);
      // order lists images by registration, so its tail is the newest: 10 registered and a window
      // of 3 flag entries 7, 8 and 9.
      for (std::size_t k = order.size() - o.ba_window; k < order.size(); ++k) chosen[order[k]] = 1;
      subset = std::move(chosen);
    }
  }

  std::vector<Pixel> uv;
  std::vector<std::uint32_t> obs_img, obs_pt;
  for (std::size_t k = 0; k < in.cluster_indexes.size(); ++k) {
    const std::uint32_t i = in.image_indexes[k], c = in.cluster_indexes[k];
    // Indexes are passed on without renumbering, so poses and points go in whole; a camera outside
    // the subset brings no observations and keeps its pose.
    if (!posed[i] || !std::isfinite(points[c][0]) || !ba_mask[k] || (subset && !(*subset)[i])) continue;
    uv.push_back(in.positions_xy[k]);
    obs_img.push_back(i);
    obs_pt.push_back(c);
  }
  const ba::BaCameras cams = ba::BaCameras::shared(in.camera, n_images);
  ba::BundleAdjustOptions bo;
  bo.free_points_cross = o.free_points_cross;
  bo.schedule = kGrowthSchedule;
  bo.max_iters = 60;
  bo.min_track = 2;
  bo.min_obs = 12;
  bo.workspace = workspace;
  const ba::BundleAdjustment r =
      ba::bundle_adjust(cams, quaternions, translations, points, uv, obs_img, obs_pt,
                        std::span<const std::uint8_t>(point_at_infinity), std::nullopt, std::nullopt, bo,
                        orvane_progress::Progress::none());
  // Points may turn into directions and back during the solve, so its flags replace the old ones;
  // rows without a point get 0.
  for (std::size_t c = 0; c < points.size(); ++c)
    point_at_infinity[c] = std::isfinite(points[c][0]) ? r.point_at_infinity[c] : 0;
  // Runs after the adjustment so that new points come from the refined poses, and over every posed
  // image, not just the subset.
  fill_new_points(in.cluster_indexes, in.image_indexes, in.rays, posed, quaternions, translations, points,
                  point_at_infinity);
}

}  // namespace orvane_core::geometry::reconstruction_growth
