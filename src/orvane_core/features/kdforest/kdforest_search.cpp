/*
 * Answers batches of nearest-neighbour queries over the forest, approximately and in parallel. For
 * each query, search_row first descends every non-empty tree to a leaf, then keeps resuming from
 * the most promising skipped branch in one heap shared by all trees, until the check budget is
 * spent or no branch can improve the list. Distances are squared integers throughout and become
 * floats only on output. Each thread reuses one SearchScratch, which search_row must reset before
 * a query.
 */
#include <fmt/format.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>

#include "orvane_core/features/kdforest/distance_kernels.hpp"
#include "orvane_core/features/kdforest/kdforest.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::features::kdforest {

namespace {

constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();

// A subtree passed over on the way down. `bound` sums the squared gaps to the split values crossed
// to get there. A dimension split twice on the path counts twice, so it ranks branches and is not
// an exact distance.
struct BranchEntry {
  std::int64_t bound;
  std::uint32_t tree;
  std::uint32_t node;
};

// Heap order: the smallest bound on top; among equal bounds the larger tree, then the larger node.
struct LowerPriority {
  // The standard heap functions keep the greatest element in front, so the larger bound has to
  // compare as less. The tie rules make the pop order independent of the push order.
  bool operator()(const BranchEntry& a, const BranchEntry& b) const {
    if (a.bound != b.bound) return a.bound > b.bound;
    if (a.tree != b.tree) return a.tree < b.tree;
    return a.node < b.node;
  }
};

// Points already measured for the current query; reset clears only the words it touched.
struct Checked {
  std::vector<std::uint64_t> words;
  std::vector<std::uint32_t> touched;
  // Rounds up to whole words: 65 points need 2.
  void resize(std::size_t n) { words.assign((n + 63) / 64, 0); }
  void reset() {
    for (const std::uint32_t w : touched) words[w] = 0;
    touched.clear();
  }
  // Marks `id`; false when it was already marked.
  bool mark(std::uint32_t id) {
    // ID 130 falls in word 2, bit 2.
    const std::uint32_t w = id >> 6;
    const std::uint64_t bit = std::uint64_t{1} << (id & 63);
    std::uint64_t& word = words[w];
    if (word & bit) return false;
    // Has to be tested before the bit is set: a zero word means this is its first mark, so its
    // index enters `touched` only once.
    if (word == 0) touched.push_back(w);
    word |= bit;
    return true;
  }
};

struct Candidate {
  std::uint32_t id;
  std::int64_t dist;
};

// Kept between queries to save allocations. search_row resets the queue, marks, list, k and cap;
// `fresh` and `dists` are refilled by each descend.
struct SearchScratch {
  std::vector<BranchEntry> queue;
  Checked checked;
  // Sorted by rising distance and at most k long between insertions.
  std::vector<Candidate> best;
  std::vector<std::uint32_t> fresh;  // the current leaf's points not yet measured
  std::vector<std::uint64_t> dists;
  std::size_t k = 0;
  std::int64_t cap = I64_MAX;
};

struct Counters {
  std::uint64_t checks = 0, pushes = 0, pops = 0;
};

// The state of one query's search. It borrows the forest, query and scratch, so it must not
// outlive them.
struct Search {
  const KdForest& forest;
  const std::uint8_t* query;
  SearchScratch& s;
  RowsKernel rows;
  Counters counters;

  // The limit a point or branch has to meet: the caller's cap until k points are found, then the
  // distance of the k-th.
  std::int64_t worst() const { return s.best.size() == s.k ? s.best.back().dist : s.cap; }

  // Follows the query's side of each split down to a leaf, queues the other sides, then measures
  // the leaf's points. `bound` is what the path to node n has already cost.
  void descend(std::uint32_t t, std::uint32_t n, std::int64_t bound) {
    const Tree& tree = forest.trees()[t];
    const std::size_t dim = forest.dim();
    const std::uint8_t* corpus = forest.corpus().data();
    const Node* node = &tree.nodes[n];
    while (!node->is_leaf()) {
      const std::int64_t x = query[node->split_dim];
      const std::int64_t v = node->split_value;
      const bool go_left = x <= v;
      const std::uint32_t near = go_left ? node->left : node->right;
      const std::uint32_t far = go_left ? node->right : node->left;
      // For a query value of 10 and a split at 7 the walk goes right, and the left side is queued
      // with 9 added to the bound.
      const std::int64_t far_bound = bound + (x - v) * (x - v);
      // Prunes early to keep the heap small. The limit can still shrink afterwards, so search_row
      // tests the bound again after popping.
      if (far_bound <= worst()) {
        s.queue.push_back(BranchEntry{far_bound, t, far});
        std::push_heap(s.queue.begin(), s.queue.end(), LowerPriority{});
        ++counters.pushes;
      }
      node = &tree.nodes[near];
    }
    // Measure the leaf's new points as one batch: mark them first, then fetch every row at once so
    // that the misses overlap instead of queueing one behind the other.
    const std::uint32_t* ids = tree.point_ids.data() + node->start;
    const std::uint32_t count = node->count;
    s.fresh.clear();
    // Every tree holds the same points, so a point met through an earlier tree is skipped and does
    // not count as a check.
    for (std::uint32_t i = 0; i < count; ++i)
      if (s.checked.mark(ids[i])) s.fresh.push_back(ids[i]);
    counters.checks += s.fresh.size();
    for (const std::uint32_t id : s.fresh) {
      const std::uint8_t* row = corpus + std::size_t{id} * dim;
      for (std::size_t off = 0; off < dim; off += 64) __builtin_prefetch(row + off);
    }
    // Sized first because the kernel writes one distance for each fresh ID.
    s.dists.resize(s.fresh.size());
    rows(query, corpus, dim, s.fresh.data(), s.fresh.size(), s.dists.data());
    for (std::size_t i = 0; i < s.fresh.size(); ++i) {
      const std::int64_t d = static_cast<std::int64_t>(s.dists[i]);
      if (d > s.cap) continue;
      // A tie with the k-th point loses, and upper_bound puts a tie further up behind its equals,
      // so points measured earlier win. With k = 2 and distances 4 and 9, a new 9 is dropped,
      // while a new 4 goes in second and pushes out the 9.
      if (s.best.size() == s.k && d >= s.best.back().dist) continue;
      const auto at = std::upper_bound(s.best.begin(), s.best.end(), d,
                                       [](std::int64_t value, const Candidate& c) { return value < c.dist; });
      // The list holds k + 1 entries for a moment, hence the + 1 in search_row's reserve.
      s.best.insert(at, Candidate{s.fresh[i], d});
      if (s.best.size() > s.k) s.best.pop_back();
    }
  }
};

// Writes only the slots it found points for; the caller must have filled the others beforehand.
void search_row(const KdForest& forest, const std::uint8_t* query, SearchScratch& s, std::size_t k,
                std::int64_t cap, std::size_t max_leaf_checks, RowsKernel rows, std::uint32_t* out_ids,
                float* out_dists, Counters& counters) {
  s.queue.clear();
  s.checked.reset();
  s.best.clear();
  s.k = k;
  s.cap = cap;
  // The list never holds more points than the corpus has, whatever k asks.
  s.best.reserve(std::min<std::size_t>(k, forest.n_points()) + 1);
  Search search{forest, query, s, rows, {}};
  if (k > 0 && forest.n_points() > 0) {
    // These first descents ignore the budget, so every non-empty tree contributes one leaf.
    for (std::size_t t = 0; t < forest.trees().size(); ++t)
      if (!forest.trees()[t].nodes.empty()) search.descend(static_cast<std::uint32_t>(t), 0, 0);
    while (!s.queue.empty()) {
      std::pop_heap(s.queue.begin(), s.queue.end(), LowerPriority{});
      const BranchEntry entry = s.queue.back();
      s.queue.pop_back();
      ++search.counters.pops;
      // Tested only between descents, so the total can pass the budget: at 38 of 40 checks, one
      // more whole leaf is still measured.
      if (search.counters.checks >= max_leaf_checks) break;
      // The heap gives the smallest bound first, so once this one is too large the rest are as
      // well.
      if (entry.bound > search.worst()) break;
      // The branch most likely next: its node's line is on its way while this one descends.
      if (!s.queue.empty()) __builtin_prefetch(&forest.trees()[s.queue.front().tree].nodes[s.queue.front().node]);
      search.descend(entry.tree, entry.node, entry.bound);
    }
  }
  for (std::size_t j = 0; j < s.best.size(); ++j) {
    out_ids[j] = s.best[j].id;
    out_dists[j] = static_cast<float>(s.best[j].dist);
  }
  counters = search.counters;
}

}  // namespace

// Turns a distance limit into a limit on squared integers, rounded up: 2.5 gives 6.25 and a cap of
// 7. NaN gives 0, which admits only exact matches, and the sign is lost in squaring.
std::int64_t squared_cap(std::optional<float> max_dist) {
  if (!max_dist) return I64_MAX;
  const double v = static_cast<double>(*max_dist);
  const double sq = v * v;
  if (std::isnan(sq)) return 0;
  // This is 2^63, one more than the type can hold. Infinity and huge limits end here, before a
  // cast that would be undefined.
  if (sq >= 9223372036854775808.0) return I64_MAX;
  return static_cast<std::int64_t>(std::ceil(sq));
}

std::string kdforest_stats_line(std::size_t m, std::size_t k, std::size_t max_leaf_checks, std::uint64_t num_trees,
                                std::uint64_t checks, std::uint64_t pushes, std::uint64_t pops) {
  // An empty batch divides by 1, so the averages print as 0.0 and not as NaN.
  const double div = m == 0 ? 1.0 : static_cast<double>(m);
  return fmt::format("KDFOREST_STATS: {} queries, k={}, L_max={}, T={} | avg checks {:.1f}, avg pushes {:.1f}, "
                     "avg pops {:.1f}\n",
                     m, k, max_leaf_checks, num_trees, static_cast<double>(checks) / div,
                     static_cast<double>(pushes) / div, static_cast<double>(pops) / div);
}

// `order` sets the sequence in which queries are processed, not the layout of the result: row q of
// the output belongs to query q either way.
NeighborResult KdForest::search_batch_inner(std::span<const std::uint8_t> queries, std::size_t m, std::size_t k,
                                            std::size_t max_leaf_checks, std::optional<float> max_dist,
                                            std::optional<std::span<const std::uint32_t>> order) const {
  if (queries.size() != m * dim_)
    orvane::contract_violation(fmt::format("queries length must be n_queries * dim (left: {}, right: {})",
                                           queries.size(), m * dim_)
                                   .c_str());
  if (order) {
    ORVANE_CHECK(order->size() == m, "processing order must be a permutation of the query rows");
    // Length m, values below m and no repeats together make a permutation. The copy back at the
    // end needs this so that each result row is filled once.
    std::vector<bool> seen(m, false);
    for (const std::uint32_t q : *order) {
      ORVANE_CHECK(q < m && !seen[q], "processing order must be a permutation of the query rows");
      seen[q] = true;
    }
  }
  NeighborResult result;
  result.ids.assign(m * k, NO_NEIGHBOR);
  result.distances.assign(m * k, std::numeric_limits<float>::infinity());
  // Both arrays are already empty at this point, as m * 0 is 0.
  if (k == 0) return result;

  const bool stats = kdforest_stats_enabled();
  std::atomic<std::uint64_t> checks{0}, pushes{0}, pops{0};
  const std::int64_t cap = squared_cap(max_dist);
  const RowsKernel rows = chosen_rows_kernel();
  // The lambda runs when a thread first asks for its scratch, so the marks are sized to the corpus
  // once per thread and not once per query.
  tbb::enumerable_thread_specific<SearchScratch> scratches([&] {
    SearchScratch s;
    s.checked.resize(n_points_);
    return s;
  });
  // Each position i writes only its own k slots, so the result arrays need no lock. Only the
  // totals are shared, and those are atomic.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, m, 16), [&](const tbb::blocked_range<std::size_t>& range) {
    SearchScratch& s = scratches.local();
    for (std::size_t i = range.begin(); i != range.end(); ++i) {
      // Results go to position i, not row q, so neighbouring positions write neighbouring memory.
      const std::size_t q = order ? (*order)[i] : i;
      Counters counters;
      search_row(*this, queries.data() + q * dim_, s, k, cap, max_leaf_checks, rows, result.ids.data() + i * k,
                 result.distances.data() + i * k, counters);
      if (stats) {
        checks += counters.checks;
        pushes += counters.pushes;
        pops += counters.pops;
      }
    }
  });
  // Moves results from processing position to query row: with order {2, 0, 1}, the first k slots
  // go to row 2.
  if (order) {
    NeighborResult reordered;
    reordered.ids.assign(m * k, NO_NEIGHBOR);
    reordered.distances.assign(m * k, std::numeric_limits<float>::infinity());
    for (std::size_t i = 0; i < m; ++i) {
      const std::size_t q = (*order)[i];
      std::copy_n(result.ids.begin() + i * k, k, reordered.ids.begin() + q * k);
      std::copy_n(result.distances.begin() + i * k, k, reordered.distances.begin() + q * k);
    }
    result = std::move(reordered);
  }
  if (stats) {
    const std::string line = kdforest_stats_line(m, k, max_leaf_checks, params_.num_trees, checks, pushes, pops);
    std::fputs(line.c_str(), stderr);
  }
  return result;
}

KdfResult<NeighborResult> KdForest::search_batch_with_distances(std::span<const std::uint8_t> queries,
                                                                std::size_t m, std::size_t k,
                                                                std::size_t max_leaf_checks,
                                                                std::optional<float> max_dist) const {
  return search_batch_inner(queries, m, k, max_leaf_checks, max_dist);
}

// Returns the rows joined in the order of `ids`, with a repeated ID giving its row again. One ID
// out of range fails the whole call, and the rows gathered so far are dropped.
KdfResult<std::vector<std::uint8_t>> KdForest::resolve_descriptors(std::span<const std::uint32_t> ids) const {
  std::vector<std::uint8_t> out;
  out.reserve(ids.size() * dim_);
  for (const std::uint32_t id : ids) {
    if (id >= n_points_) return std::unexpected(KdfError::invalid_query(fmt::format("feature ID {} is out of range", id)));
    const std::uint8_t* row = corpus_.data() + std::size_t{id} * dim_;
    out.insert(out.end(), row, row + dim_);
  }
  return out;
}

}  // namespace orvane_core::features::kdforest
