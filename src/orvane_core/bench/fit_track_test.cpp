/*
 * Checks fit_track without photographs: fake kernels answer every round with the projection of a
 * chosen point, so the geometry after the rounds can be compared with a known truth. seeded()
 * builds a track at another place, near or at infinity, with one contested observation. The tests
 * pass it with the kernels to fit_track, then check the placement, the count of rounds, a later
 * reading and two refusals.
 */
#include "orvane_core/bench/fit_track.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "orvane_core/bench/bench_test_support.hpp"

namespace orvane_core::bench {
namespace {

namespace rc = orvane_core::reconstruction;
using testing::track_observation;

// Kernels that find the given homogeneous point in every view and score everything 0.9.
struct FakeKernels {
  const testing::SmallViews& v;
  Vec3 truth;
  double w;
  // Counts calls over the object's life. The round fitter from kernels() holds `this`, so the
  // object must outlive it.
  std::size_t fit_rounds = 0;
  // fit_round_unscored stays empty, so fit_track uses fit_round throughout and repeats no round;
  // one call is one round.
  FitKernels kernels() {
    FitKernels k;
    k.fit_round = [this](const OrientedPatch&, std::span<const ProjectedImage> views, std::span<const RoundMember> members,
                         const orvane_progress::Progress&)
        -> std::expected<std::vector<std::pair<std::uint32_t, Fit>>, FitError> {
      ++fit_rounds;
      std::vector<std::pair<std::uint32_t, Fit>> out;
      for (const RoundMember& m : members) {
        // The seeds are ignored; truth and w must project into every view used, with w = 1 for a
        // point and 0 for a direction.
        const auto px = views[m.image].camera.project_homogeneous(views[m.image].cam_from_world, truth, w);
        // The first score drops with each call, 0.89 then 0.88, which tells the rounds' fits
        // apart.
        out.push_back({m.image, Fit{{(*px)[0], (*px)[1]}, 0.9 - 0.01 * double(fit_rounds), 0.9, std::nullopt}});
      }
      return out;
    };
    k.fuse = [](const std::vector<Observation>&, std::span<const ProjectedImage>, const OrientedPatch&,
                std::span<const std::size_t>) { return std::optional<FusedBitmap>(); };
    k.localize = [](const OrientedPatch&, std::span<const ProjectedImage>, std::span<const RoundMember> members, double,
                    std::uint32_t, const orvane_progress::Progress&)
        -> std::expected<std::vector<LocalizedView>, EvaluateError> {
      std::vector<LocalizedView> out;
      // Finding each member exactly at its seed makes the closing reading see no shift.
      for (const RoundMember& m : members) out.push_back({m.image, *m.seed, 0.9, 0.9, {}});
      return out;
    };
    return k;
  }
};

EditableTrack seeded(const testing::SmallViews& v, bool far = false) {
  EditableTrack t;
  TrackStage ts;
  ts.position = far ? Vec3{0, 0, -1} : Vec3{0, 0, 0};
  ts.at_infinity = far;
  ts.frame = far ? OrientedPatch::from_infinity_direction({0, 0, -1}, {0, 1, 0}, {0.02, 0.02})
                 : OrientedPatch::from_center_normal({0, 0, 0}, {0, 0, 1}, {0, 1, 0}, {0.1, 0.1});
  t.stage = ts;
  for (const Sighting& s : v.sightings_of(*ts.position, far ? 0.0 : 1.0))
    t.observations.push_back(
        track_observation(s.image, {float(s.pixel[0]), float(s.pixel[1])}, std::nullopt, Verdict::In, true));
  t.observations.push_back(track_observation(0, {322, 241}));  // contested in image 0
  return t;
}

TEST(FitTrack, RecoversANearPointAndAgreesWithALaterReading) {
  const testing::SmallViews v;
  const rc::EditedReconstruction edited(v.base);
  const EditableTrack t = seeded(v);
  // The truth lies off the seeded origin, so the right position can only come from the rounds'
  // keypoints.
  FakeKernels fake{v, {0.02, 0.01, 0.0}, 1.0};
  TrackFitOptions options;
  options.sigma_px = 0.5;
  const auto r = fit_track(t, edited, v.views, *t.track_stage()->frame, options, fake.kernels(),
                           orvane_progress::Progress::none());
  ASSERT_TRUE(r) << r.error().message();
  const auto& [fitted, report] = *r;
  // One first round and one for the contested observation in image 0.
  EXPECT_EQ(fake.fit_rounds, 2u);
  ASSERT_TRUE(report.classification);
  EXPECT_EQ(reason_word(report.classification->reason), "score_cleared");
  const Vec3& p = *fitted.track_stage()->position;
  // Keypoints are stored as floats, so the point comes back close and not exact.
  EXPECT_NEAR(p[0], 0.02, 1e-5);
  EXPECT_NEAR(p[1], 0.01, 1e-5);
  EXPECT_NEAR(p[2], 0.0, 1e-5);
  EXPECT_EQ(report.placed, 4u);
  EXPECT_EQ(report.kept_at_seed, 0u);
  EXPECT_EQ(fitted.track_stage()->frame->half_extent[0], fitted.track_stage()->frame->half_extent[1]);
  // rfind at position 0 tests for a prefix; the third coordinate is left out, since a value near
  // zero may print with either sign.
  EXPECT_EQ(report.to_string().rfind("placed 4, finite at (0.0200, 0.0100, ", 0), 0u) << report.to_string();
  // Ins of the other images keep their first-round fits through the contested round.
  const auto again = evaluate_track_stage(fitted, edited, v.views, options.reading, fake.kernels().localize,
                                          orvane_progress::Progress::none());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->first.observations, fitted.observations);
  EXPECT_EQ(again->second.to_string(), report.evaluate.to_string());
}

TEST(FitTrack, AFarSceneIsABearingAndRefusals) {
  const testing::SmallViews v;
  const rc::EditedReconstruction edited(v.base);
  const EditableTrack t = seeded(v, true);
  FakeKernels fake{v, {0.001, 0.0, -1.0}, 0.0};
  TrackFitOptions options;
  options.sigma_px = 0.5;
  const auto r = fit_track(t, edited, v.views, *t.track_stage()->frame, options, fake.kernels(),
                           orvane_progress::Progress::none());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(reason_word(r->second.classification->reason), "bearing_cost_below_threshold");
  EXPECT_TRUE(r->first.track_stage()->at_infinity);
  EXPECT_EQ(r->first.track_stage()->frame->w, 0.0);

  // Zero is a given noise level, unlike an empty option, and is refused only after the rounds have
  // run.
  options.sigma_px = 0.0;
  EXPECT_EQ(fit_track(t, edited, v.views, *t.track_stage()->frame, options, fake.kernels(),
                      orvane_progress::Progress::none())
                .error()
                .message(),
            "the track cannot be classified as a point or a bearing: a noise level of 0 px weights no ray");
  EditableTrack stray = t;
  // sigma_px is still 0 here, but the check of images comes first and decides the error.
  stray.observations[3].image = 9;
  EXPECT_EQ(fit_track(stray, edited, v.views, *t.track_stage()->frame, options, fake.kernels(),
                      orvane_progress::Progress::none())
                .error()
                .message(),
            "image 9 has no decoded view with a pose in this fit");
}

}  // namespace
}  // namespace orvane_core::bench
