// The zip container, the zstd frames and the entry readers on arbitrary bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "fuzz_input_file.hpp"
#include "orvane_archive_io/archive_entry.hpp"
#include "orvane_archive_io/decoded_entries.hpp"
#include "orvane_archive_io/entry_name.hpp"
#include "orvane_archive_io/zstd_frame.hpp"

namespace aio = orvane_archive_io;

namespace {
// A read bounded by an entry's name gives the payload what the name declares: that bound is the
// caller's to choose, and a payload that really holds it is owed that memory. The input's own names
// are taken as such a bound only where it fits this harness's memory; any entry may still be read
// with counts the harness chooses, and through a plan that lists some entries at the bytes their
// names declare while those fit the same budget together (any other entry is then only counted).
constexpr std::uint64_t kNameBudget = std::uint64_t{16} << 20;

// The bytes a name declares, none for a name without a shape (held to the bomb or JSON limit) or
// with one too large to address (refused before anything is decoded).
std::optional<std::uint64_t> declared_bytes(std::string_view name) {
  const auto shape = aio::parse_array_entry_name(name);
  if (!shape || aio::is_json_entry_name(name)) return std::nullopt;
  return shape->byte_length();
}

bool affordable(std::string_view name) { return declared_bytes(name).value_or(0) <= kNameBudget; }
}  // namespace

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
  // The whole table is read by the input's names only while their declared bytes fit the budget together.
  std::uint64_t declared_total = 0;
  std::uint64_t planned_total = 0;
  aio::ExpectedEntries plan;
  for (std::size_t i = 0; i < zip->size(); ++i) {
    const std::string name = zip->entry(i).name;
    const std::uint64_t bytes = std::min(declared_bytes(name).value_or(0), kNameBudget + 1);
    declared_total += bytes;
    if (i % 2 == 1 || planned_total + bytes > kNameBudget) continue;  // only counted
    planned_total += bytes;
    if (declared_bytes(name)) plan.insert_or_assign(name, bytes);
    else plan.insert_or_assign(name, std::nullopt);
  }
  for (std::size_t i = 0; i < zip->size() && i < 64; ++i) {
    const std::string name = zip->entry(i).name;
    (void)zip->read(i);
    if (affordable(name)) (void)aio::read_zst_entry(*zip, name);
    (void)aio::read_binary_array<std::uint32_t>(*zip, name, 4);
    (void)aio::read_uint128_array(*zip, name, 2);
  }
  if (declared_total <= kNameBudget) (void)aio::DecodedEntries::read_all(*zip);
  (void)aio::DecodedEntries::read_all(*zip, plan);
  return 0;
}
