#pragma once

// Read limits for the targets that open `.kdf` files: small enough that a claimed size cannot push one
// input past the fuzzer's memory limit.

#include "orvane_kdf_format/kdf_file.hpp"

namespace orvane_fuzz {

inline orvane_kdf_format::KdfReadLimits kdf_fuzz_limits() {
  orvane_kdf_format::KdfReadLimits limits;
  limits.cache_bytes = 8u << 20;
  limits.max_in_flight_bytes = 8u << 20;
  limits.max_compressed_bytes = 16u << 20;
  limits.max_metadata_bytes = 4u << 20;
  limits.max_chunk_bytes = 8u << 20;
  limits.max_address_map_bytes = 16u << 20;
  limits.max_leaf_features = 1u << 16;
  limits.query_workers = 1;
  return limits;
}

}  // namespace orvane_fuzz
