/*
 * Checks both forms of modularity_groups against by_full_scan, a slow reference that recomputes
 * everything at each merge, and asks for identical labels, so ties must fall the same way too.
 * random_graph makes dense symmetric weights, which go in as they are or through lists_of as
 * adjacency lists. Two small fixed graphs cover ties and separate cliques. The last tests run
 * viewpoint_groups on observations built with Clusters and check group numbers and the handling of
 * unposed images. The generators have fixed seeds, so the trial number in a failure message leads
 * back to its graph.
 */
#include "orvane_core/analysis/cluster_census/modularity_groups.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>

#include "orvane_core/analysis/cluster_census/viewpoint_groups.hpp"

namespace orvane_core::analysis::cluster_census {
namespace {

// The grouping exactly as described: every merge rescans all pairs and recomputes Q.
ModularityGroups by_full_scan(const std::vector<double>& w, std::size_t k) {
  std::vector<std::vector<std::uint32_t>> communities(k);
  for (std::size_t i = 0; i < k; ++i) communities[i] = {static_cast<std::uint32_t>(i)};
  // e holds the weight between communities, with inner weight counted in both directions on the
  // diagonal: merging two singletons joined by weight 3 gives a diagonal entry of 6. a holds the
  // row sums of e and s their total.
  std::vector<std::vector<double>> e(k, std::vector<double>(k));
  std::vector<double> a(k, 0.0);
  double s = 0.0;
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t j = 0; j < k; ++j) {
      e[i][j] = w[i * k + j];
      a[i] += w[i * k + j];
    }
  }
  for (double d : a) s += d;
  const double s2 = s * s;
  const auto modularity = [&] {
    double q = 0.0;
    for (std::size_t c = 0; c < communities.size(); ++c) q += e[c][c] / s - (a[c] * a[c]) / s2;
    return q;
  };
  double best_q = modularity();
  auto best = communities;
  while (communities.size() >= 2) {
    std::size_t bi = 0, bj = 1;
    // Minus infinity lets the first pair win even with a negative gain, so each round merges
    // something and the loop ends at one community.
    double best_gain = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < communities.size(); ++i)
      for (std::size_t j = i + 1; j < communities.size(); ++j) {
        // This is the change in Q: the merged diagonal grows by 2·e[i][j], and (a[i] + a[j])²
        // exceeds a[i]² + a[j]² by 2·a[i]·a[j].
        const double g = 2.0 * (e[i][j] / s - (a[i] * a[j]) / s2);
        if (g >= best_gain) {
          best_gain = g;
          bi = i;
          bj = j;
        }
      }
    e[bi][bi] = e[bi][bi] + e[bj][bj] + 2.0 * e[bi][bj];
    // Row and column bi are both written to keep e symmetric. Row bj is still read here, so it can
    // be erased only afterwards.
    for (std::size_t c = 0; c < communities.size(); ++c) {
      if (c == bi || c == bj) continue;
      e[bi][c] = e[bi][c] + e[bj][c];
      e[c][bi] = e[bi][c];
    }
    a[bi] += a[bj];
    communities[bi].insert(communities[bi].end(), communities[bj].begin(), communities[bj].end());
    // Since bi < bj, the erasure leaves index bi valid. communities, e and a must all drop the
    // same index to stay aligned.
    communities.erase(communities.begin() + static_cast<std::ptrdiff_t>(bj));
    e.erase(e.begin() + static_cast<std::ptrdiff_t>(bj));
    for (auto& row : e) row.erase(row.begin() + static_cast<std::ptrdiff_t>(bj));
    a.erase(a.begin() + static_cast<std::ptrdiff_t>(bj));
    const double q = modularity();
    // The strict comparison keeps the earliest partition when a later one has the same Q.
    if (q > best_q) {
      best_q = q;
      best = communities;
    }
  }
  ModularityGroups out;
  out.labels.resize(k);
  out.n_groups = best.size();
  for (std::size_t g = 0; g < best.size(); ++g)
    for (std::uint32_t member : best[g]) out.labels[member] = static_cast<std::uint32_t>(g);
  return out;
}

// Plants up to four blocks: pairs within a block get an edge with probability density, other pairs
// with a sixth of it. The first `isolated` nodes get no edges. Weights are integers from 1 to 4,
// mirrored across a zero diagonal, as both forms of modularity_groups require.
std::vector<double> random_graph(std::mt19937& rng, std::size_t k, double density, int isolated) {
  std::vector<double> w(k * k, 0.0);
  std::uniform_real_distribution<double> coin(0.0, 1.0);
  std::uniform_int_distribution<int> weight(1, 4);
  std::vector<int> block(k);
  for (std::size_t i = 0; i < k; ++i) block[i] = static_cast<int>(coin(rng) * 4);
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = i + 1; j < k; ++j) {
      if (static_cast<int>(i) < isolated || static_cast<int>(j) < isolated) continue;
      const double p = block[i] == block[j] ? density : density / 6;
      if (coin(rng) < p) w[i * k + j] = w[j * k + i] = weight(rng);
    }
  return w;
}

TEST(ModularityGroups, AgreesWithTheFullScanOnRandomGraphs) {
  std::mt19937 rng(11);
  for (int trial = 0; trial < 300; ++trial) {
    // k runs from 3 to 30 and density from 0.1 to 0.9; trial 3, for example, has k = 6 and density
    // 0.5.
    const std::size_t k = 3 + static_cast<std::size_t>(trial % 28);
    const double density = 0.1 + 0.8 * (trial % 7) / 6.0;
    const int isolated = trial % 5 == 0 ? 2 : 0;
    const auto w = random_graph(rng, k, density, isolated);
    double total = 0.0;
    for (double v : w) total += v;
    // Q divides by the total, so edgeless graphs are skipped. Trial 0 is one: k = 3 with two
    // isolated nodes leaves no pair to join.
    if (total == 0.0) continue;
    const auto expected = by_full_scan(w, k);
    const auto got = modularity_groups(w, k);
    ASSERT_EQ(got.labels, expected.labels) << "trial " << trial;
    ASSERT_EQ(got.n_groups, expected.n_groups);
  }
}

// The same weights as adjacency lists, each row's neighbours in a shuffled order.
struct Lists {
  std::vector<std::uint32_t> offsets{0};
  std::vector<std::uint32_t> neighbours;
  std::vector<double> weights;
};

Lists lists_of(const std::vector<double>& w, std::size_t k, std::mt19937& rng) {
  Lists out;
  for (std::size_t i = 0; i < k; ++i) {
    std::vector<std::uint32_t> row;
    for (std::size_t j = 0; j < k; ++j)
      if (w[i * k + j] != 0.0) row.push_back(static_cast<std::uint32_t>(j));
    // The shuffle shows that the result does not hang on neighbour order. Weights are looked up by
    // j afterwards, so each stays beside its neighbour.
    std::shuffle(row.begin(), row.end(), rng);
    for (std::uint32_t j : row) {
      out.neighbours.push_back(j);
      out.weights.push_back(w[i * k + j]);
    }
    out.offsets.push_back(static_cast<std::uint32_t>(out.neighbours.size()));
  }
  return out;
}

TEST(ModularityGroups, BothInputFormsAgreeWithTheFullScanAtEveryWeightScale) {
  // Small counts, counts large enough that S² leaves exact integers behind, fractional weights (dense
  // input only), and sparse graphs with many lone nodes left to the all-pairs stage.
  struct Case {
    double scale;
    bool lists;
    double density;
    int isolated;
  };
  // At scale 1e15 a weight is at most 4e15, below 2^53, so it is still an exact integer as the
  // list form requires. The 0.37 case has to use the dense form.
  const Case cases[] = {{1.0, true, 0.5, 0},  {1.0, true, 0.05, 0},  {1.0, true, 0.3, 5},
                        {1e15, true, 0.4, 0}, {1e15, false, 0.4, 1}, {0.37, false, 0.4, 2}};
  std::mt19937 rng(5);
  for (const Case& c : cases) {
    for (int trial = 0; trial < 60; ++trial) {
      const std::size_t k = 3 + static_cast<std::size_t>(trial % 40);
      // The cap keeps the isolated count below k: for k = 3, five becomes two.
      auto w = random_graph(rng, k, c.density, std::min<int>(c.isolated, static_cast<int>(k) - 1));
      double total = 0.0;
      // Scales w in place while summing, so the reference and both input forms see the scaled
      // weights.
      for (double& v : w) total += v *= c.scale;
      if (total == 0.0) continue;
      const auto expected = by_full_scan(w, k);
      ModularityGroups got;
      if (c.lists) {
        const Lists l = lists_of(w, k, rng);
        got = modularity_groups(l.offsets, l.neighbours, l.weights);
      } else {
        got = modularity_groups(w, k);
      }
      ASSERT_EQ(got.labels, expected.labels) << "scale " << c.scale << " trial " << trial;
      ASSERT_EQ(got.n_groups, expected.n_groups);
    }
  }
}

TEST(ModularityGroups, TiesGoToThePairScannedLast) {
  // A ring of four equal edges: every adjacent pair gains the same, so (2, 3) merges first, then (0, 1).
  std::vector<double> w(16, 0.0);
  for (std::size_t i = 0; i < 4; ++i) {
    const std::size_t j = (i + 1) % 4;
    w[i * 4 + j] = w[j * 4 + i] = 1.0;
  }
  // S is 8 and each row sum 2, so an adjacent pair gains 2·(1/8 − 4/64) = 0.125. After both merges
  // Q is 0, and joining the last two communities gains 0 as well, so the earlier partition {0, 1},
  // {2, 3} is kept.
  const auto g = modularity_groups(w, 4);
  EXPECT_EQ(g.labels, by_full_scan(w, 4).labels);
}

std::vector<double> two_cliques_weights(std::size_t n) {
  std::vector<double> w(4 * n * n, 0.0);
  for (std::size_t i = 0; i < 2 * n; ++i)
    for (std::size_t j = 0; j < 2 * n; ++j)
      if (i != j && (i < n) == (j < n)) w[i * 2 * n + j] = 3.0;
  return w;
}

// Each clique holds half of the total weight 72, so two groups give Q = 2·(0.5 − 0.25) = 0.5,
// while joining them would bring Q back to 0.
TEST(ModularityGroups, TwoDisjointCliquesBecomeTwoGroups) {
  const auto g = modularity_groups(two_cliques_weights(4), 8);
  EXPECT_EQ(g.n_groups, 2u);
  EXPECT_EQ(g.labels, (std::vector<std::uint32_t>{0, 0, 0, 0, 1, 1, 1, 1}));
}

// Observations of clusters given as lists of image ids, one cluster after another.
struct Clusters {
  std::vector<std::uint32_t> cluster, image;
  std::size_t count = 0;
  // Uses the running count as the cluster id, so ids never decrease, which viewpoint_groups
  // checks.
  void add(std::initializer_list<std::uint32_t> images) {
    for (std::uint32_t g : images) {
      cluster.push_back(static_cast<std::uint32_t>(count));
      image.push_back(g);
    }
    ++count;
  }
};

TEST(ViewpointGroups, CliquesAreNumberedBySmallestImageAndUnposedImagesStayOut) {
  Clusters c;
  // Images 1, 3, 5 see one scene and 0, 2, 4 another; image 6 is unposed and bridges both.
  for (int r = 0; r < 3; ++r) {
    c.add({1, 3, 5, 6});
    c.add({0, 2, 4, 4, 6});
  }
  // Dropping image 6 removes the only link between the two triples. Image 0 then puts the even
  // images in group 0, and image 6 gets −1.
  std::vector<bool> posed{true, true, true, true, true, true, false};
  const auto g = viewpoint_groups(c.cluster, c.image, c.count, posed).value();
  EXPECT_EQ(g.posed_images, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(g.n_groups, 2u);
  EXPECT_EQ(g.group_of, (std::vector<std::int32_t>{0, 1, 0, 1, 0, 1, -1}));
}

TEST(ViewpointGroups, SmallOrUnconnectedSetsFormOneGroup) {
  Clusters c;
  c.add({0, 1});
  const auto two = viewpoint_groups(c.cluster, c.image, c.count, {true, true}).value();
  EXPECT_EQ(two.n_groups, 1u);
  EXPECT_EQ(two.group_of, (std::vector<std::int32_t>{0, 0}));
  Clusters lonely;
  lonely.add({0});
  lonely.add({1});
  // Image 2 seen twice in one cluster is no link to another image, so the three images still share
  // nothing.
  lonely.add({2, 2});
  const auto three = viewpoint_groups(lonely.cluster, lonely.image, lonely.count, {true, true, true}).value();
  EXPECT_EQ(three.n_groups, 1u);
  EXPECT_EQ(three.group_of, (std::vector<std::int32_t>{0, 0, 0}));
  // With no posed image there are no groups at all, rather than one empty group.
  const auto none = viewpoint_groups(c.cluster, c.image, c.count, {false, false}).value();
  EXPECT_EQ(none.n_groups, 0u);
  EXPECT_EQ(none.group_of, (std::vector<std::int32_t>{-1, -1}));
}

}  // namespace
}  // namespace orvane_core::analysis::cluster_census
