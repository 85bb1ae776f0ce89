/*
 * Checks that an error of the archive layer becomes a SiftError of the matching kind with the full
 * expected sentence. A table drives the conversion through from_archive, and two direct checks
 * cover errors built from errno values. Sentences are compared whole, so a changed prefix or
 * punctuation in the shared error code fails here.
 */
#include "orvane_sift_format/sift_error.hpp"

#include <gtest/gtest.h>

namespace orvane_sift_format {
namespace {

namespace aio = orvane_archive_io;

TEST(SiftError, ArchiveErrorsConvertKindForKindWithTheSharedTexts) {
  struct Case {
    aio::ArchiveIoError from;
    SiftError::Kind kind;
    std::string message;
  };
  // The two Zip rows share a kind and differ only in their text. The path-carrying error has no
  // row here; its sentence is checked after the loop.
  const Case cases[] = {
      {aio::ArchiveIoError::from_io(aio::IoError::custom("Invalid checksum")), SiftError::Kind::Io,
       "I/O error: Invalid checksum"},
      {aio::ArchiveIoError::from_zip(aio::ZipError::not_found()), SiftError::Kind::Zip,
       "ZIP error: specified file not found in archive"},
      {aio::ArchiveIoError::from_zip(aio::ZipError::invalid("Duplicate filename: a.json.zst")),
       SiftError::Kind::Zip, "ZIP error: invalid Zip archive: Duplicate filename: a.json.zst"},
      {aio::ArchiveIoError::from_json(aio::JsonError{"expected value", 1, 1}), SiftError::Kind::Json,
       "JSON error: expected value at line 1 column 1"},
      {aio::ArchiveIoError::invalid_format("zstd decompression failed for a.zst: incomplete frame"),
       SiftError::Kind::InvalidFormat,
       "Invalid format: zstd decompression failed for a.zst: incomplete frame"},
      {aio::ArchiveIoError::shape_mismatch("a.zst: expected 8 bytes (2 elements), got 4 bytes"),
       SiftError::Kind::ShapeMismatch, "Shape mismatch: a.zst: expected 8 bytes (2 elements), got 4 bytes"},
  };
  for (const Case& c : cases) {
    const SiftError e = SiftError::from_archive(c.from);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.message(), c.message);
  }
  // Without a path the system text follows the plain I/O prefix; failed_to_open puts the quoted
  // path before it instead.
  EXPECT_EQ(SiftError(aio::IoError::from_errno(ENOENT)).message(), "I/O error: No such file or directory");
  EXPECT_EQ(SiftError::failed_to_open("/x/a.sift", aio::IoError::from_errno(EACCES)).message(),
            "Failed to open file '/x/a.sift': Permission denied");
}

}  // namespace
}  // namespace orvane_sift_format
