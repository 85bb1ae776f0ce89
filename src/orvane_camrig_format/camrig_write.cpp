/*
 * Stores a camera rig as a zip archive with a content hash. write_camrig works on a copy: it
 * stamps the current version, validates, converts old poses and refuses cameras that JSON cannot
 * carry, then passes the copy to write_camrig_unchecked, which runs write_camrig_into inside an
 * atomic write. write_camrig_into stores the data entries one after another and adds each to a
 * single running digest in the same order. The hash entry comes last because it covers all the
 * others.
 */
#include "orvane_camrig_format/camrig_write.hpp"

#include <fmt/format.h>

#include <cmath>

#include "orvane_archive_io/archive_entry.hpp"
#include "orvane_archive_io/atomic_write.hpp"
#include "orvane_archive_io/digest.hpp"
#include "orvane_archive_io/zip_writer.hpp"
#include "orvane_camrig_format/camrig_json.hpp"
#include "orvane_camrig_format/sensor_pose_convention.hpp"
#include "orvane_core_base/numeric/camera_parameter.hpp"

namespace orvane_camrig_format {

namespace aio = orvane_archive_io;

namespace {

CamRigError archive_error(aio::ArchiveIoError e) { return CamRigError::from_archive(std::move(e)); }

}  // namespace

CamRigError non_finite_camera_parameter(std::size_t camera, std::string_view model, std::string_view name,
                                        double value) {
  return CamRigError::invalid_format(
      orvane_core_base::camera_parameter::not_finite(fmt::format("camera {}", camera), model, name, value));
}

std::expected<void, CamRigError> write_camrig_into(aio::OutputFile& file, const CamRigData& data, int level) {
  aio::ZipWriter zip(file);
  aio::SectionDigests content;

  auto metadata_text = aio::write_json_entry(zip, kMetadataEntry, data.metadata, level);
  if (!metadata_text) return std::unexpected(archive_error(std::move(metadata_text.error())));
  // Kept in a variable because it is used twice: as the first section of the content digest and on
  // its own as metadata_xxh128.
  const aio::Digest metadata_digest = aio::xxh128(*metadata_text);
  content.push(metadata_digest);

  auto cameras_text = aio::write_json_entry(zip, kCamerasEntry, data.cameras, level);
  if (!cameras_text) return std::unexpected(archive_error(std::move(cameras_text.error())));
  content.push_bytes(*cameras_text);

  auto patterns_text = aio::write_json_entry(zip, kImagePatternsEntry, data.sensor_image_patterns, level);
  if (!patterns_text) return std::unexpected(archive_error(std::move(patterns_text.error())));
  content.push_bytes(*patterns_text);

  // This one count names all three binary entries; the lengths of the pose arrays are not
  // consulted here.
  const std::uint64_t s = data.camera_indexes.size();
  // A view of the caller's array, so the bytes handed to the zip writer and those handed to the
  // digest are the same ones.
  const std::span<const std::uint8_t> indexes = aio::as_bytes_of(data.camera_indexes);
  if (auto ok = aio::write_binary_entry(zip, camera_indexes_entry(s), indexes, level); !ok) {
    return std::unexpected(archive_error(std::move(ok.error())));
  }
  content.push_bytes(indexes);

  const std::span<const std::uint8_t> quaternions = aio::as_bytes_of(data.quaternions_wxyz.values());
  if (auto ok = aio::write_binary_entry(zip, quaternions_entry(s), quaternions, level); !ok) {
    return std::unexpected(archive_error(std::move(ok.error())));
  }
  content.push_bytes(quaternions);

  const std::span<const std::uint8_t> translations = aio::as_bytes_of(data.translations_xyz.values());
  if (auto ok = aio::write_binary_entry(zip, translations_entry(s), translations, level); !ok) {
    return std::unexpected(archive_error(std::move(ok.error())));
  }
  content.push_bytes(translations);

  CamRigContentHash hash;
  hash.metadata_xxh128 = aio::format_hash(metadata_digest);
  // The digest is closed only after the translations, the last data section, have been pushed. The
  // hash entry itself is not part of it.
  hash.content_xxh128 = aio::format_hash(content.finish());
  if (auto ok = aio::write_json_entry(zip, kContentHashEntry, hash, level); !ok) {
    return std::unexpected(archive_error(std::move(ok.error())));
  }
  if (auto ok = zip.finish(); !ok) return std::unexpected(archive_error(std::move(ok.error())));
  return {};
}

std::expected<void, CamRigError> write_camrig_unchecked(const std::filesystem::path& path,
                                                        const CamRigData& data, int level) {
  return aio::write_atomically(path,
                               [&](aio::OutputFile& file) { return write_camrig_into(file, data, level); });
}

std::expected<void, CamRigError> write_camrig(const std::filesystem::path& path, const CamRigData& data,
                                              int level) {
  // The caller's rig is const, while the version and possibly the poses have to change.
  CamRigData copy = data;
  // Must be read before the next line overwrites the version; afterwards an old rig could no
  // longer be told from a current one.
  const bool old_convention = copy.metadata.version < kCamRigVersion;
  copy.metadata.version = kCamRigVersion;
  // Runs before the pose conversion, so the conversion only sees a rig that has passed the
  // structural rules.
  if (auto ok = copy.validate(); !ok) return std::unexpected(std::move(ok.error()));
  // Relabelling alone would make the reader take old-convention poses for canonical ones.
  if (old_convention) convert_version1_sensor_poses(copy);
  // A non-finite camera parameter has no JSON form the reader accepts: refuse before creating anything,
  // naming the camera and the parameter rather than a column of the JSON text.
  for (std::size_t c = 0; c < copy.cameras.size(); ++c)
    for (const auto& [name, value] : copy.cameras[c].parameters)
      if (!std::isfinite(value))
        return std::unexpected(non_finite_camera_parameter(c, copy.cameras[c].model, name, value));
  // Comes after the loop above, so a non-finite parameter is reported by camera and name and not
  // as a general JSON error.
  if (auto ok = aio::check_json(copy.cameras); !ok)
    return std::unexpected(CamRigError::json_error(ok.error()));
  return write_camrig_unchecked(path, copy, level);
}

}  // namespace orvane_camrig_format
