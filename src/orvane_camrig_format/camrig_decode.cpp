/*
 * Opens a zip container, reads its entries and turns their payloads into typed values, with
 * failures handed back as CamRigError. JSON payloads go through parse, while binary arrays are
 * checked against a caller-supplied count before their bytes are copied. No state is kept between
 * calls, so sensor_count must already be known when the two array functions run.
 */
#include "orvane_camrig_format/camrig_decode.hpp"

#include "orvane_archive_io/archive_entry.hpp"
#include "orvane_camrig_format/camrig_json.hpp"

namespace orvane_camrig_format::decode {

namespace aio = orvane_archive_io;

namespace {
// T alone selects the JSON conversion; the archive layer's error is then recast as CamRigError.
template <class T>
std::expected<T, CamRigError> parse(std::span<const std::uint8_t> payload) {
  return aio::as_format_result<CamRigError>(aio::parse_json_payload<T>(payload));
}
}  // namespace

std::expected<aio::ZipReader, CamRigError> open_archive(const std::filesystem::path& path) {
  auto zip = aio::ZipReader::open(path);
  if (!zip) return std::unexpected(CamRigError::from_open_failure(path, std::move(zip.error())));
  return std::move(*zip);
}

std::expected<aio::Bytes, CamRigError> read_entry(const aio::ZipReader& zip, std::string_view name) {
  return aio::as_format_result<CamRigError>(aio::read_zst_entry(zip, name));
}

std::expected<CamRigMetadata, CamRigError> metadata(std::span<const std::uint8_t> payload) {
  return parse<CamRigMetadata>(payload);
}

std::expected<CamRigContentHash, CamRigError> content_hash(std::span<const std::uint8_t> payload) {
  return parse<CamRigContentHash>(payload);
}

std::expected<std::vector<CamRigCamera>, CamRigError> cameras(std::span<const std::uint8_t> payload) {
  return parse<std::vector<CamRigCamera>>(payload);
}

std::expected<std::vector<std::string>, CamRigError> image_patterns(std::span<const std::uint8_t> payload) {
  return parse<std::vector<std::string>>(payload);
}

std::expected<std::vector<std::uint32_t>, CamRigError> camera_indexes(std::string_view entry,
                                                                      std::span<const std::uint8_t> payload,
                                                                      std::uint64_t sensor_count) {
  // Three sensors need 3 * 4 = 12 bytes. The check comes before the copy, so a payload of another
  // length never becomes a vector.
  if (auto ok = aio::check_array_length(entry, payload.size(), sensor_count, sizeof(std::uint32_t)); !ok) {
    return std::unexpected(CamRigError::from_archive(std::move(ok.error())));
  }
  return aio::copy_elements<std::uint32_t>(payload);
}

std::expected<RowMajorArray, CamRigError> pose_array(std::string_view entry,
                                                     std::span<const std::uint8_t> payload,
                                                     std::uint64_t sensor_count, std::size_t cols) {
  // The product saturates instead of wrapping: with cols 2, a count of 2^63 would wrap to 0 and
  // match an empty payload. `cols` must not be zero, since it divides here.
  if (auto ok = aio::check_array_length(entry, payload.size(),
                                          sensor_count > UINT64_MAX / cols ? UINT64_MAX : sensor_count * cols,
                                          sizeof(double)); !ok) {
    return std::unexpected(CamRigError::from_archive(std::move(ok.error())));
  }
  // The narrowing cast follows the length check, which ties sensor_count to a payload that already
  // fits in memory.
  return RowMajorArray(static_cast<std::size_t>(sensor_count), cols, aio::copy_elements<double>(payload));
}

}  // namespace orvane_camrig_format::decode
