/*
 * Exercises the covering rule, the owner sweep, the census and the refusals on small hand-placed
 * rows, and checks on random rows that neither row order nor thread count changes the verdict.
 * Rows collects the columns and lends them out through view(); run expects a verdict, while
 * refusal returns the error text. Tests of the pair rule alone set min_observations to 0, since
 * their owners hold too few rows to survive the default of 2.
 */
#include "orvane_core/analysis/covered_by_finer/covered_by_finer.hpp"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <numeric>
#include <random>

namespace orvane_core::analysis::covered_by_finer {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Owns the columns that a CoverRows only borrows. The flags have their own bool array because
// std::vector<bool> is not contiguous storage of bool and cannot back a span.
struct Rows {
  std::vector<std::int64_t> image, owner;
  std::vector<double> xy, reach, radius;
  std::vector<char> guarded;
  std::unique_ptr<bool[]> flags;
  bool with_protection = false;

  void add(std::int64_t i, std::int64_t o, double x, double y, double re, double ra, bool g = false) {
    image.push_back(i);
    owner.push_back(o);
    xy.insert(xy.end(), {x, y});
    reach.push_back(re);
    radius.push_back(ra);
    guarded.push_back(g);
  }
  // The spans point into this object, so it must outlive the view, and adding rows may invalidate
  // them. With protection on, another call replaces the flag array and ends the earlier view's
  // protected_rows.
  CoverRows view() {
    CoverRows r{image, owner, xy, reach, radius, std::nullopt};
    if (with_protection) {
      flags.reset(new bool[guarded.size()]);
      for (std::size_t k = 0; k < guarded.size(); ++k) flags[k] = guarded[k];
      r.protected_rows = std::span<const bool>(flags.get(), guarded.size());
    }
    return r;
  }
};

CoveredByFiner run(Rows& rows, std::size_t owners, CoveredByFinerOptions options = {}) {
  auto v = covered_by_finer(rows.view(), owners, options, orvane_progress::Progress::none());
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(v.has_value()) << v.error().message();
  return *v;
}

// Returns a fixed word on success, so accepted and refused input can be compared through the same
// helper.
std::string refusal(Rows& rows, std::size_t owners, CoveredByFinerOptions options = {}) {
  auto v = covered_by_finer(rows.view(), owners, options, orvane_progress::Progress::none());
  return v ? std::string("accepted") : v.error().message();
}

TEST(CoveredByFiner, TheRatioDecidesWhichCoarseRowGoes) {
  Rows rows;
  // The rows lie 1 apart, within the reach of 3, and radius 4 is exactly twice radius 2, so the
  // default ratio is met by equality.
  rows.add(0, 0, 0.0, 0.0, 3.0, 4.0);
  rows.add(0, 1, 1.0, 0.0, 3.0, 2.0);
  CoveredByFinerOptions options;
  options.min_observations = 0;
  const auto at2 = run(rows, 2, options);
  EXPECT_EQ(at2.flagged, (std::vector<bool>{true, false}));
  EXPECT_EQ(at2.keep_row, (std::vector<bool>{false, true}));
  EXPECT_EQ(at2.census.pairs_contained, 1u);
  EXPECT_EQ(at2.census.pairs_finer, 1u);
  // Row 0 would now need a radius of 2.5 · 2 = 5, so the pair stays contained but is no longer
  // finer.
  options.ratio = 2.5;
  const auto at25 = run(rows, 2, options);
  EXPECT_EQ(at25.flagged, (std::vector<bool>{false, false}));
  EXPECT_EQ(at25.census.pairs_contained, 1u);
  EXPECT_EQ(at25.census.pairs_finer, 0u);
}

TEST(CoveredByFiner, OwnRowsEqualRadiiFloorsAndNaNsCoverNothing) {
  CoveredByFinerOptions options;
  options.min_observations = 0;
  // The loosest ratio allowed, so the ratio cannot be what turns these pairs away.
  options.ratio = 1.0;
  Rows same_owner;
  same_owner.add(0, 0, 0, 0, 5, 8);
  same_owner.add(0, 0, 1, 0, 5, 1);
  EXPECT_EQ(run(same_owner, 1, options).census.pairs_contained, 0u);
  Rows equal;
  equal.add(0, 0, 0, 0, 5, 2);
  equal.add(0, 1, 1, 0, 5, 2);
  // Each row reaches the other, but neither is strictly wider.
  EXPECT_EQ(run(equal, 2, options).census.rows_flagged, 0u);
  Rows other_image;
  other_image.add(0, 0, 0, 0, 5, 8);
  other_image.add(1, 1, 0, 0, 5, 1);
  EXPECT_EQ(run(other_image, 2, options).census.pairs_contained, 0u);

  Rows floor;
  floor.add(0, 0, 0, 0, 5, 4);
  floor.add(0, 1, 1, 0, 5, 0.5);
  // Radius 4 against 0.5 would pass the ratio; the fine row lies under the floor of 1, so it
  // covers nothing while its pair is still counted as contained.
  options.min_fine_radius_px = 1.0;
  const auto f = run(floor, 2, options);
  EXPECT_EQ(f.census.pairs_contained, 1u);
  EXPECT_EQ(f.census.pairs_finer, 0u);
  EXPECT_EQ(f.census.rows_flagged, 0u);
  options.min_fine_radius_px = 0.0;

  // NaN reach asks nothing but still covers; NaN radius takes no part.
  Rows nan_reach;
  nan_reach.add(0, 0, 0, 0, kNaN, 8);
  nan_reach.add(0, 1, 1, 0, 5, 16);
  nan_reach.add(0, 2, 2, 0, 5, kNaN);
  nan_reach.add(0, 3, 0.5, 0, kInf, 32);
  const auto n = run(nan_reach, 4, options);
  // Row 1 goes because its reach of 5 takes in row 0 at distance 1, whose radius 8 is below 16.
  // That row 0 has a NaN reach does not stop it from covering.
  EXPECT_EQ(n.flagged, (std::vector<bool>{false, true, false, false}));
}

TEST(CoveredByFiner, ProtectedRowsAreSparedButStillCover) {
  Rows rows;
  rows.with_protection = true;
  rows.add(0, 0, 0, 0, 5, 8, true);   // covered by row 1, spared
  rows.add(0, 1, 1, 0, 5, 4);         // covered by row 2
  rows.add(0, 2, 2, 0, 5, 2);
  // On image 1 all three rows share one place and one radius, so none covers another; they give
  // each owner a second row for the sweep.
  rows.add(1, 0, 0, 0, 5, 8, true);
  rows.add(1, 1, 0, 0, 5, 8);
  rows.add(1, 2, 0, 0, 5, 8);
  const auto v = run(rows, 3);
  EXPECT_EQ(v.flagged, (std::vector<bool>{false, true, false, false, false, false}));
  // Row 3 is protected too but nothing finer covers it, so it does not count as spared.
  EXPECT_EQ(v.census.rows_spared, 1u);
  EXPECT_EQ(v.census.rows_flagged, 1u);
  // Owner 1 keeps one row of the two it needs: dropped by the sweep with both rows.
  EXPECT_EQ(v.keep_owner, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(v.census.owners_dropped_by_sweep, 1u);
  // Row 1 is flagged, and row 4 goes with its owner.
  EXPECT_EQ(v.census.rows_removed, 2u);
  EXPECT_EQ(v.census.owners_kept, 2u);
}

TEST(CoveredByFiner, TheOwnerSweep) {
  Rows rows;
  rows.add(0, 0, 0, 0, 5, 8);  // owner 0: both rows covered
  rows.add(1, 0, 0, 0, 5, 8);
  rows.add(0, 1, 1, 0, 5, 2);
  rows.add(1, 1, 1, 0, 5, 2);
  rows.add(2, 2, 0, 0, 5, 2);  // owner 2: one row, nothing covers it
  const auto v = run(rows, 4);
  EXPECT_EQ(v.census.owners_dropped_all_covered, 1u);
  // This is owner 2: its single row is uncovered but falls short of the default minimum of 2.
  EXPECT_EQ(v.census.owners_dropped_by_sweep, 1u);
  EXPECT_EQ(v.census.owners_kept, 1u);  // owner 3 has no rows and min_observations 2 drops it too
  EXPECT_EQ(v.keep_owner, (std::vector<bool>{false, true, false, false}));
  // The two covered rows of owner 0 and the lone row of owner 2.
  EXPECT_EQ(v.census.rows_removed, 3u);
  CoveredByFinerOptions none;
  none.min_observations = 0;
  // With a minimum of 0 the test is 0 >= 0 for owner 0, whose rows are all covered, and for owner
  // 3, which has none.
  EXPECT_EQ(run(rows, 4, none).keep_owner, (std::vector<bool>{true, true, true, true}));
}

TEST(CoveredByFiner, ARowPermutationPermutesTheVerdictAndKeepsTheCensus) {
  // A fixed seed makes the rows repeat from run to run with the same standard library. The test
  // compares two verdicts with each other and holds no expected numbers.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> pos(0.0, 40.0), rad(0.5, 16.0);
  Rows rows;
  for (int k = 0; k < 400; ++k) {
    const double r = rad(rng);
    // 3 and 37 share no factor, so each owner's rows spread over all three images. A reach of 1.5
    // times the radius on a 40 pixel square makes overlaps common.
    rows.add(k % 3, k % 37, pos(rng), pos(rng), 1.5 * r, r);
  }
  const auto base = run(rows, 37);
  // Without a flagged row the comparisons below would prove nothing.
  EXPECT_GT(base.census.rows_flagged, 0u);
  std::vector<std::size_t> perm(400);
  std::iota(perm.begin(), perm.end(), 0);
  std::shuffle(perm.begin(), perm.end(), rng);
  Rows shuffled;
  for (std::size_t k : perm)
    shuffled.add(rows.image[k], rows.owner[k], rows.xy[2 * k], rows.xy[2 * k + 1], rows.reach[k], rows.radius[k]);
  const auto moved = run(shuffled, 37);
  for (std::size_t k = 0; k < perm.size(); ++k) {
    // Row k of the shuffled set is row perm[k] of the base, so the index is mapped on the base
    // side. Owner ids are not renumbered, which lets keep_owner be compared directly further down.
    EXPECT_EQ(moved.flagged[k], base.flagged[perm[k]]);
    EXPECT_EQ(moved.keep_row[k], base.keep_row[perm[k]]);
  }
  EXPECT_EQ(moved.census, base.census);
  EXPECT_EQ(moved.keep_owner, base.keep_owner);
}

TEST(CoveredByFiner, OneThreadAndThePoolGiveTheSameVerdict) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<double> pos(0.0, 300.0), rad(0.5, 16.0);
  Rows rows;
  // 4000 rows on each of five images and about five rows per owner, so that there is real work to
  // divide among threads.
  for (int k = 0; k < 20000; ++k) {
    const double r = rad(rng);
    rows.add(k % 5, k % 4001, pos(rng), pos(rng), 0.5 * r, r);
  }
  const auto pooled = run(rows, 4001);
  CoveredByFiner single;
  {
    // The limit holds while this object lives; the block ends it right after the second run.
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    single = run(rows, 4001);
  }
  EXPECT_GT(pooled.census.pairs_finer, 0u);
  EXPECT_EQ(single.flagged, pooled.flagged);
  EXPECT_EQ(single.keep_owner, pooled.keep_owner);
  EXPECT_EQ(single.census, pooled.census);
}

TEST(CoveredByFiner, RefusalsInOrderWithTheirSentences) {
  Rows rows;
  rows.add(0, 0, 0, 0, 1, 1);
  rows.add(0, 1, 0, 0, 1, 1);
  rows.add(0, 1, 0, 0, 1, 1);
  Rows short_xy = Rows();
  short_xy.image = rows.image;
  short_xy.owner = rows.owner;
  // Two positions for three rows; the other columns agree, so this is the only mismatch.
  short_xy.xy = {0, 0, 1, 1};
  short_xy.reach = rows.reach;
  short_xy.radius = rows.radius;
  EXPECT_EQ(refusal(short_xy, 2), "image_of_row states 3 rows, owner_of_row 3, xy_px 2, reach_px 3, radius_px 3");
  short_xy.with_protection = true;
  // One flag for three rows. The sentence gains its protected part only when flags are given.
  short_xy.guarded = {0};
  EXPECT_EQ(refusal(short_xy, 2),
            "image_of_row states 3 rows, owner_of_row 3, xy_px 2, reach_px 3, radius_px 3 and protected 1");

  CoveredByFinerOptions options;
  for (const auto& [ratio, text] : std::vector<std::pair<double, std::string>>{{0.5, "0.5"}, {kNaN, "NaN"}, {kInf, "inf"}}) {
    options.ratio = ratio;
    EXPECT_EQ(refusal(rows, 2, options), "the scale ratio must be finite and at least 1, and " + text + " is not");
  }
  // Put back to a valid value because the ratio is checked before the floor and would hide the
  // floor's refusal.
  options.ratio = 1.0;
  // Negative zero compares equal to 0 and means no floor.
  options.min_fine_radius_px = -0.0;
  EXPECT_EQ(refusal(rows, 2, options), "accepted");
  options.min_fine_radius_px = -1.0;
  EXPECT_EQ(refusal(rows, 2, options), "the fine-radius floor must be finite and not negative, and -1 is not");
  options.min_fine_radius_px = kNaN;
  EXPECT_EQ(refusal(rows, 2, options), "the fine-radius floor must be finite and not negative, and NaN is not");

  Rows owners;
  for (int k = 0; k < 3; ++k) owners.add(0, 0, 0, 0, 1, 1);
  // Owners run from 0 to 4 when 5 are declared, so 5 is the first id out of range.
  owners.add(0, 5, 0, 0, 1, 1);
  EXPECT_EQ(refusal(owners, 5), "row 3 names owner 5, and 5 owners were declared");
  owners.owner[3] = -2;
  EXPECT_EQ(refusal(owners, 5), "row 3 names owner -2, and 5 owners were declared");

  Rows negative;
  negative.add(0, 0, 0, 0, 1, 1);
  // Passes validation and is refused by the pair search, whose sentence comes through unchanged.
  negative.add(0, 0, 0, 0, -2.5, 1);
  EXPECT_EQ(refusal(negative, 1), "row 1 states a negative reach -2.5");

  // The flag is set before the call, so the run ends at the first stop check, after validation has
  // accepted the rows.
  std::atomic<bool> stop{true};
  const auto cancelled = covered_by_finer(rows.view(), 2, {}, orvane_progress::Progress::create(nullptr, &stop));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "the rule was asked to stop before it had a verdict, so nothing was decided");
}

TEST(CoveredByFiner, NoRowsGiveAnEmptyVerdict) {
  Rows rows;
  const auto v = run(rows, 3);
  EXPECT_TRUE(v.flagged.empty());
  // The owner verdict is sized by the declared owners, not by those that appear in rows.
  EXPECT_EQ(v.keep_owner.size(), 3u);
  EXPECT_EQ(v.census.rows, 0u);
}

}  // namespace
}  // namespace orvane_core::analysis::covered_by_finer
