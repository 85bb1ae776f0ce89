#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orvane_sift_format {

// An owned n-dimensional array: its dimensions (outermost first) and its values in row-major order.
// `values.size()` equals the product of `shape` in every array this library returns; the writer
// refuses one where it does not.
template <class T>
struct NdArray {
  std::vector<std::size_t> shape;
  std::vector<T> values;

  // The outermost dimension, 0 for an array without dimensions.
  std::size_t rows() const { return shape.empty() ? 0 : shape.front(); }
  bool operator==(const NdArray&) const = default;
};

// The dimensions as a bracketed list, "[4, 3]" ("[]" for none).
std::string shape_text(std::span<const std::size_t> shape);

// The product of the dimensions (1 for none); nullopt when it overflows.
std::optional<std::size_t> shape_element_count(std::span<const std::size_t> shape);

}  // namespace orvane_sift_format
