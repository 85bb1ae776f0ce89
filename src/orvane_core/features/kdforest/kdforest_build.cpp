#include <fmt/format.h>
#include <sys/mman.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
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

// The number of nodes of a tree over n points, a function of n and the leaf size alone; the runs of one
// depth take at most two neighbouring sizes, so it goes depth by depth.
std::size_t node_count(std::size_t n, std::uint64_t leaf_size) {
  std::size_t total = 0;
  std::vector<std::pair<std::size_t, std::size_t>> level{{n, 1}}, next;  // (run size, how many)
  while (!level.empty()) {
    next.clear();
    const auto add = [&](std::size_t c, std::size_t k) {
      for (auto& [size, count] : next)
        if (size == c) {
          count += k;
          return;
        }
      next.push_back({c, k});
    };
    for (const auto& [c, k] : level) {
      total += k;
      if (c > leaf_size) {
        add(c / 2, k);
        add(c - c / 2, k);
      }
    }
    level.swap(next);
  }
  return total;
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
      progress_.set_fraction(static_cast<float>(now) / static_cast<float>(total_));
  }
  bool is_cancelled() const { return progress_.is_cancelled(); }

private:
  const Progress& progress_;
  std::atomic<std::uint64_t> placed_{0};
  std::uint64_t total_ = 1;
  std::uint64_t step_ = 1;
};

struct BuildScratch {
  std::vector<double> sums, sumsq;
  std::vector<std::uint8_t> values;  // the run's split values, then, once the median is known, their sides
  std::vector<std::uint32_t> ids;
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
std::uint8_t median_value(std::vector<std::uint8_t>& values, std::size_t c) {
  auto mid = values.begin() + static_cast<std::ptrdiff_t>(c / 2);
  std::nth_element(values.begin(), mid, values.begin() + static_cast<std::ptrdiff_t>(c));
  return *mid;
}

struct TreeBuilder {
  std::span<const std::uint8_t> points;
  std::size_t dim;
  const KdForestParams& params;
  BuildProgress& progress;
  ChaCha12Rng rng;
  BuildScratch scratch;
  std::vector<Node> nodes;
  std::vector<std::uint32_t> ids;

  // Returns false when cancelled.
  bool build_node(std::size_t offset, std::size_t c, std::uint32_t& index) {
    if (c <= params.leaf_size) {
      if (progress.is_cancelled()) return false;
      progress.placed(c);
      index = static_cast<std::uint32_t>(nodes.size());
      nodes.push_back(Node::leaf(static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(c)));
      return true;
    }
    std::uint32_t* run = ids.data() + offset;
    std::fill(scratch.sums.begin(), scratch.sums.end(), 0.0);
    std::fill(scratch.sumsq.begin(), scratch.sumsq.end(), 0.0);
    const std::size_t s = std::min<std::size_t>(c, 100);
    for (std::size_t j = 0; j < s; ++j) {
      const std::size_t pos = c > 100 ? static_cast<std::size_t>(rng.next_below(c)) : j;
      const std::uint8_t* row = points.data() + std::size_t{run[pos]} * dim;
      for (std::size_t d = 0; d < dim; ++d) {
        const double v = row[d];
        scratch.sums[d] += v;
        scratch.sumsq[d] += v * v;
      }
    }
    const double f = 1.0 / static_cast<double>(s);
    std::vector<double> variances(dim);
    for (std::size_t d = 0; d < dim; ++d) {
      const double mean = scratch.sums[d] * f;
      variances[d] = std::max(scratch.sumsq[d] * f - mean * mean, 0.0);
    }
    const std::vector<std::uint32_t> candidates = top_dims(variances, params.split_dim_candidates);
    const std::uint32_t split_dim = candidates[static_cast<std::size_t>(rng.next_below(candidates.size()))];

    for (std::size_t i = 0; i < c; ++i) scratch.values[i] = points[std::size_t{run[i]} * dim + split_dim];
    const std::uint8_t m = median_value(scratch.values, c);

    // Stable three-way partition: below, equal, above. The selection is done with the values, so
    // their buffer holds each row's side (0 below, 1 equal, 2 above): no second buffer per tree.
    std::size_t below = 0, equal = 0;
    for (std::size_t i = 0; i < c; ++i) {
      const std::uint8_t v = points[std::size_t{run[i]} * dim + split_dim];
      const std::uint8_t side = v < m ? 0 : (v == m ? 1 : 2);
      scratch.values[i] = side;
      below += side == 0;
      equal += side == 1;
    }
    std::size_t at_below = 0, at_equal = below, at_above = below + equal;
    for (std::size_t i = 0; i < c; ++i) {
      const std::uint8_t side = scratch.values[i];
      std::size_t& at = side == 0 ? at_below : (side == 1 ? at_equal : at_above);
      scratch.ids[at++] = run[i];
    }
    std::copy(scratch.ids.begin(), scratch.ids.begin() + static_cast<std::ptrdiff_t>(c), run);

    const std::ptrdiff_t half = static_cast<std::ptrdiff_t>(c / 2);
    std::ptrdiff_t left = static_cast<std::ptrdiff_t>(below) +
                          std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(equal),
                                                   std::max<std::ptrdiff_t>(half - static_cast<std::ptrdiff_t>(below), 0));
    left = std::clamp<std::ptrdiff_t>(left, 1, static_cast<std::ptrdiff_t>(c) - 1);
    const std::size_t L = static_cast<std::size_t>(left);

    index = static_cast<std::uint32_t>(nodes.size());
    nodes.push_back(Node::leaf(0, 0));
    std::uint32_t left_index = 0, right_index = 0;
    if (!build_node(offset, L, left_index)) return false;
    if (!build_node(offset + L, c - L, right_index)) return false;
    nodes[index] = Node::internal(static_cast<std::uint16_t>(split_dim), m, left_index, right_index);
    return true;
  }
};

std::optional<Tree> build_tree(std::span<const std::uint8_t> points, std::size_t n, std::size_t dim,
                               const KdForestParams& params, std::uint64_t t, BuildProgress& progress) {
  TreeBuilder b{points, dim, params, progress, ChaCha12Rng::seed_from_u64(params.seed + t), {}, {}, {}};
  b.ids.reserve(n);
  advise_huge_pages(b.ids.data(), n * sizeof(std::uint32_t));
  b.ids.resize(n);
  if (n > 0) {
    const std::size_t nodes = node_count(n, params.leaf_size);
    b.nodes.reserve(nodes);
    advise_huge_pages(b.nodes.data(), nodes * sizeof(Node));
  }
  std::iota(b.ids.begin(), b.ids.end(), 0u);
  b.scratch.sums.resize(dim);
  b.scratch.sumsq.resize(dim);
  b.scratch.values.resize(n);
  b.scratch.ids.resize(n);
  if (n > 0) {
    std::uint32_t root = 0;
    if (!b.build_node(0, n, root)) return std::nullopt;
  }
  return Tree{std::move(b.nodes), std::move(b.ids)};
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
