#include "orvane_core/features/feature_match/sweep.hpp"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <tuple>

namespace orvane_core::features::feature_match::sweep {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Doubles = std::vector<double>;

// Positions with the given y values (x = 0) and 1-byte descriptors.
Doubles at_y(std::initializer_list<double> ys) {
  Doubles out;
  for (double y : ys) out.insert(out.end(), {0.0, y});
  return out;
}

TEST(OneWaySweep, SlideKeepsTheNearestRows) {
  // w = 2, image-2 rows at y = 0, 10, 20, 30; every image-2 descriptor is equally far, so the first
  // window row wins and shows where the window stands.
  const Doubles kp2 = at_y({0, 10, 20, 30});
  const Bytes d2{5, 5, 5, 5};
  struct Case {
    double y;
    std::uint32_t row2;
  };
  for (const Case c : {Case{18, 1}, Case{0, 0}, Case{5, 0}, Case{26, 2}, Case{100, 2}}) {
    const Doubles kp1 = at_y({c.y});
    const auto m = match_one_way_sweep(kp1, Bytes{0}, 1, kp2, d2, 4, 2, std::nullopt);
    ASSERT_EQ(m.size(), 1u) << c.y;
    EXPECT_EQ(m[0].row2, c.row2) << c.y;
  }
  // The window never moves back: once at rows 2–3, a later query at y = 0 stays there.
  const auto m = match_one_way_sweep(at_y({30, 0}), Bytes{0, 0}, 2, kp2, d2, 4, 2, std::nullopt);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[1].row2, 2u);
  // The slide example's query with the nearest descriptor at row 2.
  const auto near = match_one_way_sweep(at_y({18}), Bytes{9}, 1, kp2, Bytes{0, 0, 9, 0}, 4, 2, std::nullopt);
  ASSERT_EQ(near.size(), 1u);
  EXPECT_EQ(near[0], (OneWayMatch{0, 2, 0.0}));
}

TEST(OneWaySweep, WindowThresholdAndEmptyCases) {
  const Doubles kp1 = at_y({0, 10}), kp2 = at_y({0, 10, 20});
  const Bytes d1{10, 20}, d2{13, 20, 10};
  // Window 0 and empty images give nothing.
  EXPECT_TRUE(match_one_way_sweep(kp1, d1, 2, kp2, d2, 3, 0, std::nullopt).empty());
  EXPECT_TRUE(match_one_way_sweep(kp1, d1, 2, {}, {}, 0, 3, std::nullopt).empty());
  EXPECT_TRUE(match_one_way_sweep({}, {}, 0, kp2, d2, 3, 3, std::nullopt).empty());
  // The best descriptor of row 0 (image-2 row 2) lies outside a window of 2.
  const auto w2 = match_one_way_sweep(kp1, d1, 2, kp2, d2, 3, 2, std::nullopt);
  EXPECT_EQ(w2, (std::vector<OneWayMatch>{{0, 0, 3.0}, {1, 1, 0.0}}));
  const auto w3 = match_one_way_sweep(kp1, d1, 2, kp2, d2, 3, 3, std::nullopt);
  EXPECT_EQ(w3, (std::vector<OneWayMatch>{{0, 2, 0.0}, {1, 1, 0.0}}));
  // A distance equal to the threshold is accepted, just above it is not.
  EXPECT_EQ(match_one_way_sweep(kp1, d1, 2, kp2, d2, 3, 2, 3.0).size(), 2u);
  EXPECT_EQ(match_one_way_sweep(kp1, d1, 2, kp2, d2, 3, 2, 2.99), (std::vector<OneWayMatch>{{1, 1, 0.0}}));
}

TEST(MutualSweep, FullWindowEqualsBruteForceMutualNearest) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_real_distribution<double> coord(0, 100);
  const std::size_t n1 = 40, n2 = 50, dim = 8;
  Doubles kp1, kp2;
  Bytes d1, d2;
  for (std::size_t i = 0; i < 2 * n1; ++i) kp1.push_back(coord(rng));
  for (std::size_t i = 0; i < 2 * n2; ++i) kp2.push_back(coord(rng));
  for (std::size_t i = 0; i < n1 * dim; ++i) d1.push_back(static_cast<std::uint8_t>(byte(rng)));
  for (std::size_t i = 0; i < n2 * dim; ++i) d2.push_back(static_cast<std::uint8_t>(byte(rng)));
  auto dist2 = [&](std::size_t a, std::size_t b) {
    long s = 0;
    for (std::size_t k = 0; k < dim; ++k) {
      const long d = long{d1[a * dim + k]} - long{d2[b * dim + k]};
      s += d * d;
    }
    return s;
  };
  // Random bytes make ties vanishingly unlikely, so plain nearest neighbours decide.
  std::set<std::tuple<std::uint32_t, std::uint32_t, double>> expect;
  for (std::size_t a = 0; a < n1; ++a) {
    std::size_t b = 0;
    for (std::size_t j = 1; j < n2; ++j)
      if (dist2(a, j) < dist2(a, b)) b = j;
    std::size_t back = 0;
    for (std::size_t i = 1; i < n1; ++i)
      if (dist2(i, b) < dist2(back, b)) back = i;
    if (back == a) expect.insert({std::uint32_t(a), std::uint32_t(b), std::sqrt(double(dist2(a, b)))});
  }
  const auto got = mutual_best_match_sweep(kp1, d1, n1, kp2, d2, n2, dim, n2, std::nullopt);
  std::set<std::tuple<std::uint32_t, std::uint32_t, double>> got_set;
  for (const auto& m : got) got_set.insert({m.idx1, m.idx2, m.distance});
  EXPECT_FALSE(expect.empty());
  EXPECT_EQ(got_set, expect);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end(), [](auto& a, auto& b) { return a.idx1 < b.idx1; }));
  EXPECT_TRUE(mutual_best_match_sweep(kp1, d1, n1, kp2, d2, n2, dim, 0, std::nullopt).empty());
}

TEST(MutualSweep, OnlyConfirmedPairsWithCallerIndexes) {
  // Image 1 rows a (y 5) and c (y 1) both prefer image-2 row 0, which picks c back; unsorted input.
  const Doubles kp1{0, 5, 0, 1}, kp2{0, 3, 0, 9};
  const Bytes d1{10, 11}, d2{11, 200};
  const auto m = mutual_best_match_sweep(kp1, d1, 2, kp2, d2, 2, 1, 2, std::nullopt);
  EXPECT_EQ(m, (std::vector<MutualMatch>{{1, 0, 0.0}}));
  // Equal distances: the candidate earlier in y (then x) order wins.
  const Doubles tie2{5, 7, 1, 7};
  const auto t = match_one_way_sweep(at_y({7}), Bytes{10}, 1, Doubles{1, 7, 5, 7}, Bytes{12, 8}, 2, 2, std::nullopt);
  EXPECT_EQ(t[0].row2, 0u);
  const auto tm = mutual_best_match_sweep(at_y({7}), Bytes{10}, 1, tie2, Bytes{8, 12}, 2, 1, 2, std::nullopt);
  EXPECT_EQ(tm, (std::vector<MutualMatch>{{0, 1, 2.0}}));
  EXPECT_EQ(argsort_by_y(Doubles{3, 1, 0, 2, 1, 1, std::nan(""), 0}, 4), (std::vector<std::uint32_t>{3, 2, 0, 1}));
}

TEST(GeometricSweep, RejectedCandidatesNeverMatch) {
  const geometric_filter::Mat3 k{500, 0, 320, 0, 500, 240, 0, 0, 1}, eye{1, 0, 0, 0, 1, 0, 0, 0, 1};
  const auto g = *StereoPairGeometry::create(k, k, eye, eye, {0, 0, 0}, {-1, 0, 0});
  const GeometricFilterConfig cfg;
  const Doubles kp1{320, 240}, kp2{270, 240, 271, 240};
  const Doubles a1{10, 0, 0, 10};
  // Row 0 has the exact descriptor but a shape turned by 180°; row 1 fits.
  const Doubles a2{-10, 0, 0, -10, 10, 0, 0, 10};
  const Bytes d1{50}, d2{50, 60};
  EXPECT_EQ(match_one_way_sweep(kp1, d1, 1, kp2, d2, 2, 2, std::nullopt), (std::vector<OneWayMatch>{{0, 0, 0.0}}));
  EXPECT_EQ(match_one_way_sweep_geometric(kp1, d1, 1, kp2, d2, 2, 2, std::nullopt, a1, a2, g, cfg),
            (std::vector<OneWayMatch>{{0, 1, 10.0}}));
  const Doubles all_out{-10, 0, 0, -10, -10, 0, 0, -10};
  EXPECT_TRUE(match_one_way_sweep_geometric(kp1, d1, 1, kp2, d2, 2, 2, std::nullopt, a1, all_out, g, cfg).empty());
  // Mutual: the backward pass judges with the reverse geometry and still confirms the pair.
  EXPECT_EQ(mutual_best_match_sweep_geometric(kp1, d1, 1, kp2, d2, 2, 1, 2, std::nullopt, a1, a2, g, cfg),
            (std::vector<MutualMatch>{{0, 1, 10.0}}));
  const auto r = reverse_geometry(*StereoPairGeometry::create(k, k, eye, geometric_filter::Mat3{0, -1, 0, 1, 0, 0, 0, 0, 1},
                                                              {0, 0, 0}, {1, 2, 3}));
  EXPECT_EQ(r.rotation_2x2, (geometric_filter::Mat2{0, 1, -1, 0}));
  EXPECT_EQ(r.camera1.t, (geometric_filter::Vec3{1, 2, 3}));
}

TEST(GeometricSweep, MutualIsBothFullPassesOnAnyThreadCount) {
  // A sideways pair of 600 rows, half of them seen by both cameras; the mutual sweep equals the pairs
  // that a full pass each way (the way back with the reverse geometry) confirm, on one thread and eight.
  const geometric_filter::Mat3 k{500, 0, 320, 0, 500, 240, 0, 0, 1}, eye{1, 0, 0, 0, 1, 0, 0, 0, 1};
  const auto g = *StereoPairGeometry::create(k, k, eye, eye, {0, 0, 0}, {-1, 0, 0});
  const GeometricFilterConfig cfg{15.0, 0.5, 0.5, 2.0};
  std::mt19937 rng(13);
  std::uniform_real_distribution<double> u(0, 1);
  std::uniform_int_distribution<int> byte(0, 7);
  const std::size_t n = 600, dim = 16;
  Doubles kp1, kp2, a1, a2;
  Bytes d1, d2;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = 640 * u(rng), y = 480 * u(rng), z = 5 + 20 * u(rng);
    const bool shared = i % 2 == 0;
    kp1.insert(kp1.end(), {x, y});
    kp2.insert(kp2.end(), {shared ? x - 500.0 / z : 640 * u(rng), shared ? y : 480 * u(rng)});
    a1.insert(a1.end(), {30 / z, 0, 0, 30 / z});
    const double s2 = shared ? 30 / z : 0.5 + 3 * u(rng);
    a2.insert(a2.end(), {s2, 0, 0, s2});
    for (std::size_t k2 = 0; k2 < dim; ++k2) {
      const auto b = static_cast<std::uint8_t>(byte(rng));
      d1.push_back(b);
      d2.push_back(shared ? static_cast<std::uint8_t>(b + (byte(rng) == 0)) : static_cast<std::uint8_t>(byte(rng)));
    }
  }
  const auto o1 = argsort_by_y(kp1, n), o2 = argsort_by_y(kp2, n);
  const auto sorted = [&](const Doubles& v, std::size_t width, const std::vector<std::uint32_t>& o) {
    Doubles out;
    for (auto r : o) out.insert(out.end(), v.begin() + r * width, v.begin() + (r + 1) * width);
    return out;
  };
  const auto sorted_bytes = [&](const Bytes& v, const std::vector<std::uint32_t>& o) {
    Bytes out;
    for (auto r : o) out.insert(out.end(), v.begin() + r * dim, v.begin() + (r + 1) * dim);
    return out;
  };
  const Doubles s1 = sorted(kp1, 2, o1), s2 = sorted(kp2, 2, o2), sa1 = sorted(a1, 4, o1), sa2 = sorted(a2, 4, o2);
  const Bytes sd1 = sorted_bytes(d1, o1), sd2 = sorted_bytes(d2, o2);
  for (const std::size_t w : {8, 64, 600}) {
    const auto fwd = match_one_way_sweep_geometric(s1, sd1, n, s2, sd2, n, w, std::nullopt, sa1, sa2, g, cfg);
    const auto back =
        match_one_way_sweep_geometric(s2, sd2, n, s1, sd1, n, w, std::nullopt, sa2, sa1, reverse_geometry(g), cfg);
    std::vector<std::uint32_t> back_of(n, 0xFFFFFFFFu);
    for (const auto& b : back) back_of[b.row1] = b.row2;
    std::vector<MutualMatch> want;
    for (const auto& f : fwd)
      if (back_of[f.row2] == f.row1) want.push_back({o1[f.row1], o2[f.row2], f.distance});
    std::sort(want.begin(), want.end(), [](const MutualMatch& a, const MutualMatch& b) { return a.idx1 < b.idx1; });
    ASSERT_GT(want.size(), 50u);
    for (const int threads : {1, 8}) {
      tbb::global_control c(tbb::global_control::max_allowed_parallelism, threads);
      EXPECT_EQ(mutual_best_match_sweep_geometric(kp1, d1, n, kp2, d2, n, dim, w, std::nullopt, a1, a2, g, cfg), want)
          << w << " " << threads;
    }
  }
}

}  // namespace
}  // namespace orvane_core::features::feature_match::sweep
