#pragma once

#include <expected>
#include <filesystem>

#include "orvane_camrig_format/camrig_error.hpp"
#include "orvane_camrig_format/camrig_types.hpp"

namespace orvane_camrig_format {

// The metadata and content-hash records exactly as a file stores them.
struct CamRigStoredMetadata {
  CamRigMetadata metadata;
  CamRigContentHash content_hash;
};

// Reads a rig for use: read_camrig_unchecked, the structural rules, then version-1 sensor poses
// converted to the canonical convention (see sensor_pose_convention.hpp); the result says version 2.
std::expected<CamRigData, CamRigError> read_camrig(const std::filesystem::path& path);

// Reads every part without the structural rules or any conversion, in the order metadata, content
// hash, cameras, image patterns, camera indexes, quaternions, translations, with the array entries
// named and sized by metadata.sensor_count. The first failure ends the read; a file that cannot be
// opened is IoWithPath "Failed to open file".
std::expected<CamRigData, CamRigError> read_camrig_unchecked(const std::filesystem::path& path);

// Only the metadata and content-hash records, unvalidated and unconverted (a version-1 file says 1).
std::expected<CamRigStoredMetadata, CamRigError> read_camrig_metadata(const std::filesystem::path& path);

}  // namespace orvane_camrig_format
