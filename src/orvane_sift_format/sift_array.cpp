/*
 * Formats array shapes and multiplies them out with an overflow check.
 */
#include "orvane_sift_format/sift_array.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <limits>

namespace orvane_sift_format {

std::string shape_text(std::span<const std::size_t> shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

std::optional<std::size_t> shape_element_count(std::span<const std::size_t> shape) {
  // Zeros are handled first: this keeps the division below defined, and [2^40, 2^40, 0] counts 0
  // instead of overflowing.
  for (std::size_t d : shape) {
    if (d == 0) return 0;
  }
  std::size_t count = 1;
  for (std::size_t d : shape) {
    if (count > std::numeric_limits<std::size_t>::max() / d) return std::nullopt;
    count *= d;
  }
  return count;
}

}  // namespace orvane_sift_format
