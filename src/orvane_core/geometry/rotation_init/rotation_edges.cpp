/*
 * Turns clustered observations into pairwise image rotations and then into one rotation per image.
 * build_pair_tables collects per-image cluster lists and per-pair statistics, candidate_lists
 * ranks partners from them, and build_edges fits a homography to each chosen pair and extracts its
 * rotation. rotation_graph takes the resulting edges, keeps the largest connected component,
 * spreads rotations from a root and refines them by averaging. An edge rotation E maps frame i to
 * frame j, so R_j = E·R_i, and both the spreading and the averaging rely on that direction.
 */
#include "orvane_core/geometry/rotation_init/rotation_edges.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <unordered_set>

#include "orvane_core/geometry/focal_vote/pair_votes.hpp"
#include "orvane_core/geometry/homography_estimation/homography_estimation.hpp"
#include "orvane_core_base/geometry/primitives/rotation.hpp"

namespace orvane_core::geometry::rotation_init {

using orvane_core_base::geometry::mul;
using orvane_core_base::geometry::transpose;

namespace {

constexpr double kMinSharedClusters = 25.0;
// A fraction of the image diagonal: with a diagonal of 2000 px, a pair needs a mean displacement
// of at least 100 px.
constexpr double kMinDisplacementShare = 0.05;
constexpr std::size_t kLooksPerImage = 3;
constexpr double kMaxOrthoCost = 0.12;
constexpr std::size_t kMaxSweeps = 20;
// 0.1 degree in radians.
constexpr double kSweepStopRad = 0.0017453292519943296;

// Callers pass the smaller index first, so a pair has one key whichever side it is reached from.
// Images 2 and 5 give 0x0000000200000005, and candidate_lists splits the halves apart again.
std::uint64_t pair_key(std::uint32_t a, std::uint32_t b) { return (std::uint64_t{a} << 32) | b; }

// S·R·S with S = diag(1, −1, −1): pixel axes (y down, +Z forward) to the canonical frame.
Mat3 flip_axes(Mat3 r) {
  // Entry (r, c) is scaled by S[r]·S[c], so the sign changes only where exactly one index is 0; at
  // (1, 2) and (2, 1) the two minus signs cancel.
  r[0][1] = -r[0][1];
  r[0][2] = -r[0][2];
  r[1][0] = -r[1][0];
  r[2][0] = -r[2][0];
  return r;
}

Mat3 add(const Mat3& a, const Mat3& b) {
  Mat3 r;
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) r[i][j] = a[i][j] + b[i][j];
  return r;
}

}  // namespace

// Expects observations of one cluster to be contiguous, since a run ends where the index changes;
// a cluster split in two would lose the pairs between its parts. Clusters must also ascend,
// because build_edges merges the image lists by cluster index. Image indexes must be below
// n_images.
PairTables build_pair_tables(std::span<const std::uint32_t> cluster_indexes,
                             std::span<const std::uint32_t> image_indexes,
                             std::span<const Pixel> positions_xy, std::size_t n_images) {
  PairTables t;
  t.image_lists.resize(n_images);
  struct Seen {
    std::uint32_t image;
    std::size_t obs;
  };
  std::vector<Seen> run;
  const std::size_t n = cluster_indexes.size();
  for (std::size_t s = 0; s < n;) {
    const std::uint32_t c = cluster_indexes[s];
    std::size_t e = s;
    while (e < n && cluster_indexes[e] == c) ++e;
    run.clear();
    for (std::size_t o = s; o < e; ++o) run.push_back({image_indexes[o], o});
    // Stable by image: within one image the last observation in input order wins.
    std::stable_sort(run.begin(), run.end(), [](const Seen& a, const Seen& b) { return a.image < b.image; });
    // Compacts in place, keeping the last entry of each image: images 1, 1, 4 keep the second and
    // third entries. An image therefore never pairs with itself, and a cluster appears once in its
    // list.
    std::size_t kept = 0;
    for (std::size_t k = 0; k < run.size(); ++k) {
      if (k + 1 < run.size() && run[k + 1].image == run[k].image) continue;
      run[kept++] = run[k];
    }
    run.resize(kept);
    for (const Seen& v : run) t.image_lists[v.image].push_back({c, positions_xy[v.obs]});
    for (std::size_t p = 0; p < run.size(); ++p) {
      const Pixel& pa = positions_xy[run[p].obs];
      for (std::size_t q = p + 1; q < run.size(); ++q) {
        const Pixel& pb = positions_xy[run[q].obs];
        // The run is sorted by image without duplicates, so the key has its smaller index first.
        PairAccum& acc = t.pairs[pair_key(run[p].image, run[q].image)];
        acc.count += 1.0;
        acc.displacement += std::hypot(pa[0] - pb[0], pa[1] - pb[1]);
      }
    }
    s = e;
  }
  return t;
}

std::vector<std::vector<std::pair<double, std::uint32_t>>> candidate_lists(const PairTables& tables,
                                                                           double diagonal) {
  std::vector<std::vector<std::pair<double, std::uint32_t>>> lists(tables.image_lists.size());
  for (const auto& [key, acc] : tables.pairs) {
    // Compared as a count, not converted: a huge accumulator saturates rather than wraps.
    if (!(acc.count >= kMinSharedClusters)) continue;
    const double mean = acc.displacement / acc.count;
    // The negated form also drops a NaN mean.
    if (!(mean >= kMinDisplacementShare * diagonal)) continue;
    const auto a = static_cast<std::uint32_t>(key >> 32);
    const auto b = static_cast<std::uint32_t>(key & 0xFFFFFFFFu);
    // Entered on both sides, so either image can propose the pair.
    lists[a].emplace_back(mean, b);
    lists[b].emplace_back(mean, a);
  }
  // The table's iteration order must not matter.
  for (auto& l : lists)
    std::sort(l.begin(), l.end(), [](const auto& x, const auto& y) {
      // Largest mean displacement first, since build_edges looks at just the first few; ties go to
      // the lower image index.
      if (x.first != y.first) return x.first > y.first;
      return x.second < y.second;
    });
  return lists;
}

std::vector<RotationEdge> build_edges(const PairTables& tables, const SharedView& view, std::uint64_t seed) {
  namespace he = homography_estimation;
  const auto candidates = candidate_lists(tables, view.diagonal);
  std::unordered_set<std::uint64_t> tried;
  std::vector<RotationEdge> edges;
  he::RansacOptions opts;
  opts.max_error_px = 3.0;
  opts.confidence = 0.999;
  opts.max_iterations = 10000;
  opts.min_inliers = 12;
  opts.seed = seed;
  opts.local_optimization = true;
  std::vector<he::Point2> p1, p2;
  for (std::size_t img = 0; img < candidates.size(); ++img) {
    const auto& cand = candidates[img];
    for (std::size_t look = 0; look < std::min(kLooksPerImage, cand.size()); ++look) {
      const auto self = static_cast<std::uint32_t>(img);
      const std::uint32_t i = std::min(self, cand[look].second);
      const std::uint32_t j = std::max(self, cand[look].second);
      // Both images may list the pair. It is marked before fitting, so a failed pair is not fitted
      // again, and a repeat still uses up one of this image's looks.
      if (!tried.insert(pair_key(i, j)).second) continue;
      RotationEdge edge;
      edge.image_i = i;
      edge.image_j = j;
      const auto& li = tables.image_lists[i];
      const auto& lj = tables.image_lists[j];
      // Merge of two lists in ascending cluster order: the side with the smaller index advances,
      // and a match advances both. Clusters 1, 3, 7 against 3, 5, 7 yield 3 and 7.
      for (std::size_t a = 0, b = 0; a < li.size() && b < lj.size();) {
        if (li[a].cluster < lj[b].cluster) {
          ++a;
        } else if (lj[b].cluster < li[a].cluster) {
          ++b;
        } else {
          edge.clusters.push_back(li[a].cluster);
          edge.points_i.push_back(li[a].pixel);
          edge.points_j.push_back(lj[b].pixel);
          ++a;
          ++b;
        }
      }
      p1.clear();
      p2.clear();
      for (std::size_t k = 0; k < edge.clusters.size(); ++k) {
        // Moving the origin to (cx, cy) removes the offset from K, which is what lets it be
        // diagonal below.
        p1.push_back({edge.points_i[k][0] - view.cx, edge.points_i[k][1] - view.cy});
        p2.push_back({edge.points_j[k][0] - view.cx, edge.points_j[k][1] - view.cy});
      }
      auto h = he::estimate_homography(p1, p2, opts);
      if (!h) continue;
      if (!(focal_vote::ortho_cost(h->h_matrix, view.f0) < kMaxOrthoCost)) continue;
      // K⁻¹·H·K with K = diag(f0, f0, 1).
      Mat3 m = h->h_matrix;
      // In the upper-left 2×2 block and the corner the factors of K cancel, so just the last
      // column and last row change.
      m[0][2] /= view.f0;
      m[1][2] /= view.f0;
      m[2][0] *= view.f0;
      m[2][1] *= view.f0;
      // The scaled matrix is only approximately a rotation and carries an arbitrary scale, so it
      // is projected onto one; a pair without a usable projection gives no edge.
      const auto r = orvane_core_base::geometry::polar_rotation(m);
      if (!r) continue;
      edge.rotation = flip_axes(*r);
      edge.inliers = std::move(h->inliers);
      edges.push_back(std::move(edge));
    }
  }
  return edges;
}

std::vector<std::vector<std::pair<std::uint32_t, std::size_t>>> edge_adjacency(
    std::span<const RotationEdge> edges, std::size_t n_images) {
  std::vector<std::vector<std::pair<std::uint32_t, std::size_t>>> adj(n_images);
  for (std::size_t k = 0; k < edges.size(); ++k) {
    adj[edges[k].image_i].emplace_back(edges[k].image_j, k);
    adj[edges[k].image_j].emplace_back(edges[k].image_i, k);
  }
  // Ordered by neighbour and then edge index, which fixes the visiting order of the graph walks.
  for (auto& l : adj) std::sort(l.begin(), l.end());
  return adj;
}

// Replaces each image's rotation with the projected sum of what its neighbours predict, and
// returns the number of sweeps run. Every image in the component and its neighbours must already
// hold a rotation, as they are dereferenced unchecked. Updates happen in place, so later images in
// a sweep see the new values. The root is not held fixed, so it need not stay at identity.
std::size_t chordal_mean_sweeps(std::span<const RotationEdge> edges,
                                std::span<const std::vector<std::pair<std::uint32_t, std::size_t>>> adjacency,
                                std::span<const std::uint32_t> component,
                                std::span<std::optional<Mat3>> rotations) {
  std::size_t sweeps = 0;
  while (sweeps < kMaxSweeps) {
    ++sweeps;
    double largest = 0.0;
    for (const std::uint32_t v : component) {
      Mat3 m{};
      for (const auto& [n, k] : adjacency[v]) {
        const RotationEdge& e = edges[k];
        // As image j the prediction is E·R_i; as image i it is the inverse, Eᵀ·R_j.
        if (e.image_j == v)
          m = add(m, mul(e.rotation, *rotations[e.image_i]));
        else
          m = add(m, mul(transpose(e.rotation), *rotations[e.image_j]));
      }
      const auto r = orvane_core_base::geometry::polar_rotation(m);
      // A sum with no usable projection leaves the old rotation in place.
      if (!r) continue;
      const Mat3& old = *rotations[v];
      // The elementwise product sums to the trace of oldᵀ·r, which is 1 + 2·cos θ: 3 means no
      // change and −1 a half turn. The clamp matters because rounding can push s just above 3,
      // where acos would return NaN.
      double s = 0.0;
      for (std::size_t a = 0; a < 3; ++a)
        for (std::size_t b = 0; b < 3; ++b) s += old[a][b] * (*r)[a][b];
      const double theta = std::acos(std::min(1.0, std::max(-1.0, (s - 1.0) * 0.5)));
      if (theta > largest) largest = theta;
      rotations[v] = *r;
    }
    if (largest < kSweepStopRad) break;
  }
  return sweeps;
}

std::optional<RotationGraph> rotation_graph(std::span<const RotationEdge> edges, std::size_t n_images,
                                            std::size_t min_images) {
  if (edges.empty()) return std::nullopt;
  const auto adj = edge_adjacency(edges, n_images);
  std::vector<std::uint8_t> visited(n_images, 0);
  std::vector<std::uint32_t> best, current;
  std::deque<std::uint32_t> queue;
  for (std::size_t s = 0; s < n_images; ++s) {
    // Images without edges can't join a component and are passed over.
    if (visited[s] || adj[s].empty()) continue;
    current.clear();
    visited[s] = 1;
    queue.push_back(static_cast<std::uint32_t>(s));
    while (!queue.empty()) {
      const std::uint32_t c = queue.front();
      queue.pop_front();
      current.push_back(c);
      for (const auto& [n, k] : adj[c])
        if (!visited[n]) {
          visited[n] = 1;
          queue.push_back(n);
        }
    }
    // Strictly greater, so among equal sizes the component holding the lowest image index wins.
    if (current.size() > best.size()) best = current;
  }
  std::sort(best.begin(), best.end());
  if (best.size() < std::max<std::size_t>(min_images, 2)) return std::nullopt;

  RotationGraph g;
  g.component = std::move(best);
  g.rotations.assign(n_images, std::nullopt);
  // The root is the image with the most edges, which tends to shorten the chains along which
  // errors add up; ties go to the lowest index because the component is sorted.
  std::uint32_t root = g.component.front();
  for (const std::uint32_t v : g.component)
    if (adj[v].size() > adj[root].size()) root = v;
  g.rotations[root] = orvane_core_base::geometry::mat3_identity();
  queue.push_back(root);
  while (!queue.empty()) {
    const std::uint32_t c = queue.front();
    queue.pop_front();
    for (const auto& [n, k] : adj[c]) {
      if (g.rotations[n]) continue;
      const RotationEdge& e = edges[k];
      // Walks each edge outward from c: forward when c is image i, transposed when it is image j.
      // Images outside the component keep no rotation.
      g.rotations[n] =
          e.image_i == c ? mul(e.rotation, *g.rotations[c]) : mul(transpose(e.rotation), *g.rotations[c]);
      queue.push_back(n);
    }
  }
  g.sweeps = chordal_mean_sweeps(edges, adj, g.component, g.rotations);
  return g;
}

}  // namespace orvane_core::geometry::rotation_init
