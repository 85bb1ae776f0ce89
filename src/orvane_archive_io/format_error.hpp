#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <type_traits>
#include <utility>

#include "orvane_archive_io/archive_io_error.hpp"

namespace orvane_archive_io {

inline constexpr const char* kFailedToOpenFile = "Failed to open file";

// The error shape every file format shares. message() is the display sentence:
//   Io                "I/O error: " + the system's message
//   IoWithPath        context + " '" + path + "': " + the system's message (e.g. "Failed to open file")
//   Zip               "ZIP error: " + the zip layer's message
//   Json              "JSON error: " + the JSON reader's or writer's message
//   InvalidFormat     "Invalid format: " + sentence
//   ShapeMismatch     "Shape mismatch: " + sentence
//   HashVerification  "Hash verification failed: " + sentence (reported by the reconstruction format alone)
struct FormatError {
  enum class Kind { Io, IoWithPath, Zip, Json, InvalidFormat, ShapeMismatch, HashVerification };

  Kind kind = Kind::Io;
  IoError io;                  // Io, IoWithPath
  std::string context;         // IoWithPath
  std::filesystem::path path;  // IoWithPath, shown in its native text form
  ZipError zip;                // Zip
  JsonError json;              // Json
  std::string text;            // InvalidFormat, ShapeMismatch, HashVerification: the sentence

  FormatError() = default;
  explicit FormatError(IoError e) : kind(Kind::Io), io(std::move(e)) {}

  // The archive layer's error kind for kind (Io, Zip, Json, InvalidFormat, ShapeMismatch), same payload.
  static FormatError converted(ArchiveIoError e);

  std::string message() const;
};

// The constructors of a format's error type `Self`, which derives from FormatErrorOf<Self>; each
// returns the format's own type so that callers never see the shared base.
template <class Self>
struct FormatErrorOf : FormatError {
  using FormatError::FormatError;

  static Self io_error(IoError e) {
    Self s;
    s.io = std::move(e);
    return s;
  }
  static Self io_with_path(std::string context, std::filesystem::path path, IoError e) {
    Self s;
    s.kind = Kind::IoWithPath;
    s.context = std::move(context);
    s.path = std::move(path);
    s.io = std::move(e);
    return s;
  }
  static Self failed_to_open(std::filesystem::path path, IoError e) {
    return io_with_path(kFailedToOpenFile, std::move(path), std::move(e));
  }
  static Self zip_error(ZipError e) {
    Self s;
    s.kind = Kind::Zip;
    s.zip = std::move(e);
    return s;
  }
  static Self json_error(JsonError e) {
    Self s;
    s.kind = Kind::Json;
    s.json = std::move(e);
    return s;
  }
  static Self invalid_format(std::string sentence) {
    return with_text(Kind::InvalidFormat, std::move(sentence));
  }
  static Self shape_mismatch(std::string sentence) {
    return with_text(Kind::ShapeMismatch, std::move(sentence));
  }
  static Self from_archive(ArchiveIoError e) {
    Self s;
    static_cast<FormatError&>(s) = converted(std::move(e));
    return s;
  }
  // Why `path` could not be opened as an archive: the zip reader's Io (the file cannot be opened or
  // stat'ed) becomes "Failed to open file '<path>': ..."; a failure about the content keeps its kind.
  static Self from_open_failure(const std::filesystem::path& path, ArchiveIoError e) {
    if (e.kind == ArchiveIoError::Kind::Io) return failed_to_open(path, std::move(e.io));
    return from_archive(std::move(e));
  }

 protected:
  static Self with_text(Kind kind, std::string sentence) {
    Self s;
    s.kind = kind;
    s.text = std::move(sentence);
    return s;
  }
};

// `result` with its archive failure, if any, as the format's error E (kind for kind, E::from_archive).
template <class E, class T>
std::expected<T, E> as_format_result(std::expected<T, ArchiveIoError> result) {
  if (!result) return std::unexpected(E::from_archive(std::move(result.error())));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*result);
}

}  // namespace orvane_archive_io
