#pragma once

// Building a reconstruction from the `.zuvo` file record, loading and saving it, and filling its inline
// keypoints from the workspace's `.sift` files.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"
#include "orvane_progress/progress.hpp"
#include "orvane_zuvo_format/zuvo_error.hpp"

namespace orvane_core::reconstruction {

using orvane_zuvo_format::ZuvoData;
using orvane_zuvo_format::ZuvoError;

// The outcome of fill_keypoints_from_sift.
struct KeypointFill {
  enum class Kind { Filled, AlreadyInline, NotSiftFiles, NotFilled, Cancelled };
  Kind kind = Kind::Filled;
  std::string reason;             // NotFilled
  std::uint32_t image_index = 0;  // NotFilled: the image that stopped the fill
};

// The reconstruction of a file record. Every length, index, grouping and count sum is checked first,
// then the columns the observation source needs, the cameras and both validators; each refusal is the
// invalid-format error with its sentence. Reads no file.
std::expected<ZuvoReconstruction, ZuvoError> from_zuvo_data(ZuvoData data);

// Reads a `.zuvo` file in the phases "read", "convert convention" (files of version 4 and older are
// converted from the COLMAP convention), "derive" and "keypoints"; the version becomes 11. A keypoint
// fill that does not succeed is only noted and never fails the load.
std::expected<ZuvoReconstruction, ZuvoError> load(const std::filesystem::path& path,
                                                  const orvane_progress::Progress& progress);

// Gives a SiftFiles reconstruction its inline keypoints from the `.sift` files of the images its
// observations reference, after checking each file's content hash. Only Filled changes it.
KeypointFill fill_keypoints_from_sift(ZuvoReconstruction& reconstruction,
                                      const orvane_progress::Progress& progress);

// The file record of a reconstruction: the inverse of from_zuvo_data. Sets the metadata's
// feature_source, image, point, infinity and observation counts, and also camera_count and, with rigs,
// rig_count, sensor_count and frame_count from the columns.
ZuvoData to_zuvo_data(const ZuvoReconstruction& reconstruction);

// Writes to_zuvo_data of the reconstruction with the default writer; returns the write timestamp.
std::expected<std::string, ZuvoError> save(const ZuvoReconstruction& reconstruction,
                                           const std::filesystem::path& path);

// What a stamped save records.
struct SaveStamp {
  std::string operation;
  std::string tool;
  std::string tool_version;
  std::optional<std::string> workspace_path;  // recorded verbatim, backslashes made slashes
};

// Sets operation, tool and tool version, the image, point, observation and camera counts, the relative
// workspace path (given, or measured from the target's directory; kept when it cannot be measured) and
// the absolute workspace path.
void stamp_save(ZuvoReconstruction& reconstruction, const std::filesystem::path& target,
                const SaveStamp& stamp);

}  // namespace orvane_core::reconstruction
