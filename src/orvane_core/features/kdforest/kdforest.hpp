#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "orvane_core/features/kdforest/neighbor_index.hpp"
#include "orvane_kdf_format/kdf_input.hpp"
#include "orvane_kdf_format/kdf_records.hpp"
#include "orvane_kdf_format/tree_chunk.hpp"
#include "orvane_progress/progress.hpp"

namespace orvane_core::features::kdforest {

// Build options of a forest, in the order they are recorded.
struct KdForestParams {
  std::uint64_t num_trees = 4;
  std::uint64_t split_dim_candidates = 5;  // a split picks among this many highest-variance dimensions
  std::uint64_t leaf_size = 16;            // a run of at most this many points becomes a leaf
  std::uint64_t max_leaf_checks = 128;     // default search budget
  std::uint64_t seed = 0;                  // tree t draws from a stream seeded seed + t
  friend bool operator==(const KdForestParams&, const KdForestParams&) = default;
};

// A split node (value, dimension, left and right child indexes) or a leaf (start and count in the
// tree's ID list); the same record the file writer takes.
using Node = orvane_kdf_format::KdfNode;

// Nodes in pre-order (root 0, left subtree before right) and the point IDs in leaf order.
struct Tree {
  std::vector<Node> nodes;
  std::vector<std::uint32_t> point_ids;
  friend bool operator==(const Tree&, const Tree&) = default;
};

// Randomised k-d trees over N byte descriptors of D bytes, searched best-bin-first with a budget
// shared by all trees. Immutable once built; searches may run concurrently.
class KdForest final : public NeighborIndex {
public:
  // Builds `params.num_trees` trees in parallel over a copy of `points` (n_points rows of dim bytes).
  // Bad arguments are contract breaks; fails only when `progress` asks to stop.
  static std::expected<KdForest, orvane_progress::Cancelled> build(std::span<const std::uint8_t> points,
                                                                   std::size_t n_points, std::size_t dim,
                                                                   const KdForestParams& params,
                                                                   const orvane_progress::Progress& progress);
  // The trees `build` makes, without the forest's own copy of the points: for a caller that writes
  // them to a file with its corpus and needs no forest in memory. Same contract as `build`.
  static std::expected<std::vector<Tree>, orvane_progress::Cancelled> build_trees(std::span<const std::uint8_t> points,
                                                                                  std::size_t n_points, std::size_t dim,
                                                                                  const KdForestParams& params,
                                                                                  const orvane_progress::Progress& progress);
  // A forest from parts already checked by the caller (the whole-file load).
  static KdForest from_parts(std::vector<std::uint8_t> corpus, std::size_t n_points, std::size_t dim,
                             std::vector<Tree> trees, const KdForestParams& params);

  // Writes the forest and its build record to a new `.kdf` at `path`; `descriptor_order` (entry r
  // the point stored at row r) defaults to tree 0's leaf order. Errors are the writer's.
  KdfResult<void> write_kdf_ordered(const std::filesystem::path& path, const orvane_kdf_format::KdfSiftSources* sources,
                                    const orvane_kdf_format::KdfWriteOptions& options,
                                    std::optional<std::span<const std::uint32_t>> descriptor_order,
                                    const orvane_progress::Progress& progress) const;
  // Loads a whole `.kdf` back into memory, checking every tree's structure; no rebuild.
  static KdfResult<KdForest> read_kdf(const std::filesystem::path& path, const orvane_kdf_format::KdfReadLimits& options);

  std::size_t dim() const override { return dim_; }
  std::size_t n_points() const { return n_points_; }
  std::span<const std::uint8_t> corpus() const { return corpus_; }
  const std::vector<Tree>& trees() const { return trees_; }
  const KdForestParams& params() const { return params_; }

  // Tree `tree`'s point IDs in leaf order, and the ascending starts of its leaves.
  std::pair<std::span<const std::uint32_t>, std::vector<std::uint32_t>> tree_leaves(std::size_t tree) const;

  // Squared-distance k-NN of m query rows. With `order`, row i is processed as query order[i] (it
  // must be a permutation of 0..m−1) but the result row j still answers query j.
  NeighborResult search_batch_inner(std::span<const std::uint8_t> queries, std::size_t m, std::size_t k,
                                    std::size_t max_leaf_checks, std::optional<float> max_dist,
                                    std::optional<std::span<const std::uint32_t>> order = std::nullopt) const;

  KdfResult<NeighborResult> search_batch_with_distances(std::span<const std::uint8_t> queries, std::size_t m,
                                                        std::size_t k, std::size_t max_leaf_checks,
                                                        std::optional<float> max_dist) const override;
  KdfResult<std::vector<std::uint8_t>> resolve_descriptors(std::span<const std::uint32_t> ids) const override;

private:
  std::vector<std::uint8_t> corpus_;
  std::vector<Tree> trees_;
  std::size_t n_points_ = 0;
  std::size_t dim_ = 0;
  KdForestParams params_;
};

// The build record stored with a written forest.
orvane_archive_io::JsonValue kdforest_build_record(const KdForestParams& params, bool explicit_order);

// Tree `tree` reassembled from its decoded chunks in order (`node_count` declared nodes over
// `n_points` points), with its structure checked; invalid-format errors name the first fault.
KdfResult<Tree> assemble_tree(std::size_t tree, std::uint64_t node_count,
                              std::span<const orvane_kdf_format::DecodedTreeChunk> chunks, std::size_t n_points);

// The squared cap of a Euclidean `max_dist`: none gives 2^63 − 1, NaN gives 0, otherwise the square
// rounded up, saturating at 2^63 − 1.
std::int64_t squared_cap(std::optional<float> max_dist);

// The statistics line printed after a batch when ORVANE_KDFOREST_STATS is present.
std::string kdforest_stats_line(std::size_t m, std::size_t k, std::size_t max_leaf_checks, std::uint64_t num_trees,
                                std::uint64_t checks, std::uint64_t pushes, std::uint64_t pops);

}  // namespace orvane_core::features::kdforest
