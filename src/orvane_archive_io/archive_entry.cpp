#include "orvane_archive_io/archive_entry.hpp"

#include <fmt/format.h>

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

std::expected<Bytes, ArchiveIoError> read_sized_payload(const ZipReader& zip, std::string_view name,
                                                        std::uint64_t count, std::size_t element_size, bool hashes) {
  auto stored = read_stored(zip, name);
  if (!stored) return std::unexpected(stored.error());
  const std::size_t limit = zstd_detail::exact_limit(count, element_size);
  auto decoded = zstd_detail::decode_limited(name, stored->bytes, limit);
  if (!decoded) return std::unexpected(decoded.error());
  if (decoded->over_limit) {
    const bool recorded = decoded->declared_size && *decoded->declared_size > limit;
    return std::unexpected(zstd_detail::element_count_error(
        name, count, element_size, hashes,
        recorded ? std::to_string(*decoded->declared_size) : "more than " + std::to_string(limit)));
  }
  auto checked = hashes ? check_hash_array_length(name, decoded->payload.size(), count)
                        : check_array_length(name, decoded->payload.size(), count, element_size);
  if (!checked) return std::unexpected(checked.error());
  return std::move(decoded->payload);
}

}  // namespace entry_detail

std::expected<std::vector<DigestBytes>, ArchiveIoError> read_uint128_array(const ZipReader& zip,
                                                                          std::string_view name, std::uint64_t count) {
  auto stored = entry_detail::read_stored(zip, name);
  if (!stored) return std::unexpected(stored.error());
  return zstd_detail::decode_elements<DigestBytes>(name, stored->bytes, count, true);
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
