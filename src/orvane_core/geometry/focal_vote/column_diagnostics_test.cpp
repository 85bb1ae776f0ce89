/*
 * Checks the seeds, column order, verdict and summary counts on small hand-built inputs. The votes
 * and columns are filled in directly, so no scan runs and each expected number can be worked out
 * from the literals.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "orvane_core/geometry/focal_vote/column_diagnostics.hpp"

namespace orvane_core::geometry::focal_vote {
namespace {

TEST(ColumnSeeds, DerivedFromPositionAndCell) {
  EXPECT_EQ(candidate_seed(0, 0, kEpipolarCell), 0x9E3779B97F4A7C15ull);
  // With k = 0 and cell 1 this is the XOR of the two multipliers, so the rotation list draws
  // differently from the epipolar one at the same position.
  EXPECT_EQ(candidate_seed(0, 0, kRotationCell), 0x216F3ED463AE99ACull);
  EXPECT_EQ(candidate_seed(0, 1, kEpipolarCell), 0x3C6EF372FE94F82Aull);
  EXPECT_EQ(candidate_seed(0xFF, 0, kEpipolarCell), 0x9E3779B97F4A7C15ull ^ 0xFF);
}

TEST(CanonicalColumns, PinholeFirst) {
  using M = CameraModel;
  // The fisheye is requested twice and ahead of the pinhole, which covers both the reordering and
  // the removal of duplicates.
  const std::vector<M> both{M::EquidistantFisheye, M::Pinhole, M::EquidistantFisheye};
  EXPECT_EQ(canonical_columns(both), (std::vector<M>{M::Pinhole, M::EquidistantFisheye}));
  const std::vector<M> fish{M::EquidistantFisheye};
  EXPECT_EQ(canonical_columns(fish), fish);
  EXPECT_TRUE(canonical_columns({}).empty());
}

// Sets only the two fields that column_verdict reads; the others keep their defaults.
ColumnDiagnostics with_informative(CameraModel m, std::uint64_t n) {
  ColumnDiagnostics d;
  d.camera_model = m;
  d.n_informative = n;
  return d;
}

TEST(ColumnVerdict, LargerInformativeCountWinsTiesToPinhole) {
  using M = CameraModel;
  struct Case {
    std::uint64_t pinhole, fisheye;
    std::optional<M> want;
  } cases[] = {{4, 4, M::Pinhole}, {4, 5, M::EquidistantFisheye}, {0, 0, std::nullopt}, {3, 0, M::Pinhole}};
  for (const Case& c : cases) {
    const std::vector<ColumnDiagnostics> cols{with_informative(M::Pinhole, c.pinhole),
                                              with_informative(M::EquidistantFisheye, c.fisheye)};
    EXPECT_EQ(column_verdict(cols), c.want) << c.pinhole << " " << c.fisheye;
  }
  // A single column wins with a count of 0, whereas the {0, 0} case above gives nothing.
  const std::vector<ColumnDiagnostics> alone{with_informative(M::EquidistantFisheye, 0)};
  EXPECT_EQ(column_verdict(alone), M::EquidistantFisheye);
}

TEST(ColumnDiagnostics, CountsFlagsPerCell) {
  column_scan::ColumnScan scan;
  scan.model = CameraModel::EquidistantFisheye;
  auto vote = [](VoteFamily f, bool cert, bool info, bool dom, std::optional<double> ratio) {
    ScanVote v;
    v.cell = f;
    v.certified = cert;
    v.model_informative = info;
    v.rotation_dominated = dom;
    v.rotation_ratio = ratio;
    return v;
  };
  // The flags differ from vote to vote so that swapped counters show up: two epipolar votes are
  // certified, one is informative and another one is rotation-dominated.
  scan.epipolar = {vote(VoteFamily::Epipolar, true, true, false, 0.1),
                   vote(VoteFamily::Epipolar, false, false, true, 0.9),
                   vote(VoteFamily::Epipolar, true, false, false, std::nullopt),
                   vote(VoteFamily::Epipolar, false, false, false, 0.3)};
  scan.rotation = {vote(VoteFamily::Rotation, true, true, false, std::nullopt)};
  const std::vector<double> rot{500.0};
  const ColumnDiagnostics d = column_diagnostics(scan.model, scan, {}, rot);
  EXPECT_EQ(d.camera_model, CameraModel::EquidistantFisheye);
  // Four epipolar votes were scanned, yet this is 0 because the pool count follows the empty span
  // passed in.
  EXPECT_EQ(d.n_epipolar, 0u);
  EXPECT_EQ(d.n_rotation, 1u);
  EXPECT_EQ(d.n_pool, 1u);
  // The vote without a ratio is left out, so the median is taken over 0.1, 0.3 and 0.9.
  EXPECT_DOUBLE_EQ(d.parallax_poverty, 0.3);
  EXPECT_EQ(d.n_rotation_dominated, 1u);
  EXPECT_EQ(d.n_scanned_epipolar, 4u);
  EXPECT_EQ(d.n_scanned_rotation, 1u);
  EXPECT_EQ(d.n_certified_epipolar, 2u);
  EXPECT_EQ(d.n_certified_rotation, 1u);
  EXPECT_EQ(d.n_informative_epipolar, 1u);
  EXPECT_EQ(d.n_informative_rotation, 1u);
  EXPECT_EQ(d.n_certified, 3u);
  EXPECT_EQ(d.n_informative, 2u);
  ASSERT_EQ(d.scan_votes.size(), 5u);
  EXPECT_EQ(d.scan_votes.back().cell, VoteFamily::Rotation);

  // Rotation-cell readings alone: one gives no consensus, two give their log-median.
  EXPECT_FALSE(d.focal_px.has_value());
  const std::vector<double> two{500.0, 520.0};
  const ColumnDiagnostics r2 = column_diagnostics(scan.model, scan, {}, two);
  ASSERT_TRUE(r2.focal_px.has_value());
  // The middle of two logs is their mean, hence the geometric mean, about 509.9.
  EXPECT_NEAR(*r2.focal_px, std::sqrt(500.0 * 520.0), 1e-9);
  EXPECT_EQ(r2.family, VoteFamily::Rotation);
  EXPECT_EQ(r2.n_epipolar, 0u);

  // An empty scan must give a ratio of 0.0 and no focal.
  column_scan::ColumnScan none;
  EXPECT_EQ(column_diagnostics(CameraModel::Pinhole, none, {}, {}).parallax_poverty, 0.0);
  EXPECT_FALSE(column_diagnostics(CameraModel::Pinhole, none, {}, {}).focal_px.has_value());
}

}  // namespace
}  // namespace orvane_core::geometry::focal_vote
