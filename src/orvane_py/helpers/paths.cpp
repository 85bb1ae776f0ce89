#include "orvane_py/helpers/paths.hpp"

#include <string>

namespace py = pybind11;

namespace orvane_py::helpers {

std::filesystem::path to_path(py::handle obj) {
  py::object fs = py::reinterpret_steal<py::object>(PyOS_FSPath(obj.ptr()));
  if (!fs) throw py::error_already_set();
  if (PyBytes_Check(fs.ptr())) {
    return std::filesystem::path(std::string(PyBytes_AS_STRING(fs.ptr()), PyBytes_GET_SIZE(fs.ptr())));
  }
  // The file-system encoding with surrogateescape gives back the bytes the name was made of.
  py::object encoded = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(fs.ptr()));
  if (!encoded) throw py::error_already_set();
  return std::filesystem::path(std::string(PyBytes_AS_STRING(encoded.ptr()), PyBytes_GET_SIZE(encoded.ptr())));
}

py::str path_to_py(const std::filesystem::path& path) {
  const std::string& s = path.native();
  PyObject* u = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
  if (u == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(u);
}

}  // namespace orvane_py::helpers
