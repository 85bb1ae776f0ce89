#include "orvane_core/patch/keypoint_subpixel/refine_view_against_references.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "orvane_core/patch/keypoint_subpixel/keypoint_subpixel_test_support.hpp"
#include "orvane_core/patch/patch_test_support.hpp"

namespace orvane_core::patch::keypoint_subpixel {
namespace {

TEST(RefineViewAgainstReferencesTest, ASeedOffByAPixelComesBackToTheReferences) {
  const test_scene::PlaneScene scene(test_support::subpixel_scene_options());
  const auto views = scene.views();
  const auto patch = scene.patch(0.4);
  const std::vector<std::uint32_t> refs{0, 1, 3};
  std::vector<Pixel> ref_kps;
  for (auto i : refs) ref_kps.push_back(test_support::true_keypoint(scene, i, patch));
  const Pixel truth = test_support::true_keypoint(scene, 2, patch);
  const Pixel seed{truth[0] - 0.6, truth[1] + 0.5};
  const auto out =
      refine_view_against_references(patch, views, refs, ref_kps, 2, seed, KeypointRefineOptions{});
  ASSERT_TRUE(out.has_value());
  EXPECT_LT(test_support::pixel_distance(*out, truth), 0.05);

  KeypointRefineOptions still;
  still.max_gn_steps = 0;
  const auto same = refine_view_against_references(patch, views, refs, ref_kps, 2, seed, still);
  ASSERT_TRUE(same.has_value());
  EXPECT_LT(test_support::pixel_distance(*same, seed), 1e-6);

  // One reference is not a consensus.
  const std::vector<std::uint32_t> one{0};
  const std::vector<Pixel> one_kp{ref_kps[0]};
  EXPECT_FALSE(refine_view_against_references(patch, views, one, one_kp, 2, seed, KeypointRefineOptions{}));
  patch::test_support::expect_contract(
      [&] {
        (void)refine_view_against_references(patch, views, refs, one_kp, 2, seed, KeypointRefineOptions{});
      },
      "reference_keypoints must be parallel to references");

  // A grey reference among colour views.
  const test_scene::PlaneScene grey(test_support::subpixel_scene_options(1));
  const auto grey_views = grey.views();
  const std::vector<ProjectedImage> mixed{views[0], grey_views[1], views[2], views[3], views[4]};
  EXPECT_FALSE(refine_view_against_references(patch, mixed, refs, ref_kps, 2, seed, KeypointRefineOptions{}));
}

}  // namespace
}  // namespace orvane_core::patch::keypoint_subpixel
