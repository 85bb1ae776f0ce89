/*
 * Feeds check_inputs a three-image reconstruction with chosen inputs broken and compares the error
 * sentence, which pins both the check that fires and its wording. Where several inputs are wrong
 * at once, the sentence shows which check comes first. The last test builds a Ctx from the same
 * kind of scene and looks at what it refers to and what it holds.
 */
#include "orvane_core/bench/track_at_pixel/checks.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "orvane_core/features/kdforest/feature_sources.hpp"
#include "orvane_core/reconstruction/conversion.hpp"
#include "orvane_core/reconstruction/edited/edited_reconstruction.hpp"
#include "orvane_matches_format/matches_types.hpp"
#include "orvane_zuvo_format/zuvo_test_data.hpp"

namespace orvane_core::bench::track_at_pixel {
namespace checks_test {

namespace zf = orvane_zuvo_format;
namespace rc = orvane_core::reconstruction;
using camera::image::ImageU8;
using camera::image::ImageU8Pyramid;

// The three 640 × 480 images of the small test reconstruction, posed, with blank photographs.
struct Scene {
  std::shared_ptr<const rc::ZuvoReconstruction> base =
      std::make_shared<const rc::ZuvoReconstruction>(*rc::from_zuvo_data(zf::testing::small_embedded_data()));
  // Initialised from `base`, so it must stay declared after it: members are initialised in
  // declaration order.
  rc::EditedReconstruction edited{base};
  std::vector<ImageU8Pyramid> pyramids;
  std::vector<orvane_core_base::geometry::RigidTransform> poses;
  std::vector<ProjectedImage> images;

  Scene() {
    const auto& table = base->image_table;
    for (std::size_t i = 0; i < base->image_count(); ++i) {
      // A 2x2 image is enough, because check_inputs takes the photograph's size from the camera
      // and not from the pyramid.
      pyramids.push_back(ImageU8Pyramid::from_image(ImageU8(2, 2, 1, {0, 0, 0, 0}), 1));
      const auto& im = table.images[i];
      poses.push_back(orvane_core_base::geometry::RigidTransform::from_wxyz_translation(
          im.quaternion_wxyz, {im.translation_xyz[0], im.translation_xyz[1], im.translation_xyz[2]}));
    }
    // A second loop, so that poses and pyramids have stopped growing before a view is made from
    // their elements; a later push_back could move them.
    for (std::size_t i = 0; i < base->image_count(); ++i) {
      images.push_back({table.cameras[table.images[i].camera_index], poses[i], pyramids[i]});
    }
  }
};

// Gives success a text as well, so one table column can hold either outcome.
std::string sentence(const std::optional<TrackAtPixelError>& e) { return e ? e->message() : "accepted"; }

TEST(TrackAtPixelChecks, ThePixelMustLieOnThePhotograph) {
  const Scene s;
  const TrackAtPixelSources none;
  ASSERT_EQ(s.images.size(), 3U);
  // The limits in the table hold only for a 640x480 camera.
  ASSERT_EQ(s.images[0].camera.width, 640U);
  ASSERT_EQ(s.images[0].camera.height, 480U);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The rows take the inside edges, the first values outside, negatives and non-finite numbers.
  // The message rounds to one decimal, so -0.001 prints as -0.0, yet it is refused because the
  // check sees the unrounded value.
  const struct {
    double x, y;
    std::string expected;
  } table[] = {
      {0.0, 0.0, "accepted"},
      {639.999, 479.999, "accepted"},
      {640.0, 10.0, "the pixel (640.0, 10.0) is not on the 640x480 photograph"},
      {10.0, 480.0, "the pixel (10.0, 480.0) is not on the 640x480 photograph"},
      {12.345, -1.0, "the pixel (12.3, -1.0) is not on the 640x480 photograph"},
      {-0.001, 5.0, "the pixel (-0.0, 5.0) is not on the 640x480 photograph"},
      {5.0, nan, "the pixel (5.0, NaN) is not on the 640x480 photograph"},
      {inf, 5.0, "the pixel (inf, 5.0) is not on the 640x480 photograph"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.expected);
    const auto e = check_inputs(s.edited, s.images, none, 0, {row.x, row.y});
    EXPECT_EQ(sentence(e), row.expected);
    // An accepted row has no error whose stage could be read.
    if (e) {
      EXPECT_EQ(e->stage(), "query");
    }
  }
}

TEST(TrackAtPixelChecks, CountsComeFirstThenTheImageThenThePixel) {
  const Scene s;
  const TrackAtPixelSources none;
  const std::span<const ProjectedImage> two(s.images.data(), 2);
  // The views are wrong, so neither the image nor the pixel is looked at.
  EXPECT_EQ(sentence(check_inputs(s.edited, two, none, 9, {-5.0, 0.0})),
            "views has 2 entries, but the reconstruction has 3 images");
  // Index 3 is the first past the end of three images. The pixel is off the photograph as well,
  // but the image is reported first.
  EXPECT_EQ(sentence(check_inputs(s.edited, s.images, none, 3, {-5.0, 0.0})),
            "image 3 is not one of the reconstruction's 3 images");

  // Without a forest the keypoints are not counted.
  const std::vector<features::kdforest::ImageKeypoints> one_keypoint_set(1);
  // One set against three images would be refused if a forest were set.
  TrackAtPixelSources keypoints_only;
  keypoints_only.keypoints = one_keypoint_set;
  EXPECT_EQ(sentence(check_inputs(s.edited, s.images, keypoints_only, 0, {1.0, 1.0})), "accepted");

  namespace mf = orvane_matches_format;
  mf::MatchesData d;
  d.image_names = {"a.jpg"};
  mf::ClustersData c;
  c.cluster_starts = {0, 1};
  c.member_images = {0};
  c.member_features = {0};
  c.member_positions = mf::NdArray<float>{{1, 2}, {1, 1}};
  c.member_affine_shapes = mf::NdArray<float>{{1, 2, 2}, {1, 0, 0, 1}};
  d.clusters = c;
  // The data names one image but this list has four, and the message below counts 4, so the image
  // count follows this list. The pixel is also off the photograph, which shows that clusters are
  // checked before it.
  const std::vector<std::string> four_names{"a.jpg", "b.jpg", "c.jpg", "d.jpg"};
  const auto clusters = neighbourhood::MatchesClusters::create(d, four_names);
  ASSERT_TRUE(clusters.has_value());
  TrackAtPixelSources with_clusters;
  with_clusters.clusters = &*clusters;
  EXPECT_EQ(sentence(check_inputs(s.edited, s.images, with_clusters, 0, {-1.0, 1.0})),
            "clusters has 4 entries, but the reconstruction has 3 images");
}

TEST(TrackAtPixelCtx, HoldsOneViewPerImageAndACopyOfTheBars) {
  const Scene s;
  const TrackAtPixelSources none;
  const TrackAtPixelOptions options;
  const Ctx ctx(s.edited, s.images, none, options.thresholds);
  ASSERT_EQ(ctx.views.size(), 3U);
  // Compares addresses: a view points at the caller's element and not at a copy, so the images
  // must outlive the context. The same holds for the edited reconstruction below.
  EXPECT_EQ(ctx.views[1].image, &s.images[1]);
  EXPECT_EQ(ctx.index.image_count(), 3U);
  EXPECT_EQ(&ctx.edited, &s.edited);
  // Default options carry these thresholds, so the context's copy must equal the constant.
  EXPECT_EQ(ctx.thresholds, kTrackAtPixelThresholds);
}

}  // namespace checks_test
}  // namespace orvane_core::bench::track_at_pixel
