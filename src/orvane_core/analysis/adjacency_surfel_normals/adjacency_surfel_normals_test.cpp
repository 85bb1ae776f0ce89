#include "orvane_core/analysis/adjacency_surfel_normals/adjacency_surfel_normals.hpp"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <tuple>

#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::analysis::adjacency_surfel_normals {
namespace surfel_test {

using U = std::vector<std::uint32_t>;
constexpr double kInf = std::numeric_limits<double>::infinity();

// Point 0 at the origin with the given neighbours (points 1..k), selected alone unless told otherwise.
struct Star {
  std::vector<Vec3> positions{{0, 0, 0}};
  std::vector<Vec3> views;
  U offsets, neighbours;
  std::unique_ptr<bool[]> selected;
  ExtraNeighbours extras;

  explicit Star(const std::vector<Vec3>& around, Vec3 view = {0, 0, 1}) {
    positions.insert(positions.end(), around.begin(), around.end());
    views.assign(positions.size(), view);
    offsets.assign(positions.size() + 1, static_cast<std::uint32_t>(around.size()));
    offsets[0] = 0;
    for (std::uint32_t k = 1; k <= around.size(); ++k) neighbours.push_back(k);
    selected.reset(new bool[positions.size()]());
    selected[0] = true;
  }
  AdjacencySurfelNormals fit(const SurfelNormalParams& p = {}) const {
    return estimate_adjacency_surfel_normals(positions, views, offsets, neighbours,
                                             std::span<const bool>(selected.get(), positions.size()), extras,
                                             p);
  }
};

std::vector<Vec3> ring(std::size_t n, double first_deg = 0.0, double span_deg = 360.0, double z = 0.0) {
  std::vector<Vec3> out;
  for (std::size_t k = 0; k < n; ++k) {
    const double a =
        (first_deg + span_deg * static_cast<double>(k) / static_cast<double>(n)) * std::numbers::pi / 180.0;
    out.push_back({(1.0 + 0.1 * static_cast<double>(k % 3)) * std::cos(a),
                   (1.0 + 0.1 * static_cast<double>(k % 3)) * std::sin(a), z});
  }
  return out;
}

TEST(SurfelNormals, CoplanarNeighboursAllAround) {
  for (const double sign : {1.0, -1.0}) {
    const Star star(ring(12, 10.0), {0.3, 0.0, sign});
    const auto r = star.fit();
    EXPECT_NEAR(r.normals[0][0], 0.0, 1e-12);
    EXPECT_NEAR(r.normals[0][1], 0.0, 1e-12);
    EXPECT_NEAR(r.normals[0][2], sign, 1e-12);
    EXPECT_NEAR(r.n_eff[0], 12.0, 1e-9);
    EXPECT_EQ(r.sectors[0], 8.0);
    EXPECT_EQ(r.n_support[0], 12.0);
    EXPECT_NEAR(r.anisotropy[0], 1.0, 0.05);
    EXPECT_NEAR(r.sigma_deg[0], 2.0, 1e-9);  // the floor: every residual is 0
    EXPECT_NEAR(r.resid_deg[0], 0.0, 1e-6);
    EXPECT_TRUE(r.determined[0]);
    // The neighbours themselves are not selected.
    EXPECT_TRUE(std::isnan(r.normals[1][0]) && std::isnan(r.n_eff[1]) && !r.determined[1]);
  }
}

TEST(SurfelNormals, TooFewDirectionsStayNaN) {
  for (const std::vector<Vec3>& around :
       {std::vector<Vec3>{{1, 0, 0}}, {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, {{1, 0, 0}, {kInf, 0, 0}}}) {
    const auto r = Star(around).fit();
    EXPECT_TRUE(std::isnan(r.normals[0][2]) && std::isnan(r.n_support[0]) && !r.determined[0]);
  }
  Star nan_point(ring(6));
  nan_point.positions[0] = {std::nan(""), 0, 0};
  EXPECT_TRUE(std::isnan(nan_point.fit().n_eff[0]));
}

TEST(SurfelNormals, OneSidedNeighboursAreNotDetermined) {
  // Within a quarter turn around the view axis: two of eight sectors.
  const auto r = Star(ring(8, 5.0, 80.0)).fit();
  EXPECT_LE(r.sectors[0], 2.0);
  EXPECT_FALSE(r.determined[0]);
  EXPECT_NEAR(std::abs(r.normals[0][2]), 1.0, 1e-9);
}

TEST(SurfelNormals, ASecondSurfaceDoesNotTiltTheNormal) {
  std::vector<Vec3> around = ring(16, 3.0);
  for (const Vec3& v : ring(3, 40.0, 90.0)) around.push_back({v[0], v[1], 4.0});
  const auto r = Star(around).fit();
  EXPECT_NEAR(r.normals[0][2], 1.0, 1e-9);
  EXPECT_NEAR(r.n_eff[0], 16.0, 1e-6);
  EXPECT_EQ(r.n_support[0], 19.0);
  SurfelNormalParams plain;
  plain.irls_iters = 0;
  const auto unweighted = Star(around).fit(plain);
  EXPECT_LT(unweighted.normals[0][2], 0.999);
  EXPECT_TRUE(std::isnan(unweighted.sigma_deg[0]));
  EXPECT_EQ(unweighted.n_eff[0], 19.0);
}

TEST(SurfelNormals, SectorsExtrasAndZeroView) {
  SurfelNormalParams no_sectors;
  no_sectors.n_sectors = 0;
  const auto off = Star(ring(12)).fit(no_sectors);
  EXPECT_EQ(off.sectors[0], 0.0);
  EXPECT_FALSE(off.determined[0]);
  no_sectors.det_sectors = 0;
  EXPECT_TRUE(Star(ring(12)).fit(no_sectors).determined[0]);

  // No graph neighbours, two extras: a fit.
  Star lone(std::vector<Vec3>{});
  lone.extras.offsets = {0, 2};
  lone.extras.positions = {{1, 0, 0}, {0, 1, 0}};
  const auto e = lone.fit();
  EXPECT_EQ(e.n_support[0], 2.0);
  EXPECT_NEAR(e.normals[0][2], 1.0, 1e-12);

  // A zero view direction keeps the eigenvector's sign and takes the sector basis about z.
  const auto z = Star(ring(12), {0, 0, 0}).fit();
  EXPECT_NEAR(std::abs(z.normals[0][2]), 1.0, 1e-12);
  EXPECT_EQ(z.sectors[0], 8.0);
}

TEST(SurfelNormals, DirectionsBesideEverySectorEdgeCountOnce) {
  // Eight in-plane directions, one beside each edge of the eight 45° sectors, all on the inner side of
  // the even sectors (or all of the odd ones): any direction counted across its edge adds a fifth.
  // The offsets take the sector both from its arc tangent (next to an edge) and without it.
  for (const double offset : {1e-12, 1e-9, 1e-6, 0.2}) {
    for (const double side : {1.0, -1.0}) {
      std::vector<Vec3> around;
      for (int k = 0; k < 8; ++k) {
        const double a = k * std::numbers::pi / 4 + (k % 2 == 0 ? side : -side) * offset;
        around.push_back({std::cos(a), std::sin(a), 0.0});
      }
      const auto r = Star(around).fit();
      EXPECT_EQ(r.sectors[0], 4.0) << offset << " " << side;
    }
  }
}

TEST(SurfelNormals, EmptyAndContracts) {
  const auto none = estimate_adjacency_surfel_normals({}, {}, U{7, 9}, U{}, {}, {}, {});
  EXPECT_TRUE(none.normals.empty() && none.determined.empty());
  struct Case {
    const char* message;
    std::function<void(Star&)> spoil;
  } cases[] = {
      {"view_dirs must have one entry per point", [](Star& s) { s.views.pop_back(); }},
      {"offsets must have n_points + 1 entries", [](Star& s) { s.offsets.pop_back(); }},
      {"neighbour index out of range", [](Star& s) { s.neighbours[0] = 99; }},
      {"extras.offsets must be empty or have n_points + 1 entries", [](Star& s) { s.extras.offsets = {0}; }},
      {"offsets must be non-decreasing and end within neighbours", [](Star& s) { s.offsets[1] = 100; }},
  };
  for (const auto& c : cases) {
    Star s(ring(4));
    c.spoil(s);
    try {
      (void)s.fit();
      ADD_FAILURE() << c.message;
    } catch (const orvane::ContractViolation& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// A noisy grid on the plane z = 0.1 x, each point linked to its grid neighbours within `reach` cells
// (each kept with probability `keep`), every third point left out, and with `with_extras` every fifth
// point given up to four extra positions (some on the point itself): the pool's fits, bit for bit, are
// the one-thread fits and the points' own fit_point results, and the points left out or without a fit
// hold NaN in every column. Returns how many points were fitted.
std::size_t expect_pool_serial_and_alone_agree(int reach, double keep, bool with_extras) {
  constexpr std::uint32_t kSide = 60;
  std::mt19937 rng(11);
  std::normal_distribution<double> noise(0.0, 0.02);
  std::uniform_real_distribution<double> coin(0.0, 1.0);
  std::vector<Vec3> positions, views;
  for (std::uint32_t y = 0; y < kSide; ++y)
    for (std::uint32_t x = 0; x < kSide; ++x) {
      positions.push_back({x + noise(rng), y + noise(rng), 0.1 * x + noise(rng)});
      views.push_back({0.0, 0.0, 1.0});
    }
  U offsets{0}, neighbours;
  for (std::uint32_t y = 0; y < kSide; ++y)
    for (std::uint32_t x = 0; x < kSide; ++x) {
      for (int dy = -reach; dy <= reach; ++dy)
        for (int dx = -reach; dx <= reach; ++dx) {
          const int nx = static_cast<int>(x) + dx, ny = static_cast<int>(y) + dy;
          if ((dx != 0 || dy != 0) && nx >= 0 && ny >= 0 && nx < static_cast<int>(kSide) &&
              ny < static_cast<int>(kSide) && coin(rng) < keep)
            neighbours.push_back(static_cast<std::uint32_t>(ny) * kSide + static_cast<std::uint32_t>(nx));
        }
      offsets.push_back(static_cast<std::uint32_t>(neighbours.size()));
    }
  const std::size_t n = positions.size();
  ExtraNeighbours extras;
  if (with_extras) {
    extras.offsets.push_back(0);
    for (std::size_t v = 0; v < n; ++v) {
      if (v % 5 == 0)
        for (std::size_t k = 0; k < v % 4 + 1; ++k) {
          const Vec3& x = positions[v];
          extras.positions.push_back(k == 2 ? x : Vec3{x[0] + noise(rng) + 0.5, x[1] - 0.5, x[2] + 0.05});
        }
      extras.offsets.push_back(static_cast<std::uint32_t>(extras.positions.size()));
    }
  }
  std::unique_ptr<bool[]> selected(new bool[n]);
  for (std::size_t v = 0; v < n; ++v) selected[v] = v % 3 != 0;
  const std::span<const bool> chosen(selected.get(), n);
  const auto pooled = estimate_adjacency_surfel_normals(positions, views, offsets, neighbours, chosen, extras, {});
  AdjacencySurfelNormals serial;
  {
    tbb::global_control single(tbb::global_control::max_allowed_parallelism, 1);
    serial = estimate_adjacency_surfel_normals(positions, views, offsets, neighbours, chosen, extras, {});
  }
  const auto same = [](double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); };
  std::size_t fitted = 0;
  for (std::size_t v = 0; v < n; ++v) {
    const std::optional<PointFit> alone =
        selected[v] ? fit_point(v, positions, views, offsets, neighbours, extras, {}) : std::nullopt;
    for (const AdjacencySurfelNormals* r : {&pooled, static_cast<const AdjacencySurfelNormals*>(&serial)}) {
      const double columns[] = {r->normals[v][0], r->normals[v][1], r->normals[v][2], r->n_eff[v],
                                r->anisotropy[v], r->sectors[v], r->sigma_deg[v], r->resid_deg[v],
                                r->n_support[v]};
      if (!alone) {
        for (const double c : columns) EXPECT_TRUE(std::isnan(c)) << v;
        EXPECT_FALSE(r->determined[v]);
        continue;
      }
      const double expected[] = {alone->normal[0], alone->normal[1], alone->normal[2], alone->n_eff,
                                 alone->anisotropy, alone->sectors, alone->sigma_deg, alone->resid_deg,
                                 alone->n_support};
      for (std::size_t c = 0; c < std::size(columns); ++c) EXPECT_TRUE(same(columns[c], expected[c])) << v << " " << c;
      EXPECT_EQ(r->determined[v], alone->determined);
    }
    if (alone) {
      ++fitted;
      // The grid's plane z = 0.1 x, seen from +z, when every neighbour is kept (sparse rows can be
      // nearly collinear).
      if (keep == 1.0 && !with_extras) {
        EXPECT_GT(alone->normal[2], 0.99 / std::sqrt(1.01)) << v;
      }
    }
  }
  return fitted;
}

TEST(SurfelNormals, ManyPointsTheSameOnOneThreadAndAsFittedAlone) {
  // Eight grid neighbours each: every selected point is fitted.
  constexpr std::size_t n = 60 * 60;
  EXPECT_EQ(expect_pool_serial_and_alone_agree(1, 1.0, false), n - (n + 2) / 3);
}

TEST(SurfelNormals, FitsOfUnevenDegreesTheSameOnOneThreadAndAsFittedAlone) {
  // Points fitted side by side have different counts of directions (0 to 24 and, with extras, up to 28,
  // some coincident): each still gets its own fit's bits, whatever its neighbours in the batch.
  for (const auto& [reach, keep, with_extras] :
       {std::tuple{1, 0.6, false}, std::tuple{2, 0.5, false}, std::tuple{2, 0.8, true}, std::tuple{1, 0.3, true}}) {
    SCOPED_TRACE(testing::Message() << "reach " << reach << ", keep " << keep << ", extras " << with_extras);
    EXPECT_GT(expect_pool_serial_and_alone_agree(reach, keep, with_extras), 1000u);
  }
}

}  // namespace surfel_test
}  // namespace orvane_core::analysis::adjacency_surfel_normals
