/*
 * Checks how bench jobs are started, refused and logged through the app state, along with starting
 * clusters, the default search radius, image stems and the gathering of a track's photographs. The
 * typical test puts points on a bench, calls a start function and compares the returned sentence
 * with the failed row that carries the same words, then makes sure that no task started or no
 * version was pushed. Where work has to be seen running, the task is held by a gate or checked
 * before it lands.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "orvane_core/bench/normal.hpp"
#include "orvane_core/bench/steps.hpp"
#include "vyo_explorer/background/test_model.hpp"
#include "vyo_explorer/state/app_state.hpp"
#include "vyo_explorer/state/edit_test_scenes.hpp"
#include "vyo_explorer/state/edits.hpp"
#include "vyo_explorer/state/job_test_support.hpp"

namespace vyo_explorer::state {
namespace {

namespace bg = background;
namespace cb = orvane_core::bench;
namespace fs = std::filesystem;
using ::vyo_explorer::bench::NormalStep;
namespace ns = ::vyo_explorer::bench::normal_step;
using testing::four_cameras;
using testing::Rows;
using testing::step_text;
using testing::Viewer;

// A four_cameras node called "four" with points put on its bench; nothing focused afterwards.
struct JobScene {
  Viewer m;
  ReconId id;
  // In the order of the points given, so labels[0] belongs to the first one.
  std::vector<std::string> labels;
  explicit JobScene(std::initializer_list<std::uint32_t> points, orvane_core::reconstruction::ZuvoReconstruction r = four_cameras()) {
    id = m.app.append_node(SceneNode::from_path("/data/four.zuvo", std::move(r)));
    for (const std::uint32_t p : points) labels.push_back(*m.app.put_point_on_bench(id, p));
    // Each put focuses its item, so the focus is cleared before the rows are drained; a focus
    // found later was set by the call under test.
    m.app.set_focused_item(std::nullopt);
    m.rows();
  }
  // Counted before and after a call to show whether it pushed a version.
  std::size_t versions() { return m.node(id).history.versions.size(); }
  const cb::Bench& bench() { return *m.node(id).history.current_version().bench; }
};

// Asking for the stage a track already has is answered with a plain row before the busy check, so
// the answer is the same with and without a running job.
TEST(BenchJobStarts, TheStageATrackHasIsANoEffectRowEvenWhileBusy) {
  JobScene s({3});
  const std::string& t = s.labels[0];
  const std::size_t before = s.versions();
  const std::string row = "bench: Set " + t + " to the track stage: no effect, it is at that stage already";
  EXPECT_EQ(s.m.app.start_bench_stage_at(s.id, t, cb::StageKind::Track, std::nullopt), std::nullopt);
  EXPECT_FALSE(s.m.app.background_task) << "nothing started";
  EXPECT_EQ(s.m.rows(), Rows{row});
  auto gate = testing::hold_busy(s.m, s.id);
  // The sigma differs from the first call, but with the stage unchanged it is not used and the row
  // is the same.
  EXPECT_EQ(s.m.app.start_bench_stage_at(s.id, t, cb::StageKind::Track, 2.0), std::nullopt);
  EXPECT_EQ(s.m.rows(), Rows{row});
  // The other stage meets the busy sentence.
  EXPECT_EQ(s.m.app.start_bench_stage_at(s.id, t, cb::StageKind::Cluster, std::nullopt),
            "four is busy: Bundle adjust is still running.");
  EXPECT_EQ(s.m.rows(), Rows{"failed bench: four is busy: Bundle adjust is still running."});
  gate->store(true);
  s.m.land();
  // Neither the no-effect rows, the refusal nor the landed job added a version.
  EXPECT_EQ(s.versions(), before);
}

TEST(BenchJobStarts, ASecondFitMeetsTheBusySentenceAndTheFirstLandsItsFailure) {
  {
    // The points of this scene have no patch frames, which the fit requires, so the refusal comes
    // from the preconditions. The inner block keeps its viewer apart from the one used below.
    JobScene bare({3});
    const auto refused = bare.m.app.start_bench_fit_at(bare.id, bare.labels[0], std::nullopt);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->rfind("Cannot fit " + bare.labels[0] + ": the track carries no patch frame", 0), 0u) << *refused;
    EXPECT_EQ(bare.m.rows(), Rows{"failed bench: " + *refused});
  }
  auto r = four_cameras();
  // Gives the points frames, so the fit passes its preconditions and really starts.
  testing::add_patch_frames(r);
  JobScene s({3, 4}, std::move(r));
  ASSERT_EQ(s.m.app.start_bench_fit_at(s.id, s.labels[0], std::nullopt), std::nullopt);
  ASSERT_TRUE(s.m.app.background_task);
  EXPECT_EQ(s.m.app.background_task->operation.name, "Fit track");
  const std::string busy = "four is busy: Fit track is still running.";
  // Labels[1] is not the item being fitted: the fit keeps the whole node busy, so other items have
  // to wait as well.
  EXPECT_EQ(s.m.app.start_bench_fit_at(s.id, s.labels[1], std::nullopt), busy);
  EXPECT_EQ(s.m.app.start_bench_normal(s.id, s.labels[1], ns::Photometric{}), busy);
  // One failed row for each call; refused starts are not queued for later.
  EXPECT_EQ(s.m.rows(), (Rows{"failed bench: " + busy, "failed bench: " + busy}));
  const std::size_t before = s.versions();
  s.m.land();
  // No photograph of this scene can be read: the job fails with its own prefix and pushes nothing.
  const auto& last = s.m.last_row();
  // Starting succeeded, so this failure shows up only as a row when the job lands, worded like a
  // refusal to start.
  EXPECT_TRUE(last.failed);
  EXPECT_EQ(last.text.rfind("Cannot fit " + s.labels[0] + ": ", 0), 0u) << last.text;
  EXPECT_EQ(s.versions(), before);
}

// A table of start calls and the exact sentence each must give. All of them fail before a task
// exists, and each writes exactly one failed row.
TEST(BenchJobStarts, SharedRefusalsComeFirstAndAreFailedRows) {
  JobScene s({3});
  Viewer& m = s.m;
  struct Case {
    // Callables, so that each start runs inside the loop, where its row and the absence of a task
    // can be checked on their own.
    std::function<std::optional<std::string>()> start;
    std::string sentence;
  };
  const std::string gone = "That reconstruction is no longer loaded.";
  const std::string nothing = "Nothing on the bench is called nope.";
  // Taken from the function that words it, so the test follows any change in the sentence.
  const std::string view_only = *view_only_sentence(m.node(m.a));
  // The label "t" is on none of these benches, yet the missing and view-only nodes answer with
  // their own sentence: the node is judged before the label.
  const std::vector<Case> cases{
      {[&] { return m.app.start_bench_fit_at(s.id, "nope", std::nullopt); }, nothing},
      {[&] { return m.app.start_bench_normal(s.id, "nope", ns::GridPlane{3, 0.0}); }, nothing},
      {[&] { return m.app.start_bench_stage_at(s.id, "nope", cb::StageKind::Cluster, std::nullopt); }, nothing},
      {[&] { return m.app.start_bench_fit_at(ReconId{987654}, "t", std::nullopt); }, gone},
      {[&] { return m.app.start_bench_stage_at(ReconId{987654}, "t", cb::StageKind::Track, std::nullopt); }, gone},
      // The demo nodes keep their patches in .sift files.
      {[&] { return m.app.start_bench_fit_at(m.a, "t", std::nullopt); }, view_only},
      {[&] { return m.app.start_bench_stage_at(m.a, "t", cb::StageKind::Track, std::nullopt); }, view_only},
      {[&] { return m.app.start_bench_normal(m.a, "t", ns::Photometric{}); }, view_only},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sentence);
    EXPECT_EQ(c.start(), c.sentence);
    EXPECT_EQ(m.rows(), Rows{"failed bench: " + c.sentence});
    EXPECT_FALSE(m.app.background_task);
  }
}

// Each method has its own wire name, verb, operation name and version label. Overlap is given in
// percent, and a grid's piece count is per axis, so 3 reads as "3x3".
TEST(BenchJobStarts, NormalStepsNameTheirMethodAndCheckTheirPieces) {
  struct Case {
    NormalStep step;
    std::string_view wire, verb, operation, label;
  };
  const std::vector<Case> cases{
      {ns::Photometric{}, "photometric", "fit the normal of", "Fit normal", "Fitted the normal of t1"},
      {ns::FiniteDifference{2, 0.0}, "finite_difference", "take the finite-difference normal of",
       "Finite difference normal", "Finite-difference normal of t1 (2 pieces along each axis, 0% overlap)"},
      {ns::GridPlane{3, 25.0}, "grid_plane", "take the grid-plane normal of", "Grid plane normal",
       "Grid-plane normal of t1 (3x3 pieces, 25% overlap)"},
      {ns::GridPlane{8, 50.0}, "grid_plane", "take the grid-plane normal of", "Grid plane normal",
       "Grid-plane normal of t1 (8x8 pieces, 50% overlap)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.step.wire_name(), c.wire);
    EXPECT_EQ(c.step.verb_phrase(), c.verb);
    EXPECT_EQ(c.step.operation().name, c.operation);
    EXPECT_EQ(c.step.version_label("t1"), c.label);
    // An empty result means that the settings are accepted. The last case, 8 pieces, is the
    // largest count allowed.
    EXPECT_FALSE(c.step.check());
  }
  // The core's own bounds: 2 to 8 pieces, an overlap below 0.9 of a piece.
  for (const NormalStep& bad : {NormalStep(ns::FiniteDifference{1, 0.0}), NormalStep(ns::GridPlane{9, 0.0}),
                                NormalStep(ns::FiniteDifference{3, 95.0}), NormalStep(ns::GridPlane{3, -5.0})}) {
    // Each step breaks one bound: 1 piece is too few, 9 are too many, 95% overlap is past the
    // limit of 90%, and -5% is negative.
    const auto refused = bad.check();
    ASSERT_TRUE(refused);
    // Bad settings must not be reported as a cancelled run, since nothing was running.
    EXPECT_NE(refused->kind, cb::normal::NormalError::Kind::Cancelled);
  }
}

TEST(BenchJobStarts, ABadPieceCountIsRefusedBeforeAnythingRuns) {
  // Patch frames are added so that the track itself passes and the piece count is what gets
  // refused.
  auto r = four_cameras();
  testing::add_patch_frames(r);
  JobScene s({3}, std::move(r));
  const NormalStep step = ns::GridPlane{1, 0.0};
  const auto refused = s.m.app.start_bench_normal(s.id, s.labels[0], step);
  ASSERT_TRUE(refused);
  // The verb phrase of the step is built into the sentence, followed by the step's own message.
  EXPECT_EQ(*refused, "Cannot take the grid-plane normal of " + s.labels[0] + ": " + step.check()->message());
  EXPECT_EQ(s.m.rows(), Rows{"failed bench: " + *refused});
  EXPECT_FALSE(s.m.app.background_task);
}

// Follows r = sqrt(area * 50 / (keypoints * pi)). With 50 keypoints in 640 x 480 that is
// sqrt(307200 / pi), about 312.7. A single keypoint gives about 2211, more than the image is wide:
// the result is not capped.
TEST(BenchJobStarts, DefaultSearchRadiusHoldsFiftyKeypoints) {
  Viewer m;
  const ReconId id = m.app.append_node(SceneNode::from_path("/data/four.zuvo", four_cameras()));
  struct Case {
    ReconId recon;
    std::uint32_t image;
    std::size_t keypoints;
    float radius;
  };
  // The cameras are 640 x 480.
  const std::vector<Case> cases{
      {id, 0, 50, 312.7055969238281f}, {id, 3, 1000, 69.92310333251953f}, {id, 1, 1, 2211.16259765625f},
      {id, 0, 0, 0.0f},                {id, 4, 50, 128.0f},              {ReconId{987654}, 0, 50, 128.0f},
      {ReconId{987654}, 0, 0, 128.0f},
  };
  // The cases without a usable image give 128, even with no keypoints; zero keypoints give 0 only
  // when the image is known.
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("image {}, {} keypoints", c.image, c.keypoints));
    EXPECT_EQ(AppState::default_search_radius_px(m.app.nodes, c.recon, c.image, c.keypoints), c.radius);
  }
  // An image whose camera index is past the camera table.
  auto broken = four_cameras();
  // Image 2 itself exists, so this reaches the camera check and not the image check.
  broken.image_table.images[2].camera_index = 99;
  const ReconId other = m.app.append_node(SceneNode::from_path("/data/broken.zuvo", std::move(broken)));
  EXPECT_EQ(AppState::default_search_radius_px(m.app.nodes, other, 2, 50), 128.0f);
}

// Covers either slash, both mixed in one name, only the last extension being dropped, and a dot in
// a folder name that must not count.
TEST(BenchJobStarts, ImageStems) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"a/b/frame_13.jpg", "frame_13"}, {"a\\b\\c", "c"}, {"shots/day1\\cam_b.jpg", "cam_b"},
      {"x.tar.gz", "x.tar"},            {"plain", "plain"}, {"dir.d/file", "file"},
  };
  for (const auto& [name, stem] : cases) EXPECT_EQ(bench_jobs::image_stem(name), stem) << name;
}

// Starting a cluster pushes exactly one version, logs one row and focuses the new item. Without a
// label of its own it is named after the image and the pixel.
TEST(BenchJobStarts, AClusterIsOneStepNamedFromTheImageAndFocused) {
  JobScene s({});
  const std::size_t before = s.versions();
  // No point carries a patch frame, so no projected radius is known: 8 px.
  auto started = s.m.app.start_bench_cluster(s.id, 2, seed::Pixel{{100.0, 50.0}, std::nullopt}, std::nullopt);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->label, "cam_c@100,50");
  // Neither the seed nor the node supplies a radius, so the shape is built from the last fallback.
  EXPECT_EQ(started->seeded.shape, cb::ClusterSeed::shape_from_radius_px(8.0));
  EXPECT_EQ(s.versions(), before + 1);
  EXPECT_EQ(s.m.rows(), Rows{"bench: Started cam_c@100,50 on the bench " + step_text(s.m.node(s.id))});
  ASSERT_TRUE(s.m.app.focused_item);
  // The id handed back is the one in focus, so a caller can follow the item even after a rename.
  EXPECT_EQ(s.m.app.focused_item->item, started->item);
  EXPECT_EQ(s.m.app.focused_item_label(s.id), "cam_c@100,50");
  const auto track = s.bench().track("cam_c@100,50");
  ASSERT_TRUE(track);
  EXPECT_EQ(track->stage_kind(), cb::StageKind::Cluster);
  ASSERT_EQ(track->observations.size(), 1u);
  // The new cluster has a single observation, in the image where it was started.
  EXPECT_EQ(track->observations[0].image, 2u);

  // Clamped into the photograph, with a label of its own and a radius given.
  auto named = s.m.app.start_bench_cluster(s.id, 1, seed::Pixel{{-20.0, 10.0}, 12.0}, "mine");
  // Only x lies outside the photograph. The row gives the asked and the used position, while the
  // item keeps the label it was given.
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(named->label, "mine");
  // The radius that came with the pixel is used in place of the fallback.
  EXPECT_EQ(named->seeded.shape, cb::ClusterSeed::shape_from_radius_px(12.0));
  EXPECT_EQ(s.m.rows(), Rows{"bench: Started mine on the bench, clamped to the photograph from (-20.0, 10.0) to (" +
                             fmt::format("{:.1f}, {:.1f})", named->seeded.pixel[0], named->seeded.pixel[1]) + " " +
                             step_text(s.m.node(s.id))});

  // Refusals, each a failed row and no version; a label taken is made unique instead.
  const auto again = s.m.app.start_bench_cluster(s.id, 0, seed::Pixel{{5.0, 5.0}, std::nullopt}, "mine");
  // The second "mine" is a success with a suffix, so it must be drained and counted before the
  // refusals are checked.
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->label, "mine (2)");
  s.m.rows();
  const std::size_t now = s.versions();
  const auto taken = s.m.app.start_bench_cluster(s.id, 0, seed::Pixel{{5.0, 5.0}, std::nullopt}, "");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().rfind("Cannot start a track there: ", 0), 0u) << taken.error();
  // The scene has images 0 to 3, so 4 is the first index past the end.
  const auto no_image = s.m.app.start_bench_cluster(s.id, 4, seed::Pixel{{5.0, 5.0}, std::nullopt}, std::nullopt);
  EXPECT_EQ(no_image, std::unexpected(std::string("That image is no longer in the reconstruction.")));
  const auto gone = s.m.app.start_bench_cluster(ReconId{987654}, 0, seed::Pixel{{5.0, 5.0}, 4.0}, std::nullopt);
  EXPECT_EQ(gone, std::unexpected(std::string("That reconstruction is no longer loaded.")));
  // The rows stand in the order of the three calls, each with the very sentence that was returned.
  EXPECT_EQ(s.m.rows(), (Rows{"failed bench: " + taken.error(), "failed bench: That image is no longer in the reconstruction.",
                              "failed bench: That reconstruction is no longer loaded."}));
  EXPECT_EQ(s.versions(), now);
}

// With patch frames present, a cluster started from a click takes the median projected radius of
// the patches in that image.
TEST(BenchJobStarts, AClusterHereTakesTheImagesMedianRadius) {
  auto r = four_cameras();
  testing::add_patch_frames(r);
  JobScene s({}, std::move(r));
  // Worked out before the start, from the same edited reconstruction the start will read.
  const auto median = edits::median_projected_radius(s.m.node(s.id).edited(), 1);
  ASSERT_TRUE(median);
  s.m.app.start_cluster_here(s.id, 1, {320.0f, 240.0f});
  ASSERT_TRUE(s.m.app.focused_item);
  // Image 1 is cam_b, which gives the label its first part; the pixel gives the rest.
  const auto track = s.bench().track("cam_b@320,240");
  ASSERT_TRUE(track);
  ASSERT_TRUE(track->observations[0].cluster);
  EXPECT_EQ(track->observations[0].cluster->seed_shape, cb::ClusterSeed::shape_from_radius_px(*median));
  // A refusal is a failed row and nothing else.
  s.m.rows();
  // Image 9 does not exist. The function returns nothing, so the row is the only sign of the
  // refusal.
  s.m.app.start_cluster_here(s.id, 9, {1.0f, 1.0f});
  EXPECT_EQ(s.m.rows(), Rows{"failed bench: That image is no longer in the reconstruction."});
}

// The sources cover each image the observations use once, and leave the others empty.
TEST(BenchJobStarts, PhotometricInputsAreTheTracksImagesOnce) {
  JobScene s({3});
  const auto& base = s.m.node(s.id).recon();
  auto track = *s.bench().track(s.labels[0]);
  // Observations in images 2, 0, 2: the sources read 0 and 2.
  std::vector<cb::Observation> observations(3);
  // Observation 1 is left as constructed, which puts it in image 0.
  observations[0].image = 2;
  observations[2].image = 2;
  auto inputs = s.m.app.track_photometric_inputs(s.id, observations);
  ASSERT_TRUE(inputs) << inputs.error();
  // One slot for each image of the reconstruction, so sources can be indexed by image number;
  // images that no observation uses have an empty slot.
  ASSERT_EQ(inputs->sources.sources.size(), base.image_count());
  for (std::size_t i = 0; i < base.image_count(); ++i)
    EXPECT_EQ(inputs->sources.sources[i].has_value(), i == 0 || i == 2) << i;
  auto named = s.m.app.bench_photometric_inputs(s.id, s.labels[0]);
  ASSERT_TRUE(named) << named.error();
  // The track comes back equal to the one on the bench, along with its inputs.
  EXPECT_EQ(named->first, track);
  EXPECT_EQ(s.m.app.bench_photometric_inputs(s.id, "nope").error(), "Nothing on the bench is called nope.");
  EXPECT_EQ(s.m.app.bench_photometric_inputs(ReconId{987654}, "x").error(), "That reconstruction is no longer loaded.");
  // A .sift-file node is read all the same: the live readings need it.
  EXPECT_EQ(s.m.app.bench_photometric_inputs(s.m.a, "x").error(), "Nothing on the bench is called x.");
  // With a job held on the node, both ways of gathering inputs give the busy sentence, whether the
  // track is named or its observations are passed in.
  auto gate = testing::hold_busy(s.m, s.id);
  EXPECT_EQ(s.m.app.bench_photometric_inputs(s.id, s.labels[0]).error(), "four is busy: Bundle adjust is still running.");
  EXPECT_EQ(s.m.app.track_photometric_inputs(s.id, observations).error(), "four is busy: Bundle adjust is still running.");
  gate->store(true);
  s.m.land();
}

}  // namespace
}  // namespace vyo_explorer::state
