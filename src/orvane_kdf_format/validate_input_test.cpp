/*
 * Edits a small forest in each case and compares the error text with the expected one. ten()
 * builds the base, a Case changes it, and run() passes SIFT sources if asked and returns the
 * message, empty for accepted input. Because validate_input stops at the first broken rule, some
 * cases break two rules at once to pin the order. Separate tests cover image names, empty and
 * single-leaf forests, and a very deep tree.
 */
#include "orvane_kdf_format/validate_input.hpp"

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "orvane_kdf_format/sample_forest.hpp"

namespace orvane_kdf_format {
namespace {

// Ten features of dimension 4, one tree: root splits into leaves [0, 5) and [5, 10).
KdfForestData ten() {
  KdfForestData f;
  f.feature_count = 10;
  f.dimension = 4;
  f.vectors.assign(40, 1);
  KdfTree t;
  t.nodes = {KdfNode::internal(0, 1, 1, 2), KdfNode::leaf(0, 5), KdfNode::leaf(5, 5)};
  // Ids run from 9 down to 0, so the permutation check is met by an order that is not sorted.
  for (std::uint32_t i = 0; i < 10; ++i) t.feature_ids.push_back(9 - i);
  f.trees.push_back(t);
  return f;
}

// edit gets freshly built objects, so cases cannot affect each other. It sets its last argument to
// true to pass the sources along; otherwise validate_input gets nullptr.
struct Case {
  const char* what;
  std::function<void(KdfForestData&, KdfSiftSources&, KdfWriteOptions&, bool&)> edit;
  std::string message;  // empty: accepted
};

std::string run(const Case& c) {
  KdfForestData f = ten();
  KdfSiftSources s = sample::sample_sources(10, 3);
  KdfWriteOptions o;
  bool with_sources = false;
  c.edit(f, s, o, with_sources);
  // Sources need dimension 128, so a case that asks for them on the 4-D base is widened after its
  // edit. This replaces vectors, so such a case cannot test a change to them. A case that sets
  // another dimension, or expects the 128-D message, is left alone.
  if (with_sources && f.dimension == 4 && c.message.find("128-D") == std::string::npos) {
    f.dimension = 128;
    f.vectors.assign(f.feature_count * 128, 1);
  }
  auto r = validate_input(f, with_sources ? &s : nullptr, o.descriptor_block_bytes, o.target_chunk_bytes,
                          o.origin_block_rows);
  return r ? std::string() : r.error().message();
}

TEST(KdfValidateInput, RulesInOrderWithTheirSentences) {
  using F = KdfForestData;
  using S = KdfSiftSources;
  using O = KdfWriteOptions;
  // Node 0 is the root and nodes 1 and 2 are its leaves. "N past u32" needs no huge array, because
  // the count limit is tested before the length of vectors. "child M" uses 3, the first index past
  // three nodes; "shared child" points both links at node 1, which fails on its second pop.
  const std::vector<Case> cases = {
      {"valid", [](F&, S&, O&, bool&) {}, ""},
      {"D 0", [](F& f, S&, O&, bool&) { f.dimension = 0; }, "invalid KDF format: dimension must be in 1..=65535"},
      {"D 65536", [](F& f, S&, O&, bool&) { f.dimension = 65536; }, "invalid KDF format: dimension must be in 1..=65535"},
      {"N past u32", [](F& f, S&, O&, bool&) { f.feature_count = 4294967296ULL; },
       "invalid KDF format: feature_count exceeds uint32"},
      {"vectors", [](F& f, S&, O&, bool&) { f.vectors.pop_back(); },
       "shape mismatch: vectors contain 39 scalars, expected 40"},
      {"no trees", [](F& f, S&, O&, bool&) { f.trees.clear(); }, "invalid KDF format: at least one tree is required"},
      {"origin rows 0", [](F&, S&, O& o, bool&) { o.origin_block_rows = 0; },
       "invalid KDF format: chunk and origin block targets must be positive"},
      {"origin rows max", [](F&, S&, O& o, bool&) { o.origin_block_rows = 4294967295ULL; }, ""},
      {"origin rows past u32", [](F&, S&, O& o, bool&) { o.origin_block_rows = 4294967296ULL; },
       "invalid KDF format: origin_block_rows exceeds uint32"},
      {"block 0", [](F&, S&, O& o, bool&) { o.descriptor_block_bytes = 0; },
       "invalid KDF format: descriptor block target must be positive"},
      {"block rows past u32", [](F&, S&, O& o, bool&) { o.descriptor_block_bytes = 4ULL * 4294967296ULL; },
       "invalid KDF format: descriptor block row count exceeds uint32"},
      {"block 1 byte", [](F&, S&, O& o, bool&) { o.descriptor_block_bytes = 1; }, ""},
      {"leaf count 0", [](F& f, S&, O&, bool&) { f.trees[0].nodes[1] = KdfNode::leaf(0, 0); },
       "invalid KDF format: tree 0 has invalid leaf range"},
      {"leaf past N", [](F& f, S&, O&, bool&) { f.trees[0].nodes[2] = KdfNode::leaf(5, 6); },
       "invalid KDF format: tree 0 has invalid leaf range"},
      {"split dim D", [](F& f, S&, O&, bool&) { f.trees[0].nodes[0].split_dim = 4; },
       "invalid KDF format: tree 0 has invalid split"},
      {"child M", [](F& f, S&, O&, bool&) { f.trees[0].nodes[0].right = 3; },
       "invalid KDF format: tree 0 child index out of range"},
      {"cycle", [](F& f, S&, O&, bool&) { f.trees[0].nodes[0].right = 0; },
       "invalid KDF format: tree 0 contains a cycle or shared child"},
      {"shared child", [](F& f, S&, O&, bool&) { f.trees[0].nodes[0].right = 1; },
       "invalid KDF format: tree 0 contains a cycle or shared child"},
      {"unreachable", [](F& f, S&, O&, bool&) { f.trees[0].nodes.push_back(KdfNode::leaf(0, 1)); },
       "invalid KDF format: tree 0 has unreachable nodes"},
      {"overlap", [](F& f, S&, O&, bool&) { f.trees[0].nodes[2] = KdfNode::leaf(4, 6); },
       "invalid KDF format: tree 0 leaf ranges overlap or leave a gap"},
      {"short", [](F& f, S&, O&, bool&) { f.trees[0].nodes[2] = KdfNode::leaf(5, 4); },
       "invalid KDF format: tree 0 leaves do not cover every feature row"},
      {"not a permutation", [](F& f, S&, O&, bool&) { f.trees[0].feature_ids[3] = 0; },
       "invalid KDF format: tree 0 feature ids are not a permutation"},
      {"feature id beyond the corpus", [](F& f, S&, O&, bool&) { f.trees[0].feature_ids[3] = 10; },
       "invalid KDF format: tree 0 feature ids are not a permutation"},
      {"no nodes", [](F& f, S&, O&, bool&) { f.trees[0].nodes.clear(); },
       "shape mismatch: tree 0 does not cover all features or exceeds uint32 nodes"},
      {"lowest tree wins",
       [](F& f, S&, O&, bool&) {
         // Seven trees in all, with 2 and 5 broken. Workers may reach 5 first, yet 2 must be
         // reported.
         for (int i = 0; i < 6; ++i) f.trees.push_back(f.trees[0]);
         f.trees[5].nodes[0].split_dim = 9;
         f.trees[2].nodes[1] = KdfNode::leaf(0, 0);
       },
       "invalid KDF format: tree 2 has invalid leaf range"},
      {"tree error before sources",
       [](F& f, S& s, O&, bool& w) {
         w = true;
         // 200 is out of range even after the widening to 128. The missing origin would fail
         // later, so the tree error has to come first.
         f.trees[0].nodes[0].split_dim = 200;
         s.origins.pop_back();
       },
       "invalid KDF format: tree 0 has invalid split"},
      {"sources valid", [](F&, S&, O&, bool& w) { w = true; }, ""},
      {"sources 64-D",
       [](F& f, S& s, O&, bool& w) {
         w = true;
         // Emptying origins breaks a second rule, and the expected message shows that the
         // dimension is tested first. The vectors are resized to 10 * 64 = 640, or the shape check
         // would answer instead.
         s.origins.clear();
         f.dimension = 64;
         f.vectors.assign(640, 0);
       },
       "invalid KDF format: SIFT references require unchanged 128-D uint8 descriptors"},
      {"origins length", [](F&, S& s, O&, bool& w) { w = true, s.origins.pop_back(); },
       "shape mismatch: origins length must equal feature_count"},
      {"geometry length", [](F&, S& s, O&, bool& w) { w = true, s.geometry.pop_back(); },
       "shape mismatch: geometry length must equal feature_count"},
      {"geometry NaN", [](F&, S& s, O&, bool& w) { w = true, s.geometry[7][3] = std::nanf(""); },
       "invalid KDF format: feature geometry contains non-finite values"},
      {"geometry -inf", [](F&, S& s, O&, bool& w) { w = true, s.geometry[0][0] = -INFINITY; },
       "invalid KDF format: feature geometry contains non-finite values"},
      {"geometry -0 and subnormal",
       [](F&, S& s, O&, bool& w) {
         w = true;
         // Both values are finite, so isfinite accepts them; only NaN and infinities are refused.
         s.geometry[0][0] = -0.0f;
         s.geometry[0][1] = std::numeric_limits<float>::denorm_min();
       },
       ""},
      {"hash lengths", [](F&, S& s, O&, bool& w) { w = true, s.sift_content_hashes.pop_back(); },
       "shape mismatch: image names and hash arrays differ in length"},
      {"origin image", [](F&, S& s, O&, bool& w) { w = true, s.origins[4].image_index = 3; },
       "invalid KDF format: origin image index is out of range"},
      {"duplicate origin", [](F&, S& s, O&, bool& w) { w = true, s.origins[4] = s.origins[1]; },
       "invalid KDF format: duplicate image-feature origin pair"},
      {"mirrored origins",
       [](F&, S& s, O&, bool& w) {
         w = true;
         s.origins[7] = {0, 50};
         s.origins[5] = {0, 51};
         // These two pairs hold the same numbers in swapped places. Keys that merged the halves,
         // by a sum for example, would call them duplicates.
         s.origins[0] = {1, 2};
         s.origins[1] = {2, 1};
       },
       ""},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c), c.message) << c.what;
}

TEST(KdfValidateInput, ImageNamesMustBeUniqueRelativePosixPaths) {
  for (std::string bad : {"", "/a", "a//b", "a/", "./a", "a/../b", "a\\b", "..", "."}) {
    const Case c{"name", [bad](KdfForestData&, KdfSiftSources& s, KdfWriteOptions&, bool& w) {
                   w = true;
                   // The bad name takes the place of the second one, so the check has to get past
                   // the first name to find it.
                   s.image_names[1] = bad;
                 },
                 "invalid KDF format: image names must be unique relative POSIX paths"};
    EXPECT_EQ(run(c), c.message) << bad;
  }
  const Case twice{"twice", [](KdfForestData&, KdfSiftSources& s, KdfWriteOptions&, bool& w) {
                     w = true;
                     s.image_names[2] = s.image_names[0];
                   },
                   "invalid KDF format: image names must be unique relative POSIX paths"};
  EXPECT_EQ(run(twice), twice.message);
  EXPECT_TRUE(is_relative_posix_path("a/b"));
  EXPECT_TRUE(is_relative_posix_path("c"));
}

TEST(KdfValidateInput, EmptyForestAndSingleLeaf) {
  KdfForestData empty;
  empty.dimension = 8;
  // One default tree is needed because a forest without trees is refused; with no features it must
  // have no nodes and no ids.
  empty.trees.resize(1);
  EXPECT_TRUE(validate_input(empty, nullptr, 2048, 1, 1));
  // A leaf of one row is well formed in itself, but here there is no row for it to hold.
  empty.trees[0].nodes.push_back(KdfNode::leaf(0, 1));
  EXPECT_EQ(validate_input(empty, nullptr, 2048, 1, 1).error().message(), "invalid KDF format: tree 0 must be empty");

  KdfForestData one = ten();
  // The root may itself be a leaf; its range [0, 10) covers the rows alone.
  one.trees[0].nodes = {KdfNode::leaf(0, 10)};
  EXPECT_TRUE(validate_input(one, nullptr, 2048, 1, 1));
}

TEST(KdfValidateInput, DeepChainIsWalkedWithoutRecursion) {
  // 200,000 internal nodes in a chain, each with one leaf child.
  const std::uint32_t depth = 200000;
  KdfForestData f;
  // There are depth + 1 leaves of one row each, hence as many features and, at dimension 1, as
  // many scalars.
  f.feature_count = depth + 1;
  f.dimension = 1;
  f.vectors.assign(f.feature_count, 0);
  KdfTree t;
  // Internal node i sits at 2i, its leaf at 2i + 1 and the next internal node at 2i + 2. The last
  // one, i = 199999, points right to 400000, the closing leaf added after the loop. The walk pops
  // the left leaf first, so its stack never holds more than two ids.
  for (std::uint32_t i = 0; i < depth; ++i) {
    const std::uint32_t id = 2 * i;
    t.nodes.push_back(KdfNode::internal(0, 0, id + 1, id + 2));
    t.nodes.push_back(KdfNode::leaf(i, 1));
  }
  t.nodes.push_back(KdfNode::leaf(depth, 1));
  for (std::uint32_t i = 0; i <= depth; ++i) t.feature_ids.push_back(i);
  f.trees.push_back(t);
  EXPECT_TRUE(validate_input(f, nullptr, 2048, 1 << 20, 1));
}

}  // namespace
}  // namespace orvane_kdf_format
