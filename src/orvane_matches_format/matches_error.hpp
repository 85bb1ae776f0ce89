#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "orvane_archive_io/format_error.hpp"

namespace orvane_matches_format {

// The error of every `.matches` operation: the shared format error (kinds Io, IoWithPath with the
// contexts "Failed to create parent directory" and "Failed to open file", Zip, Json, InvalidFormat,
// ShapeMismatch) and its sentences.
struct MatchesError : orvane_archive_io::FormatErrorOf<MatchesError> {
  MatchesError() = default;
  // A plain I/O failure (the atomic write reports its own failures this way).
  explicit MatchesError(orvane_archive_io::IoError error) : FormatErrorOf(std::move(error)) {}
};

inline constexpr const char* kFailedToCreateParent = "Failed to create parent directory";

// An InvalidFormat failure with `sentence`, for any operation's result.
inline std::unexpected<MatchesError> invalid_format_failure(std::string sentence) {
  return std::unexpected(MatchesError::invalid_format(std::move(sentence)));
}

// Why a file has no single image size.
struct SharedDimsError {
  enum class Kind { NoImages, NoDims, Mixed };
  Kind kind = Kind::NoImages;
  std::string name;  // Mixed: the first image that differs
  std::uint32_t first_width = 0, first_height = 0;
  std::uint32_t width = 0, height = 0;

  // "this .matches file names no images", "this .matches file stores no image dimensions",
  // "<name> is <w>x<h>, not the <w0>x<h0> of the first image".
  std::string message() const;
};

}  // namespace orvane_matches_format
