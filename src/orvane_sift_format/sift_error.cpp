/*
 * Builds SIFT errors from archive, I/O, ZIP and JSON errors or plain sentences, and renders them
 * as text. `kind` decides which payload field is meaningful: the factories set both together, and
 * message() reads only the fields that belong to the kind.
 */
#include "orvane_sift_format/sift_error.hpp"

#include <utility>

namespace orvane_sift_format {

using orvane_archive_io::ArchiveIoError;

SiftError::SiftError(orvane_archive_io::IoError error) : kind(Kind::Io), io(std::move(error)) {}

// Takes the error by value and moves out just the payload its kind names.
SiftError SiftError::from_archive(ArchiveIoError error) {
  switch (error.kind) {
    case ArchiveIoError::Kind::Io:
      return SiftError(std::move(error.io));
    case ArchiveIoError::Kind::Zip:
      return from_zip(std::move(error.zip));
    case ArchiveIoError::Kind::Json:
      return from_json(std::move(error.json));
    case ArchiveIoError::Kind::InvalidFormat:
      return invalid_format(std::move(error.text));
    case ArchiveIoError::Kind::ShapeMismatch:
      return shape_mismatch(std::move(error.text));
  }
  // Reached only if `kind` holds none of the values above; the text is then kept as a format
  // error.
  return invalid_format(std::move(error.text));
}

// The context and path are stored apart and joined by message(): "Failed to open file" and
// "a.sift" give "Failed to open file 'a.sift': " followed by the I/O text.
SiftError SiftError::io_with_path(std::string context, std::string path, orvane_archive_io::IoError error) {
  SiftError e;
  e.kind = Kind::IoWithPath;
  e.context = std::move(context);
  e.path = std::move(path);
  e.io = std::move(error);
  return e;
}

SiftError SiftError::failed_to_open(std::string path, orvane_archive_io::IoError error) {
  return io_with_path("Failed to open file", std::move(path), std::move(error));
}

SiftError SiftError::from_zip(orvane_archive_io::ZipError error) {
  SiftError e;
  e.kind = Kind::Zip;
  e.zip = std::move(error);
  return e;
}

SiftError SiftError::from_json(orvane_archive_io::JsonError error) {
  SiftError e;
  e.kind = Kind::Json;
  e.json = std::move(error);
  return e;
}

SiftError SiftError::invalid_format(std::string sentence) {
  SiftError e;
  e.kind = Kind::InvalidFormat;
  e.text = std::move(sentence);
  return e;
}

SiftError SiftError::shape_mismatch(std::string sentence) {
  SiftError e;
  e.kind = Kind::ShapeMismatch;
  e.text = std::move(sentence);
  return e;
}

// Each new kind needs a case here, or its message is the bare `text` without a prefix.
std::string SiftError::message() const {
  switch (kind) {
    case Kind::Io:
      return "I/O error: " + io.message();
    case Kind::IoWithPath:
      return context + " '" + path + "': " + io.message();
    case Kind::Zip:
      return "ZIP error: " + zip.message();
    case Kind::Json:
      return "JSON error: " + json.message();
    case Kind::InvalidFormat:
      return "Invalid format: " + text;
    case Kind::ShapeMismatch:
      return "Shape mismatch: " + text;
  }
  return text;
}

}  // namespace orvane_sift_format
