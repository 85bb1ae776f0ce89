#include "orvane_core/features/cluster_match/background_floor_clusters.hpp"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>

#include "orvane_core/features/cluster_match/cluster_timing.hpp"
#include "orvane_core/features/kdforest/kdforest.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::features::cluster_match {
namespace {

using Kind = ClusterMatchError::Kind;

ClusterMatchError error_of(Kind kind, std::uint64_t n) {
  ClusterMatchError e;
  e.kind = kind;
  e.n = n;
  return e;
}

// The three checks every entry makes first, in this order.
std::expected<void, ClusterMatchError> validate_corpus(std::size_t n,
                                                       std::span<const std::uint32_t> image_starts,
                                                       std::size_t d) {
  if (n == 0) return std::unexpected(error_of(Kind::EmptyCorpus, 0));
  if (d >= n) {
    ClusterMatchError e = error_of(Kind::CorpusTooSmall, n);
    e.d = d;
    return std::unexpected(e);
  }
  if (image_starts.size() < 2 || !valid_offsets(image_starts, n))
    return std::unexpected(error_of(Kind::BadImageStarts, n));
  return {};
}

struct Link {
  std::uint32_t row;
  float distance;
};

struct Candidate {
  std::uint32_t image;
  float distance;
  std::uint32_t row;
};

// The image a corpus row belongs to, found among the image starts rather than held per row.
struct ImageOfRow {
  std::span<const std::uint32_t> starts;
  std::uint32_t operator()(std::uint64_t row) const {
    return static_cast<std::uint32_t>(std::upper_bound(starts.begin(), starts.end(), row) - starts.begin() - 1);
  }
};

// Row r's links, kept in table order: the neighbours of another image whose distance is within alpha
// times the row's background floor (its d-th neighbour's distance). They are written over `ids` and
// `dists` from the front, which is safe because the kept-th link goes to slot kept <= j; the count.
std::uint32_t row_links(std::size_t r, std::uint32_t* ids, float* dists, std::size_t d, float alpha,
                        const ImageOfRow& img) {
  const float floor = std::sqrt(dists[d]);
  const float threshold = floor * alpha;
  const std::uint32_t own = img(r);
  std::uint32_t kept = 0;
  for (std::size_t j = 0; j <= d; ++j) {
    const std::uint32_t nb = ids[j];
    if (nb == EMPTY_ID || nb == r || img(nb) == own) continue;
    const float e = std::sqrt(dists[j]);
    if (threshold >= e) {
      ids[kept] = nb;
      dists[kept] = e;
      ++kept;
    }
  }
  return kept;
}

// The links of the rows that have any, rows ascending: row linked[i] holds rows[offsets[i] ..
// offsets[i + 1]). Rows without links take no room, so this stays small beside the corpus.
struct LinkRows {
  std::vector<std::uint32_t> linked;
  std::vector<std::uint64_t> offsets{0};
  std::vector<std::uint32_t> rows;
  std::vector<float> distances;
};

// Seed pass: sequential over a fully determined order, so independent of the thread count. Seeds go
// by link count, most first, then by row; a row without links only ever seeds a cluster of itself, so
// those rows (which come last, in row order) are only visited when a single member is enough.
Clusters seed_clusters(std::size_t n, std::span<const std::uint32_t> image_starts, const BackgroundFloorParams& params,
                       const LinkRows& links) {
  const ImageOfRow img{image_starts};
  const auto count = [&](std::uint32_t i) { return links.offsets[i + 1] - links.offsets[i]; };
  std::vector<std::uint32_t> order(links.linked.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  // `linked` ascends, so the position breaks ties as the row does.
  tbb::parallel_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    if (count(a) != count(b)) return count(a) > count(b);
    return a < b;
  });
  std::vector<std::uint8_t> visited(n, 0);
  Clusters out;
  std::vector<Candidate> candidates;
  candidates.reserve(params.d + 2);
  const auto seed = [&](std::uint32_t s, std::uint64_t first, std::uint64_t last) {
    if (visited[s]) return;
    candidates.assign(1, Candidate{img(s), 0.0f, s});
    for (std::uint64_t j = first; j < last; ++j) {
      const Link link{links.rows[j], links.distances[j]};
      if (visited[link.row]) continue;
      const std::uint32_t image = img(link.row);
      auto it = std::find_if(candidates.begin(), candidates.end(),
                             [&](const Candidate& c) { return c.image == image; });
      if (it == candidates.end()) {
        candidates.push_back(Candidate{image, link.distance, link.row});
      } else if (link.distance < it->distance || (link.distance == it->distance && link.row < it->row)) {
        it->distance = link.distance;
        it->row = link.row;
      }
    }
    if (candidates.size() < params.min_size) {
      visited[s] = 1;  // the seed is used up; its links stay free
      return;
    }
    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate& a, const Candidate& b) { return a.image < b.image; });
    for (const Candidate& c : candidates) {
      visited[c.row] = 1;
      out.member_images.push_back(c.image);
      out.member_features.push_back(c.row - image_starts[c.image]);
    }
    out.cluster_starts.push_back(static_cast<std::uint32_t>(out.member_images.size()));
  };
  for (const std::uint32_t i : order) seed(links.linked[i], links.offsets[i], links.offsets[i + 1]);
  // Every linked row is visited by now; what is left has no links.
  if (params.min_size <= 1)
    for (std::size_t r = 0; r < n; ++r) seed(static_cast<std::uint32_t>(r), 0, 0);
  return out;
}

}  // namespace

kdforest::KdForestParams BackgroundFloorParams::forest_params() const {
  kdforest::KdForestParams p;
  p.num_trees = num_trees;
  p.split_dim_candidates = split_dim_candidates;
  p.leaf_size = leaf_size;
  p.max_leaf_checks = max_leaf_checks;
  p.seed = seed;
  return p;
}

BackgroundFloorParams BackgroundFloorParams::with_forest(const kdforest::KdForestParams& forest) const {
  BackgroundFloorParams p = *this;
  p.num_trees = forest.num_trees;
  p.split_dim_candidates = forest.split_dim_candidates;
  p.leaf_size = forest.leaf_size;
  p.max_leaf_checks = forest.max_leaf_checks;
  p.seed = forest.seed;
  return p;
}

bool valid_offsets(std::span<const std::uint32_t> offsets, std::uint64_t end) {
  if (offsets.empty() || offsets.front() != 0 || offsets.back() != end) return false;
  for (std::size_t i = 1; i < offsets.size(); ++i)
    if (offsets[i] < offsets[i - 1]) return false;
  return true;
}

std::string ClusterMatchError::message() const {
  switch (kind) {
    case Kind::EmptyCorpus:
      return "descriptor corpus is empty";
    case Kind::CorpusTooSmall:
      return fmt::format("corpus has {} descriptors; need more than d ({}) for the floor", n, d);
    case Kind::BadImageStarts:
      return fmt::format("image_starts must be non-decreasing, start at 0, and end at N ({})", n);
    case Kind::NeighbourOutOfRange:
      return fmt::format("neighbour index {} is outside corpus of {} rows", index, n);
    case Kind::BadNeighbourTable:
      return fmt::format("neighbour table must be {} x {}; got width {} and {} indexes", n, expected_width,
                         width, index_count);
  }
  return {};
}

std::string LazyClusterError::message() const {
  return std::visit([](const auto& e) { return e.message(); }, error);
}

DescriptorMatrix DescriptorMatrix::contiguous(std::span<const std::uint8_t> bytes, std::size_t rows,
                                              std::size_t cols) {
  ORVANE_CHECK(bytes.size() / (cols == 0 ? 1 : cols) == rows && bytes.size() == rows * cols,
               "descriptor bytes must be rows * cols");
  return DescriptorMatrix{bytes.data(), rows, cols, static_cast<std::ptrdiff_t>(cols), 1};
}

std::vector<std::uint8_t> DescriptorMatrix::to_row_major() const {
  std::vector<std::uint8_t> out(rows * cols);
  if (is_contiguous()) {
    if (!out.empty()) std::copy_n(data, out.size(), out.begin());
    return out;
  }
  for (std::size_t r = 0; r < rows; ++r) {
    const std::uint8_t* src = row(r);
    for (std::size_t c = 0; c < cols; ++c)
      out[r * cols + c] = src[static_cast<std::ptrdiff_t>(c) * col_stride];
  }
  return out;
}

std::expected<Clusters, ClusterMatchError> background_floor_clusters(
    const DescriptorMatrix& descriptors, std::span<const std::uint32_t> image_starts,
    const BackgroundFloorParams& params) {
  const std::size_t n = descriptors.rows;
  const std::size_t dim = descriptors.cols;
  if (auto ok = validate_corpus(n, image_starts, params.d); !ok) return std::unexpected(ok.error());
  const bool timing = cluster_timing_enabled();

  // The forest keeps its own copy, so a strided view is flattened into a temporary first.
  std::vector<std::uint8_t> flat;
  std::span<const std::uint8_t> rows(descriptors.data, descriptors.is_contiguous() ? n * dim : 0);
  if (!descriptors.is_contiguous()) {
    flat = descriptors.to_row_major();
    rows = flat;
  }
  const auto build_start = std::chrono::steady_clock::now();
  NeighborTable table;
  double build_ms = 0.0;
  double query_ms = 0.0;
  {
    auto forest =
        kdforest::KdForest::build(rows, n, dim, params.forest_params(), orvane_progress::Progress::none());
    ORVANE_CHECK(forest.has_value(), "a forest build without a cancel flag cannot be cancelled");
    flat = {};
    build_ms = elapsed_ms(build_start);
    const auto query_start = std::chrono::steady_clock::now();
    // Issued in tree 0's leaf order so that similar rows are searched one after another.
    const std::span<const std::uint32_t> order = forest->trees().front().point_ids;
    kdforest::NeighborResult result = forest->search_batch_inner(forest->corpus(), n, params.d + 1,
                                                                 params.max_leaf_checks, std::nullopt, order);
    query_ms = elapsed_ms(query_start);
    table.indexes = std::move(result.ids);
    table.distances = std::move(result.distances);
    table.width = params.d + 1;
  }
  if (timing) print_timing(fmt::format("CLUSTER_TIMING build={:.1f}ms query={:.1f}ms\n", build_ms, query_ms));
  return background_floor_clusters_from_neighbors(n, image_starts, params, std::move(table));
}

std::expected<Clusters, LazyClusterError> background_floor_clusters_lazy(
    const kdforest::LazyKdForest& forest, std::span<const std::uint32_t> image_starts,
    const BackgroundFloorParams& params, const orvane_progress::Progress& progress) {
  const std::size_t n = forest.n_points();
  if (auto ok = validate_corpus(n, image_starts, params.d); !ok)
    return std::unexpected(LazyClusterError{ok.error()});
  const std::size_t w = params.d + 1;
  const ImageOfRow img{image_starts};
  // Each row becomes its links as soon as the join finds it, so the N × (d + 1) table is never held:
  // only rows that keep a link are put aside, in the order the query threads finish them.
  std::mutex pending_mutex;
  std::vector<Link> pending;  // each linked row's links, in order
  struct Pending {
    std::uint32_t row;
    std::uint32_t count;
    std::uint64_t first;  // in pending
  };
  std::vector<Pending> pending_rows;
  std::optional<std::pair<std::uint64_t, std::uint32_t>> out_of_range;  // (table slot, neighbour)
  auto joined = forest.self_join_rows(
      w, params.max_leaf_checks, std::nullopt, progress,
      [&](std::uint32_t f, std::span<const std::uint32_t> found, std::span<const float> found_distances) {
        thread_local std::vector<std::uint32_t> ids;
        thread_local std::vector<float> dists;
        ids.assign(found.begin(), found.end());
        dists.assign(found_distances.begin(), found_distances.end());
        for (std::size_t j = 0; j < w; ++j) {
          if (ids[j] == EMPTY_ID || ids[j] < n) continue;
          std::lock_guard lock(pending_mutex);
          const std::uint64_t slot = std::uint64_t{f} * w + j;
          if (!out_of_range || slot < out_of_range->first) out_of_range = {slot, ids[j]};
          return;
        }
        const std::uint32_t kept = row_links(f, ids.data(), dists.data(), params.d, params.alpha, img);
        if (kept == 0) return;
        std::lock_guard lock(pending_mutex);
        pending_rows.push_back(Pending{f, kept, pending.size()});
        for (std::uint32_t j = 0; j < kept; ++j) pending.push_back(Link{ids[j], dists[j]});
      });
  if (!joined) return std::unexpected(LazyClusterError{std::move(joined.error())});
  if (out_of_range) {
    ClusterMatchError e = error_of(Kind::NeighbourOutOfRange, n);
    e.index = out_of_range->second;
    return std::unexpected(LazyClusterError{e});
  }
  std::sort(pending_rows.begin(), pending_rows.end(), [](const Pending& a, const Pending& b) { return a.row < b.row; });
  LinkRows links;
  links.linked.reserve(pending_rows.size());
  links.offsets.reserve(pending_rows.size() + 1);
  links.rows.reserve(pending.size());
  links.distances.reserve(pending.size());
  for (const Pending& p : pending_rows) {
    links.linked.push_back(p.row);
    for (std::uint64_t j = p.first; j < p.first + p.count; ++j) {
      links.rows.push_back(pending[j].row);
      links.distances.push_back(pending[j].distance);
    }
    links.offsets.push_back(links.rows.size());
  }
  std::vector<Link>().swap(pending);
  return seed_clusters(n, image_starts, params, links);
}

std::expected<Clusters, ClusterMatchError> background_floor_clusters_from_neighbors(
    std::size_t n, std::span<const std::uint32_t> image_starts, const BackgroundFloorParams& params,
    NeighborTable table) {
  const std::size_t d = params.d;
  if (auto ok = validate_corpus(n, image_starts, d); !ok) return std::unexpected(ok.error());
  const std::size_t w = d + 1;  // d < n, so no wrap
  std::size_t entries = 0;
  if (table.width != w || __builtin_mul_overflow(n, w, &entries) || table.indexes.size() != entries ||
      table.distances.size() != table.indexes.size()) {
    ClusterMatchError e = error_of(Kind::BadNeighbourTable, n);
    e.expected_width = w;
    e.width = table.width;
    e.index_count = table.indexes.size();
    return std::unexpected(e);
  }
  for (const std::uint32_t id : table.indexes) {
    if (id != EMPTY_ID && id >= n) {
      ClusterMatchError e = error_of(Kind::NeighbourOutOfRange, n);
      e.index = id;
      return std::unexpected(e);
    }
  }
  const bool timing = cluster_timing_enabled();

  const ImageOfRow img{image_starts};

  // Link pass: each row owns its w slots and its count; its links are written over its own entries.
  const auto link_start = std::chrono::steady_clock::now();
  std::vector<std::uint32_t>& link_rows = table.indexes;
  std::vector<float>& link_distances = table.distances;
  std::vector<std::uint32_t> link_count(n, 0);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 256),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                      for (std::size_t r = range.begin(); r != range.end(); ++r)
                        link_count[r] = row_links(r, link_rows.data() + r * w, link_distances.data() + r * w, d,
                                                  params.alpha, img);
                    });
  // The linked rows' links are packed to the front, one row after another; a row never moves past
  // its own slots.
  LinkRows links;
  std::uint64_t at = 0;
  for (std::size_t r = 0; r < n; ++r) {
    if (link_count[r] == 0) continue;
    for (std::uint32_t j = 0; j < link_count[r]; ++j, ++at) {
      link_rows[at] = link_rows[r * w + j];
      link_distances[at] = link_distances[r * w + j];
    }
    links.linked.push_back(static_cast<std::uint32_t>(r));
    links.offsets.push_back(at);
  }
  link_rows.resize(at);
  link_distances.resize(at);
  links.rows = std::move(link_rows);
  links.distances = std::move(link_distances);
  const double link_ms = elapsed_ms(link_start);

  const auto seed_start = std::chrono::steady_clock::now();
  Clusters out = seed_clusters(n, image_starts, params, links);
  const double seed_ms = elapsed_ms(seed_start);
  if (timing)
    print_timing(fmt::format("CLUSTER_TIMING floor radius_ms={:.1f} seed_ms={:.1f} n={} clusters={}\n",
                             link_ms, seed_ms, n, out.cluster_starts.size() - 1));
  return out;
}

}  // namespace orvane_core::features::cluster_match
