/*
 * Groups keypoint candidates into tracks in four stages: neighbours by direction, directed
 * descriptor matches, mutual pairs joined into components, and one member per image. The matching
 * stage runs in parallel, with blocks writing to separate buffers that are then concatenated in
 * query order. The later stages are serial and rely on that order and on sorted match lists.
 * Descriptor distances stay squared integers throughout, so the threshold and the ratio are
 * squared as well.
 */
#include "orvane_core/analysis/infinity/infinity_tracks.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>
#include <optional>

#include "orvane_core/features/kdforest/distance_kernels.hpp"
#include "orvane_core/spatial/point_cloud.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::analysis::infinity {

namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
// Queries per block of the directed-match pass: fixed, so that the blocks never depend on the pool.
constexpr std::size_t kBlock = 1024;

std::uint64_t squared_threshold(double desc_thresh) {
  const double t = desc_thresh * desc_thresh;
  if (std::isnan(t)) return 0;
  if (!(t < 9223372036854775807.0)) return std::numeric_limits<std::int64_t>::max();
  if (t <= 0.0) return 0;
  return static_cast<std::uint64_t>(t);
}

// Disjoint sets over candidate indices. A parent is at most its child's index, so the root of a
// set is its smallest member, whatever the order of the joins.
class UnionFind {
 public:
  explicit UnionFind(std::size_t n) : parent_(n) { std::iota(parent_.begin(), parent_.end(), 0u); }
  std::uint32_t find(std::uint32_t x) {
    while (parent_[x] != x) {
      // Points x at its grandparent while walking up, which shortens the path for later finds.
      parent_[x] = parent_[parent_[x]];
      x = parent_[x];
    }
    return x;
  }
  void join(std::uint32_t a, std::uint32_t b) {
    a = find(a);
    b = find(b);
    if (a == b) return;
    // The smaller root wins: after join(2, 5), join(5, 1) finds roots 2 and 1 and hangs 2 under 1.
    if (b < a) std::swap(a, b);
    parent_[b] = a;
  }

 private:
  std::vector<std::uint32_t> parent_;
};

// The best neighbour of one query in one image, with the runner-up's distance.
struct ImageBest {
  std::uint32_t image;
  std::uint32_t best;
  std::uint64_t best_d;
  std::uint64_t second_d;  // max when there is no second
};

}  // namespace

std::vector<InfinityTrack> find_infinity_tracks(std::span<const Vec3> dirs, std::span<const Descriptor> descriptors,
                                                std::span<const std::uint32_t> image_index,
                                                std::span<const std::uint32_t> feature_index,
                                                const DiscoveryParams& params) {
  ORVANE_CHECK(descriptors.size() == dirs.size(), "descriptors length must equal dirs");
  ORVANE_CHECK(image_index.size() == dirs.size(), "image_index length must equal dirs");
  ORVANE_CHECK(feature_index.size() == dirs.size(), "feature_index length must equal dirs");
  const std::size_t n = dirs.size();
  // Must precede the flat view below, which dereferences the first element of dirs.
  if (n == 0) return {};

  // Reads the directions as 3n consecutive doubles without copying, which relies on Vec3 being
  // three packed doubles.
  const std::span<const double> flat(dirs.data()->data(), 3 * n);
  const spatial::PointCloud<double, 3> cloud(flat, n);
  // Unit vectors at angle t lie sqrt(2(1 - cos t)) apart, so the angular limit becomes a Euclidean
  // radius: 60 degrees gives 1. This holds for directions of unit length.
  const double chord = std::sqrt(2.0 * (1.0 - std::cos(params.eps_deg * std::numbers::pi / 180.0)));
  const spatial::RadiusHits hits = cloud.within_radius(flat, n, chord);

  const std::uint64_t thresh2 = squared_threshold(params.desc_thresh);
  const double ratio2 = params.ratio * params.ratio;
  const auto distance = features::kdforest::chosen_distance_kernel();
  const auto dist = [&](std::uint32_t a, std::uint32_t b) {
    return distance(descriptors[a].data(), descriptors[b].data(), 128);
  };

  // Directed matches (q, b), per query in increasing b, block by block.
  const std::size_t blocks = (n + kBlock - 1) / kBlock;
  // One slot per block, written by the task that runs the block, so no lock is needed.
  std::vector<std::vector<std::uint32_t>> block_counts(blocks), block_targets(blocks);
  tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t blk) {
    std::vector<std::uint32_t> neighbours;
    std::vector<ImageBest> per_image;
    auto& counts = block_counts[blk];
    auto& targets = block_targets[blk];
    const std::size_t q_end = std::min(n, (blk + 1) * kBlock);
    for (std::size_t q = blk * kBlock; q < q_end; ++q) {
      const std::uint32_t qi = image_index[q];
      neighbours.assign(hits.indices.begin() + hits.offsets[q], hits.indices.begin() + hits.offsets[q + 1]);
      // The tree returns hits unordered; candidate order settles ties.
      std::sort(neighbours.begin(), neighbours.end());
      per_image.clear();
      for (const std::uint32_t b : neighbours) {
        // The cloud is queried with its own points, so a query also finds itself.
        if (b == q || image_index[b] == qi) continue;
        const std::uint64_t d = dist(static_cast<std::uint32_t>(q), b);
        auto it = std::find_if(per_image.begin(), per_image.end(),
                               [&](const ImageBest& e) { return e.image == image_index[b]; });
        if (it == per_image.end()) {
          per_image.push_back({image_index[b], b, d, std::numeric_limits<std::uint64_t>::max()});
        } else if (d < it->best_d) {
          it->second_d = std::min(it->second_d, it->best_d);
          it->best = b;
          it->best_d = d;
        } else {
          it->second_d = std::min(it->second_d, d);
        }
      }
      const std::size_t before = targets.size();
      for (const ImageBest& e : per_image) {
        if (!(e.best_d < thresh2)) continue;
        const bool has_second = e.second_d != std::numeric_limits<std::uint64_t>::max();
        // With ratio 0.8 the factor is 0.64: a second of 100 lets a best of 60 pass and stops one
        // of 70. Two zero distances fail, since 0 > 0 is false. A lone neighbour in an image skips
        // this test.
        if (has_second && !(static_cast<double>(e.second_d) * ratio2 > static_cast<double>(e.best_d))) continue;
        targets.push_back(e.best);
      }
      // per_image follows the order in which images were met, not the order of the best indices,
      // and matched_to needs a sorted run for its binary search.
      std::sort(targets.begin() + static_cast<std::ptrdiff_t>(before), targets.end());
      counts.push_back(static_cast<std::uint32_t>(targets.size() - before));
    }
  });
  std::vector<std::size_t> match_offsets(n + 1, 0);
  std::vector<std::uint32_t> matches;
  {
    std::size_t q = 0, total = 0;
    for (std::size_t blk = 0; blk < blocks; ++blk) total += block_targets[blk].size();
    matches.reserve(total);
    for (std::size_t blk = 0; blk < blocks; ++blk) {
      for (const std::uint32_t c : block_counts[blk]) {
        // Blocks are visited in order, so q runs over the candidates in sequence and the targets
        // of q land in matches[match_offsets[q], match_offsets[q + 1]).
        match_offsets[q + 1] = match_offsets[q] + c;
        ++q;
      }
      matches.insert(matches.end(), block_targets[blk].begin(), block_targets[blk].end());
      // Swapping with an empty vector releases the block's memory at once, which clear() would not
      // do.
      std::vector<std::uint32_t>().swap(block_targets[blk]);
    }
  }
  const auto matched_to = [&](std::uint32_t a, std::uint32_t b) {
    const auto first = matches.begin() + static_cast<std::ptrdiff_t>(match_offsets[a]);
    const auto last = matches.begin() + static_cast<std::ptrdiff_t>(match_offsets[a + 1]);
    return std::binary_search(first, last, b);
  };

  // Mutual pairs, joined into components; each candidate keeps its mutual neighbours.
  UnionFind uf(n);
  std::vector<std::vector<std::uint32_t>> mutual(n);
  std::vector<bool> matched(n, false);
  for (std::uint32_t a = 0; a < n; ++a)
    for (std::size_t k = match_offsets[a]; k < match_offsets[a + 1]; ++k) {
      const std::uint32_t b = matches[k];
      // A mutual pair stands in both lists, so taking it from its smaller end handles it once.
      if (b <= a || !matched_to(b, a)) continue;
      uf.join(a, b);
      matched[a] = matched[b] = true;
      mutual[a].push_back(b);
      mutual[b].push_back(a);
    }

  std::vector<std::uint32_t> component_of_root(n, kNone);
  std::vector<std::vector<std::uint32_t>> components;
  for (std::uint32_t a = 0; a < n; ++a) {
    // Candidates without a mutual match would otherwise become components of one.
    if (!matched[a]) continue;
    const std::uint32_t root = uf.find(a);
    if (component_of_root[root] == kNone) {
      component_of_root[root] = static_cast<std::uint32_t>(components.size());
      components.emplace_back();
    }
    // Candidates are visited in increasing index, so members are ascending; the tie rule below
    // depends on it.
    components[component_of_root[root]].push_back(a);
  }

  std::vector<InfinityTrack> tracks;
  for (const auto& members : components) {
    // Per image: (member, score), the lowest score kept, the earlier member on a tie.
    std::vector<std::pair<std::uint32_t, std::uint64_t>> kept;
    std::vector<std::uint32_t> kept_images;
    for (const std::uint32_t m : members) {
      std::uint64_t score = 0;
      // A sum over mutual neighbours, not a mean, so a member with more neighbours tends to score
      // higher.
      for (const std::uint32_t nb : mutual[m]) score += dist(m, nb);
      const auto it = std::find(kept_images.begin(), kept_images.end(), image_index[m]);
      if (it == kept_images.end()) {
        kept_images.push_back(image_index[m]);
        kept.emplace_back(m, score);
      } else if (auto& slot = kept[static_cast<std::size_t>(it - kept_images.begin())]; score < slot.second) {
        slot = {m, score};
      }
    }
    // Counts images, not members: four members spread over two images count as 2.
    if (kept.size() < params.min_views) continue;
    InfinityTrack t;
    t.observations.reserve(kept.size());
    for (const auto& [m, score] : kept) t.observations.emplace_back(image_index[m], feature_index[m]);
    std::sort(t.observations.begin(), t.observations.end());
    tracks.push_back(std::move(t));
  }
  // Components were numbered by their smallest candidate, which need not agree with the order of
  // their observations.
  std::sort(tracks.begin(), tracks.end());
  return tracks;
}

}  // namespace orvane_core::analysis::infinity
