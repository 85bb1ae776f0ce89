/*
 * Checks the single-view refinement on synthetic plane scenes whose true keypoints are known. One
 * test covers accuracy, the zero-step case and the inputs that are refused; the other compares
 * calls on a thread with used buffers against calls on fresh threads.
 */
#include "orvane_core/patch/keypoint_subpixel/refine_view_against_references.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

#include "orvane_core/patch/keypoint_subpixel/keypoint_subpixel_test_support.hpp"
#include "orvane_core/patch/patch_test_support.hpp"

namespace orvane_core::patch::keypoint_subpixel {
namespace {

TEST(RefineViewAgainstReferencesTest, ASeedOffByAPixelComesBackToTheReferences) {
  const test_scene::PlaneScene scene(test_support::subpixel_scene_options());
  const auto views = scene.views();
  const auto patch = scene.patch(0.4);
  // View 2 is the one refined, so it is left out of its own references.
  const std::vector<std::uint32_t> refs{0, 1, 3};
  std::vector<Pixel> ref_kps;
  for (auto i : refs) ref_kps.push_back(test_support::true_keypoint(scene, i, patch));
  const Pixel truth = test_support::true_keypoint(scene, 2, patch);
  // The seed starts about 0.78 px from the truth (0.6 and 0.5 combined), far outside the 0.05 px
  // accepted below.
  const Pixel seed{truth[0] - 0.6, truth[1] + 0.5};
  const auto out =
      refine_view_against_references(patch, views, refs, ref_kps, 2, seed, KeypointRefineOptions{});
  ASSERT_TRUE(out.has_value());
  EXPECT_LT(test_support::pixel_distance(*out, truth), 0.05);

  // With no steps allowed, the answer is the seed after its trip from pixel to grid offset and
  // back, so this pins the two conversions as inverses of each other.
  KeypointRefineOptions still;
  still.max_gn_steps = 0;
  const auto same = refine_view_against_references(patch, views, refs, ref_kps, 2, seed, still);
  ASSERT_TRUE(same.has_value());
  EXPECT_LT(test_support::pixel_distance(*same, seed), 1e-6);

  // One reference is not a consensus.
  const std::vector<std::uint32_t> one{0};
  const std::vector<Pixel> one_kp{ref_kps[0]};
  EXPECT_FALSE(refine_view_against_references(patch, views, one, one_kp, 2, seed, KeypointRefineOptions{}));
  // Three references against one keypoint is a caller's error and breaks the contract, unlike the
  // single reference above, which is merely answered with none.
  patch::test_support::expect_contract(
      [&] {
        (void)refine_view_against_references(patch, views, refs, one_kp, 2, seed, KeypointRefineOptions{});
      },
      "reference_keypoints must be parallel to references");

  // A grey reference among colour views.
  const test_scene::PlaneScene grey(test_support::subpixel_scene_options(1));
  const auto grey_views = grey.views();
  // Only view 1 is swapped, and it is among the references, so the mismatch lies between a
  // reference and the target.
  const std::vector<ProjectedImage> mixed{views[0], grey_views[1], views[2], views[3], views[4]};
  EXPECT_FALSE(refine_view_against_references(patch, mixed, refs, ref_kps, 2, seed, KeypointRefineOptions{}));
}

TEST(RefineViewAgainstReferencesTest, CallsInARowAnswerAsAFirstCallDoes) {
  // The buffers a thread keeps between calls carry nothing from one call to the next: each option set
  // gives, after the others, what it gives as the first call of a fresh thread.
  const test_scene::PlaneScene scene(test_support::subpixel_scene_options());
  const auto views = scene.views();
  const auto patch = scene.patch(0.4);
  const std::vector<std::uint32_t> refs{0, 1, 3};
  std::vector<Pixel> ref_kps;
  for (auto i : refs) ref_kps.push_back(test_support::true_keypoint(scene, i, patch));
  const Pixel truth = test_support::true_keypoint(scene, 2, patch);
  const Pixel seed{truth[0] + 0.7, truth[1] - 0.3};
  // The sets differ in resolution, window and sigma, which key the kept support, and in the offset
  // limit, which sizes the tile's halo.
  std::vector<KeypointRefineOptions> sets(3);
  sets[1].resolution = 15;
  sets[1].window = WindowKind::Gaussian;
  sets[2].window_sigma = 0.4;
  sets[2].max_offset_px = 3.0;
  auto run = [&](const KeypointRefineOptions& o) {
    return refine_view_against_references(patch, views, refs, ref_kps, 2, seed, o);
  };
  std::vector<std::optional<Pixel>> first(sets.size());
  // Joining at once runs the threads one after another; each one starts without buffers of its own
  // from an earlier set.
  for (std::size_t i = 0; i < sets.size(); ++i) std::thread([&, i] { first[i] = run(sets[i]); }).join();
  // Sets 1 and 2 each follow two different predecessors, so a support or buffer left by another
  // set would show up.
  for (const std::size_t i : {0u, 1u, 2u, 1u, 0u, 2u}) {
    const auto again = run(sets[i]);
    ASSERT_TRUE(again && first[i]) << "set " << i;
    // Exact equality is meant: reused buffers must not change even the last bit.
    EXPECT_EQ(*again, *first[i]) << "set " << i;
  }
}

}  // namespace
}  // namespace orvane_core::patch::keypoint_subpixel
