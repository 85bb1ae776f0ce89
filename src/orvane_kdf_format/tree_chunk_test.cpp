/*
 * Checks how trees are cut into chunks, the exact byte positions of a serialised chunk, and the
 * trip through compression and back. Most expectations rest on a tree of three nodes and seven
 * features whose sizes can be worked out by hand. Larger generated trees cover the node limit of
 * top chunks, very deep trees and the conservation of nodes.
 */
#include "orvane_kdf_format/tree_chunk.hpp"

#include <cstring>

#include <gtest/gtest.h>

#include "orvane_kdf_format/sample_forest.hpp"

namespace orvane_kdf_format {
namespace {

std::uint32_t u32_at(const Bytes& b, std::size_t at) {
  std::uint32_t v;
  // Copies instead of casting, since the feature IDs start at 41n, which is 123 here and not a
  // multiple of 4.
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// Internal root over leaves of 2 and 5 features.
KdfTree three_node_tree() {
  KdfTree t;
  t.nodes = {KdfNode::internal(3, 77, 1, 2), KdfNode::leaf(0, 2), KdfNode::leaf(2, 5)};
  t.feature_ids = {6, 5, 4, 3, 2, 1, 0};
  return t;
}

TEST(KdfTreePacking, ThreeNodeChunkLayout) {
  // The target is far above the tree's weight, so the root and both leaves share one chunk.
  auto chunks = pack_tree(three_node_tree(), 1 << 20);
  ASSERT_TRUE(chunks);
  ASSERT_EQ(chunks->size(), 1u);
  const Bytes b = chunk_bytes((*chunks)[0]);
  // 41 * 3 nodes + 4 * 7 feature IDs = 123 + 28.
  ASSERT_EQ(b.size(), 151u);
  const std::uint32_t n = 3;
  // Column 0 is the kind: 0 for the internal root, 1 for each leaf.
  EXPECT_EQ(u32_at(b, 0), 0u);
  EXPECT_EQ(u32_at(b, 4), 1u);
  EXPECT_EQ(u32_at(b, 8), 1u);
  EXPECT_EQ(u32_at(b, 4 * n), 0u);  // logical IDs 0, 1, 2
  EXPECT_EQ(u32_at(b, 4 * n + 8), 2u);
  EXPECT_EQ(u32_at(b, 8 * n), 3u);                              // split dim of the root
  EXPECT_EQ(u32_at(b, 16 * n), 1u);                             // left node
  EXPECT_EQ(u32_at(b, 28 * n), 2u);                             // right node
  EXPECT_EQ(u32_at(b, 32 * n), 2u);                             // right logical ID
  EXPECT_EQ(u32_at(b, 36 * n + 4), 0u);                         // leaf starts 0, 0, 2
  EXPECT_EQ(u32_at(b, 36 * n + 8), 2u);
  EXPECT_EQ(b[120], 77);                                        // split values at 40n
  // Leaves have no split value, so their byte keeps the zero fill.
  EXPECT_EQ(b[121], 0);
  EXPECT_EQ(u32_at(b, 123), 6u);                                // feature IDs at 41n
  // The seventh and last ID, six entries of 4 bytes after the first.
  EXPECT_EQ(u32_at(b, 123 + 24), 0u);
}

TEST(KdfTreePacking, CutsByWeightAndOrdersSubtreeChunksByRootId) {
  const KdfTree t = three_node_tree();
  std::vector<std::uint64_t> table(3, 0);
  // The root's 41 plus its leaves' 49 and 61, which the same call leaves in the table.
  EXPECT_EQ(*subtree_weight(t, 0, table), 151u);
  EXPECT_EQ(table[1], 49u);
  EXPECT_EQ(table[2], 61u);
  struct Case {
    std::uint64_t target;
    std::vector<std::vector<std::uint32_t>> ids;
  };
  // At the exact weight the tree stays whole; below it the root gets a top chunk.
  for (const Case& c : {Case{151, {{0, 1, 2}}}, Case{150, {{0}, {1}, {2}}}, Case{1, {{0}, {1}, {2}}}}) {
    auto chunks = pack_tree(t, c.target);
    ASSERT_TRUE(chunks);
    ASSERT_EQ(chunks->size(), c.ids.size()) << c.target;
    for (std::size_t i = 0; i < c.ids.size(); ++i) EXPECT_EQ((*chunks)[i].logical_ids, c.ids[i]);
  }
  auto split = *pack_tree(t, 100);
  // With the root alone in chunk 0, each leaf is the first node of its own chunk.
  EXPECT_EQ(split[0].nodes[0].left.address, (NodeAddress{1, 0}));
  EXPECT_EQ(split[0].nodes[0].right.address, (NodeAddress{2, 0}));
  EXPECT_TRUE(split[0].feature_ids.empty());
  EXPECT_EQ(split[2].feature_ids, (std::vector<std::uint32_t>{4, 3, 2, 1, 0}));
  // The leaf started at 2 in the tree; its start is relative to the chunk now.
  EXPECT_EQ(split[2].nodes[0].start, 0u);

  // Subtree roots met in breadth-first order 4 then 3 are stored 3 first.
  KdfTree u;
  // The child links run against the ID order: the root's left child is 2 and its right child 1,
  // whose own children are 4 and then 3.
  u.nodes = {KdfNode::internal(0, 0, 2, 1), KdfNode::internal(0, 0, 4, 3), KdfNode::leaf(0, 1),
             KdfNode::leaf(1, 1), KdfNode::leaf(2, 1)};
  u.feature_ids = {0, 1, 2};
  // The leaves weigh 45, node 1 weighs 131 and the root 217, so nodes 0 and 1 are both over the
  // target. 82 / 41 = 2 lets them share a single top chunk.
  auto order = *pack_tree(u, 82);
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[0].logical_ids, (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(order[1].logical_ids[0], 2u);
  EXPECT_EQ(order[2].logical_ids[0], 3u);
  EXPECT_EQ(order[3].logical_ids[0], 4u);
  // Node 4 is met before node 3 but sorts last, so its chunk is number 3.
  EXPECT_EQ(order[0].nodes[1].left.address, (NodeAddress{3, 0}));
}

TEST(KdfTreePacking, LeafRootHeavyLeafAndEmptyTree) {
  KdfTree leaf;
  leaf.nodes = {KdfNode::leaf(0, 4)};
  leaf.feature_ids = {3, 1, 2, 0};
  // The leaf weighs 57, well over the target, and still has to come out whole.
  auto chunks = *pack_tree(leaf, 10);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].feature_ids, leaf.feature_ids);
  EXPECT_EQ(chunk_bytes(chunks[0]).size(), 41u + 16u);
  EXPECT_TRUE(pack_tree(KdfTree{}, 10)->empty());
  // A top chunk holds at most floor(T / 41) nodes.
  const KdfForestData f = sample::sample_forest(4000, 4, 1, 3, 1);
  // 4000 single-feature leaves and 3999 internal nodes weigh 343959 bytes, below the target. The
  // sum of chunk sizes shows that no node is lost or stored twice.
  auto big = *pack_tree(f.trees[0], 1 << 20);
  std::size_t nodes = 0;
  for (const auto& c : big) nodes += c.nodes.size();
  EXPECT_EQ(nodes, f.trees[0].nodes.size());
  auto small = *pack_tree(f.trees[0], 41 * 10);
  for (const auto& c : small) {
    // Leaves hold one feature each here, so a chunk without feature IDs consists of internal nodes
    // and must come from the top run.
    if (c.feature_ids.empty()) {
      EXPECT_LE(c.nodes.size(), 10u);
    }
  }
  EXPECT_GT(small.size(), 10u);
}

TEST(KdfTreePacking, DeepChainPacksIterativelyAndWeightOverflowIsRefused) {
  const std::uint32_t depth = 300000;
  KdfTree t;
  for (std::uint32_t i = 0; i < depth; ++i) {
    // Node 2i has leaf 2i + 1 on the left and the next internal node, 2i + 2, on the right, so the
    // depth grows with each step. Recursion this deep could exhaust the call stack.
    t.nodes.push_back(KdfNode::internal(0, 0, 2 * i + 1, 2 * i + 2));
    t.nodes.push_back(KdfNode::leaf(i, 1));
  }
  t.nodes.push_back(KdfNode::leaf(depth, 1));
  for (std::uint32_t i = 0; i <= depth; ++i) t.feature_ids.push_back(i);
  auto chunks = pack_tree(t, 1 << 20);
  ASSERT_TRUE(chunks);
  std::vector<std::uint64_t> table(t.nodes.size(), 0);
  EXPECT_EQ(*subtree_weight(t, 0, table), 41ULL * t.nodes.size() + 4ULL * (depth + 1));

  // Weights near 2^64 overflow instead of wrapping.
  KdfTree huge;
  huge.nodes = {KdfNode::internal(0, 0, 1, 2), KdfNode::leaf(0, 1), KdfNode::leaf(1, 1)};
  std::vector<std::uint64_t> w(3, 0);
  // Nonzero entries count as already known, so the preset weights replace the leaves' real ones.
  // 41 plus the left weight still fits, at 2^64 - 60; adding 200 wraps to 140, which the second
  // test catches.
  w[1] = UINT64_MAX - 100;
  w[2] = 200;
  EXPECT_EQ(subtree_weight(huge, 0, w).error().message(), "resource limit exceeded: subtree size overflow");
}

TEST(KdfTreePacking, EncodedChunkDecodesToItsBytesWithItsDigest) {
  auto chunks = *pack_tree(three_node_tree(), 1 << 20);
  FrameCompressor compressor(3);
  auto encoded = encode_chunk(compressor, chunks[0]);
  ASSERT_TRUE(encoded);
  // The capacity is exactly the decoded size, the tightest that can succeed.
  auto decoded = decode_frame(encoded->first, 151);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, chunk_bytes(chunks[0]));
  EXPECT_EQ(encoded->second, orvane_archive_io::xxh128(*decoded));
  // The frame carries a content checksum: a flipped payload byte fails to decode.
  Bytes damaged = encoded->first;
  // The checksum takes the last four bytes of the frame, so the sixth from the end lies in the
  // data before it.
  damaged[damaged.size() - 6] ^= 0x40;
  EXPECT_FALSE(decode_frame(damaged, 151));
}

}  // namespace
}  // namespace orvane_kdf_format
