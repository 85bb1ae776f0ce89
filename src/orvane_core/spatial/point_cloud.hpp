#pragma once

// A k-d tree index over a fixed set of 2-D or 3-D points in single or double precision.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orvane_core::spatial {

// Fills every result slot that no point occupies; also the answer of `nearest` when there is no point.
inline constexpr std::uint32_t kNoNeighbor = 4294967295u;
// Every index below kNoNeighbor is a point, so a cloud holds at most 2^32 − 1 points.
inline constexpr std::uint64_t kMaxPointCount = 4294967295u;

// Contract checks, exposed so that the limits can be tested without billions of points: a point count
// above kMaxPointCount, and a total of within_radius hits that does not fit the u32 offsets, throw
// orvane::ContractViolation.
void check_point_count(std::uint64_t n_points);
void check_hit_count(std::uint64_t total_hits);

// Hits of within_radius: query i's hits are indices[offsets[i]] .. indices[offsets[i+1] − 1], unordered.
struct RadiusHits {
  std::vector<std::uint32_t> offsets;
  std::vector<std::uint32_t> indices;
};

// The index over n points of D coordinates of T (point-major `positions`, point i at i·D). Distances
// are squared Euclidean in T; every bound is inclusive and a NaN distance is never a hit, so a point or
// query with a NaN coordinate never matches. Ties among equidistant points go to the first one reached
// (the same for any thread count: the tree is the same whether built serially or on the pool). Read-only
// once built; any number of threads may query it at once.
template <class T, std::size_t D>
class PointCloud {
 public:
  // Copies the points and builds the tree (on the process-wide pool from 262,144 points on). A
  // positions length other than D·n_points, or more than kMaxPointCount points, is a contract break.
  PointCloud(std::span<const T> positions, std::size_t n_points);

  std::size_t size() const { return n_; }

  // The nearest point of each query (a point strictly closer than every other reached before it);
  // kNoNeighbor for a NaN query or an empty cloud, 0 when no point is closer than +∞.
  std::vector<std::uint32_t> nearest(std::span<const T> query_points, std::size_t n_queries) const;
  // n_queries·k indexes, row-major, nearest first, kNoNeighbor after the points found.
  std::vector<std::uint32_t> nearest_k(std::span<const T> query_points, std::size_t n_queries,
                                       std::size_t k) const;
  // Every point within `radius` (squared distance <= radius², inclusive) of each query.
  RadiusHits within_radius(std::span<const T> query_points, std::size_t n_queries, T radius) const;
  // Up to k nearest points within `radius` per query, rows on the process-wide pool.
  std::vector<std::uint32_t> nearest_k_within_radius(std::span<const T> query_points, std::size_t n_queries,
                                                     std::size_t k, T radius) const;
  // The k nearest other points of every cloud point (excluded by index, not by distance).
  std::vector<std::uint32_t> self_nearest_k(std::size_t k) const;
  // Each point's Euclidean distance to its nearest other point; +∞ when there is none.
  std::vector<T> nearest_neighbor_distances() const;

  // One hit of the tree: index and squared distance.
  struct Hit {
    std::uint32_t index;
    T dist2;
  };

 private:
  struct Node {
    std::uint32_t begin = 0;  // leaf: range of `order_`
    std::uint32_t end = 0;
    std::uint32_t right = 0;  // inner: the right child's node index (the left child follows this node)
    std::uint8_t axis = 0;
    bool leaf = true;
    T left_max{};   // inner: largest coordinate on `axis` of the left side
    T right_min{};  // inner: smallest coordinate on `axis` of the right side
  };

  // A point with its index, moved as one during the build so that the splits read contiguous memory.
  struct Item {
    T p[D];
    std::uint32_t index;
  };

  void build();
  // `lo`/`hi`: bounds of the range's coordinates (from the parent's split, so not necessarily tight).
  void build_node(std::vector<Item>& items, std::uint32_t node, std::uint32_t begin, std::uint32_t end,
                  const T* lo, const T* hi, bool parallel);
  // Up to n hits with squared distance <= bound, nearest first.
  void search_n(const T* q, std::size_t n, T bound, std::vector<Hit>& out) const;
  void search_all(const T* q, T bound, std::vector<std::uint32_t>& out) const;
  std::uint32_t search_nearest(const T* q) const;

  std::size_t n_ = 0;
  std::vector<T> positions_;          // as given
  std::vector<std::uint32_t> order_;  // tree order of the indexed (non-NaN) points
  std::vector<T> sorted_;             // coordinates in tree order
  std::vector<Node> nodes_;
};

extern template class PointCloud<float, 2>;
extern template class PointCloud<double, 2>;
extern template class PointCloud<float, 3>;
extern template class PointCloud<double, 3>;

}  // namespace orvane_core::spatial
