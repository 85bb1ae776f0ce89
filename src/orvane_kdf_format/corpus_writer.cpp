/*
 * Splits rows, taken in a given order, into fixed-size blocks, compresses them in parallel and
 * streams the frames into one ZIP entry, followed by a second entry with the frame offsets. The
 * two corpus writers differ in the function that copies one row's bytes into a buffer; both pass
 * it to write_section, which feeds encode_batch one batch at a time. ZIP writes stay on the
 * calling thread, in block order. The returned digest is built from uncompressed block contents,
 * so the compression level and the batch size do not change it.
 */
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "orvane_archive_io/archive_entry.hpp"
#include "orvane_kdf_format/kdf_writer.hpp"

namespace orvane_kdf_format {

namespace oai = orvane_archive_io;


// Aims at about 200 batches, so progress moves in steps of roughly half a percent: 100,000 blocks
// give batches of 500. Below 51,400 blocks the floor of 256 applies; from 819,200 on, the cap of
// 4096 bounds the frames held in memory at once.
std::uint64_t block_batch(std::uint64_t block_count) {
  return std::clamp<std::uint64_t>(block_count / 200, 256, 4096);
}

KdfResult<std::vector<std::pair<Bytes, Digest>>> encode_batch(std::span<const std::span<const std::uint32_t>> blocks,
                                                              int level, const AppendFeature& append) {
  // A task writes only the slots of its own blocks, so neither vector needs a lock and results
  // keep block order whatever the scheduling.
  std::vector<std::pair<Bytes, Digest>> out(blocks.size());
  std::vector<std::optional<KdfError>> errors(blocks.size());
  std::atomic<bool> stop{false};
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, blocks.size()), [&](const tbb::blocked_range<std::size_t>& r) {
    // One compressor and one buffer per worker thread, reused across tasks, batches and sections.
    FrameCompressor& compressor = thread_compressor(level);
    thread_local Bytes buffer;
    for (std::size_t b = r.begin(); b != r.end(); ++b) {
      // Relaxed order is enough because the flag only saves work; errors are read after
      // parallel_for has joined its tasks. Slots skipped here stay empty but are not returned,
      // since a recorded error fails the whole batch.
      if (stop.load(std::memory_order_relaxed)) return;
      // The buffer still holds the thread's previous block, which would otherwise be compressed
      // and hashed again with this one.
      buffer.clear();
      for (std::uint32_t id : blocks[b]) append(id, buffer);
      auto frame = compressor.compress(buffer);
      if (!frame) {
        errors[b] = KdfError::from_io(std::move(frame.error()));
        stop.store(true);
        return;
      }
      out[b] = {std::move(*frame), oai::xxh128(buffer)};
    }
  });
  // Several tasks may fail before they see the flag; the recorded error with the lowest block
  // index is reported.
  for (auto& e : errors) {
    if (e) return std::unexpected(std::move(*e));
  }
  return out;
}

namespace {

struct SectionNames {
  std::string frames;
  std::string offsets;
  std::string_view phase;
};

KdfResult<Digest> write_section(oai::ZipWriter& zip, const SectionNames& names,
                                std::span<const std::uint32_t> order, std::uint32_t rows_per_block, int level,
                                const orvane_progress::Progress& progress, const AppendFeature& append) {
  if (auto s = zip.start_entry(names.frames, oai::ZipEntryOptions{.large_file = true}); !s) {
    return std::unexpected(KdfError::from_archive(std::move(s.error())));
  }
  auto phase = progress.detail_phase(names.phase);
  const std::uint64_t n = order.size();
  const std::uint64_t r = rows_per_block;
  const std::uint64_t blocks = ceil_div(n, r);
  const std::uint64_t batch = block_batch(blocks);
  // Block b occupies bytes offsets[b] to offsets[b + 1] of the frames entry. Frames of 100 and 80
  // bytes give 0, 100, 180; an empty order gives the single value 0.
  std::vector<std::uint64_t> offsets{0};
  offsets.reserve(blocks + 1);
  oai::SectionDigests section;
  std::uint64_t done_blocks = 0;
  for (std::uint64_t k = 0; done_blocks < blocks; ++k) {
    const std::uint64_t count = std::min(batch, blocks - done_blocks);
    std::vector<std::span<const std::uint32_t>> spans;
    spans.reserve(count);
    for (std::uint64_t b = done_blocks; b < done_blocks + count; ++b) {
      const std::uint64_t start = b * r;
      // The last block may be short: 1000 rows in blocks of 16 make 63 blocks, the last with 1000
      // - 62 * 16 = 8 rows.
      spans.push_back(order.subspan(start, std::min(r, n - start)));
    }
    auto encoded = encode_batch(spans, level, append);
    if (!encoded) return std::unexpected(std::move(encoded.error()));
    // One write per batch rather than one per frame.
    Bytes run;
    for (auto& [frame, digest] : *encoded) {
      run.insert(run.end(), frame.begin(), frame.end());
      offsets.push_back(offsets.back() + frame.size());
      section.push(digest);
    }
    if (auto s = zip.write(run); !s) return std::unexpected(KdfError::from_archive(std::move(s.error())));
    done_blocks += count;
    progress.set_fraction(static_cast<float>(static_cast<double>(std::min(blocks, (k + 1) * batch)) /
                                             static_cast<double>(blocks)));
    // Cancellation is noticed once per batch, after its write, and returns with the frames entry
    // not finished.
    if (progress.is_cancelled()) return std::unexpected(KdfError::cancelled());
  }
  // Also covers an empty order, for which the loop never reports progress.
  progress.set_fraction(1.0f);
  const Digest digest = section.finish();
  if (auto s = zip.finish_entry(); !s) return std::unexpected(KdfError::from_archive(std::move(s.error())));
  if (auto s = oai::write_binary_entry(zip, names.offsets, oai::as_bytes_of(offsets), level); !s) {
    return std::unexpected(KdfError::from_archive(std::move(s.error())));
  }
  return digest;
}

}  // namespace

KdfResult<Digest> write_descriptor_corpus(oai::ZipWriter& zip, const KdfForestData& forest,
                                          std::span<const std::uint32_t> order, std::uint32_t rows_per_block,
                                          int level, const orvane_progress::Progress& progress) {
  const std::size_t d = forest.dimension;
  const std::uint8_t* vectors = forest.vectors.data();
  const AppendFeature append = [d, vectors](std::uint32_t id, Bytes& buffer) {
    // Ids index the forest's rows directly and are not range-checked here, so they must be below
    // the number of stored vectors.
    const std::uint8_t* row = vectors + std::size_t{id} * d;
    buffer.insert(buffer.end(), row, row + d);
  };
  const std::uint64_t blocks = ceil_div(order.size(), rows_per_block);
  // The entry name takes its count from the forest while the block count comes from `order`, so
  // `order` must hold feature_count ids for the two to agree.
  return write_section(zip, {corpus_entry_name(forest.feature_count, d), block_offsets_entry_name(blocks + 1),
                             "descriptor blocks"},
                       order, rows_per_block, level, progress, append);
}

KdfResult<std::optional<Digest>> write_geometry_corpus(oai::ZipWriter& zip, const KdfSiftSources* sources,
                                                       std::uint64_t feature_count,
                                                       std::span<const std::uint32_t> order,
                                                       std::uint32_t rows_per_block, int level,
                                                       const orvane_progress::Progress& progress) {
  // No sources is a success with an empty digest, distinct from the error state of the result.
  if (sources == nullptr) return std::optional<Digest>{};
  const KeypointGeometry* geometry = sources->geometry.data();
  const AppendFeature append = [geometry](std::uint32_t id, Bytes& buffer) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(geometry[id].data());
    buffer.insert(buffer.end(), p, p + GEOMETRY_RECORD_BYTES);
  };
  const std::uint64_t blocks = ceil_div(order.size(), rows_per_block);
  auto digest = write_section(zip, {geometry_entry_name(feature_count), geometry_block_offsets_entry_name(blocks + 1),
                                    "geometry blocks"},
                              order, rows_per_block, level, progress, append);
  if (!digest) return std::unexpected(std::move(digest.error()));
  return std::optional<Digest>{*digest};
}

}  // namespace orvane_kdf_format
