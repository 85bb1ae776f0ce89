/*
 * Exercises the join from a selection and a member to candidate clusters, and the banding of their
 * radii. Fixture collects rows into flat arrays and hands out a Selection of spans over them, so
 * the tests fill it before asking for the selection. The expected values come from one rule: an
 * isotropic shape makes the radius twice the scale. The contract test instead shortens or
 * lengthens one array at a time and compares the exception text.
 */
#include "orvane_core/analysis/source_clusters/source_clusters.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::analysis::source_clusters {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(AssignBands, EdgesInUnitsOfTheFloor) {
  // Divided by the floor of 4 the radii become 2.25, 2, 1.5, 1, 0.5 and 0.25. The 8 stays in band
  // 0 because a lower edge is inclusive, and the 1 falls under the last edge.
  const std::vector<double> edges{kInf, 2.0, 1.0, 0.5};
  EXPECT_EQ(assign_bands(std::vector<double>{9, 8, 6, 4, 2, 1}, 4.0, edges),
            (std::vector<std::int64_t>{0, 0, 1, 1, 2, -1}));
  EXPECT_EQ(assign_bands(std::vector<double>{kNaN, 4.0}, kNaN, edges), (std::vector<std::int64_t>{-1, -1}));
  EXPECT_EQ(assign_bands(std::vector<double>{kNaN}, 4.0, edges), std::vector<std::int64_t>{-1});
  // Fewer than two edges put everything at -1.
  EXPECT_EQ(assign_bands(std::vector<double>{9, 1}, 4.0, std::vector<double>{kInf}), (std::vector<std::int64_t>{-1, -1}));
  EXPECT_EQ(assign_bands(std::vector<double>{9}, 4.0, {}), std::vector<std::int64_t>{-1});
  // A finite first edge closes the top band.
  EXPECT_EQ(assign_bands(std::vector<double>{12, 7}, 4.0, std::vector<double>{2.0, 1.0}), (std::vector<std::int64_t>{-1, 0}));
}

// Rows of a selection with isotropic shapes: radius = refine radius × scale (refine radius 2).
struct Fixture {
  std::vector<std::uint32_t> starts, images, features;
  std::vector<double> positions, shapes;
  void row(std::uint32_t image, std::uint32_t feature, double scale) {
    images.push_back(image);
    features.push_back(feature);
    positions.insert(positions.end(), {double(image), double(feature)});
    shapes.insert(shapes.end(), {scale, 0.0, 0.0, scale});
  }
  // The result borrows the fixture's vectors: the fixture must outlive it, and a later row() may
  // reallocate them and leave the spans dangling.
  Selection selection(std::size_t image_count) const {
    return Selection{starts, images, features, positions, shapes, 2.0, image_count};
  }
};

TEST(SourceClusters, CandidatesAreSeenTwiceAndNeverAdmitted) {
  Fixture f;
  f.starts = {0, 2, 4, 6, 8, 9};
  f.row(0, 10, 2.0);  // cluster 0: admitted through (0, 10)
  f.row(1, 10, 2.0);
  f.row(0, 20, 4.0);  // cluster 1: two seen rows in one image, a candidate
  f.row(0, 21, 4.0);
  f.row(1, 30, 8.0);  // cluster 2: candidate; its row in image 3 is not placed
  f.row(3, 30, 8.0);
  f.row(1, 31, 8.0);
  f.row(2, 40, 1.0);  // cluster 3: one seen row only... and a row in image 3
  f.row(3, 40, 1.0);
  f.row(0, 10, 1.0);  // cluster 4: shares the key of row 0, so it is not the admitted one
  // Ten rows in five clusters: cluster 2 owns the three rows 4 to 6, and cluster 4 just row 9.
  f.starts = {0, 2, 4, 7, 9, 10};
  // The repeated key (0, 10) counts twice as matched yet admits one cluster; (5, 99) names no row.
  // Image 5 and frame 9 both lie past the image count of 4 and have to be tolerated.
  const std::vector<std::uint32_t> obs_image{0, 0, 5}, obs_feature{10, 10, 99}, frames{0, 1, 2, 9};
  const std::vector<double> edges{3.0, 2.0, 1.0};
  const SourceClusters s = source_clusters(f.selection(4), Member{obs_image, obs_feature, frames}, edges);
  EXPECT_EQ(s.n_file_clusters, 5u);
  EXPECT_EQ(s.n_rows_matched, 2u);
  // Refine radius 2 × scale 2. Admitting cluster 4 as well would add a radius of 2 and pull the
  // floor down to it.
  EXPECT_EQ(s.admission_radius, std::vector<double>{4.0});
  EXPECT_EQ(s.admission_floor_px, 4.0);
  EXPECT_EQ(s.candidates, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(s.candidate_radius, (std::vector<double>{8.0, 16.0}));
  // 8 / 4 = 2 lies in [2, 3), band 0; 16 / 4 = 4 is above the finite top edge, hence -1 while the
  // cluster remains a candidate.
  EXPECT_EQ(s.candidate_band, (std::vector<std::int64_t>{0, -1}));
  EXPECT_EQ(s.obs_cluster, (std::vector<std::uint32_t>{1, 1, 2, 2}));
  EXPECT_EQ(s.obs_image, (std::vector<std::uint32_t>{0, 0, 1, 1}));
  EXPECT_EQ(s.obs_feature, (std::vector<std::uint32_t>{20, 21, 30, 31}));
  EXPECT_EQ(s.obs_uv, (std::vector<double>{0, 20, 0, 21, 1, 30, 1, 31}));
  EXPECT_EQ(s.obs_shape.size(), 16u);
  // Element 8 opens the third selected row, (1, 30), whose scale is 8.
  EXPECT_EQ(s.obs_shape[8], 8.0);
}

TEST(SourceClusters, NothingMatchedLeavesTheFloorNaN) {
  Fixture f;
  f.starts = {0, 2};
  f.row(0, 1, 1.0);
  f.row(1, 1, 1.0);
  const std::vector<std::uint32_t> none{}, frames{0, 1};
  const std::vector<double> edges{kInf, 1.0, 0.0};
  const SourceClusters s = source_clusters(f.selection(2), Member{none, none, frames}, edges);
  EXPECT_TRUE(std::isnan(s.admission_floor_px));
  EXPECT_TRUE(s.admission_radius.empty());
  EXPECT_EQ(s.candidates, std::vector<std::uint32_t>{0});
  // The edges span zero to infinity, so it is the NaN floor that leaves the candidate without a
  // band.
  EXPECT_EQ(s.candidate_band, std::vector<std::int64_t>{-1});
}

TEST(SourceClusters, LengthContractsStopWithTheirMessages) {
  Fixture f;
  f.starts = {0, 1};
  f.row(0, 1, 1.0);
  const std::vector<std::uint32_t> one{0}, two{0, 1};
  Selection sel = f.selection(1);
  // Returns an empty string when nothing is thrown, so an absent check fails the comparison.
  const auto message = [&](const Selection& s, const Member& m) {
    try {
      source_clusters(s, m, {});
    } catch (const orvane::ContractViolation& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_EQ(message(sel, Member{one, two, {}}), "obs_image/obs_feature mismatch");
  Selection bad = sel;
  bad.member_features = two;
  EXPECT_EQ(message(bad, Member{}), "member_images/member_features mismatch");
  bad = sel;
  bad.member_positions = std::span(f.positions).first(1);
  EXPECT_EQ(message(bad, Member{}), "member_positions must be n_member * 2");
  bad = sel;
  bad.member_affine_shapes = std::span(f.shapes).first(3);
  EXPECT_EQ(message(bad, Member{}), "member_affine_shapes must be n_member * 4");
}

}  // namespace
}  // namespace orvane_core::analysis::source_clusters
