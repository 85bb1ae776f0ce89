// The `.kdf` open, its lazy reads, the verifiers and the summary on arbitrary files.

#include <array>
#include <cstddef>
#include <cstdint>

#include "fuzz_input_file.hpp"
#include "orvane_kdf_format/kdf_file.hpp"
#include "orvane_kdf_format/kdf_summary.hpp"
#include "orvane_kdf_format/kdf_verifier.hpp"

namespace kf = orvane_kdf_format;

namespace {

// Small enough that a claimed size cannot push one input past the fuzzer's memory limit.
kf::KdfReadLimits fuzz_limits() {
  kf::KdfReadLimits limits;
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = orvane_fuzz::input_file(".kdf", data, size);
  const kf::KdfReadLimits limits = fuzz_limits();
  if (auto file = kf::KdfFile::open(path, limits)) {
    const kf::KdfFile& f = **file;
    (void)f.decoded_chunk(0, 0);
    (void)f.vector(0);
    (void)f.feature_geometry(0);
    const std::array<std::uint32_t, 3> ids{0, 1, 0};
    (void)f.resolve_origins(ids);
    (void)f.resolve_feature_geometry(ids);
    (void)f.image_table();
  }
  (void)kf::verify_kdf(path, limits);
  (void)kf::verify_sift_sources(path, limits);
  (void)kf::kdf_summary(path, limits.max_metadata_bytes);
  return 0;
}
