/*
 * Checks how outermost_keypoints reports, per requested camera, the keypoint furthest from the
 * principal point, both among tracked observations and among features detected in `.sift` files.
 * scene() builds a small reconstruction whose keypoints are stored inline, so the expected radii
 * and angles follow by hand from f = 500 and the centre (320, 240). The last test swaps that
 * inline source for feature indexes and real files in a temporary workspace, which makes the
 * pixels depend on which files can be read.
 */
#include "orvane_core/edit/outermost_keypoint/outermost_keypoint.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "orvane_archive_io/test_temp_dir.hpp"
#include "orvane_sift_format/sift_test_support.hpp"
#include "orvane_sift_format/sift_writer.hpp"

namespace orvane_core::edit::outermost_keypoint {

using orvane_core::reconstruction::DigestBytes;
using orvane_core::reconstruction::EmbeddedPatches;
using orvane_core::reconstruction::NdArray;
using orvane_core::reconstruction::Point3D;
using orvane_core::reconstruction::SiftFiles;
using orvane_core::reconstruction::ZuvoImage;
namespace {

using camera::intrinsics::CameraIntrinsics;
using camera::intrinsics::CameraModel;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// One point per observation; image i uses camera camera_of_image[i]. Pinhole cameras f = 500 at (320, 240).
ZuvoReconstruction scene(std::size_t camera_count, const std::vector<std::uint32_t>& camera_of_image,
                         const std::vector<std::pair<std::uint32_t, std::array<float, 2>>>& seen) {
  ZuvoReconstruction r;
  for (std::size_t c = 0; c < camera_count; ++c)
    r.image_table.cameras.push_back(CameraIntrinsics{CameraModel::Pinhole{500, 500, 320, 240}, 640, 480});
  for (std::size_t i = 0; i < camera_of_image.size(); ++i)
    r.image_table.images.push_back(ZuvoImage{"im" + std::to_string(i) + ".jpg", camera_of_image[i], {1, 0, 0, 0}, {0, 0, 0}});
  auto& ps = r.point_set;
  std::vector<float> xy;
  // Each entry of `seen` becomes its own point with a single observation, so point p, observation
  // p and keypoint row p share one index.
  for (std::size_t p = 0; p < seen.size(); ++p) {
    ps.points.push_back(Point3D{});
    ps.observations.push_back({seen[p].first, static_cast<std::uint32_t>(p)});
    ps.observation_counts.push_back(1);
    xy.insert(xy.end(), {seen[p].second[0], seen[p].second[1]});
  }
  // The keypoint array has one row per observation, whereas the digest list has one entry per
  // image.
  ps.observation_source =
      EmbeddedPatches{std::vector<DigestBytes>(camera_of_image.size()), NdArray<float>({seen.size(), 2}, xy)};
  r.rebuild_derived_fields();
  return r;
}

// The requested list {2, 0, 2, 99} holds a duplicate, is out of order and names a camera that does
// not exist. Cameras 0 and 2 come back, in that order; camera 2 counts two images although nothing
// was observed in them.
TEST(OutermostKeypoints, CameraListIsFilteredSortedAndDeduplicated) {
  const auto three = outermost_keypoints(scene(3, {0, 1, 2, 2}, {}), {2, 0, 2, 99}, false);
  ASSERT_EQ(three.size(), 2u);
  EXPECT_EQ(three[0].camera, 0u);
  EXPECT_EQ(three[0].images, 1u);
  EXPECT_EQ(three[1].camera, 2u);
  EXPECT_EQ(three[1].images, 2u);
  EXPECT_FALSE(three[1].observed);
  EXPECT_FALSE(three[1].detected);
  EXPECT_EQ(three[1].detected_images, 0u);
  // With two cameras in the table, index 2 is now out of range as well as 99, which leaves camera
  // 0.
  const auto two = outermost_keypoints(scene(2, {0, 1}, {}), {2, 0, 2, 99}, true);
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0].camera, 0u);
}

// The pixel 500 px right of the centre gives atan(500 / 500) = 45°. Both outer pixels lie beyond
// the 640-pixel image width and still count, and the NaN keypoint must not win or poison the
// comparison.
TEST(OutermostKeypoints, FurthestObservationWithItsAngleFirstOfEqualRadiiKept) {
  // Image 0: the principal point, then a NaN; image 1: f px right (45°), then f px left (a tie).
  const auto r = scene(1, {0, 0}, {{0, {320, 240}}, {0, {kNan, 10}}, {1, {820, 240}}, {1, {-180, 240}}});
  const auto out = outermost_keypoints(r, {0}, true);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_TRUE(out[0].observed);
  EXPECT_DOUBLE_EQ(out[0].observed->radius_px, 500.0);
  EXPECT_NEAR(out[0].observed->theta_deg, 45.0, 1e-12);
  EXPECT_EQ(out[0].observed->image, 1u);
  EXPECT_EQ(out[0].observed->xy, (std::array<double, 2>{820, 240}));
  // No `.sift` files exist for these images.
  EXPECT_FALSE(out[0].detected);
  EXPECT_EQ(out[0].detected_images, 0u);

  // A radius of exactly zero is still a valid result: the search must tell "found at the centre"
  // from "nothing found", and the NaN row must not replace it.
  const auto centre = outermost_keypoints(scene(1, {0}, {{0, {320, 240}}, {0, {kNan, kNan}}}), {0}, false);
  ASSERT_TRUE(centre[0].observed);
  EXPECT_EQ(centre[0].observed->radius_px, 0.0);
  EXPECT_EQ(centre[0].observed->theta_deg, 0.0);
}

TEST(OutermostKeypoints, SiftFilesGiveDetectedAndObservedPixelsAndUnreadableOnesAreSkipped) {
  orvane_archive_io::testing::TempDir dir;
  auto r = scene(1, {0, 0, 0}, {{0, {0, 0}}, {0, {0, 0}}, {1, {0, 0}}, {2, {0, 0}}});
  const auto ws = dir.path() / "ws";
  std::filesystem::create_directories(ws);
  r.workspace_dir = ws;
  // Image 1's name leads out of the workspace, image 2 has no file: both are unreadable.
  r.image_table.images[1].name = "../im1.jpg";
  auto s = orvane_sift_format::testing::sample_data(3, 1);
  // Features 1 and 2 tie at 400 px, above and below the centre, so the order of the rows decides
  // which one is reported as detected.
  const std::vector<float> xy{330, 240, 320, 640, 320, -160};  // radii 10, 400, 400
  s.positions_xy.values.assign(xy.begin(), xy.end());
  ASSERT_TRUE(orvane_sift_format::write_sift(ws / "im0.jpg.sift", s, 3).has_value());
  // Where the escaping name would lead.
  std::filesystem::copy_file(ws / "im0.jpg.sift", dir.path() / "im1.jpg.sift");
  // Observation 0 refers to feature 2 of image 0 and observation 1 to its feature 0, at radius 10.
  // The other two belong to the unreadable images and contribute no pixel.
  r.point_set.observation_source = SiftFiles{{2, 0, 0, 0}, std::vector<DigestBytes>(3), std::vector<DigestBytes>(3), {}};
  r.rebuild_derived_fields();

  const auto out = outermost_keypoints(r, {0}, true);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].images, 3u);
  EXPECT_EQ(out[0].detected_images, 1u);
  ASSERT_TRUE(out[0].detected);
  // The detected search goes through the features in file order and keeps feature 1, while the
  // observed one sees just the tracked features and so lands on feature 2.
  EXPECT_EQ(out[0].detected->xy, (std::array<double, 2>{320, 640}));
  EXPECT_EQ(out[0].detected->image, 0u);
  ASSERT_TRUE(out[0].observed);
  EXPECT_EQ(out[0].observed->xy, (std::array<double, 2>{320, -160}));  // feature 2 of image 0

  // Observations that are feature indexes have no pixel without their file, so turning file
  // reading off empties the observed result along with the detected one.
  const auto off = outermost_keypoints(r, {0}, false);
  EXPECT_FALSE(off[0].detected);
  EXPECT_FALSE(off[0].observed);
  EXPECT_EQ(off[0].detected_images, 0u);
}

}  // namespace
}  // namespace orvane_core::edit::outermost_keypoint
