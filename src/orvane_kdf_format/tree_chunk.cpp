/*
 * Splits a KD-tree into chunks and serialises each one for storage. Packing first weighs the
 * subtrees, then decides which nodes share a chunk, then gives each node its address, and only
 * then builds the chunk contents, since a parent may point into a later chunk. The byte writer
 * lays a finished chunk out in columns, and the encoder hashes those bytes before compressing
 * them. Traversals use explicit stacks or queues, so tree depth does not consume call stack.
 */
#include "orvane_kdf_format/tree_chunk.hpp"

#include <algorithm>
#include <cstring>

#include "orvane_kdf_format/kdf_records.hpp"

namespace orvane_kdf_format {

namespace {

void put_u32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }

}  // namespace

KdfResult<std::uint64_t> subtree_weight(const KdfTree& tree, std::uint32_t node, std::vector<std::uint64_t>& table) {
  // Post-order with an explicit stack: a node is finished once both children have weights.
  std::vector<std::uint32_t> stack{node};
  while (!stack.empty()) {
    const std::uint32_t id = stack.back();
    // Zero can mark an unknown weight because a computed weight includes at least NODE_BYTES.
    // Entries already filled by the caller are used as they are.
    if (table[id] != 0) {
      stack.pop_back();
      continue;
    }
    const KdfNode& n = tree.nodes[id];
    if (n.is_leaf()) {
      // Widened before multiplying, so a large count does not wrap in 32 bits. A leaf of 2
      // features weighs 41 + 8 = 49.
      table[id] = NODE_BYTES + 4 * std::uint64_t{n.count};
      stack.pop_back();
      continue;
    }
    const std::uint64_t l = table[n.left];
    const std::uint64_t r = table[n.right];
    if (l == 0 || r == 0) {
      // The node stays on the stack below its children and is summed when it surfaces again.
      if (r == 0) stack.push_back(n.right);
      if (l == 0) stack.push_back(n.left);
      continue;
    }
    std::uint64_t w = NODE_BYTES + l;
    // Each addition is tested for wrapping on its own; on overflow the node's table entry stays 0.
    if (w < l || w + r < w) return std::unexpected(KdfError::resource_limit("subtree size overflow"));
    table[id] = w + r;
    stack.pop_back();
  }
  return table[node];
}

void collect_preorder(const KdfTree& tree, std::uint32_t node, std::vector<std::uint32_t>& out) {
  std::vector<std::uint32_t> stack{node};
  while (!stack.empty()) {
    const std::uint32_t id = stack.back();
    stack.pop_back();
    out.push_back(id);
    const KdfNode& n = tree.nodes[id];
    if (!n.is_leaf()) {
      // The right child is pushed first so that the left one is popped, and emitted, first.
      stack.push_back(n.right);
      stack.push_back(n.left);
    }
  }
}

KdfResult<std::vector<PackedChunk>> pack_tree(const KdfTree& tree, std::uint64_t target) {
  const std::size_t m = tree.nodes.size();
  if (m == 0) return std::vector<PackedChunk>{};
  std::vector<std::uint64_t> weight(m, 0);
  if (auto w = subtree_weight(tree, 0, weight); !w) return std::unexpected(w.error());

  std::vector<std::uint32_t> top;
  std::vector<std::uint32_t> roots;
  std::vector<std::uint32_t> queue{0};
  // The queue grows during the loop, so it is walked by index; an iterator could be invalidated by
  // push_back.
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const std::uint32_t id = queue[head];
    const KdfNode& n = tree.nodes[id];
    // A leaf cannot be divided, so it becomes a chunk of its own even when heavier than the
    // target.
    if (weight[id] <= target || n.is_leaf()) {
      roots.push_back(id);
    } else {
      top.push_back(id);
      queue.push_back(n.left);
      queue.push_back(n.right);
    }
  }
  std::vector<std::vector<std::uint32_t>> members;
  // Top nodes are internal and weigh NODE_BYTES each: a target of 410 allows 10 per chunk. The
  // minimum of 1 keeps the loop below advancing when the target is under 41.
  const std::size_t k = std::max<std::uint64_t>(target / NODE_BYTES, 1);
  for (std::size_t i = 0; i < top.size(); i += k) {
    members.emplace_back(top.begin() + static_cast<std::ptrdiff_t>(i),
                         top.begin() + static_cast<std::ptrdiff_t>(std::min(top.size(), i + k)));
  }
  // Breadth-first order follows child links, which need not match ID order.
  std::sort(roots.begin(), roots.end());
  for (std::uint32_t r : roots) {
    std::vector<std::uint32_t> ids;
    collect_preorder(tree, r, ids);
    members.push_back(std::move(ids));
  }
  std::vector<NodeAddress> address(m);
  for (std::size_t c = 0; c < members.size(); ++c) {
    for (std::size_t i = 0; i < members[c].size(); ++i) {
      address[members[c][i]] = NodeAddress{static_cast<std::uint32_t>(c), static_cast<std::uint32_t>(i)};
    }
  }
  std::vector<PackedChunk> chunks(members.size());
  for (std::size_t c = 0; c < members.size(); ++c) {
    PackedChunk& chunk = chunks[c];
    chunk.logical_ids = members[c];
    chunk.nodes.reserve(members[c].size());
    // Leaf starts are rebased to the chunk's own ID list, so leaves of 2 and 5 features get starts
    // 0 and 2 wherever they lay in the tree.
    std::uint32_t p = 0;
    for (std::uint32_t id : members[c]) {
      const KdfNode& n = tree.nodes[id];
      DecodedNode d;
      if (n.is_leaf()) {
        d.kind = DecodedNode::Kind::Leaf;
        d.start = p;
        d.count = n.count;
        chunk.feature_ids.insert(chunk.feature_ids.end(), tree.feature_ids.begin() + n.start,
                                 tree.feature_ids.begin() + n.start + n.count);
        p += n.count;
      } else {
        d.kind = DecodedNode::Kind::Internal;
        d.split_dim = n.split_dim;
        d.split_value = n.split_value;
        d.left = ChildRef{address[n.left], n.left};
        d.right = ChildRef{address[n.right], n.right};
      }
      chunk.nodes.push_back(d);
    }
  }
  return chunks;
}

Bytes chunk_bytes(const PackedChunk& chunk) {
  const std::size_t n = chunk.nodes.size();
  const std::size_t f = chunk.feature_ids.size();
  // Zero-filled because the loop skips the columns that do not apply to a node's kind; those must
  // still have fixed content for the digest to be reproducible.
  Bytes out(chunk_decoded_bytes(n, f), 0);
  std::uint8_t* base = out.data();
  // Column k starts at 4nk. With 3 nodes, column 9 starts at byte 108 and node 1's entry is at
  // 112.
  const auto col = [&](int k, std::size_t i) { return base + 4 * n * k + 4 * i; };
  for (std::size_t i = 0; i < n; ++i) {
    const DecodedNode& d = chunk.nodes[i];
    put_u32(col(0, i), d.is_leaf() ? 1 : 0);
    put_u32(col(1, i), chunk.logical_ids[i]);
    if (d.is_leaf()) {
      // The leaf's count is not written. In a packed chunk it follows from the next leaf's start,
      // or from the end of the IDs: starts 0 and 2 with 7 IDs mean 2 and 5.
      put_u32(col(9, i), d.start);
    } else {
      put_u32(col(2, i), d.split_dim);
      put_u32(col(3, i), d.left.address.chunk);
      put_u32(col(4, i), d.left.address.node);
      put_u32(col(5, i), d.left.logical_id);
      put_u32(col(6, i), d.right.address.chunk);
      put_u32(col(7, i), d.right.address.node);
      put_u32(col(8, i), d.right.logical_id);
      base[40 * n + i] = d.split_value;
    }
  }
  // Skipped for a chunk without leaves, since an empty vector's data pointer may be null and
  // memcpy does not allow that.
  if (f != 0) std::memcpy(base + 41 * n, chunk.feature_ids.data(), 4 * f);
  return out;
}

KdfResult<std::pair<Bytes, orvane_archive_io::Digest>> encode_chunk(FrameCompressor& compressor,
                                                                    const PackedChunk& chunk) {
  const Bytes bytes = chunk_bytes(chunk);
  // Taken over the decoded bytes, so the digest does not depend on the compression level.
  const orvane_archive_io::Digest digest = orvane_archive_io::xxh128(bytes);
  auto frame = compressor.compress(bytes);
  if (!frame) return std::unexpected(KdfError::from_io(std::move(frame.error())));
  return std::pair{std::move(*frame), digest};
}

}  // namespace orvane_kdf_format
