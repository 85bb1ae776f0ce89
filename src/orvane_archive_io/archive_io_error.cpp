/*
 * Builds the error values of the archive layer and turns them into text. Each factory sets kind
 * together with the one payload that belongs to it, and message() picks the payload by kind alone,
 * so the two must always be set together.
 */
#include "orvane_archive_io/archive_io_error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace orvane_archive_io {

// strerror may reuse its buffer on a later call, so the text is copied into the IoError at once.
IoError IoError::from_errno(int code) { return IoError{code, std::strerror(code)}; }

std::string ZipError::message() const {
  switch (kind) {
    case Kind::NotFound: return "specified file not found in archive";
    case Kind::InvalidArchive: return "invalid Zip archive: " + detail;
    case Kind::Unsupported: return "unsupported Zip archive: " + detail;
  }
  return detail;
}

std::string JsonError::message() const {
  if (line == 0) return text;
  return fmt::format("{} at line {} column {}", text, line, column);
}

ArchiveIoError ArchiveIoError::from_io(IoError e) {
  ArchiveIoError r;
  r.kind = Kind::Io;
  r.io = std::move(e);
  return r;
}

ArchiveIoError ArchiveIoError::from_zip(ZipError e) {
  ArchiveIoError r;
  r.kind = Kind::Zip;
  r.zip = std::move(e);
  return r;
}

ArchiveIoError ArchiveIoError::from_json(JsonError e) {
  ArchiveIoError r;
  r.kind = Kind::Json;
  r.json = std::move(e);
  return r;
}

ArchiveIoError ArchiveIoError::invalid_format(std::string sentence) {
  ArchiveIoError r;
  r.kind = Kind::InvalidFormat;
  r.text = std::move(sentence);
  return r;
}

ArchiveIoError ArchiveIoError::shape_mismatch(std::string sentence) {
  ArchiveIoError r;
  r.kind = Kind::ShapeMismatch;
  r.text = std::move(sentence);
  return r;
}

std::string ArchiveIoError::message() const {
  switch (kind) {
    case Kind::Io: return io.message();
    case Kind::Zip: return zip.message();
    case Kind::Json: return json.message();
    case Kind::InvalidFormat:
    case Kind::ShapeMismatch: return text;
  }
  // Reached only if kind holds none of the listed values.
  return text;
}

}  // namespace orvane_archive_io
