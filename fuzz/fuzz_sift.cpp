// Every `.sift` reader and the verifier on arbitrary files.

#include <cstddef>
#include <cstdint>
#include <limits>

#include "fuzz_input_file.hpp"
#include "orvane_sift_format/sift_reader.hpp"
#include "orvane_sift_format/sift_verifier.hpp"

namespace sf = orvane_sift_format;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = orvane_fuzz::input_file(".sift", data, size);
  constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
  auto whole = sf::read_sift(path);
  (void)sf::read_sift_partial(path, 3);
  (void)sf::read_sift_metadata(path);
  (void)sf::read_sift_features(path);
  (void)sf::read_sift_thumbnail(path);
  (void)sf::read_sift_keypoints(path, 2);
  auto positions = sf::read_sift_positions(path, kAll);
  (void)sf::verify_sift(path);
  // Readers agree: a file read whole gives the same positions to the lighter reader.
  if (whole && positions && positions->size() != whole->positions_xy.rows()) __builtin_trap();
  return 0;
}
