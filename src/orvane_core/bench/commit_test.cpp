/*
 * Drives commit through creation, a repeat without effect, replacement, a stale origin, absorption
 * and its refusals. The cases start from the track made by fitted_track and change one thing at a
 * time, so a differing result points at that change. Successful commits are checked through both
 * the returned reconstruction and the report, refusals by their message.
 */
#include "orvane_core/bench/commit.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "orvane_core/bench/bench_test_support.hpp"

namespace orvane_core::bench {
namespace {

namespace rc = orvane_core::reconstruction;
using testing::track_observation;

// A track that commit accepts as it is: a position, a frame and three in observations with
// keypoints. It carries no bitmap, so its own colour is the one written.
EditableTrack fitted_track() {
  EditableTrack t;
  TrackStage ts;
  ts.position = Vec3{0.5, 0.25, 0.0};
  ts.frame = OrientedPatch::from_center_normal({0.5, 0.25, 0.0}, {0, 0, 1}, {0, 1, 0}, {0.1, 0.1});
  ts.color = {1, 2, 3};
  t.stage = ts;
  // The images come in the order 2, 0, 1 so that sorting shows, and the fourth observation is not
  // in, so image 1 is written once. The scores 0.5, 1.2 and -0.3 cover the middle and both clamped
  // ends of the confidence range.
  t.observations = {track_observation(2, {300, 200}, 0.5, Verdict::In), track_observation(0, {310, 210}, 1.2, Verdict::In),
                    track_observation(1, {320, 220}, -0.3, Verdict::In), track_observation(1, {1, 1}, 0.99)};
  return t;
}

TEST(Commit, CreatesThenReplacesThenDoesNothing) {
  const rc::EditedReconstruction edited(testing::small_base());
  const auto first = commit(edited, fitted_track());
  ASSERT_TRUE(first) << first.error().message();
  const auto& [e1, r1] = *first;
  EXPECT_TRUE(r1.changed);
  EXPECT_EQ(r1.observation_count, 3u);
  const std::uint32_t n = r1.point;
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(std::get<rc::PointMap::Created>(r1.map.value).indexes, (std::vector<std::uint32_t>{n}));
  EXPECT_EQ(r1.label("the reconstruction"), "Committed track: 3 observations in the reconstruction");
  EXPECT_FALSE(edited.point(n));  // the input is untouched

  const rc::PointRecord written = e1.point(n)->to_record();
  ASSERT_EQ(written.observations.size(), 3u);
  EXPECT_EQ(written.observations[0].image_index, 0u);  // by image
  EXPECT_EQ(written.observations[0].keypoint_xy, (std::array<float, 2>{310, 210}));
  // After sorting by image the scores read 1.2, -0.3, 0.5, which become 255, 0 and 128.
  EXPECT_EQ(written.observations[0].confidence, 255);
  EXPECT_EQ(written.observations[1].confidence, 0);
  EXPECT_EQ(written.observations[2].confidence, 128);
  EXPECT_TRUE(std::isnan(written.point.error));  // nothing measured an error
  EXPECT_EQ(written.point.normal, (std::array<float, 3>{0, 0, 1}));
  EXPECT_EQ(written.point.color_rgb, (std::array<std::uint8_t, 3>{1, 2, 3}));
  // The u half vector is a unit axis times the half extent of 0.1, held as a float, hence the
  // tolerance.
  EXPECT_NEAR((*written.patch_u_halfvec)[0], 0.1f, 1e-7);

  // Re-seated on the written point, the same track writes nothing.
  const EditableTrack seated = fitted_track().with_origin(7, n);
  // The target version equals the one the origin was read in, 7, so the origin counts and its
  // record can be compared.
  const auto again = commit(e1, seated, 7);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->second.changed);
  EXPECT_EQ(again->second.point, n);
  EXPECT_TRUE(std::get<rc::PointMap::Chain>(again->second.map.value).maps.empty());
  EXPECT_EQ(again->second.label("the reconstruction"),
            fmt::format("Committed track: no effect, point {} of the reconstruction already holds it", n));

  // A changed track replaces it.
  EditableTrack changed = seated;
  // Two of the three in observations now have an error, so the stored mean is (0.75 + 0.25) / 2 =
  // 0.5. That differs from the NaN written before, so the record no longer agrees and a write
  // takes place.
  changed.observations[0].track->reprojection_error = 0.75;
  changed.observations[1].track->reprojection_error = 0.25;
  const auto replaced = commit(e1, changed, 7);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->second.replaced, n);
  const auto pairs = std::get<rc::PointMap::Replaced>(replaced->second.map.value).pairs;
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].first, n);
  // Replacing retires the old index; the point lives on under the second index of the pair.
  EXPECT_FALSE(replaced->first.point(n));
  EXPECT_EQ(replaced->first.point(pairs[0].second)->point().error, 0.5f);
  EXPECT_EQ(replaced->second.label("r"), fmt::format("Committed track: 3 observations in r, replacing point {}", n));

  // An origin read in another version is not this version's point.
  const auto stale = commit(e1, changed, 8);
  // The origin says version 7 and the target is 8, so it is ignored: the track becomes a new point
  // and the old one stays live.
  ASSERT_TRUE(stale);
  EXPECT_FALSE(stale->second.replaced);
  EXPECT_TRUE(stale->first.point(n));
  EXPECT_EQ(stale->second.map.kind(), "created");
}

TEST(Commit, AbsorbsThePointsItTookObservationsFrom) {
  rc::EditedReconstruction edited(testing::small_base());
  ASSERT_TRUE(edited.delete_point(2));
  // No target version is passed to commit below, so the origin's version is not compared and point
  // 0 is replaced.
  EditableTrack t = fitted_track().with_origin(0, 0);
  // Point 1 is named by two observations but must be listed and deleted once.
  t.observations[0].provenance = provenance::Point{1};
  t.observations[1].provenance = provenance::Point{1};
  t.observations[2].provenance = provenance::Point{2};  // already deleted
  t.observations[3].provenance = provenance::Point{3};  // out: not absorbed
  const auto r = commit(edited, t);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->second.absorbed(), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(r->second.replaced, 0u);
  EXPECT_FALSE(r->first.point(1));
  EXPECT_TRUE(r->first.point(3));
  EXPECT_EQ(r->second.label("r"), fmt::format("Committed track: 3 observations in r, replacing point 0, absorbing 1 points"));
}

TEST(Commit, Refusals) {
  const rc::EditedReconstruction edited(testing::small_base());
  struct Case {
    EditableTrack track;
    std::string message;
  };
  std::vector<Case> cases;
  {
    // This track also has too few in observations; the message shows that the stage is checked
    // first.
    EditableTrack t;  // cluster stage, no in at all
    cases.push_back({t, "the track is at the cluster stage; upgrade it before committing"});
  }
  {
    EditableTrack t = fitted_track();
    // Turning out two of the three in observations leaves one, just under the minimum.
    t.observations[0].verdict = t.observations[1].verdict = Verdict::Out;
    cases.push_back({t, "1 observations are in, and a point needs two or more"});
  }
  {
    EditableTrack t = fitted_track();
    t.track_stage()->position.reset();
    cases.push_back({t, "the track has no position; fit it before committing"});
  }
  {
    EditableTrack t = fitted_track();
    t.track_stage()->frame.reset();
    cases.push_back({t, "the reconstruction stores a patch frame per point and the track has none"});
  }
  {
    EditableTrack t = fitted_track();
    t.observations[0].image = 7;  // past the images, but image 1's missing keypoint comes first
    // Sorted by image the in observations are 0, 1 and 7, so the loop meets observation 2 in image
    // 1 before it reaches image 7. Restoring the keypoint below lets it get that far.
    t.observations[2].track->keypoint.reset();
    cases.push_back({t, "observation 2, in image 1, has no keypoint to store"});
    t.observations[2].track->keypoint = std::array<float, 2>{1, 1};
    cases.push_back({t, "image 7 is past the 3 images of the reconstruction"});
  }
  for (const Case& c : cases) {
    const auto r = commit(edited, c.track);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // The track is the one accepted elsewhere, so the refusal comes from the kind of observations
  // the reconstruction holds.
  auto sift = orvane_zuvo_format::testing::small_sift_data();
  const rc::EditedReconstruction features(std::make_shared<const rc::ZuvoReconstruction>(*rc::from_zuvo_data(sift)));
  EXPECT_EQ(commit(features, fitted_track()).error().message(),
            "committing a track needs an embedded_patches reconstruction; this one's observations are .sift features");
}

}  // namespace
}  // namespace orvane_core::bench
