// The zip container, the zstd frames and the entry readers on arbitrary bytes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "fuzz_input_file.hpp"
#include "orvane_archive_io/archive_entry.hpp"
#include "orvane_archive_io/decoded_entries.hpp"
#include "orvane_archive_io/zstd_frame.hpp"

namespace aio = orvane_archive_io;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  // The input as one stored entry under each kind of name.
  (void)aio::decode_zst("e.json.zst", bytes);
  (void)aio::decode_zst("a.16.4.uint8.zst", bytes);
  (void)aio::decode_zst("blob.zst", bytes);
  (void)aio::zstd_detail::decode_elements<double>("a.8.float64.zst", bytes, 8);

  const auto path = orvane_fuzz::input_file(".zip", data, size);
  auto zip = aio::ZipReader::open(path);
  if (!zip) return 0;
  for (std::size_t i = 0; i < zip->size() && i < 64; ++i) {
    const std::string name = zip->entry(i).name;
    (void)zip->read(i);
    (void)aio::read_zst_entry(*zip, name);
    (void)aio::read_binary_array<std::uint32_t>(*zip, name, 4);
    (void)aio::read_uint128_array(*zip, name, 2);
  }
  (void)aio::DecodedEntries::read_all(*zip);
  return 0;
}
