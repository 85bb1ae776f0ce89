#pragma once

#include <filesystem>

#include <pybind11/pybind11.h>

namespace orvane_py::helpers {

// A str or os.PathLike argument as a path, used as given (relative paths against the working
// directory); the interpreter's TypeError of os.fspath otherwise.
std::filesystem::path to_path(pybind11::handle obj);

// The path as a Python str, undecodable bytes replaced.
pybind11::str path_to_py(const std::filesystem::path& path);

}  // namespace orvane_py::helpers
