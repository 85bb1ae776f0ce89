/*
 * Runs evaluate, fit and set_stage on rendered views of a textured plane, where the right
 * keypoints and point can be computed by projection. six_views() holds one shared scene;
 * plane_track and plane_cluster build tracks from its geometry, with seeds exact or moved by a
 * known amount. The tests then compare the returned track and report with the projections, with a
 * second run on one thread, or with a run of fit_track under other kernels. The last test covers
 * refusals: a cache budget too small for the tiles and a stop flag already set.
 */
#include "orvane_core/bench/fit.hpp"

#include <atomic>
#include <cmath>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "orvane_core/bench/bench_test_support.hpp"
#include "orvane_core/bench/kernels.hpp"
#include "orvane_core/bench/stage.hpp"
#include "orvane_core/patch/synthetic_scene_test_support.hpp"

namespace orvane_core::bench {
namespace {

namespace rc = orvane_core::reconstruction;
using patch::test_scene::PlaneScene;
using patch::test_scene::PlaneSceneOptions;

// Six photographs of a textured plane; the bench's reconstruction has three images, and more views
// than images are accepted.
const PlaneScene& six_views() {
  // Built once, on the first call, and shared by the tests through a const reference. A test that
  // needs another geometry copies options() and builds its own scene.
  static const PlaneScene scene([] {
    PlaneSceneOptions o;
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

Vec2d project(const ProjectedImage& view, const Vec3& x) {
  const auto px = view.camera.project_homogeneous(view.cam_from_world, x, 1.0);
  EXPECT_TRUE(px.has_value());
  return {(*px)[0], (*px)[1]};
}

// A track at plane point (a, b), its ins sitting at the point's projections moved by `jitter` px.
EditableTrack plane_track(const std::vector<ProjectedImage>& views, double a, double b, double jitter) {
  const PlaneScene& scene = six_views();
  EditableTrack t;
  TrackStage ts;
  ts.position = scene.point(a, b);
  ts.frame = scene.patch(0.3, a, b);
  t.stage = ts;
  for (std::uint32_t i = 0; i < views.size(); ++i) {
    const Vec2d px = project(views[i], *ts.position);
    // Each view's keypoint moves by the same length in its own direction. With jitter 0.8, image 0
    // moves by (0.8, 0) and image 1 by about (0.21, 0.77). The stage's position and frame stay at
    // the true point.
    const double dx = jitter * std::cos(1.3 * i), dy = jitter * std::sin(1.3 * i);
    t.observations.push_back(testing::track_observation(
        i, {static_cast<float>(px[0] + dx), static_cast<float>(px[1] + dy)}, std::nullopt, Verdict::In));
  }
  return t;
}

// A cluster of seeds at the projections of plane point (a, b), each with the identity shape, all in.
EditableTrack plane_cluster(const std::vector<ProjectedImage>& views, double a, double b) {
  EditableTrack t;
  // No position or frame is set here, so an upgrade to a track has to find both from the seeds.
  t.stage = ClusterStage{};
  for (std::uint32_t i = 0; i < views.size(); ++i) {
    Observation o;
    o.image = i;
    o.verdict = Verdict::In;
    o.cluster = ClusterMeasurement::seed(project(views[i], six_views().point(a, b)), kIdentityShape);
    t.observations.push_back(o);
  }
  return t;
}

// A reading scores the observations where they stand: verdicts, keypoints and the stage come back
// equal to the input's.
TEST(BenchKernels, InViewsReadAboveNineTenthsAndTheInputStands) {
  const auto views = six_views().views();
  const rc::EditedReconstruction edited(testing::small_base());
  const EditableTrack t = plane_track(views, 0.0, 0.0, 0.0);
  const EditableTrack copy = t;
  const auto r = evaluate(t, edited, views, EvaluateOptions{}, orvane_progress::Progress::none());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->second.measured, 6u);
  for (const Observation& o : r->first.observations) {
    ASSERT_TRUE(o.track && o.track->zncc);
    EXPECT_GT(*o.track->zncc, 0.9) << "image " << o.image;
    EXPECT_EQ(o.verdict, Verdict::In);
  }
  EXPECT_EQ(t.observations, copy.observations);
  EXPECT_EQ(*r->first.track_stage(), *t.track_stage());
  for (std::size_t i = 0; i < t.observations.size(); ++i)
    EXPECT_EQ(r->first.observations[i].track->keypoint, t.observations[i].track->keypoint);

  // One thread reads the same bits.
  tbb::global_control single(tbb::global_control::max_allowed_parallelism, 1);
  // The cap lasts while `single` lives, so the first reading has to come before it to run with the
  // default number of threads.
  const auto again = evaluate(t, edited, views, EvaluateOptions{}, orvane_progress::Progress::none());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->first.observations, r->first.observations);
}

// The seeds lie 0.8 px off in differing directions; the fit must still find the true point, keep
// none at its seed and store a state that a separate reading reproduces.
TEST(BenchKernels, AFitRecoversANearPointAndALaterReadingAgrees) {
  const auto views = six_views().views();
  const rc::EditedReconstruction edited(testing::small_base());
  const PlaneScene& scene = six_views();
  const EditableTrack t = plane_track(views, 0.05, -0.02, 0.8);
  FitOptions options;
  options.sigma_px = 0.5;
  const auto r = fit(t, edited, views, options, orvane_progress::Progress::none());
  ASSERT_TRUE(r) << r.error().message();
  const auto& [fitted, report] = *r;
  const TrackStage& ts = *fitted.track_stage();
  ASSERT_TRUE(ts.position);
  EXPECT_FALSE(ts.at_infinity);
  EXPECT_EQ(report.placed, 6u);
  EXPECT_EQ(report.kept_at_seed, 0u);
  // On the plane, near the seeded point, and every fitted keypoint within a pixel of its projection.
  const Vec3 truth = scene.point(0.05, -0.02);
  const Vec3& p = *ts.position;
  // Two cells of the starting frame: 2 × 0.3 / 24 = 0.025 each, in scene units.
  EXPECT_LT(std::hypot(p[0] - truth[0], p[1] - truth[1], p[2] - truth[2]), 0.05);
  for (const Observation& o : fitted.observations) {
    const Vec2d at = project(views[o.image], p);
    const auto& kp = *o.track->keypoint;
    // The bar of 0.5 px is tighter than the 0.8 px by which the seeds were moved.
    EXPECT_LT(std::hypot(kp[0] - at[0], kp[1] - at[1]), 0.5) << "image " << o.image;
    EXPECT_GT(*o.track->zncc, 0.9);
  }
  ASSERT_TRUE(ts.frame);
  EXPECT_EQ(ts.frame->half_extent[0], ts.frame->half_extent[1]);
  ASSERT_TRUE(ts.bitmap);
  EXPECT_EQ(ts.bitmap->shape, (std::vector<std::size_t>{24, 24, 4}));

  // fit ends with a reading under these same evaluation settings; with others the text and the
  // scores below could differ from the report.
  const auto later = evaluate(fitted, edited, views, options.evaluation, orvane_progress::Progress::none());
  ASSERT_TRUE(later);
  EXPECT_EQ(later->second.to_string(), report.evaluate.to_string());
  EXPECT_EQ(later->first.observations, fitted.observations);

  // One thread fits the same bits.
  tbb::global_control single(tbb::global_control::max_allowed_parallelism, 1);
  const auto again = fit(t, edited, views, options, orvane_progress::Progress::none());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->first.observations, fitted.observations);
  EXPECT_EQ(*again->first.track_stage(), ts);
}

// The fit's rounds leave out the middle and grid readings and take them again only for a round whose
// observation stays at its seed: the result is that of rounds that always take them, bit for bit, and
// the walked readings are there.
TEST(BenchKernels, ObservationsKeptAtTheirSeedsRecordTheirRoundsReadings) {
  // fit is compared with fit_track run on kernels that leave fit_round_unscored empty, which makes
  // fit_track score every round in full. The other options are built from the same FitOptions, so
  // the two runs differ in how their rounds are scored.
  const auto views = six_views().views();
  const rc::EditedReconstruction edited(testing::small_base());
  FitOptions options;
  options.sigma_px = 0.5;
  const TrackFitOptions o = track_fit_options(options, edited);
  const LocalizeOptions closing = closing_localize_options(options, edited);
  FitKernels always;
  always.fit_round = congealing_fitter(options.localization, options.refinement);
  always.localize = congealing_localizer(closing);
  always.fuse = [&](const std::vector<Observation>& observations, std::span<const ProjectedImage> v,
                    const OrientedPatch& frame, std::span<const std::size_t> in) {
    return fuse_bitmap(observations, std::nullopt, v, frame, in, options);
  };
  // The bound is the distance a fit may walk from its seed. With seeds 0.8 px off, 6.0 lets every
  // fit through, 0.4 turns back some, and 0.0 turns back all seven, since the comparison is
  // strictly greater and each fit moves at least a little.
  for (double bound : {6.0, 0.4, 0.0}) {
    EditableTrack t = plane_track(views, 0.05, -0.02, 0.8);
    // An out in image 2 is read in a contested round of its own.
    const Vec2d px = project(views[2], six_views().point(0.1, 0.0));
    t.observations.push_back(testing::track_observation(
        2, {static_cast<float>(px[0]), static_cast<float>(px[1])}, std::nullopt, Verdict::Out));
    t.thresholds.max_shift_px = bound;
    const auto r = fit(t, edited, views, options, orvane_progress::Progress::none());
    ASSERT_TRUE(r) << r.error().message();
    const auto expected = fit_track(t, edited, views, *t.track_stage()->frame, o, always,
                                    orvane_progress::Progress::none());
    ASSERT_TRUE(expected) << expected.error().message();
    EXPECT_EQ(r->first.observations, expected->first.observations) << "bound " << bound;
    EXPECT_EQ(*r->first.track_stage(), *expected->first.track_stage()) << "bound " << bound;
    EXPECT_EQ(r->second.to_string(), expected->second.to_string());
    EXPECT_EQ(r->second.kept_at_seed, expected->second.kept_at_seed);
    if (bound == 6.0) {
      EXPECT_EQ(r->second.kept_at_seed, 0u);
    } else if (bound == 0.0) {
      EXPECT_EQ(r->second.kept_at_seed, t.observations.size());
    } else {
      EXPECT_GT(r->second.kept_at_seed, 0u);
      EXPECT_LT(r->second.kept_at_seed, t.observations.size());
    }
    // Wherever a walk is recorded, the middle and grid scores must be recorded with it. The
    // unscored rounds do not take them, so their presence shows that the round was repeated.
    for (const Observation& ob : r->first.observations)
      if (ob.track->walked_px) {
        ASSERT_TRUE(ob.track->walked_zncc_middle) << "image " << ob.image;
        EXPECT_TRUE(std::isfinite(*ob.track->walked_zncc_middle));
        ASSERT_TRUE(ob.track->walked_zncc_grid);
        EXPECT_TRUE(std::isfinite((*ob.track->walked_zncc_grid)[4]));
      }
  }
}

// Noiseless seeds, whose answer is known exactly: the fit holds no view fixed, so its keypoints end on
// the projections of the grid cell (of the track's 24 × 24 frame) that the seeds round to, whole cells
// kept and parts of a cell rounded away, to a few hundredths of a pixel; a lone stray view comes back.
TEST(BenchKernels, NoiselessSeedsFitTheCellTheyAgreeOn) {
  using namespace orvane_core_base::geometry::vec_ops;
  const auto views = six_views().views();
  const rc::EditedReconstruction edited(testing::small_base());
  const PlaneScene& scene = six_views();
  const OrientedPatch frame = scene.patch(0.3, 0.05, -0.02);
  // A cell is 0.025 scene units wide: the frame reaches 0.3 to each side of its centre and has 24
  // cells across.
  const double cell = 2.0 * 0.3 / 24.0;
  auto at = [&](std::array<double, 2> g) {
    // The second grid coordinate runs against v_axis, so the offset (1, -1) is 0.025 along u and
    // 0.025 along +v.
    return frame.center + (g[0] * cell) * frame.u_axis - (g[1] * cell) * frame.v_axis;
  };
  struct Case {
    const char* name;
    std::array<double, 2> seeds, stray, answer;  // grid offsets; `stray` is image 3's seed
  };
  // Seeds at (0.3, -0.2) round to cell (0, 0) and must end there, though all six agree; seeds at
  // (1, -1) stay a whole cell off. In the last case five views agree on (0, 0) and must pull image
  // 3 back from (2, -1).
  for (const Case& c : {Case{"at the truth", {0.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}},
                        Case{"a common part of a cell", {0.3, -0.2}, {0.3, -0.2}, {0.0, 0.0}},
                        Case{"a common whole-cell offset", {1.0, -1.0}, {1.0, -1.0}, {1.0, -1.0}},
                        Case{"one stray view", {0.0, 0.0}, {2.0, -1.0}, {0.0, 0.0}}}) {
    // Position and frame keep the true point and only the keypoints are replaced below, so the
    // cases differ in their seeds alone.
    EditableTrack t = plane_track(views, 0.05, -0.02, 0.0);
    for (Observation& o : t.observations) {
      const Vec2d px = project(views[o.image], at(o.image == 3 ? c.stray : c.seeds));
      o.track->keypoint = std::array<float, 2>{static_cast<float>(px[0]), static_cast<float>(px[1])};
    }
    FitOptions options;
    options.sigma_px = 0.5;
    const auto r = fit(t, edited, views, options, orvane_progress::Progress::none());
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    for (const Observation& o : r->first.observations) {
      const Vec2d expected = project(views[o.image], at(c.answer));
      const auto& kp = *o.track->keypoint;
      EXPECT_LT(std::hypot(kp[0] - expected[0], kp[1] - expected[1]), 0.03)
          << c.name << ", image " << o.image;
    }
  }
}

// With 0.01 degrees of tilt instead of 25 the views have almost no parallax, so the depth is
// unsettled and a bearing explains the rays nearly as well as a point.
TEST(BenchKernels, CamerasAlmostOnOneSightLineFitABearing) {
  PlaneSceneOptions o = six_views().options();
  o.tilt_deg = 0.01;
  const PlaneScene scene(o);
  const auto views = scene.views();
  const rc::EditedReconstruction edited(testing::small_base());
  // Built by hand because plane_track takes its point and frame from six_views(), not from this
  // scene.
  EditableTrack t;
  TrackStage ts;
  ts.position = scene.point(0.0, 0.0);
  ts.frame = scene.patch(0.3);
  t.stage = ts;
  for (std::uint32_t i = 0; i < views.size(); ++i) {
    const Vec2d px = project(views[i], *ts.position);
    t.observations.push_back(testing::track_observation(i, {static_cast<float>(px[0]), static_cast<float>(px[1])},
                                                        std::nullopt, Verdict::In));
  }
  FitOptions options;
  options.sigma_px = 0.5;
  const auto r = fit(t, edited, views, options, orvane_progress::Progress::none());
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->second.classification);
  EXPECT_EQ(reason_word(r->second.classification->reason), "bearing_cost_below_threshold");
  // The track started as a finite point, so the fit has to switch it; a frame at infinity carries
  // w = 0.
  EXPECT_TRUE(r->first.track_stage()->at_infinity);
  EXPECT_EQ(r->first.track_stage()->frame->w, 0.0);
}

// set_stage builds a starting frame for the track from the cluster, then fits it and reports that
// fit.
TEST(BenchKernels, AClusterUpgradesToATrackOnThePlane) {
  const auto views = six_views().views();
  const rc::EditedReconstruction edited(testing::small_base());
  FitOptions options;
  options.sigma_px = 0.5;
  const EditableTrack cluster = plane_cluster(views, 0.0, 0.0);
  const auto up = set_stage(cluster, edited, views, StageKind::Track, options, orvane_progress::Progress::none());
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_TRUE(up->second.changed);
  ASSERT_TRUE(up->second.fit);
  EXPECT_EQ(up->second.detail(), ": " + up->second.fit->to_string());
  const Vec3& p = *up->first.track_stage()->position;
  // The distance is taken from the origin, which stands for plane point (0, 0), where the cluster
  // was seeded.
  EXPECT_LT(std::hypot(p[0], p[1], p[2]), 0.05);
  for (const Observation& o : up->first.observations) EXPECT_FALSE(o.cluster);
}

TEST(BenchKernels, TheClusterReadingRefinesSeedsAndFitLeavesVerdicts) {
  const auto views = six_views().views();
  const rc::EditedReconstruction edited(testing::small_base());
  FitOptions options;
  options.sigma_px = 0.5;
  EditableTrack cluster = plane_cluster(views, 0.0, 0.0);
  // Move one seed a pixel right: the kernel pulls it back.
  cluster.observations[2].cluster->seed_position[0] += 1.0;
  const auto r = evaluate(cluster, edited, views, EvaluateOptions{}, orvane_progress::Progress::none());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->second.stage, StageKind::Cluster);
  ASSERT_TRUE(r->second.reference);
  EXPECT_GE(r->second.measured, 5u);
  const ClusterStage& cs = *r->first.cluster_stage();
  EXPECT_EQ(cs.reference, *r->second.reference);
  ASSERT_TRUE(cs.cut_template);
  EXPECT_EQ(cs.cut_template->resolution, 25u);
  EXPECT_EQ(cs.cut_template->samples.size(), 25u * 25u * cs.cut_template->channels);
  const ClusterMeasurement& moved = *r->first.observations[2].cluster;
  ASSERT_TRUE(moved.status);
  // The position is optional even where a status is given, so it is checked only when present.
  if (moved.position) {
    // seed_position in the result is still the moved seed; taking 1.0 off gives back the true
    // projection's x, which the found position must meet within half a pixel.
    EXPECT_LT(std::abs(moved.seed_position[0] - 1.0 - (*moved.position)[0]), 0.5);
  }
  EXPECT_TRUE(moved.self_similarity.radius.has_value());

  const auto fitted = fit(cluster, edited, views, options, orvane_progress::Progress::none());
  ASSERT_TRUE(fitted);
  // At the cluster stage fit places nothing beyond what the reading measures, so the counts match
  // and the report prints the reading alone.
  EXPECT_EQ(fitted->second.placed, r->second.measured);
  EXPECT_EQ(fitted->second.to_string(), fitted->second.evaluate.to_string());
  for (std::size_t i = 0; i < cluster.observations.size(); ++i)
    EXPECT_EQ(fitted->first.observations[i].verdict, cluster.observations[i].verdict);
}

TEST(BenchKernels, TheBudgetSentenceCountsTheRoundsTilesAndACancelledFitStops) {
  PlaneSceneOptions grey_options = six_views().options();
  grey_options.channels = 1;
  const PlaneScene grey(grey_options);
  const rc::EditedReconstruction edited(testing::small_base());
  EvaluateOptions tight;
  // Far below two tiles of either scene, so both are refused and the text shows the computed size.
  tight.max_cache_bytes = 1000;
  // Two views of a 48-pixel tile (R 24 and a 6 px search either side, the bar's 5 px past the furthest
  // seed's sub-pixel offset): 294 KB in colour, 237 KB in grey.
  for (const auto& [scene, size] : {std::pair{&six_views(), "294 KB"}, std::pair{&grey, "237 KB"}}) {
    const auto views = scene->views();
    // The grey scene differs only in its channel count, so the point and frame that plane_track
    // takes from six_views() fit it too.
    EditableTrack t = plane_track(views, 0.0, 0.0, 0.0);
    t.observations.resize(2);
    t.thresholds.max_shift_px = 5.0;
    const auto r = evaluate(t, edited, views, tight, orvane_progress::Progress::none());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), fmt::format("this round's tiles would take {} and the budget is 1000 bytes; narrow "
                                               "the search or turn out the observations furthest from the projection",
                                               size));
    FitOptions fit_options;
    fit_options.sigma_px = 0.5;
    fit_options.evaluation = tight;
    EXPECT_EQ(fit(t, edited, views, fit_options, orvane_progress::Progress::none()).error().kind,
              FitError::Kind::OverBudget);
  }
  const auto views = six_views().views();
  // The flag is set before either call, so both stop at a check for cancellation whatever their
  // speed; it is passed by address and has to outlive the Progress.
  const std::atomic<bool> stop{true};
  FitOptions options;
  options.sigma_px = 0.5;
  const auto stopped =
      fit(plane_track(views, 0.0, 0.0, 0.5), edited, views, options, orvane_progress::Progress::create(nullptr, &stop));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "the fit was cancelled");
  EXPECT_EQ(evaluate(plane_track(views, 0.0, 0.0, 0.0), edited, views, EvaluateOptions{},
                     orvane_progress::Progress::create(nullptr, &stop))
                .error()
                .message(),
            "the reading was cancelled");
}

}  // namespace
}  // namespace orvane_core::bench
