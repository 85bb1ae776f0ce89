/*
 * Tests feature lookup, the pairing of points through features seen in shared images, and the
 * merge of several reconstructions into one set of points and tracks. The merge tests build small
 * in-memory reconstructions with scene(), where a point is little more than an x coordinate, a red
 * value and its observations, so that expected averages can be worked out by hand. They then go
 * through merge(), which wraps the inputs as references and passes on the groups and the
 * per-reconstruction image maps. Results are compared as whole columns, so row order is tested
 * along with content.
 */
#include "orvane_core/reconstruction/point_correspondence/point_correspondence.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::reconstruction::point_correspondence {
namespace merge_test {

using U = std::vector<std::uint32_t>;

// Points given as (x, red, observations as (image, feature)); one camera, images named i0, i1, ...
struct FixturePoint {
  double x = 0.0;
  std::uint8_t red = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> observations;
  // The homogeneous weight: 1 makes a finite point, and 0 makes a direction at infinity, which the
  // merge refuses.
  double w = 1.0;
  float error = 0.0f;
};

// Observations and feature indexes are appended in step, so row n of one belongs to row n of the
// other, and rows lie grouped by point as the counts describe. The source must be set before
// rebuild_derived_fields, which comes last so that it sees all the columns.
ZuvoReconstruction scene(std::size_t images, const std::vector<FixturePoint>& points) {
  ZuvoReconstruction r;
  for (std::size_t i = 0; i < images; ++i)
    r.image_table.images.push_back({"i" + std::to_string(i), 0, {}, {}});
  SiftFiles sift;
  for (std::size_t p = 0; p < points.size(); ++p) {
    Point3D point;
    point.position_xyzw = {points[p].x, 0.0, 0.0, points[p].w};
    point.color_rgb = {points[p].red, 0, 0};
    point.error = points[p].error;
    r.point_set.points.push_back(point);
    for (const auto& [image, feature] : points[p].observations) {
      r.point_set.observations.push_back({image, static_cast<std::uint32_t>(p)});
      sift.feature_indexes.push_back(feature);
    }
    r.point_set.observation_counts.push_back(static_cast<std::uint32_t>(points[p].observations.size()));
  }
  r.point_set.observation_source = sift;
  r.rebuild_derived_fields();
  return r;
}

TEST(FeatureToPointMap, LaterRowsReplaceEarlierOnesAndImagesAreSparse) {
  // Rows 0 and 2 share the key (4000000000, 7), so the value 3 of row 2 replaces the 1 of row 0.
  // The huge image index shows that images are looked up by value and listed in ascending order.
  const auto map = build_feature_to_point_map(U{4000000000u, 2, 4000000000u}, U{7, 7, 7}, U{1, 2, 3});
  EXPECT_THAT(std::vector<std::uint32_t>(map.images().begin(), map.images().end()),
              ::testing::ElementsAre(2u, 4000000000u));
  EXPECT_EQ(map.find(4000000000u)->find(7), 3u);
  EXPECT_EQ(map.find(2)->find(7), 2u);
  // An image without rows gives a null pointer, so a caller has to test the result before looking
  // up a feature.
  EXPECT_EQ(map.find(3), nullptr);
  EXPECT_THROW(build_feature_to_point_map(U{1, 2}, U{1}, U{1, 2}), orvane::ContractViolation);
}

TEST(FindPointCorrespondences, PairsThroughSharedFeatures) {
  // The first letter of a column is its side, source or target, and the second its content: image,
  // feature or point. The shared lists pair up by position: shared images {0, 1} against {5} leave
  // only the pair (0, 5).
  struct Case {
    const char* name;
    U si, sf, sp, ti, tf, tp, shared_s, shared_t;
    U source, target;
  } cases[] = {
      {"feature 7 links 3 and 12; a pair past the shorter list is ignored",
       {0},
       {7},
       {3},
       {5},
       {7},
       {12},
       {0, 1},
       {5},
       {3},
       {12}},
      {"a target image without observations gives nothing", {0}, {7}, {3}, {5}, {7}, {12}, {0}, {6}, {}, {}},
      {"two features of one source point: the lowest feature wins",
       {0, 0},
       {9, 4},
       {3, 3},
       {5, 5},
       {4, 9},
       {20, 21},
       {0},
       {5},
       {3},
       {20}},
      {"the first shared image that pairs a point wins",
       {0, 1},
       {1, 1},
       {3, 3},
       {5, 6},
       {1, 1},
       {30, 31},
       {1, 0},
       {6, 5},
       {3},
       {31}},
      {"rows come sorted by source",
       {0, 0, 0},
       {1, 2, 3},
       {9, 2, 5},
       {4, 4, 4},
       {1, 2, 3},
       {0, 1, 2},
       {0},
       {4},
       {2, 5, 9},
       {1, 2, 0}},
  };
  // In the lowest-feature case source point 3 has feature 9, which leads to 21, and feature 4,
  // which leads to 20. Row order would give 21, but the expected target is 20. In the shared-image
  // case the pair (1, 6) is listed first, so 31 wins over 30.
  for (const Case& c : cases) {
    const auto r = find_point_correspondences(c.si, c.sf, c.sp, c.ti, c.tf, c.tp, c.shared_s, c.shared_t);
    EXPECT_EQ(r.source_ids, c.source) << c.name;
    EXPECT_EQ(r.target_ids, c.target) << c.name;
  }
}

std::expected<MergedPointsAndTracks, std::string> merge(const std::vector<ZuvoReconstruction>& inputs,
                                                        const std::vector<CorrespondenceGroup>& groups,
                                                        const std::vector<ImageMap>& maps) {
  // The references point into inputs, which has to stay alive until the merge returns.
  std::vector<std::reference_wrapper<const ZuvoReconstruction>> refs(inputs.begin(), inputs.end());
  return merge_points_and_tracks(refs, groups, maps);
}

TEST(MergePointsAndTracks, AGroupAveragesItsMembers) {
  const std::vector<ZuvoReconstruction> inputs{scene(1, {{0.0, 10, {{0, 1}}, 1.0, 1.0f}}),
                                               scene(1, {{2.0, 11, {{0, 2}}, 1.0, 2.0f}})};
  // Both images map to merged image 0, yet the two observations stay apart because their features,
  // 1 and 2, differ.
  const auto m = merge(inputs, {{{0, 0}, {1, 0}}}, {{{0, 0}}, {{0, 0}}});
  ASSERT_TRUE(m) << m.error();
  ASSERT_EQ(m->positions.size(), 1u);
  EXPECT_EQ(m->positions[0][0], 1.0);
  EXPECT_EQ(m->colors[0][0], 11);  // 10.5 rounds away from zero
  EXPECT_EQ(m->errors[0], 1.5f);
  EXPECT_EQ(m->track_image_indexes, (U{0, 0}));
  EXPECT_EQ(m->track_feature_indexes, (U{1, 2}));
  EXPECT_EQ(m->track_point_indexes, (U{0, 0}));
}

TEST(MergePointsAndTracks, SharedObservationsJoinCandidates) {
  // Reconstruction 0: points 0 and 1 grouped with reconstruction 1's point 0; point 2 alone shares
  // (merged image 3, feature 5) with that group; point 3 sees only an unmapped image; point 4 is alone.
  const std::vector<ZuvoReconstruction> inputs{scene(3, {{0.0, 0, {{0, 1}}},
                                                         {2.0, 0, {{0, 2}}},
                                                         {10.0, 0, {{1, 5}}},
                                                         {7.0, 0, {{2, 9}}},
                                                         {-4.0, 200, {{1, 8}, {0, 8}}}}),
                                               scene(1, {{4.0, 0, {{0, 5}}}})};
  // Image 1 of reconstruction 0 and image 0 of reconstruction 1 both become merged image 3, which
  // is what lets feature 5 join their points. Image 2 of reconstruction 0 has no entry, so its
  // observation is dropped while its point stays.
  const std::vector<ImageMap> maps{{{0, 1}, {1, 3}}, {{0, 3}}};
  const auto m = merge(inputs, {{{0, 0}, {0, 1}, {1, 0}}}, maps);
  ASSERT_TRUE(m) << m.error();
  // Merged points by their first candidate: the group (joined by point 2), then 3, then 4.
  ASSERT_EQ(m->positions.size(), 3u);
  // The group counts as one candidate: 0, 2 and 4 average to 2, and that is averaged with 10 to
  // give 6. A mean over the four single points would give 4.
  EXPECT_DOUBLE_EQ(m->positions[0][0], (2.0 + 10.0) / 2.0);
  EXPECT_EQ(m->positions[1][0], 7.0);
  EXPECT_EQ(m->positions[2][0], -4.0);
  EXPECT_EQ(m->colors[2][0], 200);
  // Rows grouped by point, each point's by (image, feature); point 1 has none.
  EXPECT_EQ(m->track_point_indexes, (U{0, 0, 0, 2, 2}));
  // Point 4 lists local image 1 before image 0. These map to 3 and 1, and its rows come out as 1,
  // 3. The observation (3, 5), held by two members, appears once.
  EXPECT_EQ(m->track_image_indexes, (U{1, 1, 3, 1, 3}));
  EXPECT_EQ(m->track_feature_indexes, (U{1, 2, 5, 8, 8}));
}

TEST(MergePointsAndTracks, APointInTwoGroupsJoinsThem) {
  const std::vector<ZuvoReconstruction> inputs{
      scene(1, {{0.0, 0, {{0, 1}}}, {4.0, 0, {{0, 2}}}, {8.0, 0, {{0, 3}}}})};
  const auto m = merge(inputs, {{{0, 0}, {0, 1}}, {{0, 1}, {0, 2}}}, {{{0, 0}}});
  ASSERT_TRUE(m) << m.error();
  ASSERT_EQ(m->positions.size(), 1u);
  // The groups average to 2 and 6 first, and these then average to 4.
  EXPECT_DOUBLE_EQ(m->positions[0][0], (2.0 + 6.0) / 2.0);
  EXPECT_EQ(m->track_feature_indexes, (U{1, 2, 3}));
}

TEST(MergePointsAndTracks, Refusals) {
  ZuvoReconstruction patches = scene(1, {{0.0, 0, {{0, 1}}}});
  patches.point_set.observation_source = EmbeddedPatches{};
  const ZuvoReconstruction plain = scene(1, {{0.0, 0, {{0, 1}}}, {1.0, 0, {{0, 2}}}});
  // Point 1 has weight 0, which makes it a point at infinity.
  const ZuvoReconstruction far = scene(1, {{0.0, 0, {{0, 1}}}, {1.0, 0, {{0, 2}}, 0.0}});
  struct Case {
    std::vector<ZuvoReconstruction> inputs;
    std::vector<CorrespondenceGroup> groups;
    std::size_t maps;
    std::string sentence;
  } cases[] = {
      {{plain, patches},
       {{}},
       2,
       "merge_points_and_tracks is not supported for embedded_patches reconstructions (reconstruction 1 is "
       "embedded_patches)"},
      {{plain},
       {},
       2,
       "merge_points_and_tracks needs one image map per reconstruction, and 2 maps were given for 1 "
       "reconstructions"},
      {{plain},
       {{{0, 0}}, {}},
       1,
       "correspondence group 1 is empty; a group names the points that are one point of "
       "the scene"},
      {{plain}, {{{1, 0}}}, 1, "correspondence group 0 names reconstruction 1, past the 1 reconstructions"},
      {{plain},
       {{{0, 2}}},
       1,
       "correspondence group 0 names point 2 of reconstruction 0, which has 2 points"},
      {{plain, far},
       {},
       2,
       "point 1 of reconstruction 1 is at infinity; the merge averages positions and has no "
       "place for a direction"},
  };
  for (const Case& c : cases) {
    // The maps are empty here, since only their number matters to these refusals. The last case
    // has no groups at all, so a point at infinity is refused even when no group names it.
    const auto m = merge(c.inputs, c.groups, std::vector<ImageMap>(c.maps));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), c.sentence);
  }
  // Three empty containers merge into nothing.
  const auto none = merge({}, {}, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->positions.empty() && none->track_point_indexes.empty());
}

}  // namespace merge_test
}  // namespace orvane_core::reconstruction::point_correspondence
