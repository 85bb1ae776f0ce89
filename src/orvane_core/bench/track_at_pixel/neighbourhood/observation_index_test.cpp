/*
 * Pins what a pixel query returns for a small scene whose distances and depths can be worked out
 * by hand. Each test makes a base reconstruction, lays an edited reconstruction over it, and
 * builds the views from the base and the index from the edited one. Edits that add points come
 * before the index is built, while one deletion comes after it, to show what the index still
 * notices. The objects are declared in the order they depend on each other, since the index
 * borrows the edited reconstruction and each view camera borrows an element of Views.
 */
#include "orvane_core/bench/track_at_pixel/neighbourhood/observation_index.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "orvane_core/reconstruction/conversion.hpp"
#include "orvane_core/reconstruction/edited/edited_reconstruction.hpp"
#include "orvane_zuvo_format/zuvo_test_data.hpp"

namespace orvane_core::bench::track_at_pixel::neighbourhood {
namespace observation_index_test {

namespace zf = orvane_zuvo_format;
namespace rc = orvane_core::reconstruction;
using camera::image::ImageU8;
using camera::image::ImageU8Pyramid;

// Three pinhole images (f 500, 640 × 480) looking down −Z from z = 5; points (0, 0, 0), (1, 0, 0),
// (0, 1, 0) and the direction (0, 0, 1) at infinity. Image 0 sees points 0, 1 and 3 at (320, 240),
// (500, 240) and (10, 10).
std::shared_ptr<const rc::ZuvoReconstruction> base(bool frames, bool embedded = true) {
  // The non-embedded set carries no keypoint pixels, which the last test relies on.
  auto d = embedded ? zf::testing::small_embedded_data() : zf::testing::small_sift_data();
  if (frames) {
    // One row per point. Point 0 has u = (0.1, 0, 0) and v = (0, 0.1, 0), so u × v points along +z
    // and ‖u‖ is 0.1. Points 2 and 3 have all-zero rows, which make a degenerate frame.
    d.patch_u_halfvec_xyz = rc::NdArray<float>({4, 3}, {0.1f, 0, 0, 0.2f, 0, 0, 0, 0, 0, 0, 0, 0});
    d.patch_v_halfvec_xyz = rc::NdArray<float>({4, 3}, {0, 0.1f, 0, 0, 0.3f, 0, 0, 0, 0, 0, 0, 0});
  } else {
    d.patch_u_halfvec_xyz.reset();
    d.patch_v_halfvec_xyz.reset();
  }
  return std::make_shared<const rc::ZuvoReconstruction>(*rc::from_zuvo_data(d));
}

// Owns everything the view cameras refer to, so a Views object must stay alive while its cameras
// are queried.
struct Views {
  std::vector<ImageU8Pyramid> pyramids;
  std::vector<ProjectedImage> images;
  std::vector<ViewCamera> cameras;

  explicit Views(const rc::ZuvoReconstruction& r) {
    for (std::size_t i = 0; i < r.image_count(); ++i)
      pyramids.push_back(ImageU8Pyramid::from_image(ImageU8(2, 2, 1, {0, 0, 0, 0}), 1));
    // Reserved up front so that no element of poses moves while the vector is filled.
    poses.reserve(r.image_count());
    for (std::size_t i = 0; i < r.image_count(); ++i) {
      const auto& im = r.image_table.images[i];
      poses.push_back(orvane_core_base::geometry::RigidTransform::from_wxyz_translation(
          im.quaternion_wxyz, {im.translation_xyz[0], im.translation_xyz[1], im.translation_xyz[2]}));
    }
    for (std::size_t i = 0; i < r.image_count(); ++i)
      images.push_back({r.image_table.cameras[r.image_table.images[i].camera_index], poses[i], pyramids[i]});
    // Runs only once images is full: each ViewCamera keeps the address of its ProjectedImage, and
    // a later push_back could move the elements and leave that address dangling.
    for (const ProjectedImage& p : images) cameras.emplace_back(p);
  }
  std::vector<orvane_core_base::geometry::RigidTransform> poses;
};

TEST(ObservationIndex, TheRadiusIsInclusiveAndRowsComeNearestFirst) {
  const auto b = base(true);
  const rc::EditedReconstruction e(b);
  const Views v(*b);
  const ObservationIndex index(e);
  // The query lies 3 px below the keypoint (320, 240), exactly on the radius. The next smaller
  // double as radius must lose the row, so the bound is tested without any slack.
  auto rows = index.near(0, {320.0, 243.0}, v.cameras[0], 3.0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].point, 0u);
  EXPECT_EQ(rows[0].distance_px, 3.0);
  EXPECT_TRUE(index.near(0, {320.0, 243.0}, v.cameras[0], std::nextafter(3.0, 0.0)).empty());

  // From (400, 240) the keypoints of points 0 and 1 are 80 and 100 px away. Point 3 at (10, 10) is
  // about 453 px away and stays out.
  rows = index.near(0, {400.0, 240.0}, v.cameras[0], 200.0);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].point, 0u);
  EXPECT_EQ(rows[0].distance_px, 80.0);
  EXPECT_EQ(rows[1].point, 1u);
  EXPECT_EQ(rows[1].distance_px, 100.0);
  // The patch frame: its normal, its half size in world units and in pixels at depth 5.
  EXPECT_EQ(rows[0].depth, std::optional<double>(5.0));
  EXPECT_EQ(rows[0].normal, (Vec3{0.0, 0.0, 1.0}));
  EXPECT_NEAR(rows[0].half_extent, 0.1, 1e-7);
  // 0.1 · 500 / 5 = 10 px. The tolerances are there because the half vectors are stored as float,
  // and 0.1f is not exactly 0.1.
  EXPECT_NEAR(rows[0].half_px, 10.0, 1e-5);
  EXPECT_FALSE(rows[0].at_infinity);

  // The scene has images 0 to 2 and points 0 to 3, so image 3 and point 9 are unknown. They give
  // empty answers, not errors.
  EXPECT_TRUE(index.near(3, {320.0, 240.0}, v.cameras[0], 10.0).empty());
  EXPECT_TRUE(index.point_observations(9).empty());
  EXPECT_FALSE(index.position(9));
}

TEST(ObservationIndex, PointsAtInfinityBehindTheViewAndWithoutFrames) {
  const auto b = base(false);
  rc::EditedReconstruction e(b);
  // A finite point behind the views (z = 10), seen in image 0.
  rc::PointRecord behind = e.point(2)->to_record();
  // The cameras sit at z = 5 and look down −z, so z = 10 is 5 units behind them and the depth
  // comes out as −5.
  behind.point.position_xyzw = {0.0, 0.0, 10.0, 1.0};
  behind.observations = {{0, std::nullopt, std::array<float, 2>{600.0f, 400.0f}, std::nullopt}};
  const std::uint32_t behind_index = *e.add_point(behind);
  const Views v(*b);
  const ObservationIndex index(e);

  const auto inf = index.near(0, {10.0, 10.0}, v.cameras[0], 1.0);
  ASSERT_EQ(inf.size(), 1u);
  EXPECT_EQ(inf[0].point, 3u);
  EXPECT_TRUE(inf[0].at_infinity);
  EXPECT_FALSE(inf[0].depth);
  EXPECT_TRUE(std::isnan(inf[0].half_px));

  const auto back = index.near(0, {600.0, 400.0}, v.cameras[0], 0.0);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].point, behind_index);
  // A negative depth is still reported; only the pixel size, which needs a point in front, becomes
  // NaN.
  EXPECT_EQ(back[0].depth, std::optional<double>(-5.0));
  EXPECT_TRUE(std::isnan(back[0].half_px));

  // No frame: a zero normal and half size.
  const auto plain = index.near(0, {320.0, 240.0}, v.cameras[0], 0.0);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].normal, (Vec3{0.0, 0.0, 0.0}));
  EXPECT_EQ(plain[0].half_extent, 0.0);
  // Point 0 is finite and in front, so its size is 0 · 500 / 5 = 0 and not NaN. A caller can thus
  // tell a missing frame from a point that has no usable depth.
  EXPECT_EQ(plain[0].half_px, 0.0);
}

TEST(ObservationIndex, APointTwiceInOneImageIsIndexedAtItsFirstObservation) {
  const auto b = base(true);
  rc::EditedReconstruction e(b);
  rc::PointRecord twice = e.point(0)->to_record();
  // Two keypoints 5 px apart in image 0. The index keeps the first, so a 1 px search around the
  // second finds nothing, while point_observations still lists both in track order.
  twice.observations = {{0, std::nullopt, std::array<float, 2>{400.0f, 100.0f}, std::nullopt},
                        {0, std::nullopt, std::array<float, 2>{405.0f, 100.0f}, std::nullopt}};
  const std::uint32_t index_of_twice = *e.add_point(twice);
  const Views v(*b);
  const ObservationIndex index(e);
  EXPECT_EQ(index.near(0, {400.0, 100.0}, v.cameras[0], 0.0).size(), 1u);
  EXPECT_TRUE(index.near(0, {405.0, 100.0}, v.cameras[0], 1.0).empty());
  const auto obs = index.point_observations(index_of_twice);
  ASSERT_EQ(obs.size(), 2u);
  EXPECT_EQ(obs[0], (std::pair<std::uint32_t, Vec2>{0, {400.0, 100.0}}));
  EXPECT_EQ(obs[1], (std::pair<std::uint32_t, Vec2>{0, {405.0, 100.0}}));
}

TEST(ObservationIndex, DeletedPointsAreNeverReturned) {
  const auto b = base(true);
  rc::EditedReconstruction e(b);
  // Deleted before the index is built, so the point should never enter it. Point 1 keeps its index
  // afterwards, as its position below shows.
  ASSERT_TRUE(e.delete_point(0));
  const Views v(*b);
  const ObservationIndex index(e);
  EXPECT_TRUE(index.near(0, {320.0, 240.0}, v.cameras[0], 1.0).empty());
  EXPECT_FALSE(index.position(0));
  EXPECT_TRUE(index.point_observations(0).empty());
  EXPECT_EQ(index.position(1), (Vec3{1.0, 0.0, 0.0}));
  EXPECT_EQ(index.point_observations(1).size(), 2u);
  // A point deleted after the index was built is dropped from its answers too.
  ASSERT_TRUE(e.delete_point(1));
  // The earlier query on image 0 has already built that image's tree, which is kept. The deleted
  // point must therefore be filtered out when the query is answered.
  EXPECT_TRUE(index.near(0, {500.0, 240.0}, v.cameras[0], 1.0).empty());
}

TEST(ObservationIndex, APointSetWithoutKeypointPixelsContributesNothing) {
  const auto b = base(false, false);
  const rc::EditedReconstruction e(b);
  const Views v(*b);
  const ObservationIndex index(e);
  // A radius of 1000 px covers the whole 640 × 480 image, so the empty answer cannot be due to
  // distance. Positions do not depend on keypoints and are still available.
  EXPECT_TRUE(index.near(0, {320.0, 240.0}, v.cameras[0], 1000.0).empty());
  EXPECT_TRUE(index.point_observations(0).empty());
  EXPECT_EQ(index.position(0), (Vec3{0.0, 0.0, 0.0}));
}

}  // namespace observation_index_test
}  // namespace orvane_core::bench::track_at_pixel::neighbourhood
