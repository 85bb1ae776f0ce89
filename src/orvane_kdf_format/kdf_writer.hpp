#pragma once

// The only writer of `.kdf` files: checks the destination and the input, packs every tree, then
// writes the whole archive in one sequential pass into a temporary file that is renamed onto the
// target when complete. The file's bytes do not depend on the number of threads.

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

// max(1, ⌊descriptor_block_bytes / D⌋).
std::uint32_t descriptor_block_rows(std::uint64_t descriptor_block_bytes, std::uint64_t dimension);

// The metadata record of a write (pure).
Metadata metadata(const KdfForestData& forest, const KdfSiftSources* sources, const KdfWriteOptions& options,
                  const std::vector<std::vector<PackedChunk>>& packed);

// Writes the complete archive into `file` (stages 3 to 6 of the progress) and finishes it.
KdfResult<void> write_into(orvane_archive_io::OutputFile& file, const KdfForestData& forest,
                           const KdfSiftSources* sources, const KdfWriteOptions& options,
                           const std::vector<std::vector<PackedChunk>>& packed,
                           const std::array<orvane_progress::Progress, 4>& stages);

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

// Every chunk entry, tree by tree (each tree's chunks encoded in parallel); the trees section digest.
KdfResult<Digest> write_tree_chunks(orvane_archive_io::ZipWriter& zip,
                                    const std::vector<std::vector<PackedChunk>>& packed, int level,
                                    const orvane_progress::Progress& progress);

}  // namespace orvane_kdf_format
