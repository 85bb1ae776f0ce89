#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include "orvane_archive_io/archive_io_error.hpp"

namespace orvane_camrig_format {

// The error of every camera-rig operation. message() is the display sentence:
//   Io             "I/O error: {}"
//   IoWithPath     "{context} '{path}': {}"   (the only context is "Failed to open file")
//   Zip            "ZIP error: {}"
//   Json           "JSON error: {}"
//   InvalidFormat  "Invalid format: {}"
//   ShapeMismatch  "Shape mismatch: {}"
struct CamRigError {
  enum class Kind { Io, IoWithPath, Zip, Json, InvalidFormat, ShapeMismatch };

  Kind kind = Kind::Io;
  orvane_archive_io::IoError io;      // Io, IoWithPath
  std::string context;                // IoWithPath
  std::filesystem::path path;         // IoWithPath
  orvane_archive_io::ZipError zip;    // Zip
  orvane_archive_io::JsonError json;  // Json
  std::string text;                   // InvalidFormat, ShapeMismatch

  CamRigError() = default;
  // A system I/O failure; implicit so that write_atomically can hand back its own failures.
  CamRigError(orvane_archive_io::IoError e) : kind(Kind::Io), io(std::move(e)) {}  // NOLINT

  static CamRigError io_error(orvane_archive_io::IoError e) { return CamRigError(std::move(e)); }
  static CamRigError io_with_path(std::string context, std::filesystem::path path,
                                  orvane_archive_io::IoError e);
  static CamRigError zip_error(orvane_archive_io::ZipError e);
  static CamRigError json_error(orvane_archive_io::JsonError e);
  static CamRigError invalid_format(std::string sentence);
  static CamRigError shape_mismatch(std::string sentence);
  // Kind for kind (Io, Zip, Json, InvalidFormat, ShapeMismatch), keeping the archive layer's text.
  static CamRigError from_archive(orvane_archive_io::ArchiveIoError e);

  std::string message() const;
};

inline constexpr const char* kFailedToOpenFile = "Failed to open file";

}  // namespace orvane_camrig_format
