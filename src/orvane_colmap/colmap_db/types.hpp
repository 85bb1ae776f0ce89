#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvane_colmap/colmap_io/types.hpp"

namespace orvane_colmap::colmap_db {

using colmap_io::ColmapRigSensor;
using colmap_io::ColmapSensorType;
using colmap_io::ZuvoCamera;

// The error of the database writer and reader. message():
//   Sqlite            "SQLite error: " + SQLite's message
//   Io                "I/O error: " + the system's text
//   UnknownModelName  "Unknown camera model name: " + name
//   InvalidData       "Invalid data: " + sentence
//   InvalidPairIds    "Invalid image IDs for pair encoding: " + sentence
struct ColmapDbError {
  enum class Kind { Sqlite, Io, UnknownModelName, InvalidData, InvalidPairIds };
  Kind kind = Kind::Sqlite;
  std::string text;

  static ColmapDbError sqlite(std::string t) { return {Kind::Sqlite, std::move(t)}; }
  static ColmapDbError io(std::string t) { return {Kind::Io, std::move(t)}; }
  static ColmapDbError unknown_model_name(std::string t) { return {Kind::UnknownModelName, std::move(t)}; }
  static ColmapDbError invalid_data(std::string t) { return {Kind::InvalidData, std::move(t)}; }
  static ColmapDbError invalid_pair_ids(std::string t) { return {Kind::InvalidPairIds, std::move(t)}; }

  std::string message() const;
};

struct PosePrior {
  std::array<double, 3> position{};
  std::array<double, 9> position_covariance{};  // row by row
  std::int32_t coordinate_system = 0;
};

struct TwoViewGeometry {
  std::uint32_t image_idx1 = 0;
  std::uint32_t image_idx2 = 0;
  std::vector<std::uint32_t> matches;  // flat pairs: feature in the first image, then in the second
  std::int32_t config = 0;
  std::optional<std::array<double, 9>> f_matrix;
  std::optional<std::array<double, 9>> e_matrix;
  std::optional<std::array<double, 9>> h_matrix;
  std::optional<std::array<double, 4>> qvec_wxyz;
  std::optional<std::array<double, 3>> tvec;
};

struct DbRig {
  ColmapSensorType ref_sensor_type;
  std::uint32_t ref_sensor_id = 0;
  std::vector<ColmapRigSensor> sensors;
};

struct DbFrameData {
  ColmapSensorType sensor_type;
  std::uint32_t sensor_id = 0;
  std::uint32_t image_index = 0;
};

struct DbFrame {
  std::uint32_t rig_index = 0;
  std::vector<DbFrameData> data;
};

// The input of the database writer, borrowed for the call.
struct ColmapDbData {
  std::span<const ZuvoCamera> cameras;
  std::span<const std::string> image_names;
  std::span<const std::uint32_t> camera_indexes;
  std::span<const std::array<double, 4>> quaternions_wxyz;  // carried, not stored
  std::span<const std::array<double, 3>> translations_xyz;  // carried, not stored
  std::span<const std::vector<std::array<double, 2>>> keypoints_per_image;
  std::span<const std::span<const std::uint8_t>> descriptors_per_image;  // keypoint after keypoint
  std::uint32_t descriptor_dim = 128;
  const std::vector<PosePrior>* pose_priors = nullptr;
  const std::vector<TwoViewGeometry>* two_view_geometries = nullptr;
  const std::vector<DbRig>* rigs = nullptr;
  const std::vector<DbFrame>* frames = nullptr;
};

inline constexpr std::int64_t kPairIdFactor = 2147483647;

}  // namespace orvane_colmap::colmap_db
