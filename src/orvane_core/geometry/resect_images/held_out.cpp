/*
 * Supplies the pixel, triangulation and scale steps around a resection. Pixels are gathered first:
 * observation_pixels builds a PixelMap, which triangulate_points uses to form one group per point
 * before handing the groups to triangulate_groups. Poses come from the reconstruction unless an
 * override replaces them, except in scene_scale, which reads stored poses only. Results keep the
 * order of their input, with an empty optional where no usable point came out.
 */
#include "orvane_core/geometry/resect_images/held_out.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <variant>

#include "orvane_core/geometry/resect_images/finite.hpp"
#include "orvane_core/reconstruction/recompute.hpp"
#include "orvane_core/reconstruction/triangulation/bundle_triangulation.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/median.hpp"

namespace orvane_core::geometry::resect_images {

namespace {

namespace gb = orvane_core_base::geometry;
namespace rc = orvane_core::reconstruction;

// An override applies only where the span reaches the image and holds a value; otherwise the
// stored pose is used, so an empty or short span is valid.
CameraPose pose_of(const ZuvoReconstruction& r, std::uint32_t image, PoseOverrides overrides) {
  if (image < overrides.size() && overrides[image]) return *overrides[image];
  const auto& im = r.image_table.images[image];
  const auto& q = im.quaternion_wxyz;
  return CameraPose{RotQuaternion::unnormalized(q[0], q[1], q[2], q[3]), im.translation_xyz};
}

}  // namespace

// Binary search, so rows must stay ascending and parallel to pixels. The pointer refers into the
// pixels vector and lasts only while that is unchanged; null means the row was not gathered.
const Pixel* PixelMap::find(std::size_t row) const {
  const auto it = std::lower_bound(rows.begin(), rows.end(), row);
  if (it == rows.end() || *it != row) return nullptr;
  return &pixels[static_cast<std::size_t>(it - rows.begin())];
}

std::expected<PixelMap, ReconstructionError> observation_pixels(const ZuvoReconstruction& r,
                                                                std::span<const std::size_t> rows) {
  PixelMap out;
  out.rows.assign(rows.begin(), rows.end());
  out.pixels.resize(rows.size());
  const auto& ps = r.point_set;
  if (const auto* kp = rc::inline_keypoints(ps.observation_source)) {
    for (std::size_t k = 0; k < rows.size(); ++k) {
      // Coordinates lie flat as x, y pairs, so row 3 reads values 6 and 7, and checking the higher
      // index covers both.
      ORVANE_CHECK(2 * rows[k] + 1 < kp->values.size(), "observation row below the keypoint count");
      out.pixels[k] = {double(kp->values[2 * rows[k]]), double(kp->values[2 * rows[k] + 1])};
    }
    return out;
  }
  const auto& sift = std::get<rc::SiftFiles>(ps.observation_source);
  std::vector<std::uint32_t> images;
  for (std::size_t row : rows) {
    ORVANE_CHECK(row < ps.observations.size() && row < sift.feature_indexes.size(),
                 "observation row in range");
    images.push_back(ps.observations[row].image_index);
  }
  // Reducing the images to a sorted, unique list means one read per image, and positions[k] then
  // belongs to images[k]. With no rows the list is empty, and a missing workspace directory raises
  // no error.
  std::sort(images.begin(), images.end());
  images.erase(std::unique(images.begin(), images.end()), images.end());
  std::vector<std::vector<std::array<float, 2>>> positions(images.size());
  for (std::size_t k = 0; k < images.size(); ++k) {
    // A relative workspace would resolve against the working directory, outside any workspace.
    if (r.workspace_dir.empty())
      return std::unexpected(ReconstructionError::sift_read(
          r.image_table.images[images[k]].name,
          "the reconstruction has no workspace directory to find .sift files in"));
    auto read = rc::tracked_sift_positions(r, images[k]);
    if (!read) return std::unexpected(std::move(read.error()));
    positions[k] = std::move(*read);
  }
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const std::size_t row = rows[k];
    const std::uint32_t image = ps.observations[row].image_index;
    // The search always lands on the image itself, because the list was built from these same
    // rows.
    const auto& pos = positions[static_cast<std::size_t>(
        std::lower_bound(images.begin(), images.end(), image) - images.begin())];
    const std::uint32_t f = sift.feature_indexes[row];
    // A feature index past the positions read becomes an error naming the file, or the image when
    // no path is available, instead of an out-of-range access.
    if (f >= pos.size())
      return std::unexpected(ReconstructionError::sift_read(
          r.sift_path_for_image(image).value_or(r.image_table.images[image].name),
          fmt::format("observation {} references feature {}, beyond the file", row, f)));
    out.pixels[k] = {double(pos[f][0]), double(pos[f][1])};
  }
  return out;
}

std::vector<std::optional<Vec3>> triangulate_groups(const ZuvoReconstruction& r,
                                                    std::span<const Group> groups, PoseOverrides overrides) {
  using namespace gb::vec_ops;
  std::vector<Vec3> dirs;
  std::vector<Vec3> centres;
  // The rays of group g occupy dirs[offsets[g]] up to, but not including, dirs[offsets[g + 1]].
  // Groups keeping 3, 0 and 2 rays give offsets 0, 3, 3, 5.
  std::vector<std::size_t> offsets{0};
  offsets.reserve(groups.size() + 1);
  for (const Group& g : groups) {
    for (const auto& [image, pixel] : g) {
      const auto& im = r.image_table.images[image];
      const auto& camera = r.image_table.cameras[im.camera_index];
      const CameraPose pose = pose_of(r, image, overrides);
      const auto k = camera.model.focal_principal();
      const Vec3 ray = camera.model.undistort_to_ray({(pixel[0] - k.cx) / k.fx, (pixel[1] - k.cy) / k.fy});
      // The inverse rotation takes the camera-frame ray into the world frame, where the camera
      // centres also lie.
      const Vec3 d = pose.rotation.inverse().rotate_vector(ray);
      const double n2 = gb::dot(d, d);
      // Drops a ray of zero or NaN length before the division. The group goes on with fewer rays,
      // and dirs and centres stay parallel because both pushes are skipped.
      if (!(n2 > 0.0)) continue;
      const double n = std::sqrt(n2);
      dirs.push_back({d[0] / n, d[1] / n, d[2] / n});
      centres.push_back(world_centre(pose.rotation, pose.translation));
    }
    // Recorded even for a group that kept nothing, so that results still line up with groups by
    // index.
    offsets.push_back(dirs.size());
  }
  const auto tris = orvane_core::reconstruction::triangulation::triangulate_batch(dirs, centres, offsets);
  std::vector<std::optional<Vec3>> out(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const auto& t = tris[g];
    // Counts the rays kept, not the observations given: a group of three that lost two has no
    // second ray to fix the depth and stays empty.
    const bool ok = offsets[g + 1] - offsets[g] >= 2 && t.in_front_of_all_cameras &&
                    std::isfinite(t.condition_number) && std::isfinite(t.point[0]) &&
                    std::isfinite(t.point[1]) && std::isfinite(t.point[2]);
    if (ok) out[g] = t.point;
  }
  return out;
}

std::vector<std::optional<Vec3>> triangulate_points(const ZuvoReconstruction& r,
                                                    std::span<const std::uint32_t> points,
                                                    const PixelMap& pixels,
                                                    std::span<const std::uint8_t> usable,
                                                    PoseOverrides overrides) {
  const auto& off = r.point_set.observation_offsets;
  std::vector<Group> groups(points.size());
  for (std::size_t k = 0; k < points.size(); ++k) {
    const std::uint32_t p = points[k];
    // Adding a size_t one widens the sum, so the largest 32-bit index cannot wrap to zero and pass
    // the check.
    ORVANE_CHECK(p + std::size_t{1} < off.size(), "point index below the point count");
    for (std::size_t row = off[p]; row < off[p + 1]; ++row) {
      const std::uint32_t image = r.point_set.observations[row].image_index;
      // An image beyond the end of the flags counts as unusable.
      if (image >= usable.size() || !usable[image]) continue;
      if (const Pixel* px = pixels.find(row)) groups[k].emplace_back(image, *px);
    }
  }
  return triangulate_groups(r, groups, overrides);
}

// Taking a median per image first gives each image one vote however many points it sees: image
// medians of 2, 3 and 10 give 3.
std::optional<double> scene_scale(const ZuvoReconstruction& r) {
  const std::size_t n_img = r.image_count();
  std::vector<Vec3> centres(n_img);
  for (std::size_t i = 0; i < n_img; ++i) {
    const auto& im = r.image_table.images[i];
    const auto& q = im.quaternion_wxyz;
    centres[i] = world_centre(RotQuaternion::unnormalized(q[0], q[1], q[2], q[3]), im.translation_xyz);
  }
  std::vector<std::vector<double>> per_image(n_img);
  for (const auto& o : r.point_set.observations) {
    if (o.image_index >= n_img || o.point_index >= r.point_count()) continue;
    const auto& x = r.point_set.points[o.point_index].position_xyzw;
    // A zero fourth coordinate marks a point at infinity, which has no distance.
    if (x[3] == 0.0) continue;
    const Vec3& c = centres[o.image_index];
    const double dx = x[0] - c[0], dy = x[1] - c[1], dz = x[2] - c[2];
    const double d2 = dx * dx + dy * dy + dz * dz;
    const double d = std::sqrt(d2);
    // A NaN in a stored pose makes the distance NaN, which fails this test, so such an image ends
    // with an empty list and no vote. A point exactly at the centre is dropped too.
    if (d2 > 0.0 && std::isfinite(d)) per_image[o.image_index].push_back(d);
  }
  std::vector<double> medians;
  for (auto& list : per_image)
    if (!list.empty()) medians.push_back(orvane_core_base::numeric::median_in_place(list));
  if (medians.empty()) return std::nullopt;
  return orvane_core_base::numeric::median_in_place(medians);
}

// The centre is the point that maps to the camera origin: R·x + t = 0, solved with the transpose
// as the inverse of the rotation.
Vec3 world_centre(const RotQuaternion& q, const Vec3& t) {
  const gb::Mat3 rt = gb::transpose(q.to_rotation_matrix());
  const Vec3 c = gb::mul(rt, t);
  return {-c[0], -c[1], -c[2]};
}

// A single NaN or infinity in the rotation or translation is enough to treat the image as having
// no pose.
bool is_posed(const ZuvoImage& image) {
  for (double v : image.quaternion_wxyz)
    if (!std::isfinite(v)) return false;
  for (double v : image.translation_xyz)
    if (!std::isfinite(v)) return false;
  return true;
}

// Works on a sorted copy so that repeats count once. Points {5, 2, 5, 9} against the set {2, 5, 7}
// give 2. The set is searched as it stands, so an unsorted one would give wrong counts.
std::size_t distinct(std::span<const std::uint32_t> points, std::span<const std::uint32_t> set) {
  std::vector<std::uint32_t> mine(points.begin(), points.end());
  std::sort(mine.begin(), mine.end());
  mine.erase(std::unique(mine.begin(), mine.end()), mine.end());
  std::size_t n = 0;
  for (std::uint32_t p : mine) n += std::binary_search(set.begin(), set.end(), p) ? 1 : 0;
  return n;
}

}  // namespace orvane_core::geometry::resect_images
