// The `.sift` reads of the nearby-track sources: positions, shapes and descriptors of several files on
// the pool, and the checks the sources make before trusting them.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <vector>

#include <tbb/global_control.h>

#include "fuzz_input_file.hpp"
#include "orvane_sift_format/sift_reader.hpp"

namespace sf = orvane_sift_format;

namespace {

// Bytes, not values: a NaN read twice is still the same read.
template <class T>
bool same_bytes(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Two workers still read in parallel; one allocator cache per core of the machine would grow the
  // process past the memory limit with no input's help.
  static tbb::global_control workers(tbb::global_control::max_allowed_parallelism, 2);
  const auto path = orvane_fuzz::input_file(".sift", data, size);
  const std::vector<std::filesystem::path> paths{path, path};
  auto read = sf::read_sift_features_parallel(paths);
  if (!read) return 0;
  if (read->size() != paths.size()) __builtin_trap();
  for (const auto& features : *read) {
    // The sources pair position i with shape i and descriptor row i.
    const std::size_t n = features.positions_xy.size();
    if (features.affine_shapes.size() != n || features.descriptors.size() != n * sf::DESCRIPTOR_LENGTH)
      __builtin_trap();
    const auto& first = read->front();
    if (!same_bytes(features.positions_xy, first.positions_xy) ||
        !same_bytes(features.affine_shapes, first.affine_shapes) ||
        !same_bytes(features.descriptors, first.descriptors))
      __builtin_trap();
  }
  // The lighter reader, where it reads the file too, agrees with it.
  auto keypoints = sf::read_sift_keypoints(path, std::numeric_limits<std::size_t>::max());
  if (keypoints && (!same_bytes(keypoints->positions_xy, read->front().positions_xy) ||
                    !same_bytes(keypoints->affine_shapes, read->front().affine_shapes)))
    __builtin_trap();
  return 0;
}
