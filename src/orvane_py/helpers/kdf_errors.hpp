#pragma once

#include <filesystem>

// The `.kdf` library's errors and reader limits as the Python bindings see them.

#include "orvane_py/helpers/pybind.hpp"

#include "orvane_kdf_format/kdf_error.hpp"
#include "orvane_kdf_format/kdf_records.hpp"

namespace orvane_py::helpers {

// The limits a `.kdf` file is opened under; callers replace fields of the defaults one by one.
using KdfOpenLimits = orvane_kdf_format::KdfReadLimits;

// The bindings' defaults, set field by field so that a change of the library's own defaults does not
// change what Python sees.
KdfOpenLimits default_open_limits();

// The Python exception of a `.kdf` failure: I/O failures as the OSError subclass of their kind with the
// system's text alone, limits as MemoryError, type and query refusals as ValueError, a missing source
// as FileNotFoundError, cancellation as InterruptedError, everything else as OSError with the sentence.
// The OSError subclass Python gives errno `code` (FileNotFoundError for ENOENT, ...), OSError for others.
PyObject* os_error_type(int code);

// Use as `throw to_py_err(error);`.
pybind11::error_already_set to_py_err(const orvane_kdf_format::KdfError& error);
// The same for a failure about `file`: an I/O failure's sentence starts with the file's path.
pybind11::error_already_set to_py_err(const orvane_kdf_format::KdfError& error, const std::filesystem::path& file);

}  // namespace orvane_py::helpers
