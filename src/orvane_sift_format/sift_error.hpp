#pragma once

#include <string>

#include "orvane_archive_io/archive_io_error.hpp"

namespace orvane_sift_format {

// The error of every operation of the `.sift` library. Displays as one sentence:
//   Io             "I/O error: " + the system's message
//   IoWithPath     context + " '" + path + "': " + the system's message (context "Failed to open file")
//   Zip            "ZIP error: " + the zip layer's message
//   Json           "JSON error: " + the JSON reader's or writer's message
//   InvalidFormat  "Invalid format: " + sentence
//   ShapeMismatch  "Shape mismatch: " + sentence
struct SiftError {
  enum class Kind { Io, IoWithPath, Zip, Json, InvalidFormat, ShapeMismatch };

  Kind kind = Kind::Io;
  orvane_archive_io::IoError io;      // Io, IoWithPath
  std::string context;                // IoWithPath
  std::string path;                   // IoWithPath
  orvane_archive_io::ZipError zip;    // Zip
  orvane_archive_io::JsonError json;  // Json
  std::string text;                   // InvalidFormat, ShapeMismatch: the sentence

  SiftError() = default;
  // A plain I/O failure (the atomic write reports its own failures this way).
  explicit SiftError(orvane_archive_io::IoError error);

  // The archive layer's error, kind for kind, with the same payload.
  static SiftError from_archive(orvane_archive_io::ArchiveIoError error);
  static SiftError io_with_path(std::string context, std::string path, orvane_archive_io::IoError error);
  static SiftError failed_to_open(std::string path, orvane_archive_io::IoError error);
  static SiftError from_zip(orvane_archive_io::ZipError error);
  static SiftError from_json(orvane_archive_io::JsonError error);
  static SiftError invalid_format(std::string sentence);
  static SiftError shape_mismatch(std::string sentence);

  std::string message() const;
};

}  // namespace orvane_sift_format
