#pragma once

#include <cstdint>
#include <string>

namespace orvane_py::helpers {

// A result whose size a count argument sets: `rows` rows of `count` slots, each slot costing
// `bytes_per_slot` bytes of result and working storage, of which the data can fill at most `data` per row
// (the slots past it hold only the "nothing there" value).
struct ResultRequest {
  const char* argument;  // the count's parameter name, as the message names it
  std::uint64_t count;
  std::uint64_t rows;
  std::uint64_t bytes_per_slot;
  std::uint64_t data;
  const char* data_noun;  // what `data` counts: "points", "indexed descriptors", "rows", ...
  bool list = false;      // one row of entries (per edge, per track) rather than a table
};

// The empty slots a count past the data may add before it is refused: a count beyond the data only
// pads, so it is taken while the padding stays this small or no larger than the filled part.
inline constexpr std::uint64_t kPaddingAllowanceBytes = 64ULL << 20;

// Checked before anything is allocated, in this order: MemoryError when no buffer of that size can exist;
// ValueError naming the argument when the count passes the data and the result would be mostly padding
// beyond kPaddingAllowanceBytes; MemoryError naming the argument when the result exceeds this machine's
// physical memory.
void check_result_size(const ResultRequest& request);

// MemoryError "<subject> needs <bytes> bytes of <what>, more than this machine's memory holds" when `bytes`
// (an estimate, which may pass 2^64) exceeds this machine's physical memory. The subject names the
// argument: "n = 5000000000", "dst (80000 x 50000 pixels)".
void check_memory(const std::string& subject, long double bytes, const char* what);

}  // namespace orvane_py::helpers
