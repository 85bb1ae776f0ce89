/*
 * Checks the forest's build, search and distance kernels against slow, plainly written
 * counterparts: a recursive tree builder, a brute-force scan and a scalar distance. The corpora
 * come from a seeded generator, so a failing case repeats exactly. Most tests make a corpus, pass
 * it through build_or_die and compare the result with an expected shape or with a second run.
 * Trees and neighbour rows are compared for equality rather than closeness, also between a run on
 * one thread and a run without that limit, which makes thread-independent output part of what is
 * tested.
 */
#include "orvane_core/features/kdforest/kdforest.hpp"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <numeric>
#include <string>

#include "orvane_core/features/feature_match/descriptor.hpp"
#include "orvane_core/features/kdforest/distance_kernels.hpp"
#include "orvane_core_base/numeric/chacha12.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::features::kdforest {
namespace {

using orvane_progress::Progress;
using Bytes = std::vector<std::uint8_t>;

// Rows lie one after another, so point i starts at byte i * dim. Values stay below levels: 1 gives
// a corpus of zeros, a small number such as 3 forces ties and duplicate rows, and 256 uses the
// whole byte range. A higher value would wrap in the cast.
Bytes random_corpus(std::size_t n, std::size_t dim, std::uint64_t seed, std::uint32_t levels = 256) {
  auto rng = orvane_core_base::numeric::ChaCha12Rng::seed_from_u64(seed);
  Bytes out(n * dim);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng.next_below(levels));
  return out;
}

KdForest build_or_die(const Bytes& corpus, std::size_t n, std::size_t dim, const KdForestParams& params) {
  auto forest = KdForest::build(corpus, n, dim, params, Progress::none());
  EXPECT_TRUE(forest.has_value());
  return std::move(*forest);
}

// Sizes come in the order of the node array. With nodes in pre-order this is also left to right,
// the order in which the leaves' runs lie in point_ids.
std::vector<std::uint32_t> leaf_sizes(const Tree& tree) {
  std::vector<std::uint32_t> sizes;
  for (const Node& node : tree.nodes)
    if (node.is_leaf()) sizes.push_back(node.count);
  return sizes;
}

// Pins the default shape of a forest over 100 points and the way the seed spreads over its trees.
TEST(KdForestBuild, ShapeSeedsAndPermutations) {
  const std::size_t n = 100, dim = 8;
  const Bytes corpus = random_corpus(n, dim, 1);
  KdForestParams params;
  params.seed = 42;
  const KdForest forest = build_or_die(corpus, n, dim, params);
  ASSERT_EQ(forest.trees().size(), 4u);
  for (std::size_t t = 0; t < 4; ++t) {
    const Tree& tree = forest.trees()[t];
    // Each split gives ⌊c/2⌋ points to the left: 100 becomes 50 and 50, 50 becomes 25 and 25, 25
    // becomes 12 and 13. That makes 8 leaves under 7 internal nodes, 15 in all.
    EXPECT_EQ(tree.nodes.size(), 15u);
    EXPECT_EQ(leaf_sizes(tree), (std::vector<std::uint32_t>{12, 13, 12, 13, 12, 13, 12, 13}));
    // Sorted, the IDs must be exactly 0 to 99, which shows that partitioning neither lost nor
    // repeated a point.
    std::vector<std::uint32_t> sorted = tree.point_ids;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::uint32_t> iota(n);
    std::iota(iota.begin(), iota.end(), 0u);
    EXPECT_EQ(sorted, iota);
    // Pre-order: the root's left child follows it; every point of a leaf lies on its side of each split.
    EXPECT_FALSE(tree.nodes[0].is_leaf());
    EXPECT_EQ(tree.nodes[0].left, 1u);
    const auto [ids, starts] = forest.tree_leaves(t);
    EXPECT_EQ(starts, (std::vector<std::uint32_t>{0, 12, 25, 37, 50, 62, 75, 87}));
    // Equal pointers, not just equal contents: the IDs are a view into the tree's own array, so
    // they must not be used after the forest is gone.
    EXPECT_EQ(ids.data(), tree.point_ids.data());
  }
  EXPECT_EQ(forest.corpus().size(), corpus.size());
  EXPECT_TRUE(std::equal(corpus.begin(), corpus.end(), forest.corpus().begin()));

  // Same seed, same trees; tree t is tree 0 of a forest seeded seed + t.
  EXPECT_EQ(build_or_die(corpus, n, dim, params).trees(), forest.trees());
  for (std::uint64_t t = 1; t < 4; ++t) {
    KdForestParams shifted = params;
    shifted.seed = params.seed + t;
    shifted.num_trees = 1;
    EXPECT_EQ(build_or_die(corpus, n, dim, shifted).trees()[0], forest.trees()[t]) << t;
  }
  // Guards against trees that ignore their own seed: identical trees would add nothing to a
  // search.
  EXPECT_NE(forest.trees()[0], forest.trees()[1]);
}

// Every point in a split's left subtree has value ≤ split value, every one on the right ≥ it.
void check_split_sides(const Tree& tree, const Bytes& corpus, std::size_t dim, std::uint32_t n, std::uint32_t& lo,
                       std::uint32_t& hi) {
  // Works from the leaves up. A leaf reports its range of point_ids through lo and hi, and an
  // internal node joins the ranges of its two children, since it stores no range itself.
  const Node& node = tree.nodes[n];
  if (node.is_leaf()) {
    lo = node.start;
    hi = node.start + node.count;
    return;
  }
  std::uint32_t llo, lhi, rlo, rhi;
  check_split_sides(tree, corpus, dim, node.left, llo, lhi);
  check_split_sides(tree, corpus, dim, node.right, rlo, rhi);
  // The children's ranges must touch without gap or overlap, otherwise the joined range handed to
  // the parent would be wrong.
  EXPECT_EQ(lhi, rlo);
  // Points equal to the split value may lie on either side, because the cut goes by position and
  // not by value. Both comparisons therefore allow equality.
  for (std::uint32_t i = llo; i < lhi; ++i) EXPECT_LE(corpus[tree.point_ids[i] * dim + node.split_dim], node.split_value);
  for (std::uint32_t i = rlo; i < rhi; ++i) EXPECT_GE(corpus[tree.point_ids[i] * dim + node.split_dim], node.split_value);
  // The left share is rounded down: a run of 25 must split into 12 and 13.
  EXPECT_EQ(lhi - llo, (rhi - llo) / 2);
  lo = llo;
  hi = rhi;
}

// The tree built one node after another, as the build is defined: a run over the leaf size samples 100 of
// its rows (all of them when it has fewer), splits on one of the highest-variance dimensions at the median,
// keeps below, equal and above in order, and gives its first ⌊c/2⌋ rows to the left subtree.
struct ReferenceTree {
  // The corpus and parameters are held by reference and must outlive the builder, which
  // reference_tree sees to by using it within a single call.
  const Bytes& corpus;
  std::size_t dim;
  const KdForestParams& params;
  // One generator serves the whole tree, so the order of the draws is part of the result: a draw
  // added, dropped or moved changes the splits that follow it.
  orvane_core_base::numeric::ChaCha12Rng rng;
  Tree tree;

  // Builds the subtree over the c entries of point_ids from offset on, reordering them in place,
  // and returns the index of its root in tree.nodes.
  std::uint32_t node(std::size_t offset, std::size_t c) {
    const auto index = static_cast<std::uint32_t>(tree.nodes.size());
    // A leaf takes no random numbers and leaves its IDs in the order the parent's partition gave
    // them.
    if (c <= params.leaf_size) {
      tree.nodes.push_back(Node::leaf(static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(c)));
      return index;
    }
    std::uint32_t* run = tree.point_ids.data() + offset;
    const std::size_t s = std::min<std::size_t>(c, 100);
    std::vector<double> sums(dim), squares(dim), variances(dim);
    for (std::size_t j = 0; j < s; ++j) {
      // Sampling is with replacement, so a row can count twice. A run of exactly 100 still takes
      // each row once and draws nothing here; 101 is the first size that uses the generator for
      // rows.
      const std::size_t row = run[c > 100 ? rng.next_below(c) : j];
      for (std::size_t d = 0; d < dim; ++d) {
        const double v = corpus[row * dim + d];
        sums[d] += v;
        squares[d] += v * v;
      }
    }
    for (std::size_t d = 0; d < dim; ++d) {
      // Multiplying by 1/s and dividing by s can round differently. These values decide the
      // ranking of nearly equal dimensions, so the form of the arithmetic matters for an exact
      // match.
      const double mean = sums[d] * (1.0 / static_cast<double>(s));
      // Rounding can push the variance of a nearly constant dimension slightly below zero; the
      // clamp makes it tie with the truly constant ones.
      variances[d] = std::max(squares[d] * (1.0 / static_cast<double>(s)) - mean * mean, 0.0);
    }
    std::vector<std::uint32_t> dims(dim);
    std::iota(dims.begin(), dims.end(), 0u);
    // The stable sort keeps the lower dimension first among equal variances. With an unstable one
    // the candidate list, and so the tree, could differ between library implementations.
    std::stable_sort(dims.begin(), dims.end(), [&](std::uint32_t a, std::uint32_t b) { return variances[a] > variances[b]; });
    // At least one candidate remains and never more than there are dimensions: asking for 99 of 32
    // gives 32.
    dims.resize(std::min<std::size_t>(std::max<std::uint64_t>(params.split_dim_candidates, 1), dim));
    const std::uint32_t split = dims[rng.next_below(dims.size())];
    std::vector<std::uint8_t> values(c);
    for (std::size_t i = 0; i < c; ++i) values[i] = corpus[std::size_t{run[i]} * dim + split];
    std::vector<std::uint8_t> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    // The upper median. For values 5, 1, 9, 3 the sorted list is 1, 3, 5, 9 and entry 4 / 2 = 2
    // gives m = 5, so the left subtree gets the rows of 1 and 3, the right those of 5 and 9.
    const std::uint8_t m = sorted[c / 2];
    // Three passes over the run, for below, equal and above, keep the earlier order inside each
    // group. That order decides which of several equal rows go left, and which rows later samples
    // hit.
    std::vector<std::uint32_t> parted;
    for (int side = 0; side < 3; ++side)
      for (std::size_t i = 0; i < c; ++i)
        if ((values[i] < m ? 0 : values[i] == m ? 1 : 2) == side) parted.push_back(run[i]);
    std::copy(parted.begin(), parted.end(), run);
    // Holds the parent's place so that it comes before its children; the real split is written
    // once their indices are known.
    tree.nodes.push_back(Node::leaf(0, 0));
    // Left before right in separate statements, as both share the generator. Written as two
    // arguments of one call, their order would be left to the compiler.
    const std::uint32_t left = node(offset, c / 2);
    const std::uint32_t right = node(offset + c / 2, c - c / 2);
    // Written through the index, because the recursive calls append to the vector and may move its
    // storage, which would leave an earlier reference dangling.
    tree.nodes[index] = Node::internal(static_cast<std::uint16_t>(split), m, left, right);
    return index;
  }
};

// Tree t starts from its own generator, seeded params.seed + t, so it can be built without
// building the trees before it. With no points the node list stays empty.
Tree reference_tree(const Bytes& corpus, std::size_t n, std::size_t dim, const KdForestParams& params, std::uint64_t t) {
  ReferenceTree b{corpus, dim, params, orvane_core_base::numeric::ChaCha12Rng::seed_from_u64(params.seed + t), {}};
  b.tree.point_ids.resize(n);
  std::iota(b.tree.point_ids.begin(), b.tree.point_ids.end(), 0u);
  if (n > 0) b.node(0, n);
  return b.tree;
}

// Large runs build their subtrees side by side, the right one's draws taken from where the left one's end:
// the trees are those built node after node, on any number of threads.
TEST(KdForestBuild, SubtreesSideBySideGiveTheTreesBuiltInOrder) {
  struct Case {
    std::size_t n, dim;
    std::uint32_t levels;
    std::uint64_t candidates, leaf, seed;
  };
  // The first case has many ties from only 4 byte levels. The second has an odd size and a single
  // candidate. The third asks for more candidates than its 32 dimensions and splits down to single
  // points.
  const Case cases[] = {{20000, 16, 4, 5, 16, 3}, {9001, 8, 256, 1, 7, 11}, {4099, 32, 2, 99, 1, 5}};
  for (const Case& c : cases) {
    const Bytes corpus = random_corpus(c.n, c.dim, c.seed, c.levels);
    KdForestParams params;
    params.seed = c.seed;
    params.split_dim_candidates = c.candidates;
    params.leaf_size = c.leaf;
    params.num_trees = 2;
    const KdForest forest = build_or_die(corpus, c.n, c.dim, params);
    for (std::uint64_t t = 0; t < 2; ++t) {
      const Tree expected = reference_tree(corpus, c.n, c.dim, params, t);
      // Compared with == inside EXPECT_TRUE, so a failure reports the case and tree and does not
      // print thousands of nodes.
      EXPECT_TRUE(forest.trees()[t] == expected) << c.n << " points, tree " << t;
    }
    // The limit lasts until the end of this loop pass. The forest above was built before it took
    // effect, so the comparison sets an unlimited build against a single-threaded one, and the
    // next case starts unlimited again.
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    EXPECT_EQ(build_or_die(corpus, c.n, c.dim, params).trees(), forest.trees()) << c.n << " points, one thread";
  }
}

// Checks the split rule on inputs where the median is ambiguous or the variances say nothing, then
// the sizes at which no split happens.
TEST(KdForestBuild, SplitsAndSmallCases) {
  struct Case {
    const char* name;
    std::size_t n, dim;
    std::uint32_t levels;
    std::uint64_t candidates, leaf;
  };
  const Case cases[] = {
      {"many duplicates", 1000, 4, 3, 5, 16},
      {"constant rows", 300, 6, 1, 5, 16},
      {"single candidate", 257, 16, 256, 1, 1},
      {"candidates beyond dim", 500, 3, 256, 99, 7},
  };
  for (const Case& c : cases) {
    const Bytes corpus = random_corpus(c.n, c.dim, 7, c.levels);
    KdForestParams params;
    params.split_dim_candidates = c.candidates;
    params.leaf_size = c.leaf;
    const KdForest forest = build_or_die(corpus, c.n, c.dim, params);
    for (const Tree& tree : forest.trees()) {
      std::uint32_t lo, hi;
      // Starts at the root, node 0, whose joined range must come out as 0 to n.
      check_split_sides(tree, corpus, c.dim, 0, lo, hi);
      EXPECT_EQ(lo, 0u) << c.name;
      EXPECT_EQ(hi, c.n) << c.name;
    }
    if (c.levels == 1) {
      // All variances 0: candidates are the first dimensions.
      for (const Tree& tree : forest.trees())
        for (const Node& node : tree.nodes)
          if (!node.is_leaf()) {
            // The row has 6 dimensions and 5 candidates. With equal variances the stable order
            // offers 0 to 4, so dimension 5 must not be chosen.
            EXPECT_LT(node.split_dim, 5) << c.name;
          }
    }
  }
  // N ≤ leaf size: one leaf over 0..N−1; N = 0: empty trees.
  const Bytes small = random_corpus(10, 4, 3);
  const KdForest one_leaf = build_or_die(small, 10, 4, {});
  for (const Tree& tree : one_leaf.trees()) {
    ASSERT_EQ(tree.nodes.size(), 1u);
    // The IDs keep their initial order, as a run that is never split is never partitioned.
    EXPECT_EQ(tree.point_ids, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  }
  EXPECT_EQ(one_leaf.tree_leaves(0).second, (std::vector<std::uint32_t>{0}));
  // An empty corpus still needs a positive dimension, and its trees exist but hold no nodes.
  const KdForest empty = build_or_die({}, 0, 4, {});
  EXPECT_TRUE(empty.trees()[0].nodes.empty());
  EXPECT_TRUE(empty.tree_leaves(1).first.empty());
  EXPECT_TRUE(empty.tree_leaves(1).second.empty());
  // Trees are numbered 0 to 3 by default, so 4 is the first index out of range.
  EXPECT_THROW((void)empty.tree_leaves(4), orvane::ContractViolation);
  // A dimension of 65535 is accepted.
  EXPECT_TRUE(KdForest::build(Bytes(65535, 1), 1, 65535, {}, Progress::none()).has_value());
}

// Turns a contract break into its text. The fallback string matches none of the expected prefixes,
// so a call that wrongly succeeds fails the comparison as well.
std::string contract_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const orvane::ContractViolation& e) {
    return e.what();
  }
  return "(no contract break)";
}

TEST(KdForestBuild, ContractMessagesInOrder) {
  // Starts from the defaults and applies one edit, so each case shows only the fields that differ.
  const auto with = [](auto edit) {
    KdForestParams p;
    edit(p);
    return p;
  };
  struct Case {
    Bytes corpus;
    std::size_t n, dim;
    KdForestParams params;
    std::string prefix;
  };
  // Some entries break two rules at once to fix which is reported first: with num_trees and
  // leaf_size both 0, the message must be about num_trees. The first entry passes 5 bytes where 2
  // * 3 = 6 are needed.
  const Case cases[] = {
      {Bytes(5), 2, 3, {}, "points length must be n_points * dim"},
      {Bytes{}, 0, 0, {}, "dim must be positive"},
      {Bytes{}, 0, 65536, {}, "dim must fit in u16 (split dimensions are stored as u16); got 65536"},
      {Bytes{}, 0, 2, with([](KdForestParams& p) { p.num_trees = 0; p.leaf_size = 0; }), "num_trees must be positive"},
      {Bytes{}, 0, 2, with([](KdForestParams& p) { p.split_dim_candidates = 0; p.leaf_size = 0; }),
       "split_dim_candidates must be positive"},
      {Bytes{}, 0, 2, with([](KdForestParams& p) { p.leaf_size = 0; }), "leaf_size must be positive"},
  };
  for (const Case& c : cases) {
    const std::string got = contract_message([&] { (void)KdForest::build(c.corpus, c.n, c.dim, c.params, Progress::none()); });
    // Only the beginning is compared, which leaves the message free to carry details after it.
    EXPECT_EQ(got.substr(0, c.prefix.size()), c.prefix);
  }
  // The message should also name the length it was given. Neither 2, 3 nor their product 6
  // contains the digit 5.
  EXPECT_NE(contract_message([] { (void)KdForest::build(Bytes(5), 2, 3, {}, Progress::none()); }).find("5"),
            std::string::npos);
}

TEST(KdForestBuild, ProgressAndCancellation) {
  const Bytes corpus = random_corpus(2000, 4, 5);
  // The sink may be called from the build's worker threads, so appending to the vector needs the
  // lock.
  std::mutex mu;
  std::vector<float> fractions;
  auto sink = orvane_progress::CallbackSink([&](orvane_progress::Event e) {
    if (auto* f = std::get_if<orvane_progress::Fraction>(&e)) {
      std::lock_guard lock(mu);
      fractions.push_back(f->value);
    }
  });
  std::atomic<bool> cancel{false};
  ASSERT_TRUE(KdForest::build(corpus, 2000, 4, {}, Progress::create(&sink, &cancel)).has_value());
  ASSERT_FALSE(fractions.empty());
  EXPECT_EQ(fractions.back(), 1.0f);
  // The number of reports must stay far below the 2000 points, so reporting does not grow into a
  // cost per point.
  EXPECT_LE(fractions.size(), 202u);
  // Without this the 1.0 of the finished build would still be in the list and the last check would
  // fail.
  fractions.clear();
  // Set before the build starts: it must return no forest, and must not report completion either.
  cancel = true;
  EXPECT_FALSE(KdForest::build(corpus, 2000, 4, {}, Progress::create(&sink, &cancel)).has_value());
  EXPECT_TRUE(std::find(fractions.begin(), fractions.end(), 1.0f) == fractions.end());
}

// Brute force: every point by ascending squared distance, ties by ID.
std::vector<std::pair<std::int64_t, std::uint32_t>> brute_force(const Bytes& corpus, std::size_t n, std::size_t dim,
                                                                std::span<const std::uint8_t> query) {
  // Pairs compare by distance first and ID second, so the plain sort below gives the tie order
  // without a comparator.
  std::vector<std::pair<std::int64_t, std::uint32_t>> all;
  for (std::uint32_t i = 0; i < n; ++i)
    all.emplace_back(feature_match::descriptor_distance_l2_squared(query, std::span(corpus).subspan(i * dim, dim)), i);
  std::sort(all.begin(), all.end());
  return all;
}

TEST(KdForestSearch, ExhaustiveEqualsBruteForce) {
  const std::size_t n = 300, dim = 16, m = 20;
  const Bytes corpus = random_corpus(n, dim, 11);
  const Bytes queries = random_corpus(m, dim, 12);
  const KdForest forest = build_or_die(corpus, n, dim, {});
  // Both k and the check budget equal n, so nothing may be cut off and each point must come back
  // once.
  const NeighborResult r = forest.search_batch_inner(queries, m, n, n, std::nullopt);
  for (std::size_t q = 0; q < m; ++q) {
    const auto expect = brute_force(corpus, n, dim, std::span(queries).subspan(q * dim, dim));
    std::vector<std::pair<std::int64_t, std::uint32_t>> got;
    for (std::size_t j = 0; j < n; ++j)
      got.emplace_back(static_cast<std::int64_t>(r.distances[q * n + j]), r.ids[q * n + j]);
    // The order is checked before sorting, as the search promises ascending distances but no
    // particular order among ties. Sorting then makes the rows comparable with brute_force. The
    // largest distance, 16 * 255² = 1,040,400, is exact in a float.
    for (std::size_t j = 1; j < n; ++j) EXPECT_LE(got[j - 1].first, got[j].first);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expect) << q;
  }
}

TEST(KdForestSearch, CapsBudgetsAndEmptyCases) {
  // Point 0 is the query itself; point 1 at squared 3, point 2 at squared 4, the rest far away.
  const std::size_t dim = 4;
  Bytes corpus = {10, 10, 10, 10, 11, 11, 11, 10, 12, 10, 10, 10};
  for (int i = 0; i < 40; ++i) corpus.insert(corpus.end(), {200, 200, 200, 200});
  const std::size_t n = corpus.size() / dim;
  const KdForest forest = build_or_die(corpus, n, dim, {});
  const Bytes query(corpus.begin(), corpus.begin() + 4);
  struct Case {
    std::optional<float> max_dist;
    std::size_t found;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // The cap applies to the squared distance. 1.5 gives 2.25 and 1.7 gives 2.89, both rounded up to
  // 3, so point 1 is found. -2 acts like 2, as squaring drops the sign, and NaN acts like 0.
  // LazyKdForest differs here and returns an error for negative or NaN caps.
  const Case cases[] = {{0.0f, 1},  {std::nanf(""), 1}, {1.5f, 2}, {-2.0f, 3},
                        {1.7f, 2},  {2.0f, 3},          {inf, 3},  {std::nullopt, 3}};
  for (const Case& c : cases) {
    const NeighborResult r = forest.search_batch_inner(query, 1, 3, 1000, c.max_dist);
    std::size_t found = 0;
    while (found < 3 && r.ids[found] != NO_NEIGHBOR) ++found;
    EXPECT_EQ(found, c.found) << (c.max_dist ? *c.max_dist : -1.0f);
    EXPECT_EQ(r.ids[0], 0u);
    // Slots without a neighbour pair NO_NEIGHBOR with an infinite distance.
    for (std::size_t j = found; j < 3; ++j) EXPECT_EQ(r.distances[j], inf);
    if (found >= 2) {
      // Returned distances are squared: point 1 reports 3, not its root.
      EXPECT_EQ(r.distances[1], 3.0f);
    }
  }
  EXPECT_EQ(squared_cap(1.5f), 3);
  EXPECT_EQ(squared_cap(std::nullopt), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(squared_cap(inf), std::numeric_limits<std::int64_t>::max());

  // Budget 0 still scans the first leaf of every tree.
  const NeighborResult tight = forest.search_batch_inner(query, 1, 1, 0, std::nullopt);
  EXPECT_NE(tight.ids[0], NO_NEIGHBOR);

  // k = 0 gives empty arrays; an empty forest leaves every slot unfilled.
  EXPECT_TRUE(forest.search_batch_inner(query, 1, 0, 10, std::nullopt).ids.empty());
  const KdForest empty = build_or_die({}, 0, dim, {});
  // Two queries of 4 bytes with k = 2 make the four slots expected below.
  const NeighborResult none = empty.search_batch_inner(Bytes(8, 0), 2, 2, 10, std::nullopt);
  EXPECT_EQ(none.ids, std::vector<std::uint32_t>(4, NO_NEIGHBOR));
  EXPECT_EQ(none.distances, std::vector<float>(4, inf));

  EXPECT_THROW((void)forest.search_batch_inner(Bytes(5), 1, 1, 10, std::nullopt), orvane::ContractViolation);
}

TEST(KdForestSearch, DuplicatesAndProcessingOrderGiveTheSameRows) {
  // Few byte levels: many exact duplicates and ties.
  const std::size_t n = 3000, dim = 8, m = 200;
  // Eight bytes of 3 levels allow only 3⁸ = 6561 different rows, so among 3000 points repeats are
  // practically certain.
  const Bytes corpus = random_corpus(n, dim, 21, 3);
  const Bytes queries(corpus.begin(), corpus.begin() + m * dim);
  const KdForest forest = build_or_die(corpus, n, dim, {});
  const NeighborResult plain = forest.search_batch_inner(queries, m, 5, 64, std::nullopt);
  // Reversed and then rotated by 37, the order begins with query 162. It changes only when a query
  // is processed; its results must still land in the row of its own number.
  std::vector<std::uint32_t> order(m);
  std::iota(order.begin(), order.end(), 0u);
  std::reverse(order.begin(), order.end());
  std::rotate(order.begin(), order.begin() + 37, order.end());
  const NeighborResult ordered = forest.search_batch_inner(queries, m, 5, 64, std::nullopt, order);
  EXPECT_EQ(plain.ids, ordered.ids);
  EXPECT_EQ(plain.distances, ordered.distances);
  {
    // The surrounding block ends the one-thread limit before the checks that follow.
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    const NeighborResult serial = forest.search_batch_inner(queries, m, 5, 64, std::nullopt);
    EXPECT_EQ(plain.ids, serial.ids);
    EXPECT_EQ(plain.distances, serial.distances);
    EXPECT_EQ(build_or_die(corpus, n, dim, {}).trees(), forest.trees());
  }
  // Single rows searched alone give the same answer.
  for (std::size_t q : {0u, 57u, 199u}) {
    const NeighborResult one =
        forest.search_batch_inner(std::span(queries).subspan(q * dim, dim), 1, 5, 64, std::nullopt);
    EXPECT_TRUE(std::equal(one.ids.begin(), one.ids.end(), plain.ids.begin() + q * 5)) << q;
  }
  for (std::size_t q = 0; q < m; ++q)
    EXPECT_TRUE(std::is_sorted(plain.distances.begin() + q * 5, plain.distances.begin() + q * 5 + 5)) << q;

  // The order must be a permutation of all queries. Three ways to break that are tried: a query
  // listed twice and so another missing, a number one past the last query, and a list of only 5
  // entries.
  std::vector<std::uint32_t> bad = order;
  bad[3] = bad[4];
  EXPECT_THROW((void)forest.search_batch_inner(queries, m, 5, 64, std::nullopt, bad), orvane::ContractViolation);
  bad[3] = static_cast<std::uint32_t>(m);
  EXPECT_THROW((void)forest.search_batch_inner(queries, m, 5, 64, std::nullopt, bad), orvane::ContractViolation);
  EXPECT_THROW((void)forest.search_batch_inner(queries, m, 5, 64, std::nullopt, std::span(order).first(5)),
               orvane::ContractViolation);
}

TEST(KdForestSearch, KernelsAgreeWithScalar) {
  auto rng = orvane_core_base::numeric::ChaCha12Rng::seed_from_u64(99);
  // The lengths sit on and beside 16 and 32, the byte widths of SSE2 and AVX2 registers, so both
  // the vector loop and the leftover bytes are covered, and the empty row too.
  for (std::size_t len : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 128u, 200u, 1000u}) {
    Bytes a(len), b(len);
    for (auto& x : a) x = static_cast<std::uint8_t>(rng.next_below(256));
    for (auto& x : b) x = static_cast<std::uint8_t>(rng.next_below(256));
    const std::uint64_t expect = static_cast<std::uint64_t>(feature_match::descriptor_distance_l2_squared(a, b));
    EXPECT_EQ(u8_dist_sq_sse2(a.data(), b.data(), len), expect) << len;
    // Running AVX2 code on a processor without it would end the test program with an illegal
    // instruction.
    if (__builtin_cpu_supports("avx2")) {
      EXPECT_EQ(u8_dist_sq_avx2(a.data(), b.data(), len), expect) << len;
    }
    EXPECT_EQ(chosen_distance_kernel()(a.data(), b.data(), len), expect) << len;
  }
  // The largest lane totals: 0 against 255 over the longest row.
  const Bytes zeros(65535, 0), full(65535, 255);
  // 65535 * 255² = 4,261,413,375, too large for a signed 32-bit total and just under 2³². The ull
  // suffix keeps the product itself from overflowing int.
  const std::uint64_t worst = 65535ull * 255 * 255;
  EXPECT_EQ(u8_dist_sq_sse2(zeros.data(), full.data(), 65535), worst);
  if (__builtin_cpu_supports("avx2")) {
    // The arguments are swapped against the SSE2 call, so the differences have the other sign.
    EXPECT_EQ(u8_dist_sq_avx2(full.data(), zeros.data(), 65535), worst);
  }
}

TEST(KdForestSearch, LeafKernelsAgreeWithOneRowAtATime) {
  auto rng = orvane_core_base::numeric::ChaCha12Rng::seed_from_u64(100);
  for (std::size_t dim : {1u, 15u, 16u, 17u, 31u, 32u, 33u, 64u, 127u, 128u, 129u, 200u, 1000u}) {
    const std::size_t rows = 40;
    Bytes corpus(rows * dim), query(dim);
    for (auto& x : corpus) x = static_cast<std::uint8_t>(rng.next_below(256));
    for (auto& x : query) x = static_cast<std::uint8_t>(rng.next_below(256));
    // Leaves of every size up to 37, with repeated and scattered IDs.
    for (std::size_t n = 0; n <= 37; ++n) {
      std::vector<std::uint32_t> ids(n);
      for (auto& id : ids) id = static_cast<std::uint32_t>(rng.next_below(rows));
      std::vector<std::uint64_t> expect(n), got(n, 7);
      for (std::size_t j = 0; j < n; ++j)
        expect[j] = u8_dist_sq_scalar(query.data(), corpus.data() + std::size_t{ids[j]} * dim, dim);
      u8_dist_sq_rows_scalar(query.data(), corpus.data(), dim, ids.data(), n, got.data());
      EXPECT_EQ(got, expect) << dim << " " << n;
      u8_dist_sq_rows_sse2(query.data(), corpus.data(), dim, ids.data(), n, got.data());
      EXPECT_EQ(got, expect) << dim << " " << n;
      if (__builtin_cpu_supports("avx2")) {
        u8_dist_sq_rows_avx2(query.data(), corpus.data(), dim, ids.data(), n, got.data());
        EXPECT_EQ(got, expect) << dim << " " << n;
      }
      chosen_rows_kernel()(query.data(), corpus.data(), dim, ids.data(), n, got.data());
      EXPECT_EQ(got, expect) << dim << " " << n;
    }
  }
  // The largest totals over the longest rows.
  const Bytes zeros(65535, 0), full(2 * 65535, 255);
  // The rows are asked for in reverse, so the second row's offset of 65535 bytes is used first.
  const std::vector<std::uint32_t> ids{1, 0};
  std::vector<std::uint64_t> got(2);
  const std::uint64_t worst = 65535ull * 255 * 255;
  u8_dist_sq_rows_sse2(zeros.data(), full.data(), 65535, ids.data(), 2, got.data());
  EXPECT_EQ(got, (std::vector<std::uint64_t>{worst, worst}));
  if (__builtin_cpu_supports("avx2")) {
    u8_dist_sq_rows_avx2(zeros.data(), full.data(), 65535, ids.data(), 2, got.data());
    EXPECT_EQ(got, (std::vector<std::uint64_t>{worst, worst}));
  }
}

TEST(KdForestSearch, StatsLineAndResolve) {
  // With no queries the averages must print as 0.0, not as the outcome of a division by zero.
  EXPECT_EQ(kdforest_stats_line(0, 2, 128, 4, 0, 0, 0),
            "KDFOREST_STATS: 0 queries, k=2, L_max=128, T=4 | avg checks 0.0, avg pushes 0.0, avg pops 0.0\n");
  // Averages are per query: 10 / 4 = 2.5, 7 / 4 = 1.75 and 5 / 4 = 1.25. The last two are exact
  // ties in binary and round to the even digit, giving 1.8 and 1.2.
  EXPECT_EQ(kdforest_stats_line(4, 3, 64, 2, 10, 7, 5),
            "KDFOREST_STATS: 4 queries, k=3, L_max=64, T=2 | avg checks 2.5, avg pushes 1.8, avg pops 1.2\n");

  const Bytes corpus = random_corpus(8, 3, 4);
  const KdForest forest = build_or_die(corpus, 8, 3, {});
  // The calls below go through the base interface, the way callers reach a forest without knowing
  // its kind.
  const NeighborIndex& index = forest;
  EXPECT_EQ(index.dim(), 3u);
  // ID 3 with 3 bytes per row starts at byte 9. A repeated ID must yield its row again, not be
  // merged.
  const auto twice = index.resolve_descriptors(std::vector<std::uint32_t>{3, 3});
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(*twice, (Bytes{corpus[9], corpus[10], corpus[11], corpus[9], corpus[10], corpus[11]}));
  EXPECT_TRUE(index.resolve_descriptors({})->empty());
  // With 8 points, 8 is the first invalid ID. The valid ID before it earns no partial answer, and
  // the message must name the offending one.
  const auto bad = index.resolve_descriptors(std::vector<std::uint32_t>{1, 8});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid query: feature ID 8 is out of range");
  // The query is row 0 of the corpus, so its nearest neighbour is itself at distance 0.
  const auto via_index = index.search_batch_with_distances(std::span(corpus).first(3), 1, 1, 128, std::nullopt);
  ASSERT_TRUE(via_index.has_value());
  EXPECT_EQ(via_index->ids[0], 0u);
}

}  // namespace
}  // namespace orvane_core::features::kdforest
