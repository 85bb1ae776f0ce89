#include "orvane_archive_io/archive_entry.hpp"

#include "orvane_archive_io/crc32.hpp"
#include "orvane_archive_io/entry_name.hpp"
#include "orvane_archive_io/zstd_count.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <unistd.h>
#include <zstd.h>

namespace orvane_archive_io {

std::expected<void, ArchiveIoError> write_binary_entry(ZipWriter& zip, std::string_view name,
                                                       std::span<const std::uint8_t> payload, int level) {
  auto frame = zstd_compress_scratch(payload, level);
  if (!frame) return std::unexpected(frame.error());
  return zip.add_entry(name, *frame);
}

std::expected<void, ArchiveIoError> write_binary_entry_hashed(ZipWriter& zip, std::string_view name,
                                                              std::span<const std::uint8_t> payload, int level,
                                                              Xxh3Stream& state) {
  if (auto s = write_binary_entry(zip, name, payload, level); !s) return s;
  state.update(payload);
  return {};
}

std::expected<std::string, ArchiveIoError> write_json_text_entry(ZipWriter& zip, std::string_view name,
                                                                std::string text, int level) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (auto s = write_binary_entry(zip, name, bytes, level); !s) return std::unexpected(s.error());
  return text;
}

std::expected<Bytes, ArchiveIoError> read_zst_entry(const ZipReader& zip, std::string_view name) {
  if (auto shape = parse_array_entry_name(name); shape && shape->byte_length() && !is_json_entry_name(name)) {
    // An array payload is bounded by its name alone, so it can be streamed from the file as it is
    // decoded, with the limit and sentences of decode_zst.
    const std::size_t limit = payload_limit_for_name(name);
    Bytes payload;
    zstd_detail::BytesTarget target(payload);
    auto outcome = entry_detail::decode_entry_into(zip, name, limit, target);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    if (outcome->over_limit) {
      const zstd_detail::Decoded decoded{{}, true, outcome->declared_size};
      return std::unexpected(zstd_detail::over_limit_error(name, *shape->byte_length(), decoded, limit));
    }
    payload.resize(outcome->produced);
    return payload;
  }
  auto stored = entry_detail::read_stored(zip, name);
  if (!stored) return std::unexpected(stored.error());
  return decode_zst(name, stored->bytes, stored->stored_size);
}

std::expected<Bytes, ArchiveIoError> read_zst_entry_sized(const ZipReader& zip, std::string_view name,
                                                          std::uint64_t count, std::size_t element_size) {
  return entry_detail::read_sized_payload(zip, name, count, element_size, false);
}

std::expected<void, ArchiveIoError> check_array_length(std::string_view name, std::size_t payload_length,
                                                       std::uint64_t count, std::size_t element_size) {
  const unsigned __int128 expected = static_cast<unsigned __int128>(count) * element_size;
  if (expected == payload_length) return {};
  return std::unexpected(ArchiveIoError::shape_mismatch(
      fmt::format("{}: expected {} bytes ({} elements), got {} bytes", name, static_cast<std::uint64_t>(expected), count,
                  payload_length)));
}

std::expected<void, ArchiveIoError> check_hash_array_length(std::string_view name, std::size_t payload_length,
                                                            std::uint64_t count) {
  const unsigned __int128 expected = static_cast<unsigned __int128>(count) * 16;
  if (expected == payload_length) return {};
  return std::unexpected(ArchiveIoError::shape_mismatch(fmt::format("{}: expected {} bytes ({} hashes), got {} bytes", name,
                                                                    static_cast<std::uint64_t>(expected), count,
                                                                    payload_length)));
}

namespace entry_detail {

std::expected<StoredEntry, ArchiveIoError> read_stored(const ZipReader& zip, std::string_view name) {
  auto index = zip.find(name);
  if (!index) return std::unexpected(ArchiveIoError::from_zip(ZipError::not_found()));
  auto bytes = zip.read(*index);
  if (!bytes) return std::unexpected(bytes.error());
  return StoredEntry{std::move(*bytes), zip.entry(*index).compressed_size};
}

namespace {
// A stored entry's bytes read from the file a piece at a time into this thread's reused buffer, its
// CRC-32 taken as they pass.
class FileChunks final : public zstd_detail::StoredChunks {
public:
  FileChunks(int fd, std::uint64_t offset, std::uint64_t size) : fd_(fd), offset_(offset), left_(size) {}

  std::optional<std::span<const std::uint8_t>> next() override {
    if (left_ == 0) return std::span<const std::uint8_t>();
    std::uint8_t* buffer = thread_buffer();
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left_, kChunkBytes));
    std::size_t done = 0;
    while (done < want) {
      const ssize_t n = ::pread(fd_, buffer + done, want - done, static_cast<off_t>(offset_ + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      done += static_cast<std::size_t>(n);
    }
    // A piece that ends inside a block makes the decoder copy that whole block into its own buffer;
    // ending it at the last block boundary lets every block be decoded where it lies. The rest is
    // read again with the next piece.
    const std::size_t cut = want == left_ ? want : whole_blocks(buffer, want);
    offset_ += cut;
    left_ -= cut;
    crc_ = crc32_update(crc_, {buffer, cut});
    return std::span<const std::uint8_t>(buffer, cut);
  }
  std::uint32_t crc() const { return crc_; }

private:
  static constexpr std::size_t kChunkBytes = std::size_t{256} << 10;
  static constexpr std::uint32_t kFrameMagic = 0xFD2FB528;

  // The length of the longest prefix of `data` that ends where a frame header, a block or a frame
  // ends, carrying the position within the frames on to the next piece. Anything it does not
  // follow (a skippable frame, a malformed header) ends the walk for good and gives `size`: the
  // pieces are then cut as they come, and the decoder judges the bytes.
  std::size_t whole_blocks(const std::uint8_t* data, std::size_t size) {
    if (lost_) return size;
    std::size_t at = 0;
    std::size_t boundary = 0;
    bool in_frame = in_frame_;
    bool checksum = checksum_;
    for (;;) {
      if (!in_frame) {
        if (size - at < 5) break;
        std::uint32_t magic;
        std::memcpy(&magic, data + at, 4);
        if (magic != kFrameMagic) return give_up(size);
        const std::uint8_t descriptor = data[at + 4];
        if ((descriptor & 0x08) != 0) return give_up(size);  // reserved bit
        const bool single_segment = (descriptor & 0x20) != 0;
        constexpr std::size_t kDictIdBytes[4] = {0, 1, 2, 4};
        constexpr std::size_t kContentSizeBytes[4] = {0, 2, 4, 8};
        const std::size_t size_field = (descriptor >> 6) == 0 ? (single_segment ? 1 : 0) : kContentSizeBytes[descriptor >> 6];
        const std::size_t header = 5 + (single_segment ? 0 : 1) + kDictIdBytes[descriptor & 3] + size_field;
        if (header > size - at) break;
        checksum = (descriptor & 0x04) != 0;
        at += header;
        in_frame = true;
      } else {
        if (size - at < 3) break;
        const std::uint32_t head = data[at] | (data[at + 1] << 8) | (static_cast<std::uint32_t>(data[at + 2]) << 16);
        const bool last = (head & 1) != 0;
        const std::uint32_t type = (head >> 1) & 3;
        if (type == 3) return give_up(size);
        const std::size_t body = type == 1 ? 1 : (head >> 3);
        const std::size_t whole = 3 + body + (last && checksum ? 4 : 0);
        if (whole > size - at) break;
        at += whole;
        in_frame = !last;
      }
      boundary = at;
      in_frame_ = in_frame;
      checksum_ = checksum;
    }
    if (boundary == 0) return give_up(size);
    return boundary;
  }
  std::size_t give_up(std::size_t size) {
    lost_ = true;
    return size;
  }
  static std::uint8_t* thread_buffer() {
    thread_local std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kChunkBytes]);  // uninitialised
    return buffer.get();
  }
  int fd_;
  std::uint64_t offset_;
  std::uint64_t left_;
  std::uint32_t crc_ = 0;
  bool in_frame_ = false;  // the next piece starts inside a frame, at a block
  bool checksum_ = false;  // that frame ends with a 4-byte checksum
  bool lost_ = false;
};
// A target that takes its whole known size at the first request, so that it never grows by copying.
class SizedTarget final : public zstd_detail::DecodeTarget {
public:
  SizedTarget(zstd_detail::DecodeTarget& inner, std::size_t size) : inner_(inner), size_(size) {}
  std::span<std::uint8_t> grow(std::size_t bytes) override { return inner_.grow(std::max(bytes, size_)); }

private:
  zstd_detail::DecodeTarget& inner_;
  std::size_t size_;
};

// Stored bytes below this share of the payload mean data that shrinks more than the decoder's first
// guess allows for: its storage is reserved at its size (or, where that cannot be had, its length is
// counted first), so that it is never grown by copying.
constexpr std::uint64_t kCountFirstRatio = 8;
// The largest such payload whose storage is reserved ahead rather than counted first: sanitizers and
// fuzzers take one allocation past a few GiB for a fault, and a strict overcommit policy charges the
// whole reservation.
constexpr std::size_t kReserveAheadBytes = std::size_t{1} << 30;
}  // namespace

std::expected<zstd_detail::DecodeOutcome, ArchiveIoError> decode_entry_into(const ZipReader& zip,
                                                                            std::string_view name, std::size_t limit,
                                                                            zstd_detail::DecodeTarget& target) {
  auto index = zip.find(name);
  if (!index) return std::unexpected(ArchiveIoError::from_zip(ZipError::not_found()));
  const ZipEntryInfo& e = zip.entry(*index);
  if (e.method == 0 && (e.flags & 1) == 0 && e.compressed_size == e.uncompressed_size) {
    if (auto start = zip.data_offset(*index)) {
      // A frame recording the whole limit (an array's exact length) that shrank far more than usual.
      // Its storage is reserved at that size and committed only as bytes come out, so it grows in
      // place; where that much address space cannot be set aside, its bytes are counted first and
      // the storage is allocated once at its size.
      std::optional<std::size_t> known;
      if (e.compressed_size < limit / kCountFirstRatio) {
        std::uint8_t head[18];  // the longest frame header
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof head, e.compressed_size));
        if (::pread(zip.fd(), head, n, static_cast<off_t>(*start)) == static_cast<ssize_t>(n) &&
            ZSTD_getFrameContentSize(head, n) == limit && !(limit <= kReserveAheadBytes && target.reserve(limit))) {
          FileChunks counting(zip.fd(), *start, e.compressed_size);
          if (zstd_detail::chunks_decode_to(counting, limit)) known = limit;
        }
      }
      FileChunks chunks(zip.fd(), *start, e.compressed_size);
      SizedTarget sized(target, known.value_or(0));
      auto produced = zstd_detail::decode_chunks_into(chunks, e.compressed_size, limit, sized);
      if (produced && chunks.crc() == e.crc32) return zstd_detail::DecodeOutcome{*produced, false, std::nullopt};
    }
  }
  auto bytes = zip.read(*index);
  if (!bytes) return std::unexpected(bytes.error());
  return zstd_detail::decode_into(name, *bytes, limit, target);
}

std::expected<Bytes, ArchiveIoError> read_sized_payload(const ZipReader& zip, std::string_view name,
                                                        std::uint64_t count, std::size_t element_size, bool hashes) {
  const std::size_t limit = zstd_detail::exact_limit(count, element_size);
  Bytes payload;
  zstd_detail::BytesTarget target(payload);
  auto decoded = decode_entry_into(zip, name, limit, target);
  if (!decoded) return std::unexpected(decoded.error());
  if (decoded->over_limit) {
    const bool recorded = decoded->declared_size && *decoded->declared_size > limit;
    return std::unexpected(zstd_detail::element_count_error(
        name, count, element_size, hashes,
        recorded ? std::to_string(*decoded->declared_size) : "more than " + std::to_string(limit)));
  }
  payload.resize(decoded->produced);
  auto checked = hashes ? check_hash_array_length(name, payload.size(), count)
                        : check_array_length(name, payload.size(), count, element_size);
  if (!checked) return std::unexpected(checked.error());
  return payload;
}

}  // namespace entry_detail

std::expected<std::vector<DigestBytes>, ArchiveIoError> read_uint128_array(const ZipReader& zip,
                                                                          std::string_view name, std::uint64_t count) {
  return entry_detail::read_elements<DigestBytes>(zip, name, count, sizeof(DigestBytes), true);
}

std::expected<std::vector<DigestBytes>, ArchiveIoError> bytes_to_uint128(std::string_view name,
                                                                        std::span<const std::uint8_t> payload,
                                                                        std::uint64_t count) {
  if (auto s = check_hash_array_length(name, payload.size(), count); !s) return std::unexpected(s.error());
  return copy_elements<DigestBytes>(payload);
}

U32View raw_to_u32(std::span<const std::uint8_t> payload) {
  U32View v;
  const std::size_t n = payload.size() / 4;
  if (n == 0) return v;
  if (reinterpret_cast<std::uintptr_t>(payload.data()) % alignof(std::uint32_t) == 0) {
    v.view_ = std::span<const std::uint32_t>(reinterpret_cast<const std::uint32_t*>(payload.data()), n);
  } else {
    v.owned_.resize(n);
    std::memcpy(v.owned_.data(), payload.data(), n * 4);
    v.view_ = v.owned_;
  }
  return v;
}

}  // namespace orvane_archive_io
