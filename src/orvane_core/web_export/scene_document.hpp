#pragma once

// The pieces of scene.json: the point block, the camera entries with their frustum block, and the
// assembled document (compact, keys in byte order, non-finite numbers as null).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvane_archive_io/json_value.hpp"
#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"
#include "orvane_core/web_export/atlas.hpp"
#include "orvane_core/web_export/byte_block.hpp"

namespace orvane_core::web_export {

inline constexpr std::uint32_t kNoPatchCell = 0xFFFFFFFFu;

// "position", ["patch_u", "patch_v", "patch_cell" when `patch_cells` is given: one cell per kept point],
// "color_w", "observations", ["source_index" when `with_source_index`].
ByteBlock point_block(const reconstruction::ZuvoReconstruction& r, std::span<const std::uint32_t> kept,
                      const std::array<double, 3>& center, const std::vector<std::uint32_t>* patch_cells,
                      bool with_source_index);

// The grid side of a camera's frustum: 9 for a distorting or angle-based lens, else 2.
std::uint32_t frustum_grid_side(const camera::intrinsics::CameraIntrinsics& camera);

struct CameraEntries {
  orvane_archive_io::JsonValue cameras = orvane_archive_io::JsonValue::array();
  ByteBlock frustums;  // the single array "vertex"
};

// One entry per image; "thumb" only with a thumbnail layout.
CameraEntries camera_entries(const reconstruction::ZuvoReconstruction& r, const std::array<double, 3>& center,
                             double frustum_length, const std::optional<AtlasLayout>& thumbnail_layout);

struct SceneDocument {
  orvane_archive_io::JsonValue patch_atlas;      // null when not written
  orvane_archive_io::JsonValue thumbnail_atlas;  // null when not written
  CameraEntries cameras;
  std::array<double, 3> center{0.0, 0.0, 0.0};
  double radius = 1.0;
  double length_scale = 0.0;
  double point_size = 0.0;
  ByteBlock points;
  std::uint64_t at_infinity = 0;
  std::uint64_t count = 0;
  std::uint64_t left_out = 0;
  std::uint64_t with_patch = 0;
  std::string content_xxh128;  // empty when never saved
  std::optional<std::string> source_name;
  std::string generator;
  orvane_archive_io::JsonValue view;
};

// The whole document as a generic value, and as the bytes of scene.json.
orvane_archive_io::JsonValue scene_value(const SceneDocument& d);
std::string scene_json(const SceneDocument& d);

}  // namespace orvane_core::web_export
