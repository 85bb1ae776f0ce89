#pragma once

#include <cstddef>
#include <string_view>

#include <expected>
#include <filesystem>

#include "orvane_archive_io/output_file.hpp"
#include "orvane_camrig_format/camrig_error.hpp"
#include "orvane_camrig_format/camrig_types.hpp"

namespace orvane_camrig_format {

// Writes `data` as a version-2 file at `level` (zstd). Poses of a rig that says version 1 (or 0) are
// first converted to the canonical convention, as read_camrig does. The rig is checked by the
// structural rules, and cameras must have finite parameters, before anything is created; an
// existing target stays untouched on any failure. Missing directories are not created.
// The refusal of a camera parameter that is not finite (it has no JSON form the reader accepts),
// naming the camera's index and the parameter.
CamRigError non_finite_camera_parameter(std::size_t camera, std::string_view model, std::string_view name,
                                        double value);

std::expected<void, CamRigError> write_camrig(const std::filesystem::path& path, const CamRigData& data,
                                              int level = kDefaultZstdLevel);

// Writes `data` as it is (version and poses unchanged, no rules) through an atomic write.
std::expected<void, CamRigError> write_camrig_unchecked(const std::filesystem::path& path,
                                                        const CamRigData& data,
                                                        int level = kDefaultZstdLevel);

// Writes the whole archive into `file`: the seven entries in order, the content hash computed from
// the bytes just stored (data.content_hash is ignored), then the central directory.
std::expected<void, CamRigError> write_camrig_into(orvane_archive_io::OutputFile& file,
                                                   const CamRigData& data, int level = kDefaultZstdLevel);

}  // namespace orvane_camrig_format
