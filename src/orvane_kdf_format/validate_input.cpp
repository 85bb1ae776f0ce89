/*
 * Decides whether a forest, with optional SIFT sources, is fit to write, and returns the first
 * broken rule as a KdfError. Limits on the counts come first, because later steps divide by the
 * dimension and size scratch arrays from the counts. validate_tree then runs on the trees in
 * parallel, and the sources are checked last, with array lengths settled before the arrays are
 * indexed.
 */
#include "orvane_kdf_format/validate_input.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

namespace orvane_kdf_format {

// Splits on '/' and rejects an empty, "." or ".." part, so no accepted name has a step upwards.
// For "a/" the slash is at 1, begin becomes 2, the size, and substr(2, 0) gives the empty part
// that fails.
bool is_relative_posix_path(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos) return false;
  std::size_t begin = 0;
  while (true) {
    const std::size_t slash = name.find('/', begin);
    const std::string_view part = name.substr(begin, slash == std::string_view::npos ? name.size() - begin : slash - begin);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    begin = slash + 1;
  }
}

namespace {

// True when `pred` holds for some index in [0, n); workers stop soon after one finds a match.
template <class Pred>
bool parallel_any(std::size_t n, Pred pred) {
  std::atomic<bool> found{false};
  // pred runs on several threads at once, so it may only read shared data. Relaxed order is enough
  // because the flag guards no other data and parallel_for joins its workers before the last load.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 4096), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) {
      if (found.load(std::memory_order_relaxed)) return;
      if (pred(i)) {
        found.store(true, std::memory_order_relaxed);
        return;
      }
    }
  });
  return found.load();
}

// fmt::runtime is needed because the pattern arrives as a variable; it must hold one {} for the
// tree index.
KdfError tree_error(bool shape, const char* pattern, std::size_t index) {
  std::string text = fmt::format(fmt::runtime(pattern), index);
  return shape ? KdfError::shape_mismatch(std::move(text)) : KdfError::invalid_format(std::move(text));
}

}  // namespace

KdfResult<void> validate_tree(const KdfTree& tree, std::size_t index, std::uint64_t n, std::uint64_t dimension) {
  const auto fail = [&](const char* pattern, bool shape = false) {
    return std::unexpected(tree_error(shape, pattern, index));
  };
  const std::uint64_t m = tree.nodes.size();
  if (n == 0) {
    if (m != 0 || !tree.feature_ids.empty()) return fail("tree {} must be empty");
    return {};
  }
  // The upper bound keeps every node number within the uint32 ids on the stack. Once feature_ids
  // has length n, the bitset below is sized from a real array.
  if (m < 1 || m > 4294967295ULL || tree.feature_ids.size() != n) {
    return fail("tree {} does not cover all features or exceeds uint32 nodes", true);
  }
  std::vector<std::uint8_t> visited(m, 0);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  // An explicit stack keeps deep trees off the call stack. A node can be queued twice, but its
  // second pop fails on visited, which is also what ends the walk on a cycle.
  std::vector<std::uint32_t> stack{0};
  while (!stack.empty()) {
    const std::uint32_t id = stack.back();
    stack.pop_back();
    if (id >= m) return fail("tree {} child index out of range");
    if (visited[id]) return fail("tree {} contains a cycle or shared child");
    visited[id] = 1;
    const KdfNode& node = tree.nodes[id];
    if (node.is_leaf()) {
      // The sum is taken in 64 bits, as start + count could wrap in uint32 and slip under n.
      if (node.count < 1 || std::uint64_t{node.start} + node.count > n) return fail("tree {} has invalid leaf range");
      ranges.emplace_back(node.start, std::uint64_t{node.start} + node.count);
    } else {
      if (node.split_dim >= dimension) return fail("tree {} has invalid split");
      stack.push_back(node.right);
      stack.push_back(node.left);
    }
  }
  if (std::find(visited.begin(), visited.end(), 0) != visited.end()) return fail("tree {} has unreachable nodes");
  std::sort(ranges.begin(), ranges.end());
  std::uint64_t end = 0;
  // Ranges are non-empty and sorted, so each must begin where the last ended. With [0, 5) and [4,
  // 10), s = 4 meets end = 5 and fails; [0, 5) and [5, 9) pass the loop, and the check after it
  // catches 9 when n is 10.
  for (const auto& [s, e] : ranges) {
    if (s != end) return fail("tree {} leaf ranges overlap or leave a gap");
    end = e;
  }
  if (ranges.empty() || end != n) return fail("tree {} leaves do not cover every feature row");
  // n IDs, each below n and none twice, are a permutation; a bitset says so without a sorted copy.
  std::vector<std::uint64_t> seen((n + 63) / 64, 0);
  for (const std::uint32_t id : tree.feature_ids) {
    const std::uint64_t bit = std::uint64_t{1} << (id & 63);
    // id >= n is tested first, or a large id would index past seen.
    if (id >= n || (seen[id >> 6] & bit) != 0) return fail("tree {} feature ids are not a permutation");
    seen[id >> 6] |= bit;
  }
  return {};
}

KdfResult<void> validate_input(const KdfForestData& forest, const KdfSiftSources* sources,
                               std::uint64_t descriptor_block_bytes, std::uint64_t target_chunk_bytes,
                               std::uint64_t origin_block_rows) {
  const std::uint64_t n = forest.feature_count;
  const std::uint64_t d = forest.dimension;
  if (d < 1 || d > 65535) return std::unexpected(KdfError::invalid_format("dimension must be in 1..=65535"));
  if (n > 4294967295ULL) return std::unexpected(KdfError::invalid_format("feature_count exceeds uint32"));
  const unsigned __int128 scalars = static_cast<unsigned __int128>(n) * d;
  if (forest.vectors.size() != scalars) {
    return std::unexpected(KdfError::shape_mismatch(fmt::format("vectors contain {} scalars, expected {}",
                                                                forest.vectors.size(), static_cast<std::uint64_t>(scalars))));
  }
  // 8-bit scalars are always finite.
  if (forest.trees.empty()) return std::unexpected(KdfError::invalid_format("at least one tree is required"));
  if (target_chunk_bytes == 0 || origin_block_rows == 0) {
    return std::unexpected(KdfError::invalid_format("chunk and origin block targets must be positive"));
  }
  if (origin_block_rows > 4294967295ULL) {
    return std::unexpected(KdfError::invalid_format("origin_block_rows exceeds uint32"));
  }
  if (descriptor_block_bytes == 0) {
    return std::unexpected(KdfError::invalid_format("descriptor block target must be positive"));
  }
  // d is at least 1 by now, so the division is defined. A quotient of 0, such as 1 byte at
  // dimension 4, is accepted.
  if (descriptor_block_bytes / d > 4294967295ULL) {
    return std::unexpected(KdfError::invalid_format("descriptor block row count exceeds uint32"));
  }

  // One slot per tree lets workers write without a lock, and the scan in index order then picks
  // the lowest failing tree whichever thread finished first.
  std::vector<std::optional<KdfError>> tree_errors(forest.trees.size());
  tbb::parallel_for(std::size_t{0}, forest.trees.size(), [&](std::size_t t) {
    if (auto s = validate_tree(forest.trees[t], t, n, d); !s) tree_errors[t] = std::move(s.error());
  });
  for (auto& e : tree_errors) {
    if (e) return std::unexpected(std::move(*e));
  }

  if (sources == nullptr) return {};
  const KdfSiftSources& s = *sources;
  if (d != 128) {
    return std::unexpected(KdfError::invalid_format("SIFT references require unchanged 128-D uint8 descriptors"));
  }
  if (s.origins.size() != n) return std::unexpected(KdfError::shape_mismatch("origins length must equal feature_count"));
  if (s.geometry.size() != n) {
    return std::unexpected(KdfError::shape_mismatch("geometry length must equal feature_count"));
  }
  const bool non_finite = parallel_any(s.geometry.size(), [&](std::size_t i) {
    return std::any_of(s.geometry[i].begin(), s.geometry[i].end(), [](float v) { return !std::isfinite(v); });
  });
  if (non_finite) return std::unexpected(KdfError::invalid_format("feature geometry contains non-finite values"));
  if (s.feature_tool_hashes.size() != s.image_names.size() || s.sift_content_hashes.size() != s.image_names.size()) {
    return std::unexpected(KdfError::shape_mismatch("image names and hash arrays differ in length"));
  }
  std::unordered_set<std::string_view> seen;
  for (const std::string& name : s.image_names) {
    if (!is_relative_posix_path(name) || !seen.insert(name).second) {
      return std::unexpected(KdfError::invalid_format("image names must be unique relative POSIX paths"));
    }
  }
  const std::size_t images = s.image_names.size();
  if (parallel_any(s.origins.size(), [&](std::size_t i) { return s.origins[i].image_index >= images; })) {
    return std::unexpected(KdfError::invalid_format("origin image index is out of range"));
  }
  std::vector<std::uint64_t> keys(s.origins.size());
  // Image index in the high half, feature index in the low half: equal pairs become neighbours
  // once sorted, while (1, 2) and (2, 1) differ.
  tbb::parallel_for(std::size_t{0}, keys.size(), [&](std::size_t i) {
    keys[i] = (std::uint64_t{s.origins[i].image_index} << 32) | s.origins[i].image_feature_index;
  });
  tbb::parallel_sort(keys.begin(), keys.end());
  // The size test also stops keys.size() - 1 from wrapping on an empty array.
  if (keys.size() > 1 && parallel_any(keys.size() - 1, [&](std::size_t i) { return keys[i] == keys[i + 1]; })) {
    return std::unexpected(KdfError::invalid_format("duplicate image-feature origin pair"));
  }
  return {};
}

}  // namespace orvane_kdf_format
