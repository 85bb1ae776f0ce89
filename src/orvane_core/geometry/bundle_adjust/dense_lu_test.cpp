/*
 * Holds the fast dense kernels to exact bits: each result is compared with a plain scalar loop
 * written here or, for a point's update split into runs of rows, with the unsplit update. plain_lu
 * is the reference for both solvers and a double loop over a point's entries for the Schur
 * updates, so a kernel that changes its order of operations shows up as a mismatch. The tile
 * layout is checked on its own, since the tiled update is filled and read back through it.
 */
#include "orvane_core/geometry/bundle_adjust/dense_lu.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "orvane_core/geometry/test_scene.hpp"

namespace orvane_core::geometry::bundle_adjust {
namespace {

using test::Stream;

// The textbook elimination, one scalar at a time: the kernels must give these bits on every machine.
bool plain_lu(std::vector<double> a, std::vector<double>& b, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t pivot = k;
    // The strict comparison keeps the first row on a tie, as the kernels must. A NaN already on
    // the diagonal also stays the pivot, because no comparison with it is true, and is then caught
    // below.
    for (std::size_t r = k + 1; r < n; ++r)
      if (std::fabs(a[r * n + k]) > std::fabs(a[pivot * n + k])) pivot = r;
    const double best = std::fabs(a[pivot * n + k]);
    // The negated test refuses a NaN as well as zero; isfinite adds infinity.
    if (!(best > 0.0) || !std::isfinite(best)) return false;
    for (std::size_t c = 0; c < n; ++c) std::swap(a[pivot * n + c], a[k * n + c]);
    std::swap(b[pivot], b[k]);
    for (std::size_t r = k + 1; r < n; ++r) {
      // Multiplying by the rounded reciprocal can differ in the last bit from dividing, so the
      // kernels have to form the factor this way too.
      const double f = a[r * n + k] * (1.0 / a[k * n + k]);
      // Skipping is part of the reference: subtracting a zero product could turn −0.0 into 0.0, or
      // give NaN against an infinite entry.
      if (f == 0.0) continue;
      for (std::size_t c = k + 1; c < n; ++c) a[r * n + c] -= f * a[k * n + c];
      b[r] -= f * b[k];
    }
  }
  for (std::size_t k = n; k-- > 0;) {
    double s = b[k];
    for (std::size_t c = k + 1; c < n; ++c) s -= a[k * n + c] * b[c];
    b[k] = s / a[k * n + k];
  }
  return true;
}

// Compares bytes, so 0.0 and −0.0 differ and two NaNs with the same bits agree; the size test
// comes first so that memcmp reads inside both arrays.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

TEST(DenseLu, MatchesThePlainEliminationBitForBit) {
  Stream s(3);
  // Sizes on both sides of the four-lane width, and one with a zero column below the diagonal.
  for (const std::size_t n : {1u, 3u, 4u, 5u, 9u, 31u, 64u}) {
    std::vector<double> a(n * n), b(n);
    for (double& v : a) v = s.uniform(-1, 1);
    for (double& v : b) v = s.uniform(-1, 1);
    if (n > 4)
      for (std::size_t r = 2; r < n; ++r) a[r * n + 1] = 0.0;
    std::vector<double> expect = b, got = b, m = a;
    ASSERT_TRUE(plain_lu(a, expect, n)) << n;
    ASSERT_TRUE(lu_solve_in_place(m, got, n)) << n;
    EXPECT_TRUE(same_bits(expect, got)) << n;
    // And it solves the system.
    for (std::size_t r = 0; r < n; ++r) {
      // Equal bits only show agreement with plain_lu; multiplying back by the original matrix
      // checks the solution independently, within a tolerance because rounding remains.
      double lhs = 0.0;
      for (std::size_t c = 0; c < n; ++c) lhs += a[r * n + c] * got[c];
      EXPECT_NEAR(lhs, b[r], 1e-9) << n << " row " << r;
    }
  }
}

TEST(DenseLu, BlockedOnThePoolMatchesThePlainEliminationOnEveryThreadCount) {
  Stream s(5);
  // Sizes below, at and well past a panel, and large enough for the updates to go to the pool.
  for (const std::size_t n : {15u, 16u, 33u, 100u, 257u, 400u}) {
    std::vector<double> a(n * n), b(n);
    for (double& v : a) v = s.uniform(-1, 1);
    for (double& v : b) v = s.uniform(-1, 1);
    for (std::size_t r = 2; r < n; ++r) a[r * n + 1] = 0.0;
    std::vector<double> expect = b;
    ASSERT_TRUE(plain_lu(a, expect, n)) << n;
    for (const int threads : {1, 2, 8}) {
      std::vector<double> m = a, got = b;
      bool ok = false;
      tbb::task_arena(threads).execute([&] { ok = lu_solve_blocked(m.data(), got.data(), n, true); });
      ASSERT_TRUE(ok) << n << " on " << threads;
      EXPECT_TRUE(same_bits(expect, got)) << n << " on " << threads;
    }
  }
}

TEST(DenseLu, SingularOrNotFiniteIsRefused) {
  std::vector<double> zero_col{1, 0, 2, 0}, b{1, 1};
  EXPECT_FALSE(lu_solve_in_place(zero_col, b, 2));
  // With pivot row (2, 4) the factor is 0.5 and the last entry becomes 2 − 0.5·4 = 0 exactly, so
  // no tolerance is needed to see the singularity.
  std::vector<double> rank_one{1, 2, 2, 4};
  b = {1, 1};
  EXPECT_FALSE(lu_solve_in_place(rank_one, b, 2));
  std::vector<double> nan{std::numeric_limits<double>::quiet_NaN(), 0, 0, 1};
  b = {1, 1};
  EXPECT_FALSE(lu_solve_in_place(nan, b, 2));
}

TEST(SchurPointUpdate, UpperTriangleMatchesThePlainDoubleLoopBitForBit) {
  Stream s(8);
  constexpr std::size_t n = 23;
  // Entries on columns 0, 0 (repeated), 3–9 (one run longer than four) and 12–14.
  const std::vector<std::uint32_t> cols{0, 0, 3, 4, 5, 6, 7, 8, 9, 12, 13, 14};
  // Entry 1 shares column 0 with entry 0, so its first is 0, not 1: both rows take both entries,
  // and the diagonal place (0, 0) receives four subtractions.
  const std::vector<std::uint32_t> first{0, 0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  // A repeated column needs a segment of its own, as a segment steps one column per entry. {3, 2,
  // 7} maps entries 2–8 to columns 3–9, and the four lengths add up to the 12 entries.
  const std::vector<SchurSegment> segs{{0, 0, 1}, {0, 1, 1}, {3, 2, 7}, {12, 9, 3}};
  const std::size_t m = cols.size();
  std::vector<double> wx(m), wy(m), wz(m), zx(m), zy(m), zz(m), start(n * n);
  for (auto* v : {&wx, &wy, &wz, &zx, &zy, &zz, &start})
    for (double& x : *v) x = s.uniform(-2, 2);
  std::vector<double> expect = start, got = start;
  for (std::size_t r = 0; r < m; ++r)
    for (std::size_t c = 0; c < m; ++c)
      if (cols[c] >= cols[r]) expect[cols[r] * n + cols[c]] -= zx[r] * wx[c] + zy[r] * wy[c] + zz[r] * wz[c];
  schur_point_update(got.data(), n, cols, first.data(), zx.data(), zy.data(), zz.data(), wx.data(), wy.data(),
                     wz.data(), segs);
  // The start values fill the lower triangle too, so comparing whole matrices also checks that the
  // kernel leaves it alone.
  EXPECT_TRUE(same_bits(expect, got));
}

TEST(SchurPointUpdate, RunsOfRowsBetweenColumnsGiveTheWholeUpdatesBits) {
  Stream s(9);
  constexpr std::size_t n = 23;
  const std::vector<std::uint32_t> cols{0, 0, 3, 4, 5, 6, 7, 8, 9, 12, 13, 14};
  const std::vector<std::uint32_t> first{0, 0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  const std::vector<SchurSegment> segs{{0, 0, 1}, {0, 1, 1}, {3, 2, 7}, {12, 9, 3}};
  const std::size_t m = cols.size();
  std::vector<double> wx(m), wy(m), wz(m), zx(m), zy(m), zz(m), start(n * n);
  for (auto* v : {&wx, &wy, &wz, &zx, &zy, &zz, &start})
    for (double& x : *v) x = s.uniform(-2, 2);
  std::vector<double> whole = start;
  schur_point_update(whole.data(), n, cols, first.data(), zx.data(), zy.data(), zz.data(), wx.data(), wy.data(),
                     wz.data(), segs);
  // Rows, first and the z arrays shift to lo, but w and the segments stay whole, because first
  // holds entry numbers of the whole point.
  auto run = [&](std::vector<double>& out, std::size_t lo, std::size_t hi) {
    schur_point_update(out.data(), n, std::span<const std::uint32_t>(cols).subspan(lo, hi - lo), &first[lo],
                       &zx[lo], &zy[lo], &zz[lo], wx.data(), wy.data(), wz.data(), segs);
  };
  // Cut where the column changes, the later run first.
  for (const std::size_t cut : {2u, 5u, 9u, 11u}) {
    // A cut at 1 would split the two rows of column 0; with the later run first, their
    // subtractions would swap order and could round differently.
    std::vector<double> split = start;
    run(split, cut, m);
    run(split, 0, cut);
    EXPECT_TRUE(same_bits(whole, split)) << cut;
  }
}

// Every stored entry (the lens rows whole, an image's rows from its diagonal tile on) has a place of
// its own, and the places fill the storage.
TEST(TileLayout, EveryStoredEntryHasItsOwnPlaceAndRowsRunInStretches) {
  for (const auto& [lens, images] : {std::pair<std::size_t, std::size_t>{2, 5}, {5, 3}, {2, 1}, {7, 0}}) {
    const TileLayout lay{lens + 6 * images, lens};
    const std::size_t n = lay.n;
    std::vector<int> hits(lay.size(), 0);
    for (std::size_t r = 0; r < n; ++r)
      for (std::size_t c = r < lens ? 0 : lay.group_start(r); c < n; ++c) {
        const std::size_t at = lay.offset(r, c);
        ASSERT_LT(at, lay.size()) << r << " " << c;
        ++hits[at];
      }
    // A count of 0 would be a gap in the storage, 2 or more a place shared by several entries.
    for (std::size_t k = 0; k < hits.size(); ++k) EXPECT_EQ(hits[k], 1) << "lens " << lens << " place " << k;
    // An image's tiles lie side by side from its diagonal tile on.
    for (std::size_t ra = lens; ra < n; ra += 6) EXPECT_EQ(lay.offset(ra, ra), lay.band(ra));
    for (std::size_t r = 0; r < n; ++r) {
      // The pieces must cover columns r to n in order without gap or overlap, each one contiguous
      // in storage; next carries the column where the following piece has to begin.
      std::size_t next = r;
      lay.for_row_pieces(r, r, n, [&](std::size_t at, std::size_t first, std::size_t len) {
        EXPECT_EQ(first, next);
        EXPECT_GT(len, 0u);
        for (std::size_t k = 0; k < len; ++k) EXPECT_EQ(lay.offset(r, first + k), at + k);
        next = first + len;
      });
      EXPECT_EQ(next, n);
    }
  }
}

TEST(SchurPointUpdate, TiledMatchesThePlainDoubleLoopBitForBit) {
  Stream s(10);
  const TileLayout lay{3 + 6 * 4, 3};
  const std::size_t n = lay.n;
  // Lens columns 0, 0 (repeated) and 2, then images 0, 2 and 3: the last two adjacent, cut at their
  // boundary into two segments.
  std::vector<std::uint32_t> cols{0, 0, 2};
  for (std::uint32_t c = 3; c < 9; ++c) cols.push_back(c);
  for (std::uint32_t c = 15; c < 27; ++c) cols.push_back(c);
  const std::size_t m = cols.size();
  std::vector<std::uint32_t> first(m);
  // A repeated column takes over the first of the entry before it, giving 0, 0, 2, 3 and so on.
  for (std::size_t r = 0; r < m; ++r) first[r] = r > 0 && cols[r] == cols[r - 1] ? first[r - 1] : static_cast<std::uint32_t>(r);
  const std::vector<SchurSegment> segs{{0, 0, 1}, {0, 1, 1}, {2, 2, 1}, {3, 3, 6}, {15, 9, 6}, {21, 15, 6}};
  std::vector<double> wx(m), wy(m), wz(m), zx(m), zy(m), zz(m), start(n * n);
  for (auto* v : {&wx, &wy, &wz, &zx, &zy, &zz, &start})
    for (double& x : *v) x = s.uniform(-2, 2);
  std::vector<double> expect = start;
  for (std::size_t r = 0; r < m; ++r)
    for (std::size_t c = 0; c < m; ++c)
      if (cols[c] >= cols[r]) expect[cols[r] * n + cols[c]] -= zx[r] * wx[c] + zy[r] * wy[c] + zz[r] * wz[c];
  std::vector<double> tiled(lay.size());
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t c = r; c < n; ++c) tiled[lay.offset(r, c)] = start[r * n + c];
  schur_point_update_tiled(tiled.data(), lay, cols, first.data(), zx.data(), zy.data(), zz.data(), wx.data(),
                           wy.data(), wz.data(), segs);
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t c = r; c < n; ++c) {
      const double got = tiled[lay.offset(r, c)];
      EXPECT_EQ(std::memcmp(&got, &expect[r * n + c], sizeof got), 0) << r << " " << c;
    }
}

}  // namespace
}  // namespace orvane_core::geometry::bundle_adjust
