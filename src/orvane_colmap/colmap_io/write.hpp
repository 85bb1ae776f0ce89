#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "orvane_colmap/colmap_io/types.hpp"

namespace orvane_colmap::colmap_io {

// A model to write, borrowed for the call. Camera i gets id i + 1, image j id j + 1, point p id p + 1;
// rig, frame, sensor and data ids inside `rigs` and `frames` are COLMAP ids, written as given.
struct ColmapBinaryWriteInput {
  std::span<const ZuvoCamera> cameras;
  std::span<const std::string> image_names;
  std::span<const std::uint32_t> camera_indexes;
  std::span<const std::array<double, 4>> quaternions_wxyz;
  std::span<const std::array<double, 3>> translations_xyz;
  std::span<const std::vector<std::array<double, 2>>> keypoints_per_image;
  std::span<const std::array<double, 3>> positions_xyz;
  std::span<const std::array<std::uint8_t, 3>> colors_rgb;
  std::span<const double> reprojection_errors;
  std::span<const std::uint32_t> track_image_indexes;
  std::span<const std::uint32_t> track_feature_indexes;
  std::span<const std::uint32_t> track_point3d_indexes;
  const std::vector<ColmapRig>* rigs = nullptr;
  const std::vector<ColmapFrame>* frames = nullptr;
};

// Writes the five model files into `dir` (created with its parents). Every length, model and index is
// checked before anything touches the disk, and the model is published whole (model_publish.hpp): a
// kill at any moment leaves the old model or the new one.
std::expected<void, ColmapIoError> write_colmap_binary(const std::filesystem::path& dir,
                                                       const ColmapBinaryWriteInput& input);

// One file of the model, written all or nothing.
std::expected<void, ColmapIoError> write_rigs_bin(const std::filesystem::path& path,
                                                  std::span<const ColmapRig> rigs);
std::expected<void, ColmapIoError> write_frames_bin(const std::filesystem::path& path,
                                                    std::span<const ColmapFrame> frames);
std::expected<void, ColmapIoError> write_points3d_bin(const std::filesystem::path& path,
                                                      const ColmapBinaryWriteInput& input);

// A trivial rig per camera (rig_id i, reference camera i + 1) and a frame per image (frame_id j, the
// image's camera rig, its pose, one camera data id j + 1).
std::pair<std::vector<ColmapRig>, std::vector<ColmapFrame>> implicit_rigs_frames(
    const ColmapBinaryWriteInput& input);

}  // namespace orvane_colmap::colmap_io
