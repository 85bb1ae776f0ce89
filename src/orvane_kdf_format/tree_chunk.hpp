#pragma once

// Trees cut into chunks: node addresses, the in-chunk node form, packing a tree by subtree weight,
// and the byte layout of a tree-chunk entry (ten u32 columns, the split values, the feature IDs).

#include <cstdint>
#include <utility>
#include <vector>

#include "orvane_archive_io/digest.hpp"
#include "orvane_kdf_format/kdf_error.hpp"
#include "orvane_kdf_format/kdf_input.hpp"
#include "orvane_kdf_format/kdf_zstd.hpp"

namespace orvane_kdf_format {

struct NodeAddress {
  std::uint32_t chunk = 0;
  std::uint32_t node = 0;  // local index within the chunk
  friend bool operator==(const NodeAddress&, const NodeAddress&) = default;
};

struct ChildRef {
  NodeAddress address;
  std::uint32_t logical_id = 0;  // the child's node ID, to confirm the address leads to it
  friend bool operator==(const ChildRef&, const ChildRef&) = default;
};

// One node as it sits in a chunk; a leaf's start points into the chunk's own feature_ids.
struct DecodedNode {
  enum class Kind : std::uint8_t { Internal = 0, Leaf = 1 };
  Kind kind = Kind::Leaf;
  std::uint16_t split_dim = 0;
  std::uint8_t split_value = 0;
  ChildRef left;
  ChildRef right;
  std::uint32_t start = 0;
  std::uint32_t count = 0;

  bool is_leaf() const { return kind == Kind::Leaf; }
  friend bool operator==(const DecodedNode&, const DecodedNode&) = default;
};

struct PackedChunk {
  std::vector<std::uint32_t> logical_ids;
  std::vector<DecodedNode> nodes;
  std::vector<std::uint32_t> feature_ids;
  friend bool operator==(const PackedChunk&, const PackedChunk&) = default;
};

struct DecodedTreeChunk {
  std::vector<std::uint32_t> logical_ids;
  std::vector<DecodedNode> nodes;
  std::vector<std::uint32_t> feature_ids;
  std::uint64_t decoded_bytes = 0;
  friend bool operator==(const DecodedTreeChunk&, const DecodedTreeChunk&) = default;
};

// The decoded size of `node`'s subtree as one chunk (a leaf 41 + 4 count, an internal node 41 plus
// its children), filling `table` (one entry per node, 0 = not yet known) for it and every node below.
// Iterative, so a tree may be as deep as it has nodes. ResourceLimit "subtree size overflow".
KdfResult<std::uint64_t> subtree_weight(const KdfTree& tree, std::uint32_t node, std::vector<std::uint64_t>& table);

// Appends the node IDs of `node`'s subtree in preorder (node, left subtree, right subtree).
void collect_preorder(const KdfTree& tree, std::uint32_t node, std::vector<std::uint32_t>& out);

// Cuts a validated tree into chunks of about `target_chunk_bytes` decoded bytes: heavy internal
// nodes in breadth-first runs first, then one chunk per light subtree in ascending root ID.
KdfResult<std::vector<PackedChunk>> pack_tree(const KdfTree& tree, std::uint64_t target_chunk_bytes);

// The chunk's decoded bytes, exactly 41 n + 4 f.
Bytes chunk_bytes(const PackedChunk& chunk);

// The chunk's frame and the XXH3-128 of its decoded bytes; Io on a compressor failure.
KdfResult<std::pair<Bytes, orvane_archive_io::Digest>> encode_chunk(FrameCompressor& compressor,
                                                                    const PackedChunk& chunk);

}  // namespace orvane_kdf_format
