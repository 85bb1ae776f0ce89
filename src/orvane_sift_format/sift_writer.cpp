/*
 * Turns a SiftData into a zip archive of seven zstd entries, either through a checked path that
 * replaces a target file or through an unchecked one that fills an open file. Both paths make the
 * two JSON texts first and hand them to the same entry-writing step, so the text that was checked
 * is the text stored and digested. Digests are taken over uncompressed payloads, so the
 * compression level does not change them. The content hash entry goes last because it depends on
 * the six before it.
 */
#include "orvane_sift_format/sift_writer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "orvane_archive_io/archive_entry.hpp"
#include "orvane_archive_io/atomic_write.hpp"
#include "orvane_archive_io/digest.hpp"
#include "orvane_archive_io/entry_batch.hpp"
#include "orvane_archive_io/zip_writer.hpp"
#include "orvane_sift_format/sift_reader.hpp"

namespace orvane_sift_format {

namespace aio = orvane_archive_io;

namespace {

using Status = std::expected<void, SiftError>;

// The two JSON texts, made once: checked before the file exists, then stored and digested as made.
struct RecordTexts {
  std::string feature_tool;
  std::string metadata;
};

template <class T>
std::expected<std::string, SiftError> record_text(const T& record) {
  return aio::as_format_result<SiftError>(aio::json_entry_bytes(record));
}

// The first failure wins, so a bad feature tool record is reported even when the metadata is bad
// too.
std::expected<RecordTexts, SiftError> make_texts(const SiftData& data) {
  auto ft = record_text(data.feature_tool_metadata);
  if (!ft) return std::unexpected(std::move(ft.error()));
  auto md = record_text(data.metadata);
  if (!md) return std::unexpected(std::move(md.error()));
  return RecordTexts{std::move(*ft), std::move(*md)};
}

template <class T>
Status check_shape(std::string_view field, const NdArray<T>& array,
                   std::initializer_list<std::size_t> expected) {
  // The four-iterator form compares lengths as well, so [10, 4] against [10, 2, 2] is a mismatch
  // and neither range is read past its end.
  if (std::equal(array.shape.begin(), array.shape.end(), expected.begin(), expected.end())) return {};
  return std::unexpected(
      SiftError::shape_mismatch(fmt::format("{} shape {} != {}", field, shape_text(array.shape),
                                            shape_text(std::span(expected.begin(), expected.size())))));
}

// A shape that promises more or fewer values than the array holds would write a payload that no
// reader takes for that shape.
template <class T>
Status check_value_count(std::string_view field, const NdArray<T>& array) {
  // A shape with no computable count is refused like a wrong one, with "more" in place of the
  // number. Shape [10, 2] needs 20 values, so 19 or 21 are refused.
  const auto needed = shape_element_count(array.shape);
  if (needed && *needed == array.values.size()) return {};
  return std::unexpected(SiftError::shape_mismatch(
      fmt::format("{} holds {} values but its shape {} needs {}", field, array.values.size(),
                  shape_text(array.shape), needed ? std::to_string(*needed) : "more")));
}

// The reader parses every stored text strictly (UTF-8, nesting depth, size); a text it would refuse
// must not reach a file.
template <class T>
Status check_reads_back(std::string_view entry, const std::string& text) {
  // The size comes first so that an oversized text is refused without being parsed.
  if (text.size() > aio::kMaxJsonPayloadBytes) {
    return std::unexpected(
        SiftError::invalid_format(fmt::format("{} would hold {} bytes, more than the {} a reader accepts",
                                              entry, text.size(), aio::kMaxJsonPayloadBytes)));
  }
  auto parsed = aio::from_json_text<T>(text);
  if (parsed) return {};
  // The parser's own position is already part of the quoted message, so the position fields are
  // passed as zero.
  return std::unexpected(SiftError::json_error(
      aio::JsonError{fmt::format("{} would not read back: {}", entry, parsed.error().message()), 0, 0}));
}

// The checks of write_sift in order; gives the record texts to store when all pass.
std::expected<RecordTexts, SiftError> checked_texts(const SiftData& data) {
  // The version is settled before any array is looked at, so data with both a wrong version and a
  // wrong shape reports the version.
  if (auto s = check_version(data.metadata); !s) return std::unexpected(std::move(s.error()));
  const std::size_t n = data.metadata.feature_count;
  // Each later check runs only while `s` holds success, which keeps the first failure. All shapes
  // are compared with the feature count before any value count is taken.
  Status s = check_shape("positions_xy", data.positions_xy, {n, 2});
  if (s) s = check_shape("affine_shapes", data.affine_shapes, {n, 2, 2});
  if (s) s = check_shape("descriptors", data.descriptors, {n, DESCRIPTOR_LENGTH});
  if (s) s = check_shape("thumbnail_y_x_rgb", data.thumbnail_y_x_rgb, {THUMBNAIL_SIZE, THUMBNAIL_SIZE, 3});
  if (s) s = check_value_count("positions_xy", data.positions_xy);
  if (s) s = check_value_count("affine_shapes", data.affine_shapes);
  if (s) s = check_value_count("descriptors", data.descriptors);
  if (s) s = check_value_count("thumbnail_y_x_rgb", data.thumbnail_y_x_rgb);
  if (!s) return std::unexpected(std::move(s.error()));

  auto texts = make_texts(data);
  if (!texts) return texts;
  if (auto r = check_reads_back<FeatureToolMetadata>(FEATURE_TOOL_ENTRY, texts->feature_tool); !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (auto r = check_reads_back<SiftMetadata>(METADATA_ENTRY, texts->metadata); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return texts;
}

Status from(std::expected<void, aio::ArchiveIoError> r) {
  if (r) return {};
  return std::unexpected(SiftError::from_archive(std::move(r.error())));
}

// Takes the texts by value because it moves them into the batch. The caller's `data` supplies the
// array payloads and the feature count that goes into the entry names.
Status write_entries(aio::OutputFile& file, RecordTexts texts, const SiftData& data, int level) {
  aio::ZipWriter zip(file);
  const std::uint64_t n = data.metadata.feature_count;

  // Every entry is queued in file order and compressed together; the digests need only the payloads.
  aio::EntryBatch batch(level);
  // The strings are moved away here, so the digests must read the returned views. Both views are
  // used again after more entries are added and must stay valid while the batch grows.
  const std::string_view ft = batch.add_text(std::string(FEATURE_TOOL_ENTRY), std::move(texts.feature_tool));
  const std::string_view md = batch.add_text(std::string(METADATA_ENTRY), std::move(texts.metadata));

  aio::SectionDigests content;
  content.push_bytes(ft);
  content.push_bytes(md);

  // Queues and digests a payload in one step, so the digest order cannot drift from the entry
  // order. Reordering the calls below changes the content digest of the same data.
  const auto add_array = [&](std::string name, std::span<const std::uint8_t> payload) {
    batch.add(std::move(name), payload);
    content.push_bytes(payload);
  };
  add_array(positions_entry_name(n), aio::as_bytes_of(data.positions_xy.values));
  add_array(shapes_entry_name(n), aio::as_bytes_of(data.affine_shapes.values));
  add_array(descriptors_entry_name(n), aio::as_bytes_of(data.descriptors.values));
  add_array(std::string(THUMBNAIL_ENTRY), aio::as_bytes_of(data.thumbnail_y_x_rgb.values));

  // The metadata digest comes first here although the feature tool text is stored and pushed
  // first; swapping the two would exchange their digests without a compile error.
  const SiftContentHash hash{aio::format_hash(aio::xxh128(md)), aio::format_hash(aio::xxh128(ft)),
                             aio::format_hash(content.finish())};
  auto ch = aio::json_entry_bytes(hash);
  if (!ch) return std::unexpected(SiftError::from_archive(std::move(ch.error())));
  // Queued after the content digest is finished, so the hash entry is not part of what it
  // describes.
  batch.add_text(std::string(CONTENT_HASH_ENTRY), std::move(*ch));
  // The archive is finished only when all entries were stored; a store error is returned instead.
  if (auto s = from(batch.store(zip)); !s) return s;
  return from(zip.finish());
}

}  // namespace

std::expected<void, SiftError> write_sift(const std::filesystem::path& path, const SiftData& data,
                                          int level) {
  auto texts = checked_texts(data);
  if (!texts) return std::unexpected(std::move(texts.error()));
  // All checks are done by now, so a refusal never reaches the target. The callback moves the
  // texts out and can therefore serve one call only.
  return aio::write_atomically(path, [&](aio::OutputFile& file) -> Status {
    return write_entries(file, std::move(*texts), data, level);
  });
}

std::expected<void, SiftError> write_sift_into(aio::OutputFile& file, const SiftData& data, int level) {
  // A record that cannot be turned into JSON still fails here, before anything is written to
  // `file`.
  auto texts = make_texts(data);
  if (!texts) return std::unexpected(std::move(texts.error()));
  return write_entries(file, std::move(*texts), data, level);
}

}  // namespace orvane_sift_format
