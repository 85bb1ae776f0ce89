#include <fmt/format.h>
#include <sys/mman.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <limits>
#include <numeric>
#include <string>

#include "orvane_archive_io/fresh_pages.hpp"
#include "orvane_core/features/kdforest/kdforest.hpp"
#include "orvane_core_base/numeric/chacha12.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::features::kdforest {

namespace {

using orvane_core_base::numeric::ChaCha12Rng;
using orvane_progress::Cancelled;
using orvane_progress::Progress;

[[noreturn]] void contract_break(const std::string& message) { orvane::contract_violation(message.c_str()); }

// Asks for huge pages over the whole 2 MiB pages inside a buffer not yet written: the search reads the
// corpus, the ID lists and the nodes at random, and with small pages nearly every row it measures
// costs a page walk too. Only advice; the contents are the same either way.
void advise_huge_pages(const void* data, std::size_t bytes) {
  constexpr std::uintptr_t HUGE = std::uintptr_t{1} << 21;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + HUGE - 1) & ~(HUGE - 1), last = (begin + bytes) & ~(HUGE - 1);
  if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// Points placed in leaves over all trees; moves the fraction in steps of about 1/200.
class BuildProgress {
public:
  BuildProgress(const Progress& progress, std::uint64_t num_trees, std::uint64_t n_points) : progress_(progress) {
    std::uint64_t total = 0;
    if (__builtin_mul_overflow(num_trees, n_points, &total)) total = std::numeric_limits<std::uint64_t>::max();
    total_ = std::max<std::uint64_t>(total, 1);
    step_ = std::max<std::uint64_t>(total_ / 200, 1);
  }
  void placed(std::uint64_t n) {
    const std::uint64_t old = placed_.fetch_add(n);
    const std::uint64_t now = old + n;
    if (old / step_ != now / step_)
      progress_.set_fraction(std::min(1.0f, static_cast<float>(now) / static_cast<float>(total_)));
  }
  bool is_cancelled() const { return progress_.is_cancelled(); }

private:
  const Progress& progress_;
  std::atomic<std::uint64_t> placed_{0};
  std::uint64_t total_ = 1;
  std::uint64_t step_ = 1;
};

// A node's sampled sums in integers: at most 100 rows of bytes, so they are exact, and each is the double
// that adding the rows one by one in doubles gives.
struct BuildScratch {
  explicit BuildScratch(std::size_t dim) : sums(dim), sumsq(dim), variances(dim) {}
  std::vector<std::uint32_t> sums, sumsq;
  std::vector<double> variances;
};

// The k dimensions of largest variance, descending; equal variances by lower dimension first.
std::vector<std::uint32_t> top_dims(std::span<const double> variances, std::uint64_t k) {
  std::vector<std::uint32_t> dims(variances.size());
  std::iota(dims.begin(), dims.end(), 0u);
  const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(k, 1), dims.size()));
  const auto by_variance = [&](std::uint32_t a, std::uint32_t b) {
    return variances[a] > variances[b] || (variances[a] == variances[b] && a < b);
  };
  std::partial_sort(dims.begin(), dims.begin() + static_cast<std::ptrdiff_t>(take), dims.end(), by_variance);
  dims.resize(take);
  return dims;
}

// The element of sorted position ⌊c/2⌋ of the run's values, by selection.
std::uint8_t median_value(std::uint8_t* values, std::size_t c) {
  std::nth_element(values, values + c / 2, values + c);
  return values[c / 2];
}

// Rows a node samples for its variances.
constexpr std::size_t kVarianceSample = 100;
// Runs from this size on build their two subtrees side by side.
constexpr std::size_t kParallelRun = 1024;

// A run of c points over the leaf size splits at ⌊c/2⌋ (the median's position, whatever the ties), so the
// subtree of a run has a node count and draws a number of generator words that follow from c alone: each
// split draws its sampled rows (when over `kVarianceSample`) and its dimension, one 64-bit output each while
// no draw is rejected (odds of about c / 2⁶⁴ a draw). That is where the right subtree's draws begin, and its
// nodes, in pre-order, come after the left's.
class SubtreeSizes {
 public:
  SubtreeSizes(std::size_t n, std::uint64_t leaf_size) : leaf_(leaf_size) {
    if (n > 0) add(n);
  }
  std::size_t nodes(std::size_t c) const { return find(c).nodes; }
  std::uint64_t words(std::size_t c) const { return find(c).words; }

 private:
  struct Entry {
    std::size_t c, nodes;
    std::uint64_t words;
  };
  // The runs of one depth take at most two neighbouring sizes: a few dozen entries in all.
  const Entry& add(std::size_t c) {
    for (const Entry& e : entries_)
      if (e.c == c) return e;
    Entry e{c, 1, 0};
    if (c > leaf_) {
      const Entry left = add(c / 2), right = add(c - c / 2);
      e.nodes += left.nodes + right.nodes;
      e.words = 2 * ((c > kVarianceSample ? kVarianceSample : 0) + 1) + left.words + right.words;
    }
    entries_.push_back(e);
    return entries_.back();
  }
  const Entry& find(std::size_t c) const {
    for (const Entry& e : entries_)
      if (e.c == c) return e;
    orvane::contract_violation("kd-tree run size outside its tree");
  }
  std::uint64_t leaf_;
  std::deque<Entry> entries_;
};

struct TreeBuilder {
  std::span<const std::uint8_t> points;
  std::size_t dim;
  const KdForestParams& params;
  BuildProgress& progress;
  const SubtreeSizes& sizes;
  bool fork;  // build large runs' subtrees side by side
  std::vector<Node> nodes;           // sized to the tree's count, each written at its pre-order index
  std::vector<std::uint32_t> ids;
  // Per run, at the run's own positions: its split values, then their sides; and its IDs partitioned.
  std::vector<std::uint8_t> values;
  std::vector<std::uint32_t> moved;
  std::atomic<bool> misplaced{false};

  // Builds the subtree of the run [offset, offset + c) as node `index` with the generator at its first
  // draw; false when cancelled.
  bool build_node(ChaCha12Rng& rng, BuildScratch& scratch, std::size_t offset, std::size_t c, std::uint32_t index) {
    if (c <= params.leaf_size) {
      if (progress.is_cancelled()) return false;
      progress.placed(c);
      nodes[index] = Node::leaf(static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(c));
      return true;
    }
    std::uint32_t* run = ids.data() + offset;
    std::uint32_t* __restrict sums = scratch.sums.data();
    std::uint32_t* __restrict sumsq = scratch.sumsq.data();
    std::fill_n(sums, dim, 0u);
    std::fill_n(sumsq, dim, 0u);
    const std::size_t s = std::min<std::size_t>(c, kVarianceSample);
    for (std::size_t j = 0; j < s; ++j) {
      const std::size_t pos = c > kVarianceSample ? static_cast<std::size_t>(rng.next_below(c)) : j;
      const std::uint8_t* __restrict row = points.data() + std::size_t{run[pos]} * dim;
      for (std::size_t d = 0; d < dim; ++d) {
        const std::uint32_t v = row[d];
        sums[d] += v;
        sumsq[d] += v * v;
      }
    }
    const double f = 1.0 / static_cast<double>(s);
    std::vector<double>& variances = scratch.variances;
    for (std::size_t d = 0; d < dim; ++d) {
      const double mean = static_cast<double>(sums[d]) * f;
      variances[d] = std::max(static_cast<double>(sumsq[d]) * f - mean * mean, 0.0);
    }
    const std::vector<std::uint32_t> candidates = top_dims(variances, params.split_dim_candidates);
    const std::uint32_t split_dim = candidates[static_cast<std::size_t>(rng.next_below(candidates.size()))];

    std::uint8_t* side = values.data() + offset;
    for (std::size_t i = 0; i < c; ++i) side[i] = points[std::size_t{run[i]} * dim + split_dim];
    const std::uint8_t m = median_value(side, c);

    // Stable three-way partition: below, equal, above. The selection is done with the values, so
    // their buffer holds each row's side (0 below, 1 equal, 2 above): no second buffer per tree.
    std::size_t below = 0, equal = 0;
    for (std::size_t i = 0; i < c; ++i) {
      const std::uint8_t v = points[std::size_t{run[i]} * dim + split_dim];
      side[i] = v < m ? 0 : (v == m ? 1 : 2);
      below += side[i] == 0;
      equal += side[i] == 1;
    }
    std::uint32_t* out = moved.data() + offset;
    std::size_t at_below = 0, at_equal = below, at_above = below + equal;
    for (std::size_t i = 0; i < c; ++i) {
      std::size_t& at = side[i] == 0 ? at_below : (side[i] == 1 ? at_equal : at_above);
      out[at++] = run[i];
    }
    std::copy(out, out + c, run);

    const std::ptrdiff_t half = static_cast<std::ptrdiff_t>(c / 2);
    std::ptrdiff_t left = static_cast<std::ptrdiff_t>(below) +
                          std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(equal),
                                                   std::max<std::ptrdiff_t>(half - static_cast<std::ptrdiff_t>(below), 0));
    left = std::clamp<std::ptrdiff_t>(left, 1, static_cast<std::ptrdiff_t>(c) - 1);
    const std::size_t L = static_cast<std::size_t>(left);
    // The median's position: below ≤ ⌊c/2⌋ < below + equal, which the node indexes rely on.
    ORVANE_CHECK(L == c / 2, "a kd-tree run splits at half its size");
    const std::uint32_t left_index = index + 1;
    const auto right_index = static_cast<std::uint32_t>(left_index + sizes.nodes(L));
    nodes[index] = Node::internal(static_cast<std::uint16_t>(split_dim), m, left_index, right_index);
    if (!fork || c < kParallelRun) {
      return build_node(rng, scratch, offset, L, left_index) && build_node(rng, scratch, offset + L, c - L, right_index);
    }
    // The right subtree draws from where the left one's draws end.
    const std::uint64_t right_start = rng.word_pos() + sizes.words(L);
    ChaCha12Rng right_rng = rng;
    right_rng.set_word_pos(right_start);
    BuildScratch right_scratch(dim);
    bool left_ok = true, right_ok = true;
    tbb::parallel_invoke([&] { left_ok = build_node(rng, scratch, offset, L, left_index); },
                         [&] { right_ok = build_node(right_rng, right_scratch, offset + L, c - L, right_index); });
    // A draw the left subtree rejected moved its end past where the right one began.
    if (left_ok && right_ok && rng.word_pos() != right_start) {
      misplaced.store(true, std::memory_order_relaxed);
      return false;
    }
    rng = right_rng;
    return left_ok && right_ok;
  }
};

std::optional<Tree> build_tree_once(std::span<const std::uint8_t> points, std::size_t n, std::size_t dim,
                                    const KdForestParams& params, std::uint64_t t, BuildProgress& progress,
                                    const SubtreeSizes& sizes, bool fork, bool& misplaced) {
  TreeBuilder b{points, dim, params, progress, sizes, fork, {}, {}, {}, {}, {}};
  b.ids.reserve(n);
  advise_huge_pages(b.ids.data(), n * sizeof(std::uint32_t));
  b.ids.resize(n);
  if (n > 0) {
    const std::size_t nodes = sizes.nodes(n);
    b.nodes.reserve(nodes);
    advise_huge_pages(b.nodes.data(), nodes * sizeof(Node));
    b.nodes.resize(nodes, Node::leaf(0, 0));
  }
  std::iota(b.ids.begin(), b.ids.end(), 0u);
  b.values.resize(n);
  b.moved.resize(n);
  if (n > 0) {
    ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(params.seed + t);
    BuildScratch scratch(dim);
    const bool ok = b.build_node(rng, scratch, 0, n, 0);
    misplaced = b.misplaced.load();
    if (!ok) return std::nullopt;
  }
  return Tree{std::move(b.nodes), std::move(b.ids)};
}

std::optional<Tree> build_tree(std::span<const std::uint8_t> points, std::size_t n, std::size_t dim,
                               const KdForestParams& params, std::uint64_t t, BuildProgress& progress) {
  const SubtreeSizes sizes(n, params.leaf_size);
  bool misplaced = false;
  auto tree = build_tree_once(points, n, dim, params, t, progress, sizes, n >= kParallelRun, misplaced);
  // A rejected draw leaves the forked subtrees' draws where the tree in order would not take them: that
  // tree is built again in order.
  if (misplaced) tree = build_tree_once(points, n, dim, params, t, progress, sizes, false, misplaced);
  return tree;
}

}  // namespace

std::expected<KdForest, Cancelled> KdForest::build(std::span<const std::uint8_t> points, std::size_t n_points,
                                                   std::size_t dim, const KdForestParams& params,
                                                   const Progress& progress) {
  auto trees = build_trees(points, n_points, dim, params, progress);
  if (!trees) return std::unexpected(Cancelled{});
  KdForest forest;
  forest.trees_ = std::move(*trees);
  forest.corpus_.reserve(points.size());
  advise_huge_pages(forest.corpus_.data(), points.size());
  // Its pages mapped in on the pool before the copy (fresh_pages.hpp).
  tbb::parallel_for(std::size_t{0}, orvane_archive_io::page_pieces(points.size()), [&](std::size_t k) {
    orvane_archive_io::populate_piece(forest.corpus_.data(), points.size(), k);
  });
  forest.corpus_.assign(points.begin(), points.end());
  forest.n_points_ = n_points;
  forest.dim_ = dim;
  forest.params_ = params;
  return forest;
}

std::expected<std::vector<Tree>, Cancelled> KdForest::build_trees(std::span<const std::uint8_t> points,
                                                                  std::size_t n_points, std::size_t dim,
                                                                  const KdForestParams& params,
                                                                  const Progress& progress) {
  const unsigned __int128 expected_len = static_cast<unsigned __int128>(n_points) * dim;
  if (points.size() != expected_len)
    contract_break(fmt::format("points length must be n_points * dim (left: {}, right: {})", points.size(),
                               static_cast<std::uint64_t>(expected_len)));
  ORVANE_CHECK(dim > 0, "dim must be positive");
  if (dim > 65535) contract_break(fmt::format("dim must fit in u16 (split dimensions are stored as u16); got {}", dim));
  if (n_points > 4294967295u)
    contract_break(fmt::format("n_points must fit in u32 (point ids are u32); got {}", n_points));
  ORVANE_CHECK(params.num_trees > 0, "num_trees must be positive");
  ORVANE_CHECK(params.split_dim_candidates > 0, "split_dim_candidates must be positive");
  ORVANE_CHECK(params.leaf_size > 0, "leaf_size must be positive");

  BuildProgress build_progress(progress, params.num_trees, n_points);
  std::vector<std::optional<Tree>> built(static_cast<std::size_t>(params.num_trees));
  tbb::parallel_for(std::size_t{0}, built.size(), [&](std::size_t t) {
    built[t] = build_tree(points, n_points, dim, params, t, build_progress);
  });
  std::vector<Tree> trees;
  trees.reserve(built.size());
  for (auto& tree : built) {
    if (!tree) return std::unexpected(Cancelled{});
    trees.push_back(std::move(*tree));
  }
  progress.set_fraction(1.0f);
  return trees;
}

KdForest KdForest::from_parts(std::vector<std::uint8_t> corpus, std::size_t n_points, std::size_t dim,
                              std::vector<Tree> trees, const KdForestParams& params) {
  KdForest forest;
  forest.corpus_ = std::move(corpus);
  forest.trees_ = std::move(trees);
  forest.n_points_ = n_points;
  forest.dim_ = dim;
  forest.params_ = params;
  return forest;
}

std::pair<std::span<const std::uint32_t>, std::vector<std::uint32_t>> KdForest::tree_leaves(std::size_t tree) const {
  ORVANE_CHECK(tree < trees_.size(), "tree index out of range");
  const Tree& t = trees_[tree];
  std::vector<std::uint32_t> starts;
  for (const Node& node : t.nodes)
    if (node.is_leaf()) starts.push_back(node.start);
  std::sort(starts.begin(), starts.end());
  return {t.point_ids, std::move(starts)};
}

}  // namespace orvane_core::features::kdforest
