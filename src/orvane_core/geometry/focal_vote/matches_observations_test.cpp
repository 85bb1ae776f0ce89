/*
 * Tests that the matches-file input of the focal vote refuses unusable files with the exact
 * sentence shown to users, exposes the arrays of a usable file, and gives the same focal as a vote
 * on the arrays themselves. The files are built in memory from sample builders and then changed
 * field by field. Lifetimes are tested too, by dropping the caller's file before the observations
 * are read.
 */
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "orvane_core/geometry/focal_vote/matches_observations.hpp"
#include "orvane_core/geometry/focal_vote/synthetic_capture.hpp"
#include "orvane_matches_format/matches_test_support.hpp"

namespace orvane_core::geometry::focal_vote {
namespace {

namespace mf = orvane_matches_format;

TEST(MatchesObservations, RefusalsInCheckOrder) {
  struct Case {
    const char* what;
    mf::MatchesData data;
    std::string sentence;
  };
  // This file lacks two things at once, so the expected sentence shows which check comes first;
  // the damaged files after it have one change each.
  mf::MatchesData no_positions = mf::testing::cluster_sample();
  no_positions.clusters->member_positions.reset();
  no_positions.image_names.clear();  // refused before the image table is looked at
  mf::MatchesData no_dims = mf::testing::cluster_sample();
  no_dims.image_dims.reset();
  mf::MatchesData no_images = mf::testing::cluster_sample();
  no_images.image_names.clear();
  mf::MatchesData empty_dims = mf::testing::cluster_sample();
  // A dimension table that is present but has zero rows is reported as a file without images, even
  // though image_names is left as it was.
  empty_dims.image_dims = mf::NdArray<std::uint32_t>{{0, 2}, {}};
  mf::MatchesData mixed = mf::testing::cluster_sample();
  mixed.image_names = {"a.jpg", "b.jpg", "c.jpg"};
  // Row by row these are 4000x3000, 3000x4000 and 4000x3000. The second image only swaps the
  // sides, so an equal pixel area must still count as a different size, and b.jpg is the name to
  // report.
  mixed.image_dims->values = {4000, 3000, 3000, 4000, 4000, 3000};
  const Case cases[] = {
      {"pairwise", mf::testing::pairwise_sample(true),
       "this .matches file carries no clusters/ section: the vote draws its pairs from cluster tracks, which the "
       "pairwise backbone does not store"},
      {"no positions", no_positions,
       "this .matches file's clusters carry no member positions, so there are no keypoints to vote on"},
      {"no images", no_images, "this .matches file names no images"},
      {"empty dims", empty_dims, "this .matches file names no images"},
      {"no dims", no_dims,
       "this .matches file stores no image dimensions, so the principal point cannot be placed at the image centre"},
      {"mixed", mixed,
       "the images of this .matches file have more than one resolution and the vote estimates ONE shared camera: "
       "b.jpg is 3000x4000, not the 4000x3000 of the first image"},
  };
  // Each case goes through the copying read, the sharing read and the vote, which keeps the three
  // entries from drifting apart in what they refuse and say.
  for (const Case& c : cases) {
    const auto copied = MatchesObservations::read(c.data);
    // The assertion ends the test on failure, since calling error() on a result that holds a value
    // is undefined.
    ASSERT_FALSE(copied) << c.what;
    EXPECT_EQ(copied.error().message(), c.sentence) << c.what;
    const auto shared = MatchesObservations::read(std::make_shared<const mf::MatchesData>(c.data));
    ASSERT_FALSE(shared) << c.what;
    EXPECT_EQ(shared.error().message(), c.sentence);
    const auto voted = focal_vote_from_matches(c.data, {});
    ASSERT_FALSE(voted);
    EXPECT_EQ(voted.error().message(), c.sentence);
  }
}

TEST(MatchesObservations, ReadsTheClustersAndOutlivesTheCallersHandle) {
  auto data = std::make_shared<const mf::MatchesData>(mf::testing::cluster_sample());
  const auto shared = MatchesObservations::read(data);
  data.reset();  // the observations keep the file alive
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->width(), 640u);
  EXPECT_EQ(shared->height(), 480u);
  ASSERT_EQ(shared->member_positions().size(), 6u);
  // The starts {0, 3, 6} split the six members into 0 to 2 and 3 to 5, so index 2 is the last
  // member of the first cluster.
  EXPECT_EQ(shared->member_positions()[2], (std::array<float, 2>{20.0f, 7.0f}));
  EXPECT_EQ(std::vector<std::uint32_t>(shared->cluster_starts().begin(), shared->cluster_starts().end()),
            (std::vector<std::uint32_t>{0, 3, 6}));
  // The sample is a temporary that is gone when the lambda returns, so the reads below would touch
  // freed memory if this overload kept views instead of copies.
  const auto copied = [] { return MatchesObservations::read(mf::testing::cluster_sample()); }();
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->member_images()[5], 2u);
  EXPECT_EQ(copied->member_positions()[5], (std::array<float, 2>{50.0f, 10.0f}));
}

TEST(MatchesObservations, FileVoteEqualsTheArrayVote) {
  const test::Capture cap = test::make_capture(test::CaptureSpec{});
  mf::MatchesData d = mf::testing::image_table(12);
  for (auto& v : d.image_dims->values) v = 0;
  // Row i has its width at 2 * i and its height at 2 * i + 1, so image 3 fills elements 6 and 7.
  // The rows all get one size, because mixed sizes are refused.
  for (std::size_t i = 0; i < 12; ++i) {
    d.image_dims->values[2 * i] = cap.width;
    d.image_dims->values[2 * i + 1] = cap.height;
  }
  mf::ClustersData& c = d.clusters.emplace();
  c.cluster_starts = cap.cluster_starts;
  c.member_images = cap.member_images;
  c.member_positions = mf::NdArray<float>{{cap.member_images.size(), 2}, {}};
  // Positions are appended as x then y, the interleaved order that the reader views as pairs
  // again.
  for (const auto& p : cap.member_positions) {
    c.member_positions->values.push_back(p[0]);
    c.member_positions->values.push_back(p[1]);
  }
  const auto from_file = focal_vote_from_matches(d, FocalVoteOptions{3, 0.02});
  const FocalVoteResult from_arrays = focal_vote_with_options(cap.cluster_starts, cap.member_images,
                                                              cap.member_positions, cap.width, cap.height, {3, 0.02});
  ASSERT_TRUE(from_file);
  ASSERT_TRUE(from_file->focal_px && from_arrays.focal_px);
  // The comparison is exact because both calls hand the same numbers to the same function; a
  // tolerance could hide a change made on the way through the file.
  EXPECT_EQ(*from_file->focal_px, *from_arrays.focal_px);
  EXPECT_EQ(from_file->epipolar_votes.size(), from_arrays.epipolar_votes.size());
}

}  // namespace
}  // namespace orvane_core::geometry::focal_vote
