#pragma once

// The only writer of `.kdf` files: checks the destination and the input, sizes every tree's chunks,
// then writes the whole archive in one sequential pass into a temporary file that is renamed onto the
// target when complete, packing one tree at a time as its chunks are reached. The file's bytes do not
// depend on the number of threads.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "orvane_archive_io/digest.hpp"
#include "orvane_archive_io/output_file.hpp"
#include "orvane_archive_io/zip_writer.hpp"
#include "orvane_kdf_format/kdf_error.hpp"
#include "orvane_kdf_format/kdf_input.hpp"
#include "orvane_kdf_format/tree_chunk.hpp"
#include "orvane_progress/progress.hpp"

namespace orvane_kdf_format {

using orvane_archive_io::Digest;

// Writes `forest` (with `sources` when given) to `path`. With options.overwrite false an existing
// destination is refused ("destination already exists: <path>"), also one that appears while the
// file is being written. Progress: six stages "validate", "pack trees", "heading", "descriptor
// blocks", "geometry blocks", "tree chunks" (weights 0.02, 0.02, 0.02, 0.48, 0.36, 0.10); cancellation
// is polled between stages, batches and trees and leaves no file behind.
KdfResult<void> write_kdf(const std::filesystem::path& path, const KdfForestData& forest,
                          const KdfSiftSources* sources, const KdfWriteOptions& options,
                          const orvane_progress::Progress& progress);

// The same bytes from data the writer may use up: each array is let go once its section is written
// (the origins after the heading, the descriptors and the geometry after their blocks, each tree once
// packed), so a large corpus is not held beside the trees' chunks. Whatever the outcome, `forest` and
// `sources` are left in a valid but unspecified state.
KdfResult<void> write_kdf(const std::filesystem::path& path, KdfForestData&& forest, KdfSiftSources* sources,
                          const KdfWriteOptions& options, const orvane_progress::Progress& progress);

// The arrays a consuming write may release as it goes; null for a write that only reads.
struct WriteRelease {
  KdfForestData* forest = nullptr;
  KdfSiftSources* sources = nullptr;
};

// max(1, ⌊descriptor_block_bytes / D⌋).
std::uint32_t descriptor_block_rows(std::uint64_t descriptor_block_bytes, std::uint64_t dimension);

// The metadata record of a write (pure).
// `chunks` gives each tree's chunk figures in order.
Metadata metadata(const KdfForestData& forest, const KdfSiftSources* sources, const KdfWriteOptions& options,
                  const std::vector<std::vector<ChunkMetadata>>& chunks);
// The figures of the chunks pack_tree cuts `tree` into (the tree is packed and the chunks dropped).
KdfResult<std::vector<ChunkMetadata>> chunk_figures(const KdfTree& tree, std::uint64_t target_chunk_bytes);

// Writes the complete archive into `file` (stages 3 to 6 of the progress) and finishes it.
KdfResult<void> write_into(orvane_archive_io::OutputFile& file, const KdfForestData& forest,
                           const KdfSiftSources* sources, const KdfWriteOptions& options,
                           const std::vector<std::vector<ChunkMetadata>>& chunks,
                           const std::array<orvane_progress::Progress, 4>& stages, const WriteRelease& release = {});

// The image entries and origin blocks; returns (images digest, origins digest).
KdfResult<std::pair<Digest, Digest>> write_images_and_origins(orvane_archive_io::ZipWriter& zip,
                                                              const KdfSiftSources& sources,
                                                              const KdfWriteOptions& options,
                                                              const orvane_progress::Progress& progress);

// The storage order (the caller's descriptor_order after its checks, else tree 0's leaf order).
KdfResult<std::vector<std::uint32_t>> storage_order_of(const KdfForestData& forest);

// ⌊B / 200⌋ clamped to 256 … 4096: blocks encoded per batch.
std::uint64_t block_batch(std::uint64_t block_count);

// Encodes blocks in parallel: for each block (a run of feature IDs), the frame and the XXH3-128 of
// its decoded bytes, in block order. `append` adds one feature's bytes to a buffer.
using AppendFeature = std::function<void(std::uint32_t feature, Bytes& buffer)>;
KdfResult<std::vector<std::pair<Bytes, Digest>>> encode_batch(std::span<const std::span<const std::uint32_t>> blocks,
                                                              int level, const AppendFeature& append);

// The descriptor `.frames` entry (ZIP64) and its block offsets; returns the section digest.
KdfResult<Digest> write_descriptor_corpus(orvane_archive_io::ZipWriter& zip, const KdfForestData& forest,
                                          std::span<const std::uint32_t> storage_order, std::uint32_t rows_per_block,
                                          int level, const orvane_progress::Progress& progress);

// The geometry `.frames` entry and its offsets when sources are given (else nothing, no digest).
KdfResult<std::optional<Digest>> write_geometry_corpus(orvane_archive_io::ZipWriter& zip,
                                                       const KdfSiftSources* sources, std::uint64_t feature_count,
                                                       std::span<const std::uint32_t> storage_order,
                                                       std::uint32_t rows_per_block, int level,
                                                       const orvane_progress::Progress& progress);

// Every chunk entry, tree by tree: each tree packed when its turn comes and its chunks encoded in
// parallel; the trees section digest. `total_chunks` is the chunk count over all trees.
KdfResult<Digest> write_tree_chunks(orvane_archive_io::ZipWriter& zip, const KdfForestData& forest,
                                    std::uint64_t target_chunk_bytes, std::size_t total_chunks, int level,
                                    const orvane_progress::Progress& progress, const WriteRelease& release = {});

}  // namespace orvane_kdf_format
