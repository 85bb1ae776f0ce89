#include "orvane_camrig_format/camrig_decode.hpp"

#include "orvane_archive_io/archive_entry.hpp"
#include "orvane_camrig_format/camrig_json.hpp"

namespace orvane_camrig_format::decode {

namespace aio = orvane_archive_io;

namespace {
template <class T>
std::expected<T, CamRigError> parse(std::span<const std::uint8_t> payload) {
  auto value = aio::parse_json_payload<T>(payload);
  if (!value) return std::unexpected(CamRigError::from_archive(std::move(value.error())));
  return std::move(*value);
}
}  // namespace

std::expected<aio::ZipReader, CamRigError> open_archive(const std::filesystem::path& path) {
  auto zip = aio::ZipReader::open(path);
  if (!zip) {
    if (zip.error().kind == aio::ArchiveIoError::Kind::Io) {
      return std::unexpected(CamRigError::io_with_path(kFailedToOpenFile, path, std::move(zip.error().io)));
    }
    return std::unexpected(CamRigError::from_archive(std::move(zip.error())));
  }
  return std::move(*zip);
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
  if (auto ok = aio::check_array_length(entry, payload.size(), sensor_count, sizeof(std::uint32_t)); !ok) {
    return std::unexpected(CamRigError::from_archive(std::move(ok.error())));
  }
  return aio::copy_elements<std::uint32_t>(payload);
}

std::expected<RowMajorArray, CamRigError> pose_array(std::string_view entry,
                                                     std::span<const std::uint8_t> payload,
                                                     std::uint64_t sensor_count, std::size_t cols) {
  if (auto ok = aio::check_array_length(entry, payload.size(), sensor_count * cols, sizeof(double)); !ok) {
    return std::unexpected(CamRigError::from_archive(std::move(ok.error())));
  }
  return RowMajorArray(static_cast<std::size_t>(sensor_count), cols, aio::copy_elements<double>(payload));
}

}  // namespace orvane_camrig_format::decode
