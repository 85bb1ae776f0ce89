/*
 * Poses images in two stages: rotations are settled first from the pair graph, then translations
 * and points are solved against them. The seed is the component edge with the most parallax; its
 * baseline direction comes from a small eigenproblem and its sign from triangulating both ways.
 * The resulting points fill a table indexed by cluster id, where NaN means no point. Growth reads
 * that table to resect further images and rebuilds it after each pass that added some. The rescale
 * to a unit seed baseline comes after bundle adjustment, which may move the seed cameras.
 */
#include "orvane_core/geometry/rotation_init/rotation_init.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "orvane_core/camera/camera_intrinsics.hpp"
#include "orvane_core/geometry/bundle_adjust/bundle_adjust.hpp"
#include "orvane_core/geometry/resect_translation/resect_translation.hpp"
#include "orvane_core_base/geometry/primitives/rot_quaternion.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/eigen_instances.hpp"
#include "orvane_progress/progress.hpp"

namespace orvane_core::geometry::rotation_init {

using orvane_core_base::geometry::cross;
using orvane_core_base::geometry::mul;
using orvane_core_base::geometry::norm;
using orvane_core_base::geometry::operator*;
using orvane_core_base::geometry::operator+;
using orvane_core_base::geometry::operator-;
using orvane_core_base::geometry::transpose;

namespace {

using orvane_core::camera::intrinsics::CameraIntrinsics;
using orvane_core::camera::intrinsics::CameraModel;
using orvane_core_base::geometry::RotQuaternion;
namespace tri = orvane_core::reconstruction::triangulation;
namespace ba = orvane_core::geometry::bundle_adjust;

constexpr std::size_t kMinSeedParallax = 10;
constexpr std::size_t kMinSeedInFront = 10;
// Growth asks for 12 known points while the resection is given a minimum of 10 inliers, so an
// image that just qualifies can still lose two of them.
constexpr std::size_t kMinKnownForGrowth = 12;
constexpr double kResectGatePx = 8.0;
constexpr std::size_t kResectMinInliers = 10;
constexpr double kMinBaseline = 1e-12;
constexpr double kInlierPx = 4.0;
// Marks a cluster without a point. Readers in this file test the x coordinate alone, so a missing
// row needs NaN there.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Moves the pixel to the principal point and divides by the focal before the camera model sees it:
// with f0 = 1000 and cx = 800, x = 1000 becomes 0.2. The unit length matters to seed_baseline,
// whose weights depend on it.
Vec3 pixel_ray(const CameraIntrinsics& camera, const SharedView& view, const Pixel& p) {
  const Vec3 r = camera.model.undistort_to_ray({(p[0] - view.cx) / view.f0, (p[1] - view.cy) / view.f0});
  const double n = norm(r);
  return {r[0] / n, r[1] / n, r[2] / n};
}

// From x_cam = R·X + t: the centre is the X that maps to zero, hence −Rᵀ·t.
Vec3 centre_of(const Mat3& r, const Vec3& t) { return -mul(transpose(r), t); }

bool finite3(const Mat3& m) {
  for (const auto& row : m)
    for (const double x : row)
      if (!std::isfinite(x)) return false;
  return true;
}

// The unit null direction of the seed's coplanarity system, or nothing when it is degenerate.
std::optional<Vec3> seed_baseline(std::span<const Vec3> rays_i, std::span<const Vec3> rays_j, const Mat3& r) {
  Mat3 a{};
  for (std::size_t k = 0; k < rays_i.size(); ++k) {
    // Both rays and the baseline lie in one plane, so n is perpendicular to t. Summing n·nᵀ makes
    // the wanted t the direction that minimises Σ(n·t)². With unit rays |n| is the sine of the
    // parallax angle, so nearly parallel pairs carry little weight.
    const Vec3 n = cross(mul(r, rays_i[k]), rays_j[k]);
    for (std::size_t p = 0; p < 3; ++p)
      for (std::size_t q = 0; q < 3; ++q) a[p][q] += n[p] * n[q];
  }
  // The eigen solver is not asked about non-finite input.
  if (!finite3(a)) return std::nullopt;
  Eigen::Matrix3d m;
  for (int p = 0; p < 3; ++p)
    for (int q = 0; q < 3; ++q) m(p, q) = a[static_cast<std::size_t>(p)][static_cast<std::size_t>(q)];
  const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> es(m);
  if (es.info() != Eigen::Success) return std::nullopt;
  // Eigenvalues come in increasing order, so index 2 is the largest. If it is zero, every normal
  // vanished and no direction is preferred; the negated test also turns NaN away.
  if (!(es.eigenvalues()(2) > 0.0)) return std::nullopt;
  // Column 0 belongs to the smallest eigenvalue. An eigenvector has no preferred sign, so the
  // caller has to decide between v and −v.
  const Vec3 v{es.eigenvectors()(0, 0), es.eigenvectors()(1, 0), es.eigenvectors()(2, 0)};
  const double len = norm(v);
  if (!std::isfinite(len) || len < 1e-12) return std::nullopt;
  return Vec3{v[0] / len, v[1] / len, v[2] / len};
}

}  // namespace

std::uint64_t id_table_bound(std::size_t n_obs) {
  const std::uint64_t n = n_obs;
  constexpr std::uint64_t cap = std::numeric_limits<std::uint64_t>::max();
  // The comparison is rearranged so that 4 · n + slack cannot wrap; beyond it the bound saturates.
  // Ten observations allow 40 + 65536 = 65576 rows.
  return n > (cap - kIdTableSlack) / 4 ? cap : 4 * n + kIdTableSlack;
}

TwoViewTriangulation triangulate_two_view(std::span<const Vec3> rays_a, std::span<const Vec3> rays_b,
                                          const Mat3& r, const Vec3& t) {
  // A longer rays_b is accepted and its tail ignored, because the loop runs over rays_a.
  ORVANE_CHECK(rays_b.size() >= rays_a.size(), "triangulate_two_view: rays_b is shorter than rays_a");
  const Mat3 rt = transpose(r);
  const Vec3 cb = -mul(rt, t);
  const std::size_t n = rays_a.size();
  std::vector<Vec3> dirs, centers;
  std::vector<std::size_t> offsets;
  dirs.reserve(2 * n);
  centers.reserve(2 * n);
  offsets.reserve(n + 1);
  // Bundle k spans offsets[k] to offsets[k + 1], which needs the leading zero: three pairs give 0,
  // 2, 4, 6.
  offsets.push_back(0);
  for (std::size_t k = 0; k < n; ++k) {
    dirs.push_back(rays_a[k]);
    centers.push_back({0.0, 0.0, 0.0});
    // Rᵀ turns B's ray into A's frame, so both rays and both centres of a bundle share one frame
    // and the points come out in A's.
    dirs.push_back(mul(rt, rays_b[k]));
    centers.push_back(cb);
    offsets.push_back(dirs.size());
  }
  TwoViewTriangulation out;
  out.triangulations = tri::triangulate_batch(dirs, centers, offsets);
  for (const auto& x : out.triangulations) out.in_front += x.in_front_of_all_cameras ? 1 : 0;
  return out;
}

void retriangulate_posed(std::span<const std::vector<ImageEntry>> image_lists,
                         std::span<const std::uint8_t> posed, std::span<const Mat3> rot,
                         std::span<const Vec3> trans, const SharedView& view, std::span<Vec3> points) {
  const CameraIntrinsics camera{CameraModel::SimplePinhole{view.f0, view.cx, view.cy}, 0, 0};
  struct Ray {
    std::uint32_t cluster;
    Vec3 dir, centre;
  };
  std::vector<Ray> rays;
  for (std::size_t img = 0; img < image_lists.size(); ++img) {
    if (!posed[img]) continue;
    const Mat3 rt = transpose(rot[img]);
    const Vec3 c = -mul(rt, trans[img]);
    for (const ImageEntry& e : image_lists[img])
      rays.push_back({e.cluster, mul(rt, pixel_ray(camera, view, e.pixel)), c});
  }
  // Rays were gathered image by image, but a bundle must be contiguous per cluster. Stability
  // keeps the rays of one cluster in image order, so the order in which they are handed on is
  // fixed.
  std::stable_sort(rays.begin(), rays.end(),
                   [](const Ray& a, const Ray& b) { return a.cluster < b.cluster; });
  // Clears the whole table first, so a cluster that no longer gets a bundle of two rays does not
  // keep a point from an earlier pass.
  std::fill(points.begin(), points.end(), Vec3{kNaN, kNaN, kNaN});
  std::vector<Vec3> dirs, centers;
  std::vector<std::size_t> offsets{0};
  std::vector<std::uint32_t> bundle_cluster;
  dirs.reserve(rays.size());
  centers.reserve(rays.size());
  for (std::size_t k = 0; k < rays.size();) {
    std::size_t e = k;
    while (e < rays.size() && rays[e].cluster == rays[k].cluster) {
      dirs.push_back(rays[e].dir);
      centers.push_back(rays[e].centre);
      ++e;
    }
    offsets.push_back(dirs.size());
    bundle_cluster.push_back(rays[k].cluster);
    k = e;
  }
  const auto tris = tri::triangulate_batch(dirs, centers, offsets);
  // One-ray bundles stay in the batch so that b indexes offsets, clusters and results alike; their
  // result is dropped here and the row stays NaN.
  for (std::size_t b = 0; b < bundle_cluster.size(); ++b)
    if (offsets[b + 1] - offsets[b] >= 2) points[bundle_cluster[b]] = tris[b].point;
}

std::optional<RotationInit> rotation_init(std::span<const std::uint32_t> cluster_indexes,
                                          std::span<const std::uint32_t> image_indexes,
                                          std::span<const Pixel> positions_xy, std::uint32_t width,
                                          std::uint32_t height, double f0, std::uint64_t seed,
                                          std::size_t min_images, std::size_t max_images) {
  const std::size_t n_obs = cluster_indexes.size();
  // The emptiness test has to precede the max_element calls below, which are dereferenced.
  if (n_obs == 0 || image_indexes.size() != n_obs || positions_xy.size() != n_obs) return std::nullopt;
  if (!std::isfinite(f0) || !(f0 > 0.0) || max_images < 2) return std::nullopt;
  // Sized in 64 bits: an id of 2³² − 1 gives 2³² rows, and a far-off id is refused before allocating.
  const std::uint64_t n_images64 =
      std::uint64_t{*std::max_element(image_indexes.begin(), image_indexes.end())} + 1;
  // The maximum, not the last id: an unordered list must not index past the table.
  const std::uint64_t n_clusters64 =
      std::uint64_t{*std::max_element(cluster_indexes.begin(), cluster_indexes.end())} + 1;
  const std::uint64_t bound = id_table_bound(n_obs);
  if (n_images64 > bound || n_clusters64 > bound) return std::nullopt;
  const auto n_images = static_cast<std::size_t>(n_images64);
  const auto n_clusters = static_cast<std::size_t>(n_clusters64);

  SharedView view;
  view.f0 = f0;
  view.cx = static_cast<double>(width) * 0.5;
  view.cy = static_cast<double>(height) * 0.5;
  view.diagonal = std::hypot(static_cast<double>(width), static_cast<double>(height));
  const CameraIntrinsics camera{CameraModel::SimplePinhole{f0, view.cx, view.cy}, width, height};

  const PairTables tables = build_pair_tables(cluster_indexes, image_indexes, positions_xy, n_images);
  const std::vector<RotationEdge> edges = build_edges(tables, view, seed);
  auto graph = rotation_graph(edges, n_images, min_images);
  if (!graph) return std::nullopt;
  std::vector<std::uint8_t> in_component(n_images, 0);
  for (const std::uint32_t v : graph->component) in_component[v] = 1;

  // The seed: the component edge with the most parallax-bearing correspondences, earliest on ties.
  const RotationEdge* seed_edge = nullptr;
  std::size_t seed_count = 0;
  for (const RotationEdge& e : edges) {
    if (!in_component[e.image_i] || !in_component[e.image_j]) continue;
    // A zero flag means the pair's homography did not explain the correspondence, which is taken
    // as parallax. These are the ones the baseline can be solved from.
    const auto off =
        static_cast<std::size_t>(std::count(e.inliers.begin(), e.inliers.end(), std::uint8_t{0}));
    if (!seed_edge || off > seed_count) {
      seed_edge = &e;
      seed_count = off;
    }
  }
  if (!seed_edge) return std::nullopt;
  const std::uint32_t si = seed_edge->image_i, sj = seed_edge->image_j;
  // Uses the averaged rotations instead of the edge's own estimate, so the seed agrees with the
  // rotations that the other images will be resected with.
  const Mat3 rel = mul(*graph->rotations[sj], transpose(*graph->rotations[si]));
  std::vector<Vec3> rays_i, rays_j;
  std::vector<std::uint32_t> seed_clusters;
  for (std::size_t k = 0; k < seed_edge->clusters.size(); ++k) {
    if (seed_edge->inliers[k]) continue;
    rays_i.push_back(pixel_ray(camera, view, seed_edge->points_i[k]));
    rays_j.push_back(pixel_ray(camera, view, seed_edge->points_j[k]));
    seed_clusters.push_back(seed_edge->clusters[k]);
  }
  if (rays_i.size() < kMinSeedParallax) return std::nullopt;
  const auto base = seed_baseline(rays_i, rays_j, rel);
  if (!base) return std::nullopt;
  Vec3 t = *base;
  auto two = triangulate_two_view(rays_i, rays_j, rel, t);
  {
    // Negating t mirrors the two-ray solutions through the first camera, so the wrong sign puts
    // points behind the cameras. On a tie the solver's own sign stays.
    auto flipped = triangulate_two_view(rays_i, rays_j, rel, -t);
    if (flipped.in_front > two.in_front) {
      two = std::move(flipped);
      t = -t;
    }
  }
  if (two.in_front < kMinSeedInFront) return std::nullopt;

  std::vector<Vec3> points(n_clusters, Vec3{kNaN, kNaN, kNaN});
  // Triangulation worked in image si's frame. Its translation is zero, so R_iᵀ alone carries the
  // points to the world frame and si's centre is the world origin.
  const Mat3 rit = transpose(*graph->rotations[si]);
  for (std::size_t k = 0; k < two.triangulations.size(); ++k)
    if (two.triangulations[k].in_front_of_all_cameras)
      points[seed_clusters[k]] = mul(rit, two.triangulations[k].point);

  std::vector<RotQuaternion> quats(n_images);
  std::vector<Mat3> rots(n_images, orvane_core_base::geometry::mat3_identity());
  for (std::size_t img = 0; img < n_images; ++img) {
    if (!graph->rotations[img]) continue;
    const RotQuaternion q = RotQuaternion::from_rotation_matrix(*graph->rotations[img]);
    quats[img] = RotQuaternion(q.w, q.x, q.y, q.z);
    // The matrix is read back from the quaternion, so resection, which takes quats, and
    // retriangulation, which takes rots, work with the same rotation.
    rots[img] = quats[img].to_rotation_matrix();
  }
  std::vector<Vec3> translations(n_images, Vec3{0.0, 0.0, 0.0});
  std::vector<std::uint8_t> posed(n_images, 0);
  // t fits unchanged as a world-to-camera translation: X_j = rel·(R_i·X) + t = R_j·X + t.
  translations[sj] = t;
  posed[si] = posed[sj] = 1;
  std::size_t n_posed = 2;

  // Growth: translations only, each pass against the structure it started with.
  std::vector<Vec3> known;
  std::vector<Pixel> pixels;
  while (n_posed < max_images) {
    std::vector<std::pair<std::size_t, std::uint32_t>> cands;
    for (const std::uint32_t v : graph->component) {
      if (posed[v]) continue;
      std::size_t count = 0;
      for (const ImageEntry& e : tables.image_lists[v]) count += std::isfinite(points[e.cluster][0]) ? 1 : 0;
      if (count >= kMinKnownForGrowth) cands.emplace_back(count, v);
    }
    if (cands.empty()) break;
    // Best-supported images go first, since the image budget may run out within the pass. The id
    // breaks ties, which makes the order total and the outcome repeatable.
    std::sort(cands.begin(), cands.end(), [](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first > b.first;
      return a.second < b.second;
    });
    std::size_t added = 0;
    for (const auto& [count, v] : cands) {
      if (n_posed >= max_images) break;
      known.clear();
      pixels.clear();
      for (const ImageEntry& e : tables.image_lists[v]) {
        if (!std::isfinite(points[e.cluster][0])) continue;
        known.push_back(points[e.cluster]);
        pixels.push_back(e.pixel);
      }
      const auto res = resect_translation::resect_translation(camera, quats[v], known, pixels, kResectGatePx,
                                                              kResectMinInliers);
      if (!res) continue;
      translations[v] = res->translation;
      posed[v] = 1;
      ++n_posed;
      ++added;
    }
    // Without a new pose the table would not change, and the next pass would try the same
    // candidates for ever.
    if (added == 0) break;
    // Rebuilds the seed's points too, now from all posed images. Doing it after the pass keeps an
    // image's resection independent of those accepted just before it.
    retriangulate_posed(tables.image_lists, posed, rots, translations, view, points);
  }

  std::vector<std::uint8_t> far(n_clusters, 0);
  for (const RotationEdge& e : edges) {
    if (!in_component[e.image_i] || !in_component[e.image_j]) continue;
    // One inlier flag on any component edge is enough: a cluster that is far-field in one pair and
    // off the homography in another is still marked.
    for (std::size_t k = 0; k < e.clusters.size(); ++k)
      if (e.inliers[k]) far[e.clusters[k]] = 1;
  }

  // Three parallel lists, one entry per observation of a posed image; the same index later reads
  // adj.residual_norms.
  std::vector<Pixel> uv;
  std::vector<std::uint32_t> obs_img, obs_pt;
  for (std::size_t img = 0; img < n_images; ++img) {
    if (!posed[img]) continue;
    for (const ImageEntry& e : tables.image_lists[img]) {
      uv.push_back(e.pixel);
      obs_img.push_back(static_cast<std::uint32_t>(img));
      obs_pt.push_back(e.cluster);
    }
  }
  static constexpr ba::BaSchedule kSchedule[] = {{50.0, 5.0}, {12.0, 2.0}, {4.0, 1.0}};
  ba::BundleAdjustOptions opts;
  opts.free_points_cross = true;
  opts.protected_loss_scale = 3.0;
  // The focal and distortion stay as given; poses and points are left to adjust.
  opts.opt_f = opts.opt_k1 = opts.opt_bspline = false;
  opts.schedule = kSchedule;
  opts.max_iters = 60;
  opts.min_track = 2;
  opts.min_obs = 12;
  const ba::BaCameras cams = ba::BaCameras::shared(camera, n_images);
  const ba::BundleAdjustment adj = ba::bundle_adjust(cams, quats, translations, points, uv, obs_img, obs_pt,
                                                     std::span<const std::uint8_t>(far), std::nullopt,
                                                     std::nullopt, opts, orvane_progress::Progress::none());

  // Centres are recomputed from the adjusted poses. Scaling translations and finite points by the
  // same s multiplies R·X + t by s and leaves projections unchanged: a seed distance of 0.5 gives
  // s = 2. A vanishing or non-finite distance skips the step, as 1/b would be useless.
  const Vec3 ci = centre_of(quats[si].to_rotation_matrix(), translations[si]);
  const Vec3 cj = centre_of(quats[sj].to_rotation_matrix(), translations[sj]);
  const double b = norm(ci - cj);
  if (b > kMinBaseline && std::isfinite(b)) {
    const double s = 1.0 / b;
    for (std::size_t img = 0; img < n_images; ++img)
      if (posed[img]) translations[img] = s * translations[img];
    // Points at infinity are unit directions without a length to scale, and missing rows stay NaN.
    for (std::size_t c = 0; c < n_clusters; ++c)
      if (!adj.point_at_infinity[c] && std::isfinite(points[c][0])) points[c] = s * points[c];
  }

  std::vector<std::size_t> obs_count(n_images, 0), inlier_count(n_images, 0);
  for (std::size_t o = 0; o < obs_img.size(); ++o) {
    ++obs_count[obs_img[o]];
    // A NaN residual fails this comparison, so it counts as an observation but not as an inlier:
    // 45 hits among 50 observations give 0.9.
    if (adj.residual_norms[o] < kInlierPx) ++inlier_count[obs_img[o]];
  }

  RotationInit out;
  for (std::size_t img = 0; img < n_images; ++img) {
    if (!posed[img]) continue;
    out.image_indexes.push_back(static_cast<std::uint32_t>(img));
    out.quaternions_wxyz.push_back(quats[img].to_wxyz_array());
    out.translations.push_back(translations[img]);
    out.inlier_fractions.push_back(obs_count[img] == 0 ? 0.0
                                                       : static_cast<double>(inlier_count[img]) /
                                                             static_cast<double>(obs_count[img]));
  }
  out.points = std::move(points);
  out.point_at_infinity = adj.point_at_infinity;
  return out;
}

}  // namespace orvane_core::geometry::rotation_init
