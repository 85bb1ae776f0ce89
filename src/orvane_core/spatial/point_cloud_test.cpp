/*
 * Checks the tree's answers against exhaustive distance scans and pins down its edge cases. The
 * main helper builds a cloud from seeded grid points, runs the query methods and compares them
 * with brute force; a second helper runs a callable under a chosen thread limit. The remaining
 * tests use a few hand-placed points to fix the rules for empty clouds, radii, NaN, duplicates,
 * zero sizes, count limits and infinite distances.
 */
#include "orvane_core/spatial/point_cloud.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::spatial {
namespace {

// Subtracts and sums in the same order and type as the tree's own distance, so the tests can
// compare results with exact equality rather than a tolerance.
template <class T, std::size_t D>
T brute_d2(const std::vector<T>& pts, std::size_t i, const T* q) {
  T s = (q[0] - pts[i * D]) * (q[0] - pts[i * D]);
  for (std::size_t a = 1; a < D; ++a) s += (q[a] - pts[i * D + a]) * (q[a] - pts[i * D + a]);
  return s;
}

// Points on a coarse grid so that exact ties and duplicates occur, plus a few far points.
template <class T, std::size_t D>
std::vector<T> grid_points(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  // Coordinates are multiples of 0.25 from 0 to 10, which float represents exactly. In 2-D there
  // are 41 * 41 = 1681 cells, so 2000 points must contain duplicates.
  std::uniform_int_distribution<int> cell(0, 40);
  std::vector<T> p(n * D);
  for (auto& v : p) v = static_cast<T>(cell(rng)) * T(0.25);
  return p;
}

// Checks every query against brute force: distances of a sorted row must be the k smallest, the
// radius hits the exact inclusive set.
template <class T, std::size_t D>
void check_against_brute_force(std::size_t n, std::size_t n_queries) {
  const auto pts = grid_points<T, D>(n, 7);
  const auto qs = grid_points<T, D>(n_queries, 11);
  const PointCloud<T, D> cloud(pts, n);
  const std::size_t k = 8;
  // Grid offsets can hit this radius exactly: 0.75 and 1.0 on two axes give 0.5625 + 1.0 = 1.5625,
  // which equals r2. That exercises the inclusive edge.
  const T radius = T(1.25);
  const T r2 = radius * radius;
  const auto nk = cloud.nearest_k(qs, n_queries, k);
  const auto nkr = cloud.nearest_k_within_radius(qs, n_queries, k, radius);
  const auto wr = cloud.within_radius(qs, n_queries, radius);
  const auto nn = cloud.nearest(qs, n_queries);
  for (std::size_t q = 0; q < n_queries; ++q) {
    const T* qp = &qs[q * D];
    std::vector<T> all(n);
    for (std::size_t i = 0; i < n; ++i) all[i] = brute_d2<T, D>(pts, i, qp);
    std::vector<T> sorted = all;
    std::sort(sorted.begin(), sorted.end());
    // Distances are compared, not indexes, because with ties several points are equally right
    // answers.
    ASSERT_EQ(all[nn[q]], sorted[0]);
    for (std::size_t j = 0; j < k; ++j) {
      // Holds because n is larger than k and the grid has no NaN, so an unbounded search fills
      // each row.
      ASSERT_NE(nk[q * k + j], kNoNeighbor);
      EXPECT_EQ(all[nk[q * k + j]], sorted[j]) << "query " << q << " slot " << j;
      // The bounded row must match the same sorted distances up to the radius and hold kNoNeighbor
      // from there on.
      const bool in = sorted[j] <= r2;
      if (in) {
        EXPECT_EQ(all[nkr[q * k + j]], sorted[j]);
      } else {
        EXPECT_EQ(nkr[q * k + j], kNoNeighbor);
      }
    }
    std::vector<std::uint32_t> got(wr.indices.begin() + wr.offsets[q],
                                   wr.indices.begin() + wr.offsets[q + 1]);
    // Radius hits come in tree order, while `want` is built in ascending index order.
    std::sort(got.begin(), got.end());
    std::vector<std::uint32_t> want;
    for (std::size_t i = 0; i < n; ++i)
      if (all[i] <= r2) want.push_back(static_cast<std::uint32_t>(i));
    EXPECT_EQ(got, want);
  }
  // Self queries: the nearest other point by index, distances as brute force.
  const auto self = cloud.self_nearest_k(3);
  const auto nnd = cloud.nearest_neighbor_distances();
  // Each checked point costs a scan over all n points, so only one in 17 is checked.
  for (std::size_t i = 0; i < n; i += 17) {
    T best = std::numeric_limits<T>::infinity();
    for (std::size_t j = 0; j < n; ++j)
      if (j != i) best = std::min(best, brute_d2<T, D>(pts, j, &pts[i * D]));
    EXPECT_EQ(nnd[i], std::sqrt(best));
    // With duplicates the distance to the nearest other point can be 0, so the index has to be
    // checked as well as the distance.
    EXPECT_NE(self[i * 3], i);
    EXPECT_EQ((brute_d2<T, D>(pts, self[i * 3], &pts[i * D])), best);
  }
}

// Runs f in an arena that admits at most `threads` threads. execute returns after f has finished,
// so f may capture locals by reference.
template <class F>
void on_threads(int threads, F f) {
  tbb::task_arena arena(threads);
  arena.execute(f);
}

// These clouds are below the parallel build threshold, so the tree is built serially in both
// rounds. The thread limit matters for nearest_k_within_radius, which spreads its rows over the
// pool.
TEST(PointCloud, MatchesBruteForceOnOneAndEightThreads) {
  for (int threads : {1, 8}) {
    on_threads(threads, [] {
      check_against_brute_force<float, 2>(2000, 150);
      check_against_brute_force<double, 2>(2000, 150);
      check_against_brute_force<float, 3>(3000, 150);
      check_against_brute_force<double, 3>(3000, 150);
    });
  }
}

TEST(PointCloud, SameAnswersWhetherBuiltSeriallyOrOnThePool) {
  // 300,000 points pass the parallel build threshold; the answers must not depend on the thread count.
  const std::size_t n = 300000;
  const auto pts = grid_points<float, 3>(n, 3);
  const auto qs = grid_points<float, 3>(500, 5);
  // Declared outside the lambdas because each cloud is destroyed when its lambda ends.
  std::vector<std::uint32_t> a, b;
  RadiusHits ra, rb;
  on_threads(1, [&] {
    PointCloud<float, 3> c(pts, n);
    a = c.nearest_k(qs, 500, 6);
    ra = c.within_radius(qs, 500, 0.5f);
  });
  on_threads(8, [&] {
    PointCloud<float, 3> c(pts, n);
    b = c.nearest_k(qs, 500, 6);
    rb = c.within_radius(qs, 500, 0.5f);
  });
  // Whole arrays are compared, order included. This is stricter than comparing distances: the
  // choice among ties and the order of the radius hits depend on the tree's layout, so a different
  // layout would probably show up here.
  EXPECT_EQ(a, b);
  EXPECT_EQ(ra.offsets, rb.offsets);
  EXPECT_EQ(ra.indices, rb.indices);
}

TEST(PointCloud, EmptyAndOnePointClouds) {
  const std::vector<double> none;
  const PointCloud<double, 2> empty(none, 0);
  const std::vector<double> q = {1.0, 2.0, 3.0, 4.0};
  EXPECT_EQ(empty.nearest(q, 2), (std::vector<std::uint32_t>{kNoNeighbor, kNoNeighbor}));
  EXPECT_EQ(empty.nearest_k(q, 2, 2), std::vector<std::uint32_t>(4, kNoNeighbor));
  EXPECT_EQ(empty.nearest_k_within_radius(q, 2, 1, 5.0), std::vector<std::uint32_t>(2, kNoNeighbor));
  const auto r = empty.within_radius(q, 2, 5.0);
  // Two queries need three offsets even when none of them has a hit.
  EXPECT_EQ(r.offsets, (std::vector<std::uint32_t>{0, 0, 0}));
  EXPECT_TRUE(r.indices.empty());
  EXPECT_TRUE(empty.self_nearest_k(3).empty());
  EXPECT_TRUE(empty.nearest_neighbor_distances().empty());

  const std::vector<double> one = {1.0, 1.0};
  const PointCloud<double, 2> single(one, 1);
  EXPECT_EQ(single.nearest_neighbor_distances(),
            (std::vector<double>{std::numeric_limits<double>::infinity()}));
  EXPECT_EQ(single.self_nearest_k(2), std::vector<std::uint32_t>(2, kNoNeighbor));
  // Two rows of three: each query finds the only point and the other slots stay unfilled.
  EXPECT_EQ(single.nearest_k(q, 2, 3),
            (std::vector<std::uint32_t>{0, kNoNeighbor, kNoNeighbor, 0, kNoNeighbor, kNoNeighbor}));
}

TEST(PointCloud, RadiusRules) {
  // Points at distance 0, 1 (exactly), 2 from the origin on the x axis.
  const std::vector<float> pts = {0, 0, 1, 0, 2, 0};
  const PointCloud<float, 2> c(pts, 3);
  const std::vector<float> origin = {0, 0};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float radius;
    std::vector<std::uint32_t> hits;
  };
  // The squared distances are 0, 1 and 4. A radius of -1 squares to 1 and so behaves like 1, 0
  // still matches the point at the origin, NaN matches nothing, and 2.5 squares to 6.25 and takes
  // in all three.
  const Case cases[] = {{1.0f, {0, 1}}, {-1.0f, {0, 1}}, {0.0f, {0}}, {nan, {}}, {2.5f, {0, 1, 2}}};
  for (const auto& cs : cases) {
    auto r = c.within_radius(origin, 1, cs.radius);
    std::vector<std::uint32_t> got(r.indices.begin(), r.indices.end());
    // Sorting is needed for the radius hits only; the k-nearest row below is already nearest
    // first, which for these points is also index order.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, cs.hits) << cs.radius;
    auto k = c.nearest_k_within_radius(origin, 1, 3, cs.radius);
    std::vector<std::uint32_t> want = cs.hits;
    want.resize(3, kNoNeighbor);
    EXPECT_EQ(k, want) << cs.radius;
  }
}

TEST(PointCloud, NanQueriesAndNanPoints) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Point 1 is (NaN, 0, 0); points 0 and 2 are ordinary.
  const std::vector<double> pts = {0, 0, 0, nan, 0, 0, 1, 1, 1};
  const PointCloud<double, 3> c(pts, 3);
  const std::vector<double> q = {nan, 0, 0};
  EXPECT_EQ(c.nearest(q, 1), (std::vector<std::uint32_t>{kNoNeighbor}));
  EXPECT_EQ(c.nearest_k(q, 1, 2), std::vector<std::uint32_t>(2, kNoNeighbor));
  EXPECT_TRUE(c.within_radius(q, 1, 100.0).indices.empty());
  // The NaN point is never a hit, and its own rows are empty.
  const std::vector<double> near_nan = {0.1, 0, 0};
  // Two points are indexed and they keep their original numbers, so the row shows 0 and 2 and
  // leaves the third slot empty.
  EXPECT_EQ(c.nearest_k(near_nan, 1, 3), (std::vector<std::uint32_t>{0, 2, kNoNeighbor}));
  const auto self = c.self_nearest_k(2);
  // With k = 2, elements 2 and 3 are the row of point 1, which shows that a NaN point still takes
  // up a full row.
  EXPECT_EQ(std::vector<std::uint32_t>(self.begin() + 2, self.begin() + 4),
            std::vector<std::uint32_t>(2, kNoNeighbor));
  EXPECT_EQ(c.nearest_neighbor_distances()[1], std::numeric_limits<double>::infinity());
}

TEST(PointCloud, DuplicatesListEachOtherFirst) {
  // Points 0 and 2 coincide at (5, 5). Since a point is excluded by index, each must report the
  // other at distance 0.
  const std::vector<double> pts = {5, 5, 0, 0, 5, 5};
  const PointCloud<double, 2> c(pts, 3);
  const auto self = c.self_nearest_k(1);
  EXPECT_EQ(self[0], 2u);
  EXPECT_EQ(self[2], 0u);
  const auto d = c.nearest_neighbor_distances();
  EXPECT_EQ(d[0], 0.0);
  EXPECT_EQ(d[2], 0.0);
  // within_radius keeps the query point itself.
  const std::vector<double> q = {0, 0};
  // A zero radius still matches, because a squared distance of 0 passes the inclusive test.
  EXPECT_EQ(c.within_radius(q, 1, 0.0).indices, (std::vector<std::uint32_t>{1}));
}

TEST(PointCloud, ZeroKAndZeroQueries) {
  const std::vector<float> pts = {0, 0, 0, 1, 1, 1};
  const PointCloud<float, 3> c(pts, 2);
  const std::vector<float> q = {0, 0, 0};
  EXPECT_TRUE(c.nearest_k(q, 1, 0).empty());
  EXPECT_TRUE(c.nearest_k_within_radius(q, 1, 0, 1.0f).empty());
  EXPECT_TRUE(c.self_nearest_k(0).empty());
  const std::vector<float> none;
  EXPECT_TRUE(c.nearest(none, 0).empty());
  // With no queries the offsets still hold their leading 0.
  EXPECT_EQ(c.within_radius(none, 0, 1.0f).offsets, (std::vector<std::uint32_t>{0}));
  // The length check still runs first.
  EXPECT_THROW(c.nearest_k(q, 2, 0), orvane::ContractViolation);
}

TEST(PointCloud, Contracts) {
  const std::vector<double> pts = {0, 0, 0};
  try {
    // Two 2-D points need four coordinates and three are given. If nothing is thrown, FAIL ends
    // the test.
    PointCloud<double, 2> c(pts, 2);
    FAIL();
  } catch (const orvane::ContractViolation& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("positions length must be 2 * n_points"));
  }
  const std::vector<double> p3 = {0, 0, 0};
  PointCloud<double, 3> c(p3, 1);
  // The largest size_t plus one wraps to 0, which the method must reject rather than search with.
  EXPECT_THROW(c.self_nearest_k(std::numeric_limits<std::size_t>::max()), orvane::ContractViolation);
  // 2^32 − 1 points fit (the last index stays below the "no neighbour" value); 2^32 do not.
  EXPECT_NO_THROW(check_point_count(4294967295ull));
  try {
    check_point_count(4294967296ull);
    FAIL();
  } catch (const orvane::ContractViolation& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("point count fits in the tree's u32 item index: "));
  }
  EXPECT_NO_THROW(check_hit_count(4294967295ull));
  EXPECT_THROW(check_hit_count(4294967296ull), orvane::ContractViolation);
}

// Point 0 lies at x = +infinity, so its squared distance is infinite. nearest_k searches with an
// infinite inclusive bound, so the point is still listed, after the finite one.
TEST(PointCloud, InfiniteDistancesAreWithinTheUnboundedBound) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> pts = {inf, 0, 0, 0};
  const PointCloud<float, 2> c(pts, 2);
  const std::vector<float> q = {0, 0};
  EXPECT_EQ(c.nearest_k(q, 1, 2), (std::vector<std::uint32_t>{1, 0}));
}

}  // namespace
}  // namespace orvane_core::spatial
