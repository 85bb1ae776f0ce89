#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::features::feature_match {

// The rows `indexes` of a row-major array of `row_len` elements per row, copied in index order into
// one new array. An index outside the source is a contract break.
template <typename T>
std::vector<T> gather_rows(std::span<const T> source, std::size_t row_len, std::span<const std::uint32_t> indexes) {
  std::vector<T> out;
  if (row_len == 0) return out;
  const std::size_t rows = source.size() / row_len;
  out.reserve(row_len * indexes.size());
  for (const std::uint32_t r : indexes) {
    ORVANE_CHECK(r < rows, "gather index outside the source rows");
    const T* row = source.data() + std::size_t{r} * row_len;
    out.insert(out.end(), row, row + row_len);
  }
  return out;
}

// Row k of the output is source row table[indexes[k]]. An index outside the table, or a table entry
// outside the source, is a contract break.
template <typename T>
std::vector<T> gather_rows(std::span<const T> source, std::size_t row_len, std::span<const std::uint32_t> table,
                           std::span<const std::uint32_t> indexes) {
  std::vector<T> out;
  if (row_len == 0) return out;
  const std::size_t rows = source.size() / row_len;
  out.reserve(row_len * indexes.size());
  for (const std::uint32_t k : indexes) {
    ORVANE_CHECK(k < table.size(), "gather index outside the lookup table");
    const std::uint32_t r = table[k];
    ORVANE_CHECK(r < rows, "gather index outside the source rows");
    const T* row = source.data() + std::size_t{r} * row_len;
    out.insert(out.end(), row, row + row_len);
  }
  return out;
}

}  // namespace orvane_core::features::feature_match
