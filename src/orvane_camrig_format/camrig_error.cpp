/*
 * Builds errors tagged by kind and renders them as text. The factories fill just the fields their
 * kind uses, and message() switches on that kind to pick which to read, so a new kind needs
 * matching changes in both, and in from_archive if the archive layer can report it.
 */
#include "orvane_camrig_format/camrig_error.hpp"

#include <fmt/format.h>

namespace orvane_camrig_format {

namespace aio = orvane_archive_io;

CamRigError CamRigError::io_with_path(std::string context, std::filesystem::path path, aio::IoError e) {
  CamRigError r;
  r.kind = Kind::IoWithPath;
  r.context = std::move(context);
  r.path = std::move(path);
  r.io = std::move(e);
  return r;
}

CamRigError CamRigError::zip_error(aio::ZipError e) {
  CamRigError r;
  r.kind = Kind::Zip;
  r.zip = std::move(e);
  return r;
}

CamRigError CamRigError::json_error(aio::JsonError e) {
  CamRigError r;
  r.kind = Kind::Json;
  r.json = std::move(e);
  return r;
}

// `sentence` comes without a prefix, because message() puts "Invalid format: " in front.
CamRigError CamRigError::invalid_format(std::string sentence) {
  CamRigError r;
  r.kind = Kind::InvalidFormat;
  r.text = std::move(sentence);
  return r;
}

CamRigError CamRigError::shape_mismatch(std::string sentence) {
  CamRigError r;
  r.kind = Kind::ShapeMismatch;
  r.text = std::move(sentence);
  return r;
}

// Takes the error by value so that the one member its kind uses can be moved out.
CamRigError CamRigError::from_archive(aio::ArchiveIoError e) {
  switch (e.kind) {
    case aio::ArchiveIoError::Kind::Io:
      return io_error(std::move(e.io));
    case aio::ArchiveIoError::Kind::Zip:
      return zip_error(std::move(e.zip));
    case aio::ArchiveIoError::Kind::Json:
      return json_error(std::move(e.json));
    case aio::ArchiveIoError::Kind::InvalidFormat:
      return invalid_format(std::move(e.text));
    case aio::ArchiveIoError::Kind::ShapeMismatch:
      return shape_mismatch(std::move(e.text));
  }
  // Reached only when `kind` holds none of the values listed above.
  return invalid_format(std::move(e.text));
}

std::string CamRigError::message() const {
  switch (kind) {
    case Kind::Io:
      return "I/O error: " + io.message();
    case Kind::IoWithPath:
      // Context "Failed to open file" and path a.zip give "Failed to open file 'a.zip': " followed
      // by the I/O message.
      return fmt::format("{} '{}': {}", context, path.string(), io.message());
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

}  // namespace orvane_camrig_format
