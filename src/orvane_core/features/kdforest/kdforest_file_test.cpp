/*
 * Checks that forests survive a trip through a KDF file and that assemble_tree refuses malformed
 * trees. The round trip compares trees, corpus, parameters and search results, for both row orders
 * and for an empty forest. Another test writes a handmade provenance record to see which
 * parameters survive loading. The last one skips files and feeds small chunk lists straight to
 * assemble_tree, matching the exact error text.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "orvane_archive_io/test_temp_dir.hpp"
#include "orvane_core/features/kdforest/kdforest.hpp"
#include "orvane_core_base/numeric/chacha12.hpp"
#include "orvane_kdf_format/kdf_file.hpp"
#include "orvane_kdf_format/kdf_writer.hpp"

namespace orvane_core::features::kdforest {
namespace {

using orvane_archive_io::JsonValue;
using orvane_kdf_format::DecodedNode;
using orvane_kdf_format::DecodedTreeChunk;
using orvane_progress::Progress;
using Bytes = std::vector<std::uint8_t>;

// One directory for the whole run, removed at exit.
std::filesystem::path temp_path(const std::string& name) {
  // Static, so the tests in this run share the directory. The remove below matters because the
  // writer refuses a path that already exists.
  static const orvane_archive_io::testing::TempDir dir;
  const auto path = dir / name;
  std::filesystem::remove(path);
  return path;
}

// Small byte values make equal distances common: with 12 dimensions and values up to 4, a squared
// distance is at most 12 * 16 = 192, so 700 points must share some. The result comparison
// therefore covers the order of ties too.
Bytes random_corpus(std::size_t n, std::size_t dim, std::uint64_t seed) {
  auto rng = orvane_core_base::numeric::ChaCha12Rng::seed_from_u64(seed);
  Bytes out(n * dim);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng.next_below(5));
  return out;
}

TEST(KdForestFile, WriteAndLoadGiveTheSameForest) {
  const std::size_t n = 700, dim = 12;
  const Bytes corpus = random_corpus(n, dim, 3);
  KdForestParams params;
  params.num_trees = 3;
  params.leaf_size = 9;
  params.seed = 77;
  params.max_leaf_checks = 40;
  const KdForest forest = *KdForest::build(corpus, n, dim, params, Progress::none());
  std::vector<std::uint32_t> reversed(n);
  // Filling through reverse iterators puts 0 in the last slot and 699 in the first, so no row is
  // stored at its own index.
  std::iota(reversed.rbegin(), reversed.rend(), 0u);
  orvane_kdf_format::KdfWriteOptions options;
  // Both sizes are small next to the 700 * 12 = 8400 corpus bytes, which pushes the file towards
  // several blocks and chunks that the load has to join.
  options.descriptor_block_bytes = 100;
  options.target_chunk_bytes = 600;
  // The corpus rows serve as the queries, with 4 neighbours each and a budget of 40 checks. The
  // budget makes results depend on the tree layout, not just on the points.
  const NeighborResult before = forest.search_batch_inner(corpus, n, 4, 40, std::nullopt);
  for (const bool explicit_order : {false, true}) {
    const auto path = temp_path(explicit_order ? "explicit.kdf" : "implicit.kdf");
    const auto order = explicit_order ? std::optional<std::span<const std::uint32_t>>(reversed) : std::nullopt;
    ASSERT_TRUE(forest.write_kdf_ordered(path, nullptr, options, order, Progress::none()).has_value());
    const auto file = orvane_kdf_format::KdfFile::open(path, {});
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE((*file)->metadata().provenance.has_value());
    // Compares the whole record, so a key added to or renamed in kdforest_build_record stays
    // covered here.
    EXPECT_EQ(*(*file)->metadata().provenance, kdforest_build_record(params, explicit_order));
    const JsonValue* how = (*file)->metadata().provenance->find("descriptor_order");
    ASSERT_NE(how, nullptr);
    EXPECT_EQ(how->as_string(), explicit_order ? "explicit" : "tree_0_leaf_order");

    auto loaded = KdForest::read_kdf(path, {});
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(loaded->trees(), forest.trees());
    EXPECT_TRUE(std::ranges::equal(loaded->corpus(), forest.corpus()));
    EXPECT_EQ(loaded->params(), params);
    const NeighborResult after = loaded->search_batch_inner(corpus, n, 4, 40, std::nullopt);
    // Exact equality is expected because the search breaks ties by fixed rules and does not depend
    // on thread timing.
    EXPECT_EQ(after.ids, before.ids);
    EXPECT_EQ(after.distances, before.distances);
    // The writer refuses an existing destination.
    EXPECT_FALSE(forest.write_kdf_ordered(path, nullptr, options, order, Progress::none()).has_value());
  }
  // An empty forest loads and answers with unfilled slots.
  const KdForest empty = *KdForest::build({}, 0, 4, {}, Progress::none());
  const auto path = temp_path("empty.kdf");
  ASSERT_TRUE(empty.write_kdf_ordered(path, nullptr, {}, std::nullopt, Progress::none()).has_value());
  auto loaded = KdForest::read_kdf(path, {});
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  // One query with k = 2 gives two slots, and with no points the search leaves both at their
  // initial NO_NEIGHBOR.
  EXPECT_EQ(loaded->search_batch_inner(Bytes(4), 1, 2, 8, std::nullopt).ids,
            (std::vector<std::uint32_t>{NO_NEIGHBOR, NO_NEIGHBOR}));
}

// Fills KdfForestData by hand, since write_kdf_ordered would always store the forest's real
// parameters.
TEST(KdForestFile, RecordWithoutUsableSeedLoadsSeedZero) {
  const Bytes corpus = random_corpus(50, 4, 9);
  const KdForest forest = *KdForest::build(corpus, 50, 4, {}, Progress::none());
  orvane_kdf_format::KdfForestData data;
  for (const Tree& tree : forest.trees()) data.trees.push_back({tree.nodes, tree.point_ids});
  JsonValue::Object record;
  record.emplace("num_trees", JsonValue(std::uint64_t{4}));
  record.emplace("leaf_size", JsonValue(std::uint64_t{16}));
  record.emplace("max_leaf_checks", JsonValue(std::uint64_t{99}));
  // A fractional seed must not fail the load: the seed becomes 0 while max_leaf_checks keeps its
  // 99.
  record.emplace("seed", JsonValue(2.5));
  data.provenance = JsonValue(std::move(record));
  data.vectors = corpus;
  data.feature_count = 50;
  data.dimension = 4;
  const auto path = temp_path("record.kdf");
  ASSERT_TRUE(orvane_kdf_format::write_kdf(path, data, nullptr, {}, Progress::none()).has_value());
  auto loaded = KdForest::read_kdf(path, {});
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->params().seed, 0u);
  EXPECT_EQ(loaded->params().max_leaf_checks, 99u);
}

// Split dimension and value stay at their defaults, because assemble_tree only copies them and the
// cases are about links.
DecodedNode split(std::uint32_t left, std::uint32_t right) {
  DecodedNode n;
  n.kind = DecodedNode::Kind::Internal;
  n.left.logical_id = left;
  n.right.logical_id = right;
  return n;
}
// Leaves `kind` alone and so relies on a default DecodedNode being a leaf. `start` counts from the
// chunk's own IDs.
DecodedNode leaf(std::uint32_t start, std::uint32_t count) {
  DecodedNode n;
  n.start = start;
  n.count = count;
  return n;
}

TEST(KdForestFile, DamagedTreesAreRefused) {
  struct Case {
    const char* name;
    std::uint64_t node_count;
    // Each chunk lists logical IDs, then the nodes they name in the same order, then its feature
    // IDs.
    std::vector<DecodedTreeChunk> chunks;
    std::string message;  // empty: accepted
  };
  // The base shape is root 0 over leaves 1 and 2 with two of the four points each, and the refused
  // cases bend it. In the cycle case the right child is popped first: node 2 is visited, then node
  // 1 pushes 0 and 2, and the second visit to 2 is what gets reported.
  const std::vector<Case> cases = {
      {"well formed over two chunks", 3, {{{0}, {split(1, 2)}, {}, 0}, {{1, 2}, {leaf(0, 2), leaf(2, 2)}, {0, 1, 2, 3}, 0}}, ""},
      {"node defined twice", 3, {{{0, 2, 2}, {split(1, 2), leaf(0, 2), leaf(2, 2)}, {0, 1, 2, 3}, 0}},
       "invalid KDF format: duplicate logical node ID"},
      {"logical ID at the node count", 3, {{{0, 1, 3}, {split(1, 2), leaf(0, 2), leaf(2, 2)}, {0, 1, 2, 3}, 0}},
       "invalid KDF format: tree 5 logical node 3 is out of range"},
      {"cycle to the root", 3, {{{0, 1, 2}, {split(1, 2), split(0, 2), leaf(0, 4)}, {0, 1, 2, 3}, 0}},
       "invalid KDF format: tree repeats a node or contains a cycle"},
      {"feature in two leaves", 3, {{{0, 1, 2}, {split(1, 2), leaf(0, 2), leaf(2, 2)}, {0, 1, 1, 3}, 0}},
       "invalid KDF format: tree repeats a feature"},
      {"missing feature", 3, {{{0, 1, 2}, {split(1, 2), leaf(0, 2), leaf(2, 1)}, {0, 1, 2}, 0}},
       "invalid KDF format: tree has unreachable nodes or missing features"},
      {"unreachable node", 4, {{{0, 1, 2, 3}, {split(1, 2), leaf(0, 2), leaf(2, 2), leaf(0, 0)}, {0, 1, 2, 3}, 0}},
       "invalid KDF format: tree has unreachable nodes or missing features"},
      {"child beyond the nodes", 3, {{{0, 1, 2}, {split(1, 7), leaf(0, 2), leaf(2, 2)}, {0, 1, 2, 3}, 0}},
       "invalid KDF format: child node out of range"},
      {"leaf past the IDs", 3, {{{0, 1, 2}, {split(1, 2), leaf(0, 2), leaf(2, 3)}, {0, 1, 2, 3}, 0}},
       "invalid KDF format: leaf range out of bounds"},
      {"feature beyond the corpus", 3, {{{0, 1, 2}, {split(1, 2), leaf(0, 2), leaf(2, 2)}, {0, 1, 2, 9}, 0}},
       "invalid KDF format: feature ID out of range"},
      // An undefined declared node is an empty leaf; reaching it is fine while every point occurs once.
      {"undefined node reached", 3, {{{0, 1}, {split(1, 2), leaf(0, 4)}, {0, 1, 2, 3}, 0}}, ""},
  };
  for (const Case& c : cases) {
    // The tree number 5 shows up in the out-of-range message, and 4 is the number of points the
    // leaves must cover.
    const auto tree = assemble_tree(5, c.node_count, c.chunks, 4);
    if (c.message.empty()) {
      // The text after << is evaluated only when the check fails, so error() is not called on an
      // accepted tree.
      EXPECT_TRUE(tree.has_value()) << c.name << ": " << tree.error().message();
    } else {
      ASSERT_FALSE(tree.has_value()) << c.name;
      EXPECT_EQ(tree.error().message(), c.message) << c.name;
    }
  }
  // The first chunk brings no feature IDs, so the shift is 0 here and node 2 keeps its start of 2.
  const auto two_chunks = assemble_tree(0, 3, cases[0].chunks, 4);
  ASSERT_TRUE(two_chunks.has_value());
  EXPECT_EQ(two_chunks->nodes[2], Node::leaf(2, 2));  // chunk-relative start moved past earlier chunks
}

}  // namespace
}  // namespace orvane_core::features::kdforest
