/*
 * Writes a forest, with or without its SIFT sources, as a ZIP archive of compressed entries. Both
 * public overloads lead to one routine that validates the input, packs each tree once for its
 * chunk counts, and then fills the archive through an atomic publish. The sections are written in
 * a fixed order, and the digest of each is pushed to the content digest in that same order, so the
 * hash entry has to come last. The consuming overload also frees each large input as soon as its
 * last reader is done, which ties the order of the steps to memory use.
 */
#include "orvane_kdf_format/kdf_writer.hpp"

#include <sys/stat.h>

#include <atomic>
#include <optional>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "orvane_archive_io/archive_entry.hpp"
#include "orvane_archive_io/atomic_publish.hpp"
#include "orvane_archive_io/utf8.hpp"
#include "orvane_kdf_format/validate_input.hpp"

namespace orvane_kdf_format {

namespace oai = orvane_archive_io;
using orvane_progress::Progress;

namespace {

KdfError archive_error(oai::ArchiveIoError e) { return KdfError::from_archive(std::move(e)); }

// Views the 16-byte hashes as one flat run of bytes without copying. The span is valid only while
// the vector lives and is not resized.
std::span<const std::uint8_t> digest_bytes_of(const std::vector<oai::DigestBytes>& hashes) {
  return {reinterpret_cast<const std::uint8_t*>(hashes.data()), hashes.size() * 16};
}

}  // namespace

// At least one row, even when a vector is larger than the block: 2048 / 128 gives 16 rows, while
// 100 / 128 gives 0 and is raised to 1. The dimension must not be 0.
std::uint32_t descriptor_block_rows(std::uint64_t descriptor_block_bytes, std::uint64_t dimension) {
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(1, descriptor_block_bytes / dimension));
}

// Packs the tree only to measure it; the packed nodes are freed on return. The target size must be
// the one later given to write_tree_chunks, or the metadata would describe other chunks than those
// stored.
KdfResult<std::vector<ChunkMetadata>> chunk_figures(const KdfTree& tree, std::uint64_t target_chunk_bytes) {
  auto chunks = pack_tree(tree, target_chunk_bytes);
  if (!chunks) return std::unexpected(std::move(chunks.error()));
  std::vector<ChunkMetadata> out;
  out.reserve(chunks->size());
  for (const auto& c : *chunks) {
    out.push_back(ChunkMetadata{static_cast<std::uint32_t>(c.nodes.size()), static_cast<std::uint32_t>(c.feature_ids.size()),
                                chunk_decoded_bytes(c.nodes.size(), c.feature_ids.size())});
  }
  return out;
}

// `chunks` holds one list for each tree, in tree order, and that position becomes the tree's index
// in the metadata.
Metadata metadata(const KdfForestData& forest, const KdfSiftSources* sources, const KdfWriteOptions& options,
                  const std::vector<std::vector<ChunkMetadata>>& chunks) {
  Metadata m;
  m.feature_count = static_cast<std::uint32_t>(forest.feature_count);
  m.dimension = static_cast<std::uint16_t>(forest.dimension);
  m.target_chunk_bytes = options.target_chunk_bytes;
  for (const auto& figures : chunks) {
    TreeMetadata t;
    t.chunks = figures;
    // A tree without nodes has no chunks, so its root stays unset.
    if (!figures.empty()) t.root = std::array<std::uint32_t, 2>{0, 0};
    m.trees.push_back(std::move(t));
  }
  m.feature_source = std::string(sources ? FEATURE_SOURCE_SIFT : FEATURE_SOURCE_NONE);
  m.descriptor_block_rows = descriptor_block_rows(options.descriptor_block_bytes, forest.dimension);
  // Without sources, the origin block size and the workspace keep their defaults.
  if (sources) {
    m.origin_block_rows = static_cast<std::uint32_t>(options.origin_block_rows);
    m.workspace = sources->workspace;
  }
  m.provenance = forest.provenance;
  return m;
}

// Returns the feature ID stored in each row. Without an explicit order, the rows follow the ID
// list of the first tree. The result must be a permutation of 0 to n - 1, since write_into inverts
// it by indexing.
KdfResult<std::vector<std::uint32_t>> storage_order_of(const KdfForestData& forest) {
  const std::uint64_t n = forest.feature_count;
  if (!forest.descriptor_order) {
    // Returns before touching trees.front(), which would be undefined for a forest without trees.
    if (n == 0) return std::vector<std::uint32_t>{};
    return forest.trees.front().feature_ids;
  }
  const auto& order = *forest.descriptor_order;
  if (order.size() != n) {
    return std::unexpected(
        KdfError::shape_mismatch(fmt::format("descriptor_order has {} entries, expected {}", order.size(), n)));
  }
  // With exactly n entries, all in range and none repeated, every ID occurs once, so no separate
  // search for missing IDs is needed. The range test must come first because the ID indexes
  // `seen`.
  std::vector<std::uint8_t> seen(n, 0);
  for (std::uint32_t id : order) {
    if (id >= n) return std::unexpected(KdfError::invalid_format("descriptor_order has an out-of-range ID"));
    if (seen[id]) return std::unexpected(KdfError::invalid_format("descriptor_order repeats an ID"));
    seen[id] = 1;
  }
  return order;
}

// Returns the images digest and the origins digest, in that order. The caller pushes them to the
// content digest the same way.
KdfResult<std::pair<Digest, Digest>> write_images_and_origins(oai::ZipWriter& zip, const KdfSiftSources& s,
                                                              const KdfWriteOptions& options,
                                                              const Progress& progress) {
  const int level = options.compression_level;
  const std::size_t images = s.image_names.size();
  const auto tool_bytes = digest_bytes_of(s.feature_tool_hashes);
  const auto content_bytes = digest_bytes_of(s.sift_content_hashes);
  if (auto w = oai::write_binary_entry(zip, feature_tool_hashes_entry_name(images), tool_bytes, level); !w) {
    return std::unexpected(archive_error(std::move(w.error())));
  }
  auto meta_text = oai::write_json_entry(zip, IMAGES_METADATA_ENTRY,
                                         ImagesMetadata{static_cast<std::uint32_t>(images)}, level);
  if (!meta_text) return std::unexpected(archive_error(std::move(meta_text.error())));
  auto names_text = oai::write_json_entry(zip, IMAGE_NAMES_ENTRY, s.image_names, level);
  if (!names_text) return std::unexpected(archive_error(std::move(names_text.error())));
  if (auto w = oai::write_binary_entry(zip, sift_content_hashes_entry_name(images), content_bytes, level); !w) {
    return std::unexpected(archive_error(std::move(w.error())));
  }
  // The digest covers the uncompressed bytes of the four entries in the order they were written.
  // That order is part of the result: swapping two updates would give another digest for the same
  // data.
  oai::Xxh3Stream image_stream;
  image_stream.update(tool_bytes);
  image_stream.update(*meta_text);
  image_stream.update(*names_text);
  image_stream.update(content_bytes);
  const Digest images_digest = image_stream.digest();
  progress.set_fraction(0.2f);

  const std::uint64_t o = s.origins.size();
  const std::uint64_t q = options.origin_block_rows;
  // With 300 origins and blocks of 64 there are 5 blocks, and the last holds 300 - 256 = 44 rows.
  // Without origins k is 0, so the loop, which divides by k, is never entered.
  const std::uint64_t k = ceil_div(o, q);
  oai::SectionDigests origins;
  std::vector<std::uint32_t> image_indexes;
  std::vector<std::uint32_t> feature_indexes;
  for (std::uint64_t b = 0; b < k; ++b) {
    const std::uint64_t rows = std::min(q, o - b * q);
    image_indexes.resize(rows);
    feature_indexes.resize(rows);
    // Splits the origins into two columns, each stored as an entry of its own.
    for (std::uint64_t i = 0; i < rows; ++i) {
      image_indexes[i] = s.origins[b * q + i].image_index;
      feature_indexes[i] = s.origins[b * q + i].image_feature_index;
    }
    const auto a = oai::as_bytes_of(image_indexes);
    const auto f = oai::as_bytes_of(feature_indexes);
    if (auto w = oai::write_binary_entry(zip, origin_image_indexes_entry_name(b, rows), a, level); !w) {
      return std::unexpected(archive_error(std::move(w.error())));
    }
    if (auto w = oai::write_binary_entry(zip, origin_feature_indexes_entry_name(b, rows), f, level); !w) {
      return std::unexpected(archive_error(std::move(w.error())));
    }
    // One digest covers both columns of a block, image indexes first, although they are separate
    // entries.
    oai::Xxh3Stream block;
    block.update(a);
    block.update(f);
    origins.push(block.digest());
    // Moves from 0.2 to 0.8; the caller sets 1 after it has written the row map.
    progress.set_fraction(static_cast<float>(0.2 + 0.6 * static_cast<double>(b + 1) / static_cast<double>(k)));
  }
  if (progress.is_cancelled()) return std::unexpected(KdfError::cancelled());
  return std::pair{images_digest, origins.finish()};
}

// `total` is the number of chunks over all trees and serves only the progress figure. It may be 0,
// because then no chunk reaches the division.
KdfResult<Digest> write_tree_chunks(oai::ZipWriter& zip, const KdfForestData& forest, std::uint64_t target_chunk_bytes,
                                    std::size_t total, int level, const Progress& progress,
                                    const WriteRelease& release) {
  auto phase = progress.detail_phase("tree chunks");
  oai::SectionDigests trees;
  std::size_t stored = 0;
  for (std::size_t t = 0; t < forest.trees.size(); ++t) {
    auto packed = pack_tree(forest.trees[t], target_chunk_bytes);
    if (!packed) return std::unexpected(std::move(packed.error()));
    // From here on only the packed copy is used, so the tree can be freed. It is replaced by an
    // empty one and not erased, which keeps the indexes and the loop bound of `forest.trees`
    // valid; `forest` is the same object.
    if (release.forest != nullptr) release.forest->trees[t] = KdfTree{};
    const std::vector<PackedChunk> chunks = std::move(*packed);
    // One slot for each chunk: every task writes only its own indexes, so results and errors need
    // no lock.
    std::vector<std::pair<Bytes, Digest>> encoded(chunks.size());
    std::vector<std::optional<KdfError>> errors(chunks.size());
    std::atomic<bool> stop{false};
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, chunks.size()), [&](const tbb::blocked_range<std::size_t>& r) {
      FrameCompressor& compressor = thread_compressor(level);
      for (std::size_t c = r.begin(); c != r.end(); ++c) {
        // The flag only saves work after a failure, so a relaxed read is enough. The results are
        // read after parallel_for has returned.
        if (stop.load(std::memory_order_relaxed)) return;
        auto e = encode_chunk(compressor, chunks[c]);
        if (!e) {
          errors[c] = std::move(e.error());
          stop.store(true);
          return;
        }
        encoded[c] = std::move(*e);
      }
    });
    // Returns the recorded error with the lowest chunk index. Which chunks got as far as recording
    // one can depend on timing.
    for (auto& e : errors) {
      if (e) return std::unexpected(std::move(*e));
    }
    // Entries and digests are added by one thread in chunk order, so the archive and the trees
    // digest do not depend on how the encoding was scheduled.
    for (std::size_t c = 0; c < chunks.size(); ++c) {
      const std::string name =
          tree_chunk_entry_name(t, c, chunks[c].nodes.size(), chunks[c].feature_ids.size());
      if (auto s = zip.add_entry(name, encoded[c].first); !s) return std::unexpected(archive_error(std::move(s.error())));
      trees.push(encoded[c].second);
      ++stored;
      progress.set_fraction(static_cast<float>(static_cast<double>(stored) / static_cast<double>(total)));
    }
    if (progress.is_cancelled()) return std::unexpected(KdfError::cancelled());
  }
  return trees.finish();
}

// Writes the whole archive into an open file. The release pointers, when set, refer to the same
// objects as `forest` and `sources`, so nothing may be read again after the step that frees it.
KdfResult<void> write_into(oai::OutputFile& file, const KdfForestData& forest, const KdfSiftSources* sources,
                           const KdfWriteOptions& options, const std::vector<std::vector<ChunkMetadata>>& chunks,
                           const std::array<Progress, 4>& stages, const WriteRelease& release) {
  const int level = options.compression_level;
  const Metadata meta = metadata(forest, sources, options, chunks);
  const std::uint32_t rows = meta.descriptor_block_rows;
  oai::ZipWriter zip(file);
  auto meta_text = oai::write_json_entry(zip, METADATA_ENTRY, meta, level);
  if (!meta_text) return std::unexpected(archive_error(std::move(meta_text.error())));
  // Receives the digests as metadata, images, origins, storage rows, descriptors, geometry, trees.
  // Images, origins and geometry are left out, not replaced by an empty digest, when there are
  // none.
  oai::SectionDigests content;
  ContentHash hash;
  const Digest meta_digest = oai::xxh128(*meta_text);
  hash.metadata_xxh128 = oai::format_hash(meta_digest);
  content.push(meta_digest);

  std::vector<std::uint32_t> order;
  {
    auto phase = stages[0].detail_phase("heading");
    if (sources) {
      auto digests = write_images_and_origins(zip, *sources, options, stages[0]);
      if (!digests) return std::unexpected(std::move(digests.error()));
      content.push(digests->first);
      content.push(digests->second);
      hash.images_xxh128 = oai::format_hash(digests->first);
      hash.origins_xxh128 = oai::format_hash(digests->second);
    }
    auto storage = storage_order_of(forest);
    if (!storage) return std::unexpected(std::move(storage.error()));
    order = std::move(*storage);
    std::vector<std::uint32_t> map(order.size(), 0);
    // Inverts the order, from row to feature into feature to row: the order {2, 0, 1} gives the
    // map {1, 2, 0}. The map is what the file stores, while `order` is kept for writing the
    // corpora.
    for (std::size_t r = 0; r < order.size(); ++r) map[order[r]] = static_cast<std::uint32_t>(r);
    const auto map_bytes = oai::as_bytes_of(map);
    if (auto w = oai::write_binary_entry(zip, storage_rows_entry_name(forest.feature_count), map_bytes, level); !w) {
      return std::unexpected(archive_error(std::move(w.error())));
    }
    const Digest rows_digest = oai::xxh128(map_bytes);
    stages[0].set_fraction(1.0f);
    // Swapping with an empty vector gives the memory back, where clear() would keep the capacity.
    // The origins have been written by now; the geometry is still needed further down.
    if (release.sources != nullptr) std::vector<FeatureOrigin>().swap(release.sources->origins);
    if (stages[0].is_cancelled()) return std::unexpected(KdfError::cancelled());
    content.push(rows_digest);
    hash.storage_rows_xxh128 = oai::format_hash(rows_digest);
  }

  auto descriptors = write_descriptor_corpus(zip, forest, order, rows, level, stages[1]);
  if (!descriptors) return std::unexpected(std::move(descriptors.error()));
  content.push(*descriptors);
  hash.descriptors_xxh128 = oai::format_hash(*descriptors);
  // The vectors are not read again: the tree chunks need only nodes and feature IDs.
  if (release.forest != nullptr) std::vector<std::uint8_t>().swap(release.forest->vectors);

  // Called without sources too. An empty optional means there is no geometry section, so no digest
  // is pushed and its hash text stays unset.
  auto geometry = write_geometry_corpus(zip, sources, forest.feature_count, order, rows, level, stages[2]);
  if (!geometry) return std::unexpected(std::move(geometry.error()));
  if (*geometry) {
    content.push(**geometry);
    hash.geometry_xxh128 = oai::format_hash(**geometry);
  }
  if (release.sources != nullptr) std::vector<KeypointGeometry>().swap(release.sources->geometry);

  std::size_t total_chunks = 0;
  for (const auto& figures : chunks) total_chunks += figures.size();
  auto trees = write_tree_chunks(zip, forest, options.target_chunk_bytes, total_chunks, level, stages[3], release);
  if (!trees) return std::unexpected(std::move(trees.error()));
  content.push(*trees);
  hash.trees_xxh128 = oai::format_hash(*trees);
  // Must follow the last push. The hash entry itself is not covered by the content digest, since
  // it holds the result.
  hash.content_xxh128 = oai::format_hash(content.finish());

  if (auto w = oai::write_json_entry(zip, CONTENT_HASH_ENTRY, hash, level); !w) {
    return std::unexpected(archive_error(std::move(w.error())));
  }
  if (auto s = zip.finish(); !s) return std::unexpected(archive_error(std::move(s.error())));
  return {};
}

namespace {

KdfResult<void> write_kdf_from(const std::filesystem::path& path, const KdfForestData& forest,
                               const KdfSiftSources* sources, const KdfWriteOptions& options, const Progress& progress,
                               const WriteRelease& release) {
  const auto exists_error = [&] {
    return KdfError::invalid_format("destination already exists: " + oai::lossy_utf8(path.string()));
  };
  // An early exit that saves the work of packing and compressing. It cannot settle the matter,
  // because the path may come into being later; publishing with NoReplace covers that.
  if (!options.overwrite) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return std::unexpected(exists_error());
  }
  // The weights add up to 1: validation, packing, heading, descriptors, geometry and tree chunks.
  // The last four are passed to write_into, where they become stages 0 to 3.
  const auto stages = progress.split<6>({0.02f, 0.02f, 0.02f, 0.48f, 0.36f, 0.10f});
  {
    auto phase = stages[0].detail_phase("validate");
    // Runs before any file is created, so bad input is reported without touching the destination
    // directory.
    if (auto v = validate_input(forest, sources, options.descriptor_block_bytes, options.target_chunk_bytes,
                                options.origin_block_rows);
        !v) {
      return std::unexpected(std::move(v.error()));
    }
  }
  stages[0].set_fraction(1.0f);
  if (stages[0].is_cancelled()) return std::unexpected(KdfError::cancelled());

  // Only the chunk figures are kept here: each tree is packed again when its chunks are written, so
  // the packed copy of one tree at most is ever held.
  std::vector<std::vector<ChunkMetadata>> chunks;
  {
    auto phase = stages[1].detail_phase("pack trees");
    const std::size_t t_count = forest.trees.size();
    chunks.reserve(t_count);
    for (std::size_t i = 0; i < t_count; ++i) {
      auto figures = chunk_figures(forest.trees[i], options.target_chunk_bytes);
      if (!figures) return std::unexpected(std::move(figures.error()));
      chunks.push_back(std::move(*figures));
      stages[1].set_fraction(static_cast<float>(static_cast<double>(i + 1) / static_cast<double>(t_count)));
    }
  }
  if (stages[1].is_cancelled()) return std::unexpected(KdfError::cancelled());

  const std::array<Progress, 4> rest{stages[2], stages[3], stages[4], stages[5]};
  auto written = oai::write_atomically(
      path, options.overwrite ? oai::Publish::Replace : oai::Publish::NoReplace,
      [&](oai::OutputFile& file) { return write_into(file, forest, sources, options, chunks, rest, release); });
  // The destination appeared after the early check. The error is turned into the same message, so
  // callers see one failure whichever check found it.
  if (!written && written.error().kind == KdfError::Kind::Io && oai::is_destination_exists(written.error().io)) {
    return std::unexpected(exists_error());
  }
  return written;
}

}  // namespace

// An empty release leaves both pointers null, so nothing is freed and the input is unchanged.
KdfResult<void> write_kdf(const std::filesystem::path& path, const KdfForestData& forest,
                          const KdfSiftSources* sources, const KdfWriteOptions& options, const Progress& progress) {
  return write_kdf_from(path, forest, sources, options, progress, {});
}

// Frees trees, vectors, origins and geometry step by step to lower peak memory. Despite being
// passed by plain pointer, `sources` is emptied too. After a failure or a cancel part of the data
// may already be gone, so neither object can be used for another attempt.
KdfResult<void> write_kdf(const std::filesystem::path& path, KdfForestData&& forest, KdfSiftSources* sources,
                          const KdfWriteOptions& options, const Progress& progress) {
  return write_kdf_from(path, forest, sources, options, progress, WriteRelease{&forest, sources});
}

}  // namespace orvane_kdf_format
