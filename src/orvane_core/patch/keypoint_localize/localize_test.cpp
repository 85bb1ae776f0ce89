/*
 * Runs the localiser on synthetic pictures of a plane, where the true keypoint of a patch in a
 * view is simply the projection of its centre, so results can be checked in pixels. Tests build a
 * scene, take its views, move some seeds by a known amount and compare the keypoints, scores,
 * basis flags and round counts that come back. Single-patch calls are covered first, with the tail
 * helpers among them, then the cloud call, which must match the single calls bit for bit.
 * Reservation failure, broken input contracts, the profiling report and cancellation are covered
 * too.
 */
#include "orvane_core/patch/keypoint_localize/localize.hpp"

#include <gtest/gtest.h>
#include <tbb/global_control.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <numbers>
#include <string>

#include "orvane_core/patch/keypoint_localize/reserve.hpp"
#include "orvane_core/patch/keypoint_localize/tail.hpp"
#include "orvane_core/patch/synthetic_scene_test_support.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/profiling/profiling.hpp"

namespace orvane_core::patch::keypoint_localize {
namespace {

// The scene is built on the first call and then shared by the tests of the process, so it is
// handed out const. A test that has to change a photograph builds its own scene from options()
// instead.
const test_scene::PlaneScene& six_views() {
  static const test_scene::PlaneScene scene([] {
    test_scene::PlaneSceneOptions o;
    o.cameras = 6;
    o.width = 128;
    o.height = 96;
    o.focal = 110.0;
    o.tilt_deg = 25.0;
    o.frequency = 2.0;
    return o;
  }());
  return scene;
}

// The point is passed with homogeneous weight 1, so it is a finite point, and the result is in
// full-resolution pixels, the unit the seeds use.
std::array<double, 2> projection(const ProjectedImage& view, const Vec3& point) {
  const auto px = view.camera.project_homogeneous(view.cam_from_world, point, 1.0);
  EXPECT_TRUE(px.has_value());
  return {(*px)[0], (*px)[1]};
}

// Seeds 1.5 px off, in a different direction for every other view; the rest start at the projection.
std::vector<Seed> seeds_off(const std::vector<ProjectedImage>& views, const Vec3& centre, double px) {
  // Entries start as empty optionals, so views 0, 2 and 4 of six stay unseeded and begin at the
  // projection of the centre.
  std::vector<Seed> seeds(views.size());
  for (std::size_t i = 1; i < views.size(); i += 2) {
    const auto p = projection(views[i], centre);
    // Sevenths of a turn keep the directions apart: views 1, 3 and 5 go to about 51, 154 and 257
    // degrees. A shift common to the views would not do, because the group can keep a common
    // offset.
    const double a = 2.0 * std::numbers::pi * static_cast<double>(i) / 7.0;
    seeds[i] = std::array<double, 2>{p[0] + px * std::cos(a), p[1] + px * std::sin(a)};
  }
  return seeds;
}

// Compares two results exactly, with no tolerance, field by field. Sizes are compared before any
// element is read, so results with different numbers of views come out as unequal.
bool same_bits(const KeypointLocalization& a, const KeypointLocalization& b) {
  // Comparing bytes lets a NaN equal a NaN with the same bits, which == would refuse; scores can
  // be NaN, for example that of a lone view. It also tells 0.0 from -0.0.
  auto doubles = [](std::span<const double> x, std::span<const double> y) {
    return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size_bytes()) == 0;
  };
  if (a.views != b.views || a.is_basis != b.is_basis || a.rounds != b.rounds) return false;
  if (a.keypoints.size() != b.keypoints.size() || a.loo_zncc_grid.size() != b.loo_zncc_grid.size())
    return false;
  for (std::size_t i = 0; i < a.keypoints.size(); ++i)
    if (!doubles(a.keypoints[i], b.keypoints[i]) || !doubles(a.loo_zncc_grid[i], b.loo_zncc_grid[i]))
      return false;
  return doubles(a.offsets_px, b.offsets_px) && doubles(a.loo_zncc, b.loo_zncc) &&
         doubles(a.loo_zncc_middle, b.loo_zncc_middle);
}

TEST(LocalizeKeypoints, SeedsOffByOneAndAHalfPixelsComeBack) {
  const auto& scene = six_views();
  const auto views = scene.views();
  const cloud::OrientedPatch patch = scene.patch(0.3, 0.05, -0.02);
  const std::vector<std::uint32_t> all{0, 1, 2, 3, 4, 5};
  const auto seeds = seeds_off(views, patch.center, 1.5);
  // Both search strategies must meet the same bounds from the same seeds, so neither is held to a
  // looser standard.
  for (SearchStrategy strategy : {SearchStrategy::PlusDescent, SearchStrategy::Exhaustive}) {
    LocalizeOptions options;
    options.search_strategy = strategy;
    const auto result = try_localize_patch_keypoints_with_basis(
        patch, views, all, std::span<const Seed>(seeds), {}, options, orvane_progress::Progress::none());
    ASSERT_TRUE(result.has_value());
    // Besides showing that no view was dropped, this makes position i in the result the same as
    // image i, which the loop below relies on when it picks views[i].
    ASSERT_EQ(result->views, all);
    EXPECT_GE(result->rounds, 1u);
    for (std::size_t i = 0; i < all.size(); ++i) {
      const auto truth = projection(views[i], patch.center);
      const double error = std::hypot(result->keypoints[i][0] - truth[0], result->keypoints[i][1] - truth[1]);
      EXPECT_LT(error, 0.5) << "view " << i << " strategy " << name_of(strategy);
      EXPECT_GT(result->loo_zncc[i], 0.9);
      EXPECT_TRUE(std::isfinite(result->loo_zncc_middle[i]));
      EXPECT_TRUE(result->is_basis[i]);
      EXPECT_NEAR(result->offsets_px[i], error, 1e-9);  // the projection of the centre is the truth here
    }
  }
}

// Noiseless cases whose answer is known exactly: the views agree on the patch plane at the cell their
// seeds round to (the group keeps a common whole-cell offset, and a common part of a cell rounds away),
// and a lone stray view comes back to the others. A half-cell shift, a wrong sign or a wrong scale of the
// offsets shows here as an error of a tenth of a pixel or more.
TEST(LocalizeKeypoints, NoiselessSeedsComeBackToTheCellTheyAgreeOn) {
  // Seeds are given here in grid cells on the patch plane, not in pixels, so the expected end of
  // every view can be worked out by rounding.
  const auto& scene = six_views();
  const auto views = scene.views();
  const cloud::OrientedPatch patch = scene.patch(0.3, 0.05, -0.02);
  const std::vector<std::uint32_t> all{0, 1, 2, 3, 4, 5};
  // One base cell is the full patch width over 24 samples: for a half extent of 0.3 that is 0.6 /
  // 24 = 0.025 in scene units.
  const double cell = 2.0 * patch.half_extent[0] / 24.0;
  // Turns a grid offset into a point on the plane. The first component runs along +u and the
  // second against v, so the offset {1, -1} lies one cell along +u and one cell along +v.
  auto at = [&](std::array<double, 2> g) {
    using namespace orvane_core_base::geometry::vec_ops;
    return patch.center + (g[0] * cell) * patch.u_axis - (g[1] * cell) * patch.v_axis;
  };
  struct Case {
    const char* name;
    std::array<double, 2> common;  // every view's seed, as a grid offset
    std::array<double, 2> stray;   // view 3's seed instead
    std::array<double, 2> answer;  // where every view should end
  };
  // Each component of the common seed rounds to its nearest cell: {0.3, -0.2} goes to {0, 0} and
  // {1.4, 0.6} to {1, 1}. A whole offset such as {1, -1} stays, since the views already agree
  // there and nothing pulls them to the truth. In the last case five views sit at {0, 0} and draw
  // view 3 back from {3, -2}.
  const Case cases[] = {
      {"at the truth", {0.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}},
      {"a common part of a cell", {0.3, -0.2}, {0.3, -0.2}, {0.0, 0.0}},
      {"a common whole-cell offset", {1.0, -1.0}, {1.0, -1.0}, {1.0, -1.0}},
      {"a common offset past half a cell", {1.4, 0.6}, {1.4, 0.6}, {1.0, 1.0}},
      {"one stray view", {0.0, 0.0}, {3.0, -2.0}, {0.0, 0.0}},
  };
  for (const Case& c : cases) {
    std::vector<Seed> seeds;
    // A seed is the projection of one plane point into each view, so the pixel offsets differ from
    // view to view while the offset on the grid is the same.
    for (std::size_t v = 0; v < views.size(); ++v)
      seeds.push_back(projection(views[v], at(v == 3 ? c.stray : c.common)));
    const auto result =
        try_localize_patch_keypoints_with_basis(patch, views, all, std::span<const Seed>(seeds), {},
                                                LocalizeOptions{}, orvane_progress::Progress::none());
    ASSERT_TRUE(result.has_value()) << c.name;
    ASSERT_EQ(result->views, all) << c.name;
    for (std::size_t v = 0; v < all.size(); ++v) {
      // The answer is projected through each view's own camera, so a sign or scale error in the
      // conversion from cells to pixels shows in the distance.
      const auto expected = projection(views[v], at(c.answer));
      EXPECT_LT(std::hypot(result->keypoints[v][0] - expected[0], result->keypoints[v][1] - expected[1]),
                0.03)
          << c.name << ", view " << v;
    }
  }
}

TEST(LocalizeKeypoints, ViewSetsLoseRepeatsGrazingAndOffImageViews) {
  const auto& scene = six_views();
  const auto views = scene.views();
  // A repeated image is used once.
  const cloud::OrientedPatch patch = scene.patch(0.3);
  // Image 2 appears twice. The first appearance fixes its place, so the result reads 2, 0, 1:
  // neither sorted nor with the later copy kept.
  const std::vector<std::uint32_t> repeated{2, 0, 2, 1};
  const auto r = try_localize_patch_keypoints_with_basis(patch, views, repeated, std::nullopt, {}, {},
                                                         orvane_progress::Progress::none());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->views, (std::vector<std::uint32_t>{2, 0, 1}));

  // Every camera sees the plane at 25 degrees: a bar above cos 25° leaves none.
  LocalizeOptions steep;
  // The cosine falls as the angle grows: cos 24° is about 0.914 and cos 25° about 0.906, so a view
  // at 25° lies just below the bar.
  steep.min_grazing_cos = std::cos(24.0 * std::numbers::pi / 180.0);
  const std::vector<std::uint32_t> all{0, 1, 2, 3, 4, 5};
  const auto none = try_localize_patch_keypoints_with_basis(patch, views, all, std::nullopt, {}, steep,
                                                            orvane_progress::Progress::none());
  // Losing every view is a success with an empty result and zero rounds, not an error, so callers
  // must be ready for an empty view list.
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->views.empty());
  EXPECT_EQ(none->rounds, 0u);

  // Far along u the centre projects outside some photographs only.
  const cloud::OrientedPatch far = scene.patch(0.3, 2.3, 0.0);
  // Works out independently which cameras hold the centre inside the 128 × 96 picture. The bounds
  // are half open: x = 0 counts as inside and x = 128 does not.
  std::vector<std::uint32_t> inside;
  for (std::uint32_t i = 0; i < 6; ++i) {
    const auto px = views[i].camera.project_homogeneous(views[i].cam_from_world, far.center, 1.0);
    if (px && (*px)[0] >= 0 && (*px)[0] < 128 && (*px)[1] >= 0 && (*px)[1] < 96) inside.push_back(i);
  }
  // These two checks keep the case meaningful: with all six views inside, or none, the check at
  // the end could not show that off-image views are removed.
  ASSERT_GT(inside.size(), 0u);
  ASSERT_LT(inside.size(), 6u);
  // Opens the score, self-similarity and shift limits, so that views are not lost for those
  // reasons before the image bounds are tested.
  LocalizeOptions loose;
  loose.min_relative_zncc = 0.0;
  loose.min_absolute_zncc = 0.0;
  loose.max_member_zncc_self_similarity_radius = 0.0;
  loose.max_shift_px = std::numeric_limits<double>::infinity();
  const auto partial = try_localize_patch_keypoints_with_basis(far, views, all, std::nullopt, {}, loose,
                                                               orvane_progress::Progress::none());
  ASSERT_TRUE(partial.has_value());
  // The check goes one way only: each view kept must be an inside view, but an inside view may
  // still be missing from the result.
  for (std::uint32_t v : partial->views)
    EXPECT_NE(std::find(inside.begin(), inside.end(), v), inside.end()) << v;
}

TEST(LocalizeKeypoints, OneViewKeepsItsSeedAndZeroItersRunsOneRound) {
  const auto& scene = six_views();
  const auto views = scene.views();
  const cloud::OrientedPatch patch = scene.patch(0.3);
  const auto truth = projection(views[3], patch.center);
  // Seeds are matched by position in the view set, not by image index, so the single entry here
  // belongs to image 3.
  const std::vector<Seed> seed{std::array<double, 2>{truth[0] + 1.0, truth[1] - 0.5}};
  const std::vector<std::uint32_t> one{3};
  const auto r = try_localize_patch_keypoints_with_basis(patch, views, one, std::span<const Seed>(seed), {},
                                                         {}, orvane_progress::Progress::none());
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->views.size(), 1u);
  // With no other view there is no consensus to search against, so the seed comes back to within
  // 1e-6 px. For the same reason the score is NaN and no round is counted.
  EXPECT_NEAR(r->keypoints[0][0], truth[0] + 1.0, 1e-6);
  EXPECT_NEAR(r->keypoints[0][1], truth[1] - 0.5, 1e-6);
  // The reported offset is the distance from the projection of the centre: the square root of 1.0²
  // + 0.5², about 1.118 px.
  EXPECT_NEAR(r->offsets_px[0], std::hypot(1.0, 0.5), 1e-6);
  EXPECT_TRUE(std::isnan(r->loo_zncc[0]));
  EXPECT_EQ(r->rounds, 0u);

  LocalizeOptions once;
  // Zero does not switch the rounds off: with several views one round still runs, and it is
  // counted.
  once.max_iters = 0;
  const std::vector<std::uint32_t> all{0, 1, 2, 3, 4, 5};
  const auto single = try_localize_patch_keypoints_with_basis(patch, views, all, std::nullopt, {}, once,
                                                              orvane_progress::Progress::none());
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(single->rounds, 1u);
}

// Seeds that leave the views on two cells: each view's consensus of the others lies on the other group's
// cell, so moving every view at once swaps the groups round after round. The rounds must still end on one
// cell, before the cap, with an answer that no longer depends on whether the cap is odd or even.
TEST(LocalizeKeypoints, GroupsThatSwapCellsSettleOnOne) {
  static const test_scene::PlaneScene scene([] {
    test_scene::PlaneSceneOptions o;
    o.cameras = 6;
    o.width = 320;
    o.height = 240;
    o.focal = 300.0;
    o.frequency = 2.0;
    o.supersample = 1;
    return o;
  }());
  const auto views = scene.views();
  const cloud::OrientedPatch patch = scene.patch(0.12, -0.45, -0.45);
  // View 0 at its true keypoint, the others 1.5 px off in these directions.
  const double angles[] = {4.9007717289264816, 2.1392483621959104, 6.0144124199939792, 1.0293305748240429,
                           1.5973473184344911};
  // View 0 is seeded explicitly at its projection, so the list has an entry for every view and
  // angles[v - 1] belongs to view v.
  std::vector<Seed> seeds{projection(views[0], patch.center)};
  for (std::size_t v = 1; v < views.size(); ++v) {
    const auto p = projection(views[v], patch.center);
    seeds.push_back(
        std::array<double, 2>{p[0] + 1.5 * std::cos(angles[v - 1]), p[1] + 1.5 * std::sin(angles[v - 1])});
  }
  const std::vector<std::uint32_t> all{0, 1, 2, 3, 4, 5};
  std::vector<KeypointLocalization> results;
  // Two even and two odd caps: a swap that went on until the cap would leave the groups on
  // opposite cells for 8 and for 9.
  for (std::uint32_t cap : {8u, 9u, 20u, 21u}) {
    LocalizeOptions options;
    options.max_iters = cap;
    const auto r = try_localize_patch_keypoints_with_basis(patch, views, all, std::span<const Seed>(seeds),
                                                           {}, options, orvane_progress::Progress::none());
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->views, all) << cap;
    // Stopping strictly below the cap shows that the rounds ended by themselves, not because they
    // ran out.
    EXPECT_LT(r->rounds, cap);
    results.push_back(*r);
  }
  // The round count is part of this comparison, so all four runs must also stop after the same
  // number of rounds, whatever the cap.
  for (std::size_t i = 1; i < results.size(); ++i) EXPECT_TRUE(same_bits(results[0], results[i])) << i;

  // Every view's keypoint meets the patch plane at one point: the views agree to a hundredth of a cell.
  std::vector<std::array<double, 2>> offsets;
  // Maps each keypoint back from pixels to the patch grid, because keypoints of different
  // photographs can only be compared with each other there.
  for (std::size_t v = 0; v < all.size(); ++v) {
    const auto o = tail::keypoint_grid_offset(patch, views[v], results[0].keypoints[v], LocalizeOptions{});
    ASSERT_TRUE(o.has_value());
    offsets.push_back(*o);
  }
  for (std::size_t v = 1; v < offsets.size(); ++v)
    EXPECT_LT(std::hypot(offsets[v][0] - offsets[0][0], offsets[v][1] - offsets[0][1]), 0.01) << "view " << v;
}

TEST(LocalizeKeypoints, BasisCapSendsTheRestToTheTail) {
  const auto& scene = six_views();
  const auto views = scene.views();
  const cloud::OrientedPatch patch = scene.patch(0.3, 0.05, -0.02);
  // The odd views start 1.5 px off and rank low: they register against the basis of the even ones.
  const auto seeds = seeds_off(views, patch.center, 1.5);
  const std::vector<std::uint32_t> all{0, 1, 2, 3, 4, 5};
  LocalizeOptions options;
  options.basis_max_views = 3;
  BasisHints hints;
  // One score per entry of the view set. The three highest, 0.9, 0.8 and 0.7, belong to views 0, 2
  // and 4, which fill the basis; views 1, 3 and 5 are left for the tail.
  hints.view_scores = std::vector<double>{0.9, 0.1, 0.8, 0.2, 0.7, 0.3};
  const auto r = try_localize_patch_keypoints_with_basis(patch, views, all, std::span<const Seed>(seeds),
                                                         hints, options, orvane_progress::Progress::none());
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->views, all);  // tail views interleave with the basis in view-set order
  EXPECT_EQ(r->is_basis, (std::vector<bool>{true, false, true, false, true, false}));
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto truth = projection(views[i], patch.center);
    EXPECT_LT(std::hypot(r->keypoints[i][0] - truth[0], r->keypoints[i][1] - truth[1]), 0.5) << i;
    EXPECT_TRUE(std::isfinite(r->loo_zncc[i]));
  }
}

// Skipping the part readings leaves keypoints, scores and rounds bit for bit, in the rounds and in the
// tail, and leaves only the middle and grid readings NaN.
TEST(LocalizeKeypoints, SkippedPartReadingsMoveNothingElse) {
  const auto& scene = six_views();
  const auto views = scene.views();
  const cloud::OrientedPatch patch = scene.patch(0.3, 0.05, -0.02);
  const auto seeds = seeds_off(views, patch.center, 1.5);
  const std::vector<std::uint32_t> all{0, 1, 2, 3, 4, 5};
  // A cap of 0 means no limit, so all six views go through the rounds; a cap of 3 leaves three for
  // the tail. Together they cover both places where the readings are taken.
  for (std::uint32_t cap : {0u, 3u}) {
    LocalizeOptions options;
    options.basis_max_views = cap;
    const auto run = [&](PartReadings readings) {
      auto r = try_localize_patch_keypoints_with_basis(patch, views, all, std::span<const Seed>(seeds), {},
                                                       options, orvane_progress::Progress::none(), readings);
      EXPECT_TRUE(r.has_value());
      return *r;
    };
    const KeypointLocalization taken = run(PartReadings::Taken);
    KeypointLocalization skipped = run(PartReadings::Skipped);
    ASSERT_EQ(skipped.views, all) << "cap " << cap;
    // Counts the tail views, to make sure that each cap really exercises the path it is meant for.
    EXPECT_EQ(std::count(taken.is_basis.begin(), taken.is_basis.end(), false), cap == 0 ? 0 : 3);
    for (std::size_t i = 0; i < all.size(); ++i) {
      EXPECT_TRUE(std::isfinite(taken.loo_zncc_middle[i])) << "cap " << cap << " view " << i;
      EXPECT_TRUE(std::isnan(skipped.loo_zncc_middle[i])) << "cap " << cap << " view " << i;
      for (double g : skipped.loo_zncc_grid[i]) EXPECT_TRUE(std::isnan(g));
    }
    // The two skipped fields are known to differ, NaN against finite numbers, and would fail the
    // byte comparison. Copying them over leaves that comparison to judge everything else.
    skipped.loo_zncc_middle = taken.loo_zncc_middle;
    skipped.loo_zncc_grid = taken.loo_zncc_grid;
    EXPECT_TRUE(same_bits(taken, skipped)) << "cap " << cap;
  }
}

TEST(LocalizeKeypoints, TailBarKeepsZeroLiterally) {
  // The tail's bar is the basis median times min_relative_zncc as it is: with 0, a negative score fails.
  const auto& scene = six_views();
  const auto views = scene.views();
  const cloud::OrientedPatch patch = scene.patch(0.3);
  ViewState basis_state;
  basis_state.loo_zncc = 0.9;
  basis_state.projection_px = projection(views[0], patch.center);
  const std::array<double, 2> cell{0.025, 0.025};
  // With no basis tiles the fallback applies: a seeded position within max_shift_px survives with NaN.
  std::vector<ViewState> tail_states(2);
  tail_states[0].image = 1;
  tail_states[0].projection_px = projection(views[1], patch.center);
  tail_states[1].image = 2;
  tail_states[1].projection_px = projection(views[2], patch.center);
  // Six cells of 0.025 put this view 0.15 scene units along u from its projection, while the state
  // before it keeps its default offset.
  tail_states[1].offset_cells = {6, 0};  // 6 cells of 0.025 along u: several pixels away
  const Support support = normal_refine::build_support(WindowKind::GaussianDisk, 24, 0.6);
  SearchScratch scratch;
  LocalizeOptions options;
  options.min_relative_zncc = 0.0;
  const tail::TailGeometry geometry{6, 6, 12, cell, 24};
  const std::vector<ViewState> one_basis{basis_state};
  const std::vector<ContextTile> no_tiles(1);
  // register_tail removes the states it drops from the vector it is given, so it works on a copy;
  // tail_states[1] is read again further down.
  std::vector<ViewState> fallback = tail_states;
  // first(0) makes both basis spans empty, which leads to the fallback: there is no consensus to
  // score against, so only the shift from the projection decides. Image 1 stays with a NaN score
  // and image 2, six cells off, is removed.
  ASSERT_TRUE(tail::register_tail(patch, views, std::span<const ViewState>(one_basis).first(0),
                                  std::span<const ContextTile>(no_tiles).first(0), fallback, support, scratch,
                                  geometry, options, orvane_progress::Progress::none()));
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0].image, 1u);
  EXPECT_TRUE(std::isnan(fallback[0].loo_zncc));
  EXPECT_TRUE(
      tail::within_max_shift(patch, views[2], tail_states[1], cell, std::numeric_limits<double>::infinity()));
  // No distance compares as within a NaN limit, so the view is refused, whereas an infinite limit
  // lets the same view through.
  EXPECT_FALSE(tail::within_max_shift(patch, views[2], tail_states[1], cell, std::nan("")));
}

TEST(LocalizeKeypoints, ANegativeScoreSurvivesTheRoundsButNotTheTailAtFactorZero) {
  // Takes the options of the shared scene but builds a separate one, since replacing a photograph
  // in the shared scene would change what other tests see.
  test_scene::PlaneSceneOptions o = six_views().options();
  test_scene::PlaneScene scene(o);
  // Photograph 5 in negative: it anti-correlates with the others at every small shift.
  const camera::image::ImageU8& original = scene.pyramids()[5][0];
  // The bytes are copied because `original` refers into the scene whose photograph is about to be
  // replaced. Inverting maps 200 to 55 and stays within 0 to 255.
  std::vector<std::uint8_t> bytes(original.bytes().begin(), original.bytes().end());
  for (auto& b : bytes) b = static_cast<std::uint8_t>(255 - b);
  scene.set_photograph(
      5, camera::image::ImageU8(original.width(), original.height(), original.channels(), bytes));
  // The views are taken after the replacement, so that they are built on the negative.
  const auto views = scene.views();
  const cloud::OrientedPatch patch = scene.patch(0.3);
  const std::vector<std::uint32_t> all{0, 1, 2, 3, 4, 5};
  LocalizeOptions options;
  options.search = 1.0;
  options.min_relative_zncc = 0.0;
  options.min_absolute_zncc = 0.0;
  options.max_member_zncc_self_similarity_radius = 0.0;
  options.basis_max_views = 0;
  const auto rounds = try_localize_patch_keypoints_with_basis(patch, views, all, std::nullopt, {}, options,
                                                              orvane_progress::Progress::none());
  ASSERT_TRUE(rounds.has_value());
  ASSERT_EQ(rounds->views, all);
  // The negative score is still present, so in the rounds a factor and a floor of zero do not act
  // as a bar at zero.
  EXPECT_LT(rounds->loo_zncc[5], 0.0);

  options.basis_max_views = 3;
  BasisHints hints;
  // Views 0, 1 and 2 form the basis and the negative, ranked last, goes to the tail. There the bar
  // is the basis median times 0, that is 0: views 3 and 4 score above it and stay, view 5 scores
  // below it and is dropped.
  hints.view_scores = std::vector<double>{0.9, 0.8, 0.7, 0.3, 0.2, 0.1};
  const auto tailed = try_localize_patch_keypoints_with_basis(patch, views, all, std::nullopt, hints, options,
                                                              orvane_progress::Progress::none());
  ASSERT_TRUE(tailed.has_value());
  EXPECT_EQ(tailed->views, (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(tailed->is_basis, (std::vector<bool>{true, true, true, false, false}));
}

TEST(LocalizeKeypoints, KeypointGridOffsetUsesTheBaseGrid) {
  const auto& scene = six_views();
  const auto views = scene.views();
  const cloud::OrientedPatch patch = scene.patch(0.3);
  LocalizeOptions options;
  options.search_resolution_multiplier = 2.0f;  // ignored: base cells are 0.6 / 24
  // The point lies 0.05 along u and -0.025 along v. In cells of 0.025 that gives 2 and, as the
  // second axis runs against v, +1. A grid twice as fine would read 4 and 2.
  const Vec3 target = scene.point(0.05, -0.025);
  const auto offset = tail::keypoint_grid_offset(patch, views[1], projection(views[1], target), options);
  ASSERT_TRUE(offset.has_value());
  EXPECT_NEAR((*offset)[0], 2.0, 1e-6);
  EXPECT_NEAR((*offset)[1], 1.0, 1e-6);
}

TEST(LocalizeCloud, SameResultsOnOneThreadAndAllAndCountsPatches) {
  const auto& scene = six_views();
  const auto views = scene.views();
  cloud::PatchCloud cloud;
  for (double a : {-0.2, 0.0, 0.15, 0.3}) cloud.patches.push_back(scene.patch(0.3, a, 0.1 - a));
  cloud.point_indexes = {0, 1, 2, 3};
  const std::vector<std::vector<std::uint32_t>> sets(4, std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5});
  std::vector<std::vector<Seed>> seeds;
  for (const auto& p : cloud.patches) seeds.push_back(seeds_off(views, p.center, 1.5));
  // Patch 2 covers the convention of the cloud call for an empty seed list; the single call below
  // expresses the same thing with nullopt.
  seeds[2].clear();  // an empty list: that patch has no seeds
  const CloudLocalizeInputs inputs{sets, std::span<const std::vector<Seed>>(seeds), std::nullopt,
                                   std::nullopt};
  std::atomic<std::uint64_t> counter{0};
  const auto all = localize_patch_cloud_keypoints(cloud, views, inputs, {}, &counter);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(counter.load(), 4u);
  // Declared outside the block so that it outlives the thread limit, and given an error until the
  // call assigns it.
  std::expected<std::vector<KeypointLocalization>, LocalizeError> one = std::unexpected(LocalizeError{});
  {
    // The limit holds only while this object lives, so the block confines it to the one call.
    tbb::global_control single(tbb::global_control::max_allowed_parallelism, 1);
    one = localize_patch_cloud_keypoints(cloud, views, inputs, {});
  }
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(all->size(), 4u);
  for (std::size_t p = 0; p < 4; ++p) {
    EXPECT_TRUE(same_bits((*all)[p], (*one)[p])) << p;
    // The cloud call must add nothing of its own: every patch has to equal a direct call with the
    // same views and seeds and empty hints.
    const auto single = try_localize_patch_keypoints_with_basis(
        cloud.patches[p], views, sets[p],
        seeds[p].empty() ? std::nullopt : std::optional<std::span<const Seed>>(seeds[p]), {}, {},
        orvane_progress::Progress::none());
    ASSERT_TRUE(single.has_value());
    EXPECT_TRUE(same_bits((*all)[p], *single)) << p;
  }
}

TEST(LocalizeCloud, OutOfMemoryFailsTheWholeCallAndContractsStop) {
  const auto& scene = six_views();
  const auto views = scene.views();
  cloud::PatchCloud cloud;
  cloud.patches = {scene.patch(0.3), scene.patch(0.3, 0.1, 0.0), scene.patch(0.3, 0.2, 0.0)};
  cloud.point_indexes = {0, 1, 2};
  // The first patch has one view and reserves nothing; the others need their tiles.
  const std::vector<std::vector<std::uint32_t>> sets{{0}, {0, 1, 2}, {3, 4}};
  // A failed ASSERT returns from the test at once. The destructor lifts the limit even then, so
  // later tests do not inherit it.
  struct Restore {
    ~Restore() { set_reservation_limit_for_testing(std::numeric_limits<std::uint64_t>::max()); }
  } restore;
  // The limit is in bytes: a single plane needs 64 · 48 · 4 = 12288, well over 1000, so the first
  // tile already fails.
  set_reservation_limit_for_testing(1000);
  const auto r = localize_patch_cloud_keypoints(cloud, views, {sets}, {});
  ASSERT_FALSE(r.has_value());
  // A plane of the 48-cell context tile: 64·48 f32.
  EXPECT_EQ(r.error().out_of_memory_bytes(), 64u * 48 * 4);
  set_reservation_limit_for_testing(std::numeric_limits<std::uint64_t>::max());

  // Options too large for any tile fail as out of memory, never wrap.
  LocalizeOptions huge;
  huge.search = 1e12;
  const auto h = localize_patch_cloud_keypoints(cloud, views, {sets}, huge);
  ASSERT_FALSE(h.has_value());
  // Only the presence of a byte figure is checked here, not its value, unlike the small case
  // above.
  EXPECT_TRUE(h.error().out_of_memory_bytes().has_value());

  const std::vector<std::vector<std::uint32_t>> short_sets{{0}};
  // A broken contract is thrown as an exception and not returned in the expected, so the result is
  // discarded and only the message is compared. One view set stands against three patches.
  try {
    (void)localize_patch_cloud_keypoints(cloud, views, {short_sets}, {});
    FAIL();
  } catch (const orvane::ContractViolation& e) {
    EXPECT_STREQ(e.what(), "view_sets must be parallel to the cloud");
  }
  const std::vector<std::uint64_t> counts{1};
  try {
    (void)localize_patch_cloud_keypoints(cloud, views, {sets, std::nullopt, std::nullopt, counts}, {});
    FAIL();
  } catch (const orvane::ContractViolation& e) {
    EXPECT_STREQ(e.what(), "track_view_counts must be parallel to the cloud");
  }
}

// Run by the test below in a child process with ORVANE_PROFILE=1; skipped otherwise.
TEST(LocalizeProfileChild, ReportsOneCloud) {
  // In an ordinary run of the suite this test skips itself; the report is printed only when the
  // environment turns profiling on.
  if (!orvane_core_base::profiling::enabled()) GTEST_SKIP() << "profiling is off";
  const auto& scene = six_views();
  const auto views = scene.views();
  cloud::PatchCloud cloud;
  cloud.patches = {scene.patch(0.3), scene.patch(0.3, 0.1, 0.0)};
  cloud.point_indexes = {0, 1};
  const std::vector<std::vector<std::uint32_t>> sets(2, std::vector<std::uint32_t>{0, 1, 2, 3});
  LocalizeOptions options;
  options.basis_max_views = 3;
  ASSERT_TRUE(localize_patch_cloud_keypoints(cloud, views, {sets}, options).has_value());
}

TEST(LocalizeProfile, TheCloudCallPrintsItsBlockWhenProfiling) {
  char self[4096];
  // readlink writes no terminating zero, so one byte of the buffer is held back and the zero is
  // set by hand below.
  const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(len, 0);
  self[len] = '\0';
  // The path is quoted because popen hands the line to a shell, where a space would split it. 2>&1
  // joins the error stream to the output, as the pipe carries standard output only.
  const std::string command =
      std::string("ORVANE_PROFILE=1 '") + self + "' --gtest_filter=LocalizeProfileChild.ReportsOneCloud 2>&1";
  std::FILE* child = popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr);
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, child)) out.append(buffer, n);
  // The output has been read to its end before the child is closed. A skipped child would also
  // exit with 0, so the checks on the text below are what prove that the report was printed.
  ASSERT_EQ(pclose(child), 0) << out;
  EXPECT_NE(out.find("[orvane-profile] localize_patch_cloud_keypoints: 2 patches, wall "), std::string::npos)
      << out;
  EXPECT_NE(out.find("s (phase times are thread-summed CPU time; % of localize_total)\n"), std::string::npos);
  // The fixed prefix and the trailing space make each name match as a whole word, so a longer name
  // that begins the same way does not count.
  for (const char* name :
       {"localize_total", "tail_register", "basis_pick", "render_context", "render_project", "render_svd",
        "render_remap", "render_mean", "render_center", "znormalize", "loo_gram", "loo_template",
        "search_shift", "search_acc", "search_combine", "search_argmax"})
    EXPECT_NE(out.find(std::string("[orvane-profile]   ") + name + " "), std::string::npos) << name;
  EXPECT_NE(out.find("(localize_total minus leaf phases)"), std::string::npos);
  // Two patches of four views with a cap of three: 3 basis views and 1 tail view each.
  EXPECT_NE(out.find("renders 8  searches "), std::string::npos) << out;
  EXPECT_NE(out.find("  basis 6  tail 2 (no-basis 0)  dropped: unlocalizable "), std::string::npos) << out;
  EXPECT_NE(out.find("remap"), std::string::npos);
}

TEST(LocalizeKeypoints, CancelledBeforeRendering) {
  const auto& scene = six_views();
  const auto views = scene.views();
  // The flag is already set when the call starts, so the first check, which comes before any
  // render, ends it. Progress holds only a pointer to the flag, which must therefore outlive the
  // call.
  std::atomic<bool> flag{true};
  orvane_progress::Progress progress;
  progress.cancel_flag = &flag;
  const std::vector<std::uint32_t> all{0, 1, 2};
  const auto r =
      try_localize_patch_keypoints_with_basis(scene.patch(0.3), views, all, std::nullopt, {}, {}, progress);
  // Cancelling returns an error rather than a partial result, and is_cancelled tells it apart from
  // running out of memory.
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_cancelled());
}

}  // namespace
}  // namespace orvane_core::patch::keypoint_localize
