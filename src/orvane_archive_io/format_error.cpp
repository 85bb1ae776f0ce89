/*
 * Turns a failure of the archive layer into the shared format error and renders such an error as
 * one sentence. converted() moves the payload into the field that belongs to its kind, and
 * message() later reads just the fields of that kind, so the two must be set together.
 */
#include "orvane_archive_io/format_error.hpp"

#include <initializer_list>
#include <string_view>

namespace orvane_archive_io {

FormatError FormatError::converted(ArchiveIoError e) {
  FormatError out;
  switch (e.kind) {
    // kind already has Io as its default.
    case ArchiveIoError::Kind::Io:
      out.io = std::move(e.io);
      return out;
    case ArchiveIoError::Kind::Zip:
      out.kind = Kind::Zip;
      out.zip = std::move(e.zip);
      return out;
    case ArchiveIoError::Kind::Json:
      out.kind = Kind::Json;
      out.json = std::move(e.json);
      return out;
    // Both carry only a sentence, so they leave the switch and share the code below it.
    case ArchiveIoError::Kind::InvalidFormat:
    case ArchiveIoError::Kind::ShapeMismatch:
      break;
  }
  out.kind = e.kind == ArchiveIoError::Kind::ShapeMismatch ? Kind::ShapeMismatch : Kind::InvalidFormat;
  out.text = std::move(e.text);
  return out;
}

namespace {

// Built by appending: g++ 12 warns falsely (-Wrestrict) about `"literal" + std::string` once inlined.
std::string joined(std::initializer_list<std::string_view> parts) {
  // Summing the sizes first limits the string to one allocation.
  std::size_t size = 0;
  for (std::string_view p : parts) size += p.size();
  std::string out;
  out.reserve(size);
  for (std::string_view p : parts) out.append(p);
  return out;
}

}  // namespace

std::string FormatError::message() const {
  switch (kind) {
    case Kind::Io:
      return joined({"I/O error: ", io.message()});
    case Kind::IoWithPath:
      // For example: Failed to open file 'a.zip': followed by the system's message.
      return joined({context, " '", path.string(), "': ", io.message()});
    case Kind::Zip:
      return joined({"ZIP error: ", zip.message()});
    case Kind::Json:
      return joined({"JSON error: ", json.message()});
    case Kind::InvalidFormat:
      return joined({"Invalid format: ", text});
    case Kind::ShapeMismatch:
      return joined({"Shape mismatch: ", text});
    case Kind::HashVerification:
      return joined({"Hash verification failed: ", text});
  }
  // Reached only when kind holds a value outside the enumerators, since each case returns.
  return text;
}

}  // namespace orvane_archive_io
