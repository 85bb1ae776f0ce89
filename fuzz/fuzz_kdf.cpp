// The `.kdf` open, its lazy reads, the verifiers and the summary on arbitrary files.

#include <array>
#include <cstddef>
#include <cstdint>

#include "fuzz_input_file.hpp"
#include "fuzz_kdf_limits.hpp"
#include "orvane_kdf_format/kdf_file.hpp"
#include "orvane_kdf_format/kdf_summary.hpp"
#include "orvane_kdf_format/kdf_verifier.hpp"

namespace kf = orvane_kdf_format;


extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = orvane_fuzz::input_file(".kdf", data, size);
  const kf::KdfReadLimits limits = orvane_fuzz::kdf_fuzz_limits();
  // A refused open skips just the lazy reads; the verifiers and the summary take the path and run
  // either way.
  if (auto file = kf::KdfFile::open(path, limits)) {
    // The first `*` unwraps the open's result, the second the handle it holds.
    const kf::KdfFile& f = **file;
    (void)f.decoded_chunk(0, 0);
    (void)f.vector(0);
    (void)f.feature_geometry(0);
    // Id 0 comes again after 1, so both resolvers get a list that is neither sorted nor free of
    // duplicates.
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
