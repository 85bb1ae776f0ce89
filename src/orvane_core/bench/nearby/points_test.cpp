#include "orvane_core/bench/nearby/points.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "orvane_core/reconstruction/conversion.hpp"
#include "orvane_core/reconstruction/edited/edited_reconstruction.hpp"
#include "orvane_zuvo_format/zuvo_test_data.hpp"

namespace orvane_core::bench::nearby {
namespace points_test {

namespace rc = orvane_core::reconstruction;
using camera::image::ImageU8;
using camera::image::ImageU8Pyramid;

// The three images of the small embedded reconstruction (pinhole f 500, 640 × 480, from z = 5 looking
// down), posed as the patch kernels take them.
struct Scene {
  std::shared_ptr<const rc::ZuvoReconstruction> base =
      std::make_shared<const rc::ZuvoReconstruction>(*rc::from_zuvo_data(orvane_zuvo_format::testing::small_embedded_data()));
  rc::EditedReconstruction edited{base};
  std::vector<orvane_core_base::geometry::RigidTransform> poses;
  std::vector<ImageU8Pyramid> pyramids;
  std::vector<ProjectedImage> images;
  std::vector<ViewCamera> cameras;

  Scene() {
    for (std::size_t i = 0; i < base->image_count(); ++i) {
      const auto& im = base->image_table.images[i];
      poses.push_back(orvane_core_base::geometry::RigidTransform::from_wxyz_translation(
          im.quaternion_wxyz, {im.translation_xyz[0], im.translation_xyz[1], im.translation_xyz[2]}));
      pyramids.push_back(ImageU8Pyramid::from_image(ImageU8(2, 2, 1, {0, 0, 0, 0}), 1));
    }
    for (std::size_t i = 0; i < base->image_count(); ++i)
      images.push_back({base->image_table.cameras[base->image_table.images[i].camera_index], poses[i], pyramids[i]});
    for (const ProjectedImage& p : images) cameras.emplace_back(p);
  }
  Scene(const Scene&) = delete;

  // Adds a point at `x` seen in the given images at its projections, each shifted by its offset in x.
  std::uint32_t add(const Vec3& x, const std::vector<std::pair<std::uint32_t, double>>& seen) {
    rc::PointRecord r = edited.point(0)->to_record();
    r.point.position_xyzw = {x[0], x[1], x[2], 1.0};
    r.observations.clear();
    for (const auto& [image, dx] : seen) {
      const Vec2 p = *cameras[image].project(x);
      r.observations.push_back(
          {image, std::nullopt, std::array<float, 2>{static_cast<float>(p[0] + dx), static_cast<float>(p[1])},
           std::nullopt});
    }
    return *edited.add_point(r);
  }
};

TEST(NearbyPoints, RefusesInOrderViewsImageThenPixel) {
  Scene s;
  const std::vector<ProjectedImage> two(s.images.begin(), s.images.begin() + 2);
  // The count comes first, even with a bad image and pixel.
  EXPECT_EQ(nearby_points(s.edited, two, 9, {-1.0, 0.0}, {}).error().message(),
            "views has 2 entries, but the reconstruction has 3 images");
  EXPECT_EQ(nearby_points(s.edited, s.images, 3, {-1.0, 0.0}, {}).error().message(),
            "image 3 is not one of the reconstruction's 3 images");
  for (const Vec2 px : {Vec2{640.0, 10.0}, Vec2{-0.01, 10.0}, Vec2{10.0, 480.0}, Vec2{std::nan(""), 1.0}})
    EXPECT_FALSE(nearby_points(s.edited, s.images, 0, px, {}).has_value());
  EXPECT_EQ(nearby_points(s.edited, s.images, 0, {640.0, 10.04}, {}).error().message(),
            "the pixel (640.0, 10.0) is not on the 640x480 photograph");
  EXPECT_TRUE(nearby_points(s.edited, s.images, 0, {639.9, 479.9}, {}).has_value());
}

TEST(NearbyPoints, VetsEachPointAndKeepsTheNearestThatPass) {
  Scene s;
  const Vec3 x{0.2, 0.1, 0.0};
  const Vec2 at = *s.cameras[0].project(x);
  // Nearest: a point whose view in image 1 lies 2.5 px off (skipped); then a good one seen twice in the
  // queried image after image 2; a point with one view only; a deleted point.
  const std::uint32_t off = s.add(x, {{0, 0.0}, {1, 2.5}});
  const std::uint32_t twice = s.add({0.2, 0.1, 0.01}, {{2, 0.0}, {0, 0.5}, {0, 1.0}});
  const std::uint32_t single = s.add({0.2, 0.12, 0.0}, {{0, 0.0}});
  const std::uint32_t gone = s.add({0.2, 0.1, -0.01}, {{0, 0.0}, {1, 0.0}});
  ASSERT_TRUE(s.edited.delete_point(gone).has_value());

  PointsOptions o;
  o.radius_px = 30.0;
  auto r = nearby_points(s.edited, s.images, 0, at, o);
  ASSERT_TRUE(r.has_value());
  std::vector<std::uint32_t> ids;
  for (const auto& c : *r) ids.push_back(*c.id);
  EXPECT_EQ(std::find(ids.begin(), ids.end(), off), ids.end());
  EXPECT_EQ(std::find(ids.begin(), ids.end(), single), ids.end());
  EXPECT_EQ(std::find(ids.begin(), ids.end(), gone), ids.end());
  ASSERT_FALSE(r->empty());
  const NearbyCandidate& c = r->front();
  EXPECT_EQ(c.id, std::optional<std::uint32_t>(twice));
  EXPECT_EQ(c.point, std::optional<std::uint32_t>(twice));
  EXPECT_EQ(c.source, NearbySource::Points);
  // The first observation in the queried image leads; the rest keep their track order.
  ASSERT_EQ(c.views.size(), 3u);
  EXPECT_EQ(c.views[0].image, 0u);
  EXPECT_EQ(c.views[1].image, 2u);
  EXPECT_EQ(c.views[2].image, 0u);
  EXPECT_NEAR(c.reproj_px[0], 0.5, 1e-4);
  EXPECT_NEAR(c.reproj_px[1], 0.0, 1e-4);
  EXPECT_NEAR(c.reproj_px[2], 1.0, 1e-4);
  EXPECT_EQ(c.position, (Vec3{0.2, 0.1, 0.01}));

  // A bar of 3 px lets the nearer point in; max_points 1 keeps it alone.
  o.max_reproj_px = 3.0;
  o.max_points = 1;
  r = nearby_points(s.edited, s.images, 0, at, o);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->front().id, std::optional<std::uint32_t>(off));
  // min_views 1 admits the single view; max_points 0 gives none.
  o.min_views = 1;
  o.max_points = 8;
  r = nearby_points(s.edited, s.images, 0, at, o);
  ids.clear();
  for (const auto& cc : *r) ids.push_back(*cc.id);
  EXPECT_NE(std::find(ids.begin(), ids.end(), single), ids.end());
  o.max_points = 0;
  EXPECT_TRUE(nearby_points(s.edited, s.images, 0, at, o)->empty());
}

TEST(NearbyPoints, SkipsPointsAtInfinityAndPointsACameraCannotImage) {
  Scene s;
  // The base's point 3 is a direction seen at (10, 10) of image 0.
  PointsOptions o;
  o.min_views = 1;
  o.radius_px = 5.0;
  EXPECT_TRUE(nearby_points(s.edited, s.images, 0, {10.0, 10.0}, o)->empty());
  // A point above every camera (z = 6) is behind them: its projection fails and it is skipped.
  rc::PointRecord r = s.edited.point(0)->to_record();
  r.point.position_xyzw = {0.0, 0.0, 6.0, 1.0};
  r.observations = {{0, std::nullopt, std::array<float, 2>{100.0f, 100.0f}, std::nullopt},
                    {1, std::nullopt, std::array<float, 2>{100.0f, 100.0f}, std::nullopt}};
  ASSERT_TRUE(s.edited.add_point(r).has_value());
  EXPECT_TRUE(nearby_points(s.edited, s.images, 0, {100.0, 100.0}, o)->empty());
}

}  // namespace points_test
}  // namespace orvane_core::bench::nearby
