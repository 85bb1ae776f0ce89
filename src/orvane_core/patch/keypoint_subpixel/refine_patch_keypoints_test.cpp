/*
 * Checks keypoint refinement on a synthetic plane scene whose true keypoints are known: seeds are
 * pushed off by a known amount and the refiner has to bring them back. Other tests demand exact
 * equality between two routes to one result, such as one thread against many, a cloud against its
 * single patches, or a bitmap fused directly against the refiner's own. One test rebuilds the
 * scores from the kernels, so it has to follow the refiner's steps in their order. The tests share
 * no state, since those that need the scene build their own fixture. The profiling test runs a
 * disabled test in a child process and reads its stderr.
 */
#include "orvane_core/patch/keypoint_subpixel/refine_patch_keypoints.hpp"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "orvane_core/patch/keypoint_subpixel/fuse_patch_bitmaps.hpp"
#include "orvane_core/patch/keypoint_subpixel/kernels/render.hpp"
#include "orvane_core/patch/keypoint_subpixel/kernels/score.hpp"
#include "orvane_core/patch/keypoint_subpixel/keypoint_subpixel_test_support.hpp"
#include "orvane_core/patch/normal_refine/consensus.hpp"
#include "orvane_core/patch/normal_refine/support.hpp"
#include "orvane_core/patch/patch_test_support.hpp"

namespace orvane_core::patch::keypoint_subpixel {
namespace {

using test_support::pixel_distance;
using test_support::true_keypoint;

// Members initialise in declaration order, and views and patch are both built from scene, so scene
// has to stay first.
struct RefineFixture {
  test_scene::PlaneScene scene{test_support::subpixel_scene_options()};
  std::vector<ProjectedImage> views = scene.views();
  cloud::OrientedPatch patch = scene.patch(0.4);
  std::vector<std::uint32_t> indices{0, 1, 2, 3, 4};

  // The true keypoints, views 1 and 3 moved 0.8 px off in different directions.
  std::vector<std::optional<Pixel>> seeds() const {
    std::vector<std::optional<Pixel>> out;
    for (std::size_t i = 0; i < 5; ++i) {
      Pixel p = true_keypoint(scene, i, patch);
      const double angle = 1.3 * static_cast<double>(i);
      // View 1 has angle 1.3 rad and moves by about (0.21, 0.77); view 3 has 3.9 rad and moves by
      // about (-0.58, -0.55). The other three seeds stay exact, so the consensus has a correct
      // majority to pull the two back.
      if (i == 1 || i == 3) p = {p[0] + 0.8 * std::cos(angle), p[1] + 0.8 * std::sin(angle)};
      out.push_back(p);
    }
    return out;
  }
};

TEST(RefinePatchKeypointsTest, SeedsOffByAPixelComeBackAndNeverScoreLower) {
  const RefineFixture f;
  const auto seeds = f.seeds();
  for (const ConsensusRefresh refresh : {ConsensusRefresh::PerSweep, ConsensusRefresh::PerMove}) {
    KeypointRefineOptions options;
    options.consensus_refresh = refresh;
    options.max_outer_sweeps = 3;
    const auto out = refine_patch_keypoints(f.patch, f.views, f.indices, seeds, options);
    ASSERT_EQ(out.views, f.indices);
    for (std::size_t i = 0; i < 5; ++i) {
      EXPECT_LT(pixel_distance(out.keypoints[i], true_keypoint(f.scene, i, f.patch)), 0.05)
          << "view " << i << " " << name_of(refresh);
      EXPECT_GT(out.scores[i], 0.9);
    }
  }
  // One sweep against the frozen consensus: never below the seed's own score against that consensus.
  KeypointRefineOptions still;
  // Without steps a view is still scored but stays at its seed, which gives the baseline for the
  // scores of the moved run.
  still.max_gn_steps = 0;
  const auto at_seed = refine_patch_keypoints(f.patch, f.views, f.indices, seeds, still);
  const auto moved = refine_patch_keypoints(f.patch, f.views, f.indices, seeds, KeypointRefineOptions{});
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_GE(moved.scores[i], at_seed.scores[i]);
    // The result is the projection of a grid offset, not the seed pixel handed back, so the round
    // trip through the patch plane leaves a small rounding difference.
    EXPECT_LT(pixel_distance(at_seed.keypoints[i], *seeds[i]), 1e-6);
    // The offset is measured from the true keypoint and not from the seed: 0.8 for views 1 and 3
    // and about 0 for the rest, although nothing moved.
    EXPECT_NEAR(at_seed.offsets_px[i], pixel_distance(*seeds[i], true_keypoint(f.scene, i, f.patch)), 1e-6);
  }
  // The bound is looser than the 0.05 above because this run uses the default options instead of
  // three sweeps.
  EXPECT_LT(pixel_distance(moved.keypoints[1], true_keypoint(f.scene, 1, f.patch)), 0.1);
}

TEST(RefinePatchKeypointsTest, ZeroSweepsActAsOneAndOneThreadAgreesWithAll) {
  const RefineFixture f;
  const auto seeds = f.seeds();
  KeypointRefineOptions zero;
  zero.max_outer_sweeps = 0;
  EXPECT_EQ(refine_patch_keypoints(f.patch, f.views, f.indices, seeds, zero),
            refine_patch_keypoints(f.patch, f.views, f.indices, seeds, KeypointRefineOptions{}));
  cloud::PatchCloud pc;
  for (int k = 0; k < 6; ++k) {
    // The last two arguments run from -0.2 to 0.3 and from 0 to 0.25, so the patches differ and a
    // result stored in another patch's slot would show.
    pc.patches.push_back(f.scene.patch(0.3, 0.1 * k - 0.2, 0.05 * k));
    pc.point_indexes.push_back(static_cast<std::uint32_t>(k));
  }
  const std::vector<std::vector<std::uint32_t>> sets(6, f.indices);
  KeypointRefineOptions options;
  options.render_bitmaps = true;
  options.consensus_refresh = ConsensusRefresh::PerMove;
  options.max_outer_sweeps = 2;
  const auto all = refine_patch_cloud_keypoints(pc, f.views, sets, std::nullopt, options);
  // The limit holds from here to the end of the scope, so the parallel run has to be finished
  // before this object is built.
  const tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
  EXPECT_EQ(refine_patch_cloud_keypoints(pc, f.views, sets, std::nullopt, options), all);
}

TEST(RefinePatchKeypointsTest, NoKeypointLeavesTheDiskAroundItsSeed) {
  const RefineFixture f;
  const auto seeds = f.seeds();
  KeypointRefineOptions options;
  options.max_offset_px = 0.25;  // cells; the seed is about 0.8 cells off
  // The drift is bounded from the seed and not from where a sweep begins, so four sweeps must not
  // add up to 4 × 0.25 = 1 cell.
  options.max_outer_sweeps = 4;
  const auto out = refine_patch_keypoints(f.patch, f.views, f.indices, seeds, options);
  // Has to equal the cell size the refiner derives, 2 × half extent / resolution = 2 × 0.4 / 24.
  // Any other value would scale the offsets below and make the comparison with 0.25 meaningless.
  const CellSize cell{0.8 / 24, 0.8 / 24};
  for (std::size_t i = 0; i < 5; ++i) {
    const auto start = pixel_grid_offset(f.patch, f.views[i], *seeds[i], cell);
    const auto end = pixel_grid_offset(f.patch, f.views[i], out.keypoints[i], cell);
    ASSERT_TRUE(start && end);
    EXPECT_LE(std::hypot((*end)[0] - (*start)[0], (*end)[1] - (*start)[1]), 0.25 + 1e-6) << i;
  }
  // Guards against passing trivially: a refiner that left every keypoint at its seed would meet
  // the bound too.
  EXPECT_GT(pixel_distance(out.keypoints[1], *seeds[1]), 0.05);
}

TEST(RefinePatchKeypointsTest, KeptViewsFollowTheInputOnceEach) {
  const RefineFixture f;
  // A sixth camera looking away from the plane: the centre does not project into it.
  test_scene::PlaneScene scene{test_support::subpixel_scene_options()};
  auto views = scene.views();
  orvane_core_base::geometry::RigidTransform away = scene.poses()[0];
  // The rotation stays that of camera 0; the shift by 1000 along the first axis is what takes the
  // patch centre out of the picture.
  away.translation = {away.translation[0] + 1000.0, away.translation[1], away.translation[2]};
  views.push_back({scene.cameras()[0], away, scene.pyramids()[0]});
  // Index 5 is dropped because the centre misses that view, and the second 2 because it repeats.
  // What remains keeps the input order, 2, 0, 1, and is not sorted.
  const std::vector<std::uint32_t> indices{2, 5, 0, 2, 1};
  const auto out = refine_patch_keypoints(f.patch, views, indices, std::nullopt, KeypointRefineOptions{});
  EXPECT_EQ(out.views, (std::vector<std::uint32_t>{2, 0, 1}));
  EXPECT_EQ(out.keypoints.size(), 3u);
  EXPECT_FALSE(out.bitmap.has_value());

  // A single kept view: the re-projected seed, a NaN score and no bitmap even when asked.
  KeypointRefineOptions bitmaps;
  bitmaps.render_bitmaps = true;
  const std::vector<std::uint32_t> one{3};
  const std::vector<std::optional<Pixel>> seed{
      Pixel{true_keypoint(f.scene, 3, f.patch)[0] + 0.5, true_keypoint(f.scene, 3, f.patch)[1]}};
  const auto single = refine_patch_keypoints(f.patch, f.views, one, seed, bitmaps);
  ASSERT_EQ(single.views.size(), 1u);
  EXPECT_LT(pixel_distance(single.keypoints[0], *seed[0]), 1e-6);
  // With one view there is no second one to agree with, so no score is computed. NaN compares
  // unequal to itself, hence isnan.
  EXPECT_TRUE(std::isnan(single.scores[0]));
  EXPECT_FALSE(single.bitmap.has_value());
}

TEST(RefinePatchKeypointsTest, FusedBitmapIsTheRefinersBitmapWithoutSteps) {
  const RefineFixture f;
  const auto seeds = f.seeds();
  std::vector<Pixel> kps;
  for (const auto& s : seeds) kps.push_back(*s);
  KeypointRefineOptions options;
  options.render_bitmaps = true;
  // Any step would move the keypoints, and the refiner would then fuse at other places than the
  // pixels given to fuse_patch_bitmap.
  options.max_gn_steps = 0;
  const auto refined = refine_patch_keypoints(f.patch, f.views, f.indices, seeds, options);
  const auto fused = fuse_patch_bitmap(f.patch, f.views, f.indices, kps, KeypointRefineOptions{});
  ASSERT_TRUE(refined.bitmap.has_value());
  ASSERT_TRUE(fused.has_value());
  EXPECT_EQ(*fused, *refined.bitmap);
  EXPECT_EQ(fused->size(), 24u * 24u * 4u);
  // Agreeing views give opaque cells at the centre.
  EXPECT_GT((*fused)[(12 * 24 + 12) * 4 + 3], 100);
  // One view gives no bitmap.
  const std::vector<std::uint32_t> one{0};
  const std::vector<Pixel> one_kp{kps[0]};
  EXPECT_FALSE(fuse_patch_bitmap(f.patch, f.views, one, one_kp, KeypointRefineOptions{}).has_value());
  patch::test_support::expect_contract(
      [&] { (void)fuse_patch_bitmap(f.patch, f.views, f.indices, one_kp, KeypointRefineOptions{}); },
      "keypoints must be parallel to view_set");
}

// A view whose picture at its keypoint runs off the photograph has no core: it takes no part, and the
// others keep their weights and pictures, wherever it stands in the list.
TEST(RefinePatchKeypointsTest, AViewWithoutACoreLeavesTheBitmapOfTheOthers) {
  RefineFixture f;
  std::vector<Pixel> kps;
  for (std::size_t i = 0; i < 5; ++i) kps.push_back(true_keypoint(f.scene, i, f.patch));
  const auto without = fuse_patch_bitmap(f.patch, f.views, f.indices, kps, KeypointRefineOptions{});
  ASSERT_TRUE(without.has_value());
  f.views.push_back(f.views[2]);  // the patch centre lies inside it; its keypoint sits in a corner
  // First, in the middle and last. The first place matters most, since a view standing there could
  // otherwise set the terms for the cores that follow.
  for (std::size_t at : {0u, 2u, 5u}) {
    std::vector<std::uint32_t> indices = f.indices;
    std::vector<Pixel> with = kps;
    // Both lists get their extra entry at the same position; they are parallel, so a different
    // place would pair later views with the wrong keypoints.
    indices.insert(indices.begin() + static_cast<std::ptrdiff_t>(at), 5);
    with.insert(with.begin() + static_cast<std::ptrdiff_t>(at), Pixel{1.0, 1.0});
    const auto fused = fuse_patch_bitmap(f.patch, f.views, indices, with, KeypointRefineOptions{});
    ASSERT_TRUE(fused.has_value()) << at;
    EXPECT_EQ(*fused, *without) << at;
  }
}

// Without steps a view's score is its own core at its seed against the consensus of the sweep, rebuilt
// here from the kernels: the solve starts from the core the sweep read for that view, and no other.
TEST(RefinePatchKeypointsTest, ScoresWithoutStepsAreEachViewsOwnCoreAgainstTheConsensus) {
  const RefineFixture f;
  const auto seeds = f.seeds();
  KeypointRefineOptions options;
  options.max_gn_steps = 0;
  const auto out = refine_patch_keypoints(f.patch, f.views, f.indices, seeds, options);
  ASSERT_EQ(out.views, f.indices);

  const std::uint32_t r = options.resolution;
  const kernels::CellSize cell{2.0 * f.patch.half_extent[0] / r, 2.0 * f.patch.half_extent[1] / r};
  const auto support = normal_refine::build_support(options.window, r, options.window_sigma);
  // A core holds one value per support cell and channel, so its length is channels × n.
  const std::size_t n = support.cells.size(), channels = f.views[0].pyramid[0].channels(), len = channels * n;
  std::vector<float> stack, raw(len), z(len);
  kernels::RemapScratch remap;
  for (std::size_t i = 0; i < f.indices.size(); ++i) {
    const auto start = pixel_grid_offset(f.patch, f.views[i], *seeds[i], cell);
    ASSERT_TRUE(start.has_value());
    // The refiner's tiles reach 2 px past the seed: a halo of ⌈2⌉ + 2 cells.
    const auto tile =
        kernels::try_render_refine_tile(f.patch, f.views[i], *start, r, 4, cell, options.sampler, remap);
    ASSERT_TRUE(tile.has_value());
    ASSERT_TRUE(kernels::core_value(f.patch, f.views[i], &*tile, r, options.sampler, support, *start, cell,
                                    channels, raw));
    kernels::znorm_core(raw, support, channels, z);
    // Cores lie back to back in view order, so view i occupies the len values from i × len; the
    // weights and the template rely on this layout.
    stack.insert(stack.end(), z.begin(), z.end());
  }
  const std::size_t k = f.indices.size();
  normal_refine::ConsensusScratch consensus;
  normal_refine::irls_view_weights(stack, k, channels, n, options.robust_iters, std::nullopt, consensus);
  std::vector<float> templ(len);
  normal_refine::weighted_unit_template_into(stack, consensus.weights, k, channels, n, templ);
  for (std::size_t i = 0; i < k; ++i) {
    // Points into the stack without copying, which holds because the stack no longer grows after
    // the loop above.
    const std::span<const float> own(stack.data() + i * len, len);
    // Exact equality is intended: the same kernels run on the same inputs in the same order. The
    // template includes the view's own core, so leaving that out would change the score.
    EXPECT_EQ(out.scores[i], kernels::ecc_score(own, templ, channels, n)) << "view " << i;
  }
}

TEST(RefinePatchKeypointsTest, CloudRefinementMatchesPatchByPatchAndChecksItsLists) {
  const RefineFixture f;
  cloud::PatchCloud pc;
  pc.patches = {f.patch, f.scene.patch(0.3, 0.2, -0.1)};
  pc.point_indexes = {0, 1};
  const std::vector<std::vector<std::uint32_t>> sets{f.indices, {4, 1, 0}};
  const auto seeds = f.seeds();
  // The empty second list stands for a patch without seeds and has to give the same result as
  // passing no seeds at all, as checked for out[1] below.
  const std::vector<std::vector<std::optional<Pixel>>> starts{seeds, {}};
  const auto out = refine_patch_cloud_keypoints(pc, f.views, sets, starts, KeypointRefineOptions{});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], refine_patch_keypoints(pc.patches[0], f.views, sets[0], seeds, KeypointRefineOptions{}));
  EXPECT_EQ(out[1],
            refine_patch_keypoints(pc.patches[1], f.views, sets[1], std::nullopt, KeypointRefineOptions{}));
  // One list for two patches breaks the rule that the lists are parallel to the cloud.
  const std::vector<std::vector<std::uint32_t>> short_sets{f.indices};
  patch::test_support::expect_contract(
      [&] {
        (void)refine_patch_cloud_keypoints(pc, f.views, short_sets, std::nullopt, KeypointRefineOptions{});
      },
      "view_sets must be parallel to the cloud");
  const std::vector<std::vector<std::optional<Pixel>>> short_starts{seeds};
  patch::test_support::expect_contract(
      [&] { (void)refine_patch_cloud_keypoints(pc, f.views, sets, short_starts, KeypointRefineOptions{}); },
      "starting_keypoints must be parallel to the cloud");
}

TEST(RefinePatchKeypointsTest, APointAtInfinityIsRefinedLikeAFinitePoint) {
  const RefineFixture f;
  const auto inf =
      cloud::OrientedPatch::from_infinity_direction({0.0, 0.0, -1.0}, {0.0, 1.0, 0.0}, {0.05, 0.05});
  // Confirms the premise: with w = 0 the centre is a direction and not a finite point.
  ASSERT_EQ(inf.w, 0.0);
  const auto out = refine_patch_keypoints(inf, f.views, f.indices, std::nullopt, KeypointRefineOptions{});
  // Two kept views are the least that form a consensus; with one the score would be NaN and the
  // check below would fail for another reason.
  ASSERT_GE(out.views.size(), 2u);
  for (std::size_t i = 0; i < out.views.size(); ++i) {
    EXPECT_TRUE(std::isfinite(out.scores[i])) << i;
    // No seeds are given, so each view starts at the patch centre and this offset is its whole
    // drift.
    EXPECT_LT(out.offsets_px[i], 3.0) << i;
  }
}

// The DISABLED_ prefix keeps this out of normal runs. It checks nothing itself; the next test
// starts it by name and reads what it prints, so renaming it means changing the filter there.
TEST(RefinePatchKeypointsTest, DISABLED_ProfiledCloudChild) {
  const RefineFixture f;
  cloud::PatchCloud pc;
  pc.patches = {f.patch};
  pc.point_indexes = {0};
  const std::vector<std::vector<std::uint32_t>> sets{f.indices};
  const std::vector<std::vector<std::optional<Pixel>>> starts{f.seeds()};
  (void)refine_patch_cloud_keypoints(pc, f.views, sets, starts, KeypointRefineOptions{});
}

TEST(RefinePatchKeypointsTest, ProfilingReportsPhasesAndCounters) {
  const std::string filter = "RefinePatchKeypointsTest.DISABLED_ProfiledCloudChild";
  const auto lines = patch::test_support::lines_of(patch::test_support::child_stderr(filter, "1"));
  ASSERT_GE(lines.size(), 15u);
  // rfind with position 0 tests for a prefix, which leaves the measured wall time after it
  // unchecked.
  EXPECT_EQ(lines[0].rfind("[orvane-profile] refine_patch_keypoints: 1 patches, wall ", 0), 0u) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("s (phase times are thread-summed CPU time; % of subpixel_total)"))
      << lines[0];
  const std::vector<std::string> names{"subpixel_total",   "tile_prerender", "value_read", "gn_grad_read",
                                       "value_render",     "gn_grad_render", "znormalize", "consensus_build",
                                       "consensus_update", "gn_jacobian",    "ecc_score",  "repr_stack_fuse"};
  for (std::size_t i = 0; i < names.size(); ++i)
    EXPECT_EQ(lines[1 + i].rfind("[orvane-profile]   " + names[i] + " ", 0), 0u) << lines[1 + i];
  EXPECT_TRUE(lines[13].ends_with("(subpixel_total minus leaf phases)")) << lines[13];
  EXPECT_EQ(lines[14].rfind("[orvane-profile]   sweeps 1  gn-steps ", 0), 0u) << lines[14];
  EXPECT_NE(lines[14].find("  tiles-skipped-coarse 0"), std::string::npos) << lines[14];
  // With an empty setting the same child must print no profile line at all.
  EXPECT_EQ(patch::test_support::child_stderr(filter, "").find("orvane-profile"), std::string::npos);
}

}  // namespace
}  // namespace orvane_core::patch::keypoint_subpixel
