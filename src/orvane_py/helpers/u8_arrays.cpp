#include "orvane_py/helpers/u8_arrays.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/conversions.hpp"

namespace orvane_py::helpers {

namespace {

// `obj` itself when it is an array of `ndim` dimensions and element type T, else nothing.
template <class T>
std::optional<py::array> array_of(py::handle obj, py::ssize_t ndim) {
  if (!py::isinstance<py::array>(obj)) return std::nullopt;
  auto a = py::reinterpret_borrow<py::array>(obj);
  if (a.ndim() == ndim && a.dtype().equal(py::dtype::of<T>())) return a;
  return std::nullopt;
}

std::string dtype_or_unknown(py::handle obj) {
  try {
    return dtype_name(obj);
  } catch (py::error_already_set&) {
    return "?";
  }
}

}  // namespace

pybind11::array extract_u8_2d(pybind11::handle obj, const char* name) {
  if (auto a = array_of<std::uint8_t>(obj, 2)) return *a;
  raise_type_error(fmt::format("{} must be a uint8 array, got {}", name, dtype_or_unknown(obj)));
}

pybind11::array extract_u32_1d(pybind11::handle obj, const char* name) {
  if (auto a = array_of<std::uint32_t>(obj, 1)) return *a;
  raise_type_error(fmt::format("{} must be a 1-D uint32 array, got {}", name, dtype_or_unknown(obj)));
}

}  // namespace orvane_py::helpers
