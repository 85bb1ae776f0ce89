/*
 * Checks what is computed from a reconstruction's points, images and keypoints: reprojection
 * residuals under a similarity transform, observation pixels, point errors and the minimum depth.
 * The tests on `.sift` files write them for chosen images only, so a call that succeeds without
 * the others shows that it did not read them. The remaining tests build their reconstructions in
 * memory.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <vector>

#include "orvane_archive_io/test_temp_dir.hpp"
#include "orvane_core/reconstruction/conversion.hpp"
#include "orvane_core/reconstruction/recompute.hpp"
#include "orvane_core/reconstruction/similarity_transform.hpp"
#include "orvane_sift_format/sift_test_support.hpp"
#include "orvane_sift_format/sift_writer.hpp"
#include "orvane_zuvo_format/zuvo_test_data.hpp"

namespace orvane_core::reconstruction {
namespace {

namespace zf = orvane_zuvo_format;
namespace g = orvane_core_base::geometry;
namespace fs = std::filesystem;

// A similarity moves cameras and points together, so each observation must keep its residual
// against the same pixel, for finite points and for the direction alike.
TEST(SimilarityTransform, ErrorsStayAndBearingsOnlyRotate) {
  auto d = zf::testing::small_embedded_data();
  // Each position takes four values, so value 14 = 4 · 3 + 2 is the z of point 3.
  d.positions_xyzw.values[14] = -1.0;  // point 3 looks along -Z, into the cameras
  auto r = *from_zuvo_data(d);
  zf::RigFrameData rig;
  rig.sensor_translations_xyz = NdArray<double>({1, 3}, {0.1, 0.3, 0.7});
  r.image_table.rig_frame_data = rig;
  auto tf = *g::Se3Transform::from_axis_angle({1.0, 2.0, 3.0}, 0.3);
  tf.translation = {1.0, -2.0, 0.5};
  tf.scale = 2.0;
  const auto out = *apply_se3_transform(r, tf);
  const auto& kp = std::get<EmbeddedPatches>(r.point_set.observation_source).keypoints_xy;
  for (std::size_t row = 0; row < r.observation_count(); ++row) {
    const auto& o = r.point_set.observations[row];
    const std::array<double, 2> px{kp.values[2 * row], kp.values[2 * row + 1]};
    auto a = observation_reprojection_residual(r.image_table.images[o.image_index], r.image_table.cameras[0],
                                               r.point_set.points[o.point_index].position_xyzw, px);
    auto b = observation_reprojection_residual(out.image_table.images[o.image_index],
                                               out.image_table.cameras[0],
                                               out.point_set.points[o.point_index].position_xyzw, px);
    ASSERT_EQ(a.has_value(), b.has_value()) << row;
    // Without this, two projections that both fail would pass as equal and then be dereferenced.
    ASSERT_TRUE(a.has_value());
    EXPECT_NEAR((*a)[0], (*b)[0], 1e-9);
    EXPECT_NEAR((*a)[1], (*b)[1], 1e-9);
  }
  const auto rot = tf.rotation.to_rotation_matrix();
  const auto& dir = out.point_set.points[3].position_xyzw;
  // Rotating (0, 0, -1) gives minus the third column of the rotation; scale and translation leave
  // no trace in a point with w = 0.
  for (int a = 0; a < 3; ++a) EXPECT_NEAR(dir[a], -rot[a][2], 1e-15);
  EXPECT_EQ(dir[3], 0.0);
  // Sensor offsets are relative to their rig, so they take the scale alone: 0.1, 0.3 and 0.7
  // double, with no rotation or shift.
  EXPECT_EQ(out.image_table.rig_frame_data->sensor_translations_xyz.values, (std::vector<double>{0.2, 0.6, 1.4}));

  // One ulp above 1 is not above the machine epsilon: the rig stays bit for bit, positions still scale.
  g::Se3Transform ulp;
  ulp.scale = 1.0 + std::ldexp(1.0, -52);
  const auto near_one = *apply_se3_transform(r, ulp);
  EXPECT_EQ(near_one.image_table.rig_frame_data->sensor_translations_xyz.values,
            r.image_table.rig_frame_data->sensor_translations_xyz.values);
  EXPECT_EQ(near_one.point_set.points[1].position_xyzw[0], ulp.scale);
}

// Workspace `.sift` files for some of the three images, keypoint f at (10·f, 20·f + image).
struct SiftScene {
  // The directory belongs to the scene, so the files last as long as the reconstruction that
  // points to them.
  orvane_archive_io::testing::TempDir dir;
  ZuvoReconstruction r;
  explicit SiftScene(std::initializer_list<std::uint32_t> with_files) {
    auto d = zf::testing::small_sift_data();
    d.positions_xyzw.values[14] = -1.0;
    r = *from_zuvo_data(d);
    r.workspace_dir = dir.path();
    for (std::uint32_t i : with_files) {
      auto s = orvane_sift_format::testing::sample_data(7, i + 1);
      for (std::uint32_t f = 0; f < 7; ++f) {
        s.positions_xy.values[2 * f] = 10.0f * f;
        // Adding the image index to y makes a pixel tell its source: (20, 42) is feature 2 of
        // image 2.
        s.positions_xy.values[2 * f + 1] = 20.0f * f + i;
      }
      EXPECT_TRUE(orvane_sift_format::write_sift(dir.path() / (r.image_table.images[i].name + ".sift"), s, 3));
    }
  }
};

// The rows belong to images 0, 1, 2, 0, 1, 2, 0 and use features 0 to 6 in that order. Rows of
// images that are not selected hold NaN. A mask shorter than the image table leaves the images
// past its end unselected, so {true} fills rows 0, 3 and 6 only.
TEST(ObservationPixels, ReadsOnlyMaskedImages) {
  SiftScene scene({0, 2});
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<bool> mask;
    std::vector<float> expected;
  } cases[] = {
      {{true, false, true}, {0, 0, nan, nan, 20, 42, 30, 60, nan, nan, 50, 102, 60, 120}},
      {{true}, {0, 0, nan, nan, nan, nan, 30, 60, nan, nan, nan, nan, 60, 120}},
      {{}, std::vector<float>(14, nan)},
  };
  for (const auto& c : cases) {
    auto px = observation_pixels(scene.r, c.mask);
    ASSERT_TRUE(px.has_value()) << px.error().message();
    EXPECT_FALSE(px->borrowed());
    EXPECT_EQ(px->array().shape, (std::vector<std::size_t>{7, 2}));
    for (std::size_t k = 0; k < 14; ++k) {
      // NaN never equals itself, so the rows left out need their own check.
      if (std::isnan(c.expected[k]))
        EXPECT_TRUE(std::isnan(px->array().values[k])) << k;
      else
        EXPECT_EQ(px->array().values[k], c.expected[k]) << k;
    }
  }
  // Image 1 has no file. The cases above did not select it and succeeded; selecting it is an error
  // that names the file.
  auto missing = observation_pixels(scene.r, {false, true});
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message(), ::testing::StartsWith("failed to read SIFT file '"));
  EXPECT_THAT(missing.error().message(), ::testing::HasSubstr("b.jpg.sift"));

  auto embedded = *from_zuvo_data(zf::testing::small_embedded_data());
  auto borrowed = observation_pixels(embedded, {});
  ASSERT_TRUE(borrowed.has_value());
  EXPECT_TRUE(borrowed->borrowed());
  // The same address proves that nothing was copied, so the result must not outlive the
  // reconstruction it came from.
  EXPECT_EQ(&borrowed->array(), &std::get<EmbeddedPatches>(embedded.point_set.observation_source).keypoints_xy);
}

TEST(RecomputeInfinityErrors, ReadsOnlyImagesSeeingDirections) {
  // Image 0 alone sees the point at infinity; the files of images 1 and 2 are missing.
  SiftScene scene({0});
  // A copy is needed because the recomputation changes the points in place.
  const auto before = scene.r.point_set.points;
  ASSERT_TRUE(recompute_infinity_point_errors(scene.r).has_value());
  // The direction (0, 0, -1) projects to the principal point (320, 240); feature 6 lies at (60, 120).
  EXPECT_FLOAT_EQ(scene.r.point_set.points[3].error, static_cast<float>(std::hypot(260.0, 120.0)));
  for (int p = 0; p < 3; ++p) EXPECT_EQ(scene.r.point_set.points[p], before[p]);
  // Errors for all points need the files of images 1 and 2 as well, so the same scene now fails.
  auto all = recompute_point_errors(scene.r);
  ASSERT_FALSE(all.has_value());
  EXPECT_THAT(all.error().message(), ::testing::HasSubstr("b.jpg.sift"));

  // With no directions nothing is read, even without files.
  SiftScene bare({});
  bare.r.point_set.points[3].position_xyzw = {0, 0, 0, 1};
  // The w of point 3 was changed directly, so the derived fields are rebuilt before they are used
  // again.
  bare.r.rebuild_derived_fields();
  const auto untouched = bare.r.point_set.points;
  ASSERT_TRUE(recompute_infinity_point_errors(bare.r).has_value());
  EXPECT_EQ(bare.r.point_set.points, untouched);
}

// The expected depth is a hundredth of the median distance from camera to finite point. Without
// finite points it is a hundredth of the camera spread, here 1, and without cameras 0.
TEST(MinPointDepth, MedianDistanceOrCameraSpread) {
  ZuvoReconstruction r;
  r.image_table.images.resize(2);
  r.image_table.images[1].translation_xyz = {-1.0, 0.0, 0.0};  // centre (1, 0, 0)
  EXPECT_EQ(min_point_depth(r), 0.01);
  for (double z : {-3.0, -1.0, -4.0, -2.0}) {
    r.point_set.points.push_back({{0.0, 0.0, z, 1.0}});
    r.point_set.observations.push_back({0, static_cast<std::uint32_t>(r.point_set.points.size() - 1)});
  }
  r.point_set.points.push_back({{0.0, 0.0, 1.0, 0.0}});
  r.point_set.observations.push_back({1, 4});
  // The distances 1, 2, 3 and 4 give the upper median 3, hence 0.03. Counting the direction as a
  // point at distance √2 would make the median 2 and the result 0.02.
  EXPECT_DOUBLE_EQ(min_point_depth(r), 0.03);
  for (auto& p : r.point_set.points) p.position_xyzw = {0.0, 1.0, 0.0, 0.0};
  EXPECT_DOUBLE_EQ(min_point_depth(r), 0.01);
  EXPECT_EQ(min_point_depth(ZuvoReconstruction{}), 0.0);
}

}  // namespace
}  // namespace orvane_core::reconstruction
