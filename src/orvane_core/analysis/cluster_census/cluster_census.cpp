/*
 * Scores a candidate solve against feature clusters by triangulating each cluster from the
 * candidate's poses and measuring how far it reprojects from its pixels. cluster_census validates
 * the columns first, because the steps after it index without checks. It then builds per-image
 * poses, splits the images into groups, gathers the posed observations, measures the clusters,
 * picks the eligible ones and counts them per pair of groups. Two numberings run through the code:
 * measures and eligibility use the position k among kept clusters, while warps are looked up by
 * raw cluster id through kept_clusters.
 */
#include "orvane_core/analysis/cluster_census/cluster_census.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numbers>

#include "orvane_core/analysis/cluster_census/group_consistency.hpp"
#include "orvane_core/camera/reprojection_residuals.hpp"
#include "orvane_core/reconstruction/triangulation/bundle_triangulation.hpp"
#include "orvane_core_base/numeric/median.hpp"

namespace orvane_core::analysis::cluster_census {

namespace cov = features::cluster_match::covisibility;
namespace geo = orvane_core_base::geometry;

namespace {

// Visitor over the error variant with one overload per alternative; std::visit does not compile if
// an alternative has no matching overload.
struct Sentence {
  std::string operator()(const CensusError::Covisibility& e) const {
    return "covisibility construction failed: " + e.error.message();
  }
  std::string operator()(const CensusError::LengthMismatch& e) const {
    return fmt::format("{} has length {}, expected {}", e.argument, e.length, e.expected);
  }
  std::string operator()(const CensusError::DecreasingClusterIds& e) const {
    return fmt::format("cluster_indexes must be nondecreasing; it decreases at index {}", e.index);
  }
  std::string operator()(const CensusError::ClusterIdOutOfRange& e) const {
    return fmt::format("cluster index {} is out of range for {} clusters", e.id, e.n_clusters);
  }
  std::string operator()(const camera::usable::UnusableCameraError& e) const { return e.message(); }
};

bool finite_position(const Vec3& v) {
  return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

}  // namespace

std::string CensusError::message() const { return std::visit(Sentence{}, value); }

// Fills every image with the unposed defaults, then overwrites the posed ones. The three spans
// must have equal length and every posed index must be below n_img, which cluster_census ensures
// before calling.
CandidatePoses CandidatePoses::make(std::size_t n_img, std::span<const std::uint32_t> posed_indexes,
                                    std::span<const std::array<double, 4>> quaternions_wxyz,
                                    std::span<const std::array<double, 3>> translations) {
  CandidatePoses p;
  p.posed.assign(n_img, false);
  p.rotations.assign(n_img, RotQuaternion::identity());
  p.centres.assign(n_img, Vec3{0.0, 0.0, 0.0});
  p.quaternions_wxyz.assign(n_img, {0.0, 0.0, 0.0, 0.0});
  p.translations.assign(n_img, Vec3{0.0, 0.0, 0.0});
  for (std::size_t i = 0; i < posed_indexes.size(); ++i) {
    const std::uint32_t g = posed_indexes[i];
    const auto& q = quaternions_wxyz[i];
    // Input quaternions need not have unit length: (2, 0, 0, 0) becomes (1, 0, 0, 0). gather
    // relies on unit length when it uses the conjugate as the inverse rotation.
    const double norm = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    const RotQuaternion r = RotQuaternion::unnormalized(q[0] / norm, q[1] / norm, q[2] / norm, q[3] / norm);
    p.posed[g] = true;
    p.rotations[g] = r;
    // The normalised quaternion is stored, not the input, so reprojection uses the same rotation
    // as the rays and centres.
    p.quaternions_wxyz[g] = r.to_wxyz_array();
    p.translations[g] = translations[i];
    p.centres[g] = r.camera_center(translations[i]);
  }
  return p;
}

// Relies on nondecreasing cluster ids, since a new cluster opens whenever the id differs from the
// last one kept. For ids 0, 0, 1, 2, 2 with only the third observation unposed, kept_clusters is
// {0, 2} and starts is {0, 2, 4}.
PosedObservations PosedObservations::gather(std::span<const std::uint32_t> cluster_indexes,
                                            std::span<const std::uint32_t> image_indexes,
                                            std::span<const std::array<double, 2>> positions_xy,
                                            const CameraIntrinsics& camera, const CandidatePoses& poses) {
  PosedObservations out;
  for (std::size_t o = 0; o < cluster_indexes.size(); ++o) {
    const std::uint32_t g = image_indexes[o];
    // Skipping before the cluster test means a cluster without posed images is never opened, so
    // every kept cluster has at least one observation.
    if (!poses.posed[g]) continue;
    if (out.kept_clusters.empty() || out.kept_clusters.back() != cluster_indexes[o]) {
      out.kept_clusters.push_back(cluster_indexes[o]);
      out.starts.push_back(out.images.size());
    }
    out.images.push_back(g);
    out.pixels.push_back(positions_xy[o]);
    out.centres.push_back(poses.centres[g]);
    const Vec3 ray = camera.pixel_to_ray({positions_xy[o][0], positions_xy[o][1]});
    // Poses map world to camera, so the conjugate turns the camera-frame ray into the world frame
    // that the centres are in.
    out.rays.push_back(poses.rotations[g].conjugate().rotate_vector(ray));
  }
  // The closing offset lets cluster k always be read as starts[k] to starts[k + 1]; with nothing
  // kept, starts is just {0}.
  out.starts.push_back(out.images.size());
  return out;
}

// Triangulates all kept clusters in one batch, reprojects all observations in another, then
// reduces the residuals cluster by cluster. group_of is indexed by image id, and the images in obs
// are all posed, so the -1 of unposed images is never read here.
ClusterMeasures measure_clusters(const CameraIntrinsics& camera, const CandidatePoses& poses,
                                 const PosedObservations& obs, std::span<const std::int32_t> group_of) {
  const std::size_t kept = obs.kept_clusters.size();
  const std::size_t n = obs.images.size();
  const auto tris = reconstruction::triangulation::triangulate_batch(obs.rays, obs.centres, obs.starts);

  std::vector<double> points(3 * kept);
  for (std::size_t k = 0; k < kept; ++k)
    for (int a = 0; a < 3; ++a) points[3 * k + static_cast<std::size_t>(a)] = tris[k].point[static_cast<std::size_t>(a)];
  const std::size_t n_img = poses.posed.size();
  // Poses are flattened for every image id, so obs.images can index them unchanged. Unposed
  // entries are zeros that no observation refers to.
  std::vector<double> quats(4 * n_img), trans(3 * n_img), uv(2 * n);
  for (std::size_t g = 0; g < n_img; ++g) {
    for (int a = 0; a < 4; ++a) quats[4 * g + static_cast<std::size_t>(a)] = poses.quaternions_wxyz[g][static_cast<std::size_t>(a)];
    for (int a = 0; a < 3; ++a) trans[3 * g + static_cast<std::size_t>(a)] = poses.translations[g][static_cast<std::size_t>(a)];
  }
  // Expands the cluster ranges into one point index per observation: starts {0, 2, 4} gives {0, 0,
  // 1, 1}.
  std::vector<std::uint32_t> obs_point(n);
  for (std::size_t k = 0; k < kept; ++k)
    for (std::size_t o = obs.starts[k]; o < obs.starts[k + 1]; ++o) obs_point[o] = static_cast<std::uint32_t>(k);
  for (std::size_t o = 0; o < n; ++o) {
    uv[2 * o] = obs.pixels[o][0];
    uv[2 * o + 1] = obs.pixels[o][1];
  }
  // An observation that cannot be reprojected receives a huge finite residual, so it weighs
  // against its cluster's median instead of vanishing from it.
  const auto computed = geometry::reprojection::reprojection_residuals(camera, quats, trans, kInvalidResidualPx,
                                                                       points, uv, obs.images, obs_point);
  // cluster_census has already turned an unusable camera into an error, so a failure here means a
  // caller skipped that check.
  ORVANE_CHECK(computed.has_value(), "the census refuses a camera it cannot use before measuring");
  const std::vector<double>& residuals = *computed;

  ClusterMeasures m;
  m.median_residual_px.assign(kept, std::numeric_limits<double>::quiet_NaN());
  m.measurable.assign(kept, false);
  m.groups.resize(kept);
  m.parallax_deg.assign(kept, std::numeric_limits<double>::quiet_NaN());
  std::vector<double> magnitudes;
  std::vector<Vec3> directions;
  for (std::size_t k = 0; k < kept; ++k) {
    const std::size_t lo = obs.starts[k], hi = obs.starts[k + 1];
    // The buffer is refilled for each cluster and is never empty, because gather opens a cluster
    // only together with an observation.
    magnitudes.clear();
    for (std::size_t o = lo; o < hi; ++o) {
      const double dx = residuals[2 * o], dy = residuals[2 * o + 1];
      magnitudes.push_back(std::sqrt(dx * dx + dy * dy));
    }
    const double median = orvane_core_base::numeric::median_in_place(magnitudes);
    m.median_residual_px[k] = median;
    const Vec3& x = tris[k].point;
    // A single ray fixes no depth, so a cluster needs at least two observations as well as a
    // finite point and median.
    m.measurable[k] = hi - lo >= 2 && finite_position(x) && std::isfinite(median);
    auto& groups = m.groups[k];
    for (std::size_t o = lo; o < hi; ++o) groups.push_back(static_cast<std::uint32_t>(group_of[obs.images[o]]));
    // Sorting makes unique remove all repeats, {2, 0, 2} becoming {0, 2}, and lets pair_census
    // form keys with the smaller group first.
    std::sort(groups.begin(), groups.end());
    groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
    // Skipped clusters keep their NaN parallax, but their groups and median are already recorded.
    if (!m.measurable[k] || groups.size() < 2) continue;
    directions.clear();
    for (std::size_t o = lo; o < hi; ++o) {
      const Vec3 d = geo::operator-(x, obs.centres[o]);
      const double len2 = geo::dot(d, d);
      // A camera centre that coincides with the point gives no direction; the negated test also
      // drops a NaN length.
      if (!(len2 > 0.0)) continue;
      const double len = std::sqrt(len2);
      directions.push_back({d[0] / len, d[1] / len, d[2] / len});
    }
    if (directions.size() < 2) continue;
    // The smallest dot product between unit directions belongs to the widest angle, so acos is
    // needed only once per cluster.
    double smallest = std::numeric_limits<double>::infinity();
    for (std::size_t a = 0; a < directions.size(); ++a)
      for (std::size_t b = a + 1; b < directions.size(); ++b)
        smallest = std::min(smallest, geo::dot(directions[a], directions[b]));
    // Rounding can push the dot product of unit vectors slightly past 1, where acos would return
    // NaN. A smallest product of 0.5 gives 60 degrees.
    m.parallax_deg[k] = std::acos(std::clamp(smallest, -1.0, 1.0)) * 180.0 / std::numbers::pi;
  }
  return m;
}

// Takes a percentile of the warps of satisfied clusters as the limit, then applies it to every
// kept cluster, satisfied or not. Measurability is not part of the flag, so the functions that use
// it test that separately.
std::vector<bool> evidence_eligibility(std::span<const std::uint32_t> kept_clusters,
                                       std::span<const double> warps, const ClusterMeasures& measures,
                                       const CensusOptions& options) {
  const std::size_t kept = kept_clusters.size();
  std::vector<double> satisfied;
  for (std::size_t k = 0; k < kept; ++k) {
    const double w = warps[kept_clusters[k]];
    if (measures.measurable[k] && measures.median_residual_px[k] < options.sat_px && std::isfinite(w))
      satisfied.push_back(w);
  }
  // With no satisfied cluster the threshold stays infinite, and every finite warp is eligible.
  double threshold = std::numeric_limits<double>::infinity();
  if (!satisfied.empty()) {
    std::sort(satisfied.begin(), satisfied.end());
    const std::size_t m = satisfied.size();
    // Linear interpolation between ranks. For satisfied warps 1 to 5 at 95 percent, r = 3.8, so lo
    // = 3, hi = 4, f = 0.8 and the threshold is 4.8.
    const double r = (options.warp_percentile / 100.0) * static_cast<double>(m - 1);
    const double fl = std::floor(r);
    std::size_t lo = 0;
    // At 100 percent r reaches m - 1; lo and hi then both name the last element and the threshold
    // is the largest warp.
    if (fl > 0.0) lo = fl >= static_cast<double>(m - 1) ? m - 1 : static_cast<std::size_t>(fl);
    lo = std::min(lo, m - 1);
    const std::size_t hi = std::min(lo + 1, m - 1);
    const double f = r - fl;
    const double vlo = satisfied[lo], vhi = satisfied[hi];
    // Both forms are the same interpolation, each measured from the nearer end to limit rounding.
    threshold = f >= 0.5 ? vhi - (1.0 - f) * (vhi - vlo) : vlo + f * (vhi - vlo);
  }
  std::vector<bool> eligible(kept, false);
  for (std::size_t k = 0; k < kept; ++k) {
    const double w = warps[kept_clusters[k]];
    // A warp equal to the threshold is still eligible.
    eligible[k] = std::isfinite(w) && !(w > threshold);
  }
  return eligible;
}

double wilson_lower_bound(std::uint32_t u, std::uint32_t n, double z) {
  if (n == 0) return 0.0;
  const double nn = static_cast<double>(n);
  const double p = static_cast<double>(u) / nn;
  const double z2 = z * z;
  const double lb = (p + z2 / (2.0 * nn) - z * std::sqrt(z2 / (4.0 * nn * nn) + p * (1.0 - p) / nn)) / (1.0 + z2 / nn);
  // For u = 0 the terms cancel exactly on paper, but rounding can leave a tiny negative value.
  return lb < 0.0 ? 0.0 : lb;
}

PairCensus pair_census(const ClusterMeasures& measures, const std::vector<bool>& eligible,
                       const CensusOptions& options) {
  // Each value holds the eligible high-parallax bridges first and the unsatisfied ones among them
  // second. The ordered map yields the pairs ascending by (group_a, group_b), as the report
  // promises.
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::pair<std::uint32_t, std::uint32_t>> counts;
  for (std::size_t k = 0; k < measures.measurable.size(); ++k) {
    const auto& groups = measures.groups[k];
    if (!measures.measurable[k] || groups.size() < 2) continue;
    const double parallax = measures.parallax_deg[k];
    const bool hi = eligible[k] && std::isfinite(parallax) && parallax >= options.hi_parallax_deg;
    // A median exactly at sat_px counts as unsatisfied, in line with the strict comparison used
    // for satisfied clusters elsewhere.
    const bool unsatisfied = !(measures.median_residual_px[k] < options.sat_px);
    // A cluster counts once for each pair of groups it spans: groups {0, 1, 3} add to (0, 1), (0,
    // 3) and (1, 3).
    for (std::size_t i = 0; i < groups.size(); ++i)
      for (std::size_t j = i + 1; j < groups.size(); ++j) {
        // The lookup creates the entry before the test below, so a pair linked only by weak
        // bridges is still listed, with zero counts and a bound of 0.
        auto& c = counts[{groups[i], groups[j]}];
        if (!hi) continue;
        ++c.first;
        if (unsatisfied) ++c.second;
      }
  }
  PairCensus out;
  for (const auto& [key, c] : counts) {
    PairStats s;
    s.group_a = key.first;
    s.group_b = key.second;
    s.n_eligible_hi = c.first;
    s.n_unsatisfied_hi = c.second;
    s.wilson_lb = wilson_lower_bound(c.second, c.first, options.wilson_z);
    // The score is that of the worst pair, so one bad link between groups is not averaged away.
    out.score = std::max(out.score, s.wilson_lb);
    out.pairs.push_back(s);
  }
  return out;
}

// Unlike the pair census this also counts clusters that stay within one group, and it ignores
// parallax. Three satisfied out of four considered give 75; none considered gives 0.
double global_satisfaction(const ClusterMeasures& measures, const std::vector<bool>& eligible, double sat_px) {
  std::size_t considered = 0, satisfied = 0;
  for (std::size_t k = 0; k < measures.measurable.size(); ++k) {
    if (!measures.measurable[k] || !eligible[k]) continue;
    ++considered;
    if (measures.median_residual_px[k] < sat_px) ++satisfied;
  }
  return considered == 0 ? 0.0 : 100.0 * static_cast<double>(satisfied) / static_cast<double>(considered);
}

// Refusals come in a fixed order: column lengths, cluster order, cluster range, camera, then image
// count. Nothing is measured until all of them have passed.
std::expected<CensusReport, CensusError> cluster_census(std::span<const std::uint32_t> cluster_indexes,
                                                        std::span<const std::uint32_t> image_indexes,
                                                        std::span<const std::array<double, 2>> positions_xy,
                                                        std::span<const double> warps, const CameraIntrinsics& camera,
                                                        std::span<const std::array<double, 4>> quaternions_wxyz,
                                                        std::span<const std::array<double, 3>> translations,
                                                        std::span<const std::uint32_t> posed_indexes,
                                                        const CensusOptions& options) {
  using E = CensusError;
  const std::size_t n_obs = cluster_indexes.size();
  if (image_indexes.size() != n_obs) return std::unexpected(E{E::LengthMismatch{"image_indexes", image_indexes.size(), n_obs}});
  if (positions_xy.size() != n_obs) return std::unexpected(E{E::LengthMismatch{"positions_xy", positions_xy.size(), n_obs}});
  if (quaternions_wxyz.size() != posed_indexes.size())
    return std::unexpected(E{E::LengthMismatch{"quaternions_wxyz", quaternions_wxyz.size(), posed_indexes.size()}});
  if (translations.size() != quaternions_wxyz.size())
    return std::unexpected(E{E::LengthMismatch{"translations", translations.size(), posed_indexes.size()}});
  // gather would open the same cluster twice if its observations were not contiguous. Ids 0, 1, 0
  // are refused at index 2.
  for (std::size_t i = 1; i < n_obs; ++i)
    if (cluster_indexes[i] < cluster_indexes[i - 1]) return std::unexpected(E{E::DecreasingClusterIds{i}});
  // The warp column defines how many clusters exist, so a cluster may have no observations at all.
  const std::size_t n_clusters = warps.size();
  for (std::uint32_t id : cluster_indexes)
    if (id >= n_clusters) return std::unexpected(E{E::ClusterIdOutOfRange{id, n_clusters}});
  if (auto refusal = camera::usable::unusable_camera(camera))
    return std::unexpected(E{camera::usable::UnusableCameraError{std::move(*refusal)}});
  // Ids run to 2^32 - 1, so the image count is taken in 64 bits.
  std::uint64_t n_img = 0;
  // The count is the highest id plus one over both columns, so ids 0 and 5 give 6. Arrays of this
  // size can be indexed by any observed or posed image.
  for (std::uint32_t g : image_indexes) n_img = std::max<std::uint64_t>(n_img, std::uint64_t{g} + 1);
  for (std::uint32_t g : posed_indexes) n_img = std::max<std::uint64_t>(n_img, std::uint64_t{g} + 1);
  // Checked before the per-image arrays are allocated, so one huge id cannot size them.
  if (n_img > cov::MAX_DENSE_IMAGES)
    return std::unexpected(E{E::Covisibility{cov::CovisibilityError::TooManyImages{static_cast<std::size_t>(n_img)}}});

  const CandidatePoses poses = CandidatePoses::make(static_cast<std::size_t>(n_img), posed_indexes, quaternions_wxyz, translations);
  auto groups = viewpoint_groups(cluster_indexes, image_indexes, n_clusters, poses.posed);
  if (!groups) return std::unexpected(E{E::Covisibility{groups.error()}});
  const PosedObservations observations =
      PosedObservations::gather(cluster_indexes, image_indexes, positions_xy, camera, poses);
  const ClusterMeasures measures = measure_clusters(camera, poses, observations, groups->group_of);
  const std::vector<bool> eligible = evidence_eligibility(observations.kept_clusters, warps, measures, options);
  PairCensus pairs = pair_census(measures, eligible, options);

  CensusReport report;
  report.score = pairs.score;
  report.n_groups = groups->n_groups;
  report.pairs = std::move(pairs.pairs);
  report.sat_pct = global_satisfaction(measures, eligible, options.sat_px);
  // The companion reads *groups, including group_of, so it has to run before group_of is moved
  // into the report.
  if (options.compute_group_consistency)
    report.group_consistency =
        group_consistency_companion(camera, poses, *groups, observations, measures, eligible, options);
  report.group_of = std::move(groups->group_of);
  return report;
}

}  // namespace orvane_core::analysis::cluster_census
