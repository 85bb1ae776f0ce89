/*
 * Builds a k-d tree over a copied point set and answers nearest, k-nearest and radius queries from
 * it. Points without NaN coordinates are partitioned in place by recursive median splits, which
 * fill a node array laid out in preorder, and are then flattened into an index array and a
 * coordinate array in tree order. Every query ends in one shared recursive walk, steered by two
 * callbacks: one takes a point, the other decides whether a region can be skipped. The three
 * private searches differ just in those callbacks, and the public methods loop over queries and
 * lay out the rows. Searches change no member, and their scratch state is local.
 */
#include "orvane_core/spatial/point_cloud.hpp"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::spatial {

namespace {

// A range of at most this many points is a leaf and is scanned linearly. node_count and build_node
// must use the same limit, or the child positions would not match the nodes written.
constexpr std::uint32_t kLeafSize = 32;
// Compared with the full point count, NaN points included.
constexpr std::size_t kParallelBuildPoints = 262144;
// Below this many points a subtree is built on the thread that reached it.
constexpr std::uint32_t kParallelSubtree = 8192;

// Number of nodes in a subtree of m points. It depends on m alone, so the node array can be sized
// up front and a right child's position is known before the left subtree exists. For m = 100 the
// halves of 50 split into 25 + 25, giving 1 + 3 + 3 = 7.
std::size_t node_count(std::uint32_t m) {
  if (m <= kLeafSize) return 1;
  // Must round the same way as `mid` in build_node: the left side gets the smaller half of an odd
  // count.
  const std::uint32_t left = m / 2;
  return 1 + node_count(left) + node_count(m - left);
}

template <class T, std::size_t D>
bool has_nan(const T* p) {
  for (std::size_t a = 0; a < D; ++a)
    if (std::isnan(p[a])) return true;
  return false;
}

// Squared distance summed axis by axis in T, the same order as the pruning bound below.
template <class T, std::size_t D>
T dist2(const T* q, const T* p) {
  T s = (q[0] - p[0]) * (q[0] - p[0]);
  for (std::size_t a = 1; a < D; ++a) s += (q[a] - p[a]) * (q[a] - p[a]);
  return s;
}

// Each axis offset is at most the point's own axis difference, so this lower bound never exceeds the
// distance of any point in the region, even after rounding.
template <class T, std::size_t D>
T offsets_dist2(const T* off) {
  T s = off[0] * off[0];
  for (std::size_t a = 1; a < D; ++a) s += off[a] * off[a];
  return s;
}

}  // namespace

// The limit itself passes: with 4294967295 points the last index is 4294967294, one below
// kNoNeighbor.
void check_point_count(std::uint64_t n_points) {
  if (n_points > kMaxPointCount) {
    const std::string text = fmt::format(
        "point count fits in the tree's u32 item index: {} items do not fit a u32 index (at most {})",
        n_points, kMaxPointCount);
    throw orvane::ContractViolation(text);
  }
}

// Takes the running total across queries, since that total is what gets stored as the next offset.
void check_hit_count(std::uint64_t total_hits) {
  if (total_hits > std::numeric_limits<std::uint32_t>::max()) {
    const std::string text =
        fmt::format("within_radius hits fit the u32 offsets: {} hits do not (at most {})", total_hits,
                    std::numeric_limits<std::uint32_t>::max());
    throw orvane::ContractViolation(text);
  }
}

template <class T, std::size_t D>
PointCloud<T, D>::PointCloud(std::span<const T> positions, std::size_t n_points) {
  if (positions.size() != D * n_points) {
    const std::string text = fmt::format("positions length must be {} * n_points (left: {}, right: {})", D,
                                         positions.size(), D * n_points);
    throw orvane::ContractViolation(text);
  }
  // Runs before the copy and before build narrows indexes to 32 bits.
  check_point_count(n_points);
  n_ = n_points;
  // NaN points stay in this copy, so point i is found at i * D whatever the tree leaves out.
  positions_.assign(positions.begin(), positions.end());
  build();
}

template <class T, std::size_t D>
void PointCloud<T, D>::build() {
  std::vector<Item> items;
  items.reserve(n_);
  for (std::size_t i = 0; i < n_; ++i) {
    const T* p = &positions_[i * D];
    // A NaN compares false with everything, which would break the strict weak ordering that
    // nth_element requires. The points kept retain their original index.
    if (has_nan<T, D>(p)) continue;
    Item it;
    for (std::size_t a = 0; a < D; ++a) it.p[a] = p[a];
    it.index = static_cast<std::uint32_t>(i);
    items.push_back(it);
  }
  const auto m = static_cast<std::uint32_t>(items.size());
  // An empty node array is how the searches recognise that there is nothing to visit.
  if (m == 0) return;
  // Sized once, before the recursion: build_node keeps a reference into this array while its
  // children are built, possibly on other threads, so it must not grow.
  nodes_.resize(node_count(m));
  T lo[D], hi[D];
  for (std::size_t a = 0; a < D; ++a) lo[a] = hi[a] = items[0].p[a];
  for (const Item& it : items)
    for (std::size_t a = 0; a < D; ++a) {
      lo[a] = std::min(lo[a], it.p[a]);
      hi[a] = std::max(hi[a], it.p[a]);
    }
  build_node(items, 0, 0, m, lo, hi, n_ >= kParallelBuildPoints);
  // Copied out after the build, since the splits reorder the items. Leaf ranges index both arrays
  // alike.
  order_.resize(m);
  sorted_.resize(static_cast<std::size_t>(m) * D);
  for (std::size_t i = 0; i < m; ++i) {
    order_[i] = items[i].index;
    for (std::size_t a = 0; a < D; ++a) sorted_[i * D + a] = items[i].p[a];
  }
}

// Permutes items[begin, end) and fills `node` and its whole subtree. Sibling calls touch disjoint
// item ranges and disjoint node slots, so they can run at the same time without locks.
template <class T, std::size_t D>
void PointCloud<T, D>::build_node(std::vector<Item>& items, std::uint32_t node, std::uint32_t begin,
                                  std::uint32_t end, const T* lo, const T* hi, bool parallel) {
  Node& nd = nodes_[node];
  const std::uint32_t m = end - begin;
  if (m <= kLeafSize) {
    nd.leaf = true;
    nd.begin = begin;
    nd.end = end;
    return;
  }
  // Split on the axis of widest spread (the first of equal spreads) at the middle element.
  std::size_t axis = 0;
  // A spread is NaN when both bounds are the same infinity. The second half of the test below lets
  // a later axis with a usable spread replace it, which a plain comparison never would.
  T best = hi[0] - lo[0];
  for (std::size_t a = 1; a < D; ++a) {
    const T spread = hi[a] - lo[a];
    if (spread > best || (std::isnan(best) && !std::isnan(spread))) {
      best = spread;
      axis = a;
    }
  }
  const std::uint32_t mid = begin + m / 2;
  // Afterwards nothing left of mid is greater than the item at mid and nothing right of it is
  // smaller. Equal coordinates may land on both sides, so left_max can equal right_min.
  std::nth_element(items.begin() + begin, items.begin() + mid, items.begin() + end,
                   [axis](const Item& x, const Item& y) { return x.p[axis] < y.p[axis]; });
  // The left side is not sorted, so its maximum needs a scan; the right side's minimum is simply
  // the item at mid.
  T left_max = items[begin].p[axis];
  for (std::uint32_t i = begin + 1; i < mid; ++i) left_max = std::max(left_max, items[i].p[axis]);
  nd.leaf = false;
  nd.axis = static_cast<std::uint8_t>(axis);
  nd.left_max = left_max;
  nd.right_min = items[mid].p[axis];
  // Preorder layout: the left subtree fills the slots right after this node and the right one
  // follows it. For a root at 0 with 100 points, the left half of 50 takes nodes 1 to 3 and the
  // right child is node 4.
  const std::uint32_t left_node = node + 1;
  const auto right_node = static_cast<std::uint32_t>(node + 1 + node_count(mid - begin));
  nd.right = right_node;
  // Each child gets a tighter bound on the split axis alone. These arrays live on this stack
  // frame, which is enough because parallel_invoke returns only after both children are done.
  T left_hi[D], right_lo[D];
  for (std::size_t a = 0; a < D; ++a) {
    left_hi[a] = hi[a];
    right_lo[a] = lo[a];
  }
  left_hi[axis] = left_max;
  right_lo[axis] = nd.right_min;
  if (parallel && m >= kParallelSubtree) {
    tbb::parallel_invoke([&] { build_node(items, left_node, begin, mid, lo, left_hi, true); },
                         [&] { build_node(items, right_node, mid, end, right_lo, hi, true); });
  } else {
    build_node(items, left_node, begin, mid, lo, left_hi, false);
    build_node(items, right_node, mid, end, right_lo, hi, false);
  }
}

namespace {

// Depth-first walk, near side first; `visit(index, d2)` sees every point of an unpruned leaf in tree
// order, and a region is skipped when `skip(lower)` holds for the lower bound of its points' distances.
template <class T, std::size_t D, class Nodes, class Visit, class Skip>
void walk(const Nodes& nodes, const std::vector<std::uint32_t>& order, const std::vector<T>& sorted,
          std::uint32_t node, const T* q, T* off, Visit& visit, Skip& skip) {
  const auto& nd = nodes[node];
  if (nd.leaf) {
    for (std::uint32_t i = nd.begin; i < nd.end; ++i)
      visit(order[i], dist2<T, D>(q, &sorted[std::size_t{i} * D]));
    return;
  }
  const std::size_t a = nd.axis;
  const T v = q[a];
  // Tells which side of the gap's middle the query lies on, without a division. With left_max 2,
  // right_min 5 and v 3 the sum is 1 - 2 = -1, so the left side is nearer. An exact middle or a
  // NaN sum goes right first.
  const bool left_first = (v - nd.left_max) + (v - nd.right_min) < T(0);
  const std::uint32_t near = left_first ? node + 1 : nd.right;
  const std::uint32_t far = left_first ? nd.right : node + 1;
  walk<T, D>(nodes, order, sorted, near, q, off, visit, skip);
  // Distance along this axis to the far side, 5 - 3 = 2 in that case. The negated test also turns
  // a NaN, as from infinity minus infinity, into 0, which adds nothing to the bound.
  T cut = left_first ? nd.right_min - v : v - nd.left_max;
  if (!(cut > T(0))) cut = T(0);
  // `off` is one array shared by the whole recursion. An entry is raised for the far side, never
  // lowered, and put back afterwards so that the caller's other regions see their own offsets.
  const T saved = off[a];
  if (cut > saved) off[a] = cut;
  // A NaN lower bound skips nothing, so such a region is searched.
  if (!skip(offsets_dist2<T, D>(off))) walk<T, D>(nodes, order, sorted, far, q, off, visit, skip);
  off[a] = saved;
}

}  // namespace

template <class T, std::size_t D>
void PointCloud<T, D>::search_n(const T* q, std::size_t n, T bound, std::vector<Hit>& out) const {
  out.clear();
  if (nodes_.empty() || n == 0 || has_nan<T, D>(q) || std::isnan(bound)) return;
  auto visit = [&](std::uint32_t idx, T d) {
    // With room left the caller's inclusive bound decides; once full, the last hit held is already
    // within it, so beating that hit is enough. Both tests are negated so that a NaN distance is
    // rejected.
    if (out.size() < n) {
      if (!(d <= bound)) return;
    } else if (!(d < out.back().dist2)) {
      return;
    }
    // Inserting after equal distances keeps the first one reached in front. With n = 3 and
    // distances 1, 4, 9 held, a new 4 gets position 2, the 9 is dropped and 1, 4, 4 remain. The
    // position is kept as a number because pop_back and insert can invalidate iterators.
    const auto at =
        std::upper_bound(out.begin(), out.end(), d, [](T x, const Hit& h) { return x < h.dist2; }) -
        out.begin();
    if (out.size() == n) out.pop_back();
    out.insert(out.begin() + at, Hit{idx, d});
  };
  // Once n are held only a strictly nearer point gets in, so a region no nearer than the n-th is skipped
  // too: without that a query among many equal points would visit every one of them.
  auto skip = [&](T lower) { return out.size() < n ? lower > bound : lower >= out.back().dist2; };
  // Zero offsets make the root's lower bound 0, wherever the query lies.
  T off[D] = {};
  walk<T, D>(nodes_, order_, sorted_, 0, q, off, visit, skip);
}

// Appends to `out` without clearing it, so that within_radius can gather all queries in one array.
template <class T, std::size_t D>
void PointCloud<T, D>::search_all(const T* q, T bound, std::vector<std::uint32_t>& out) const {
  if (nodes_.empty() || has_nan<T, D>(q) || std::isnan(bound)) return;
  auto visit = [&](std::uint32_t idx, T d) {
    if (d <= bound) out.push_back(idx);
  };
  // A region exactly at the bound is still searched, because the bound is inclusive.
  auto skip = [&](T lower) { return lower > bound; };
  T off[D] = {};
  walk<T, D>(nodes_, order_, sorted_, 0, q, off, visit, skip);
}

template <class T, std::size_t D>
std::uint32_t PointCloud<T, D>::search_nearest(const T* q) const {
  if (n_ == 0 || has_nan<T, D>(q)) return kNoNeighbor;
  std::uint32_t best = 0;
  T best_d = std::numeric_limits<T>::infinity();
  // Reached when the cloud has points but each has a NaN coordinate: the answer is then index 0,
  // not kNoNeighbor.
  if (nodes_.empty()) return best;
  auto visit = [&](std::uint32_t idx, T d) {
    if (d < best_d) {
      best_d = d;
      best = idx;
    }
  };
  auto skip = [&](T lower) { return lower >= best_d; };  // only a strictly nearer point replaces the best
  T off[D] = {};
  walk<T, D>(nodes_, order_, sorted_, 0, q, off, visit, skip);
  return best;
}

template <class T, std::size_t D>
std::vector<std::uint32_t> PointCloud<T, D>::nearest(std::span<const T> query_points,
                                                     std::size_t n_queries) const {
  ORVANE_CHECK(query_points.size() == D * n_queries, "query_points length must equal D * n_queries");
  std::vector<std::uint32_t> out(n_queries);
  for (std::size_t i = 0; i < n_queries; ++i) out[i] = search_nearest(&query_points[i * D]);
  return out;
}

template <class T, std::size_t D>
std::vector<std::uint32_t> PointCloud<T, D>::nearest_k(std::span<const T> query_points, std::size_t n_queries,
                                                       std::size_t k) const {
  ORVANE_CHECK(query_points.size() == D * n_queries, "query_points length must equal D * n_queries");
  if (k == 0) return {};
  // Prefilled, so a row with fewer than k hits needs no padding. search_n clears `hits` on entry,
  // so the buffer can serve all queries.
  std::vector<std::uint32_t> out(n_queries * k, kNoNeighbor);
  std::vector<Hit> hits;
  const T inf = std::numeric_limits<T>::infinity();
  for (std::size_t i = 0; i < n_queries; ++i) {
    search_n(&query_points[i * D], k, inf, hits);
    for (std::size_t j = 0; j < hits.size(); ++j) out[i * k + j] = hits[j].index;
  }
  return out;
}

template <class T, std::size_t D>
RadiusHits PointCloud<T, D>::within_radius(std::span<const T> query_points, std::size_t n_queries,
                                           T radius) const {
  ORVANE_CHECK(query_points.size() == D * n_queries, "query_points length must equal D * n_queries");
  RadiusHits r;
  r.offsets.reserve(n_queries + 1);
  // The leading 0 gives n_queries + 1 offsets; a query without hits repeats the previous one.
  r.offsets.push_back(0);
  // Squaring makes a negative radius act like its absolute value. A NaN radius stays NaN, and the
  // search then returns no hits.
  const T r2 = radius * radius;
  for (std::size_t i = 0; i < n_queries; ++i) {
    search_all(&query_points[i * D], r2, r.indices);
    check_hit_count(r.indices.size());
    r.offsets.push_back(static_cast<std::uint32_t>(r.indices.size()));
  }
  return r;
}

template <class T, std::size_t D>
std::vector<std::uint32_t> PointCloud<T, D>::nearest_k_within_radius(std::span<const T> query_points,
                                                                     std::size_t n_queries, std::size_t k,
                                                                     T radius) const {
  ORVANE_CHECK(query_points.size() == D * n_queries, "query_points length must equal D * n_queries");
  if (k == 0) return {};
  const T r2 = radius * radius;
  std::vector<std::uint32_t> out(n_queries * k, kNoNeighbor);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_queries),
                    [&](const tbb::blocked_range<std::size_t>& rg) {
                      // Each task has its own hit buffer, and a query writes only its own k slots
                      // of `out`, so the rows need no locking.
                      std::vector<Hit> hits;
                      for (std::size_t i = rg.begin(); i != rg.end(); ++i) {
                        search_n(&query_points[i * D], k, r2, hits);
                        for (std::size_t j = 0; j < hits.size(); ++j) out[i * k + j] = hits[j].index;
                      }
                    });
  return out;
}

template <class T, std::size_t D>
std::vector<std::uint32_t> PointCloud<T, D>::self_nearest_k(std::size_t k) const {
  // One extra hit is asked for because the point normally finds itself. The largest k wraps to 0
  // here, which the check rejects.
  const std::size_t m = k + 1;
  ORVANE_CHECK(m != 0, "k + 1 is non-zero");
  if (k == 0) return {};
  std::vector<std::uint32_t> out;
  out.reserve(n_ * k);
  std::vector<Hit> hits;
  const T inf = std::numeric_limits<T>::infinity();
  for (std::size_t i = 0; i < n_; ++i) {
    search_n(&positions_[i * D], m, inf, hits);
    std::size_t row = 0;
    for (const Hit& h : hits) {
      // Among many duplicates the point itself may be missing from the hits. With 40 copies of one
      // point and k = 2, all three hits can be other copies, and the third is dropped here.
      if (row == k) break;
      if (h.index == i) continue;
      out.push_back(h.index);
      ++row;
    }
    // A NaN point has no hits, so its whole row is filled here and later rows stay at i * k.
    for (; row < k; ++row) out.push_back(kNoNeighbor);
  }
  return out;
}

template <class T, std::size_t D>
std::vector<T> PointCloud<T, D>::nearest_neighbor_distances() const {
  const T inf = std::numeric_limits<T>::infinity();
  if (n_ == 0) return {};
  if (n_ == 1) return {inf};
  std::vector<T> out(n_, inf);
  std::vector<Hit> hits;
  for (std::size_t i = 0; i < n_; ++i) {
    // Two hits are enough, as at most one of them is the point itself. A point with no other hit
    // keeps the prefilled infinity.
    search_n(&positions_[i * D], 2, inf, hits);
    for (const Hit& h : hits) {
      if (h.index != i) {
        out[i] = std::sqrt(h.dist2);
        break;
      }
    }
  }
  return out;
}

// The member templates are defined in this source file, so another coordinate type or dimension
// needs an instantiation here and its extern declaration in the header.
template class PointCloud<float, 2>;
template class PointCloud<double, 2>;
template class PointCloud<float, 3>;
template class PointCloud<double, 3>;

}  // namespace orvane_core::spatial
