/*
 * Runs evaluate_track_stage from end to end with a fake localiser in place of the real one. framed
 * builds a track with a patch at the origin, and FakeLocalizer records the images and search width
 * of each call while returning predictable keypoints and scores. The tests use those records to
 * check which rounds were run, and the scores to tell which round a reading came from. The
 * refusals are checked by breaking one precondition at a time.
 */
#include "orvane_core/bench/evaluate.hpp"

#include <atomic>
#include <cmath>

#include <gtest/gtest.h>

#include "orvane_core/bench/bench_test_support.hpp"

namespace orvane_core::bench {
namespace {

namespace rc = orvane_core::reconstruction;
using testing::track_observation;

// The patch sits at the origin with its normal along +z, and the position agrees with it. The
// observations keep their order, so the tests can address them by index.
EditableTrack framed(std::vector<Observation> observations) {
  EditableTrack t;
  TrackStage ts;
  ts.position = Vec3{0, 0, 0};
  ts.frame = OrientedPatch::from_center_normal({0, 0, 0}, {0, 0, 1}, {0, 1, 0}, {0.1, 0.1});
  t.stage = ts;
  t.observations = std::move(observations);
  return t;
}

// Finds each member half a pixel right of its seed; round k scores 0.8 + k / 100.
struct FakeLocalizer {
  std::vector<std::vector<std::uint32_t>> rounds;
  std::vector<double> searches;
  RoundLocalizer fn() {
    // The function captures this, so the fake has to outlive it, and copies of the function share
    // the same records.
    return [this](const OrientedPatch&, std::span<const ProjectedImage>, std::span<const RoundMember> members,
                  double search, std::uint32_t, const orvane_progress::Progress&)
               -> std::expected<std::vector<LocalizedView>, EvaluateError> {
      std::vector<std::uint32_t> images;
      std::vector<LocalizedView> out;
      // The round number is read before this round is recorded, so the first call scores 0.80 and
      // the second 0.81.
      const double z = 0.8 + static_cast<double>(rounds.size()) / 100.0;
      for (const RoundMember& m : members) {
        images.push_back(m.image);
        // The seed is dereferenced unchecked, so the fake works only for observations that have a
        // site.
        out.push_back({m.image, {(*m.seed)[0] + 0.5, (*m.seed)[1]}, z, z, {}});
      }
      rounds.push_back(images);
      searches.push_back(search);
      return out;
    };
  }
};

TEST(Evaluate, RoundsReadingsAndRepaint) {
  const testing::SmallViews v;
  const rc::EditedReconstruction edited(v.base);
  const EditableTrack t = framed({track_observation(0, {320, 240}, std::nullopt, Verdict::In, true),
                                  track_observation(1, {220, 240}, std::nullopt, Verdict::In),
                                  track_observation(0, {322, 240}),  // contested with observation 0
                                  track_observation(2, {320, 340}, std::nullopt, Verdict::In)});
  FakeLocalizer loc;
  const auto r = evaluate_track_stage(t, edited, v.views, TrackReadingOptions{}, loc.fn(), orvane_progress::Progress::none());
  ASSERT_TRUE(r) << r.error().message();
  const auto& [read, report] = *r;
  // One call for the first round and one for the contested observation 2.
  ASSERT_EQ(loc.rounds.size(), 2u);
  EXPECT_EQ(loc.rounds[0], (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(loc.rounds[1], (std::vector<std::uint32_t>{1, 2, 0}));  // the other images' ins, then the contested
  EXPECT_EQ(read.observations[0].track->zncc, 0.8);  // the first reading wins
  EXPECT_EQ(read.observations[1].track->zncc, 0.8);
  // 0.81 shows that this reading comes from the second round, the only one that observation 2 took
  // part in.
  EXPECT_EQ(read.observations[2].track->zncc, 0.81);
  EXPECT_NEAR(*read.observations[0].track->seed_shift_px, 0.6, 1e-9);  // 0.5 px is 0.6 grid px
  EXPECT_EQ(report.measured, 4u);
  EXPECT_EQ(report.to_string(), "measured 4 of 4 observations at (0.0000, 0.0000, 0.0000)");
  // The localiser reported keypoints half a pixel to the right, yet the stored ones must stay
  // where they were.
  for (std::size_t i = 0; i < t.observations.size(); ++i)
    EXPECT_EQ(read.observations[i].track->keypoint, t.observations[i].track->keypoint);
  // Position, frame and the other stage data come through a reading unchanged.
  EXPECT_EQ(*read.track_stage(), *t.track_stage());
  // The contested observation scores best but loses image 0 to the pinned in that holds it.
  EXPECT_EQ(read.observations[2].verdict, Verdict::Out);
  // The site (220, 240) is exactly where the patch centre projects in image 1.
  EXPECT_NEAR(*read.observations[1].track->projection_offset_px, 0.0, 1e-9);

  // Read again: the same numbers.
  FakeLocalizer again;
  const auto r2 = evaluate_track_stage(read, edited, v.views, TrackReadingOptions{}, again.fn(),
                                       orvane_progress::Progress::none());
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->first.observations, read.observations);
}

TEST(Evaluate, LoneAndUnreadableObservations) {
  const testing::SmallViews v;
  const rc::EditedReconstruction edited(v.base);
  const EditableTrack t = framed({track_observation(0, {320, 240}, std::nullopt, Verdict::In),
                                  track_observation(1, {900, 240}, std::nullopt, Verdict::In)});
  FakeLocalizer loc;
  const auto r = evaluate_track_stage(t, edited, v.views, TrackReadingOptions{}, loc.fn(), orvane_progress::Progress::none());
  ASSERT_TRUE(r);
  // x = 900 lies outside the photograph, which leaves a round of one, and such a round never
  // reaches the localiser.
  EXPECT_TRUE(loc.rounds.empty());
  EXPECT_EQ(unmeasured_message(*r->first.observations[0].track->reason), "nothing to correlate against");
  EXPECT_EQ(unmeasured_message(*r->first.observations[1].track->reason), "it sits off the photograph");
  // Missing readings do not make the evaluation fail; both observations are merely counted as
  // unmeasured.
  EXPECT_EQ(r->second.unmeasured, 2u);
}

TEST(Evaluate, Refusals) {
  const testing::SmallViews v;
  const rc::EditedReconstruction edited(v.base);
  FakeLocalizer loc;
  // The third observation shares image 0 with the first, which gives the plan a contested round;
  // the cancellation check at the end depends on it.
  const EditableTrack t = framed({track_observation(0, {320, 240}, std::nullopt, Verdict::In),
                                  track_observation(1, {220, 240}, std::nullopt, Verdict::In),
                                  track_observation(0, {322, 240})});
  const auto none = orvane_progress::Progress::none();
  // Only two of the three views are passed, so the count check refuses before any observation is
  // looked at.
  EXPECT_EQ(evaluate_track_stage(t, edited, std::span(v.views).first(2), {}, loc.fn(), none).error().message(),
            "2 decoded views were supplied and the reconstruction has 3 images");
  EditableTrack unframed = t;
  unframed.track_stage()->frame.reset();
  EXPECT_EQ(evaluate_track_stage(unframed, edited, v.views, {}, loc.fn(), none).error().kind,
            EvaluateError::Kind::NoPatchFrame);
  EditableTrack stray = t;
  // Image 5 is out of range for three views, and the refusal names the image, not the observation.
  stray.observations[2].image = 5;
  EXPECT_EQ(evaluate_track_stage(stray, edited, v.views, {}, loc.fn(), none).error().message(),
            "image 5 has no decoded view with a pose in this evaluation");
  TrackReadingOptions tight;
  // Ten bytes are fewer than the tiles of the first round need, so the localiser is not called.
  tight.max_cache_bytes = 10;
  EXPECT_EQ(evaluate_track_stage(t, edited, v.views, tight, loc.fn(), none).error().kind, EvaluateError::Kind::OverBudget);
  // The fake ignores the progress it is given, so the first round completes and the stop flag is
  // noticed before the contested round. Without a contested observation this call would succeed.
  std::atomic<bool> stop{true};
  EXPECT_EQ(evaluate_track_stage(t, edited, v.views, {}, loc.fn(), orvane_progress::Progress::create(nullptr, &stop))
                .error()
                .message(),
            "the reading was cancelled");
}

}  // namespace
}  // namespace orvane_core::bench
