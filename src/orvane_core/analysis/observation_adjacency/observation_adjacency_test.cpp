/*
 * Builds small synthetic scenes and checks the graph that build_observation_adjacency returns for
 * them. A test fills a Scene with observations, picks thresholds through annulus, calls build and
 * reads the result as compressed rows: the neighbours of point v lie between offsets[v] and
 * offsets[v + 1]. An undirected pair appears once in each endpoint's row, so one accepted pair
 * gives two directed edges. Most expectations are worked out by hand, while a larger random scene
 * is compared with a brute-force run of vet_pair and to_csr.
 */
#include "orvane_core/analysis/observation_adjacency/observation_adjacency.hpp"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>

#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::analysis::observation_adjacency {
namespace adjacency_test {

using U = std::vector<std::uint32_t>;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Observations added one by one; points at the origin and cameras on a circle of radius 10 unless set.
struct Scene {
  // kp, point and image are parallel columns with one entry per observation; radii, at_infinity
  // and positions have one entry per point, and centres one per camera.
  std::vector<std::array<double, 2>> kp;
  U point, image;
  std::vector<float> radii;
  // A plain bool array, because std::vector<bool> packs its bits and cannot back a std::span<const
  // bool>. The unique_ptr makes Scene move-only, so test tables take scenes by move.
  std::unique_ptr<bool[]> at_infinity;
  std::vector<Vec3> positions;
  std::vector<Vec3> centres;

  Scene(std::size_t points, std::size_t images, float radius = 1.0f)
      : radii(points, radius), at_infinity(new bool[points]()), positions(points, Vec3{0, 0, 0}) {
    for (std::size_t i = 0; i < images; ++i) {
      // Points at the origin are equally far from any one camera, so range differences are zero
      // until a test moves the positions or centres.
      const double a = 0.3 * static_cast<double>(i);
      centres.push_back({10.0 * std::cos(a), 10.0 * std::sin(a), 0.0});
    }
  }
  // Appends to the three columns together, which keeps them the same length, and returns the scene
  // so that calls can be chained.
  Scene& see(std::uint32_t p, std::uint32_t i, double x, double y) {
    kp.push_back({x, y});
    point.push_back(p);
    image.push_back(i);
    return *this;
  }
  std::expected<ObservationAdjacency, std::string> build(const AdjacencyParams& params) const {
    return build_observation_adjacency(kp, point, image, radii,
                                       std::span<const bool>(at_infinity.get(), radii.size()), positions,
                                       centres, params);
  }
};

AdjacencyParams annulus(double a_lo, double b_max) {
  AdjacencyParams p;
  p.a_lo = a_lo;
  p.b_max = b_max;
  return p;
}

// Points 0 and 1 at `separation` pair radii in each of `images` images.
Scene pair_scene(std::size_t images, double separation) {
  // Both radii are 1, so a pixel offset along x is also the separation in pair radii.
  Scene s(2, images);
  // The row order matters to later tests: observation 2i is point 0 in image i and 2i + 1 is point
  // 1 there.
  for (std::uint32_t i = 0; i < images; ++i) s.see(0, i, 100, 50).see(1, i, 100 + separation, 50);
  return s;
}

// Counts directed edges, so a single accepted pair gives 2.
std::size_t edges(const ObservationAdjacency& g) { return g.neighbours.size(); }

TEST(ObservationAdjacency, APairAtOneAndAHalfRadii) {
  const auto g = pair_scene(2, 1.5).build(annulus(1.0, 2.0));
  ASSERT_TRUE(g);
  // Each point has a single neighbour, the other one, hence rows [0, 1) and [1, 2).
  EXPECT_EQ(g->offsets, (U{0, 1, 2}));
  EXPECT_EQ(g->neighbours, (U{1, 0}));
  for (std::size_t e = 0; e < 2; ++e) {
    EXPECT_EQ(g->shared_images[e], 2u);
    EXPECT_EQ(g->annulus_hits[e], 2u);
    // 101.5 - 100 and 1.5 are exact in binary, so exact comparison is meant here rather than a
    // tolerance.
    EXPECT_EQ(g->separation_min[e], 1.5f);
    EXPECT_EQ(g->separation_med[e], 1.5f);
    EXPECT_EQ(g->separation_max[e], 1.5f);
    EXPECT_EQ(g->range_mismatch[e], 0.0f);
  }
}

// Keypoints whose spread overflows a double (a grid cannot cover it) and ones spread over a wide,
// sparse image give the same pair as the compact scene.
TEST(ObservationAdjacency, ExtremeAndSparseSpreadsFindTheSamePair) {
  // With 1.7e308 the distance between far and -far is 3.4e308, above the largest double, so it
  // becomes infinite. With 1e6 the spread is finite but nearly all of the area is empty.
  for (const double far : {1.7e308, 1e6}) {
    Scene s(4, 2);
    for (std::uint32_t i = 0; i < 2; ++i) s.see(0, i, 10, 50).see(1, i, 11.5, 50).see(2, i, far, 50).see(3, i, -far, 9);
    const auto g = s.build(annulus(1.0, 2.0));
    ASSERT_TRUE(g);
    // Points 2 and 3 keep rows of their own, both empty, so the offsets stay at 2 after the rows
    // of points 0 and 1.
    EXPECT_EQ(g->offsets, (U{0, 1, 2, 2, 2})) << far;
    EXPECT_EQ(g->neighbours, (U{1, 0})) << far;
    EXPECT_EQ(g->separation_med[0], 1.5f) << far;
  }
}

TEST(ObservationAdjacency, AnnulusBoundsAndVotes) {
  struct Case {
    const char* name;
    Scene scene;
    AdjacencyParams params;
    std::size_t directed_edges;
  };
  // Takes the parameters by value and returns the changed copy, so a table entry can adjust one
  // field inline.
  auto with = [](AdjacencyParams p, auto f) {
    f(p);
    return p;
  };
  std::vector<Case> cases;
  // A separation of 0 is a hit when a_lo is 0, since the lower bound is inclusive; the next case
  // raises a_lo to 1 and loses the same pair.
  cases.push_back({"coincident keypoints with a_lo 0", pair_scene(2, 0.0), annulus(0.0, 2.0), 2});
  cases.push_back({"coincident keypoints with a_lo 1", pair_scene(2, 0.0), annulus(1.0, 2.0), 0});
  cases.push_back({"exactly a_lo", pair_scene(2, 1.0), annulus(1.0, 2.0), 2});
  cases.push_back({"exactly b_max", pair_scene(2, 2.0), annulus(1.0, 2.0), 2});
  cases.push_back({"b_max below a_lo", pair_scene(2, 1.5), annulus(1.6, 1.5), 0});
  cases.push_back({"b_max below 0", pair_scene(2, 0.0), annulus(0.0, -1.0), 0});
  cases.push_back({"b_max NaN", pair_scene(2, 1.5), annulus(1.0, kNaN), 0});
  cases.push_back({"b_max infinite", pair_scene(2, 1e6), annulus(1.0, kInf), 2});
  cases.push_back({"one shared image of two wanted", pair_scene(1, 1.5), annulus(1.0, 2.0), 0});
  // At 5 radii the pair misses the annulus in its only image. Lifting the shared-image requirement
  // must not let a pair with zero hits through.
  cases.push_back({"min_shared_images 0 still needs a hit", pair_scene(1, 5.0),
                   with(annulus(1.0, 2.0), [](AdjacencyParams& p) { p.min_shared_images = 0; }), 0});
  // Three shared images with majority 0.5 need 2 hits; four need 2 as well.
  struct Vote {
    std::uint32_t images, hits;
    std::size_t expected;
  };
  // Two hits of three and two of four reach half of the shared images; one of three does not.
  for (const Vote& v : {Vote{3, 2, 2}, Vote{3, 1, 0}, Vote{4, 2, 2}}) {
    const auto [images, hits, expected] = v;
    Scene s(2, images);
    // The first `hits` images place the pair at 1.5, inside the annulus; the others place it at
    // 0.2, below a_lo, where it is still a shared image but not a hit.
    for (std::uint32_t i = 0; i < images; ++i) s.see(0, i, 10, 10).see(1, i, i < hits ? 11.5 : 10.2, 10);
    cases.push_back({"majority", std::move(s), annulus(1.0, 2.0), expected});
  }
  // Either side of each edge, from a hair's breadth to plainly clear of it; the edges are inclusive.
  for (const double step : {1e-13, 1e-10, 1e-7, 1e-3}) {
    cases.push_back({"just inside a_lo", pair_scene(2, 1.0 + step), annulus(1.0, 2.0), 2});
    cases.push_back({"just below a_lo", pair_scene(2, 1.0 - step), annulus(1.0, 2.0), 0});
    cases.push_back({"just inside b_max", pair_scene(2, 2.0 - 2 * step), annulus(1.0, 2.0), 2});
    cases.push_back({"just past b_max", pair_scene(2, 2.0 + 2 * step), annulus(1.0, 2.0), 0});
  }
  // The square of 1e300 overflows a double, yet a pair lying exactly on a_lo must still be
  // accepted.
  cases.push_back({"an edge at the largest radius", pair_scene(2, 1.0), annulus(1.0, 1e300), 2});
  for (const Case& c : cases) {
    const auto g = c.scene.build(c.params);
    ASSERT_TRUE(g) << c.name;
    EXPECT_EQ(edges(*g), c.directed_edges) << c.name;
    // Two points need three offsets even when no edge is found.
    EXPECT_EQ(g->offsets.size(), 3u) << c.name;
    EXPECT_EQ(g->offsets.back(), c.directed_edges) << c.name;
  }
}

TEST(ObservationAdjacency, RangeTest) {
  AdjacencyParams p = annulus(1.0, 2.0);
  EXPECT_EQ(edges(*pair_scene(2, 1.5).build(p)), 2u);  // equal ranges
  // Ranges 10 and √101 in image 0, 10 and 9 in image 1: the median of the two differences.
  Scene off = pair_scene(2, 1.5);
  off.centres = {{10, 0, 0}, {0, 10, 0}};
  // Point 1 sits one unit along y: √101 from the first camera and 9 from the second, while point 0
  // is 10 from both.
  off.positions = {{0, 0, 0}, {0, 1, 0}};
  const double far = std::sqrt(101.0);
  // Each mismatch is the range difference over the mean range: about 0.0050 in image 0 and 0.1053
  // in image 1. The median of two values is their mean, about 0.0551.
  const double r0 = (far - 10.0) / ((10.0 + far) * 0.5);
  const double r1 = 1.0 / ((10.0 + 9.0) * 0.5);
  p.range_tol = (r0 + r1) * 0.5;
  EXPECT_EQ(edges(*off.build(p)), 2u);  // exactly at the tolerance passes
  EXPECT_FLOAT_EQ(off.build(p)->range_mismatch[0], static_cast<float>(p.range_tol));
  // One representable step lower must reject the pair, which pins the comparison to double
  // precision although range_mismatch is stored as a float.
  p.range_tol = std::nextafter(p.range_tol, 0.0);
  EXPECT_EQ(edges(*off.build(p)), 0u);
  p.range_tol = kInf;
  EXPECT_EQ(edges(*off.build(p)), 2u);

  // Two hits at equal ranges, three misses at unequal ones: the misses' ranges decide.
  Scene missed(2, 5);
  // The first two cameras are √101 from both points, a mismatch of 0. The other three are 10 and
  // 12 away, a mismatch of 2 / 11, about 0.18.
  missed.centres = {{10, 0, 1}, {0, 10, 1}, {0, 0, -10}, {0, 0, -10}, {0, 0, -10}};
  missed.positions = {{0, 0, 0}, {0, 0, 2}};
  for (std::uint32_t i = 0; i < 5; ++i) missed.see(0, i, 0, 0).see(1, i, i < 2 ? 1.5 : 9.0, 0);
  AdjacencyParams q = annulus(1.0, 2.0);
  // 0.4 of five shared images is two hits, so the vote passes and only the range test can reject
  // the pair.
  q.majority = 0.4;
  // The median over all five images is 0.18. Taken over the two hits alone it would be 0 and the
  // pair would be kept.
  EXPECT_EQ(edges(*missed.build(q)), 0u);
  q.range_tol = kInf;
  const auto g = missed.build(q);
  ASSERT_EQ(edges(*g), 2u);
  EXPECT_EQ(g->shared_images[0], 5u);
  EXPECT_EQ(g->annulus_hits[0], 2u);
}

TEST(ObservationAdjacency, UnusableObservationsAreIgnored) {
  struct Case {
    const char* name;
    // Each entry damages the observations of point 1 in both images, or point 1 itself, leaving
    // point 0 without a partner.
    std::function<void(Scene&)> spoil;
  } cases[] = {
      {"at infinity", [](Scene& s) { s.at_infinity[1] = true; }},
      {"radius 0", [](Scene& s) { s.radii[1] = 0.0f; }},
      {"radius negative", [](Scene& s) { s.radii[1] = -1.0f; }},
      {"radius NaN", [](Scene& s) { s.radii[1] = std::numeric_limits<float>::quiet_NaN(); }},
      {"keypoint NaN",
       [](Scene& s) {
         // Rows 1 and 3 are point 1 in images 0 and 1. One loses x and the other y, so both
         // coordinates have to be checked.
         s.kp[1][0] = kNaN;
         s.kp[3][1] = kNaN;
       }},
      {"image past the cameras",
       [](Scene& s) {
         // There are two cameras, so 2 is the first index past the end and 7 lies well beyond it.
         s.image[1] = 2;
         s.image[3] = 7;
       }},
  };
  for (const auto& c : cases) {
    Scene s = pair_scene(2, 1.5);
    c.spoil(s);
    const auto g = s.build(annulus(1.0, 2.0));
    ASSERT_TRUE(g) << c.name;
    EXPECT_EQ(edges(*g), 0u) << c.name;
  }
  // No observations, no points or no images: P + 1 zero offsets.
  Scene none(3, 2);
  EXPECT_EQ(none.build(annulus(1, 2))->offsets, (U{0, 0, 0, 0}));
  Scene no_images = pair_scene(2, 1.5);
  // Without cameras each image index is out of range, so the observations drop out but the two
  // points keep their empty rows.
  no_images.centres.clear();
  EXPECT_EQ(no_images.build(annulus(1, 2))->offsets, (U{0, 0, 0}));
}

TEST(ObservationAdjacency, OnePointTwiceInAnImage) {
  // Point 0 twice in image 0 (the first observation stands for it there): image 0 counts once.
  Scene s(2, 2);
  // The repeat at 10.5 would be 1.0 from point 1 and also inside the annulus. Using it would pull
  // the median from 1.5 to 1.25, and counting it as well would raise the shared images to 3.
  s.see(0, 0, 10, 10).see(0, 0, 10.5, 10).see(1, 0, 11.5, 10).see(0, 1, 10, 10).see(1, 1, 11.5, 10);
  const auto g = s.build(annulus(1.0, 2.0));
  ASSERT_TRUE(g);
  ASSERT_EQ(edges(*g), 2u);
  EXPECT_EQ(g->shared_images[0], 2u);
  EXPECT_EQ(g->separation_med[0], 1.5f);
}

TEST(ObservationAdjacency, RowsAreSymmetricAndSorted) {
  // Equal separations order by neighbour: 1 and 2 both at 1.5 from 0, 3 at 1.2.
  Scene ties(4, 2);
  for (std::uint32_t i = 0; i < 2; ++i)
    ties.see(0, i, 50, 50).see(2, i, 51.5, 50).see(1, i, 50, 51.5).see(3, i, 48.8, 50);
  // With b_max at 1.6 only pairs with point 0 qualify: 1 and 2 are 2.12 apart, 1 and 3 are 1.92,
  // and 2 and 3 are 2.7. Point 2 was added before point 1, so the order 1, 2 has to come from
  // sorting.
  const auto t = ties.build(annulus(1.0, 1.6));
  ASSERT_TRUE(t);
  EXPECT_EQ(std::vector<std::uint32_t>(t->neighbours.begin(), t->neighbours.begin() + t->offsets[1]),
            (U{3, 1, 2}));

  // A random scene: the graph is symmetric with equal statistics both ways, sorted within each run, and
  // the same on one thread.
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(0.0, 40.0);
  std::uniform_real_distribution<float> rad(0.5f, 2.0f);
  Scene s(300, 4);
  for (float& r : s.radii) r = rad(rng);
  for (std::uint32_t p = 0; p < 300; ++p) {
    const double x = u(rng), y = u(rng);
    // The shift depends on the image alone, so a pair keeps nearly the same separation in all four
    // images.
    for (std::uint32_t i = 0; i < 4; ++i) s.see(p, i, x + 0.05 * i, y);
  }
  AdjacencyParams params = annulus(0.5, 3.0);
  params.range_tol = kInf;
  const auto g = s.build(params);
  ASSERT_TRUE(g);
  ASSERT_GT(edges(*g), 0u);
  for (std::uint32_t v = 0; v < 300; ++v)
    for (std::uint32_t e = g->offsets[v]; e < g->offsets[v + 1]; ++e) {
      const std::uint32_t w = g->neighbours[e];
      EXPECT_NE(w, v);
      if (e > g->offsets[v]) {
        // Strict order on (median separation, neighbour index) leaves no ties, so the layout of a
        // row is fully determined.
        const bool ordered = g->separation_med[e - 1] < g->separation_med[e] ||
                             (g->separation_med[e - 1] == g->separation_med[e] && g->neighbours[e - 1] < w);
        EXPECT_TRUE(ordered);
      }
      // Counts the edges leading back from w to v. Exactly one is expected: 0 would be a missing
      // direction, 2 a duplicate.
      std::size_t back = 0;
      for (std::uint32_t f = g->offsets[w]; f < g->offsets[w + 1]; ++f)
        if (g->neighbours[f] == v) {
          ++back;
          EXPECT_EQ(g->separation_med[f], g->separation_med[e]);
          EXPECT_EQ(g->range_mismatch[f], g->range_mismatch[e]);
          EXPECT_EQ(g->annulus_hits[f], g->annulus_hits[e]);
        }
      EXPECT_EQ(back, 1u);
    }
  // Limits TBB to one thread until the end of the scope, so it must come after the first build for
  // the comparison to mean anything.
  tbb::global_control single(tbb::global_control::max_allowed_parallelism, 1);
  const auto serial = s.build(params);
  EXPECT_EQ(serial->neighbours, g->neighbours);
  EXPECT_EQ(serial->offsets, g->offsets);
}

TEST(ObservationAdjacency, EqualsVettingEveryPair) {
  // Every pair vetted by brute force and laid out by to_csr: the same graph, whichever image or repeated
  // observation first finds a pair. Radii vary across classes, some points are seen twice in an image and
  // some images miss some points.
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(0.0, 30.0), jitter(-0.4, 0.4);
  std::uniform_real_distribution<float> rad(0.3f, 3.0f);
  Scene s(120, 5);
  for (float& r : s.radii) r = rad(rng);
  for (std::uint32_t p = 0; p < 120; ++p) {
    const double x = u(rng), y = u(rng);
    for (std::uint32_t i = 0; i < 5; ++i) {
      // Leaves gaps, for example point 3 in image 4, so pairs differ in how many images they
      // share.
      if ((p + i) % 7 == 0) continue;
      s.see(p, i, x + jitter(rng), y + jitter(rng));
      // Repeats some observations with fresh jitter, for example point 3 in image 2, since 3 * 3 +
      // 2 is 11.
      if ((p * 3 + i) % 11 == 0) s.see(p, i, x + jitter(rng), y + jitter(rng));
    }
  }
  AdjacencyParams params = annulus(0.3, 2.5);
  params.range_tol = kInf;
  params.majority = 0.3;
  const auto g = s.build(params);
  ASSERT_TRUE(g);

  PointObservations lists;
  lists.offsets.assign(121, 0);
  // Counts go one slot late, so the running sum below turns offsets[p] into the start of point p's
  // rows.
  for (std::uint32_t p : s.point) ++lists.offsets[p + 1];
  for (std::size_t p = 0; p < 120; ++p) lists.offsets[p + 1] += lists.offsets[p];
  lists.rows.resize(s.point.size());
  std::vector<std::size_t> cursor(lists.offsets.begin(), lists.offsets.end() - 1);
  for (std::size_t k = 0; k < s.point.size(); ++k)
    lists.rows[cursor[s.point[k]]++] = static_cast<std::uint32_t>(k);
  // Orders each point's rows by image. The sort has to be stable so that, among repeats in one
  // image, the first observation stays first, as it is the one that stands for the point.
  for (std::size_t p = 0; p < 120; ++p)
    std::stable_sort(lists.rows.begin() + static_cast<std::ptrdiff_t>(lists.offsets[p]),
                     lists.rows.begin() + static_cast<std::ptrdiff_t>(lists.offsets[p + 1]),
                     [&](std::uint32_t a, std::uint32_t b) { return s.image[a] < s.image[b]; });
  std::vector<double> ranges(s.point.size());
  for (std::size_t k = 0; k < ranges.size(); ++k) {
    const Vec3& c = s.centres[s.image[k]];
    // The points are at the origin, so a range is simply the length of the camera centre; moving
    // any position would invalidate this.
    ranges[k] = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
  }
  std::vector<VettedPair> all;
  // Starting q at p + 1 visits each unordered pair once, 7140 in all.
  for (std::uint32_t p = 0; p < 120; ++p)
    for (std::uint32_t q = p + 1; q < 120; ++q)
      if (auto v = vet_pair(p, q, lists, s.kp, s.image, s.radii, ranges, params)) all.push_back(*v);
  // Guards against two nearly empty graphs agreeing trivially.
  ASSERT_GT(all.size(), 50u);
  const auto want = to_csr(all, 120);
  ASSERT_TRUE(want);
  EXPECT_EQ(g->offsets, want->offsets);
  EXPECT_EQ(g->neighbours, want->neighbours);
  EXPECT_EQ(g->separation_med, want->separation_med);
  EXPECT_EQ(g->separation_min, want->separation_min);
  EXPECT_EQ(g->shared_images, want->shared_images);
  EXPECT_EQ(g->annulus_hits, want->annulus_hits);
}

TEST(ObservationAdjacency, ContractsAndEdgeLimit) {
  Scene s = pair_scene(2, 1.5);
  // Leaves point one entry shorter than kp and image, which must throw rather than read past its
  // end.
  s.point.pop_back();
  EXPECT_THROW((void)s.build(annulus(1, 2)), orvane::ContractViolation);
  // Offsets are 32-bit, so 2^32 - 1 edges is the last accepted count. The check is called directly
  // because a graph that large would be impractical to build.
  EXPECT_FALSE(check_edge_count(4294967295u));
  EXPECT_EQ(*check_edge_count(4294967296u),
            "the adjacency graph has 4294967296 directed edges, more than its 32-bit offsets can index "
            "(4294967295)");
}

}  // namespace adjacency_test
}  // namespace orvane_core::analysis::observation_adjacency
