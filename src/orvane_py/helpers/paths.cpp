/*
 * Turns Python path arguments into std::filesystem::path and paths back into str. path_from_arg
 * runs to_path inside convert_arg, and to_path gets the name's bytes and passes them through
 * check_path_text before it builds the path.
 */
#include "orvane_py/helpers/paths.hpp"

#include <fmt/format.h>

#include <string>

namespace py = pybind11;

namespace orvane_py::helpers {

void check_path_text(std::string_view text, std::string_view name) {
  if (text.find('\0') != std::string_view::npos)
    raise_value_error(fmt::format("argument '{}' contains a NUL character, which no path can hold", name));
}

std::filesystem::path to_path(py::handle obj, std::string_view name) {
  py::object fs = py::reinterpret_steal<py::object>(PyOS_FSPath(obj.ptr()));
  if (!fs) throw py::error_already_set();
  std::string bytes;
  if (PyBytes_Check(fs.ptr())) {
    // Copying by explicit size keeps an embedded NUL for the check below; a C-string copy would
    // end at it.
    bytes.assign(PyBytes_AS_STRING(fs.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(fs.ptr())));
  } else {
    // The file-system encoding with surrogateescape gives back the bytes the name was made of.
    py::object encoded = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(fs.ptr()));
    if (!encoded) throw py::error_already_set();
    bytes.assign(PyBytes_AS_STRING(encoded.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr())));
  }
  check_path_text(bytes, name);
  return std::filesystem::path(std::move(bytes));
}

std::filesystem::path path_from_arg(const BoundArgs& a, std::size_t i) {
  return convert_arg(a, i, [&](py::handle h) { return to_path(h, a.name(i)); });
}

py::str path_to_py(const std::filesystem::path& path) {
  const std::string& s = path.native();
  // An undecodable byte becomes U+FFFD, so the str may no longer name the same file when handed
  // back to to_path.
  PyObject* u = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
  if (u == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(u);
}

}  // namespace orvane_py::helpers
