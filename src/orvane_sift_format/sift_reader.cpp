/*
 * Reads `.sift` archives, whole or in part. A reader opens the archive, takes the JSON records it
 * needs and checks the version before it turns to arrays, because the feature count in the
 * metadata gives their entry names and expected lengths. Array payloads come through an
 * EntryPrefetch, and the first failure ends the read as a SiftError. Partial reads decode the full
 * payload and cut it afterwards, so they shrink the result but not the decoding work. The content
 * hash is handed on as stored; no digest is compared here.
 */
#include "orvane_sift_format/sift_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>

#include "orvane_archive_io/archive_entry.hpp"
#include "orvane_archive_io/entry_prefetch.hpp"

namespace orvane_sift_format {

namespace aio = orvane_archive_io;

namespace {

template <class T>
std::expected<T, SiftError> read_record(const aio::ZipReader& zip, std::string_view name) {
  return aio::as_format_result<SiftError>(aio::read_json_entry<T>(zip, name));
}

// The entry's payload as `value_count` values of `value_size` bytes, decoded straight into elements
// of T (a value or a fixed group of values); any other length is the layer's ShapeMismatch sentence.
// Entries come from `entries`, which has decoded the ones registered with it ahead of time and reads
// any other one when asked.
template <class T>
std::expected<std::vector<T>, SiftError> read_whole(aio::EntryPrefetch& entries, std::string_view name,
                                                    std::uint64_t value_count, std::size_t value_size) {
  return aio::as_format_result<SiftError>(entries.take<T>(name, value_count, value_size));
}

// A shape whose count overflows matches no payload: the largest count makes the length check refuse it.
std::uint64_t count_of(std::span<const std::size_t> shape) { return shape_element_count(shape).value_or(UINT64_MAX); }

// Product that sticks at UINT64_MAX instead of wrapping, since a wrapped product could be a small
// length that a short payload satisfies. `per_row` must not be 0. A 32-bit feature count stays far
// below the cap: 4294967295 x 128 = 549755813760.
std::uint64_t times(std::uint64_t rows, std::uint64_t per_row) {
  return rows > UINT64_MAX / per_row ? UINT64_MAX : rows * per_row;
}

template <class T>
std::expected<NdArray<T>, SiftError> read_whole_array(aio::EntryPrefetch& entries, std::string_view name,
                                                      std::vector<std::size_t> shape) {
  // The shape is used for the count first and moved into the result last; `shape` is empty of use
  // after that move.
  auto values = read_whole<T>(entries, name, count_of(shape), sizeof(T));
  if (!values) return std::unexpected(std::move(values.error()));
  return NdArray<T>{std::move(shape), std::move(*values)};
}

// 128 x 128 x 3 = 49152 values of one byte.
const std::vector<std::size_t> kThumbnailShape{THUMBNAIL_SIZE, THUMBNAIL_SIZE, 3};

std::expected<NdArray<std::uint8_t>, SiftError> read_thumbnail(aio::EntryPrefetch& entries) {
  return read_whole_array<std::uint8_t>(entries, THUMBNAIL_ENTRY, kThumbnailShape);
}

// `stored_rows` is what the file should hold and sets the length check; `rows` is what the caller
// wants. With 6 stored rows of 4 columns and 2 wanted, the payload must have 24 floats (96 bytes),
// of which the first 8 stay, with shape (2, 4). Asking for more rows than are stored gives all of
// them.
std::expected<NdArray<float>, SiftError> partial_f32(aio::EntryPrefetch& entries, std::string_view name,
                                                     std::size_t stored_rows, std::size_t rows, std::size_t columns) {
  auto values = read_whole<float>(entries, name, times(stored_rows, columns), sizeof(float));
  if (!values) return std::unexpected(std::move(values.error()));
  const std::size_t kept_rows = std::min(rows, stored_rows);
  values->resize(kept_rows * columns);
  // resize alone would keep the capacity of the full payload for as long as the small result
  // lives.
  values->shrink_to_fit();
  return NdArray<float>{{kept_rows, columns}, std::move(*values)};
}

// The same cut for descriptors, whose row is fixed at 128 bytes: 6 stored rows need 768 bytes, and
// 2 wanted rows keep 256.
std::expected<NdArray<std::uint8_t>, SiftError> partial_u8(aio::EntryPrefetch& entries, std::string_view name,
                                                           std::size_t stored_rows, std::size_t rows) {
  auto values = read_whole<std::uint8_t>(entries, name, times(stored_rows, DESCRIPTOR_LENGTH), 1);
  if (!values) return std::unexpected(std::move(values.error()));
  const std::size_t kept_rows = std::min(rows, stored_rows);
  values->resize(kept_rows * DESCRIPTOR_LENGTH);
  values->shrink_to_fit();
  return NdArray<std::uint8_t>{{kept_rows, DESCRIPTOR_LENGTH}, std::move(*values)};
}

// The metadata followed at once by its version check, as every reader does it.
std::expected<SiftMetadata, SiftError> read_checked_metadata(const aio::ZipReader& zip) {
  auto md = read_record<SiftMetadata>(zip, METADATA_ENTRY);
  if (!md) return md;
  // An unsupported version stops here, before its feature count is used to name an entry.
  if (auto s = check_version(*md); !s) return std::unexpected(std::move(s.error()));
  return md;
}

// The version-checked metadata, then the content hash, into `out`.
std::expected<void, SiftError> read_metadata_and_hash(const aio::ZipReader& zip, SiftRecords& out) {
  auto md = read_checked_metadata(zip);
  if (!md) return std::unexpected(std::move(md.error()));
  auto ch = read_record<SiftContentHash>(zip, CONTENT_HASH_ENTRY);
  if (!ch) return std::unexpected(std::move(ch.error()));
  // `out` is filled only after both records were read, so a failure leaves it unchanged. The
  // feature-tool record is not touched; callers that need it must read it themselves.
  out.metadata = std::move(*md);
  out.content_hash = std::move(*ch);
  return {};
}

// The three records in the order every full read takes them: feature tool, metadata, content hash.
std::expected<SiftRecords, SiftError> read_records(const aio::ZipReader& zip) {
  SiftRecords out;
  // In a file with several bad records, this order decides which error the caller sees.
  auto ft = read_record<FeatureToolMetadata>(zip, FEATURE_TOOL_ENTRY);
  if (!ft) return std::unexpected(std::move(ft.error()));
  out.feature_tool_metadata = std::move(*ft);
  if (auto s = read_metadata_and_hash(zip, out); !s) return std::unexpected(std::move(s.error()));
  return out;
}

// Needs rows of two columns: a Position is two adjacent floats, so the values can be copied as one
// block. The empty case is skipped because memcpy must not be given the null pointers an empty
// vector may return.
std::vector<Position> to_positions(const NdArray<float>& rows) {
  std::vector<Position> out(rows.rows());
  if (!out.empty()) std::memcpy(out.data(), rows.values.data(), out.size() * sizeof(Position));
  return out;
}

// Four floats a, b, c, d of a row become [[a, b], [c, d]]. `count` must not exceed the rows held,
// as the copy reads count x 16 bytes without checking.
std::vector<AffineShape> to_shapes(const NdArray<float>& rows, std::size_t count) {
  std::vector<AffineShape> out(count);
  if (!out.empty()) std::memcpy(out.data(), rows.values.data(), out.size() * sizeof(AffineShape));
  return out;
}

}  // namespace

// Only an exact match passes, so version 0 is refused just as version 2 is.
std::expected<void, SiftError> check_version(const SiftMetadata& metadata) {
  if (metadata.version == SIFT_FORMAT_VERSION) return {};
  return std::unexpected(SiftError::invalid_format(
      fmt::format("unsupported .sift format version {} (this build reads versions 1 to {})", metadata.version,
                  SIFT_FORMAT_VERSION)));
}

// The path goes into the error conversion here, so that a failed open can name the file.
std::expected<aio::ZipReader, SiftError> open_sift_archive(const std::filesystem::path& path) {
  auto zip = aio::ZipReader::open(path);
  if (!zip) return std::unexpected(SiftError::from_open_failure(path, std::move(zip.error())));
  return std::move(*zip);
}

std::expected<NdArray<float>, SiftError> read_partial_f32_array(const aio::ZipReader& zip,
                                                                std::string_view name, std::size_t stored_rows,
                                                                std::size_t rows, std::size_t columns) {
  // Nothing is registered with this prefetch, so the entry is read when the helper takes it.
  aio::EntryPrefetch entries(zip);
  return partial_f32(entries, name, stored_rows, rows, columns);
}

std::expected<NdArray<std::uint8_t>, SiftError> read_partial_u8_array(const aio::ZipReader& zip,
                                                                      std::string_view name,
                                                                      std::size_t stored_rows, std::size_t rows) {
  aio::EntryPrefetch entries(zip);
  return partial_u8(entries, name, stored_rows, rows);
}

// Without a limit, or with one that reaches the feature count, the arrays come back whole. With 6
// features and a limit of 2 the shapes are (2, 2), (2, 2, 2) and (2, 128), while the metadata
// still says 6: after a cut, take the row count from the arrays, not from feature_count.
std::expected<SiftData, SiftError> read_sift_from_archive(const aio::ZipReader& zip,
                                                          std::optional<std::size_t> limit) {
  auto records = read_records(zip);
  if (!records) return std::unexpected(std::move(records.error()));
  SiftData data;
  data.feature_tool_metadata = std::move(records->feature_tool_metadata);
  data.metadata = std::move(records->metadata);
  data.content_hash = std::move(records->content_hash);

  const std::size_t n = data.metadata.feature_count;
  // Every array is read whole in both cases: decode them together, then take them in file order.
  aio::EntryPrefetch entries(zip);
  // Names and value counts must agree with those of the takes below, which is why both are derived
  // from `n`. The order of the takes, not that of the decoding, decides which entry's error is
  // returned.
  entries.add<float>(positions_entry_name(n), times(n, 2));
  entries.add<float>(shapes_entry_name(n), times(n, 4));
  entries.add<std::uint8_t>(descriptors_entry_name(n), times(n, DESCRIPTOR_LENGTH));
  entries.add<std::uint8_t>(std::string(THUMBNAIL_ENTRY), count_of(kThumbnailShape));
  entries.run();
  if (limit && n > *limit) {
    auto positions = partial_f32(entries, positions_entry_name(n), n, *limit, 2);
    if (!positions) return std::unexpected(std::move(positions.error()));
    auto shapes = partial_f32(entries, shapes_entry_name(n), n, *limit, 4);
    if (!shapes) return std::unexpected(std::move(shapes.error()));
    auto descriptors = partial_u8(entries, descriptors_entry_name(n), n, *limit);
    if (!descriptors) return std::unexpected(std::move(descriptors.error()));
    data.positions_xy = std::move(*positions);
    // The cut worked on flat rows of four. Row-major order is the same for (rows, 4) and (rows, 2,
    // 2), so only the shape changes and no value moves.
    shapes->shape = {shapes->rows(), 2, 2};
    data.affine_shapes = std::move(*shapes);
    data.descriptors = std::move(*descriptors);
  } else {
    auto positions = read_whole_array<float>(entries, positions_entry_name(n), {n, 2});
    if (!positions) return std::unexpected(std::move(positions.error()));
    auto shapes = read_whole_array<float>(entries, shapes_entry_name(n), {n, 2, 2});
    if (!shapes) return std::unexpected(std::move(shapes.error()));
    auto descriptors = read_whole_array<std::uint8_t>(entries, descriptors_entry_name(n), {n, DESCRIPTOR_LENGTH});
    if (!descriptors) return std::unexpected(std::move(descriptors.error()));
    data.positions_xy = std::move(*positions);
    data.affine_shapes = std::move(*shapes);
    data.descriptors = std::move(*descriptors);
  }

  // The limit does not apply to the thumbnail, which is returned whole in both cases.
  auto thumbnail = read_thumbnail(entries);
  if (!thumbnail) return std::unexpected(std::move(thumbnail.error()));
  data.thumbnail_y_x_rgb = std::move(*thumbnail);
  return data;
}

std::expected<SiftData, SiftError> read_sift(const std::filesystem::path& path) {
  auto zip = open_sift_archive(path);
  if (!zip) return std::unexpected(std::move(zip.error()));
  return read_sift_from_archive(*zip, std::nullopt);
}

std::expected<SiftData, SiftError> read_sift_partial(const std::filesystem::path& path, std::size_t count) {
  auto zip = open_sift_archive(path);
  if (!zip) return std::unexpected(std::move(zip.error()));
  // A count of 0 is a limit as well: it gives arrays without rows beside the full records, and the
  // payload lengths are still checked.
  return read_sift_from_archive(*zip, count);
}

// Touches no array entry, so a file with short arrays still gives its records.
std::expected<SiftRecords, SiftError> read_sift_metadata(const std::filesystem::path& path) {
  auto zip = open_sift_archive(path);
  if (!zip) return std::unexpected(std::move(zip.error()));
  return read_records(*zip);
}

// Reads neither the feature-tool record nor the thumbnail, so damage confined to those entries
// does not fail this call.
std::expected<SiftFeatures, SiftError> read_sift_features(const std::filesystem::path& path) {
  auto zip = open_sift_archive(path);
  if (!zip) return std::unexpected(std::move(zip.error()));
  SiftRecords head;
  if (auto s = read_metadata_and_hash(*zip, head); !s) return std::unexpected(std::move(s.error()));
  const std::uint64_t n = head.metadata.feature_count;
  aio::EntryPrefetch entries(*zip);
  // The count is in floats even though the elements are groups: 6 features are 12 values of 4
  // bytes, and the 48 bytes land directly in 6 Positions without a second copy.
  entries.add<Position>(positions_entry_name(n), times(n, 2), sizeof(float));
  entries.add<AffineShape>(shapes_entry_name(n), times(n, 4), sizeof(float));
  entries.add<std::uint8_t>(descriptors_entry_name(n), times(n, DESCRIPTOR_LENGTH));
  entries.run();
  auto positions = read_whole<Position>(entries, positions_entry_name(n), times(n, 2), sizeof(float));
  if (!positions) return std::unexpected(std::move(positions.error()));
  auto shapes = read_whole<AffineShape>(entries, shapes_entry_name(n), times(n, 4), sizeof(float));
  if (!shapes) return std::unexpected(std::move(shapes.error()));
  auto descriptors = read_whole<std::uint8_t>(entries, descriptors_entry_name(n), times(n, DESCRIPTOR_LENGTH), 1);
  if (!descriptors) return std::unexpected(std::move(descriptors.error()));
  return SiftFeatures{std::move(head.content_hash), std::move(*positions), std::move(*shapes),
                      std::move(*descriptors)};
}

// Skips the content hash too, needing only the metadata and one array. A maximum of 1 still
// decodes and length-checks the whole position entry.
std::expected<std::vector<Position>, SiftError> read_sift_positions(const std::filesystem::path& path,
                                                                    std::size_t maximum) {
  auto zip = open_sift_archive(path);
  if (!zip) return std::unexpected(std::move(zip.error()));
  auto md = read_checked_metadata(*zip);
  if (!md) return std::unexpected(std::move(md.error()));
  const std::size_t n = md->feature_count;
  auto positions = read_partial_f32_array(*zip, positions_entry_name(n), n, std::min(maximum, n), 2);
  if (!positions) return std::unexpected(std::move(positions.error()));
  return to_positions(*positions);
}

std::expected<SiftKeypoints, SiftError> read_sift_keypoints(const std::filesystem::path& path,
                                                            std::size_t maximum) {
  auto zip = open_sift_archive(path);
  if (!zip) return std::unexpected(std::move(zip.error()));
  auto md = read_checked_metadata(*zip);
  if (!md) return std::unexpected(std::move(md.error()));
  const std::size_t n = md->feature_count;
  const std::size_t rows = std::min(maximum, n);
  auto positions = read_partial_f32_array(*zip, positions_entry_name(n), n, rows, 2);
  if (!positions) return std::unexpected(std::move(positions.error()));
  auto shapes = read_partial_f32_array(*zip, shapes_entry_name(n), n, rows, 4);
  if (!shapes) return std::unexpected(std::move(shapes.error()));
  // Both arrays were cut to the same number of rows; taking the smaller keeps the copy in
  // to_shapes within its source and the two lists equally long, as SiftKeypoints requires.
  const std::size_t k = std::min(positions->rows(), shapes->rows());
  SiftKeypoints out{to_positions(*positions), to_shapes(*shapes, k)};
  out.positions_xy.resize(k);
  return out;
}

std::expected<SiftThumbnail, SiftError> read_sift_thumbnail(const std::filesystem::path& path) {
  auto zip = open_sift_archive(path);
  if (!zip) return std::unexpected(std::move(zip.error()));
  SiftRecords head;
  if (auto s = read_metadata_and_hash(*zip, head); !s) return std::unexpected(std::move(s.error()));
  // A single entry gains nothing from decoding ahead, so none is registered. The feature count
  // plays no part here, and the arrays are left unread.
  aio::EntryPrefetch entries(*zip);
  auto thumbnail = read_thumbnail(entries);
  if (!thumbnail) return std::unexpected(std::move(thumbnail.error()));
  return SiftThumbnail{std::move(head.metadata), std::move(head.content_hash), std::move(*thumbnail)};
}

}  // namespace orvane_sift_format
