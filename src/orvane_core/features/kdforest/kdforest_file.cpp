/*
 * Saves a KdForest to a KDF file and loads it back. Writing gathers the trees, the corpus and a
 * provenance record of the build parameters into one KdfForestData, which write_kdf stores.
 * Loading decodes the chunks of one tree after another, has assemble_tree join and check them,
 * then puts the descriptor rows back in feature ID order and passes it all to from_parts. The
 * first failure ends the load and is returned as the error.
 */
#include <fmt/format.h>

#include "orvane_core/features/kdforest/kdforest.hpp"
#include "orvane_core/features/kdforest/lazy_kdforest.hpp"
#include "orvane_kdf_format/kdf_file.hpp"
#include "orvane_kdf_format/kdf_writer.hpp"

namespace orvane_core::features::kdforest {

using orvane_archive_io::JsonValue;
using orvane_kdf_format::DecodedTreeChunk;

// The parameters are stored so that a loaded forest can report the same params(). The last entry
// tells whether the caller chose the row order or left it to the default.
JsonValue kdforest_build_record(const KdForestParams& params, bool explicit_order) {
  JsonValue::Object record;
  record.emplace("builder", JsonValue(std::string("orvane randomized kd-forest")));
  record.emplace("num_trees", JsonValue(params.num_trees));
  record.emplace("split_dim_candidates", JsonValue(params.split_dim_candidates));
  record.emplace("leaf_size", JsonValue(params.leaf_size));
  record.emplace("max_leaf_checks", JsonValue(params.max_leaf_checks));
  record.emplace("seed", JsonValue(params.seed));
  record.emplace("descriptor_order", JsonValue(std::string(explicit_order ? "explicit" : "tree_0_leaf_order")));
  return JsonValue(std::move(record));
}

// Without a descriptor_order the field stays unset and the record says "tree_0_leaf_order". The
// order changes only where rows lie in the file: read_kdf undoes it through storage_order().
KdfResult<void> KdForest::write_kdf_ordered(const std::filesystem::path& path,
                                            const orvane_kdf_format::KdfSiftSources* sources,
                                            const orvane_kdf_format::KdfWriteOptions& options,
                                            std::optional<std::span<const std::uint32_t>> descriptor_order,
                                            const orvane_progress::Progress& progress) const {
  orvane_kdf_format::KdfForestData data;
  data.trees.reserve(trees_.size());
  for (const Tree& tree : trees_) data.trees.push_back({tree.nodes, tree.point_ids});
  data.provenance = kdforest_build_record(params_, descriptor_order.has_value());
  data.vectors = corpus_;
  data.feature_count = n_points_;
  data.dimension = dim_;
  if (descriptor_order) data.descriptor_order.emplace(descriptor_order->begin(), descriptor_order->end());
  return orvane_kdf_format::write_kdf(path, data, sources, options, progress);
}

// Works in two passes: the first places chunk nodes by logical ID, the second walks from node 0
// and proves that the links form a tree holding each of the n_points features exactly once.
KdfResult<Tree> assemble_tree(std::size_t t, std::uint64_t node_count, std::span<const DecodedTreeChunk> chunks,
                              std::size_t n_points) {
  const auto invalid = [](std::string sentence) { return std::unexpected(KdfError::invalid_format(std::move(sentence))); };
  Tree tree;
  // Slots that no chunk defines stay empty leaves, so the walk can read any slot.
  tree.nodes.assign(static_cast<std::size_t>(node_count), Node::leaf(0, 0));
  std::vector<bool> defined(tree.nodes.size(), false);
  for (const DecodedTreeChunk& chunk : chunks) {
    // Leaf starts count from their own chunk's IDs, so they are shifted by the IDs already
    // gathered: after a chunk with 4 IDs, a start of 2 becomes 6.
    const std::size_t w = tree.point_ids.size();
    tree.point_ids.insert(tree.point_ids.end(), chunk.feature_ids.begin(), chunk.feature_ids.end());
    for (std::size_t j = 0; j < chunk.nodes.size(); ++j) {
      const std::uint32_t i = chunk.logical_ids[j];
      // Must come before `defined[i]`, which has node_count entries.
      if (i >= node_count) return invalid(fmt::format("tree {} logical node {} is out of range", t, i));
      if (defined[i]) return invalid("duplicate logical node ID");
      defined[i] = true;
      const auto& n = chunk.nodes[j];
      tree.nodes[i] = n.is_leaf() ? Node::leaf(static_cast<std::uint32_t>(w + n.start), n.count)
                                  : Node::internal(n.split_dim, n.split_value, n.left.logical_id, n.right.logical_id);
    }
  }
  // The walk below starts at node 0, so a tree without nodes is settled here; it is valid only for
  // an empty corpus.
  if (tree.nodes.empty()) {
    if (n_points > 0) return invalid("tree has unreachable nodes or missing features");
    return tree;
  }
  std::vector<bool> visited(tree.nodes.size(), false);
  std::vector<bool> seen(n_points, false);
  std::size_t visited_count = 0, seen_count = 0;
  std::vector<std::uint32_t> stack{0};
  while (!stack.empty()) {
    const std::uint32_t i = stack.back();
    stack.pop_back();
    if (i >= tree.nodes.size()) return invalid("child node out of range");
    // Stops cycles and also nodes shared by two parents, so the walk visits a node at most once
    // and must end.
    if (visited[i]) return invalid("tree repeats a node or contains a cycle");
    visited[i] = true;
    ++visited_count;
    const Node& n = tree.nodes[i];
    if (n.is_leaf()) {
      // Added in 64 bits: start 4294967295 with count 2 gives 4294967297 instead of wrapping to 1.
      if (std::uint64_t{n.start} + n.count > tree.point_ids.size()) return invalid("leaf range out of bounds");
      for (std::uint32_t p = n.start; p < n.start + n.count; ++p) {
        const std::uint32_t id = tree.point_ids[p];
        if (id >= n_points) return invalid("feature ID out of range");
        if (seen[id]) return invalid("tree repeats a feature");
        seen[id] = true;
        ++seen_count;
      }
    } else {
      stack.push_back(n.left);
      stack.push_back(n.right);
    }
  }
  // Repeats were refused above, so equal counts are enough to show that no node and no feature was
  // left out.
  if (visited_count != tree.nodes.size() || seen_count != n_points)
    return invalid("tree has unreachable nodes or missing features");
  return tree;
}

KdfResult<KdForest> KdForest::read_kdf(const std::filesystem::path& path,
                                       const orvane_kdf_format::KdfReadLimits& options) {
  auto opened = orvane_kdf_format::KdfFile::open(path, options);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const orvane_kdf_format::KdfFile& file = **opened;
  const auto& meta = file.metadata();
  const std::size_t n = meta.feature_count;
  const std::size_t d = meta.dimension;
  std::vector<Tree> trees;
  for (std::size_t t = 0; t < meta.trees.size(); ++t) {
    std::uint64_t node_count = 0;
    std::vector<DecodedTreeChunk> chunks;
    for (std::size_t c = 0; c < meta.trees[t].chunks.size(); ++c) {
      // Logical IDs run across the whole tree, so their limit is the sum over all its chunks.
      node_count += meta.trees[t].chunks[c].node_count;
      auto chunk = file.decoded_chunk(static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(c));
      if (!chunk) return std::unexpected(std::move(chunk.error()));
      chunks.push_back(std::move(*chunk));
    }
    auto tree = assemble_tree(t, node_count, chunks, n);
    if (!tree) return std::unexpected(std::move(tree.error()));
    trees.push_back(std::move(*tree));
  }
  std::vector<std::uint8_t> corpus(n * d, 0);
  const std::vector<std::uint32_t> order = file.storage_order();
  const std::size_t block_rows = meta.descriptor_block_rows;
  // Row j of block b is storage row b * block_rows + j, and `order` gives its feature ID. With 8
  // rows per block, row 2 of block 1 is storage row 10 and lands at corpus row order[10].
  for (std::size_t b = 0; b * block_rows < n; ++b) {
    auto block = file.descriptor_block_vectors(static_cast<std::uint32_t>(b));
    if (!block) return std::unexpected(std::move(block.error()));
    // Ends at the last full row in the block or the last point of the corpus, whichever comes
    // first.
    for (std::size_t j = 0; (j + 1) * d <= block->size() && b * block_rows + j < n; ++j)
      std::copy_n(block->begin() + static_cast<std::ptrdiff_t>(j * d), d,
                  corpus.begin() + static_cast<std::ptrdiff_t>(std::size_t{order[b * block_rows + j]} * d));
  }
  const JsonValue* record = meta.provenance ? &*meta.provenance : nullptr;
  return from_parts(std::move(corpus), n, d, std::move(trees), build_params_from(record));
}

}  // namespace orvane_core::features::kdforest
