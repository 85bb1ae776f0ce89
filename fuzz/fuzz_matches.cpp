// Every `.matches` reader, the verifier and cluster selection on arbitrary files.

#include <cstddef>
#include <cstdint>

#include "fuzz_input_file.hpp"
#include "orvane_matches_format/cluster_select.hpp"
#include "orvane_matches_format/matches_reader.hpp"
#include "orvane_matches_format/matches_verify.hpp"

namespace mf = orvane_matches_format;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = orvane_fuzz::input_file(".matches", data, size);
  auto whole = mf::read_matches(path);
  auto metadata = mf::read_matches_metadata(path);
  (void)mf::read_matches_image_names(path);
  auto verified = mf::verify_matches(path);
  // A file the reader takes is one the quick reader takes too.
  if (whole && !metadata) __builtin_trap();
  (void)verified;
  if (whole) (void)whole->select_clusters(mf::ClusterSelect{});
  return 0;
}
