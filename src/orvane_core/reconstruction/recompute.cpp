/*
 * Projects points through the posed cameras of a reconstruction and derives from that the
 * reprojection errors, along with observation pixels, a smallest depth and depth statistics.
 * Observed pixels come from inline keypoints when the reconstruction holds them, and otherwise
 * from one `.sift` file per image. Errors are then gathered image by image and carried back to
 * points through the feature maps. The functions that change the reconstruction finish the work
 * that can fail before they write, so an error returned to the caller leaves it as it was. They
 * rely on the derived lookups, such as observation_offsets, feature_to_point and
 * max_feature_index, matching the observations.
 */
#include "orvane_core/reconstruction/recompute.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "orvane_core/camera/camera_intrinsics.hpp"
#include "orvane_core/camera/camera_usable.hpp"
#include "orvane_core_base/geometry/primitives/rigid_transform.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_sift_format/sift_reader.hpp"
#include "orvane_zuvo_format/zuvo_depth_stats.hpp"

namespace orvane_core::reconstruction {

namespace g = orvane_core_base::geometry;

namespace {

// Marks an error or pixel that could not be measured; the sums below skip it instead of counting
// it as zero.
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// Returns a reference into r, valid only while its camera table is unchanged.
const camera::intrinsics::CameraIntrinsics& camera_of(const ZuvoReconstruction& r, const ZuvoImage& im) {
  ORVANE_CHECK(im.camera_index < r.image_table.cameras.size(),
               "image camera index is below the camera count");
  return r.image_table.cameras[im.camera_index];
}

const ZuvoImage& image_at(const ZuvoReconstruction& r, std::uint32_t i) {
  ORVANE_CHECK(i < r.image_count(), "observation image index is below the image count");
  return r.image_table.images[i];
}

// The error is the length of the residual: (3, 4) gives 5. Image and point are both plain 32-bit
// indexes, so swapped arguments would compile. Nothing is returned when the camera cannot image
// the point.
std::optional<float> error_of(const ZuvoReconstruction& r, std::uint32_t image, std::uint32_t point,
                              std::array<double, 2> observed) {
  ORVANE_CHECK(point < r.point_count(), "observation point index is below the point count");
  const ZuvoImage& im = image_at(r, image);
  auto res = observation_reprojection_residual(im, camera_of(r, im), r.point_set.points[point].position_xyzw,
                                               observed);
  if (!res) return std::nullopt;
  return static_cast<float>(std::sqrt((*res)[0] * (*res)[0] + (*res)[1] * (*res)[1]));
}

}  // namespace

std::optional<std::array<double, 2>> observation_reprojection_residual(
    const ZuvoImage& image, const camera::intrinsics::CameraIntrinsics& cam, const std::array<double, 4>& p,
    std::array<double, 2> observed) {
  g::RigidTransform pose;
  pose.rotation = g::RotQuaternion::unnormalized(image.quaternion_wxyz[0], image.quaternion_wxyz[1],
                                                 image.quaternion_wxyz[2], image.quaternion_wxyz[3]);
  pose.translation = {image.translation_xyz[0], image.translation_xyz[1], image.translation_xyz[2]};
  // Finite points carry w = 1; a point at infinity is projected as its direction.
  const double w = p[3] == 0.0 ? 0.0 : 1.0;
  const auto px = cam.project_homogeneous(pose, {p[0], p[1], p[2]}, w);
  if (!px) return std::nullopt;
  return std::array<double, 2>{(*px)[0] - observed[0], (*px)[1] - observed[1]};
}

std::optional<std::vector<float>> inline_point_reprojection_errors(const ZuvoReconstruction& r) {
  const NdArray<float>* kp = inline_keypoints(r.point_set.observation_source);
  if (kp == nullptr) return std::nullopt;
  const auto& ps = r.point_set;
  // Points start as NaN, and only those with a measured observation are overwritten.
  std::vector<float> out(r.point_count(), kNan);
  for (std::size_t p = 0; p < r.point_count(); ++p) {
    double sum = 0.0;
    std::size_t count = 0;
    // observation_offsets holds one entry more than there are points, so p + 1 is valid for the
    // last one. The same row number indexes both the observations and the keypoints, which have to
    // stay in the same order.
    for (std::size_t row = ps.observation_offsets[p]; row < ps.observation_offsets[p + 1]; ++row) {
      ORVANE_CHECK(row < kp->rows(), "keypoint rows cover the observations");
      const std::array<double, 2> obs{kp->values[2 * row], kp->values[2 * row + 1]};
      const auto& o = ps.observations[row];
      const ZuvoImage& im = image_at(r, o.image_index);
      auto res = observation_reprojection_residual(im, camera_of(r, im), ps.points[p].position_xyzw, obs);
      // Rows that cannot be projected do not enter the count either, so they do not pull the mean
      // down. Errors of 4 and 6 beside one unmeasurable row average to 5.
      if (!res) continue;
      const double e = std::sqrt((*res)[0] * (*res)[0] + (*res)[1] * (*res)[1]);
      if (std::isnan(e)) continue;
      sum += e;
      ++count;
    }
    if (count > 0) out[p] = static_cast<float>(sum / static_cast<double>(count));
  }
  return out;
}

std::expected<std::vector<std::array<float, 2>>, ReconstructionError> tracked_sift_positions(
    const ZuvoReconstruction& r, std::uint32_t image_index) {
  ORVANE_CHECK(image_index < r.image_count() && image_index < r.point_set.max_feature_index.size(),
               "image index is below the image count");
  const auto path = r.sift_path_for_image(image_index);
  if (!path)
    return std::unexpected(ReconstructionError::sift_read(r.image_table.images[image_index].name,
                                                          "the image name leads out of the workspace"));
  // The widening to size_t comes before the addition, so that on a 64-bit build the largest 32-bit
  // index does not wrap round to a count of 0. A largest feature index of 6 asks for 7 positions.
  const std::size_t n = std::size_t{r.point_set.max_feature_index[image_index]} + 1;
  auto read = orvane_sift_format::read_sift_positions(*path, n);
  if (!read) return std::unexpected(ReconstructionError::sift_read(*path, read.error().message()));
  return std::move(*read);
}

namespace {

// The first member of each pair depends on the source: an observation row for EmbeddedPatches, a
// feature index for SiftFiles. A caller must know which it has before using it as a key into a
// feature map.
std::expected<std::vector<std::pair<std::uint32_t, float>>, ReconstructionError> observation_errors(
    const ZuvoReconstruction& r, std::uint32_t k) {
  std::vector<std::pair<std::uint32_t, float>> out;
  const auto& ps = r.point_set;
  if (const auto* e = std::get_if<EmbeddedPatches>(&ps.observation_source)) {
    for (std::size_t row = 0; row < ps.observations.size(); ++row) {
      const auto& o = ps.observations[row];
      if (o.image_index != k) continue;
      const auto err = error_of(r, k, o.point_index,
                                {e->keypoints_xy.values[2 * row], e->keypoints_xy.values[2 * row + 1]});
      // An unmeasurable observation keeps its entry with NaN, so the caller still sees that it
      // exists.
      out.emplace_back(static_cast<std::uint32_t>(row), err.value_or(kNan));
    }
    return out;
  }
  const auto& sift = std::get<SiftFiles>(ps.observation_source);
  ORVANE_CHECK(k < ps.feature_to_point.size(), "image index is below the image count");
  // Ascending feature order, so that sums over these lists never depend on the map's layout.
  const auto entries = ps.feature_to_point[k].sorted_entries();
  if (sift.keypoints_xy) {
    for (const auto& [f, p] : entries) {
      // Keypoints are stored by observation row, so image, point and feature are first turned back
      // into a row. Without one the entry stays NaN.
      const auto row = ps.observation_row(k, p, f);
      float err = kNan;
      if (row) {
        const auto& kp = *sift.keypoints_xy;
        err = error_of(r, k, p, {kp.values[2 * *row], kp.values[2 * *row + 1]}).value_or(kNan);
      }
      out.emplace_back(f, err);
    }
    return out;
  }
  // An image without tracked features returns here, so its `.sift` file need not exist.
  if (entries.empty()) return out;
  auto positions = tracked_sift_positions(r, k);
  if (!positions) return std::unexpected(std::move(positions.error()));
  for (const auto& [f, p] : entries) {
    float err = kNan;
    // A feature past the positions that were read keeps its NaN entry instead of reading out of
    // bounds.
    if (f < positions->size())
      err = error_of(r, k, p, {(*positions)[f][0], (*positions)[f][1]}).value_or(kNan);
    out.emplace_back(f, err);
  }
  return out;
}

// Averages in one pass over the points when keypoints are inline, and otherwise image by image,
// which reads each file once. The second way keeps its sums apart from the points until all images
// are read, so a failed read changes no error.
std::expected<void, ReconstructionError> point_errors(ZuvoReconstruction& r) {
  if (auto inline_errors = inline_point_reprojection_errors(r)) {
    for (std::size_t p = 0; p < r.point_count(); ++p) r.point_set.points[p].error = (*inline_errors)[p];
    return {};
  }
  std::vector<double> sum(r.point_count(), 0.0);
  std::vector<std::uint32_t> count(r.point_count(), 0);
  for (std::uint32_t k = 0; k < r.image_count(); ++k) {
    auto errors = observation_errors(r, k);
    if (!errors) return std::unexpected(std::move(errors.error()));
    const auto& map = r.point_set.feature_to_point[k];
    for (const auto& [f, e] : *errors) {
      if (std::isnan(e)) continue;
      // observation_errors returns features here, and the same image's map leads from a feature
      // back to its point.
      const auto p = map.find(f);
      if (!p) continue;
      sum[*p] += e;
      ++count[*p];
    }
  }
  for (std::size_t p = 0; p < r.point_count(); ++p)
    r.point_set.points[p].error = count[p] > 0 ? static_cast<float>(sum[p] / count[p]) : kNan;
  return {};
}

}  // namespace

std::expected<std::vector<std::pair<std::uint32_t, float>>, ReconstructionError>
compute_observation_reprojection_errors(const ZuvoReconstruction& r, std::uint32_t k) {
  const auto& table = r.image_table;
  // An index out of range skips only the camera check here and passes on to observation_errors.
  if (k < table.images.size() && table.images[k].camera_index < table.cameras.size())
    if (auto refusal = camera::usable::unusable_camera(table.images[k].camera_index,
                                                       table.cameras[table.images[k].camera_index]))
      return std::unexpected(ReconstructionError::unusable_camera(std::move(*refusal)));
  return observation_errors(r, k);
}

std::expected<void, ReconstructionError> recompute_point_errors(ZuvoReconstruction& r) {
  // The whole camera table is checked before the first error is computed, not just the camera of
  // one image.
  if (auto refusal = r.image_table.unusable_camera())
    return std::unexpected(ReconstructionError::unusable_camera(std::move(*refusal)));
  return point_errors(r);
}

std::expected<void, ReconstructionError> recompute_point_errors_of_any_camera(ZuvoReconstruction& r) {
  return point_errors(r);
}

std::expected<void, ReconstructionError> recompute_infinity_point_errors(ZuvoReconstruction& r) {
  if (auto refusal = r.image_table.unusable_camera())
    return std::unexpected(ReconstructionError::unusable_camera(std::move(*refusal)));
  const std::size_t P = r.point_count();
  std::vector<bool> marked(P, false);
  bool any = false;
  for (std::size_t p = 0; p < P; ++p)
    if (r.point_set.points[p].position_xyzw[3] == 0.0) marked[p] = any = true;
  // Without a point at infinity no keypoint is looked at and no file is read.
  if (!any) return {};
  // The errors of all points are computed, but only those of marked points are copied.
  if (auto inline_errors = inline_point_reprojection_errors(r)) {
    for (std::size_t p = 0; p < P; ++p)
      if (marked[p]) r.point_set.points[p].error = (*inline_errors)[p];
    return {};
  }
  std::vector<double> sum(P, 0.0);
  std::vector<std::uint32_t> count(P, 0);
  for (std::uint32_t k = 0; k < r.image_count(); ++k) {
    ORVANE_CHECK(k < r.point_set.feature_to_point.size(), "every image has a feature map");
    const auto& map = r.point_set.feature_to_point[k];
    // The feature map alone tells whether this image sees a marked point. Images that see none are
    // skipped before their file is opened, so a missing file there does no harm.
    bool sees = false;
    for (const auto& [f, p] : map.sorted_entries()) {
      ORVANE_CHECK(p < P, "feature map point index is below the point count");
      if (marked[p]) {
        sees = true;
        break;
      }
    }
    if (!sees) continue;
    auto errors = observation_errors(r, k);
    if (!errors) return std::unexpected(std::move(errors.error()));
    for (const auto& [f, e] : *errors) {
      if (std::isnan(e)) continue;
      const auto p = map.find(f);
      // The image may also see finite points; their errors are left out of the sums.
      if (!p || !marked[*p]) continue;
      sum[*p] += e;
      ++count[*p];
    }
  }
  for (std::size_t p = 0; p < P; ++p)
    if (marked[p]) r.point_set.points[p].error = count[p] > 0 ? static_cast<float>(sum[p] / count[p]) : kNan;
  return {};
}

std::expected<ObservationPixels, ReconstructionError> observation_pixels(const ZuvoReconstruction& r,
                                                                         const std::vector<bool>& mask) {
  // The result borrows the array held inside r, so it must not outlive r or a change of its
  // observation source.
  if (const NdArray<float>* kp = inline_keypoints(r.point_set.observation_source)) return ObservationPixels(kp);
  const auto& ps = r.point_set;
  const std::size_t M = r.observation_count();
  NdArray<float> out({M, 2}, std::vector<float>(2 * M, kNan));
  // An image is read only when it is both observed and masked; a masked image without observations
  // needs no file.
  std::vector<bool> observed(r.image_count(), false);
  for (const auto& o : ps.observations) {
    ORVANE_CHECK(o.image_index < r.image_count(), "observation image index is below the image count");
    observed[o.image_index] = true;
  }
  std::vector<std::optional<std::vector<std::array<float, 2>>>> read(r.image_count());
  for (std::uint32_t k = 0; k < r.image_count(); ++k) {
    if (!observed[k] || k >= mask.size() || !mask[k]) continue;
    auto positions = tracked_sift_positions(r, k);
    if (!positions) return std::unexpected(std::move(positions.error()));
    read[k] = std::move(*positions);
  }
  // std::get throws for another kind of source, so this line relies on the return above having
  // dealt with it.
  const auto& features = std::get<SiftFiles>(ps.observation_source).feature_indexes;
  for (std::size_t row = 0; row < std::min(M, features.size()); ++row) {
    const auto& pos = read[ps.observations[row].image_index];
    // The row keeps its NaN pair when its image was not read or its feature lies past the
    // positions.
    if (!pos || features[row] >= pos->size()) continue;
    out.values[2 * row] = (*pos)[features[row]][0];
    out.values[2 * row + 1] = (*pos)[features[row]][1];
  }
  return ObservationPixels(std::move(out));
}

double min_point_depth(const ZuvoReconstruction& r) {
  const auto centres = r.camera_centers();
  std::vector<double> distances;
  distances.reserve(r.observation_count());
  for (const auto& o : r.point_set.observations) {
    ORVANE_CHECK(o.image_index < centres.size(), "observation image index is below the image count");
    ORVANE_CHECK(o.point_index < r.point_count(), "observation point index is below the point count");
    const auto& x = r.point_set.points[o.point_index].position_xyzw;
    if (x[3] == 0.0) continue;
    const auto& c = centres[o.image_index];
    const double d = std::sqrt((x[0] - c[0]) * (x[0] - c[0]) + (x[1] - c[1]) * (x[1] - c[1]) +
                               (x[2] - c[2]) * (x[2] - c[2]));
    // A NaN would break the ordering that nth_element needs, so only finite distances are
    // collected.
    if (std::isfinite(d)) distances.push_back(d);
  }
  double scale = 0.0;
  if (!distances.empty()) {
    // Partial sorting is enough to place the middle element. For distances 1, 2, 3 and 10 the
    // index is 2, the scale 3 and the result 0.03.
    auto mid = distances.begin() + static_cast<std::ptrdiff_t>(distances.size() / 2);
    std::nth_element(distances.begin(), mid, distances.end());
    scale = *mid;
  } else if (!centres.empty()) {
    // Used when no finite distance was found. A single camera gives a box without extent, and so a
    // result of 0.
    std::array<double, 3> lo = centres[0], hi = centres[0];
    for (const auto& c : centres)
      for (int a = 0; a < 3; ++a) {
        lo[a] = std::min(lo[a], c[a]);
        hi[a] = std::max(hi[a], c[a]);
      }
    scale = std::sqrt((hi[0] - lo[0]) * (hi[0] - lo[0]) + (hi[1] - lo[1]) * (hi[1] - lo[1]) +
                      (hi[2] - lo[2]) * (hi[2] - lo[2]));
  }
  return 0.01 * scale;
}

std::expected<void, orvane_zuvo_format::ZuvoError> recompute_depth_statistics(ZuvoReconstruction& r) {
  const std::size_t I = r.image_count(), P = r.point_count(), M = r.observation_count();
  // The poses and positions are copied into flat row-major arrays, where row i of a four-column
  // array starts at 4 * i.
  auto q = NdArray<double>::zeros({I, 4});
  auto t = NdArray<double>::zeros({I, 3});
  for (std::size_t i = 0; i < I; ++i) {
    const auto& im = r.image_table.images[i];
    std::copy(im.quaternion_wxyz.begin(), im.quaternion_wxyz.end(), q.values.begin() + 4 * i);
    std::copy(im.translation_xyz.begin(), im.translation_xyz.end(), t.values.begin() + 3 * i);
  }
  auto pos = NdArray<double>::zeros({P, 4});
  for (std::size_t p = 0; p < P; ++p)
    std::copy(r.point_set.points[p].position_xyzw.begin(), r.point_set.points[p].position_xyzw.end(),
              pos.values.begin() + 4 * p);
  std::vector<std::uint32_t> images(M), points(M);
  for (std::size_t k = 0; k < M; ++k) {
    images[k] = r.point_set.observations[k].image_index;
    points[k] = r.point_set.observations[k].point_index;
  }
  auto result = orvane_zuvo_format::compute_depth_statistics(q, t, pos, images, points);
  // Nothing in r has been written up to this point, so a failure leaves the old statistics in
  // place.
  if (!result) return std::unexpected(std::move(result.error()));
  auto& it = r.image_table;
  it.depth_statistics = std::move(result->statistics);
  const std::size_t B = it.depth_statistics.num_histogram_buckets;
  it.observed_depth_histogram_counts.assign(I, {});
  // The counts arrive as one flat array with B buckets per image. With B = 4, image 1 takes
  // elements 4 to 7.
  for (std::size_t i = 0; i < I; ++i)
    it.observed_depth_histogram_counts[i].assign(result->histogram_counts.values.begin() + i * B,
                                                 result->histogram_counts.values.begin() + (i + 1) * B);
  // The computed normals are discarded when the reconstruction holds none.
  if (r.point_set.has_normals)
    for (std::size_t p = 0; p < P; ++p)
      for (int a = 0; a < 3; ++a) r.point_set.points[p].normal[a] = result->normals.values[3 * p + a];
  return {};
}

}  // namespace orvane_core::reconstruction
