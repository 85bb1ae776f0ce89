/*
 * Compares a planned result with the largest possible buffer, with what the data can fill and with
 * physical memory, and raises a Python exception when it is too large. check_result_size works
 * from a request's counts, check_memory from a finished estimate.
 */
#include "orvane_py/helpers/result_size.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "orvane_py/helpers/args.hpp"

namespace orvane_py::helpers {

namespace {

using U128 = unsigned __int128;

U128 physical_memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  // When the system gives no answer, the largest value stands in, so in practice no request fails
  // for lack of memory.
  if (pages <= 0 || page <= 0) return std::numeric_limits<U128>::max();
  return static_cast<U128>(pages) * static_cast<U128>(page);
}

std::string shape(const ResultRequest& r) {
  return r.list ? fmt::format("a result of {} entries", r.count)
                : fmt::format("a {} x {} result", r.rows, r.count);
}

}  // namespace

void check_result_size(const ResultRequest& r) {
  // A slot cost of zero counts as one byte, which also keeps the division below defined.
  const U128 per_slot = std::max<std::uint64_t>(r.bytes_per_slot, 1);
  const U128 bytes = static_cast<U128>(r.rows) * r.count * per_slot;  // each factor is below 2^64
  constexpr U128 kLargestBuffer = static_cast<U128>(std::numeric_limits<std::ptrdiff_t>::max());
  // Three 64-bit factors can wrap 128 bits, so count times slot cost is bounded first. Once that
  // is below 2^63, the product with rows is below 2^127 and the second test is exact.
  if (r.count > kLargestBuffer / per_slot || bytes > kLargestBuffer)
    raise(PyExc_MemoryError, fmt::format("cannot allocate a result of {} x {} slots", r.rows, r.count));
  if (r.count > r.data) {
    const U128 padding = static_cast<U128>(r.rows) * (r.count - r.data) * per_slot;
    const U128 filled = static_cast<U128>(r.rows) * r.data * per_slot;
    // Take one row of 4-byte slots and a count of 100 million: data of 60 million pads 160 MB
    // against 240 MB filled and passes, while data of 1 million pads 396 MB against 4 MB and is
    // refused.
    if (padding > std::max<U128>(kPaddingAllowanceBytes, filled))
      raise_value_error(fmt::format("{} = {} is more than the {} {} can fill: {} would be nearly all empty",
                                    r.argument, r.count, r.data, r.data_noun, shape(r)));
  }
  if (bytes > physical_memory_bytes())
    raise(PyExc_MemoryError, fmt::format("{} = {} needs {}, more than this machine's memory holds",
                                         r.argument, r.count, shape(r)));
}

void check_memory(const std::string& subject, long double bytes, const char* what) {
  // The negated comparison also returns for a NaN estimate, which must not reach the integer cast
  // below.
  if (!(bytes > static_cast<long double>(physical_memory_bytes()))) return;
  const std::string amount =
      bytes < 1.8e19L ? fmt::format("{}", static_cast<std::uint64_t>(bytes)) : std::string("more than 2^64");
  raise(PyExc_MemoryError,
        fmt::format("{} needs {} bytes of {}, more than this machine's memory holds", subject, amount, what));
}

}  // namespace orvane_py::helpers
