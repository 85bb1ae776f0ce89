#pragma once

#include <string>
#include <utility>

#include "orvane_archive_io/format_error.hpp"

namespace orvane_zuvo_format {

// The error of every reconstruction-file operation: the shared format error (kinds Io, IoWithPath with
// contexts "Failed to open file" and "Failed to create parent directory", Zip, Json, InvalidFormat,
// ShapeMismatch, HashVerification) and its sentences.
struct ZuvoError : orvane_archive_io::FormatErrorOf<ZuvoError> {
  ZuvoError() = default;
  // A system I/O failure (also what write_atomically hands back for its own failures).
  ZuvoError(orvane_archive_io::IoError e) : FormatErrorOf(std::move(e)) {}  // NOLINT: implicit on purpose

  static ZuvoError hash_verification(std::string sentence) {
    return with_text(Kind::HashVerification, std::move(sentence));
  }
};

inline constexpr const char* kFailedToCreateParentDirectory = "Failed to create parent directory";

}  // namespace orvane_zuvo_format
