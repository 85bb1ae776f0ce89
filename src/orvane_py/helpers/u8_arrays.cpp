#include "orvane_py/helpers/u8_arrays.hpp"

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/conversions.hpp"

namespace orvane_py::helpers {

pybind11::array extract_u8_2d(pybind11::handle obj, const char* name) {
  if (py::isinstance<py::array>(obj)) {
    auto a = py::reinterpret_borrow<py::array>(obj);
    if (a.ndim() == 2 && a.dtype().equal(py::dtype::of<std::uint8_t>())) return a;
  }
  std::string dtype = "?";
  try {
    dtype = dtype_name(obj);
  } catch (py::error_already_set&) {
  }
  raise_type_error(fmt::format("{} must be a uint8 array, got {}", name, dtype));
}

}  // namespace orvane_py::helpers
