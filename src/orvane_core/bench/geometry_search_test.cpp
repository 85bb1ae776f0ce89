/*
 * Exercises search_geometry on a synthetic ring of eight cameras in which images 0, 2, 5 and 7
 * show the same texture. The helpers place observations at the projection of the patch centre,
 * wrap them in a track-stage track and run the search with default options. The tests then check
 * which images are added or merely reported, the wording of the report, the sign convention of
 * candidate_shape and the order in which bad input is refused.
 */
#include "orvane_core/bench/geometry_search.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <vector>

#include "orvane_core/patch/view_selection/selection_test_support.hpp"

namespace orvane_core::bench::geometry_search {
namespace {

using orvane_progress::Progress;
namespace test_scene = patch::test_scene;

// Eight ring cameras over a textured plane; cameras 1, 3, 4 and 6 photograph another texture.
const test_scene::PlaneScene& scene() {
  // Built on first use and shared by all tests, so it must stay const.
  static const test_scene::PlaneScene s = patch::view_selection::selection_test::ring_with_aliens({1, 3, 4, 6});
  return s;
}

// The image must be one of the scene's eight, since the index is not checked. The projected pixel
// is narrowed to float, so it matches a double projection just to a tolerance.
Observation at_centre(std::uint32_t image, Verdict verdict) {
  const auto views = scene().views();
  const auto px = views[image].camera.project_homogeneous(views[image].cam_from_world, scene().center(), 1.0);
  Observation o;
  o.image = image;
  o.verdict = verdict;
  TrackMeasurement m;
  m.keypoint = std::array<float, 2>{static_cast<float>((*px)[0]), static_cast<float>((*px)[1])};
  o.track = m;
  return o;
}

// Sets both the track stage and its frame, so a track from here gets past the stage and patch
// refusals.
EditableTrack patch_track(std::vector<Observation> observations) {
  EditableTrack t;
  TrackStage ts;
  ts.position = scene().center();
  ts.frame = scene().patch(0.5);
  t.stage = ts;
  t.observations = std::move(observations);
  return t;
}

// A view_count below 8 cuts the span from the end, which puts the higher image numbers past the
// views. It must not exceed the scene's view count, as first() requires.
GeometrySearchResult run(const EditableTrack& track, std::size_t observation, std::size_t view_count = 8,
                         const Progress& progress = Progress::none()) {
  const auto views = scene().views();
  return search_geometry(track, observation, std::span(views).first(view_count), ViewSelectionParams{}, progress);
}

// The references are observation 0, taken although it is out, and observation 1. Images 5 and 7
// are then the remaining ones with the matching texture.
TEST(SearchGeometry, AddsAdmittedImagesOnce) {
  // Two in observations in image 2 give one reference view; the out observation in 7 holds its image.
  const EditableTrack track =
      patch_track({at_centre(0, Verdict::Out), at_centre(2, Verdict::In), at_centre(2, Verdict::In), at_centre(7, Verdict::Out)});
  // Compared after the run to show that the search works on its own copy.
  const EditableTrack before = track;
  auto result = run(track, 0);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(track, before);
  const auto& [grown, report] = *result;
  EXPECT_EQ(report.reference_views, 2u);
  EXPECT_GT(report.self_agreement, 0.5);
  ASSERT_EQ(report.matches.size(), 2u);
  EXPECT_EQ(report.matches[0].image, 5u);
  // The new observation goes to the end: four existed as 0 to 3, so it gets index 4.
  EXPECT_EQ(report.matches[0].found, GeometryFound{search::found::Added{4}});
  EXPECT_EQ(report.matches[1].image, 7u);
  EXPECT_EQ(report.matches[1].found, GeometryFound{search::found::AlreadyInTrack{3}});
  EXPECT_EQ(report.sentence(), "Geometry search from observation 0 of 4: 2 images matched, 1 candidate added, 1 already in the track");
  // Two matches but one new observation: image 7 is reported through observation 3 and not added
  // again.
  ASSERT_EQ(grown.observations.size(), 5u);
  const Observation& added = grown.observations[4];
  EXPECT_EQ(added.image, 5u);
  EXPECT_EQ(added.provenance, Provenance{provenance::Sweep{}});
  // A candidate starts out, so it does not serve as a reference in a later search unless it is
  // searched itself or turned in.
  EXPECT_EQ(added.verdict, Verdict::Out);
  EXPECT_FALSE(added.pinned);
  const auto views = scene().views();
  const auto px = views[5].camera.project_homogeneous(views[5].cam_from_world, scene().center(), 1.0);
  EXPECT_NEAR((*added.track->keypoint)[0], (*px)[0], 1e-3);
  EXPECT_NEAR((*added.track->keypoint)[1], (*px)[1], 1e-3);
  // The floor is relative: it scales with the agreement of the references instead of being a fixed
  // score.
  EXPECT_GE(report.matches[0].zncc, 0.7 * report.self_agreement);
}

TEST(SearchGeometry, NothingNewSentence) {
  // Every image that sees the same texture is already a reference, and the aliens fail the bar.
  const EditableTrack track = patch_track({at_centre(0, Verdict::In), at_centre(2, Verdict::In), at_centre(5, Verdict::In),
                                           at_centre(7, Verdict::In)});
  // Image 7 is missing from this track and shows the matching texture, so it is the raised
  // threshold that keeps the result empty. run passes default options, which shows that the bar
  // comes from the track.
  auto three = patch_track({at_centre(0, Verdict::In), at_centre(2, Verdict::In), at_centre(5, Verdict::In)});
  three.thresholds.geometry_search_min_relative_zncc = 2.0;  // nothing can clear it
  auto result = run(three, 0);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->second.sentence(), "Geometry search from observation 0 of 3: no new image passed the geometric and photometric gates");
  EXPECT_EQ(result->first.observations, three.observations);
  auto all = run(track, 0);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->first.observations.size(), 4u);
}

TEST(SearchGeometry, CandidateShapeFollowsUAndAgainstV) {
  // Negating the zero in the second column gives -0.0, which compares equal to 0.0.
  EXPECT_EQ(candidate_shape({{{12.0, 0.0}, {0.0, -12.0}}}), (Shape2{{{2.0, 0.0}, {0.0, 2.0}}}));
  EXPECT_EQ(candidate_shape({{{6.0, 3.0}, {-6.0, 12.0}}}), (Shape2{{{1.0, -0.5}, {-1.0, -2.0}}}));
}

TEST(SearchGeometry, RefusalsInOrder) {
  // A default track is at the cluster stage. Index 1 with one observation breaks two rules at
  // once, and the index is the one reported.
  EditableTrack cluster;
  cluster.observations = {at_centre(0, Verdict::In)};
  EXPECT_EQ(run(cluster, 1).error().message(), "observation 1 is past the 1 observations of this track");
  EXPECT_EQ(run(cluster, 0).error().message(), "geometry search needs the track stage, and this track is a cluster");
  EditableTrack bare = patch_track({at_centre(0, Verdict::In)});
  bare.track_stage()->frame.reset();
  EXPECT_EQ(run(bare, 0).error().message(), "this track has no patch yet; fit it first");
  // Has neither a track measurement nor a cluster, so it has no pixel. It is refused both as the
  // searched observation and as an in reference, and the message names its own index.
  Observation siteless;
  siteless.image = 1;
  siteless.verdict = Verdict::In;
  EXPECT_EQ(run(patch_track({siteless, at_centre(0, Verdict::In)}), 0).error().message(),
            "nothing says where observation 0 sits in its photograph, so there is no reference appearance");
  EXPECT_EQ(run(patch_track({at_centre(0, Verdict::In), siteless}), 0).error().message(),
            "nothing says where observation 1 sits in its photograph, so there is no reference appearance");
  // An image past the views matters only for a reference observation.
  const EditableTrack far = patch_track({at_centre(0, Verdict::In), at_centre(6, Verdict::Out)});
  EXPECT_TRUE(run(far, 0, 6).has_value());
  // Six views cover images 0 to 5, so 6 is the first index past them.
  EXPECT_EQ(run(far, 1, 6).error().message(), "image 6 is past the 6 decoded views supplied to the geometry search");
  // Raised before the run, and with all 8 views so that no earlier refusal hides the cancel. The
  // flag is held by pointer and must outlive the progress object.
  std::atomic<bool> stop{true};
  Progress stopping;
  stopping.cancel_flag = &stop;
  EXPECT_EQ(run(far, 0, 8, stopping).error().message(), "the geometry search was cancelled");
}

}  // namespace
}  // namespace orvane_core::bench::geometry_search
