// Every `.camrig` reader and the verifier on arbitrary files.

#include <cstddef>
#include <cstdint>

#include "fuzz_input_file.hpp"
#include "orvane_camrig_format/camrig_read.hpp"
#include "orvane_camrig_format/camrig_verify.hpp"

namespace cf = orvane_camrig_format;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = orvane_fuzz::input_file(".camrig", data, size);
  // read_camrig takes the paths of read_camrig_unchecked and read_camrig_metadata first.
  (void)cf::read_camrig(path);
  (void)cf::verify_camrig(path);
  return 0;
}
