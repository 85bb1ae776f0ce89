/*
 * Screens registered camera poses in two independent ways and repairs the ones that fail.
 * verify_poses first checks the input, then re-resects each camera against the points (screen A)
 * and compares its rotation relative to nearby cameras with rotations measured from image
 * homographies (screen B); either screen can flag a camera. repair_poses runs that verification,
 * then refits flagged cameras one after another from the mean pose of two neighbours, keeping a
 * refit only if its inlier fraction rises enough. Inputs and results are in posed order, while the
 * working tables are indexed by image, so the code keeps translating between the two.
 */
#include "orvane_core/geometry/pose_verification/pose_verification.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "orvane_core/geometry/homography_estimation/homography_estimation.hpp"
#include "orvane_core/geometry/pose_refine/pose_refine.hpp"
#include "orvane_core_base/geometry/primitives/rotation.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/median.hpp"

namespace orvane_core::geometry::pose_verification {

namespace {

namespace br = orvane_core::geometry::batch_resection;
namespace he = orvane_core::geometry::homography_estimation;
namespace pr = orvane_core::geometry::pose_refine;
using orvane_core_base::geometry::RotQuaternion;
using orvane_core_base::geometry::mul;
using orvane_core_base::geometry::transpose;
using orvane_core_base::geometry::vec_ops::operator+;
using orvane_core_base::geometry::vec_ops::operator-;
using orvane_core_base::geometry::vec_ops::operator*;

// Limit for both the inlier count before a repair and the refinement's count after it; the two
// fractions are comparable only while they share it.
constexpr double kInlierPx = 3.0;
constexpr double kKeepFraction = 0.6;
constexpr std::size_t kTrimRounds = 5;
constexpr std::size_t kRepairNeighbors = 2;

// Only the first coordinate is tested, so a point without a position has to be marked there.
bool valid_row(const Vec3& p) { return std::isfinite(p[0]); }

// 1 + the largest image index seen, in 64 bits so that the largest u32 id does not wrap to 0.
std::size_t image_count(std::span<const std::uint32_t> image_indexes, std::span<const std::uint32_t> posed_indexes) {
  std::size_t n = 0;
  // Posed images count even without observations, because the per-image tables are indexed by
  // their ids too. With no ids at all the result is 0.
  for (const auto ids : {image_indexes, posed_indexes})
    for (const std::uint32_t v : ids) n = std::max(n, std::size_t{v} + 1);
  return n;
}

void check_inputs(std::span<const std::uint32_t> cluster_indexes, std::span<const std::uint32_t> image_indexes,
                  std::span<const Pixel> positions_xy, std::span<const Vec3> points,
                  std::span<const std::array<double, 4>> quaternions_wxyz, std::span<const Vec3> translations,
                  std::span<const std::uint32_t> posed_indexes, const DisplacementNeighborhood& neighborhood) {
  ORVANE_CHECK(cluster_indexes.size() == image_indexes.size(), "cluster_indexes and image_indexes length mismatch");
  ORVANE_CHECK(cluster_indexes.size() == positions_xy.size(), "cluster_indexes and positions_xy length mismatch");
  // Sorted clusters let the next check bound every index by looking at the last one, and
  // cluster_lists needs the order to build ascending lists.
  ORVANE_CHECK(std::is_sorted(cluster_indexes.begin(), cluster_indexes.end()),
               "cluster_indexes must be nondecreasing");
  if (!cluster_indexes.empty() && cluster_indexes.back() >= points.size())
    orvane::contract_violation(
        fmt::format("cluster index {} out of range for {} points", cluster_indexes.back(), points.size()).c_str());
  ORVANE_CHECK(quaternions_wxyz.size() == posed_indexes.size(), "quaternions_wxyz and posed_indexes length mismatch");
  ORVANE_CHECK(translations.size() == posed_indexes.size(), "translations and posed_indexes length mismatch");
  const std::size_t n_images = image_count(image_indexes, posed_indexes);
  // Covering more images than are referenced is fine. If the highest id is 9, the count is 10 and
  // the neighbourhood must hold at least 10.
  if (n_images > neighborhood.num_images)
    orvane::contract_violation(fmt::format("neighborhood covers {} images but the observations reference {}",
                                           neighborhood.num_images, n_images)
                                   .c_str());
}

std::vector<std::uint8_t> registered_flags(std::size_t n_images, std::span<const std::uint32_t> posed_indexes) {
  // Bytes rather than std::vector<bool>, whose packed bits could not be passed as the span that
  // nearest_registered takes.
  std::vector<std::uint8_t> out(n_images, 0);
  for (const std::uint32_t v : posed_indexes) out[v] = 1;
  return out;
}

Mat3 rotation_from_wxyz(const std::array<double, 4>& wxyz) {
  return RotQuaternion(wxyz[0], wxyz[1], wxyz[2], wxyz[3]).to_rotation_matrix();
}

struct ClusterObs {
  std::uint32_t cluster;
  Pixel pixel;
};

// Per image its clusters ascending, each with the image's last observation of it.
std::vector<std::vector<ClusterObs>> cluster_lists(std::size_t n_images, std::span<const std::uint32_t> clusters,
                                                   std::span<const std::uint32_t> images,
                                                   std::span<const Pixel> pixels) {
  std::vector<std::vector<ClusterObs>> out(n_images);
  for (std::size_t o = 0; o < clusters.size(); ++o) {
    auto& list = out[images[o]];
    // Since clusters arrive in nondecreasing order, repeats within one image are adjacent in its
    // list and checking the back is enough. Clusters 3, 3, 5 in one image give two entries, the
    // first holding the second pixel of cluster 3.
    if (!list.empty() && list.back().cluster == clusters[o])
      list.back().pixel = pixels[o];
    else
      list.push_back(ClusterObs{clusters[o], pixels[o]});
  }
  return out;
}

double matrix_angle_deg(const Mat3& r) {
  // The trace of a rotation is 1 + 2·cos θ, so a quarter turn has trace 1 and gives c = 0, or 90
  // degrees. Rounding can push the value just past ±1, where acos would return NaN, hence the
  // clamp.
  const double c = std::clamp((r[0][0] + r[1][1] + r[2][2] - 1.0) / 2.0, -1.0, 1.0);
  return std::acos(c) * 180.0 / std::numbers::pi;
}

// The screen-B score of one camera: the median discrepancy over its measured neighbours, or NaN.
double rotation_score(std::uint32_t a, const DisplacementNeighborhood& neighborhood,
                      std::span<const std::uint8_t> registered, std::span<const Mat3> rotations,
                      std::span<const std::vector<ClusterObs>> lists, const Mat3& k, const Mat3& k_inv,
                      const VerifyOptions& options) {
  std::vector<double> discrepancies;
  const auto neighbours = nearest_registered(neighborhood, a, registered, options.max_neighbors, options.min_shared);
  std::vector<Pixel> pa, pm;
  for (const std::uint32_t m : neighbours) {
    pa.clear();
    pm.clear();
    const auto& la = lists[a];
    const auto& lm = lists[m];
    // Merge of two ascending lists, keeping the clusters seen by both images: 1, 4, 6 against 4,
    // 5, 6 pairs up 4 and 6. pa and pm stay aligned index by index.
    for (std::size_t x = 0, y = 0; x < la.size() && y < lm.size();) {
      if (la[x].cluster < lm[y].cluster) {
        ++x;
      } else if (lm[y].cluster < la[x].cluster) {
        ++y;
      } else {
        pa.push_back(la[x++].pixel);
        pm.push_back(lm[y++].pixel);
      }
    }
    if (pa.size() < options.min_pair_correspondences) continue;
    // The seed depends only on the options and the two image ids, so the measurement does not
    // change with thread scheduling.
    const std::uint64_t seed = br::mix_seed(br::mix_seed(options.seed, a), m);
    const auto rc = measured_relative_rotation(pm, pa, k, k_inv, seed, options.min_h_inliers);
    if (!rc) continue;
    // R_a·R_mᵀ takes camera m's frame to camera a's, the same direction as the rotation measured
    // from pm to pa. If the poses agree with the images, rcᵀ·implied is the identity and the angle
    // is 0.
    const Mat3 implied = mul(rotations[a], transpose(rotations[m]));
    discrepancies.push_back(matrix_angle_deg(mul(transpose(*rc), implied)));
  }
  // The separate empty test matters when the minimum is set to 0, since there is no median of
  // nothing.
  if (discrepancies.size() < options.min_rotation_measurements || discrepancies.empty())
    return std::numeric_limits<double>::quiet_NaN();
  return orvane_core_base::numeric::median_in_place(discrepancies);
}

}  // namespace

std::vector<std::uint32_t> nearest_registered(const DisplacementNeighborhood& neighborhood, std::uint32_t image,
                                              std::span<const std::uint8_t> registered, std::size_t max_count,
                                              std::uint32_t min_shared) {
  ORVANE_CHECK(image < neighborhood.num_images, "image index out of range");
  // Ranking every partner first and filtering after keeps the neighbourhood's order and tie-breaks.
  std::vector<std::uint32_t> out;
  for (const std::uint32_t partner :
       neighborhood.nearest(image, std::numeric_limits<std::size_t>::max(), min_shared)) {
    // Testing before adding makes a max_count of 0 return an empty list.
    if (out.size() == max_count) break;
    // The neighbourhood may cover more images than the flag table, so the partner is checked
    // against the table's size before it is looked up.
    if (partner != image && partner < registered.size() && registered[partner]) out.push_back(partner);
  }
  return out;
}

std::optional<Mat3> measured_relative_rotation(std::span<const Pixel> pixels_m, std::span<const Pixel> pixels_a,
                                               const Mat3& k, const Mat3& k_inv, std::uint64_t seed,
                                               std::size_t min_h_inliers) {
  he::RansacOptions o;
  o.max_error_px = 3.0;
  o.confidence = 0.999;
  o.max_iterations = 10000;
  o.min_inliers = min_h_inliers;
  o.seed = seed;
  o.local_optimization = true;
  // The argument order fixes the direction: the homography maps pixels of m onto pixels of a.
  // Translation between the views makes H differ from a pure rotation, so the result is closest
  // for pairs with little parallax.
  const auto h = he::estimate_homography(pixels_m, pixels_a, o);
  if (!h) return std::nullopt;
  // For a pure rotation K⁻¹·H·K is that rotation in the pixel frame (y down, +z forward), up to scale.
  const auto rp = orvane_core_base::geometry::polar_rotation(mul(k_inv, mul(h->h_matrix, k)));
  if (!rp) return std::nullopt;
  Mat3 rc = *rp;
  // S·Rp·S with S = diag(1, −1, −1): negate the entries that mix the x axis with y and z.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      if ((i == 0) != (j == 0)) rc[i][j] = -rc[i][j];
  return rc;
}

PoseVerification verify_poses(std::span<const std::uint32_t> cluster_indexes,
                              std::span<const std::uint32_t> image_indexes, std::span<const Pixel> positions_xy,
                              const CameraIntrinsics& camera, std::span<const Vec3> points,
                              std::span<const std::array<double, 4>> quaternions_wxyz,
                              std::span<const Vec3> translations, std::span<const std::uint32_t> posed_indexes,
                              const DisplacementNeighborhood& neighborhood, const VerifyOptions& options) {
  // Has to come first: the code below indexes points, images and poses without further range
  // checks.
  check_inputs(cluster_indexes, image_indexes, positions_xy, points, quaternions_wxyz, translations, posed_indexes,
               neighborhood);
  const std::size_t n_posed = posed_indexes.size();

  br::BatchResectionOptions screen_a;
  screen_a.min_obs = options.resect_min_obs;
  screen_a.accept_gate = options.resect_accept_gate;
  screen_a.seed = options.seed;
  // The results are read below by position in posed_indexes, so the cameras to resect are given in
  // that same order.
  const br::BatchResection resected =
      br::resect_images_batch(cluster_indexes, image_indexes, positions_xy, camera, points, posed_indexes,
                              quaternions_wxyz, translations, posed_indexes, screen_a);

  const std::size_t n_images = image_count(image_indexes, posed_indexes);
  const auto registered = registered_flags(n_images, posed_indexes);
  // Images without a pose keep the identity, but it is not read: rotation_score looks up only the
  // posed camera itself and registered neighbours.
  std::vector<Mat3> rotations(n_images, orvane_core_base::geometry::mat3_identity());
  for (std::size_t k = 0; k < n_posed; ++k)
    rotations[posed_indexes[k]] = rotation_from_wxyz(quaternions_wxyz[k]);
  const auto lists = cluster_lists(n_images, cluster_indexes, image_indexes, positions_xy);
  const Mat3 k = camera.intrinsic_matrix();
  const double fx = k[0][0], fy = k[1][1], cx = k[0][2], cy = k[1][2];
  // Closed-form inverse for a K with zero skew. With fx = 1000 and cx = 500, pixel x = 1500 maps
  // to 1500/1000 − 500/1000 = 1.
  const Mat3 k_inv{{{1.0 / fx, 0.0, -cx / fx}, {0.0, 1.0 / fy, -cy / fy}, {0.0, 0.0, 1.0}}};

  PoseVerification out;
  out.resect_flags.resize(n_posed);
  out.resect_inlier_fractions = resected.inlier_fractions;
  out.rotation_flags.assign(n_posed, 0);
  out.rotation_scores_deg.assign(n_posed, std::numeric_limits<double>::quiet_NaN());
  out.flagged.resize(n_posed);
  for (std::size_t i = 0; i < n_posed; ++i) out.resect_flags[i] = resected.accepted[i] ? 0 : 1;

  // Each task writes only entry i of vectors sized beforehand and otherwise reads shared tables,
  // so no lock is needed. This relies on the flags being whole bytes; packed bits would share
  // memory between cameras.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_posed, 1), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) {
      const double score =
          rotation_score(posed_indexes[i], neighborhood, registered, rotations, lists, k, k_inv, options);
      out.rotation_scores_deg[i] = score;
      // Any comparison with NaN is false, so a camera on which screen B abstained gets no rotation
      // flag; screen A can still flag it.
      out.rotation_flags[i] = score >= options.rotation_threshold_deg ? 1 : 0;
    }
  });
  for (std::size_t i = 0; i < n_posed; ++i) out.flagged[i] = (out.resect_flags[i] || out.rotation_flags[i]) ? 1 : 0;
  return out;
}

double repair_bound(double before, double inlier_floor, double inlier_margin) {
  const double gain = before + inlier_margin;
  // With floor 0.10 and margin 0.05, a camera at 0.02 must reach 0.10 and one at 0.40 must reach
  // 0.45. The NaN test is needed because std::max would return the NaN floor, and no fraction
  // compares as at least NaN.
  return std::isnan(inlier_floor) ? gain : std::max(inlier_floor, gain);
}

PoseRepair repair_poses(std::span<const std::uint32_t> cluster_indexes, std::span<const std::uint32_t> image_indexes,
                        std::span<const Pixel> positions_xy, const CameraIntrinsics& camera,
                        std::span<const Vec3> points, std::span<const std::array<double, 4>> quaternions_wxyz,
                        std::span<const Vec3> translations, std::span<const std::uint32_t> posed_indexes,
                        const DisplacementNeighborhood& neighborhood, const RepairOptions& options) {
  PoseRepair out;
  // Also validates the input for the indexing below. The flags are computed once from the original
  // poses and are not refreshed as repairs are accepted.
  out.verification = verify_poses(cluster_indexes, image_indexes, positions_xy, camera, points, quaternions_wxyz,
                                  translations, posed_indexes, neighborhood, options);
  const std::size_t n_posed = posed_indexes.size();
  const std::size_t n_images = image_count(image_indexes, posed_indexes);
  const auto registered = registered_flags(n_images, posed_indexes);
  // Current poses by image, updated on each accepted repair, while slot leads back from image to
  // posed position: posed_indexes {7, 2} gives slot[7] = 0 and slot[2] = 1.
  std::vector<RotQuaternion> work_q(n_images);
  std::vector<Vec3> work_t(n_images, Vec3{0.0, 0.0, 0.0});
  std::vector<std::size_t> slot(n_images, 0);
  for (std::size_t k = 0; k < n_posed; ++k) {
    const auto& q = quaternions_wxyz[k];
    work_q[posed_indexes[k]] = RotQuaternion(q[0], q[1], q[2], q[3]);
    work_t[posed_indexes[k]] = translations[k];
    slot[posed_indexes[k]] = k;
  }
  std::vector<std::vector<std::size_t>> valid(n_images);
  for (std::size_t o = 0; o < cluster_indexes.size(); ++o)
    if (valid_row(points[cluster_indexes[o]])) valid[image_indexes[o]].push_back(o);

  // Outputs start as copies of the input arrays, so an unrepaired pose avoids a round trip through
  // RotQuaternion that could change its bits.
  out.quaternions_wxyz.assign(quaternions_wxyz.begin(), quaternions_wxyz.end());
  out.translations.assign(translations.begin(), translations.end());
  out.repaired.assign(n_posed, 0);
  out.inlier_before.assign(n_posed, std::numeric_limits<double>::quiet_NaN());
  out.inlier_after.assign(n_posed, std::numeric_limits<double>::quiet_NaN());

  std::vector<std::uint32_t> repair_list;
  for (std::size_t k = 0; k < n_posed; ++k)
    if (out.verification.flagged[k]) repair_list.push_back(posed_indexes[k]);
  // std::unique removes only adjacent repeats, so the sort must precede it. The sort also fixes
  // the repair order, which affects results because later cameras can start from earlier repairs.
  std::sort(repair_list.begin(), repair_list.end());
  repair_list.erase(std::unique(repair_list.begin(), repair_list.end()), repair_list.end());

  auto centre = [&](std::uint32_t v) { return work_q[v].camera_center(work_t[v]); };
  for (const std::uint32_t a : repair_list) {
    // Registered means posed, not unflagged, so a neighbour may itself be on the repair list. Its
    // repaired pose is used only if it had a lower index and its repair was accepted.
    const auto nb = nearest_registered(neighborhood, a, registered, kRepairNeighbors, options.min_shared);
    // This and the other early exits below leave inlier_before and inlier_after at NaN, which
    // marks a camera that was not attempted.
    if (nb.size() != kRepairNeighbors) continue;
    const Mat3 r1 = work_q[nb[0]].to_rotation_matrix(), r2 = work_q[nb[1]].to_rotation_matrix();
    // The rotation nearest to the sum is the mean of the two: turns of 10 and 20 degrees about one
    // axis give 15. Rotations half a turn apart add up to a rank-one matrix, which has no unique
    // nearest rotation.
    Mat3 sum{};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) sum[i][j] = r1[i][j] + r2[i][j];
    const auto r0 = orvane_core_base::geometry::polar_rotation(sum);
    if (!r0) continue;
    const Vec3 c_mean = 0.5 * (centre(nb[0]) + centre(nb[1]));
    // From t = −R·c, this puts the starting centre midway between the neighbours. Averaging their
    // translations would not do so when their rotations differ.
    const Vec3 t0 = -mul(*r0, c_mean);
    if (valid[a].size() < options.min_obs) continue;
    std::vector<Pixel> pixels;
    std::vector<Vec3> pts;
    for (const std::size_t o : valid[a]) {
      pixels.push_back(positions_xy[o]);
      pts.push_back(points[cluster_indexes[o]]);
    }
    std::size_t inliers = 0;
    for (std::size_t i = 0; i < pixels.size(); ++i) {
      const auto r = br::residual_norm(camera, work_q[a], work_t[a], pts[i], false, pixels[i]);
      // An observation without a residual is not an inlier but still counts in the denominator, so
      // 10 inliers among 40 observations give 0.25 however the other 30 fail.
      inliers += (r && *r < kInlierPx) ? 1 : 0;
    }
    // The list can be empty only when min_obs is 0; the test then avoids 0/0.
    const double before = pixels.empty() ? 0.0 : static_cast<double>(inliers) / static_cast<double>(pixels.size());
    const RotQuaternion qm = RotQuaternion::from_rotation_matrix(*r0);
    const RotQuaternion q0(qm.w, qm.x, qm.y, qm.z);
    const pr::RefinedPose refined =
        pr::refine_absolute_pose(camera, pixels, pts, q0, t0, kTrimRounds, kKeepFraction, kInlierPx);
    const double after = refined.inlier_fraction;
    const std::size_t s = slot[a];
    out.inlier_before[s] = before;
    out.inlier_after[s] = after;
    // Written as a negated >= so that a NaN on either side rejects the repair. Both fractions are
    // already stored, so a rejected attempt still shows its numbers with repaired left at 0.
    if (!(after >= repair_bound(before, options.inlier_floor, options.inlier_margin))) continue;
    // The working pose serves later cameras in this loop, the output arrays serve the caller; both
    // must change together.
    work_q[a] = refined.rotation;
    work_t[a] = refined.translation;
    out.quaternions_wxyz[s] = refined.rotation.to_wxyz_array();
    out.translations[s] = refined.translation;
    out.repaired[s] = 1;
  }
  return out;
}

}  // namespace orvane_core::geometry::pose_verification
