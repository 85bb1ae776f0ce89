#pragma once

// Small deterministic forests and SIFT provenance for tests and sample tools: seeded random
// descriptors and proper randomised KD-trees over them (median splits, leaves of a few features).

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "orvane_archive_io/digest.hpp"
#include "orvane_kdf_format/kdf_input.hpp"

namespace orvane_kdf_format::sample {

class SplitMix64 {
public:
  explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : next() % n; }

private:
  std::uint64_t state_;
};

// The descriptor scalar of feature f, dimension j: what the sample vectors hold, so that a reader
// can check a corpus without the writer's input.
inline std::uint8_t sample_scalar(std::uint64_t seed, std::uint64_t f, std::uint64_t j) {
  SplitMix64 g(seed ^ (f * 0x100000001B3ULL) ^ (j << 40));
  return static_cast<std::uint8_t>(g.next() & 0xFF);
}

// One KD-tree over `vectors` (n × d): split dimensions drawn from `rng`, median split values, so
// that every feature satisfies every split above its leaf.
inline KdfTree build_tree(const std::vector<std::uint8_t>& vectors, std::uint64_t n, std::uint64_t d,
                          SplitMix64& rng, std::uint32_t leaf_size = 8) {
  KdfTree tree;
  if (n == 0) return tree;
  tree.feature_ids.resize(n);
  std::iota(tree.feature_ids.begin(), tree.feature_ids.end(), 0u);
  struct Work {
    std::uint32_t node;
    std::uint32_t start;
    std::uint32_t count;
  };
  tree.nodes.push_back(KdfNode::leaf(0, static_cast<std::uint32_t>(n)));
  std::vector<Work> stack{{0, 0, static_cast<std::uint32_t>(n)}};
  while (!stack.empty()) {
    const Work w = stack.back();
    stack.pop_back();
    if (w.count <= leaf_size) {
      tree.nodes[w.node] = KdfNode::leaf(w.start, w.count);
      continue;
    }
    const auto dim = static_cast<std::uint16_t>(rng.below(d));
    auto begin = tree.feature_ids.begin() + w.start;
    std::stable_sort(begin, begin + w.count, [&](std::uint32_t a, std::uint32_t b) {
      return vectors[a * d + dim] < vectors[b * d + dim];
    });
    const std::uint32_t half = w.count / 2;
    const std::uint8_t value = vectors[std::size_t{tree.feature_ids[w.start + half - 1]} * d + dim];
    const auto left = static_cast<std::uint32_t>(tree.nodes.size());
    tree.nodes.push_back(KdfNode::leaf(0, 1));
    const auto right = static_cast<std::uint32_t>(tree.nodes.size());
    tree.nodes.push_back(KdfNode::leaf(0, 1));
    tree.nodes[w.node] = KdfNode::internal(dim, value, left, right);
    stack.push_back({right, w.start + half, w.count - half});
    stack.push_back({left, w.start, half});
  }
  return tree;
}

inline KdfForestData sample_forest(std::uint64_t n, std::uint64_t d, std::size_t trees, std::uint64_t seed,
                                   std::uint32_t leaf_size = 8) {
  KdfForestData forest;
  forest.feature_count = n;
  forest.dimension = d;
  forest.vectors.resize(n * d);
  for (std::uint64_t f = 0; f < n; ++f) {
    for (std::uint64_t j = 0; j < d; ++j) forest.vectors[f * d + j] = sample_scalar(seed, f, j);
  }
  SplitMix64 rng(seed);
  for (std::size_t t = 0; t < trees; ++t) forest.trees.push_back(build_tree(forest.vectors, n, d, rng, leaf_size));
  return forest;
}

// Provenance for a 128-D forest: feature f comes from image f % images, row f / images.
inline KdfSiftSources sample_sources(std::uint64_t n, std::uint32_t images) {
  KdfSiftSources s;
  s.workspace.absolute_path = "/nonexistent/workspace";
  s.workspace.relative_path = "ws";
  s.workspace.contents.feature_tool = "sample";
  s.workspace.contents.feature_type = "sift";
  s.workspace.contents.feature_options = orvane_archive_io::JsonValue::object();
  s.workspace.contents.feature_prefix_dir = "features";
  for (std::uint32_t i = 0; i < images; ++i) {
    s.image_names.push_back("cam" + std::to_string(i % 2) + "/img_" + std::to_string(i) + ".jpg");
    s.feature_tool_hashes.push_back(orvane_archive_io::digest_to_bytes(orvane_archive_io::make_digest(i + 1, 0x1111)));
    s.sift_content_hashes.push_back(orvane_archive_io::digest_to_bytes(orvane_archive_io::make_digest(0x2222, i + 7)));
  }
  for (std::uint64_t f = 0; f < n; ++f) {
    s.origins.push_back(FeatureOrigin{static_cast<std::uint32_t>(f % images), static_cast<std::uint32_t>(f / images)});
    const float x = static_cast<float>(f);
    s.geometry.push_back(KeypointGeometry{x * 1.5f, x + 0.25f, 1.0f, 0.5f * x, -0.5f, 2.0f});
  }
  return s;
}

}  // namespace orvane_kdf_format::sample
