// Every `.matches` reader, the verifier and cluster selection on arbitrary files.

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "fuzz_input_file.hpp"
#include "orvane_matches_format/cluster_select.hpp"
#include "orvane_matches_format/matches_reader.hpp"
#include "orvane_matches_format/matches_verify.hpp"
#include "orvane_matches_format/matches_writer.hpp"

namespace mf = orvane_matches_format;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = orvane_fuzz::input_file(".matches", data, size);
  auto whole = mf::read_matches(path);
  auto metadata = mf::read_matches_metadata(path);
  (void)mf::read_matches_image_names(path);
  auto verified = mf::verify_matches(path);
  // A file the reader takes is one the quick reader takes too.
  if (whole && !metadata) __builtin_trap();
  // A file the verifier passes is one the reader takes, and its record one the writer takes back
  // (files older than version 4 hold no image dimensions, which the writer requires).
  if (verified && verified->is_valid) {
    if (!whole) __builtin_trap();
    if (whole->image_dims) {
      const auto copy = std::filesystem::path(path).concat(".copy");
      if (!mf::write_matches(copy, *whole, 1)) __builtin_trap();
      std::filesystem::remove(copy);
    }
  }
  if (whole) (void)whole->select_clusters(mf::ClusterSelect{});
  return 0;
}
