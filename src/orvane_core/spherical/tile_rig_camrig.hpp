#pragma once

// A tile rig as a "spherical_tiles" camera-rig record: one shared PINHOLE camera, one sensor per tile
// at the rig origin, and the rig's own numbers in rig_attributes.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "orvane_camrig_format/camrig_error.hpp"
#include "orvane_camrig_format/camrig_types.hpp"
#include "orvane_core/spherical/tile_rig.hpp"

namespace orvane_core::spherical::tile_rig::camrig {

using orvane_camrig_format::CamRigData;
using orvane_camrig_format::CamRigError;

struct CamRigConversionError {
  enum class Kind { CamRig, WrongRigType, InvalidData, BadAttributes, Rig };
  Kind kind = Kind::CamRig;
  CamRigError camrig;         // CamRig
  std::string text;           // WrongRigType: the rig type; InvalidData, BadAttributes: the sentence
  SphericalTileRigError rig;  // Rig

  std::string message() const;
};

// The record of a rig under `name`; sensor i's quaternion has the rows e_right, e_up, −direction.
CamRigData to_camrig(const SphericalTileRig& rig, std::string_view name);
// to_camrig written atomically at zstd level 3.
std::expected<void, CamRigError> write_camrig(const SphericalTileRig& rig, const std::filesystem::path& path,
                                              std::string_view name);
// The rig of a record: rig type, the record's own rules, one shared square centred PINHOLE camera
// (which decides patch size and half field of view), zero translations, the attributes, then
// SphericalTileRig::from_parts.
std::expected<SphericalTileRig, CamRigConversionError> from_camrig(const CamRigData& data);
std::expected<SphericalTileRig, CamRigConversionError> read_camrig(const std::filesystem::path& path);

// The four-branch matrix-to-quaternion rule (strict comparisons, not normalised), W X Y Z.
std::array<double, 4> sensor_from_rig_quat(const Mat3& m);

}  // namespace orvane_core::spherical::tile_rig::camrig
