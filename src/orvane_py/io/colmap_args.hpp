#pragma once

// Shape checks shared by the COLMAP bindings: every array is checked before any file is touched.

#include "orvane_py/helpers/pybind.hpp"

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace orvane_py::io {

// "(3, 4)" for a shape.
std::string colmap_shape_text(const pybind11::array& a);
// ValueError "<key> must have at least <cols> columns, got shape (r, c)" when a 2-D array with rows
// has fewer columns than `cols`.
void require_columns(const pybind11::array& a, const char* key, std::size_t cols);
// ValueError "<key> must have at least <rows> rows, got shape (...)".
void require_rows(const pybind11::array& a, const char* key, std::size_t rows);
// ValueError "<key> must have at least <n> entries, got shape (...)" for a 1-D array.
void require_entries(const pybind11::array& a, const char* key, std::size_t n);
// TypeError "The given array is not contiguous or is misaligned." unless C-contiguous.
void require_c_contiguous(const pybind11::array& a);

// Rows 0..rows-1, columns 0..K-1 of a 2-D float64 array (any layout).
template <std::size_t K>
std::vector<std::array<double, K>> leading_rows(const pybind11::array& a, std::size_t rows);

}  // namespace orvane_py::io
