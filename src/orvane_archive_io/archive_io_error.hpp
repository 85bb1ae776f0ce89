#pragma once

#include <cstddef>
#include <string>
#include <utility>

namespace orvane_archive_io {

// A system I/O failure, or a failure the layer reports as one ("Invalid checksum", "Large file option
// has not been set"). `code` is the errno value, 0 when the failure did not come from the system.
struct IoError {
  int code = 0;
  std::string text;

  // The system's message for errno `code` (strerror text).
  static IoError from_errno(int code);
  static IoError custom(std::string text) { return IoError{0, std::move(text)}; }
  std::string message() const { return text; }
};

// A failure of the zip container layer. Displays as:
//   NotFound        "specified file not found in archive"
//   InvalidArchive  "invalid Zip archive: " + detail   (e.g. detail "Duplicate filename: a.json.zst")
//   Unsupported     "unsupported Zip archive: " + detail
struct ZipError {
  enum class Kind { NotFound, InvalidArchive, Unsupported };
  Kind kind = Kind::NotFound;
  std::string detail;

  static ZipError not_found() { return ZipError{Kind::NotFound, {}}; }
  static ZipError invalid(std::string detail) { return ZipError{Kind::InvalidArchive, std::move(detail)}; }
  static ZipError unsupported(std::string detail) { return ZipError{Kind::Unsupported, std::move(detail)}; }
  std::string message() const;
};

// A failure of the JSON reader or writer. `line` is 0 for writer failures (no position); the reader's
// texts end with " at line L column C" (column = bytes consumed on that line).
struct JsonError {
  std::string text;
  std::size_t line = 0;
  std::size_t column = 0;

  std::string message() const;
};

// The error of every archive-entry operation. A format converts it kind for kind into its own error
// and prefixes "I/O error: ", "ZIP error: ", "JSON error: ", "Invalid format: " or "Shape mismatch: ";
// message() is the payload's text alone, without such a prefix.
struct ArchiveIoError {
  enum class Kind { Io, Zip, Json, InvalidFormat, ShapeMismatch };
  Kind kind = Kind::Io;
  IoError io;         // Kind::Io
  ZipError zip;       // Kind::Zip
  JsonError json;     // Kind::Json
  std::string text;   // Kind::InvalidFormat and Kind::ShapeMismatch: the sentence

  static ArchiveIoError from_io(IoError e);
  static ArchiveIoError from_zip(ZipError e);
  static ArchiveIoError from_json(JsonError e);
  static ArchiveIoError invalid_format(std::string sentence);
  static ArchiveIoError shape_mismatch(std::string sentence);

  // The payload's text: the I/O, zip or JSON message, or the sentence.
  std::string message() const;
};

}  // namespace orvane_archive_io
