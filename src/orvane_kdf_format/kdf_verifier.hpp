#pragma once

// Whole-file checks of a `.kdf`: every digest, then the structure only a full pass can see, and an
// audit of the SIFT provenance against the live `.sift` files.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "orvane_archive_io/digest.hpp"
#include "orvane_kdf_format/kdf_error.hpp"
#include "orvane_kdf_format/kdf_file.hpp"

namespace orvane_kdf_format {

struct KdfVerification {
  std::uint64_t trees = 0;
  std::uint64_t chunks = 0;
  std::uint64_t descriptor_blocks = 0;
  std::uint64_t geometry_blocks = 0;
  std::uint64_t origin_blocks = 0;
  std::uint64_t features = 0;
  friend bool operator==(const KdfVerification&, const KdfVerification&) = default;
};

// Opens `path` and checks every section digest and the whole-file digest (in content order), then
// walks every tree (reachability, each feature once, split constraints, equal vectors across trees),
// the origins and every geometry block. The first failure is returned.
KdfResult<KdfVerification> verify_kdf(const std::filesystem::path& path, const KdfReadLimits& limits);

// The digest pass alone ("<section> hash mismatch", "whole-file hash mismatch").
KdfResult<void> verify_content(const KdfFile& file);
// The section digest of `digests`, compared with the stored text.
KdfResult<Digest> check_section(std::string_view name, std::string_view stored, const std::vector<Digest>& digests);
KdfResult<std::vector<Digest>> tree_chunk_digests(const KdfFile& file);
KdfResult<std::vector<Digest>> origin_block_digests(const KdfFile& file);
// Block digests of a corpus (row size D for descriptors, 24 for geometry), computed in parallel.
KdfResult<std::vector<Digest>> corpus_block_digests(const KdfFile& file, const Corpus& corpus, std::string_view label,
                                                    std::uint64_t row_bytes);

// Checks the file's provenance: finds the workspace (recorded relative path, then absolute path,
// then the nearest ".vyo-workspace.json" above the file), and for every referenced image its
// `.sift` identity, the referenced rows, descriptors byte for byte and geometry bit for bit.
KdfResult<KdfVerification> verify_sift_sources(const std::filesystem::path& path, const KdfReadLimits& limits);

// A hexadecimal number of at most 128 bits (either case, one optional "+", any leading zeros) as 16
// bytes, most significant first; InvalidFormat "invalid SIFT hash encoding".
KdfResult<DigestBytes> parse_hash_bytes(std::string_view text);

}  // namespace orvane_kdf_format
