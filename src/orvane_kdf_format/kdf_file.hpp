#pragma once

// An open `.kdf` file for random access. Open reads and checks only the zip directory, the metadata
// and content-hash records, the image count, the storage-row map and the block offsets, all within
// KdfReadLimits; tree chunks, blocks and the image table are decoded on demand through the file's
// cache. One KdfFile may be used from any number of threads at once.

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvane_archive_io/digest.hpp"
#include "orvane_archive_io/zip_reader.hpp"
#include "orvane_kdf_format/chunk_cache.hpp"
#include "orvane_kdf_format/kdf_checks.hpp"
#include "orvane_kdf_format/kdf_error.hpp"
#include "orvane_kdf_format/kdf_input.hpp"
#include "orvane_kdf_format/kdf_records.hpp"
#include "orvane_kdf_format/tree_chunk.hpp"

namespace orvane_kdf_format {

// A file descriptor of our own, closed when the holder goes.
class FileHandle {
public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileHandle& operator=(FileHandle&& o) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();
  int fd() const { return fd_; }
  // A duplicate of `fd` (close-on-exec); the system's error when it cannot be made.
  static std::expected<FileHandle, orvane_archive_io::IoError> duplicate(int fd);

private:
  int fd_ = -1;
};

// One located `.frames` entry: B + 1 frame offsets within its data, where that data starts in the
// file, and a duplicate handle used only for positional reads.
struct Corpus {
  std::vector<std::uint64_t> block_offsets;
  std::uint64_t data_offset = 0;
  FileHandle file;
  // A frame that cannot be read or decoded names this entry and the file as damaged.
  std::string damage_context;
};

// The image table: names and the two digests of each image's `.sift` file, as stored.
struct KdfImageTable {
  std::vector<std::string> names;
  std::vector<DigestBytes> feature_tool_hashes;
  std::vector<DigestBytes> sift_content_hashes;
};

using EntryDirectory = std::unordered_map<std::string, std::uint64_t>;

// ---- entry and byte readers ----

// One stored entry read whole and decoded as one zstd payload: with `exact` it must decode to exactly
// `expected_bytes`, otherwise to at most `limit`; its stored size may not exceed `limit` either way.
// Gives the decoded bytes and the stored size. A bounded decode that stops at `limit` is the
// resource-limit error `over_limit` when one is given (a budget's own sentence).
KdfResult<std::pair<Bytes, std::uint64_t>> read_exact_or_bounded(const orvane_archive_io::ZipReader& archive,
                                                                 const EntryDirectory& entries, std::string_view name,
                                                                 bool exact, std::uint64_t expected_bytes,
                                                                 std::uint64_t limit, std::string_view over_limit = {});
KdfResult<Bytes> read_bounded_json_raw(const orvane_archive_io::ZipReader& archive, const EntryDirectory& entries,
                                       std::string_view name, std::uint64_t limit, std::string_view over_limit = {});
KdfResult<Bytes> read_exact_raw(const orvane_archive_io::ZipReader& archive, const EntryDirectory& entries,
                                std::string_view name, std::uint64_t expected_bytes, std::uint64_t limit);
KdfResult<std::pair<Bytes, std::uint64_t>> read_exact_counted(const orvane_archive_io::ZipReader& archive,
                                                              const EntryDirectory& entries, std::string_view name,
                                                              std::uint64_t expected_bytes, std::uint64_t limit);

// `count` little-endian elements of T copied out of `bytes` (any alignment); ShapeMismatch
// "<name>: typed length mismatch" when the length is not count × sizeof(T).
template <class T>
KdfResult<std::vector<T>> bytes_to_pod(std::string_view name, std::span<const std::uint8_t> bytes, std::uint64_t count);

// Fills `buffer` from absolute position `offset` with positional reads (EINTR retried); a read of 0
// bytes is the error "unexpected end of file".
std::expected<void, orvane_archive_io::IoError> read_at_exact(int fd, std::span<std::uint8_t> buffer,
                                                              std::uint64_t offset);

// The number of central-directory file headers from `start` on, counted from the raw bytes.
KdfResult<std::uint64_t> central_directory_entry_count(FileHandle handle, std::uint64_t start);

KdfResult<void> check_format_and_version(const Metadata& metadata);

// "archive entry set mismatch (missing=…, unexpected=…)" with None or Some("name").
std::string describe_entry_difference(const std::set<std::string>& expected, const std::set<std::string>& actual);
std::string describe_entry_difference(const EntrySetDifference& difference);

class KdfFile {
public:
  // Opens and checks `path` within `limits`; on failure nothing stays open.
  static KdfResult<std::shared_ptr<KdfFile>> open(const std::filesystem::path& path, const KdfReadLimits& limits);

  KdfFile(const KdfFile&) = delete;
  KdfFile& operator=(const KdfFile&) = delete;

  const Metadata& metadata() const { return metadata_; }
  const ContentHash& content_hash() const { return content_hash_; }
  std::optional<std::uint32_t> image_count() const { return image_count_; }
  const std::vector<std::uint32_t>& storage_rows() const { return storage_rows_; }
  const EntryDirectory& entries() const { return entries_; }
  const Corpus& descriptors() const { return descriptors_; }
  const std::optional<Corpus>& geometry() const { return geometry_; }
  const std::filesystem::path& path() const { return path_; }
  Cache& cache() const { return *cache_; }
  std::uint64_t max_compressed_bytes() const { return max_compressed_bytes_; }
  std::uint64_t max_metadata_bytes() const { return max_metadata_bytes_; }
  std::uint64_t max_leaf_features() const { return max_leaf_features_; }

  // Reads entry `name` exactly under the archive lock.
  KdfResult<Bytes> read_entry_exact(std::string_view name, std::uint64_t expected_bytes) const;

  // ---- tree chunks ----
  KdfResult<CachePin> tree_chunk(std::uint32_t tree, std::uint32_t chunk) const;
  // Reads and checks one chunk entry node by node; the chunk and its stored size.
  KdfResult<std::pair<DecodedTreeChunk, std::uint64_t>> load_tree_chunk(std::uint32_t tree, std::uint32_t chunk,
                                                                        const ChunkMetadata& figures) const;
  // Lends the pinned chunk to `visit` (which returns KdfResult<R>) for one call.
  template <class Visitor>
  auto with_tree_chunk(std::uint32_t tree, std::uint32_t chunk, Visitor&& visit) const
      -> std::invoke_result_t<Visitor&, const DecodedTreeChunk&>;
  KdfResult<DecodedNode> node(std::uint32_t tree, const ChildRef& child) const;
  KdfResult<std::vector<std::uint32_t>> leaf(std::uint32_t tree, const NodeAddress& address) const;
  KdfResult<DecodedTreeChunk> decoded_chunk(std::uint32_t tree, std::uint32_t chunk) const;

  // ---- descriptors and geometry ----
  // Frame b of a corpus decoded to exactly `expected` bytes; with the frame's stored length.
  KdfResult<std::pair<Bytes, std::size_t>> read_corpus_frame(const Corpus& corpus, std::string_view label,
                                                              std::uint32_t block, std::size_t expected) const;
  KdfResult<CachePin> descriptor_block(std::uint32_t block) const;
  KdfResult<std::vector<std::uint8_t>> descriptor_block_vectors(std::uint32_t block) const;
  KdfResult<std::vector<std::uint8_t>> vector(std::uint32_t feature) const;
  KdfResult<std::vector<std::uint8_t>> vector_for_verify(std::uint32_t feature) const { return vector(feature); }
  // Calls visit(id, its D scalars) for every ID in list order, one pin per run of IDs in one block.
  template <class Visitor>
  KdfResult<void> with_vectors(std::span<const std::uint32_t> ids, Visitor&& visit) const;
  KdfResult<CachePin> geometry_block(std::uint32_t block) const;
  KdfResult<std::optional<std::vector<KeypointGeometry>>> feature_geometry_block(std::uint32_t block) const;
  KdfResult<std::optional<KeypointGeometry>> feature_geometry(std::uint32_t feature) const;
  KdfResult<std::optional<std::vector<KeypointGeometry>>> resolve_feature_geometry(
      std::span<const std::uint32_t> ids) const;
  std::vector<std::uint32_t> storage_order() const;

  // ---- provenance ----
  // nullptr ("no sources") for a file without SIFT sources; loaded and checked once, then shared.
  KdfResult<std::shared_ptr<const KdfImageTable>> image_table() const;
  // nullopt for a file without SIFT sources.
  KdfResult<std::optional<std::vector<FeatureOrigin>>> resolve_origins(std::span<const std::uint32_t> ids) const;
  KdfResult<CachePin> origin_block(std::uint32_t block) const;

private:
  KdfFile() = default;
  KdfResult<std::shared_ptr<const KdfImageTable>> load_image_table() const;

  std::optional<std::uint32_t> image_count_;
  Metadata metadata_;
  ContentHash content_hash_;
  std::vector<std::uint32_t> storage_rows_;
  Corpus descriptors_;
  std::optional<Corpus> geometry_;
  EntryDirectory entries_;
  std::shared_ptr<Cache> cache_;
  mutable std::mutex archive_mutex_;
  std::optional<orvane_archive_io::ZipReader> archive_;
  mutable std::mutex table_mutex_;
  mutable std::shared_ptr<const KdfImageTable> image_table_;
  std::uint64_t max_metadata_bytes_ = 0;
  std::uint64_t max_compressed_bytes_ = 0;
  std::uint64_t max_leaf_features_ = 0;
  std::vector<std::uint64_t> tree_node_totals_;
  std::filesystem::path path_;
};

// ---- template definitions ----

template <class T>
KdfResult<std::vector<T>> bytes_to_pod(std::string_view name, std::span<const std::uint8_t> bytes,
                                       std::uint64_t count) {
  if (static_cast<unsigned __int128>(count) * sizeof(T) != bytes.size()) {
    return std::unexpected(KdfError::shape_mismatch(std::string(name) + ": typed length mismatch"));
  }
  std::vector<T> out(count);
  if (count != 0) std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

template <class Visitor>
auto KdfFile::with_tree_chunk(std::uint32_t tree, std::uint32_t chunk, Visitor&& visit) const
    -> std::invoke_result_t<Visitor&, const DecodedTreeChunk&> {
  auto pin = tree_chunk(tree, chunk);
  if (!pin) return std::unexpected(std::move(pin.error()));
  return visit(std::get<DecodedTreeChunk>(pin->value()));
}

template <class Visitor>
KdfResult<void> KdfFile::with_vectors(std::span<const std::uint32_t> ids, Visitor&& visit) const {
  const std::uint64_t n = metadata_.feature_count;
  const std::uint64_t r = metadata_.descriptor_block_rows;
  const std::size_t d = metadata_.dimension;
  std::size_t i = 0;
  while (i < ids.size()) {
    if (ids[i] >= n) return std::unexpected(KdfError::invalid_query("feature ID out of range"));
    const std::uint64_t b = storage_rows_[ids[i]] / r;
    auto pin = descriptor_block(static_cast<std::uint32_t>(b));
    if (!pin) return std::unexpected(std::move(pin.error()));
    const auto& scalars = std::get<DescriptorBlock>(pin->value()).scalars;
    // The bound is tested before the ID's storage row is looked up.
    while (i < ids.size() && ids[i] < n && storage_rows_[ids[i]] / r == b) {
      const std::uint64_t row = storage_rows_[ids[i]] % r;
      visit(ids[i], std::span<const std::uint8_t>(scalars.data() + row * d, d));
      ++i;
    }
    if (i < ids.size() && ids[i] >= n) return std::unexpected(KdfError::invalid_query("feature ID out of range"));
  }
  return {};
}

}  // namespace orvane_kdf_format
