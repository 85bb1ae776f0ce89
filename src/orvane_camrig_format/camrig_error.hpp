#pragma once

#include <utility>

#include "orvane_archive_io/format_error.hpp"

namespace orvane_camrig_format {

// The error of every camera-rig operation: the shared format error (kinds Io, IoWithPath with context
// "Failed to open file", Zip, Json, InvalidFormat, ShapeMismatch) and its sentences.
struct CamRigError : orvane_archive_io::FormatErrorOf<CamRigError> {
  CamRigError() = default;
  // A system I/O failure; implicit so that write_atomically can hand back its own failures.
  CamRigError(orvane_archive_io::IoError e) : FormatErrorOf(std::move(e)) {}  // NOLINT
};

}  // namespace orvane_camrig_format
