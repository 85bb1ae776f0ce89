/*
 * Turns triangulated points and the cameras that observed them into square oriented patches, one
 * per point kept. Both PatchCloud factories reduce their inputs to one layout, points with their
 * observations grouped by point, and hand it to build_patch_cloud. That function splits points by
 * weight, builds a spatial index or feature sizes only when the policies ask for them, then emits
 * finite frames followed by frames at infinity. Observation ranges, keypoint scales and image
 * indices must stay aligned, since the stages look them up by the same position. Cancellation and
 * a missing feature scale come back as errors, while malformed input trips a contract check.
 */
#include <algorithm>
#include <cmath>
#include <limits>


#include "orvane_core/camera/camera_intrinsics.hpp"
#include "orvane_core/patch/cloud/patch_cloud.hpp"
#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"
#include "orvane_core/spatial/point_cloud.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/eigen_instances.hpp"
#include "orvane_core_base/numeric/median.hpp"
#include "orvane_progress/progress.hpp"
#include "orvane_sift_format/sift_reader.hpp"

namespace orvane_core::patch::cloud {

using orvane_core_base::geometry::vec_ops::operator+;
using orvane_core_base::geometry::vec_ops::operator-;
using orvane_core_base::geometry::vec_ops::operator*;
using orvane_core_base::geometry::dot;
using orvane_core_base::geometry::norm;
using orvane_core_base::geometry::RotQuaternion;
using orvane_progress::Progress;

namespace {

// Collapses the per-view values of one point into a single number. The median works in place, so
// the order of values is not kept and callers refill the vector for each point.
double reduce(ViewReduce how, std::vector<double>& values) {
  switch (how) {
    case ViewReduce::Min: {
      // NaN marks that nothing has been found yet. NaN inputs are skipped, so the result is NaN
      // only for an empty or all-NaN list.
      double best = std::numeric_limits<double>::quiet_NaN();
      for (double v : values)
        if (!std::isnan(v) && (std::isnan(best) || v < best)) best = v;
      return best;
    }
    case ViewReduce::Max: {
      double best = std::numeric_limits<double>::quiet_NaN();
      for (double v : values)
        if (!std::isnan(v) && (std::isnan(best) || v > best)) best = v;
      return best;
    }
    case ViewReduce::Median:
      return orvane_core_base::numeric::median_in_place(values);
    // Unlike Min and Max, one NaN makes the mean NaN. An empty list gives 0/0, which is NaN too.
    case ViewReduce::Mean: {
      double sum = 0.0;
      for (double v : values) sum += v;
      return sum / static_cast<double>(values.size());
    }
  }
  return std::numeric_limits<double>::quiet_NaN();
}

// Polls cancellation and reports progress about 200 times over n items.
struct Cadence {
  std::size_t n;
  std::size_t step;
  explicit Cadence(std::size_t count) : n(count), step(std::max<std::size_t>(1, count / 200)) {}
  bool stop_before(std::size_t i, const Progress& p) const {
    if (i % step != 0) return false;
    if (p.is_cancelled()) return true;
    p.set_fraction(static_cast<float>(i) / static_cast<float>(n));
    return false;
  }
};

}  // namespace

// Averages unit directions from the point to the cameras, so a distant camera counts no more than
// a near one. For the point (5, 0, -5) and centres (0, 0, 0) and (10, 0, 0), the x parts cancel
// and the result is (0, 0, 1).
Vec3 mean_viewing_normal(const Vec3& point, std::span<const Vec3> centers) {
  Vec3 s{0.0, 0.0, 0.0};
  for (const Vec3& c : centers) {
    const Vec3 d = c - point;
    const double len = norm(d);
    // A camera on the point has no direction and is left out, which also avoids dividing by zero.
    if (len > 1e-12) s = s + (1.0 / len) * d;
  }
  const double len = norm(s);
  // With no cameras, or with directions that cancel out, there is no mean to normalise and +z is
  // returned.
  return len > 1e-12 ? (1.0 / len) * s : Vec3{0.0, 0.0, 1.0};
}

// Fits a plane by taking the direction in which the centred points spread least. The sign of the
// result is arbitrary, so the caller has to orient it.
Vec3 pca_plane_normal(std::span<const Vec3> points) {
  // Fewer than three points do not define a plane, so +z stands in.
  if (points.size() < 3) return {0.0, 0.0, 1.0};
  Vec3 mu{0.0, 0.0, 0.0};
  for (const Vec3& p : points) mu = mu + p;
  mu = (1.0 / static_cast<double>(points.size())) * mu;
  // The sum is not divided by the point count, because scaling the matrix leaves its eigenvectors
  // unchanged.
  Eigen::Matrix3d scatter = Eigen::Matrix3d::Zero();
  for (const Vec3& p : points) {
    const Eigen::Vector3d d(p[0] - mu[0], p[1] - mu[1], p[2] - mu[2]);
    scatter += d * d.transpose();
  }
  const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(scatter);
  const auto& values = solver.eigenvalues();
  // Picks the column with the smallest eigenvalue; the strict comparisons keep the lower index on
  // a tie.
  int best = 0;
  if (values[1] < values[best]) best = 1;
  if (values[2] < values[best]) best = 2;
  const Eigen::Vector3d v = solver.eigenvectors().col(best).normalized();
  return {v[0], v[1], v[2]};
}

// Requires non-decreasing observation starts: point p owns the observations from
// observation_starts[p] up to but not including observation_starts[p + 1]. The returned patches
// are in ascending point order within the finite group and again within the group at infinity, and
// point_indexes maps each patch back to its input point.
std::expected<PatchCloud, PatchCloudError> build_patch_cloud(const PatchCloudInputs& in, const NormalPolicy& normal,
                                                             const ExtentPolicy& extent,
                                                             bool exclude_points_at_infinity,
                                                             const Progress& progress) {
  const std::size_t point_count = in.positions.size();
  const std::size_t view_count = in.cameras.size();
  ORVANE_CHECK(in.weights.size() == point_count && in.observation_starts.size() == point_count + 1,
               "patch cloud inputs: one weight per point and P + 1 observation starts");
  ORVANE_CHECK(in.rotations.size() == view_count && in.translations.size() == view_count,
               "patch cloud inputs: one pose per camera");
  ORVANE_CHECK(in.observation_starts.back() <= in.observation_images.size(),
               "patch cloud inputs: observation starts beyond the observations");
  // Checked up front for every observation, because later loops use these values to index cameras,
  // rotations, translations and centres without testing them again.
  for (std::uint32_t image : in.observation_images)
    ORVANE_CHECK(image < view_count, "observation image index beyond the image count");

  // Both lists hold original point indices. A weight of exactly zero means the position is a
  // direction; any other weight takes the position as it stands, without dividing by the weight.
  std::vector<std::uint32_t> finite, infinite;
  for (std::size_t p = 0; p < point_count; ++p)
    (in.weights[p] == 0.0 ? infinite : finite).push_back(static_cast<std::uint32_t>(p));
  const std::size_t f_count = finite.size();

  std::vector<Vec3> centres(view_count);
  for (std::size_t i = 0; i < view_count; ++i) centres[i] = in.rotations[i].camera_center(in.translations[i]);

  // The index serves two independent needs, the typical spacing for RelativeSpacing and the
  // neighbours for Geometric normals, and is built once for both.
  const bool needs_index = extent.kind == ExtentKind::RelativeSpacing || normal.kind == NormalPolicyKind::Geometric;
  const bool feature_size = extent.kind == ExtentKind::FeatureSize;
  // The numbers are relative shares of the progress bar. A stage that will not run gets zero, so
  // the bar does not jump over it.
  const auto parts = progress.split<3>({needs_index ? 20.0f : 0.0f, feature_size ? 4.4f : 0.0f, 1.0f});
  const auto cancelled = [] { return std::unexpected(PatchCloudError::cancelled()); };
  auto observations_of = [&](std::uint32_t p) {
    return std::pair{in.observation_starts[p], in.observation_starts[p + 1]};
  };

  // Spatial index.
  double spacing_half = extent.extent_value;
  const std::size_t k = normal.kind == NormalPolicyKind::Geometric ? normal.k_neighbors : 0;
  std::vector<std::uint32_t> neighbours;
  {
    // The phase is optional so that it is announced only when an index is needed. Its scope ends
    // with this block, before the next phase begins.
    std::optional<orvane_progress::Phase> phase;
    if (needs_index) phase.emplace(parts[0].phase("patch spatial index"));
    // Tested even when no index is needed, so a request to stop made before the build ends it here
    // for every policy.
    if (parts[0].is_cancelled()) return cancelled();
    if (needs_index && f_count > 0) {
      std::vector<double> flat;
      flat.reserve(3 * f_count);
      for (std::uint32_t p : finite) flat.insert(flat.end(), in.positions[p].begin(), in.positions[p].end());
      // Only finite points go in, so the index numbers them by their place in finite, not by
      // original point index. Neighbour results must go through finite before they address
      // positions.
      const spatial::PointCloud<double, 3> index(flat, f_count);
      if (extent.kind == ExtentKind::RelativeSpacing) {
        std::vector<double> d;
        for (double v : index.nearest_neighbor_distances())
          if (std::isfinite(v)) d.push_back(v);
        if (!d.empty()) {
          std::sort(d.begin(), d.end());
          // Takes the upper middle element for an even count. Sorted distances 1, 1, 3, 3 give the
          // element at index 2, which is 3, and an extent value of 2 then yields a half extent of
          // 6.
          spacing_half = extent.extent_value * d[d.size() / 2];
        }
      }
      // Read later as f_count rows of k entries, with kNoNeighbor filling places that have no
      // neighbour.
      if (k > 0) neighbours = index.self_nearest_k(k);
    }
    parts[0].set_fraction(1.0f);
  }

  // Feature sizes.
  std::vector<double> size(point_count, std::numeric_limits<double>::quiet_NaN());
  if (feature_size) {
    auto phase = parts[1].phase("patch sizes");
    if (progress.detail) phase.note("{} points", f_count);
    const Progress& pp = phase.child();
    const Cadence cadence(f_count);
    std::vector<double> values;
    // A single finite point without any usable scale fails the whole build, and this happens
    // before any frame is made.
    for (std::size_t fi = 0; fi < f_count; ++fi) {
      if (cadence.stop_before(fi, pp)) return cancelled();
      const std::uint32_t p = finite[fi];
      const auto [s, e] = observations_of(p);
      values.clear();
      std::size_t unreadable = 0, coincident = 0;
      for (std::size_t o = s; o < e; ++o) {
        // Scales run parallel to the observations, so a list that is short or empty reads the same
        // as a missing scale. This test comes first, so each skipped observation lands in exactly
        // one of the two counters.
        if (o >= in.keypoint_scales.size() || !in.keypoint_scales[o]) {
          ++unreadable;
          continue;
        }
        const std::uint32_t i = in.observation_images[o];
        const Vec3 x_cam = in.rotations[i].rotate_vector(in.positions[p]) + in.translations[i];
        // At practically zero distance a pixel radius covers no usable world size, so the view is
        // counted and skipped.
        if (norm(x_cam) <= 1e-6) {
          ++coincident;
          continue;
        }
        values.push_back(in.cameras[i].pixel_radius_to_world(x_cam, *in.keypoint_scales[o]));
      }
      if (values.empty())
        return std::unexpected(PatchCloudError::missing_feature_scale(p, e - s, unreadable, coincident));
      // Reduces in world units first and scales afterwards. A 2 pixel keypoint seen from distance
      // 10 with focal length 500 measures 0.04, and an extent value of 2.5 makes that 0.1.
      size[p] = reduce(extent.reduce, values) * extent.extent_value;
    }
    pp.set_fraction(1.0f);
  }

  // Suggests the in-plane orientation: the y axis of the first observing camera, turned into world
  // space. A point without observations uses the world y axis.
  auto up_hint = [&](std::uint32_t p) {
    const auto [s, e] = observations_of(p);
    if (s == e) return Vec3{0.0, 1.0, 0.0};
    return in.rotations[in.observation_images[s]].inverse().rotate_vector({0.0, 1.0, 0.0});
  };

  // Progress is shared between the two loops in proportion to their number of points.
  const auto frames = parts[2].split<2>({static_cast<float>(f_count), static_cast<float>(infinite.size())});
  PatchCloud cloud;
  cloud.patches.reserve(f_count);
  cloud.point_indexes.reserve(f_count);
  {
    auto phase = frames[0].phase("finite frames");
    if (progress.detail) phase.note("{} points", f_count);
    const Progress& pp = phase.child();
    const Cadence cadence(f_count);
    std::vector<Vec3> seen, plane;
    std::vector<double> values;
    for (std::size_t fi = 0; fi < f_count; ++fi) {
      if (cadence.stop_before(fi, pp)) return cancelled();
      const std::uint32_t p = finite[fi];
      const Vec3& x = in.positions[p];
      const auto [s, e] = observations_of(p);
      seen.clear();
      for (std::size_t o = s; o < e; ++o) seen.push_back(centres[in.observation_images[o]]);
      // Needed under every normal policy: it is the answer for mean viewing, the fallback for
      // Stored and the orientation reference for Geometric.
      const Vec3 m = mean_viewing_normal(x, seen);
      Vec3 n = m;
      if (normal.kind == NormalPolicyKind::Stored) {
        // The normals may be fewer than the points. A missing or near-zero normal leaves the mean
        // viewing direction in place.
        const Vec3 ns = p < in.normals.size() ? in.normals[p] : Vec3{0.0, 0.0, 0.0};
        const double len = norm(ns);
        if (len > 1e-6) n = (1.0 / len) * ns;
      } else if (normal.kind == NormalPolicyKind::Geometric) {
        plane.clear();
        // The point itself joins its neighbours. With k of 0, or fewer than two neighbours, the
        // fit returns +z and only the flip below adapts it.
        plane.push_back(x);
        for (std::size_t j = 0; j < k && !neighbours.empty(); ++j) {
          // Rows are addressed by fi, the place in finite, and the stored value is such a place as
          // well, hence the lookup through finite[q].
          const std::uint32_t q = neighbours[fi * k + j];
          if (q != spatial::kNoNeighbor) plane.push_back(in.positions[finite[q]]);
        }
        const Vec3 q = pca_plane_normal(plane);
        // Turns the fitted normal to the side the cameras are on; a dot product of zero leaves it
        // as fitted.
        n = dot(m, q) < 0.0 ? -q : q;
      }
      double h = extent.extent_value;
      switch (extent.kind) {
        case ExtentKind::Fixed: break;
        case ExtentKind::RelativeSpacing: h = spacing_half; break;
        case ExtentKind::PixelRadius:
          // Without observations there is nothing to reduce, and h stays at the extent value.
          if (s != e) {
            values.clear();
            for (std::size_t o = s; o < e; ++o) {
              const std::uint32_t i = in.observation_images[o];
              const Vec3 x_cam = in.rotations[i].rotate_vector(x) + in.translations[i];
              values.push_back(in.cameras[i].pixel_radius_to_world(x_cam, extent.extent_value));
            }
            h = reduce(extent.reduce, values);
          }
          break;
        case ExtentKind::FeatureSize: h = size[p]; break;
      }
      // Both half extents are equal, so the patch is square.
      cloud.patches.push_back(OrientedPatch::from_center_normal(x, n, up_hint(p), {h, h}));
      cloud.point_indexes.push_back(p);
    }
    pp.set_fraction(1.0f);
  }

  // Appended after all finite patches, so consumers must use point_indexes rather than assume
  // input order.
  if (!exclude_points_at_infinity && !infinite.empty()) {
    auto phase = frames[1].phase("infinity frames");
    if (progress.detail) phase.note("{} points", infinite.size());
    const Progress& pp = phase.child();
    const Cadence cadence(infinite.size());
    std::vector<double> values;
    for (std::size_t ii = 0; ii < infinite.size(); ++ii) {
      if (cadence.stop_before(ii, pp)) return cancelled();
      const std::uint32_t p = infinite[ii];
      const Vec3& d = in.positions[p];
      const auto [s, e] = observations_of(p);
      double h = extent.extent_value;
      switch (extent.kind) {
        case ExtentKind::Fixed: break;
        case ExtentKind::RelativeSpacing: h = spacing_half; break;
        case ExtentKind::PixelRadius:
          if (s != e) {
            values.clear();
            for (std::size_t o = s; o < e; ++o) {
              const std::uint32_t i = in.observation_images[o];
              // Only the rotation is applied, because moving a camera does not change the
              // direction to a point at infinity. The extent is an angle here: 5 pixels at focal
              // length 500 come to about 0.01.
              values.push_back(in.cameras[i].pixel_radius_to_angle(in.rotations[i].rotate_vector(d), extent.extent_value));
            }
            h = reduce(extent.reduce, values);
          }
          break;
        // Sized on the spot because the earlier size pass covers finite points only. When infinity
        // is excluded, a missing scale on such a point therefore cannot fail the build.
        case ExtentKind::FeatureSize: {
          values.clear();
          for (std::size_t o = s; o < e; ++o) {
            if (o >= in.keypoint_scales.size() || !in.keypoint_scales[o]) continue;
            const std::uint32_t i = in.observation_images[o];
            values.push_back(in.cameras[i].pixel_radius_to_angle(in.rotations[i].rotate_vector(d), *in.keypoint_scales[o]));
          }
          // Reaching this means every observation lacked a scale, so all e - s count as
          // unreadable. No distance is involved, so the coincident count is 0.
          if (values.empty()) return std::unexpected(PatchCloudError::missing_feature_scale(p, e - s, e - s, 0));
          h = reduce(extent.reduce, values) * extent.extent_value;
          break;
        }
      }
      cloud.patches.push_back(OrientedPatch::from_infinity_direction(d, up_hint(p), {h, h}));
      cloud.point_indexes.push_back(p);
    }
    pp.set_fraction(1.0f);
  }
  return cloud;
}

std::expected<PatchCloud, PatchCloudError> PatchCloud::from_tracks(
    std::span<const Vec3> positions, std::span<const double> weights, std::span<const Vec3> normals,
    std::span<const std::size_t> observation_starts, std::span<const std::uint32_t> observation_images,
    std::optional<std::span<const double>> keypoint_scales, std::span<const camera::intrinsics::CameraIntrinsics> cameras,
    std::span<const RotQuaternion> rotations, std::span<const Vec3> translations, const NormalPolicy& normal,
    const ExtentPolicy& extent, bool exclude_points_at_infinity, const Progress& progress) {
  // NaN in the caller's array means no scale. If the whole array is absent the list stays empty,
  // and the builder then treats each observation as having no scale.
  std::vector<std::optional<double>> scales;
  if (keypoint_scales) {
    scales.reserve(keypoint_scales->size());
    for (double s : *keypoint_scales) scales.push_back(std::isnan(s) ? std::nullopt : std::optional<double>(s));
  }
  const PatchCloudInputs in{positions, weights, normals, observation_starts, observation_images,
                            scales,    cameras, rotations, translations};
  return build_patch_cloud(in, normal, extent, exclude_points_at_infinity, progress);
}

std::expected<PatchCloud, PatchCloudError> PatchCloud::from_reconstruction(const reconstruction::ZuvoReconstruction& r,
                                                                          const NormalPolicy& normal,
                                                                          const ExtentPolicy& extent,
                                                                          bool exclude_points_at_infinity,
                                                                          const Progress& progress) {
  const auto& ps = r.point_set;
  const std::size_t point_count = ps.points.size();
  const std::size_t image_count = r.image_count();
  std::vector<Vec3> positions(point_count), normals(point_count);
  std::vector<double> weights(point_count);
  for (std::size_t p = 0; p < point_count; ++p) {
    const auto& pt = ps.points[p];
    positions[p] = {pt.position_xyzw[0], pt.position_xyzw[1], pt.position_xyzw[2]};
    weights[p] = pt.position_xyzw[3];
    normals[p] = {pt.normal[0], pt.normal[1], pt.normal[2]};
  }
  // The track columns grouped by point.
  std::vector<std::size_t> starts(point_count + 1, 0);
  for (const auto& o : ps.observations) {
    ORVANE_CHECK(o.point_index < point_count, "observation point index beyond the point count");
    ++starts[o.point_index + 1];
  }
  for (std::size_t p = 0; p < point_count; ++p) starts[p + 1] += starts[p];
  std::vector<std::uint32_t> images(ps.observations.size());
  std::vector<std::size_t> rows(ps.observations.size());  // grouped position → observation row
  {
    // A separate copy of the write positions, as the starts themselves must survive for the
    // builder. Observations of one point keep their original order, which decides which camera
    // supplies the up hint.
    std::vector<std::size_t> next(starts.begin(), starts.end() - 1);
    for (std::size_t o = 0; o < ps.observations.size(); ++o) {
      const std::size_t at = next[ps.observations[o].point_index]++;
      images[at] = ps.observations[o].image_index;
      rows[at] = o;
    }
  }
  // Holds one camera per image, repeating shared ones, so that an image index addresses cameras,
  // rotations and translations alike.
  std::vector<camera::intrinsics::CameraIntrinsics> cameras;
  std::vector<RotQuaternion> rotations;
  std::vector<Vec3> translations;
  cameras.reserve(image_count);
  for (const auto& im : r.image_table.images) {
    ORVANE_CHECK(im.camera_index < r.image_table.cameras.size(), "image camera index beyond the camera table");
    cameras.push_back(r.image_table.cameras[im.camera_index]);
    rotations.push_back(RotQuaternion::from_wxyz_array(im.quaternion_wxyz));
    translations.push_back(im.translation_xyz);
  }

  std::vector<std::optional<double>> scales;
  // The build gets the full progress range unless reading scales from disk takes a share of it
  // first.
  Progress build_progress = progress;
  if (extent.kind == ExtentKind::FeatureSize) {
    const auto parts = progress.split<2>({0.78125f, 0.21875f});
    build_progress = parts[1];
    auto phase = parts[0].phase("read feature scales");
    if (progress.detail) phase.note("{} images", image_count);
    const auto reading = phase.child().split<2>({0.98f, 0.02f});
    // Null when the observations do not come from SIFT files. All scales then stay empty and a
    // FeatureSize build reports them as missing.
    const auto* sift = std::get_if<reconstruction::SiftFiles>(&ps.observation_source);
    std::vector<std::vector<double>> tables(image_count);
    std::vector<bool> has_table(image_count, false);
    for (std::size_t i = 0; i < image_count; ++i) {
      if (reading[0].is_cancelled()) return std::unexpected(PatchCloudError::cancelled());
      if (sift != nullptr && i < ps.max_feature_index.size()) {
        const auto path = r.sift_path_for_image(static_cast<std::uint32_t>(i));
        if (path) {
          // Asks for just enough keypoints to cover the highest feature index used in the image.
          // Widening before adding 1 prevents the largest index from wrapping to 0.
          const std::size_t want = std::size_t{ps.max_feature_index[i]} + 1;
          // A failed read is not an error at this point. The image is left without a table, and
          // its observations count as unreadable later.
          if (auto kp = orvane_sift_format::read_sift_keypoints(*path, want)) {
            has_table[i] = true;
            tables[i].reserve(kp->affine_shapes.size());
            // The scale is the length of the first column of the affine shape, so a column of (3,
            // 4) gives 5.
            for (const auto& a : kp->affine_shapes)
              tables[i].push_back(static_cast<double>(std::sqrt(a[0][0] * a[0][0] + a[1][0] * a[1][0])));
          }
        }
      }
      reading[0].count(i + 1, image_count, "image");
    }
    scales.assign(ps.observations.size(), std::nullopt);
    if (sift != nullptr) {
      const Cadence cadence(rows.size());
      // Walks the grouped positions and uses rows to reach the original observation, because
      // feature indexes follow the original order while scales must follow the grouped one.
      for (std::size_t at = 0; at < rows.size(); ++at) {
        if (cadence.stop_before(at, reading[1])) return std::unexpected(PatchCloudError::cancelled());
        const std::size_t o = rows[at];
        const std::uint32_t i = images[at];
        if (o >= sift->feature_indexes.size() || i >= image_count || !has_table[i]) continue;
        const std::uint32_t f = sift->feature_indexes[o];
        // A feature index beyond the keypoints read leaves the scale empty.
        if (f < tables[i].size()) scales[at] = tables[i][f];
      }
    }
  }
  const PatchCloudInputs in{positions, weights, normals, starts, images, scales, cameras, rotations, translations};
  return build_patch_cloud(in, normal, extent, exclude_points_at_infinity, build_progress);
}

}  // namespace orvane_core::patch::cloud
