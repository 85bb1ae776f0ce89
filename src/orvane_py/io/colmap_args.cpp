#include "orvane_py/io/colmap_args.hpp"

#include <fmt/format.h>

#include <array>

#include "orvane_py/helpers/args.hpp"

namespace orvane_py::io {

namespace h = orvane_py::helpers;

std::string colmap_shape_text(const pybind11::array& a) {
  std::string out = "(";
  for (pybind11::ssize_t d = 0; d < a.ndim(); ++d) {
    if (d > 0) out += ", ";
    out += std::to_string(a.shape(d));
  }
  if (a.ndim() == 1) out += ",";
  return out + ")";
}

void require_columns(const pybind11::array& a, const char* key, std::size_t cols) {
  if (a.shape(0) > 0 && static_cast<std::size_t>(a.shape(1)) < cols)
    h::raise_value_error(
        fmt::format("{} must have at least {} columns, got shape {}", key, cols, colmap_shape_text(a)));
}

void require_rows(const pybind11::array& a, const char* key, std::size_t rows) {
  if (static_cast<std::size_t>(a.shape(0)) < rows)
    h::raise_value_error(
        fmt::format("{} must have at least {} rows, got shape {}", key, rows, colmap_shape_text(a)));
}

void require_entries(const pybind11::array& a, const char* key, std::size_t n) {
  if (static_cast<std::size_t>(a.shape(0)) < n)
    h::raise_value_error(
        fmt::format("{} must have at least {} entries, got shape {}", key, n, colmap_shape_text(a)));
}

void require_c_contiguous(const pybind11::array& a) {
  if (!(a.flags() & pybind11::array::c_style))
    h::raise_type_error("The given array is not contiguous or is misaligned.");
}

template <std::size_t K>
std::vector<std::array<double, K>> leading_rows(const pybind11::array& a, std::size_t rows) {
  const h::ArrayElements<double> e(a);
  const auto cols = static_cast<std::size_t>(a.shape(1));
  std::vector<std::array<double, K>> out(rows);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < K; ++c) out[r][c] = e[r * cols + c];
  return out;
}

template std::vector<std::array<double, 2>> leading_rows<2>(const pybind11::array&, std::size_t);
template std::vector<std::array<double, 3>> leading_rows<3>(const pybind11::array&, std::size_t);
template std::vector<std::array<double, 4>> leading_rows<4>(const pybind11::array&, std::size_t);

}  // namespace orvane_py::io
