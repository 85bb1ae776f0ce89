#pragma once

// The one error type of the `.kdf` library: a variant kind with its payload, displayed by message().

#include <expected>
#include <filesystem>
#include <string>
#include <utility>

#include "orvane_archive_io/archive_io_error.hpp"
#include "orvane_progress/progress.hpp"
#include "orvane_sift_format/sift_error.hpp"

namespace orvane_kdf_format {

struct KdfError {
  enum class Kind {
    Io,                  // "I/O error: {}"; io.code keeps the system's errno (ENOENT for a missing file)
    Zip,                 // "ZIP error: {}"
    Json,                // "JSON error: {}"
    InvalidFormat,       // "invalid KDF format: {}"
    ShapeMismatch,       // "shape mismatch: {}"
    IntegrityMismatch,   // "integrity mismatch: {}"
    ResourceLimit,       // "resource limit exceeded: {}"
    ScalarTypeMismatch,  // "scalar type mismatch: file contains {}, caller requested {}"
    InvalidQuery,        // "invalid query: {}"
    SourceMissing,       // "source file is missing: {}"
    Cancelled,           // "the operation was cancelled"
  };

  Kind kind = Kind::Io;
  orvane_archive_io::IoError io;
  orvane_archive_io::ZipError zip;
  orvane_archive_io::JsonError json;
  std::string text;            // the sentence; the file's scalar type for ScalarTypeMismatch
  std::string requested;       // ScalarTypeMismatch: the caller's scalar type
  std::filesystem::path path;  // SourceMissing

  static KdfError from_io(orvane_archive_io::IoError e);
  static KdfError from_zip(orvane_archive_io::ZipError e);
  static KdfError from_json(orvane_archive_io::JsonError e);
  static KdfError from_cancelled(orvane_progress::Cancelled);
  // Kind for kind: Io, Zip, Json, InvalidFormat (the sentence), ShapeMismatch.
  static KdfError from_archive(orvane_archive_io::ArchiveIoError e);
  // Every `.sift` failure: InvalidFormat "SIFT source: <its sentence>".
  static KdfError from_sift(const orvane_sift_format::SiftError& e);

  static KdfError invalid_format(std::string sentence) { return with(Kind::InvalidFormat, std::move(sentence)); }
  static KdfError shape_mismatch(std::string sentence) { return with(Kind::ShapeMismatch, std::move(sentence)); }
  static KdfError integrity_mismatch(std::string sentence) {
    return with(Kind::IntegrityMismatch, std::move(sentence));
  }
  static KdfError resource_limit(std::string sentence) { return with(Kind::ResourceLimit, std::move(sentence)); }
  static KdfError invalid_query(std::string sentence) { return with(Kind::InvalidQuery, std::move(sentence)); }
  static KdfError scalar_type_mismatch(std::string file_type, std::string requested_type);
  static KdfError source_missing(std::filesystem::path path);
  static KdfError cancelled() { return with(Kind::Cancelled, {}); }

  std::string message() const;

private:
  static KdfError with(Kind kind, std::string sentence) {
    KdfError e;
    e.kind = kind;
    e.text = std::move(sentence);
    return e;
  }
};

template <class T>
using KdfResult = std::expected<T, KdfError>;

// `result` with its archive failure converted kind for kind.
template <class T>
KdfResult<T> from_archive_result(std::expected<T, orvane_archive_io::ArchiveIoError> result) {
  if (!result) return std::unexpected(KdfError::from_archive(std::move(result.error())));
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(*result);
}

}  // namespace orvane_kdf_format
