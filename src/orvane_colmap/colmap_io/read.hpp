#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvane_colmap/colmap_io/types.hpp"

namespace orvane_colmap::colmap_io {

struct Keypoint2D {
  double x = 0;
  double y = 0;
  std::optional<std::uint32_t> point3d_index;  // a position in the point lists
  bool operator==(const Keypoint2D&) const = default;
};

// A COLMAP binary model with its ids turned into dense positions; images sorted by name (bytes, stable).
// Rigs and frames keep only camera sensors and camera data ids, which hold camera and image positions.
struct ColmapBinaryReconstruction {
  std::vector<ZuvoCamera> cameras;
  std::vector<std::string> image_names;
  std::vector<std::uint32_t> camera_indexes;
  std::vector<std::array<double, 4>> quaternions_wxyz;
  std::vector<std::array<double, 3>> translations_xyz;
  std::vector<std::vector<Keypoint2D>> keypoints_per_image;
  std::vector<std::array<double, 3>> positions_xyz;
  std::vector<std::array<std::uint8_t, 3>> colors_rgb;
  std::vector<double> reprojection_errors;
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> tracks;  // (image position, point2D_idx)
  std::optional<std::vector<ColmapRig>> rigs;
  std::optional<std::vector<ColmapFrame>> frames;
};

// Reads cameras.bin, images.bin and points3D.bin, and rigs.bin and frames.bin where they exist, from
// `dir`. Poses come back exactly as stored.
std::expected<ColmapBinaryReconstruction, ColmapIoError> read_colmap_binary(const std::filesystem::path& dir);

}  // namespace orvane_colmap::colmap_io
