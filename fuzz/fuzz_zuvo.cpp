// Every `.zuvo` reader and the verifier on arbitrary files.

#include <cstddef>
#include <cstdint>

#include "fuzz_input_file.hpp"
#include "orvane_zuvo_format/zuvo_quick_read.hpp"
#include "orvane_zuvo_format/zuvo_reader.hpp"
#include "orvane_zuvo_format/zuvo_verify.hpp"

namespace zf = orvane_zuvo_format;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The readers take a path, not bytes. Each call below starts again from that path and its result
  // is dropped, so one reader's refusal does not keep the next from running.
  const auto path = orvane_fuzz::input_file(".zuvo", data, size);
  (void)zf::read_zuvo(path);
  (void)zf::read_zuvo_metadata(path);
  (void)zf::read_zuvo_content_hash(path);
  (void)zf::verify_zuvo(path);
  return 0;
}
