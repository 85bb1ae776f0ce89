/*
 * Runs select_patch_views on a synthetic ring of eight cameras in which views 1, 3, 4 and 6 show a
 * foreign texture, so 0, 2, 5 and 7 are the views that ought to be admitted. The tests share that
 * one scene and mostly go through select(), which runs without progress. The contract and progress
 * tests call the function directly, because they need the raw result or a live handle.
 */
#include "orvane_core/patch/view_selection/select_patch_views.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "orvane_core/patch/patch_test_support.hpp"
#include "orvane_core/patch/view_selection/selection_test_support.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::patch::view_selection {
namespace select_patch_views_test {

using orvane_progress::Progress;
using test_support::expect_contract;

// Cameras 1, 3, 4 and 6 photograph another texture.
const test_scene::PlaneScene& scene() {
  // Built on the first call and then shared, so the photographs are rendered once for the whole
  // test run.
  static const test_scene::PlaneScene s = selection_test::ring_with_aliens({1, 3, 4, 6});
  return s;
}

// On an unexpected error this records a failure and hands back an empty ViewSelection, so the
// caller's own checks go on without dereferencing an absent value.
ViewSelection select(std::span<const std::uint32_t> tracks, const ViewSelectionParams& params = {},
                     std::optional<std::span<const std::optional<Keypoint>>> keypoints = std::nullopt) {
  const auto views = scene().views();
  auto out = select_patch_views(scene().patch(0.5), views, tracks, keypoints, params, Progress::none());
  EXPECT_TRUE(out);
  return out ? *out : ViewSelection{};
}

TEST(SelectPatchViews, TrackViewsFirstThenAdmittedCandidatesAscending) {
  const std::vector<std::uint32_t> tracks{7, 2};
  const ViewSelection s = select(tracks);
  // The track views keep the order they were given in, 7 before 2, and only the candidates after
  // them are sorted.
  EXPECT_EQ(s.admitted, (std::vector<std::uint32_t>{7, 2, 0, 5}));
  EXPECT_EQ(s.track_view_count, 2u);
  ASSERT_EQ(s.scores.size(), 4u);
  EXPECT_GT(s.self_agreement, 0.9);
  // The loop covers the two track views as well, though these would be admitted whatever they
  // scored.
  for (double score : s.scores) EXPECT_GE(score, 0.7 * s.self_agreement);
  // Repeats collapse to their first occurrence.
  const std::vector<std::uint32_t> repeated{5, 0, 5};
  const ViewSelection r = select(repeated);
  EXPECT_EQ(r.admitted, (std::vector<std::uint32_t>{5, 0, 2, 7}));
  EXPECT_EQ(r.track_view_count, 2u);
}

TEST(SelectPatchViews, TheBarAndTheTrustGate) {
  const std::vector<std::uint32_t> tracks{0, 2};
  const ViewSelection base = select(tracks);
  ASSERT_EQ(base.admitted, (std::vector<std::uint32_t>{0, 2, 5, 7}));
  // A score exactly at the bar is admitted: find the fraction whose bar equals view 5's score.
  const double target = base.scores[2], agreement = base.self_agreement;
  // The division rounds, so m × agreement can miss the target by a last digit. The loops step m
  // down until the product is no longer above the target, then up until it is no longer below.
  double m = target / agreement;
  while (m * agreement > target) m = std::nextafter(m, 0.0);
  while (m * agreement < target) m = std::nextafter(m, 2.0);
  // Rounding could step over the target, so exact equality is asserted before the test relies on
  // it.
  ASSERT_EQ(m * agreement, target);
  ViewSelectionParams at_bar;
  at_bar.min_relative_zncc = m;
  const ViewSelection at = select(tracks, at_bar);
  EXPECT_NE(std::find(at.admitted.begin(), at.admitted.end(), 5u), at.admitted.end());
  ViewSelectionParams above = at_bar;
  // One representable step above m is expected to lift the bar past view 5's score.
  above.min_relative_zncc = std::nextafter(m, 2.0);
  const ViewSelection over = select(tracks, above);
  EXPECT_EQ(std::find(over.admitted.begin(), over.admitted.end(), 5u), over.admitted.end());
  // A self-agreement equal to the gate still tries candidates; just above it, the track views come back
  // alone.
  ViewSelectionParams gate;
  gate.min_self_agreement = agreement;
  EXPECT_EQ(select(tracks, gate).admitted.size(), 4u);
  gate.min_self_agreement = std::nextafter(agreement, 2.0);
  const ViewSelection verbatim = select(tracks, gate);
  EXPECT_EQ(verbatim.admitted, tracks);
  // The gate holds back the candidates only: the track views still report the scores they had in
  // the ungated run.
  EXPECT_EQ(verbatim.scores, (std::vector<double>{base.scores[0], base.scores[1]}));
  EXPECT_EQ(verbatim.self_agreement, agreement);
}

TEST(SelectPatchViews, WithoutAReference) {
  // No track views: nothing at all.
  const ViewSelection none = select({});
  EXPECT_TRUE(none.admitted.empty() && none.scores.empty());
  // NaN compares unequal to itself, so isnan is needed where EXPECT_EQ would fail.
  EXPECT_TRUE(std::isnan(none.self_agreement));
  EXPECT_EQ(none.track_view_count, 0u);
  // One valid track view is too few: the track views verbatim with NaN scores.
  const std::vector<std::uint32_t> one{3, 3};
  // The repeat collapses first, so {3, 3} counts as a single track view.
  const ViewSelection v = select(one);
  EXPECT_EQ(v.admitted, (std::vector<std::uint32_t>{3}));
  ASSERT_EQ(v.scores.size(), 1u);
  EXPECT_TRUE(std::isnan(v.scores[0]) && std::isnan(v.self_agreement));
  EXPECT_EQ(v.track_view_count, 1u);
}

TEST(SelectPatchViews, KeypointsAndContracts) {
  const std::vector<std::uint32_t> tracks{0, 2, 0};
  const auto views = scene().views();
  // One slot for each entry of `tracks`, the repeated 0 included: the keypoints run parallel to
  // the list as passed, not to its distinct views.
  std::vector<std::optional<Keypoint>> keypoints(3);
  const auto px = views[2].camera.project_homogeneous(views[2].cam_from_world, scene().center(), 1.0);
  keypoints[1] = Keypoint{(*px)[0], (*px)[1]};  // view 0 has none: rendered at the patch itself
  const ViewSelection s = select(tracks, {}, std::span<const std::optional<Keypoint>>(keypoints));
  EXPECT_EQ(s.admitted, (std::vector<std::uint32_t>{0, 2, 5, 7}));
  const OrientedPatch patch = scene().patch(0.5);
  // Two keypoints against three track entries break the contract.
  expect_contract(
      [&] {
        (void)select_patch_views(patch, views, tracks,
                                 std::span<const std::optional<Keypoint>>(keypoints).first(2), {},
                                 Progress::none());
      },
      "track_keypoints must be parallel to track_views");
  // Eight cameras make 7 the last valid index, so 8 is the first one beyond.
  const std::vector<std::uint32_t> beyond{0, 8};
  expect_contract([&] { (void)select_patch_views(patch, views, beyond, std::nullopt, {}, Progress::none()); },
                  "view selection: a track view index lies beyond the views");
}

TEST(SelectPatchViews, ProgressAndCancellation) {
  const auto views = scene().views();
  const OrientedPatch patch = scene().patch(0.5);
  const std::vector<std::uint32_t> tracks{0, 2};
  std::mutex lock;
  std::vector<std::string> phases;
  std::vector<std::uint64_t> counts;
  std::atomic<bool> cancel{false};
  std::size_t stop_after = 0;  // counts; 0 never stops
  // The sink locks before it touches the vectors, so events may arrive from several threads.
  orvane_progress::CallbackSink sink([&](orvane_progress::Event e) {
    std::lock_guard g(lock);
    if (auto* p = std::get_if<orvane_progress::PhaseStart>(&e)) phases.emplace_back(p->name);
    if (auto* c = std::get_if<orvane_progress::Count>(&e)) {
      EXPECT_EQ(c->label, "view");
      // The total is all eight views, so the two track views are counted along with the
      // candidates.
      EXPECT_EQ(c->total, std::optional<std::uint64_t>(8));
      counts.push_back(c->done);
      if (stop_after != 0 && counts.size() == stop_after) cancel = true;
    }
  });
  const Progress progress = Progress::create(&sink, &cancel);
  ASSERT_TRUE(select_patch_views(patch, views, tracks, std::nullopt, {}, progress));
  EXPECT_EQ(phases, (std::vector<std::string>{"build reference", "score views"}));
  EXPECT_EQ(counts, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  // A stop asked for during the scoring, or before the call, gives Cancelled.
  for (std::size_t after : {1u, 4u}) {
    // The sink compares counts.size() with stop_after, so the list must be emptied and the flag
    // lowered before each run.
    counts.clear();
    cancel = false;
    stop_after = after;
    const auto stopped = select_patch_views(patch, views, tracks, std::nullopt, {}, progress);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), orvane_progress::Cancelled{});
    // The stop is seen before another view is counted: raised at the fourth count, it leaves
    // exactly four.
    EXPECT_EQ(counts.size(), after);
  }
  // The flag is still up from the last round, so this call starts out cancelled.
  EXPECT_FALSE(select_patch_views(patch, views, tracks, std::nullopt, {}, progress));
}

}  // namespace select_patch_views_test
}  // namespace orvane_core::patch::view_selection
