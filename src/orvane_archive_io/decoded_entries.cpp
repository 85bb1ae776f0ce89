/*
 * Turns an archive into a table of decoded payloads in three stages: the raw entries are read one
 * after another, decoded in parallel, then moved into the table in directory order. The workers
 * share their input for reading and each writes only its own result slots, so no lock is needed.
 * When a list of expected entries is given, an unlisted one is checked but not kept. Later lookups
 * only read the table.
 */
#include "orvane_archive_io/decoded_entries.hpp"

#include <optional>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace orvane_archive_io {

namespace {

struct Stored {
  std::string name;
  Bytes bytes;
  std::uint64_t stored_size;
};

// One entry's payload, or nothing for an entry that is only checked.
using Decoded = std::expected<std::optional<Bytes>, ArchiveIoError>;

Decoded decode_one(const Stored& e, const ExpectedEntries* expected) {
  if (expected == nullptr) return decode_zst(e.name, e.bytes, e.stored_size);
  const auto it = expected->find(e.name);
  if (it == expected->end()) {
    auto checked = check_zst(e.name, e.bytes, e.stored_size);
    if (!checked) return std::unexpected(std::move(checked.error()));
    // An empty optional is a success without a payload, which keeps the entry out of the table.
    return std::nullopt;
  }
  // An entry listed without a byte count gets the bound that decode_zst derives from its name.
  if (!it->second) return decode_zst(e.name, e.bytes, e.stored_size);
  const std::uint64_t bytes = *it->second;
  // Where size_t has 32 bits, a plain cast would wrap a count of 2^32 to 0; clamping keeps the
  // bound large.
  return decode_zst_bounded(e.name, e.bytes, bytes > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(bytes));
}

}  // namespace

std::expected<DecodedEntries, ArchiveIoError> DecodedEntries::read_all(const ZipReader& zip) {
  return read_entries(zip, nullptr);
}

std::expected<DecodedEntries, ArchiveIoError> DecodedEntries::read_all(const ZipReader& zip,
                                                                       const ExpectedEntries& expected) {
  return read_entries(zip, &expected);
}

std::expected<DecodedEntries, ArchiveIoError> DecodedEntries::read_entries(const ZipReader& zip,
                                                                           const ExpectedEntries* expected) {
  std::vector<Stored> list;
  list.reserve(zip.size());
  for (std::size_t i = 0; i < zip.size(); ++i) {
    const ZipEntryInfo& info = zip.entry(i);
    if (info.is_directory()) continue;
    auto bytes = zip.read(i);
    // Reading ends before decoding begins, so a read error in a late entry is reported even if an
    // earlier entry would fail to decode.
    if (!bytes) return std::unexpected(bytes.error());
    list.push_back(Stored{info.name, std::move(*bytes), info.compressed_size});
  }

  // One slot per entry keeps results in directory order. parallel_for returns after all slots are
  // filled, so the loop below may dereference each of them.
  std::vector<std::optional<Decoded>> results(list.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, list.size()),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t i = r.begin(); i != r.end(); ++i)
                        results[i] = decode_one(list[i], expected);
                    });

  DecodedEntries out;
  out.table_.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    // The first failure in directory order wins, whichever finished first.
    Decoded& result = *results[i];
    if (!result) return std::unexpected(std::move(result.error()));
    // The compressed bytes move into a temporary that dies here, so they are released while later
    // entries are still being moved.
    Bytes().swap(list[i].bytes);
    // The error case is gone by now, so this tests the optional inside: an entry that was only
    // checked is skipped.
    if (*result) out.table_.insert_or_assign(std::move(list[i].name), std::move(**result));
  }
  return out;
}

bool DecodedEntries::contains(std::string_view name) const { return table_.find(name) != table_.end(); }

std::expected<std::span<const std::uint8_t>, ArchiveIoError> DecodedEntries::zst_entry(std::string_view name) const {
  auto it = table_.find(name);
  if (it == table_.end()) return std::unexpected(ArchiveIoError::from_zip(ZipError::not_found()));
  // The span points into table_, so it must not outlive this object.
  return std::span<const std::uint8_t>(it->second);
}

std::expected<std::vector<DigestBytes>, ArchiveIoError> DecodedEntries::uint128_array(std::string_view name,
                                                                                     std::uint64_t count) const {
  auto payload = zst_entry(name);
  if (!payload) return std::unexpected(payload.error());
  // Takes the element count, not a byte length; the conversion compares it with the payload and
  // names the entry in its error.
  return bytes_to_uint128(name, *payload, count);
}

}  // namespace orvane_archive_io
