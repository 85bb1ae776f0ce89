/*
 * Builds a small reconstruction entirely in memory, with no input but the point count. Cameras and
 * poses come first, then sphere points that supply positions, normals and colours at once, and
 * finally blank depth statistics and metadata. The per-image columns are filled to the image count
 * and the metadata counts are set by hand, so a change to the number of images or to the
 * observations per point has to be carried through all of them.
 */
#include "orvane_core/reconstruction/demo.hpp"

#include <fmt/format.h>

#include <cmath>
#include <numbers>

#include "orvane_core/spatial/sphere_points.hpp"
#include "orvane_core_base/geometry/primitives/rot_quaternion.hpp"

namespace orvane_core::reconstruction {

namespace g = orvane_core_base::geometry;
using g::operator-;

namespace {

constexpr std::uint64_t kDemoSeed = 221907997;
constexpr std::size_t kImages = 8;
constexpr std::uint32_t kBuckets = 128;

// Needs a non-zero vector, because it divides by the length.
g::Vec3 normalised(const g::Vec3& v) {
  const double n = g::norm(v);
  return {v[0] / n, v[1] / n, v[2] / n};
}

// Maps -1..1 onto 0..255 by truncation, so 0 gives 127. The negated test also sends NaN to 0,
// whose conversion to an integer would be undefined.
std::uint8_t colour_channel(double c) {
  const double v = (c + 1.0) * 127.5;
  if (!(v > 0.0)) return 0;
  if (v >= 255.0) return 255;
  return static_cast<std::uint8_t>(v);
}

}  // namespace

ZuvoReconstruction demo(std::size_t n) {
  ZuvoReconstruction r;
  auto& it = r.image_table;
  it.cameras.push_back(camera::intrinsics::CameraIntrinsics{
      camera::intrinsics::CameraModel(camera::intrinsics::CameraModel::Pinhole{1000.0, 1000.0, 960.0, 540.0}),
      1920, 1080});
  for (std::size_t i = 0; i < kImages; ++i) {
    const double theta = static_cast<double>(i) * std::numbers::pi / 4.0;
    const g::Vec3 c{5.0 * std::cos(theta), 5.0 * std::sin(theta), 1.5};
    const g::Vec3 f = normalised(-c);
    // The cross product cannot vanish: each camera stands 5 units away from the z axis, so its
    // view direction is never vertical.
    const g::Vec3 right = normalised(g::cross(f, {0.0, 0.0, 1.0}));
    const g::Vec3 up = normalised(g::cross(right, f));
    // The rows are the camera axes in world coordinates, which makes this a world-to-camera
    // rotation with the view along negative z.
    const g::Mat3 rot{right, up, -f};
    const g::RotQuaternion q = g::RotQuaternion::from_rotation_matrix(rot);
    ZuvoImage im;
    im.name = fmt::format("image_{:03}.jpg", i);
    im.camera_index = 0;
    im.quaternion_wxyz = q.to_wxyz_array();
    // The translation is -R * c, which sends the camera centre to zero. For image 0 at (5, 0, 1.5)
    // it is about (0, 0, -5.22), the origin seen straight ahead.
    for (int a = 0; a < 3; ++a)
      im.translation_xyz[a] = -(rot[a][0] * c[0] + rot[a][1] * c[1] + rot[a][2] * c[2]);
    it.images.push_back(im);
  }

  spatial::sphere_points::SphereRelaxParams params;
  params.seed = kDemoSeed;
  params.iterations = 50;
  params.step_size = 0.05f;
  params.cutoff_multiplier = 5.0f;
  std::vector<float> s = spatial::sphere_points::random_sphere_points(n, kDemoSeed);
  // Nothing can cancel it, so it always relaxes in full.
  (void)spatial::sphere_points::relax_sphere_points(s, params, orvane_progress::Progress::none());

  auto& ps = r.point_set;
  SiftFiles sift;
  ps.points.resize(n);
  for (std::size_t k = 0; k < n; ++k) {
    const float x = s[3 * k], y = s[3 * k + 1], z = s[3 * k + 2];
    Point3D& p = ps.points[k];
    p.position_xyzw = {double(x), double(y), double(z) + 1.0, 1.0};
    // The normal is taken from the position before the shift by 1 in z, so it points away from the
    // sphere's own centre.
    const float len = std::sqrt(x * x + y * y + z * z);
    p.normal = {x / len, y / len, z / len};
    p.color_rgb = {colour_channel(x), colour_channel(y), colour_channel(z)};
    // Errors rise from 0.5 and stay below 1: four points get 0.5, 0.625, 0.75 and 0.875.
    p.error = 0.5f + 0.5f * static_cast<float>(static_cast<double>(k) / static_cast<double>(n));
    // Point 7 pairs images 7 and 0; taking the smaller first keeps each point's observations in
    // image order.
    const auto a = static_cast<std::uint32_t>(k % kImages), b = static_cast<std::uint32_t>((k + 1) % kImages);
    ps.observations.push_back({std::min(a, b), static_cast<std::uint32_t>(k)});
    ps.observations.push_back({std::max(a, b), static_cast<std::uint32_t>(k)});
    sift.feature_indexes.push_back(static_cast<std::uint32_t>(k));
    sift.feature_indexes.push_back(static_cast<std::uint32_t>(k));
    ps.observation_counts.push_back(2);
  }
  // One entry per image is needed even without real files, since subset_by_image_indices refuses
  // lists of another length.
  sift.feature_tool_hashes.assign(kImages, DigestBytes{});
  sift.sift_content_hashes.assign(kImages, DigestBytes{});
  ps.observation_source = std::move(sift);
  ps.has_normals = true;

  it.depth_statistics.num_histogram_buckets = kBuckets;
  it.depth_statistics.images.assign(kImages, orvane_zuvo_format::ImageDepthStats{});
  it.observed_depth_histogram_counts.assign(kImages, std::vector<std::uint32_t>(kBuckets, 0));

  auto& m = r.metadata;
  m.version = 2;
  m.operation = "demo";
  m.tool = "orvane";
  m.tool_version = "0.1.0";
  m.tool_options = orvane_archive_io::JsonValue::object();
  m.workspace.absolute_path = "";
  m.workspace.relative_path = ".";
  m.workspace.contents.feature_tool = "none";
  m.workspace.contents.feature_type = "sift";
  m.workspace.contents.feature_options = orvane_archive_io::JsonValue::object();
  m.workspace.contents.feature_prefix_dir = "";
  m.timestamp = "";
  m.image_count = kImages;
  m.point_count = static_cast<std::uint32_t>(n);
  m.infinity_point_count = 0;
  m.observation_count = static_cast<std::uint32_t>(2 * n);
  m.camera_count = 1;
  m.feature_source = std::string(orvane_zuvo_format::kSiftFiles);
  r.rebuild_derived_fields();
  return r;
}

}  // namespace orvane_core::reconstruction
