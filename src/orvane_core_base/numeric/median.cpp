#include "orvane_core_base/numeric/median.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <vector>

namespace orvane_core_base::numeric {

namespace {

// A signed key whose integer order is the IEEE 754 total order of the doubles.
std::int64_t total_order_key(double x) {
  const auto bits = std::bit_cast<std::int64_t>(x);
  // Negative values: flip every bit but the sign, so that larger magnitudes sort lower.
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

bool total_less(double a, double b) { return total_order_key(a) < total_order_key(b); }

constexpr std::size_t kFullSortBelow = 32;

}  // namespace

double median_in_place(std::span<double> values) {
  const std::size_t n = values.size();
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  const std::size_t mid = n / 2;
  if (n < kFullSortBelow) {
    std::sort(values.begin(), values.end(), total_less);
    if (n % 2 == 1) return values[mid];
    return (values[mid - 1] + values[mid]) * 0.5;
  }
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid), values.end(),
                   total_less);
  const double upper = values[mid];
  if (n % 2 == 1) return upper;
  const double lower =
      *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid), total_less);
  return (upper + lower) * 0.5;
}

double median(std::span<const double> values) {
  std::vector<double> copy(values.begin(), values.end());
  return median_in_place(copy);
}

}  // namespace orvane_core_base::numeric
