#pragma once

#include <utility>

#include "orvane_archive_io/format_error.hpp"

namespace orvane_sift_format {

// The error of every operation of the `.sift` library: the shared format error (kinds Io, IoWithPath
// with context "Failed to open file", Zip, Json, InvalidFormat, ShapeMismatch) and its sentences.
struct SiftError : orvane_archive_io::FormatErrorOf<SiftError> {
  SiftError() = default;
  // A plain I/O failure (the atomic write reports its own failures this way).
  explicit SiftError(orvane_archive_io::IoError error) : FormatErrorOf(std::move(error)) {}
};

}  // namespace orvane_sift_format
