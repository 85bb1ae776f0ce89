#pragma once

// The pure checks every reader applies to a `.kdf` file's records before trusting them.

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvane_archive_io/digest.hpp"
#include "orvane_kdf_format/kdf_error.hpp"
#include "orvane_kdf_format/kdf_records.hpp"

namespace orvane_kdf_format {

using orvane_archive_io::Digest;
using orvane_archive_io::DigestBytes;

// The entry names a file with this (validated) metadata must hold; the image count is required with
// SIFT sources (InvalidFormat "missing image count") and ignored otherwise.
KdfResult<std::set<std::string>> expected_entries(const Metadata& metadata, std::optional<std::uint32_t> image_count);

// One name the metadata expects that the archive lacks and one name of the archive the metadata does
// not expect, none when there is none: what the opening reports when the sets differ. The origin
// blocks a metadata declares are walked only as far as the archive could hold their entries, so the
// cost follows the entries that exist, never the feature count the file declares.
struct EntrySetDifference {
  std::optional<std::string> missing;
  std::optional<std::string> unexpected;
};
KdfResult<EntrySetDifference> entry_set_difference(const Metadata& metadata,
                                                   std::optional<std::uint32_t> image_count,
                                                   const std::set<std::string>& actual);

// Checks the metadata and the content-hash record against the format's rules and `limits`
// (max_chunk_bytes, cache_bytes, max_in_flight_bytes); gives the largest declared decoded item L.
KdfResult<std::uint64_t> validate_metadata(const Metadata& metadata, const ContentHash& hash,
                                           const KdfReadLimits& limits);

// The content-hash record is consistent with itself: source digests present as the feature source
// says, every digest well formed, and "content_xxh128" the composition of the others.
KdfResult<void> validate_hash_shape(const ContentHash& hash, const Metadata& metadata);

// Exactly 32 lower-case hexadecimal digits; InvalidFormat "hash is not 32-character lowercase hexadecimal".
KdfResult<Digest> parse_hash(std::string_view text);
// 32 lower-case hexadecimal digits, zero-padded.
std::string hash_string(Digest value);

// `count` 16-byte values copied as stored; ShapeMismatch "<name>: hash array length mismatch".
KdfResult<std::vector<DigestBytes>> bytes_to_hashes(std::string_view name, std::span<const std::uint8_t> bytes,
                                                    std::uint64_t count);

// No value is n or more ("<name> contains out-of-range row") and none repeats ("<name> contains a
// duplicate row"); the first offending value decides. One scratch byte per value of 0 … n − 1.
KdfResult<void> validate_permutation(std::span<const std::uint32_t> values, std::uint64_t n, std::string_view name);

}  // namespace orvane_kdf_format
