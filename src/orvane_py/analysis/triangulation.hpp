#pragma once

// Batch triangulation from world rays, and the array conversions the ray bindings share.

#include "orvane_py/helpers/pybind.hpp"

#include <cstddef>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "orvane_core_base/geometry/primitives/small_matrix.hpp"
#include "orvane_py/helpers/args.hpp"

namespace orvane_py::analysis {

using orvane_core_base::geometry::Vec3;

// The rows of an (N, 3) float64 array in row order; ValueError "<name> must have shape (N, 3), got
// (N, <cols>)" for another column count.
std::vector<Vec3> vec3_rows(const char* name, const pybind11::array& a);

// A new 2-D array of shape (rows, length of the first row), (0, 0) for no rows; a row of another length
// raises ValueError "invalid length: <its length>, but expected <the first's>".
template <class T, class Row>
pybind11::array rows_to_array(std::span<const Row> rows) {
  const std::size_t cols = rows.empty() ? 0 : std::size(rows.front());
  pybind11::array_t<T> out(
      {static_cast<pybind11::ssize_t>(rows.size()), static_cast<pybind11::ssize_t>(cols)});
  T* dst = out.mutable_data();
  for (const Row& row : rows) {
    if (std::size(row) != cols)
      helpers::raise_value_error("invalid length: " + std::to_string(std::size(row)) + ", but expected " +
                                 std::to_string(cols));
    for (const auto& v : row) *dst++ = static_cast<T>(v);
  }
  return out;
}

// Adds triangulate_batch to the module.
void add_triangulate_batch(pybind11::module_& m);

}  // namespace orvane_py::analysis
