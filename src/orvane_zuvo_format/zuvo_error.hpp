#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include "orvane_archive_io/archive_io_error.hpp"

namespace orvane_zuvo_format {

// The error of every reconstruction-file operation. message() is the display sentence:
//   Io               "I/O error: {}"
//   IoWithPath       "{context} '{path}': {}"   (contexts "Failed to open file", "Failed to create parent
//   directory") Zip              "ZIP error: {}" Json             "JSON error: {}" InvalidFormat    "Invalid
//   format: {}" ShapeMismatch    "Shape mismatch: {}" HashVerification "Hash verification failed: {}"
struct ZuvoError {
  enum class Kind { Io, IoWithPath, Zip, Json, InvalidFormat, ShapeMismatch, HashVerification };

  Kind kind = Kind::Io;
  orvane_archive_io::IoError io;      // Io, IoWithPath
  std::string context;                // IoWithPath
  std::filesystem::path path;         // IoWithPath, shown in its lossy text form
  orvane_archive_io::ZipError zip;    // Zip
  orvane_archive_io::JsonError json;  // Json
  std::string text;                   // InvalidFormat, ShapeMismatch, HashVerification

  ZuvoError() = default;
  // A system I/O failure (also what write_atomically hands back for its own failures).
  ZuvoError(orvane_archive_io::IoError e)
      : kind(Kind::Io), io(std::move(e)) {}  // NOLINT: implicit on purpose

  static ZuvoError io_error(orvane_archive_io::IoError e) { return ZuvoError(std::move(e)); }
  static ZuvoError io_with_path(std::string context, std::filesystem::path path,
                                orvane_archive_io::IoError e);
  static ZuvoError zip_error(orvane_archive_io::ZipError e);
  static ZuvoError json_error(orvane_archive_io::JsonError e);
  static ZuvoError invalid_format(std::string sentence);
  static ZuvoError shape_mismatch(std::string sentence);
  static ZuvoError hash_verification(std::string sentence);
  // Kind for kind: Io, Zip, Json, InvalidFormat (zstd failures), ShapeMismatch (byte lengths), keeping
  // the archive error's sentence.
  static ZuvoError from_archive(orvane_archive_io::ArchiveIoError e);

  std::string message() const;
};

inline constexpr const char* kFailedToOpenFile = "Failed to open file";
inline constexpr const char* kFailedToCreateParentDirectory = "Failed to create parent directory";

}  // namespace orvane_zuvo_format
