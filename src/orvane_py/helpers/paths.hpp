#pragma once

#include "orvane_py/helpers/pybind.hpp"

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "orvane_py/helpers/args.hpp"

namespace orvane_py::helpers {

// A str or os.PathLike argument as a path, used as given (relative paths against the working
// directory); the interpreter's TypeError of os.fspath otherwise. Every path argument of the module
// comes through here, so that a name holding a NUL character, which the operating system would cut
// there, is refused with ValueError naming `name`.
std::filesystem::path to_path(pybind11::handle obj, std::string_view name);

// The text of a path argument kept as a str (recorded, not opened here): the NUL rule of to_path.
void check_path_text(std::string_view text, std::string_view name);

// Slot i as a path, noted with the parameter's name on failure.
std::filesystem::path path_from_arg(const BoundArgs& a, std::size_t i);

// The path as a Python str, undecodable bytes replaced.
pybind11::str path_to_py(const std::filesystem::path& path);

}  // namespace orvane_py::helpers
