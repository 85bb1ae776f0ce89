#pragma once

// The one mapping from each format's error to a Python exception. Each raises (as
// pybind11::error_already_set) with exactly the error's sentence as the only argument.

#include <string>

namespace orvane_sift_format {
struct SiftError;
}
namespace orvane_camrig_format {
struct CamRigError;
}
namespace orvane_zuvo_format {
struct ZuvoError;
}
namespace orvane_matches_format {
struct MatchesError;
}

namespace orvane_py::helpers {

// Every kind as OSError.
[[noreturn]] void raise_sift_error(const orvane_sift_format::SiftError& error);

// File-system failures ("I/O error: ", "Failed to open file '...'") as OSError; the archive, JSON,
// format and shape refusals as ValueError.
[[noreturn]] void raise_camrig_error(const orvane_camrig_format::CamRigError& error);
// Every kind as OSError (the metadata reader and the verifier).
[[noreturn]] void raise_camrig_error_as_os_error(const orvane_camrig_format::CamRigError& error);

// An index out of range (IndexError with `message`).
[[noreturn]] void raise_index_error(const std::string& message);

// Every kind as OSError.
[[noreturn]] void raise_zuvo_error(const orvane_zuvo_format::ZuvoError& error);

// Every kind as OSError.
[[noreturn]] void raise_matches_error(const orvane_matches_format::MatchesError& error);

}  // namespace orvane_py::helpers
