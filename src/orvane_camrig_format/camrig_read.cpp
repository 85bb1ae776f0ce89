/*
 * Turns a rig archive into data entry by entry, passing on the first error it meets. The metadata
 * has to be decoded before the arrays, because its sensor_count gives their names and lengths.
 * read_camrig builds on read_camrig_unchecked and adds the rules and the pose conversion, while
 * read_camrig_metadata stops after the two records that read_records fetches for both paths.
 */
#include "orvane_camrig_format/camrig_read.hpp"

#include "orvane_archive_io/archive_entry.hpp"
#include "orvane_camrig_format/camrig_decode.hpp"
#include "orvane_camrig_format/sensor_pose_convention.hpp"

namespace orvane_camrig_format {

namespace aio = orvane_archive_io;

namespace {

// The count is in elements of T, not bytes: six doubles stand for 48 bytes. The archive library's
// error comes back as a CamRigError.
template <class T>
std::expected<std::vector<T>, CamRigError> read_array(const aio::ZipReader& zip, std::string_view name,
                                                      std::uint64_t count) {
  return aio::as_format_result<CamRigError>(aio::read_binary_array<T>(zip, name, count));
}

// The hash entry must exist and parse, but its digests are handed on without being compared to the
// payloads.
std::expected<CamRigStoredMetadata, CamRigError> read_records(const aio::ZipReader& zip) {
  CamRigStoredMetadata out;
  auto meta_bytes = decode::read_entry(zip, kMetadataEntry);
  if (!meta_bytes) return std::unexpected(std::move(meta_bytes.error()));
  auto meta = decode::metadata(*meta_bytes);
  if (!meta) return std::unexpected(std::move(meta.error()));
  out.metadata = std::move(*meta);

  auto hash_bytes = decode::read_entry(zip, kContentHashEntry);
  if (!hash_bytes) return std::unexpected(std::move(hash_bytes.error()));
  auto hash = decode::content_hash(*hash_bytes);
  if (!hash) return std::unexpected(std::move(hash.error()));
  out.content_hash = std::move(*hash);
  return out;
}

}  // namespace

std::expected<CamRigData, CamRigError> read_camrig_unchecked(const std::filesystem::path& path) {
  auto zip = decode::open_archive(path);
  if (!zip) return std::unexpected(std::move(zip.error()));

  auto records = read_records(*zip);
  if (!records) return std::unexpected(std::move(records.error()));
  CamRigData rig;
  rig.metadata = std::move(records->metadata);
  rig.content_hash = std::move(records->content_hash);

  auto camera_bytes = decode::read_entry(*zip, kCamerasEntry);
  if (!camera_bytes) return std::unexpected(std::move(camera_bytes.error()));
  auto cameras = decode::cameras(*camera_bytes);
  if (!cameras) return std::unexpected(std::move(cameras.error()));
  rig.cameras = std::move(*cameras);

  auto pattern_bytes = decode::read_entry(*zip, kImagePatternsEntry);
  if (!pattern_bytes) return std::unexpected(std::move(pattern_bytes.error()));
  auto patterns = decode::image_patterns(*pattern_bytes);
  if (!patterns) return std::unexpected(std::move(patterns.error()));
  rig.sensor_image_patterns = std::move(*patterns);

  // This is the count the file claims, not yet checked against anything. If it disagrees with the
  // stored arrays, the names built from it are not found.
  const std::uint64_t s = rig.metadata.sensor_count;
  auto indexes = read_array<std::uint32_t>(*zip, camera_indexes_entry(s), s);
  if (!indexes) return std::unexpected(std::move(indexes.error()));
  rig.camera_indexes = std::move(*indexes);

  // A count that would wrap can match no payload; saturate so that the length check refuses it.
  auto values_of = [s](std::uint64_t cols) { return s > UINT64_MAX / cols ? UINT64_MAX : s * cols; };
  // For two sensors this asks for 8 values. For a count of 2^62 the product would wrap to 0, so
  // UINT64_MAX is asked for instead.
  auto quaternions = read_array<double>(*zip, quaternions_entry(s), values_of(4));
  if (!quaternions) return std::unexpected(std::move(quaternions.error()));
  // The shape is set after the length check has passed, so s rows of 4 match the values read.
  rig.quaternions_wxyz = RowMajorArray(s, 4, std::move(*quaternions));

  auto translations = read_array<double>(*zip, translations_entry(s), values_of(3));
  if (!translations) return std::unexpected(std::move(translations.error()));
  rig.translations_xyz = RowMajorArray(s, 3, std::move(*translations));
  return rig;
}

std::expected<CamRigData, CamRigError> read_camrig(const std::filesystem::path& path) {
  auto rig = read_camrig_unchecked(path);
  if (!rig) return rig;
  // The rules come before the conversion, which thus gets a known version and arrays of the right
  // shape.
  if (auto ok = rig->validate(); !ok) return std::unexpected(std::move(ok.error()));
  // This test has to come before the next line, which overwrites the version it depends on.
  if (rig->metadata.version < kCamRigVersion) convert_version1_sensor_poses(*rig);
  // The label must follow the poses: left at 1, write_camrig would convert them a second time. The
  // content_hash stays as stored and so describes the file, not the converted rig.
  rig->metadata.version = kCamRigVersion;
  return rig;
}

std::expected<CamRigStoredMetadata, CamRigError> read_camrig_metadata(const std::filesystem::path& path) {
  auto zip = decode::open_archive(path);
  if (!zip) return std::unexpected(std::move(zip.error()));
  return read_records(*zip);
}

}  // namespace orvane_camrig_format
