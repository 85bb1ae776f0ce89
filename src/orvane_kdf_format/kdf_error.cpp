/*
 * Turns failures of the lower libraries into KdfError values and renders them as text. Each
 * factory sets kind and fills the payload fields that go with it, leaving the others
 * default-constructed. message() picks the payload by that same kind, so a factory that filled one
 * field and set another kind would print an empty or unrelated payload.
 */
#include "orvane_kdf_format/kdf_error.hpp"

#include <fmt/format.h>

#include "orvane_archive_io/utf8.hpp"

namespace orvane_kdf_format {

KdfError KdfError::from_io(orvane_archive_io::IoError e) {
  KdfError k;
  k.kind = Kind::Io;
  k.io = std::move(e);
  return k;
}

KdfError KdfError::from_zip(orvane_archive_io::ZipError e) {
  KdfError k;
  k.kind = Kind::Zip;
  k.zip = std::move(e);
  return k;
}

KdfError KdfError::from_json(orvane_archive_io::JsonError e) {
  KdfError k;
  k.kind = Kind::Json;
  k.json = std::move(e);
  return k;
}

// Nothing of the argument is kept; message() builds a fresh Cancelled to obtain the sentence.
KdfError KdfError::from_cancelled(orvane_progress::Cancelled) { return cancelled(); }

KdfError KdfError::from_archive(orvane_archive_io::ArchiveIoError e) {
  using K = orvane_archive_io::ArchiveIoError::Kind;
  switch (e.kind) {
    case K::Io: return from_io(std::move(e.io));
    case K::Zip: return from_zip(std::move(e.zip));
    case K::Json: return from_json(std::move(e.json));
    case K::InvalidFormat: return invalid_format(std::move(e.text));
    case K::ShapeMismatch: return shape_mismatch(std::move(e.text));
  }
  // Reached only if e.kind holds a value outside the enumerators; the sentence survives as an
  // InvalidFormat error.
  return invalid_format(std::move(e.text));
}

KdfError KdfError::from_sift(const orvane_sift_format::SiftError& e) {
  return invalid_format("SIFT source: " + e.message());
}

// Both arguments are strings, so the compiler cannot catch a swap, which would make message()
// report the two types reversed.
KdfError KdfError::scalar_type_mismatch(std::string file_type, std::string requested_type) {
  KdfError k;
  k.kind = Kind::ScalarTypeMismatch;
  k.text = std::move(file_type);
  k.requested = std::move(requested_type);
  return k;
}

KdfError KdfError::source_missing(std::filesystem::path p) {
  KdfError k;
  k.kind = Kind::SourceMissing;
  k.path = std::move(p);
  return k;
}

std::string KdfError::message() const {
  switch (kind) {
    case Kind::Io: return "I/O error: " + io.message();
    case Kind::Zip: return "ZIP error: " + zip.message();
    case Kind::Json: return "JSON error: " + json.message();
    case Kind::InvalidFormat: return "invalid KDF format: " + text;
    case Kind::ShapeMismatch: return "shape mismatch: " + text;
    case Kind::IntegrityMismatch: return "integrity mismatch: " + text;
    case Kind::ResourceLimit: return "resource limit exceeded: " + text;
    case Kind::ScalarTypeMismatch:
      return fmt::format("scalar type mismatch: file contains {}, caller requested {}", text, requested);
    case Kind::InvalidQuery: return "invalid query: " + text;
    // POSIX paths need not be valid UTF-8, so the name is converted for display while path keeps
    // the exact bytes.
    case Kind::SourceMissing: return "source file is missing: " + orvane_archive_io::lossy_utf8(path.string());
    case Kind::Cancelled: return orvane_progress::Cancelled{}.message();
  }
  return text;
}

}  // namespace orvane_kdf_format
