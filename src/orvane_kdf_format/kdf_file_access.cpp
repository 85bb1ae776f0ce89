// Reading the pieces of an open file on demand: tree chunks, descriptor and geometry blocks, the
// image table and origin blocks, each loaded once through the file's cache.

#include <cmath>
#include <cstring>
#include <unordered_set>

#include <fmt/format.h>

#include "orvane_archive_io/archive_entry.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_kdf_format/kdf_file.hpp"
#include "orvane_kdf_format/kdf_zstd.hpp"

namespace orvane_kdf_format {

namespace oai = orvane_archive_io;

// ---- tree chunks ----

KdfResult<CachePin> KdfFile::tree_chunk(std::uint32_t tree, std::uint32_t chunk) const {
  // The tree test comes first because the chunk test indexes trees[tree]. load_tree_chunk indexes
  // the same tables with no test of its own, so this is the check it depends on.
  if (tree >= metadata_.trees.size() || chunk >= metadata_.trees[tree].chunks.size()) {
    return std::unexpected(KdfError::invalid_format("tree chunk address out of range"));
  }
  const ChunkMetadata& figures = metadata_.trees[tree].chunks[chunk];
  // The loader hands back the decoded chunk together with its stored size, while the size passed
  // here is the decoded size from the metadata. The reference to figures stays good because it
  // points into metadata_.
  return cache_->get_or_load(CacheKey::tree_chunk(tree, chunk), static_cast<std::size_t>(figures.decoded_bytes),
                             [&]() -> KdfResult<std::pair<Cached, std::size_t>> {
                               auto loaded = load_tree_chunk(tree, chunk, figures);
                               if (!loaded) return std::unexpected(std::move(loaded.error()));
                               return std::pair<Cached, std::size_t>{std::move(loaded->first),
                                                                     static_cast<std::size_t>(loaded->second)};
                             });
}

// Turns one archive entry into nodes. The entry is ten uint32 columns of n values, then n
// split-value bytes, then f uint32 feature IDs, 41n + 4f bytes in all. With n = 3 and f = 5 the
// columns take bytes 0 to 119, the split values 120 to 122 and the IDs 123 to 142. The caller must
// have range-checked tree and chunk.
KdfResult<std::pair<DecodedTreeChunk, std::uint64_t>> KdfFile::load_tree_chunk(std::uint32_t tree, std::uint32_t chunk,
                                                                               const ChunkMetadata& figures) const {
  const std::uint64_t n = figures.node_count;
  const std::uint64_t f = figures.feature_count;
  const std::string name = tree_chunk_entry_name(tree, chunk, n, f);
  KdfResult<std::pair<Bytes, std::uint64_t>> read = [&] {
    // The lock lasts only as long as this lambda, so the slower node checks below do not hold up
    // other threads that need the archive.
    std::lock_guard lock(archive_mutex_);
    return read_exact_counted(*archive_, entries_, name, chunk_decoded_bytes(n, f), max_compressed_bytes_);
  }();
  if (!read) return std::unexpected(std::move(read.error()));
  const std::span<const std::uint8_t> bytes(read->first);
  auto columns = bytes_to_pod<std::uint32_t>(name, bytes.subspan(0, 40 * n), 10 * n);
  if (!columns) return std::unexpected(std::move(columns.error()));
  auto values = bytes_to_pod<std::uint8_t>(name, bytes.subspan(40 * n, n), n);
  if (!values) return std::unexpected(std::move(values.error()));
  // These IDs start at byte 41n, which need not be a multiple of four (123 for n = 3), so they are
  // copied out and not read in place.
  auto features = bytes_to_pod<std::uint32_t>(name, bytes.subspan(41 * n, 4 * f), f);
  if (!features) return std::unexpected(std::move(features.error()));
  // Values lie column by column: column k of node i is element k * n + i, so with n = 3 column 9
  // of node 1 is element 28. Column 0 is the kind, 1 the logical ID, 2 the split dimension, 3 to 5
  // the left child, 6 to 8 the right child and 9 the leaf start.
  const auto col = [&](int k, std::uint64_t i) { return (*columns)[k * n + i]; };
  const auto fail = [](const char* sentence) { return std::unexpected(KdfError::invalid_format(sentence)); };

  const auto& tree_chunks = metadata_.trees[tree].chunks;
  const std::uint64_t total_nodes = tree_node_totals_[tree];
  DecodedTreeChunk out;
  out.nodes.reserve(n);
  // The first feature row that no leaf has claimed so far. Leaves must claim rows in node order
  // without gaps or overlaps.
  std::uint64_t p = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    DecodedNode node;
    const std::uint32_t kind = col(0, i);
    if (kind == 1) {
      // A leaf must hold zero in the split value and in columns 2 to 8. Column 1 is left out of
      // the test because leaves carry a logical ID too.
      bool unused = (*values)[i] != 0;
      for (int k = 2; k <= 8; ++k) unused = unused || col(k, i) != 0;
      if (unused) return fail("unused leaf fields are nonzero");
      if (col(9, i) != p) return fail("leaf starts are not contiguous in local node order");
      // A leaf's end is not stored. It is the start of the next leaf, past any internal nodes
      // between them, or f for the last one. With f = 5 and leaf starts 0 and 3, the leaves own
      // rows 0 to 2 and 3 to 4. Each scan stops at the next leaf, so the scans together stay
      // linear in n.
      std::uint64_t end = f;
      for (std::uint64_t j = i + 1; j < n; ++j) {
        if (col(0, j) == 1) {
          end = col(9, j);
          break;
        }
      }
      // Refuses empty leaves and starts that go backwards, so the subtraction below cannot wrap.
      // The bound by f is what lets leaf() slice feature_ids without a further range test.
      if (end <= col(9, i) || end > f) return fail("invalid leaf range");
      node.kind = DecodedNode::Kind::Leaf;
      node.start = col(9, i);
      node.count = static_cast<std::uint32_t>(end - col(9, i));
      p = end;
    } else if (kind == 0) {
      if (col(2, i) >= metadata_.dimension) return fail("invalid internal split");
      if (col(9, i) != 0) return fail("unused internal leaf_start is nonzero");
      ChildRef refs[2];
      for (int side = 0; side < 2; ++side) {
        // Side 0 reads columns 3, 4 and 5 and side 1 reads 6, 7 and 8: chunk, local index, logical
        // ID.
        const std::uint32_t c = col(3 + 3 * side, i);
        const std::uint32_t local = col(4 + 3 * side, i);
        const std::uint32_t id = col(5 + 3 * side, i);
        // This must precede the next test, which indexes tree_chunks[c].
        if (c >= tree_chunks.size()) return fail("child chunk out of range");
        // The child is checked against the metadata alone, so its chunk is not loaded here.
        // Whether the addressed node really carries this logical ID is settled later, in node().
        if (local >= tree_chunks[c].node_count || id >= total_nodes) return fail("child node/logical ID out of range");
        refs[side] = ChildRef{NodeAddress{c, local}, id};
      }
      node.kind = DecodedNode::Kind::Internal;
      node.split_dim = static_cast<std::uint16_t>(col(2, i));
      node.split_value = (*values)[i];
      node.left = refs[0];
      node.right = refs[1];
    } else {
      return fail("unknown node kind");
    }
    out.nodes.push_back(node);
  }
  // The last leaf ends at f by construction, so this fires when a chunk has feature rows but no
  // leaf at all. A chunk of internal nodes only passes with f = 0.
  if (p != f) return fail("chunk feature rows are not fully owned by leaves");
  for (std::uint32_t id : *features) {
    if (id >= metadata_.feature_count) return fail("feature ID out of range");
  }
  // Column 1 is elements n to 2n - 1, kept in local node order so that logical_ids[i] belongs to
  // nodes[i].
  out.logical_ids.assign(columns->begin() + static_cast<std::ptrdiff_t>(n),
                         columns->begin() + static_cast<std::ptrdiff_t>(2 * n));
  out.feature_ids = std::move(*features);
  out.decoded_bytes = figures.decoded_bytes;
  return std::pair{std::move(out), read->second};
}

// Follows a child reference to its node. The node is returned by value, so the caller needs no pin
// on the chunk.
KdfResult<DecodedNode> KdfFile::node(std::uint32_t tree, const ChildRef& child) const {
  auto pin = tree_chunk(tree, child.address.chunk);
  if (!pin) return std::unexpected(std::move(pin.error()));
  const auto& chunk = std::get<DecodedTreeChunk>(pin->value());
  // The reference comes from the caller and may not be one that load_tree_chunk checked, so its
  // local index is tested again before use.
  if (child.address.node >= chunk.nodes.size() || child.address.node >= chunk.logical_ids.size()) {
    return std::unexpected(KdfError::invalid_format("node local index out of range"));
  }
  // An address can be in range and still point at the wrong node. If a parent names logical ID 7
  // and the addressed slot holds 9, the walk stops here instead of going down a wrong branch.
  if (chunk.logical_ids[child.address.node] != child.logical_id) {
    return std::unexpected(KdfError::invalid_format("child logical ID does not match addressed node"));
  }
  return chunk.nodes[child.address.node];
}

KdfResult<std::vector<std::uint32_t>> KdfFile::leaf(std::uint32_t tree, const NodeAddress& address) const {
  auto pin = tree_chunk(tree, address.chunk);
  if (!pin) return std::unexpected(std::move(pin.error()));
  const auto& chunk = std::get<DecodedTreeChunk>(pin->value());
  if (address.node >= chunk.nodes.size()) return std::unexpected(KdfError::invalid_format("leaf local index out of range"));
  const DecodedNode& n = chunk.nodes[address.node];
  if (!n.is_leaf()) return std::unexpected(KdfError::invalid_format("address is not a leaf"));
  // Tested before the copy is made, so an oversized leaf costs no allocation for its IDs.
  if (n.count > max_leaf_features_) {
    return std::unexpected(KdfError::resource_limit(
        fmt::format("leaf has {} features; max_leaf_features={}", n.count, max_leaf_features_)));
  }
  // Start and count were bounded by the chunk's feature rows at load time; start 3 with count 2
  // copies rows 3 and 4.
  return std::vector<std::uint32_t>(chunk.feature_ids.begin() + n.start, chunk.feature_ids.begin() + n.start + n.count);
}

KdfResult<DecodedTreeChunk> KdfFile::decoded_chunk(std::uint32_t tree, std::uint32_t chunk) const {
  auto pin = tree_chunk(tree, chunk);
  if (!pin) return std::unexpected(std::move(pin.error()));
  // Copies the whole chunk, so the result stays usable after the pin is gone. with_tree_chunk
  // avoids that copy when one call's use is enough.
  return std::get<DecodedTreeChunk>(pin->value());
}

// ---- descriptors and geometry ----

KdfResult<std::pair<Bytes, std::size_t>> KdfFile::read_corpus_frame(const Corpus& corpus, std::string_view label,
                                                                     std::uint32_t block, std::size_t expected) const {
  // There is one more offset than there are blocks: four offsets mean blocks 0 to 2, and block 3
  // is refused because 3 + 1 >= 4. Widening first keeps the largest 32-bit block number from
  // wrapping to 0.
  if (std::uint64_t{block} + 1 >= corpus.block_offsets.size()) {
    return std::unexpected(KdfError::invalid_format(fmt::format("{} block {} is outside the corpus", label, block)));
  }
  const std::uint64_t start = corpus.block_offsets[block];
  // Neighbouring offsets give the frame's length: offsets 0, 100 and 250 make block 1 150 bytes
  // long. The limit is applied before a buffer of that size is allocated.
  const std::uint64_t n = corpus.block_offsets[block + 1] - start;
  if (n > max_compressed_bytes_) {
    return std::unexpected(
        KdfError::resource_limit(fmt::format("{} block {} frame is {} bytes, over the limit", label, block, n)));
  }
  Bytes frame(n);
  // A short read or a frame that does not decode is the file's damage; a system failure keeps its text.
  const auto damaged = [&](orvane_archive_io::IoError e) {
    if (e.code == 0) e.text += corpus.damage_context;
    return std::unexpected(KdfError::from_io(std::move(e)));
  };
  // Offsets count from the start of the entry's data, hence the added data_offset. The read is
  // positional on the corpus's own handle, so it moves no shared file position and needs no
  // archive_mutex_.
  if (auto s = read_at_exact(corpus.file.fd(), frame, corpus.data_offset + start); !s) return damaged(std::move(s.error()));
  auto decoded = decode_frame(frame, expected);
  if (!decoded) return damaged(std::move(decoded.error()));
  // Callers cut the result into rows of fixed size, so a frame that decodes cleanly to another
  // length is still refused.
  if (decoded->size() != expected) {
    return std::unexpected(KdfError::shape_mismatch(
        fmt::format("{} block {} decoded to {} bytes, expected {}", label, block, decoded->size(), expected)));
  }
  return std::pair{std::move(*decoded), static_cast<std::size_t>(n)};
}

KdfResult<CachePin> KdfFile::descriptor_block(std::uint32_t block) const {
  const std::uint64_t n = metadata_.feature_count;
  const std::uint64_t r = metadata_.descriptor_block_rows;
  // With 10 features and 4 rows per block, blocks 0 to 2 exist and block 3 is refused since 12 >=
  // 10. The product is taken in 64 bits so that a large block number cannot wrap back into range.
  if (std::uint64_t{block} * r >= n) return std::unexpected(KdfError::invalid_format("descriptor block out of range"));
  // The last block may be short: in the same example block 2 starts at row 8 and holds 2 rows.
  const std::uint64_t rows = std::min(r, n - std::uint64_t{block} * r);
  // One byte per scalar, so rows times dimension is the exact decoded size the frame must have.
  const std::size_t declared = static_cast<std::size_t>(rows * metadata_.dimension);
  return cache_->get_or_load(
      CacheKey::descriptor_block(block), declared, [&]() -> KdfResult<std::pair<Cached, std::size_t>> {
        auto frame = read_corpus_frame(descriptors_, "descriptor", block, declared);
        if (!frame) return std::unexpected(std::move(frame.error()));
        // The frame decoded to exactly `declared` bytes, so its buffer is the block as it stands.
        if (frame->first.size() != declared) {
          return std::unexpected(KdfError::shape_mismatch(corpus_entry_name(n, metadata_.dimension) + ": typed length mismatch"));
        }
        return std::pair<Cached, std::size_t>{DescriptorBlock{std::move(frame->first)}, frame->second};
      });
}

KdfResult<std::vector<std::uint8_t>> KdfFile::descriptor_block_vectors(std::uint32_t block) const {
  auto pin = descriptor_block(block);
  if (!pin) return std::unexpected(std::move(pin.error()));
  // A copy of the whole block, with vectors in storage order and not in feature ID order.
  return std::get<DescriptorBlock>(pin->value()).scalars;
}

KdfResult<std::vector<std::uint8_t>> KdfFile::vector(std::uint32_t feature) const {
  if (feature >= storage_rows_.size()) return std::unexpected(KdfError::invalid_query("feature ID out of range"));
  const std::uint64_t r = metadata_.descriptor_block_rows;
  // Feature IDs are not storage positions; storage_rows_ maps one to the other. With 4 rows per
  // block, row 9 is row 1 of block 2, and at dimension 128 its scalars start at byte 128 of that
  // block.
  const std::uint64_t row = storage_rows_[feature];
  auto pin = descriptor_block(static_cast<std::uint32_t>(row / r));
  if (!pin) return std::unexpected(std::move(pin.error()));
  // This refers into the pinned block, so pin has to stay alive until the copy below is made.
  const auto& scalars = std::get<DescriptorBlock>(pin->value()).scalars;
  const std::size_t d = metadata_.dimension;
  const auto begin = scalars.begin() + static_cast<std::ptrdiff_t>((row % r) * d);
  return std::vector<std::uint8_t>(begin, begin + static_cast<std::ptrdiff_t>(d));
}

KdfResult<CachePin> KdfFile::geometry_block(std::uint32_t block) const {
  // An error here, whereas the feature_geometry functions treat missing geometry as an empty
  // result. They therefore test geometry_ before calling this.
  if (!geometry_) return std::unexpected(KdfError::invalid_format("forest has no feature geometry"));
  const std::uint64_t n = metadata_.feature_count;
  const std::uint64_t r = metadata_.descriptor_block_rows;
  if (std::uint64_t{block} * r >= n) return std::unexpected(KdfError::invalid_query("geometry block out of range"));
  const std::uint64_t rows = std::min(r, n - std::uint64_t{block} * r);
  // Geometry uses the same rows per block as the descriptors, so a feature's geometry and its
  // vector sit under the same block number and row.
  const std::size_t declared = static_cast<std::size_t>(rows * GEOMETRY_RECORD_BYTES);
  return cache_->get_or_load(
      CacheKey::geometry_block(block), declared, [&]() -> KdfResult<std::pair<Cached, std::size_t>> {
        auto frame = read_corpus_frame(*geometry_, "geometry", block, declared);
        if (!frame) return std::unexpected(std::move(frame.error()));
        auto records = bytes_to_pod<KeypointGeometry>(geometry_entry_name(n), frame->first, rows);
        if (!records) return std::unexpected(std::move(records.error()));
        // Done inside the loader, before the block is handed to the cache, so a block holding a
        // NaN or an infinity is an error and readers of a pinned block need not test again.
        for (const auto& rec : *records) {
          for (float v : rec) {
            if (!std::isfinite(v)) {
              return std::unexpected(KdfError::invalid_format("geometry block contains non-finite value"));
            }
          }
        }
        return std::pair<Cached, std::size_t>{GeometryBlock{std::move(*records)}, frame->second};
      });
}

KdfResult<std::optional<std::vector<KeypointGeometry>>> KdfFile::feature_geometry_block(std::uint32_t block) const {
  if (!geometry_) return std::optional<std::vector<KeypointGeometry>>{};
  auto pin = geometry_block(block);
  if (!pin) return std::unexpected(std::move(pin.error()));
  return std::optional{std::get<GeometryBlock>(pin->value()).records};
}

KdfResult<std::optional<KeypointGeometry>> KdfFile::feature_geometry(std::uint32_t feature) const {
  if (!geometry_) return std::optional<KeypointGeometry>{};
  if (feature >= storage_rows_.size()) return std::unexpected(KdfError::invalid_query("feature ID out of range"));
  const std::uint64_t r = metadata_.descriptor_block_rows;
  const std::uint64_t row = storage_rows_[feature];
  auto pin = geometry_block(static_cast<std::uint32_t>(row / r));
  if (!pin) return std::unexpected(std::move(pin.error()));
  return std::optional{std::get<GeometryBlock>(pin->value()).records[row % r]};
}

KdfResult<std::optional<std::vector<KeypointGeometry>>> KdfFile::resolve_feature_geometry(
    std::span<const std::uint32_t> ids) const {
  // No value means the file has no geometry. An empty ID list in a file with geometry gives an
  // empty vector instead.
  if (!geometry_) return std::optional<std::vector<KeypointGeometry>>{};
  std::vector<KeypointGeometry> out;
  out.reserve(ids.size());
  for (std::uint32_t id : ids) {
    auto g = feature_geometry(id);
    if (!g) return std::unexpected(std::move(g.error()));
    // The first dereference opens the result and the second the optional, which holds a value
    // because geometry_ was tested above. Output follows the order of ids, repeats included.
    out.push_back(**g);
  }
  return std::optional{std::move(out)};
}

std::vector<std::uint32_t> KdfFile::storage_order() const {
  std::vector<std::uint32_t> order(storage_rows_.size());
  // Inverts storage_rows_: rows {2, 0, 1} for IDs 0 to 2 give the order {1, 2, 0}. This needs each
  // row to be below the number of features and used once, otherwise slots would be missed or
  // written out of bounds.
  for (std::size_t id = 0; id < storage_rows_.size(); ++id) order[storage_rows_[id]] = static_cast<std::uint32_t>(id);
  return order;
}

// ---- provenance ----

KdfResult<std::shared_ptr<const KdfImageTable>> KdfFile::image_table() const {
  // A null pointer in a successful result means the file has no sources; it is not a failure.
  if (!metadata_.has_sources()) return std::shared_ptr<const KdfImageTable>{};
  {
    // The lock is dropped before loading, so table_mutex_ is not held during archive reads and is
    // never held together with archive_mutex_. A failed load stores nothing, and the next call
    // tries again.
    std::lock_guard lock(table_mutex_);
    if (image_table_) return image_table_;
  }
  auto loaded = load_image_table();
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  std::lock_guard lock(table_mutex_);
  // Two threads may both have found the table missing and loaded it. The first to get here stores
  // its copy and the other drops its own, so both return the same table.
  if (!image_table_) image_table_ = std::move(*loaded);
  return image_table_;
}

KdfResult<std::shared_ptr<const KdfImageTable>> KdfFile::load_image_table() const {
  // image_table() calls this only after has_sources() holds, and a file with sources must have a
  // count by then.
  ORVANE_CHECK(image_count_.has_value(), "a file with sources has an image count");
  const std::uint64_t n = *image_count_;
  auto table = std::make_shared<KdfImageTable>();
  oai::Xxh3Stream digest;
  {
    // One lock covers all the archive reads of the image section. Everything taken from them is
    // moved into table before it is released.
    std::lock_guard lock(archive_mutex_);
    auto names_bytes = read_bounded_json_raw(*archive_, entries_, IMAGE_NAMES_ENTRY, max_metadata_bytes_);
    if (!names_bytes) return std::unexpected(std::move(names_bytes.error()));
    auto names = oai::from_json_text<std::vector<std::string>>(oai::as_text(*names_bytes));
    if (!names) return std::unexpected(KdfError::from_json(std::move(names.error())));
    if (names->size() != n) return std::unexpected(KdfError::shape_mismatch("image names count mismatch"));
    // Each image adds two 16-byte digests to the names: 1000 images with 20000 bytes of names need
    // 52000 bytes. The 128-bit sum cannot wrap, and it is tested before the digests are read.
    const unsigned __int128 need = static_cast<unsigned __int128>(names_bytes->size()) + 32 * static_cast<unsigned __int128>(n);
    if (need > max_metadata_bytes_) {
      return std::unexpected(KdfError::resource_limit("decoded image table exceeds max_metadata_bytes"));
    }
    const std::string tool_name = feature_tool_hashes_entry_name(n);
    const std::string content_name = sift_content_hashes_entry_name(n);
    auto tool = read_exact_raw(*archive_, entries_, tool_name, 16 * n, max_compressed_bytes_);
    if (!tool) return std::unexpected(std::move(tool.error()));
    auto content = read_exact_raw(*archive_, entries_, content_name, 16 * n, max_compressed_bytes_);
    if (!content) return std::unexpected(std::move(content.error()));
    // Read only to take part in the section hash; its contents are not parsed here.
    auto meta = read_bounded_json_raw(*archive_, entries_, IMAGES_METADATA_ENTRY, max_metadata_bytes_);
    if (!meta) return std::unexpected(std::move(meta.error()));
    // The hash depends on this order, which differs from the order of reading. Changing it would
    // make the comparison fail for files that match now.
    digest.update(*tool);
    digest.update(*meta);
    digest.update(*names_bytes);
    digest.update(*content);
    // An absent recorded hash counts as a mismatch, so a table is not accepted unverified.
    if (!content_hash_.images_xxh128 || hash_string(digest.digest()) != *content_hash_.images_xxh128) {
      return std::unexpected(KdfError::integrity_mismatch("images section hash mismatch"));
    }
    auto tool_hashes = bytes_to_hashes(tool_name, *tool, n);
    if (!tool_hashes) return std::unexpected(std::move(tool_hashes.error()));
    auto content_hashes = bytes_to_hashes(content_name, *content, n);
    if (!content_hashes) return std::unexpected(std::move(content_hashes.error()));
    table->names = std::move(*names);
    table->feature_tool_hashes = std::move(*tool_hashes);
    table->sift_content_hashes = std::move(*content_hashes);
  }
  // Names lead to files on disk: a name that could leave the workspace is never trusted.
  std::unordered_set<std::string_view> seen;
  for (const std::string& name : table->names) {
    if (!is_relative_posix_path(name) || !seen.insert(name).second) {
      return std::unexpected(KdfError::invalid_format("image names must be unique relative POSIX paths"));
    }
  }
  return std::shared_ptr<const KdfImageTable>(std::move(table));
}

KdfResult<std::optional<std::vector<FeatureOrigin>>> KdfFile::resolve_origins(std::span<const std::uint32_t> ids) const {
  if (!metadata_.has_sources()) return std::optional<std::vector<FeatureOrigin>>{};
  const std::uint64_t o = *metadata_.origin_block_rows;
  std::vector<FeatureOrigin> out;
  out.reserve(ids.size());
  for (std::uint32_t id : ids) {
    if (id >= metadata_.feature_count) {
      return std::unexpected(KdfError::invalid_query(fmt::format("feature ID {} is out of range", id)));
    }
    // Origin blocks are laid out by feature ID, so storage_rows_ plays no part here. With 1000
    // rows per block, ID 2500 is record 500 of block 2.
    auto pin = origin_block(static_cast<std::uint32_t>(id / o));
    if (!pin) return std::unexpected(std::move(pin.error()));
    out.push_back(std::get<OriginBlock>(pin->value()).origins[id % o]);
  }
  return std::optional{std::move(out)};
}

KdfResult<CachePin> KdfFile::origin_block(std::uint32_t block) const {
  const std::uint64_t f = metadata_.feature_count;
  const std::uint64_t o = metadata_.origin_block_rows.value_or(0);
  // A block size of zero is refused on its own, since the product would then be 0 for any block
  // number and the range test would let it through.
  if (!metadata_.has_sources() || o == 0 || std::uint64_t{block} * o >= f) {
    return std::unexpected(KdfError::invalid_query("origin block out of range"));
  }
  const std::uint64_t rows = std::min(o, f - std::uint64_t{block} * o);
  return cache_->get_or_load(
      CacheKey::origin_block(block), static_cast<std::size_t>(rows * ORIGIN_RECORD_BYTES),
      [&]() -> KdfResult<std::pair<Cached, std::size_t>> {
        const std::string a_name = origin_image_indexes_entry_name(block, rows);
        const std::string b_name = origin_feature_indexes_entry_name(block, rows);
        // Both results are declared outside the locked scope so that the bytes outlive the lock
        // and are parsed without it. The starting errors are overwritten before either value is
        // used.
        KdfResult<std::pair<Bytes, std::uint64_t>> a = std::unexpected(KdfError::invalid_format(""));
        KdfResult<std::pair<Bytes, std::uint64_t>> b = std::unexpected(KdfError::invalid_format(""));
        {
          std::lock_guard lock(archive_mutex_);
          // The two halves of an origin record are separate entries of one uint32 per row, so each
          // must decode to 4 * rows bytes.
          a = read_exact_counted(*archive_, entries_, a_name, 4 * rows, max_compressed_bytes_);
          if (!a) return std::unexpected(std::move(a.error()));
          b = read_exact_counted(*archive_, entries_, b_name, 4 * rows, max_compressed_bytes_);
          if (!b) return std::unexpected(std::move(b.error()));
        }
        auto images = bytes_to_pod<std::uint32_t>(a_name, a->first, rows);
        if (!images) return std::unexpected(std::move(images.error()));
        auto features = bytes_to_pod<std::uint32_t>(b_name, b->first, rows);
        if (!features) return std::unexpected(std::move(features.error()));
        OriginBlock block_value;
        block_value.origins.resize(rows);
        for (std::uint64_t k = 0; k < rows; ++k) {
          // An absent image count is taken as 0, which refuses any index. Once loaded, an origin's
          // image index is below the image count.
          if ((*images)[k] >= image_count_.value_or(0)) {
            return std::unexpected(KdfError::invalid_format("origin image index out of range"));
          }
          block_value.origins[k] = FeatureOrigin{(*images)[k], (*features)[k]};
        }
        // The stored size reported for the block is the sum of both entries, as both were read to
        // build it.
        return std::pair<Cached, std::size_t>{std::move(block_value),
                                              static_cast<std::size_t>(a->second + b->second)};
      });
}

}  // namespace orvane_kdf_format
