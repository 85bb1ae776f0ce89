/*
 * Recomputes a rig file's two digests, then parses and validates the same bytes, gathering its
 * findings into a verdict. verify_camrig reads the recorded hashes, then the metadata, whose
 * sensor count names the per-sensor entries, then the remaining entries, feeding the content
 * digest as it goes. The buffers kept in StoredEntries then go to parse_rig. Failures up to the
 * last read end the call with an error, while later ones become problems in the verdict.
 */
#include "orvane_camrig_format/camrig_verify.hpp"

#include <array>

#include "orvane_archive_io/archive_entry.hpp"
#include "orvane_archive_io/digest.hpp"
#include "orvane_camrig_format/camrig_decode.hpp"
#include "orvane_camrig_format/camrig_types.hpp"

namespace orvane_camrig_format {

namespace aio = orvane_archive_io;

namespace {

// The entries after the metadata that enter the content digest, and the rig parsed from them.
struct StoredEntries {
  aio::Bytes cameras;
  aio::Bytes patterns;
  aio::Bytes indexes;
  aio::Bytes quaternions;
  aio::Bytes translations;
};

// Builds the rig from the very bytes that were digested, so that what is validated is what was
// hashed (the file is opened once).
std::expected<CamRigData, CamRigError> parse_rig(CamRigMetadata metadata, CamRigContentHash hash,
                                                 const StoredEntries& stored) {
  // Stops at the first entry that fails to decode, so a file yields at most one parse problem.
  CamRigData rig;
  rig.metadata = std::move(metadata);
  rig.content_hash = std::move(hash);
  auto cameras = decode::cameras(stored.cameras);
  if (!cameras) return std::unexpected(std::move(cameras.error()));
  rig.cameras = std::move(*cameras);
  auto patterns = decode::image_patterns(stored.patterns);
  if (!patterns) return std::unexpected(std::move(patterns.error()));
  rig.sensor_image_patterns = std::move(*patterns);
  // The metadata's count sets the size each array must have: for 2 sensors, 2 × 4 doubles or 64
  // bytes of quaternions and 2 × 3 doubles or 48 bytes of translations.
  const std::uint64_t s = rig.metadata.sensor_count;
  auto indexes = decode::camera_indexes(camera_indexes_entry(s), stored.indexes, s);
  if (!indexes) return std::unexpected(std::move(indexes.error()));
  rig.camera_indexes = std::move(*indexes);
  auto quaternions = decode::pose_array(quaternions_entry(s), stored.quaternions, s, 4);
  if (!quaternions) return std::unexpected(std::move(quaternions.error()));
  rig.quaternions_wxyz = std::move(*quaternions);
  auto translations = decode::pose_array(translations_entry(s), stored.translations, s, 3);
  if (!translations) return std::unexpected(std::move(translations.error()));
  rig.translations_xyz = std::move(*translations);
  return rig;
}

}  // namespace

std::expected<CamRigVerdict, CamRigError> verify_camrig(const std::filesystem::path& path) {
  auto zip = decode::open_archive(path);
  if (!zip) return std::unexpected(std::move(zip.error()));

  auto hash_bytes = decode::read_entry(*zip, kContentHashEntry);
  if (!hash_bytes) return std::unexpected(std::move(hash_bytes.error()));
  auto recorded = decode::content_hash(*hash_bytes);
  if (!recorded) return std::unexpected(std::move(recorded.error()));

  auto metadata_bytes = decode::read_entry(*zip, kMetadataEntry);
  if (!metadata_bytes) return std::unexpected(std::move(metadata_bytes.error()));
  auto metadata = decode::metadata(*metadata_bytes);
  if (!metadata) return std::unexpected(std::move(metadata.error()));

  CamRigVerdict verdict;
  const std::string metadata_digest = aio::format_hash(aio::xxh128(*metadata_bytes));
  // A mismatch is noted without returning, so the content digest and the structure are still
  // checked.
  if (metadata_digest != recorded->metadata_xxh128) {
    verdict.problems.push_back("Metadata hash mismatch: computed " + metadata_digest + ", stored " +
                               recorded->metadata_xxh128);
  }

  const std::uint64_t s = metadata->sensor_count;
  StoredEntries stored;
  // Listed in file order, which the content digest depends on. The pointers refer to fields of
  // `stored`, so it must stay in place until the loop ends.
  const std::array<std::pair<std::string, aio::Bytes*>, 5> rest{{
      {std::string(kCamerasEntry), &stored.cameras},
      {std::string(kImagePatternsEntry), &stored.patterns},
      {camera_indexes_entry(s), &stored.indexes},
      {quaternions_entry(s), &stored.quaternions},
      {translations_entry(s), &stored.translations},
  }};
  aio::SectionDigests content;
  // The metadata is the first digested entry, so it goes in before the loop. The content-hash
  // entry itself is left out.
  content.push_bytes(*metadata_bytes);
  for (const auto& [name, target] : rest) {
    auto bytes = decode::read_entry(*zip, name);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // Must come before the move below, which gives the buffer away.
    content.push_bytes(*bytes);
    *target = std::move(*bytes);
  }
  const std::string content_digest = aio::format_hash(content.finish());
  if (content_digest != recorded->content_xxh128) {
    verdict.problems.push_back("Content hash mismatch: computed " + content_digest + ", stored " +
                               recorded->content_xxh128);
  }

  // Moves out the metadata and the recorded hashes, so both digest comparisons have to be finished
  // by now.
  auto rig = parse_rig(std::move(*metadata), std::move(*recorded), stored);
  if (!rig) {
    // Validation runs only on a rig that parsed, so these two problems exclude each other and a
    // verdict holds at most three.
    verdict.problems.push_back("Could not parse archive contents: " + rig.error().message());
  } else if (auto ok = rig->validate(); !ok) {
    verdict.problems.push_back("Structural validation failed: " + ok.error().message());
  }
  verdict.is_valid = verdict.problems.empty();
  return verdict;
}

}  // namespace orvane_camrig_format
