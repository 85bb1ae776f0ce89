/*
 * Builds errors of one ZuvoError type and turns them into sentences. Each factory sets kind and
 * fills only the payload that belongs to it; message() later reads that same payload by kind. A
 * new kind therefore needs a matching case in message(), or its sentence comes out without a
 * prefix.
 */
#include "orvane_zuvo_format/zuvo_error.hpp"

namespace orvane_zuvo_format {

ZuvoError ZuvoError::io_with_path(std::string context, std::filesystem::path path,
                                  orvane_archive_io::IoError e) {
  ZuvoError z;
  z.kind = Kind::IoWithPath;
  z.context = std::move(context);
  z.path = std::move(path);
  z.io = std::move(e);
  return z;
}

ZuvoError ZuvoError::zip_error(orvane_archive_io::ZipError e) {
  ZuvoError z;
  z.kind = Kind::Zip;
  z.zip = std::move(e);
  return z;
}

ZuvoError ZuvoError::json_error(orvane_archive_io::JsonError e) {
  ZuvoError z;
  z.kind = Kind::Json;
  z.json = std::move(e);
  return z;
}

// The text holds the bare sentence; message() adds the prefix, so callers must not include it.
static ZuvoError with_text(ZuvoError::Kind kind, std::string sentence) {
  ZuvoError z;
  z.kind = kind;
  z.text = std::move(sentence);
  return z;
}

ZuvoError ZuvoError::invalid_format(std::string sentence) {
  return with_text(Kind::InvalidFormat, std::move(sentence));
}
ZuvoError ZuvoError::shape_mismatch(std::string sentence) {
  return with_text(Kind::ShapeMismatch, std::move(sentence));
}
ZuvoError ZuvoError::hash_verification(std::string sentence) {
  return with_text(Kind::HashVerification, std::move(sentence));
}

// Converts kind for kind and moves just the payload that e.kind names. The text is carried over
// without a prefix, so "Invalid format: " is added once, when message() runs.
ZuvoError ZuvoError::from_archive(orvane_archive_io::ArchiveIoError e) {
  using K = orvane_archive_io::ArchiveIoError::Kind;
  switch (e.kind) {
    case K::Io:
      return io_error(std::move(e.io));
    case K::Zip:
      return zip_error(std::move(e.zip));
    case K::Json:
      return json_error(std::move(e.json));
    case K::InvalidFormat:
      return invalid_format(std::move(e.text));
    case K::ShapeMismatch:
      return shape_mismatch(std::move(e.text));
  }
  return invalid_format(std::move(e.text));
}

// Built by appending: g++ 12 warns falsely about `"literal" + std::string` here.
static std::string prefixed(std::string_view prefix, const std::string& rest) {
  std::string out;
  out.reserve(prefix.size() + rest.size());
  out.append(prefix);
  out.append(rest);
  return out;
}

std::string ZuvoError::message() const {
  switch (kind) {
    case Kind::Io: return prefixed("I/O error: ", io.message());
    // Reads as context, quoted path, then cause, for example: Failed to open file 'a.zuvo':
    // followed by the I/O message.
    case Kind::IoWithPath: {
      std::string out = context;
      out.append(" '");
      out.append(path.string());
      out.append("': ");
      out.append(io.message());
      return out;
    }
    case Kind::Zip: return prefixed("ZIP error: ", zip.message());
    case Kind::Json: return prefixed("JSON error: ", json.message());
    case Kind::InvalidFormat: return prefixed("Invalid format: ", text);
    case Kind::ShapeMismatch: return prefixed("Shape mismatch: ", text);
    case Kind::HashVerification: return prefixed("Hash verification failed: ", text);
  }
  // Reached only by a kind value with no case above.
  return text;
}

}  // namespace orvane_zuvo_format
