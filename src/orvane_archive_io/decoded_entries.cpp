#include "orvane_archive_io/decoded_entries.hpp"

#include <optional>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace orvane_archive_io {

std::expected<DecodedEntries, ArchiveIoError> DecodedEntries::read_all(const ZipReader& zip) {
  struct Stored {
    std::string name;
    Bytes bytes;
    std::uint64_t stored_size;
  };
  std::vector<Stored> list;
  list.reserve(zip.size());
  for (std::size_t i = 0; i < zip.size(); ++i) {
    const ZipEntryInfo& info = zip.entry(i);
    if (info.is_directory()) continue;
    auto bytes = zip.read(i);
    if (!bytes) return std::unexpected(bytes.error());
    list.push_back(Stored{info.name, std::move(*bytes), info.compressed_size});
  }

  std::vector<std::optional<std::expected<Bytes, ArchiveIoError>>> results(list.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, list.size()), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) results[i] = decode_zst(list[i].name, list[i].bytes, list[i].stored_size);
  });

  DecodedEntries out;
  out.table_.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    // The first failure in directory order wins, whichever finished first.
    if (!*results[i]) return std::unexpected(results[i]->error());
    Bytes().swap(list[i].bytes);
    out.table_.insert_or_assign(std::move(list[i].name), std::move(**results[i]));
  }
  return out;
}

bool DecodedEntries::contains(std::string_view name) const { return table_.find(name) != table_.end(); }

std::expected<std::span<const std::uint8_t>, ArchiveIoError> DecodedEntries::zst_entry(std::string_view name) const {
  auto it = table_.find(name);
  if (it == table_.end()) return std::unexpected(ArchiveIoError::from_zip(ZipError::not_found()));
  return std::span<const std::uint8_t>(it->second);
}

std::expected<std::vector<DigestBytes>, ArchiveIoError> DecodedEntries::uint128_array(std::string_view name,
                                                                                     std::uint64_t count) const {
  auto payload = zst_entry(name);
  if (!payload) return std::unexpected(payload.error());
  return bytes_to_uint128(name, *payload, count);
}

}  // namespace orvane_archive_io
