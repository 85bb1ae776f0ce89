/*
 * Opens a `.kdf` archive, a ZIP of uncompressed entries that are themselves zstd frames, and
 * checks its structure before handing out a KdfFile. KdfFile::open first settles the entry
 * directory, then reads the JSON records under a shrinking metadata budget, then the row map and
 * the block offsets. Later steps rely on earlier ones: entry names and expected sizes derive from
 * metadata that has already been validated. Compressed corpus blocks are located here but not
 * read; each Corpus gets its own duplicated descriptor and absolute data offset. Failures return a
 * KdfError, and the partly filled file is dropped with its shared_ptr.
 */
#include "orvane_kdf_format/kdf_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "orvane_archive_io/archive_entry.hpp"
#include "orvane_archive_io/debug_quote.hpp"
#include "orvane_archive_io/zip_format.hpp"
#include "orvane_archive_io/zstd_frame.hpp"
#include "orvane_kdf_format/kdf_zstd.hpp"

namespace orvane_kdf_format {

namespace oai = orvane_archive_io;

// Ownership moves with the descriptor, and -1 marks a handle that owns nothing. The
// self-assignment test matters: without it, the handle would close its own descriptor and then
// reset itself to -1.
FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

// The new descriptor is owned separately but shares the open file description, including its file
// position. Positioned reads with pread neither use nor move that position, so duplicates do not
// disturb each other. The close-on-exec flag is set in the same call, leaving no moment in which a
// concurrent fork and exec could inherit the descriptor.
std::expected<FileHandle, oai::IoError> FileHandle::duplicate(int fd) {
  const int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (d < 0) return std::unexpected(oai::IoError::from_errno(errno));
  return FileHandle(d);
}

// Fills the whole buffer or fails; on failure, part of the buffer may already be overwritten.
// pread may return fewer bytes than asked, so a 46-byte request that yields 30 continues with 16
// bytes at offset + 30. An empty buffer succeeds without touching the file.
std::expected<void, oai::IoError> read_at_exact(int fd, std::span<std::uint8_t> buffer, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n = ::pread(fd, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      // A signal interrupted the call before any data arrived, so the same range is tried again.
      if (errno == EINTR) continue;
      return std::unexpected(oai::IoError::from_errno(errno));
    }
    // Zero means end of file here, because the loop condition keeps the requested length above
    // zero. errno is not set in this case, hence the custom error.
    if (n == 0) return std::unexpected(oai::IoError::custom("unexpected end of file"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Counts the records actually present on disk by walking them from start, independently of the
// list the ZIP reader built. The handle is taken by value and so is closed on return.
KdfResult<std::uint64_t> central_directory_entry_count(FileHandle handle, std::uint64_t start) {
  namespace zf = oai::zip_format;
  std::uint64_t count = 0;
  std::uint64_t at = start;
  std::uint8_t header[zf::kCentralHeaderSize];
  while (true) {
    // The signature is read alone because the record after the last central header can be shorter
    // than one; the end record may have just 22 bytes before the end of the file. A full-size read
    // there would report an error on a valid archive.
    if (auto s = read_at_exact(handle.fd(), std::span(header, 4), at); !s) {
      return std::unexpected(KdfError::from_io(std::move(s.error())));
    }
    // The first different signature ends the walk and counts as success.
    if (zf::get32(header) != zf::kCentralHeaderSig) return count;
    // The rest lands behind the signature, so field offsets below count from the start of the
    // record.
    if (auto s = read_at_exact(handle.fd(), std::span(header + 4, zf::kCentralHeaderSize - 4), at + 4); !s) {
      return std::unexpected(KdfError::from_io(std::move(s.error())));
    }
    // Offsets 28, 30 and 32 hold the lengths of the name, extra field and comment that follow the
    // fixed part. With a 20-byte name and neither of the others, the next record starts 46 + 20 =
    // 66 bytes further on. The sum is formed in 64 bits.
    const std::uint64_t skip =
        std::uint64_t{zf::get16(header + 28)} + zf::get16(header + 30) + zf::get16(header + 32);
    at += zf::kCentralHeaderSize + skip;
    if (count == std::numeric_limits<std::uint64_t>::max()) {
      return std::unexpected(KdfError::resource_limit("ZIP entry count overflow"));
    }
    ++count;
  }
}

// These sentences serve both as over_limit for the decoder and in the explicit size checks of
// open, so either path reports the same refusal.
constexpr std::string_view kMetadataOverBudget = "metadata exceeds budget";
constexpr std::string_view kHashOverBudget = "metadata and hash directory exceed budget";

// Reads one entry and decodes its zstd frame, returning the decoded bytes with the stored size. In
// exact mode the result must have expected_bytes bytes, and limit applies to the stored size
// alone. Otherwise limit bounds the stored and the decoded size alike, expected_bytes is ignored,
// and over_limit words the refusal of an overlong text.
KdfResult<std::pair<Bytes, std::uint64_t>> read_exact_or_bounded(const oai::ZipReader& archive,
                                                                 const EntryDirectory& entries, std::string_view name,
                                                                 bool exact, std::uint64_t expected_bytes,
                                                                 std::uint64_t limit, std::string_view over_limit) {
  auto it = entries.find(std::string(name));
  if (it == entries.end()) return std::unexpected(KdfError::invalid_format(fmt::format("missing entry {}", name)));
  const std::uint64_t stored_size = it->second;
  // Tested against the directory before the read, so an oversized entry is refused without loading
  // it.
  if (stored_size > limit) {
    return std::unexpected(
        KdfError::resource_limit(fmt::format("compressed entry {} exceeds its resource limit", name)));
  }
  auto index = archive.find(name);
  if (!index) return std::unexpected(KdfError::from_zip(oai::ZipError::not_found()));
  auto stored = archive.read(*index);
  if (!stored) return std::unexpected(KdfError::from_archive(std::move(stored.error())));
  Bytes decoded;
  if (exact) {
    auto d = decode_frame(*stored, static_cast<std::size_t>(expected_bytes));
    if (!d) {
      return std::unexpected(KdfError::invalid_format(fmt::format("zstd decode failed for {}: {}", name, d.error().text)));
    }
    decoded = std::move(*d);
    if (decoded.size() != expected_bytes) {
      return std::unexpected(KdfError::shape_mismatch(
          fmt::format("{}: expected {} bytes, got {}", name, expected_bytes, decoded.size())));
    }
  } else {
    // A JSON text is also held to the bomb limit of the archive layer: a few kilobytes of frame cannot
    // claim the whole metadata budget.
    const std::uint64_t cap = oai::json_payload_limit(stored_size);
    // The smaller bound wins, and the error tells which one it was. With a limit of 1000000 and a
    // cap of 64000, an overlong text is refused naming 64000; with a cap at or above the limit,
    // over_limit is reported instead. If over_limit is empty, the failure falls through to the
    // generic decode error.
    const std::uint64_t bound = std::min(limit, cap);
    auto d = decode_bounded(*stored, static_cast<std::size_t>(std::min<std::uint64_t>(bound, SIZE_MAX)));
    if (!d && d.error().too_long && cap < limit) {
      return std::unexpected(KdfError::resource_limit(
          fmt::format("zstd decode failed for {}: payload exceeds {} bytes", name, cap)));
    }
    // The text is longer than the caller's budget lets it be: that is the budget's refusal, not damage.
    if (!d && d.error().too_long && !over_limit.empty())
      return std::unexpected(KdfError::resource_limit(std::string(over_limit)));
    if (!d) {
      return std::unexpected(
          KdfError::invalid_format(fmt::format("zstd decode failed for {}: {}", name, d.error().text)));
    }
    decoded = std::move(*d);
  }
  return std::pair{std::move(decoded), stored_size};
}

// The single limit covers the stored frame and the decoded text; the stored size is dropped from
// the result.
KdfResult<Bytes> read_bounded_json_raw(const oai::ZipReader& archive, const EntryDirectory& entries,
                                       std::string_view name, std::uint64_t limit, std::string_view over_limit) {
  auto r = read_exact_or_bounded(archive, entries, name, false, 0, limit, over_limit);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(r->first);
}

KdfResult<Bytes> read_exact_raw(const oai::ZipReader& archive, const EntryDirectory& entries, std::string_view name,
                                std::uint64_t expected_bytes, std::uint64_t limit) {
  auto r = read_exact_or_bounded(archive, entries, name, true, expected_bytes, limit);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(r->first);
}

// Keeps the stored size in the result, for callers that account for compressed bytes as well.
KdfResult<std::pair<Bytes, std::uint64_t>> read_exact_counted(const oai::ZipReader& archive,
                                                              const EntryDirectory& entries, std::string_view name,
                                                              std::uint64_t expected_bytes, std::uint64_t limit) {
  return read_exact_or_bounded(archive, entries, name, true, expected_bytes, limit);
}

// open calls this before validate_metadata, so an index of another version that still parses gets
// the advice to rebuild instead of a complaint about some field.
KdfResult<void> check_format_and_version(const Metadata& m) {
  if (m.format != "kdf" || m.metric != "squared_l2") {
    return std::unexpected(KdfError::invalid_format("unsupported format or metric"));
  }
  if (m.version != KDF_VERSION) {
    return std::unexpected(KdfError::invalid_format(fmt::format(
        "this is a version {} index and this build reads version {}; rebuild the index", m.version, KDF_VERSION)));
  }
  return {};
}

namespace {

// std::set iterates in sorted order, so the answer is the smallest such name and the error text is
// the same on each run.
std::optional<std::string> first_not_in(const std::set<std::string>& from,
                                        const std::set<std::string>& other) {
  for (const auto& name : from) {
    if (!other.contains(name)) return name;
  }
  return std::nullopt;
}

std::string optional_name(const std::optional<std::string>& name) {
  return name ? "Some(" + orvane_archive_io::debug_quoted(*name) + ")" : "None";
}

// Parse failures become Json errors here, while a frame that fails to decode has already been
// reported as InvalidFormat or ResourceLimit.
template <class T>
KdfResult<T> parse_record(std::span<const std::uint8_t> bytes) {
  auto v = oai::from_json_text<T>(oai::as_text(bytes));
  if (!v) return std::unexpected(KdfError::from_json(std::move(v.error())));
  return std::move(*v);
}

// Reads the offsets entry and places the frames entry in the file.
KdfResult<Corpus> locate_corpus(const oai::ZipReader& archive, const EntryDirectory& entries,
                                const std::string& frames_name, const std::string& offsets_name,
                                std::uint64_t blocks, const KdfReadLimits& limits) {
  // The prefix only selects the wording of the errors below; both corpora go through the same
  // checks.
  const std::string label = frames_name.starts_with("features/geometry.") ? "geometry" : "descriptor";
  // There is one offset more than there are blocks, at 8 bytes each, so that each block has a
  // start and an end. For 3 blocks this expects 32 bytes, for example 0, 100, 250, 400 for a
  // frames entry of 400 stored bytes.
  auto bytes = read_exact_raw(archive, entries, offsets_name, 8 * (blocks + 1), limits.max_compressed_bytes);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto offsets = bytes_to_pod<std::uint64_t>(offsets_name, *bytes, blocks + 1);
  if (!offsets) return std::unexpected(std::move(offsets.error()));
  auto it = entries.find(frames_name);
  if (it == entries.end()) return std::unexpected(KdfError::invalid_format(frames_name + " is missing"));
  const std::uint64_t stored = it->second;
  auto index = archive.find(frames_name);
  if (!index) return std::unexpected(KdfError::invalid_format(frames_name + " has no data offset"));
  auto data = archive.data_offset(*index);
  if (!data) return std::unexpected(KdfError::from_archive(std::move(data.error())));
  const auto& o = *offsets;
  if (o.front() != 0) return std::unexpected(KdfError::invalid_format(label + " block offsets do not start at zero"));
  // Equal neighbours pass; a decrease would make the length of a block, the difference of two
  // offsets, wrap around in unsigned arithmetic.
  for (std::size_t i = 1; i < o.size(); ++i) {
    if (o[i] < o[i - 1]) return std::unexpected(KdfError::invalid_format(label + " block offsets are not monotonic"));
  }
  // Together with the zero start and the order check, this confines each block to the frames
  // entry, so adding data_offset cannot lead into a neighbouring entry.
  if (o.back() != stored) {
    return std::unexpected(KdfError::invalid_format(fmt::format("{} block offsets end at {} but {} stores {} bytes",
                                                                label, o.back(), frames_name, stored)));
  }
  // The corpus owns a duplicate, so its reads depend neither on the archive's descriptor nor on
  // the lifetime of the reader.
  auto handle = FileHandle::duplicate(archive.fd());
  if (!handle) return std::unexpected(KdfError::from_io(std::move(handle.error())));
  Corpus c;
  c.block_offsets = std::move(*offsets);
  c.data_offset = *data;
  c.file = std::move(*handle);
  c.damage_context = oai::ZipReader::damage_context(archive.path(), frames_name);
  return c;
}

}  // namespace

std::string describe_entry_difference(const std::set<std::string>& expected, const std::set<std::string>& actual) {
  return describe_entry_difference(
      EntrySetDifference{first_not_in(expected, actual), first_not_in(actual, expected)});
}

// For a lone missing entry a the text reads: archive entry set mismatch (missing=Some("a"),
// unexpected=None).
std::string describe_entry_difference(const EntrySetDifference& difference) {
  return fmt::format("archive entry set mismatch (missing={}, unexpected={})",
                     optional_name(difference.missing), optional_name(difference.unexpected));
}

// The order of steps is part of the contract: limits are checked before the file is touched, sizes
// before the data they bound, and hashes before the values are used to build the object.
KdfResult<std::shared_ptr<KdfFile>> KdfFile::open(const std::filesystem::path& path, const KdfReadLimits& limits) {
  if (limits.query_workers == 0) return std::unexpected(KdfError::resource_limit("query_workers must be positive"));
  if (limits.cache_bytes == 0 || limits.max_in_flight_bytes == 0 || limits.max_compressed_bytes == 0 ||
      limits.max_metadata_bytes == 0 || limits.max_chunk_bytes == 0) {
    return std::unexpected(KdfError::resource_limit("all byte limits must be positive"));
  }
  auto zip = oai::ZipReader::open(path);
  if (!zip) return std::unexpected(KdfError::from_archive(std::move(zip.error())));
  const oai::ZipReader& archive = *zip;

  auto counting = FileHandle::duplicate(archive.fd());
  if (!counting) return std::unexpected(KdfError::from_io(std::move(counting.error())));
  auto headers = central_directory_entry_count(std::move(*counting), archive.central_directory_offset());
  if (!headers) return std::unexpected(std::move(headers.error()));
  {
    // The reader keeps every record; a name it holds twice counts once, as one record per name.
    std::set<std::string_view> distinct;
    for (const auto& e : archive.entries()) distinct.insert(e.name);
    // With 5 headers on disk of which two share a name, distinct holds 4 and the archive is
    // refused. Comparing with archive.size() would miss this, since the reader keeps both records.
    if (*headers != distinct.size()) {
      return std::unexpected(KdfError::invalid_format("duplicate ZIP entry in central directory"));
    }
  }

  std::shared_ptr<KdfFile> file(new KdfFile());
  EntryDirectory& entries = file->entries_;
  std::uint64_t charge = 0;
  for (std::size_t i = 0; i < archive.size(); ++i) {
    // Only the error matters here: an entry whose data cannot be located fails the open now, even
    // if it would not be read until later.
    if (auto d = archive.data_offset(i); !d) return std::unexpected(KdfError::from_archive(std::move(d.error())));
    const auto& e = archive.entry(i);
    if (!e.name.empty() && (e.name.back() == '/' || e.name.back() == '\\')) {
      return std::unexpected(KdfError::invalid_format("directory ZIP entry is forbidden: " + e.name));
    }
    // Each entry is charged 64 bytes plus its name length before it enters the map. Names of 10
    // and 20 bytes cost 74 + 84 = 158.
    const std::uint64_t add = 64 + e.name.size();
    // The test is written as a subtraction because charge + add could itself wrap around.
    if (charge > std::numeric_limits<std::uint64_t>::max() - add) {
      return std::unexpected(KdfError::resource_limit("ZIP directory accounting overflow"));
    }
    charge += add;
    if (charge > limits.max_metadata_bytes) {
      return std::unexpected(KdfError::resource_limit("ZIP directory exceeds max_metadata_bytes"));
    }
    // Method 0 means the ZIP layer adds no compression, so compressed_size is the length of the
    // zstd data itself, and corpus blocks can be read straight from their file offsets.
    if (e.method != 0) return std::unexpected(KdfError::invalid_format("ZIP entry is not STORE: " + e.name));
    if (!entries.emplace(e.name, e.compressed_size).second) {
      return std::unexpected(KdfError::invalid_format("duplicate ZIP entry: " + e.name));
    }
  }
  // Cannot underflow, as the loop refuses a charge above the maximum. The JSON texts share what is
  // left: of 1000 bytes, a directory charge of 158 leaves 842, and a metadata text of 500 then
  // leaves 342 for the hash record.
  std::uint64_t remaining = limits.max_metadata_bytes - charge;

  auto meta_bytes =
      read_bounded_json_raw(archive, entries, METADATA_ENTRY, std::min(limits.max_compressed_bytes, remaining),
                            kMetadataOverBudget);
  if (!meta_bytes) return std::unexpected(std::move(meta_bytes.error()));
  auto meta = parse_record<Metadata>(*meta_bytes);
  if (!meta) return std::unexpected(std::move(meta.error()));
  if (auto s = check_format_and_version(*meta); !s) return std::unexpected(std::move(s.error()));
  // Keeps the subtraction below from wrapping, without relying on the decoder's own bound.
  if (meta_bytes->size() > remaining) return std::unexpected(KdfError::resource_limit(std::string(kMetadataOverBudget)));
  remaining -= meta_bytes->size();

  auto hash_bytes = read_bounded_json_raw(archive, entries, CONTENT_HASH_ENTRY, remaining, kHashOverBudget);
  if (!hash_bytes) return std::unexpected(std::move(hash_bytes.error()));
  auto hash = parse_record<ContentHash>(*hash_bytes);
  if (!hash) return std::unexpected(std::move(hash.error()));

  auto largest = validate_metadata(*meta, *hash, limits);
  if (!largest) return std::unexpected(std::move(largest.error()));
  // The hash covers the decoded text byte for byte. Recompressing the entry keeps it valid,
  // whereas reformatting the JSON does not, even with equal values.
  if (hash_string(oai::xxh128(*meta_bytes)) != hash->metadata_xxh128) {
    return std::unexpected(KdfError::integrity_mismatch("metadata hash mismatch"));
  }

  const bool has_sources = meta->feature_source == FEATURE_SOURCE_SIFT;
  if (has_sources) {
    // The hash record is deducted only in this branch, because the images record is the last one
    // to draw on the budget.
    if (hash_bytes->size() > remaining) {
      return std::unexpected(KdfError::resource_limit(std::string(kHashOverBudget)));
    }
    remaining -= hash_bytes->size();
    auto images_bytes =
        read_bounded_json_raw(archive, entries, IMAGES_METADATA_ENTRY, std::min(remaining, limits.max_compressed_bytes));
    if (!images_bytes) return std::unexpected(std::move(images_bytes.error()));
    auto images = parse_record<ImagesMetadata>(*images_bytes);
    if (!images) return std::unexpected(std::move(images.error()));
    file->image_count_ = images->image_count;
  }

  // This has to follow the images record, since the expected names depend on image_count_. One
  // absent or one surplus entry is enough to refuse the archive.
  std::set<std::string> actual;
  for (const auto& [name, size] : entries) actual.insert(name);
  auto difference = entry_set_difference(*meta, file->image_count_, actual);
  if (!difference) return std::unexpected(std::move(difference.error()));
  if (difference->missing || difference->unexpected) {
    return std::unexpected(KdfError::invalid_format(describe_entry_difference(*difference)));
  }

  const std::uint64_t f = meta->feature_count;
  // The row map takes 4 bytes per feature, and the fifth is reserved for the scratch space of its
  // validation. A million features thus need 5000000 bytes, checked before the map is read.
  if (5 * f > limits.max_address_map_bytes) {
    return std::unexpected(KdfError::resource_limit(fmt::format(
        "storage row map and validation scratch require more than {} bytes", limits.max_address_map_bytes)));
  }
  const std::string rows_name = storage_rows_entry_name(f);
  auto rows_bytes = read_exact_raw(archive, entries, rows_name, 4 * f, limits.max_compressed_bytes);
  if (!rows_bytes) return std::unexpected(std::move(rows_bytes.error()));
  // The bytes are hashed before they are interpreted, so damage shows up as an integrity mismatch
  // and not as a bad permutation.
  if (hash_string(oai::xxh128(*rows_bytes)) != hash->storage_rows_xxh128) {
    return std::unexpected(KdfError::integrity_mismatch("storage-row hash mismatch"));
  }
  auto rows = bytes_to_pod<std::uint32_t>(rows_name, *rows_bytes, f);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (auto s = validate_permutation(*rows, f, "storage row map"); !s) return std::unexpected(std::move(s.error()));

  // A last, partly filled block counts as a whole one: 1000 features in blocks of 256 rows give 4
  // blocks and 5 offsets.
  const std::uint64_t blocks = ceil_div(f, meta->descriptor_block_rows);
  auto descriptors = locate_corpus(archive, entries, corpus_entry_name(f, meta->dimension),
                                   block_offsets_entry_name(blocks + 1), blocks, limits);
  if (!descriptors) return std::unexpected(std::move(descriptors.error()));
  if (has_sources) {
    // Geometry uses the same block count as the descriptors, so one block number covers the same
    // range of storage rows in both.
    auto geometry = locate_corpus(archive, entries, geometry_entry_name(f), geometry_block_offsets_entry_name(blocks + 1),
                                  blocks, limits);
    if (!geometry) return std::unexpected(std::move(geometry.error()));
    file->geometry_ = std::move(*geometry);
  }

  // The cache is also told the size of the row map, 4 bytes per feature, and the value that
  // validate_metadata returned.
  file->cache_ = Cache::create(static_cast<std::size_t>(limits.cache_bytes),
                               static_cast<std::size_t>(limits.max_in_flight_bytes), static_cast<std::size_t>(4 * f),
                               static_cast<std::size_t>(*largest));
  // The moves wait until the locals have had their last use. The reference archive points into
  // zip, so it must not be used once zip has been moved.
  file->metadata_ = std::move(*meta);
  file->content_hash_ = std::move(*hash);
  file->storage_rows_ = std::move(*rows);
  file->descriptors_ = std::move(*descriptors);
  file->archive_ = std::move(*zip);
  file->max_metadata_bytes_ = limits.max_metadata_bytes;
  file->max_compressed_bytes_ = limits.max_compressed_bytes;
  file->max_leaf_features_ = limits.max_leaf_features;
  file->path_ = path;
  // Works on the stored copy because meta has been moved from. Totals are in the order of the
  // trees, so the same index serves both; chunks of 100 and 50 nodes give 150.
  for (const auto& tree : file->metadata_.trees) {
    std::uint64_t total = 0;
    for (const auto& c : tree.chunks) total += c.node_count;
    file->tree_node_totals_.push_back(total);
  }
  return file;
}

// The lock is held through both the read and the decoding, so concurrent calls on one file run one
// after another. The compressed limit given to open still applies, and the decoded size must match
// expected_bytes.
KdfResult<Bytes> KdfFile::read_entry_exact(std::string_view name, std::uint64_t expected_bytes) const {
  std::lock_guard lock(archive_mutex_);
  return read_exact_raw(*archive_, entries_, name, expected_bytes, max_compressed_bytes_);
}

}  // namespace orvane_kdf_format
