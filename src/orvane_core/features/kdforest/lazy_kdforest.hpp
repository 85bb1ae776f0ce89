#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "orvane_archive_io/json_value.hpp"
#include "orvane_core/features/kdforest/feature_sources.hpp"
#include "orvane_core/features/kdforest/kdforest.hpp"
#include "orvane_core/features/kdforest/neighbor_index.hpp"
#include "orvane_core/features/kdforest/query_pool.hpp"
#include "orvane_kdf_format/kdf_file.hpp"

namespace orvane_core::features::kdforest {

// The limits under which a `.kdf` is opened lazily (the reader's own record).
using KdfOpenOptions = orvane_kdf_format::KdfReadLimits;

// Traversal counters of a batch: distinct features measured, far branches queued, queue pops.
struct LazyQueryStats {
  std::uint64_t checks = 0;
  std::uint64_t pushes = 0;
  std::uint64_t pops = 0;
  LazyQueryStats& operator+=(const LazyQueryStats& o) {
    checks += o.checks;
    pushes += o.pushes;
    pops += o.pops;
    return *this;
  }
  friend bool operator==(const LazyQueryStats&, const LazyQueryStats&) = default;
};

struct LazySearchResult {
  std::vector<std::uint32_t> ids;
  std::vector<float> distances;
  LazyQueryStats stats;
};

struct LazySearchScratch;

// A KD-forest that stays in its `.kdf` file: queries decode only the tree chunks and descriptor
// blocks they reach, through the file's chunk cache, and run on the forest's own query threads.
// Answers equal the in-memory forest's over the same trees.
class LazyKdForest final : public NeighborIndex, public FeatureSources {
public:
  // Opens `path` under `options`; `query_workers` threads serve the queries.
  static KdfResult<LazyKdForest> open(const std::filesystem::path& path, const KdfOpenOptions& options);

  // The same open file, chunk cache and answers, served by a pool of `workers` query threads of its
  // own: a long self-join can run wide over a forest that was opened with one worker. The budget
  // check of opening is made again for the new worker count.
  KdfResult<LazyKdForest> with_query_workers(std::size_t workers) const;

  LazyKdForest(LazyKdForest&&) noexcept;
  LazyKdForest& operator=(LazyKdForest&&) noexcept;
  ~LazyKdForest() override;

  const orvane_kdf_format::KdfFile& file() const { return *file_; }
  const std::vector<std::uint32_t>& node_base() const { return node_base_; }
  std::uint64_t node_total() const { return node_total_; }
  std::size_t n_points() const { return file_->metadata().feature_count; }
  QueryPool& query_pool() const { return *pool_; }

  // Squared-distance k-NN of n query rows with the batch's summed counters.
  KdfResult<LazySearchResult> search_batch_with_stats(std::span<const std::uint8_t> queries, std::size_t n,
                                                      std::size_t k, std::size_t max_leaf_checks,
                                                      std::optional<float> max_dist) const;

  // For every feature, its k nearest features in the corpus (itself included), row f answering
  // feature f; progress counts rows under "descriptor" every 1024 rows; cancellable per row.
  KdfResult<NeighborResult> self_join_with_distances_progress(std::size_t k, std::size_t max_leaf_checks,
                                                              std::optional<float> max_dist,
                                                              const orvane_progress::Progress& progress) const;

  // The same join, each row handed to `row_done` (feature ID, its k IDs and squared distances) on a
  // query thread as soon as it is found, in no set order, instead of into an N × k table.
  using SelfJoinRow =
      std::function<void(std::uint32_t, std::span<const std::uint32_t>, std::span<const float>)>;
  KdfResult<void> self_join_rows(std::size_t k, std::size_t max_leaf_checks, std::optional<float> max_dist,
                                 const orvane_progress::Progress& progress, const SelfJoinRow& row_done) const;

  std::size_t dim() const override { return file_->metadata().dimension; }
  KdfResult<NeighborResult> search_batch_with_distances(std::span<const std::uint8_t> queries, std::size_t m,
                                                        std::size_t k, std::size_t max_leaf_checks,
                                                        std::optional<float> max_dist) const override;
  KdfResult<std::vector<std::uint8_t>> resolve_descriptors(std::span<const std::uint32_t> ids) const override;

  // Provenance from the file's origin and geometry blocks; no_sources() when it has none.
  std::uint64_t feature_count() const override { return file_->metadata().feature_count; }
  KdfResult<std::vector<FeatureOrigin>> resolve_origins(std::span<const std::uint32_t> ids) const override;
  KdfResult<std::vector<GeometryRow>> resolve_feature_geometry(std::span<const std::uint32_t> ids) const override;

  // One query row into `scratch` (its results stay there, nearest first); the row's counters.
  KdfResult<LazyQueryStats> search_into(std::span<const std::uint8_t> query, std::size_t k,
                                        std::size_t max_leaf_checks, std::optional<float> max_dist,
                                        LazySearchScratch& scratch) const;

private:
  LazyKdForest() = default;
  KdfResult<void> start_pool(std::uint64_t workers);

  std::shared_ptr<orvane_kdf_format::KdfFile> file_;
  std::vector<std::uint32_t> node_base_;
  std::uint64_t node_total_ = 0;
  std::uint64_t address_map_budget_ = 0;
  std::unique_ptr<QueryPool> pool_;
};

// Build options from a stored build record: each of "num_trees", "leaf_size", "split_dim_candidates",
// "max_leaf_checks", "seed" replaces its default when it is a non-negative integer; never fails.
KdForestParams build_params_from(const orvane_archive_io::JsonValue* record);

}  // namespace orvane_core::features::kdforest
