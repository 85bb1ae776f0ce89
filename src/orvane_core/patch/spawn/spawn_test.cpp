/*
 * Tests spawning in three stages on a synthetic textured plane: the geometry of the synthetic
 * patches, the assembly of tracks from hand-made localisations, and the whole path through the
 * real localiser. The middle stage bypasses localisation, so each status can be provoked by a
 * chosen input.
 */
#include "orvane_core/patch/spawn/spawn.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "orvane_core/patch/keypoint_subpixel/keypoint_subpixel_test_support.hpp"
#include "orvane_core/patch/patch_test_support.hpp"

namespace orvane_core::patch::spawn {
namespace {

using keypoint_localize::KeypointLocalization;
using keypoint_subpixel::Pixel;

// Stands in for the localiser by pairing each listed view with the patch's true keypoint there.
// Order and duplicates are kept, which lets a test pass unsorted or repeated views.
KeypointLocalization localised(const test_scene::PlaneScene& scene, const cloud::OrientedPatch& patch,
                               const std::vector<std::uint32_t>& views) {
  KeypointLocalization out;
  for (auto v : views) {
    out.views.push_back(v);
    out.keypoints.push_back(keypoint_subpixel::test_support::true_keypoint(scene, v, patch));
  }
  return out;
}

TEST(SpawnTest, SyntheticPatchesMoveWithinTheParentPlaneAndAreFinite) {
  const test_scene::PlaneScene scene(keypoint_subpixel::test_support::subpixel_scene_options());
  cloud::PatchCloud parents;
  parents.patches = {scene.patch(0.4), scene.patch(0.2, 0.5, 0.1)};
  // The second parent lies at infinity; its synthetic patch must become finite without its centre
  // moving.
  parents.patches[1].w = 0.0;
  parents.point_indexes = {7, 9};
  // Parent 0 is used twice, so the expected point indexes 0, 1, 2 show that numbering follows the
  // requests and not the parents' own 7 and 9.
  const std::vector<std::uint32_t> which{0, 1, 0};
  const std::vector<std::array<double, 2>> offsets{{0.0, 0.0}, {0.0, 0.0}, {1.0, -0.5}};
  const auto s = synthetic_patches(parents, which, offsets);
  ASSERT_EQ(s.patches.size(), 3u);
  EXPECT_EQ(s.patches[0], parents.patches[0]);
  EXPECT_EQ(s.patches[1].w, 1.0);
  EXPECT_EQ(s.patches[1].center, parents.patches[1].center);
  // The offset (1, -0.5) times a half extent of 0.4 moves the centre by 0.4 along u and -0.2 along
  // v.
  const auto moved = scene.point(0.4, -0.2);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(s.patches[2].center[k], moved[k], 1e-12);
  EXPECT_EQ(s.point_indexes, (std::vector<std::uint32_t>{0, 1, 2}));
  const std::vector<std::array<double, 2>> short_offsets{{0.0, 0.0}};
  patch::test_support::expect_contract([&] { (void)synthetic_patches(parents, which, short_offsets); },
                                       "offsets_uv must be parallel to parents");
}

TEST(SpawnTest, StatusesAndObservationRows) {
  const test_scene::PlaneScene scene(keypoint_subpixel::test_support::subpixel_scene_options());
  const auto views = scene.views();
  const auto patch = scene.patch(0.4, 0.1, 0.05);
  cloud::PatchCloud synthetic;
  synthetic.patches = {patch, patch, patch, patch, patch};
  synthetic.point_indexes = {0, 1, 2, 3, 4};
  std::vector<KeypointLocalization> locs{
      localised(scene, patch, {3, 1, 0}),     // spawned, views given reversed
      localised(scene, patch, {2, 4}),        // too few views
      localised(scene, patch, {1, 1, 1}),     // one ray three times: parallel rays
      localised(scene, patch, {0, 2, 4}),     // inconsistent keypoints: high reprojection error
      localised(scene, patch, {0, 1, 2, 3}),  // parent at infinity
  };
  // Moves one of three keypoints 25 pixels sideways, so no single point can fit all three rays
  // closely.
  locs[3].keypoints[1][0] += 25.0;
  const std::array<bool, 5> at_infinity{false, false, false, false, true};
  SpawnOptions options;
  // Without refinement the keypoints above are triangulated exactly as given.
  options.subpixel_sweeps = 0;
  const auto out = assemble_spawned_tracks(views, synthetic, at_infinity, locs, options);
  EXPECT_EQ(out.status, (std::vector<std::uint8_t>{0, 1, 2, 3, 2}));
  // The second request reports 0 views although its localisation held two, because the count is
  // filled in only for requests that pass the min_views gate.
  EXPECT_EQ(out.n_views, (std::vector<std::uint32_t>{3, 0, 3, 3, 0}));
  // The rows hold 3, 0, 3, 3 and 0 observations; the running sum gives these offsets.
  EXPECT_EQ(out.obs_offsets, (std::vector<std::uint32_t>{0, 3, 3, 6, 9, 9}));
  EXPECT_EQ(std::vector<std::uint32_t>(out.obs_view_indexes.begin(), out.obs_view_indexes.begin() + 3),
            (std::vector<std::uint32_t>{0, 1, 3}));
  EXPECT_EQ(out.obs_keypoints_xy[0], keypoint_subpixel::test_support::true_keypoint(scene, 0, patch));
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(out.positions[0][k], patch.center[k], 1e-6);
  EXPECT_LT(out.reproj_rms_px[0], 1e-4);
  // 2.0 is the default limit. The error is still reported for the rejected request, while its
  // position is NaN.
  EXPECT_GT(out.reproj_rms_px[3], 2.0);
  for (std::size_t k = 1; k < 5; ++k) EXPECT_TRUE(std::isnan(out.positions[k][0])) << k;
  EXPECT_TRUE(std::isnan(out.reproj_rms_px[1]) && std::isnan(out.reproj_rms_px[2]) &&
              std::isnan(out.reproj_rms_px[4]));
  for (const auto& c : out.requested_centers) EXPECT_EQ(c, patch.center);

  // With the refinement on, localised keypoints a little off still triangulate to the patch centre.
  auto off = locs;
  // Shifts the keypoint in view 1, the second one listed, by 0.6 pixels.
  off[0].keypoints[1][0] += 0.6;
  SpawnOptions refined;
  refined.subpixel_sweeps = 2;
  const auto again = assemble_spawned_tracks(views, synthetic, at_infinity, off, refined);
  EXPECT_EQ(again.status[0], 0);
  // The tolerance is wider than the 1e-6 used above, since the refined keypoints come from image
  // matching and not from exact projection.
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(again.positions[0][k], patch.center[k], 2e-3);

  // No requests: empty lists and the single offset 0.
  const auto none = assemble_spawned_tracks(views, cloud::PatchCloud{}, {}, {}, options);
  EXPECT_TRUE(none.status.empty());
  EXPECT_EQ(none.obs_offsets, std::vector<std::uint32_t>{0});
}

TEST(SpawnTest, SpawnsBesideAParentOnTheTexturedPlane) {
  const test_scene::PlaneScene scene(keypoint_subpixel::test_support::subpixel_scene_options());
  const auto views = scene.views();
  cloud::PatchCloud parents;
  parents.patches = {scene.patch(0.4), scene.patch(0.4)};
  parents.patches[1].w = 0.0;
  parents.point_indexes = {0, 1};
  // The four requests cover a view set given in descending order, a shifted centre, a parent at
  // infinity and an empty view set.
  const std::vector<std::uint32_t> which{0, 0, 1, 0};
  const std::vector<std::array<double, 2>> offsets{{0.0, 0.0}, {0.5, -0.25}, {0.0, 0.0}, {0.0, 0.0}};
  const std::vector<std::vector<std::uint32_t>> sets{{4, 3, 2, 1, 0}, {0, 1, 2, 3, 4}, {0, 1, 2}, {}};
  const auto out = spawn_candidate_tracks(views, parents, which, offsets, sets, SpawnOptions{});
  ASSERT_TRUE(out.has_value());
  // The last two requests both end without observations but differ in status: 2 for the infinite
  // parent, 1 for the empty view set.
  EXPECT_EQ(out->status, (std::vector<std::uint8_t>{0, 0, 2, 1}));
  for (std::size_t k = 0; k < 2; ++k) {
    // Compared with the requested centre, not the parent's, so the second request also shows that
    // its offset was followed.
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(out->positions[k][c], out->requested_centers[k][c], 0.01) << k;
    EXPECT_LT(out->reproj_rms_px[k], 0.2) << k;
    EXPECT_TRUE(std::is_sorted(out->obs_view_indexes.begin() + out->obs_offsets[k],
                               out->obs_view_indexes.begin() + out->obs_offsets[k + 1]));
  }
  EXPECT_EQ(out->n_views[2], 0u);
  // Equal neighbouring offsets mean an empty row, expected here for both rejected requests.
  EXPECT_EQ(out->obs_offsets[3], out->obs_offsets[2]);
  EXPECT_EQ(out->obs_offsets[4], out->obs_offsets[3]);
  // One view set for four parents. The offsets still match in length, so the check on view_sets is
  // the one that fires.
  const std::vector<std::vector<std::uint32_t>> short_sets{{0}};
  patch::test_support::expect_contract(
      [&] { (void)spawn_candidate_tracks(views, parents, which, offsets, short_sets, SpawnOptions{}); },
      "view_sets must be parallel to parents");
}

}  // namespace
}  // namespace orvane_core::patch::spawn
