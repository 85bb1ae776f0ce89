#pragma once

// Background-floor clusters: every descriptor of a corpus is joined with its nearest neighbours in
// the whole corpus, a neighbour in another image within alpha times the d-th neighbour's distance is
// a link, and clusters grow greedily from the best-linked rows, one member per image.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "orvane_core/features/kdforest/lazy_kdforest.hpp"
#include "orvane_kdf_format/kdf_error.hpp"
#include "orvane_progress/progress.hpp"

namespace orvane_core::features::cluster_match {

// The corpus row id that stands for no neighbour.
inline constexpr std::uint32_t EMPTY_ID = std::numeric_limits<std::uint32_t>::max();

// Options of the three clustering entries. The forest fields are those of the in-memory forest; the
// file-backed entry reads only `max_leaf_checks`, and the neighbour-table entry none of them.
struct BackgroundFloorParams {
  std::size_t d = 10;        // background rank: the floor is the d-th neighbour's distance; width d + 1
  float alpha = 0.8f;        // a link lies within alpha × floor
  std::size_t min_size = 2;  // a cluster is kept when it spans at least this many images
  std::size_t num_trees = 8;
  std::size_t split_dim_candidates = 5;
  std::size_t leaf_size = 16;
  std::size_t max_leaf_checks = 512;
  std::uint64_t seed = 0;

  // The forest fields as the forest's own options, and these options with the forest fields of `forest`.
  kdforest::KdForestParams forest_params() const;
  BackgroundFloorParams with_forest(const kdforest::KdForestParams& forest) const;
};

// The corpus against itself: row i lists its `width` nearest rows, nearest first, with squared
// distances; unfilled entries hold EMPTY_ID and +infinity.
struct NeighborTable {
  std::vector<std::uint32_t> indexes;
  std::vector<float> distances;
  std::size_t width = 0;
};

// The cluster backbone: cluster c owns members cluster_starts[c] .. cluster_starts[c+1] − 1; a
// member's feature is its row within its own image.
struct Clusters {
  std::vector<std::uint32_t> cluster_starts{0};
  std::vector<std::uint32_t> member_images;
  std::vector<std::uint32_t> member_features;
  friend bool operator==(const Clusters&, const Clusters&) = default;
};

struct ClusterMatchError {
  enum class Kind { EmptyCorpus, CorpusTooSmall, BadImageStarts, NeighbourOutOfRange, BadNeighbourTable };
  Kind kind = Kind::EmptyCorpus;
  std::uint64_t n = 0;               // the corpus's row count
  std::uint64_t d = 0;               // CorpusTooSmall
  std::uint64_t index = 0;           // NeighbourOutOfRange: the offending id
  std::uint64_t expected_width = 0;  // BadNeighbourTable: d + 1
  std::uint64_t width = 0;           // BadNeighbourTable: the table's width
  std::uint64_t index_count = 0;     // BadNeighbourTable: the length of its indexes
  std::string message() const;
  friend bool operator==(const ClusterMatchError&, const ClusterMatchError&) = default;
};

// The refusal of the file-backed entry: the clustering's, or the self-join's `.kdf` error unchanged.
struct LazyClusterError {
  std::variant<ClusterMatchError, orvane_kdf_format::KdfError> error;
  std::string message() const;
};

// A borrowed N × D byte matrix with any byte strides.
struct DescriptorMatrix {
  const std::uint8_t* data = nullptr;
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::ptrdiff_t row_stride = 0;
  std::ptrdiff_t col_stride = 1;

  // A row-major view of `bytes` (rows × cols bytes; a contract break otherwise).
  static DescriptorMatrix contiguous(std::span<const std::uint8_t> bytes, std::size_t rows, std::size_t cols);
  bool is_contiguous() const {
    return rows == 0 || cols == 0 || (col_stride == 1 && row_stride == static_cast<std::ptrdiff_t>(cols));
  }
  const std::uint8_t* row(std::size_t r) const { return data + static_cast<std::ptrdiff_t>(r) * row_stride; }
  // The elements in row-major order (a copy only when the view is strided).
  std::vector<std::uint8_t> to_row_major() const;
};

// Whether `offsets` is a valid CSR offset list over `end` items: at least one entry, the first 0, never
// decreasing, the last `end`. (image_starts also needs two entries.)
bool valid_offsets(std::span<const std::uint32_t> offsets, std::uint64_t end);

// Builds a KD-forest over `descriptors` with the forest fields of `params`, joins every row with its
// d + 1 nearest rows and clusters the table. Not cancellable; a bad forest configuration is a contract
// break. Prints timing lines when ORVANE_CLUSTER_TIMING is present.
std::expected<Clusters, ClusterMatchError> background_floor_clusters(
    const DescriptorMatrix& descriptors, std::span<const std::uint32_t> image_starts,
    const BackgroundFloorParams& params);

// The same over a `.kdf` forest written from the corpus in `image_starts`' feature order: the file's
// self-join (budget `params.max_leaf_checks`, polled through `progress`) gives the table.
std::expected<Clusters, LazyClusterError> background_floor_clusters_lazy(
    const kdforest::LazyKdForest& forest, std::span<const std::uint32_t> image_starts,
    const BackgroundFloorParams& params, const orvane_progress::Progress& progress);

// The clustering of a caller's table over `n` rows (width d + 1); reads d, alpha and min_size.
std::expected<Clusters, ClusterMatchError> background_floor_clusters_from_neighbors(
    std::size_t n, std::span<const std::uint32_t> image_starts, const BackgroundFloorParams& params,
    NeighborTable table);

}  // namespace orvane_core::features::cluster_match
